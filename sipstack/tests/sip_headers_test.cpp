/*
 * Unit tests for SipHeaderList cover how a received "name: value" line is split, how overlong
 * names and values are cut and logged, the order and form of written headers, lookup and removal
 * by name, the dropping of line breaks, and appending. A last test checks that a CSipCallParam
 * deleted through its CCallParam base also deletes the list it points to. Each test builds its own
 * lists, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SipHeaderList.h"
#include "SipScan.h"
#include "platform/win/debug_output.h"

namespace {

// Copies by length, so the comparison does not depend on the buffer being terminated.
std::string Text(const CAString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

// After the first colon the parser skips further colons and then blanks. In "X: : v" the blank
// stops the colon skipping, so ": v" stays as the value.
TEST(SipHeaderList, AddFromTextSplitsAtTheFirstColon) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"X-Foo: bar", "X-Foo", "bar"},
      {"X-Foo:bar", "X-Foo", "bar"},     // the blank is optional
      {"X-Foo:", "X-Foo", ""},           // nothing after the colon
      {"X-Foo", "X-Foo", ""},            // no colon at all
      {"::X-Foo: a:b", "X-Foo", "a:b"},  // leading colons skipped; later colons kept
      {"X-Foo ::  v", "X-Foo ", "v"},    // blank before the colon stays; colons, blanks skipped
      {"X: : v", "X", ": v"},            // colons are skipped only before the blanks
      {"X:\tv", "X", "\tv"},             // a tab is no blank
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SipHeaderList list;
    list.AddFromText(c.line);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_STREQ(list.At(0).name, c.name);
    EXPECT_STREQ(list.At(0).value, c.value);
  }
}

// Names keep at most 63 characters and values 255, on both the received path and Add. The cases
// expect a "cut" debug message only when something was shortened.
TEST(SipHeaderList, LongNamesAndValuesAreCutToTheirFieldsAndLogged) {
  struct Case {
    size_t nameLen;
    size_t valueLen;
    size_t keptName;
    size_t keptValue;
    bool logged;
  } cases[] = {
      {63, 255, 63, 255, false},  // exactly at the limits
      {64, 255, 63, 255, true},  {63, 256, 63, 255, true},
      {100, 298, 63, 255, true},  // a 399-character received line
      {2000, 0, 63, 0, true},     // longer than the scanners' window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nameLen << "/" << c.valueLen);
    const std::string name(c.nameLen, 'N');
    const std::string value(c.valueLen, 'v');
    platform::win::DebugOutputCapture out;
    SipHeaderList received;
    received.AddFromText((name + ": " + value).c_str());
    SipHeaderList own;
    own.Add(name.c_str(), value.c_str());
    // Both lists must agree, so the two entry points must apply the same limits.
    for (const SipHeaderList* list : {&received, &own}) {
      ASSERT_EQ(list->Count(), 1u);
      EXPECT_EQ(std::string(list->At(0).name), name.substr(0, c.keptName));
      EXPECT_EQ(std::string(list->At(0).value), value.substr(0, c.keptValue));
    }
    EXPECT_EQ(out.Contains("cut"), c.logged);
  }
}

TEST(SipHeaderList, WritesInOrderAndFindsTheFirstOfAName) {
  SipHeaderList list;
  list.AddFromText("AInterCom: Yes");
  list.AddFromText("X-Dup: one");
  list.Add("X-Dup", "two");
  list.AddFromText("Empty:");
  CAString text;
  text = "INFO sip:a@b SIP/2.0\r\n";
  list.WriteHeaders(text);
  // Each entry is appended after the existing text as name, colon, blank, value and CRLF, in
  // insertion order, so an empty value still gets the blank.
  EXPECT_EQ(Text(text), "INFO sip:a@b SIP/2.0\r\nAInterCom: Yes\r\nX-Dup: one\r\nX-Dup: two\r\nEmpty: \r\n");
  EXPECT_STREQ(list.FindValue("X-Dup"), "one");
  EXPECT_STREQ(list.FindValue("Empty"), "");
  EXPECT_EQ(list.FindValue("x-dup"), nullptr);  // names match with case
  EXPECT_EQ(list.FindValue("X-Du"), nullptr);   // and whole
  EXPECT_EQ(list.FindValue(nullptr), nullptr);
  // Remove drops only the first match and leaves "two"; a missing name changes nothing, so four
  // entries become three.
  list.Remove("X-Dup");
  EXPECT_STREQ(list.FindValue("X-Dup"), "two");
  list.Remove("nothing");
  EXPECT_EQ(list.Count(), 3u);
}

// Trailing blanks and colons inside values survive the round trip.
TEST(SipHeaderList, ReceivedHeadersAreWrittenBackUnchanged) {
  const std::vector<std::string> lines = {"XQelmSessId: 12345", "ASupportedCodec: 0 8 18 ",
                                          "X-Url: http://h:80/a;b=c", "AVal: SilenceMonOn"};
  SipHeaderList list;
  for (const std::string& l : lines) list.AddFromText(l.c_str());
  CAString text;
  list.WriteHeaders(text);
  std::string expected;
  for (const std::string& l : lines) expected += l + "\r\n";
  EXPECT_EQ(Text(text), expected);
}

// CR and LF are dropped from names and values through both Add forms, so injected text stays
// inside one header line.
TEST(SipHeaderList, LineBreaksInNamesAndValuesNeverStartAHeader) {
  SipHeaderList list;
  list.Add("X-A\r\nVia", "1\r\nContact: <sip:evil@x>\n");
  sSipHeaderEntry raw{};
  std::strcpy(raw.name, "X-B");
  std::strcpy(raw.value, "2\rCSeq: 9 BYE");
  list.Add(raw);
  CAString text;
  list.WriteHeaders(text);
  EXPECT_EQ(Text(text), "X-AVia: 1Contact: <sip:evil@x>\r\nX-B: 2CSeq: 9 BYE\r\n");
}

TEST(SipHeaderList, AppendCopiesEveryEntryAndRepairsUnterminatedRecords) {
  SipHeaderList a;
  a.Add("A", "1");
  a.Add("B", "2");
  SipHeaderList b;
  b.Add("C", "3");
  b.Append(a);
  // Self-append copies only the three entries present when it starts, so C, A, B become C, A, B,
  // C, A, B.
  b.Append(b);
  ASSERT_EQ(b.Count(), 6u);
  EXPECT_STREQ(b.At(2).name, "B");
  EXPECT_STREQ(b.At(5).value, "2");

  sSipHeaderEntry raw;
  // A record with no terminators is cut to the field limits when added.
  std::memset(&raw, 'x', sizeof(raw));
  b.Add(raw);
  EXPECT_EQ(std::strlen(b.At(6).name), SipHeaderList::kMaxName);
  EXPECT_EQ(std::strlen(b.At(6).value), SipHeaderList::kMaxValue);
}

TEST(CSipCallParam, OwnsItsList) {
  CSipCallParam none;
  EXPECT_EQ(none.pHeaders, nullptr);
  CCallParam* param = new CSipCallParam();
  static_cast<CSipCallParam*>(param)->pHeaders = new SipHeaderList();
  static_cast<CSipCallParam*>(param)->pHeaders->Add("AVal", "On");
  // Relies on deletion through the base pointer reaching CSipCallParam's destructor.
  delete param;  // the list goes with it (the leak check would see it otherwise)
}

}  // namespace
