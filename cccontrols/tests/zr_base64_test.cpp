/*
 * Checks the base64 encoder and decoder: known short strings in both directions, encoded output
 * broken into 76-character lines joined by CR LF, and a decoder that passes over bytes outside the
 * alphabet and does without padding.
 */
#include <gtest/gtest.h>

#include <string>

#include "untBase64.h"

TEST(ZrBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(ZrBase64Encode(plain), coded);
    EXPECT_EQ(ZrBase64Decode(coded), plain);
  }
}

TEST(ZrBase64, LinesOf76WithCrLf) {
  std::string chunk(102400, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
  const std::string coded = ZrBase64Encode(chunk);
  size_t lines = 0, chars = 0, start = 0;
  for (size_t end; (end = coded.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_EQ(end - start, 76u);
    ++lines;
    chars += end - start;
  }
  const std::string last = coded.substr(start);
  // 102400 bytes make 34134 groups of four characters, 136536 in all; 1796 full lines take 136496,
  // leaving 40, and the last group, made from a single byte, ends in ==.
  EXPECT_EQ(lines, 1796u);
  EXPECT_EQ(last.size(), 40u);
  EXPECT_EQ(last.substr(38), "==");
  EXPECT_EQ(chars + last.size(), 136536u);
  EXPECT_EQ(ZrBase64Decode(coded), chunk);

  // An output of whole lines ends with its line break.
  EXPECT_EQ(ZrBase64Encode(std::string(57, 'x')).size(), 78u);
  EXPECT_EQ(ZrBase64Encode(std::string(57, 'x')).substr(76), "\r\n");
  // 54 bytes give 72 characters, short of a full line, so no CR appears at all.
  EXPECT_EQ(ZrBase64Encode(std::string(54, 'x')).find('\r'), std::string::npos);
}

TEST(ZrBase64, DecoderSkipsWhatIsNotInTheAlphabet) {
  EXPECT_EQ(ZrBase64Decode("Zm9v\r\nYm\tFy !"), "foobar");
  EXPECT_EQ(ZrBase64Decode("Zm9vYg"), "foob");     // padding may be missing
  EXPECT_EQ(ZrBase64Decode("Z"), "");              // a lone character makes no byte
  EXPECT_EQ(ZrBase64Decode("\xff\x80=="), "");
}
