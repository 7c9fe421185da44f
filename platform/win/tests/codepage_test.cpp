/*
 * Tests the code page layer with code page 936 set per test. Text round-trips between ANSI, UTF-8
 * and UTF-16. Bounded outputs stop at whole characters, and invalid or unrepresentable text turns
 * into replacement marks. The code page setting falls back from SetAnsiCodePage to the
 * environment, and the Win32 conversion calls report counts and errors. Byte-length expectations
 * rest on the GBK text using two bytes per character and the UTF-8 text three.
 */
#include "platform/win/codepage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/win32.h"

using namespace platform::win;

namespace {
// "中文座席" in UTF-8 and in GBK.
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xBA\xA7\xE5\xB8\xAD";
// Eight bytes, four two-byte characters.
const std::string kGbk = "\xD6\xD0\xCE\xC4\xD7\xF9\xCF\xAF";

class CodePage : public ::testing::Test {
 protected:
  // TearDown passes 0, which, as CodePageIsASetting shows, restores VX_ANSI_CODEPAGE or else 936.
  void SetUp() override { ASSERT_TRUE(SetAnsiCodePage(936)); }
  void TearDown() override { SetAnsiCodePage(0); }
};
}  // namespace

TEST_F(CodePage, ChineseRoundTripsThroughEveryForm) {
  EXPECT_EQ(AnsiCodePage(), 936u);
  const std::string ansi = "ACD " + kGbk + " 1";
  const std::string utf8 = "ACD " + kUtf8 + " 1";
  EXPECT_EQ(AnsiToUtf8(ansi), utf8);
  EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
  const std::u16string wide = u"ACD 中文座席 1";
  EXPECT_EQ(AnsiToUtf16(ansi), wide);
  EXPECT_EQ(Utf16ToAnsi(wide), ansi);
  EXPECT_EQ(Utf8ToUtf16(utf8), wide);
  EXPECT_EQ(Utf16ToUtf8(wide), utf8);
  EXPECT_EQ(Utf16ToUtf8(u"a\U0001F600"), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(AnsiToUtf8(""), "");
  // An embedded NUL passes through rather than ending the text.
  EXPECT_EQ(AnsiToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST_F(CodePage, BoundedOutputIsCutAtCharacterBoundaries) {
  // The limit is in output bytes: 3 bytes hold one two-byte character but not two.
  EXPECT_EQ(Utf8ToAnsi(kUtf8, 3), kGbk.substr(0, 2));
  // Each character is three UTF-8 bytes, so a limit of 5 holds only one.
  EXPECT_EQ(AnsiToUtf8(kGbk, 5), kUtf8.substr(0, 3));
  EXPECT_EQ(Utf8ToUtf16("a\xF0\x9F\x98\x80", 2), u"a");  // a surrogate pair is never split
  EXPECT_EQ(Utf16ToUtf8(u"中文", 4), kUtf8.substr(0, 3));

  struct Case {
    std::string text;
    size_t max;
    size_t expected;
  } cases[] = {
      {kGbk, 3, 2},
      {kGbk, 4, 4},
      {kGbk, 100, kGbk.size()},
      {"ab" + kGbk, 3, 2},
      {"\x81\x5C\x81\x41x", 3, 2},  // trail bytes that look like '\' and 'A'
      {"\xFF\xFFx", 2, 2},          // invalid bytes count one each
  };
  for (const auto& c : cases) EXPECT_EQ(AnsiPrefixLength(c.text, c.max), c.expected) << c.max;

  char buf[6];
  // One byte of six goes to the terminator, leaving 5: "x" plus two two-byte characters.
  EXPECT_EQ(CopyAnsiBounded(buf, sizeof buf, "x" + kGbk), 5u);
  EXPECT_STREQ(buf, ("x" + kGbk.substr(0, 4)).c_str());
  // Size 2 leaves one byte, too small for any character, so nothing is copied and the buffer is an
  // empty string.
  EXPECT_EQ(CopyAnsiBounded(buf, 2, kGbk), 0u);
  EXPECT_STREQ(buf, "");
}

TEST_F(CodePage, InvalidAndUnrepresentableText) {
  // Invalid input bytes become U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(AnsiToUtf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(AnsiToUtf8("a\xD6"), "a\xEF\xBF\xBD");  // lead byte without its trail byte
  // A character the code page cannot represent becomes '?'.
  EXPECT_EQ(Utf8ToAnsi("a\xF0\x9F\x98\x80"
                       "b"),
            "a?b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST_F(CodePage, CodePageIsASetting) {
  ASSERT_TRUE(SetAnsiCodePage(1252));
  EXPECT_EQ(AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
  // An unknown code page is refused and the previous setting kept.
  EXPECT_FALSE(SetAnsiCodePage(4242424));
  EXPECT_EQ(AnsiCodePage(), 1252u);
  // Passing 0 reads VX_ANSI_CODEPAGE; a value that is not a number, or no variable at all, gives
  // 936.
  setenv("VX_ANSI_CODEPAGE", "65001", 1);
  SetAnsiCodePage(0);
  EXPECT_EQ(AnsiCodePage(), 65001u);
  setenv("VX_ANSI_CODEPAGE", "not-a-number", 1);
  SetAnsiCodePage(0);
  EXPECT_EQ(AnsiCodePage(), 936u);
  unsetenv("VX_ANSI_CODEPAGE");
  SetAnsiCodePage(0);
  EXPECT_EQ(AnsiCodePage(), 936u);
  EXPECT_EQ(ConvertCodePage(kGbk, 936, 65001), kUtf8);
}

TEST_F(CodePage, Win32Conversions) {
  const std::string ansi = "ab" + kGbk;  // 2 + 4 characters
  // Length -1 counts the terminator: six characters plus NUL make 7.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0), 7);
  char16_t wide[8];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide, 8), 7);
  EXPECT_EQ(std::u16string(wide), u"ab中文座席");
  // An explicit length of 4 bytes covers "ab" and one character, with no NUL counted.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, ansi.data(), 4, wide, 8), 3);  // no NUL counted
  SetLastError(0);
  // A buffer of 4 holds three characters and the terminator, so the call fails but leaves a cut,
  // terminated string.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(wide), u"ab中");  // cut and terminated
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "a\xFF", -1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  char narrow[16];
  BOOL usedDefault = TRUE;
  // 2 + 8 bytes plus the terminator make 11.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab中文座席", -1, narrow, 16, nullptr, &usedDefault), 11);
  EXPECT_EQ(std::string(narrow), ansi);
  EXPECT_FALSE(usedDefault);
  // Six bytes hold "ab", one character and NUL, but not the second character, which would need 7.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab中文", -1, narrow, 6, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(narrow), "ab" + kGbk.substr(0, 2));  // no half character
  // Three UTF-16 units are 'x' and a surrogate pair; the pair has no form in code page 936, so the
  // default "#" replaces it and usedDefault is set.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"x\U0001F600", 3, narrow, 16, "#", &usedDefault), 2);
  EXPECT_EQ(std::string(narrow, 2), "x#");
  EXPECT_TRUE(usedDefault);
  // A three-byte UTF-8 character plus the terminator make 4.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"中", -1, narrow, 16, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(narrow), kUtf8.substr(0, 3));
}

TEST_F(CodePage, UpperCasingLeavesMultiByteCharactersAlone) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"abc#*1", "ABC#*1"},
      {"a\x81\x61z", "A\x81\x61Z"},  // 0x61 is the trail byte of a GBK character here
      {kGbk + "x", kGbk + "X"},
      {"a\x81", "A\x81"},            // a character cut at the end stays as it is
      {"\xFF" "a", "\xFF" "A"},      // an invalid byte counts as one character
      {"", ""},
  };
  // Only single-byte ASCII letters change; bytes inside a multibyte character stay as they are.
  for (const auto& row : rows) EXPECT_EQ(AnsiUpper(row.in), row.out) << row.in;
}
