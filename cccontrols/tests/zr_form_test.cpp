/*
 * Checks TZrForm, an ordered list of name-value pairs whose text form is a header of <name
 * length,value length> entries, a CR, then each name and value back to back, with lengths counted
 * in bytes. The tests pin exact encodings and their round trips, how Decode treats malformed text,
 * ASCII-only case folding of names, and random binary forms surviving Encode then Decode.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "untZrForm.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TZrForm Make(const Pairs& pairs) {
  TZrForm f;
  for (const auto& [n, v] : pairs) f.SetValue(n, v);
  return f;
}

// "中文" in GBK: two characters, four bytes.
const std::string kGbkChinese = "\xD6\xD0\xCE\xC4";

}  // namespace

TEST(TZrForm, EncodesHeaderThenCrThenBytes) {
  struct Case {
    Pairs pairs;
    std::string encoded;
  };
  // "MessageName" is 11 bytes and "Link.Ext_Assign" 15, hence <11,15>; an empty form is a lone CR,
  // and the value holding a CR and <1,1> shows that body bytes are split by the header's lengths
  // alone.
  const Case cases[] = {
      {{}, "\r"},
      {{{"MessageName", "Link.Ext_Assign"}, {"ExtCode", "8001"}},
       "<11,15><7,4>\rMessageNameLink.Ext_AssignExtCode8001"},
      {{{"Empty", ""}}, "<5,0>\rEmpty"},
      {{{"Text", kGbkChinese}}, "<4,4>\rText" + kGbkChinese},
      {{{"a", "x\r<1,1>,y"}}, "<1,9>\rax\r<1,1>,y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Make(c.pairs).Encode(), c.encoded);
    TZrForm back;
    back.Decode(c.encoded);
    EXPECT_EQ(back.Pairs(), c.pairs) << c.encoded;
  }
}

TEST(TZrForm, DecodesMalformedTextAsTheRulesSay) {
  struct Case {
    const char* what;
    std::string text;
    Pairs pairs;
  };
  // Header errors leave no pairs, while a short body keeps what it can: in <1,1><1,10>\rabcdef the
  // first pair takes a and b, the second name takes c, and its value gets the three bytes left.
  const Case cases[] = {
      {"no CR at all", "<1,1>ab", {}},
      {"empty text", "", {}},
      {"non-numeric length empties earlier pairs", "<1,1><3,x>\rabcde", {}},
      {"entry without comma", "<1,1><3>\rabcde", {}},
      {"empty name length", "<,1>\rab", {}},
      {"name length 0", "<1,1><0,5>\rabhello", {}},
      {"negative name length", "<-2,1>\rab", {}},
      {"negative value length gives empty value", "<1,-2>\rab", {{"a", ""}}},
      {"hex is not a number", "<0x1,1>\rab", {}},
      {"blank is not a number", "< 1,1>\rab", {}},
      {"out of 32-bit range", "<4294967297,1>\rab", {}},
      {"second comma makes the value length bad", "<1,1,1>\rab", {}},
      {"short body shortens the last value", "<1,1><1,10>\rabcdef", {{"a", "b"}, {"c", "def"}}},
      {"short body for a name", "<5,1>\rab", {{"ab", ""}}},
      {"nothing left for the name", "<1,1><1,1>\rab", {}},
      {"trailing header bytes stop decoding", "<1,1>junk<1,1>\rabcd", {{"a", "b"}}},
      {"header not starting with <", "x<1,1>\rab", {}},
      {"'<>' entry is bad", "<1,1><>\rab", {}},
      {"repeated name keeps first place, last value", "<2,1><2,1>\rabXaBY", {{"ab", "Y"}}},
      {"explicit plus sign", "<+1,+1>\rab", {{"a", "b"}}},
      {"unclaimed body bytes ignored", "<1,1>\rabzzz", {{"a", "b"}}},
      {"CR in value of body", "<1,3>\ra\r\r\r", {{"a", "\r\r\r"}}},
  };
  for (const auto& c : cases) {
    TZrForm f;
    // Setting a pair first checks that Decode drops what the form held, even when the text yields
    // nothing.
    f.SetValue("stale", "x");
    f.Decode(c.text);
    EXPECT_EQ(f.Pairs(), c.pairs) << c.what;
  }
}

TEST(TZrForm, NamesMatchWithoutAsciiCaseOnly) {
  TZrForm f;
  f.SetValue("MessageName", "Link.Ext_Assign");
  f.SetValue("messagename", "Link.Other");
  EXPECT_EQ(f.Count(), 1u);
  // The second SetValue matched the first name, so it replaced the value but kept the first
  // spelling.
  EXPECT_EQ(f.Pairs()[0].first, "MessageName");
  EXPECT_EQ(f.GetValue("MESSAGENAME"), "Link.Other");
  EXPECT_EQ(f.GetValue("absent"), "");
  // GBK trail bytes in the A-Z range are not folded: "\x81\x41" and "\x81\x61" are different names.
  f.SetValue("\x81\x41", "1");
  f.SetValue("\x81\x61", "2");
  EXPECT_EQ(f.GetValue("\x81\x41"), "1");
  EXPECT_EQ(f.GetValue("\x81\x61"), "2");
  f.Clear();
  EXPECT_EQ(f.Encode(), "\r");
}

TEST(TZrForm, RandomFormsRoundTrip) {
  // A fixed seed keeps each failure reproducible; the six iterations where iter is a multiple of
  // 50 allow values up to 70000 bytes, so lengths can pass 65535.
  std::mt19937 rng(12345);
  auto randomBytes = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  };
  for (int iter = 0; iter < 300; ++iter) {
    Pairs pairs;
    TZrForm f;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      // Names unique even after ASCII folding: a numbered prefix.
      std::string name = std::to_string(i) + "#" + randomBytes(6);
      std::string value = randomBytes(iter % 50 == 0 ? 70000 : 40);
      pairs.emplace_back(name, value);
      f.SetValue(name, value);
    }
    TZrForm back;
    back.Decode(f.Encode());
    ASSERT_EQ(back.Pairs(), pairs);
  }
}
