/*
 * Tests the INI reader and writer and the Win32 profile functions built on them, each against
 * files in a fresh temporary directory. The fixture points VX_DATA_ROOT below that directory, so
 * bare or drive-rooted file names given to the Win32 entry points resolve there, and sets an ANSI
 * code page that TearDown resets to 0. Reads match section and key names without regard to case,
 * writes keep comments, line endings and other sections, and name lists come back NUL-separated
 * and cut to the buffer.
 */
#include "platform/win/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/codepage.h"
#include "platform/win/win32.h"

using namespace platform::win;

namespace {
class Ini : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VX_DATA_ROOT", (dir_ + "/data").c_str(), 1);
    file_ = dir_ + "/Config.ini";
    SetAnsiCodePage(936);
  }
  void TearDown() override {
    unsetenv("VX_DATA_ROOT");
    SetAnsiCodePage(0);
    std::filesystem::remove_all(dir_);
  }
  void Put(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string Contents() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, file_;
};
}  // namespace

TEST_F(Ini, ReadsWithoutRegardToCaseAndTrimsValues) {
  Put("; comment\n[Agent]\nTimeOut = 7 \nName=\" padded \"\nEmpty=\nFlag\n[ Other "
      "]\nTimeOut=9\n[agent]\nExtra=1\n");
  EXPECT_EQ(IniReadInt(file_, "agent", "TIMEOUT", 5), 7);
  EXPECT_EQ(IniReadString(file_, "AGENT", "name", "x"), " padded ");
  EXPECT_EQ(IniRead(file_, "Agent", "Empty"), "");
  EXPECT_EQ(IniRead(file_, "Agent", "Flag"), "");
  // An empty value is no number, so the default 5 comes back rather than 0.
  EXPECT_EQ(IniReadInt(file_, "Agent", "Empty", 5), 5);
  EXPECT_EQ(IniReadInt(file_, "other", "timeout", 5), 9);
  EXPECT_EQ(IniRead(file_, "Agent", "Extra"), std::nullopt);  // the first section of a name counts
  // The default is trimmed like a stored value: "dflt  " comes back as "dflt".
  EXPECT_EQ(IniReadString(file_, "Agent", "Missing", "dflt  "), "dflt");
  EXPECT_EQ(IniRead(dir_ + "/absent.ini", "Agent", "TimeOut"), std::nullopt);
  EXPECT_EQ(IniSectionNames(file_), (std::vector<std::string>{"Agent", "Other", "agent"}));
  EXPECT_EQ(IniKeyNames(file_, "AGENT"), (std::vector<std::string>{"TimeOut", "Name", "Empty", "Flag"}));
}

TEST_F(Ini, IntegerValues) {
  struct Case {
    const char* value;
    int32_t expected;
  } cases[] = {
      {"42", 42},
      {" -7", -7},
      {"0x1F", 31},
      {"12abc", 12},
      {"abc", 0},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"+3", 3},
  };
  for (const auto& c : cases) {
    Put(std::string("[S]\nK=") + c.value + "\n");
    // Parsing stops at the first non-digit and clamps out-of-range values: "12abc" gives 12 and
    // "99999999999" gives INT32_MAX.
    EXPECT_EQ(IniReadInt(file_, "S", "K", 5), c.expected) << c.value;
  }
  EXPECT_EQ(GetPrivateProfileIntA("S", "Nope", 5, file_.c_str()), 5u);
  Put("[S]\nK=-1\n");
  // The result type is unsigned, so -1 comes back as its bit pattern and only the cast turns it
  // into -1 again.
  EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntA("S", "K", 5, file_.c_str())), -1);
}

TEST_F(Ini, WritesCreateReplaceAndKeepEverythingElse) {
  ASSERT_TRUE(IniWrite(file_, "Agent", "TimeOut", "5"));
  EXPECT_EQ(Contents(), "[Agent]\nTimeOut=5\n");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // A newly created file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Put("; keep me\r\n[Agent]\r\n  timeout = 1 ; not a comment\r\nOther=x\r\n\r\n[Tail]\r\nA=1\r\n");
  // The key matches the existing lowercase timeout without regard to case and keeps that spelling,
  // while the spaces and the trailing ; text are replaced by the new value.
  ASSERT_TRUE(IniWrite(file_, "AGENT", "TimeOut", "8"));
  ASSERT_TRUE(IniWrite(file_, "agent", "New", "y"));
  ASSERT_TRUE(IniWrite(file_, "Fresh", "K", "v"));
  EXPECT_EQ(
      Contents(),
      "; keep me\r\n[Agent]\r\ntimeout=8\r\nOther=x\r\nNew=y\r\n\r\n[Tail]\r\nA=1\r\n\r\n[Fresh]\r\nK=v\r\n");
  ASSERT_TRUE(IniDeleteKey(file_, "agent", "OTHER"));
  ASSERT_TRUE(IniDeleteSection(file_, "tail"));
  EXPECT_EQ(Contents(), "; keep me\r\n[Agent]\r\ntimeout=8\r\nNew=y\r\n\r\n[Fresh]\r\nK=v\r\n");
  // A line break in a value would add lines of its own.
  EXPECT_FALSE(IniWrite(file_, "Agent", "TimeOut", "1\n[Evil]\nx=1"));
  EXPECT_FALSE(IniWrite(file_, "Agent]x", "K", "1"));
  EXPECT_FALSE(IniWrite(file_, "Agent", "a=b", "1"));
  EXPECT_EQ(IniReadInt(file_, "Agent", "TimeOut", 5), 8);
}

TEST_F(Ini, Win32EntryPoints) {
  const std::string gbk = "\xD6\xD0\xCE\xC4\xD7\xF9\xCF\xAF";  // four Chinese characters
  ASSERT_TRUE(WritePrivateProfileStringA("Tavrel2008", "QueueHeight", "120", "Veldrin2008.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("Tavrel2008", "Title", gbk.c_str(), "Veldrin2008.ini"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/windows/veldrin2008.ini"));  // the Windows folder
  EXPECT_EQ(GetPrivateProfileIntA("tavrel2008", "queueheight", 0, "Veldrin2008.ini"), 120u);

  char buf[16];
  // The 6-byte buffer leaves room for five bytes and a NUL; a fifth byte would split a two-byte
  // character, so four bytes are copied and 4 is returned.
  EXPECT_EQ(GetPrivateProfileStringA("Tavrel2008", "Title", "", buf, 6, "Veldrin2008.ini"), 4u);
  EXPECT_EQ(std::string(buf), gbk.substr(0, 4));  // cut between characters
  EXPECT_EQ(GetPrivateProfileStringA("Tavrel2008", "None", "def", buf, sizeof buf, "Veldrin2008.ini"), 3u);
  EXPECT_STREQ(buf, "def");
  EXPECT_EQ(GetPrivateProfileStringA("Tavrel2008", "None", nullptr, buf, sizeof buf, "Veldrin2008.ini"), 0u);
  EXPECT_STREQ(buf, "");

  // Key list: each name NUL-terminated, a second NUL at the end; cut to fit.
  char list[32];
  // QueueHeight (11) and its NUL plus Title (5) and its NUL make the 18 returned bytes; the
  // closing NUL is not counted.
  EXPECT_EQ(GetPrivateProfileStringA("Tavrel2008", nullptr, "", list, sizeof list, "Veldrin2008.ini"), 18u);
  EXPECT_EQ(std::string(list, 19), std::string("QueueHeight\0Title\0\0", 19));
  // With 16 bytes, Title is cut to Ti so that its NUL and the closing NUL still fit, and 14 is
  // returned.
  EXPECT_EQ(GetPrivateProfileStringA("Tavrel2008", nullptr, "", list, 16, "Veldrin2008.ini"), 14u);
  EXPECT_EQ(std::string(list, 16), std::string("QueueHeight\0Ti\0\0", 16));
  EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, "Veldrin2008.ini"), 11u);
  EXPECT_EQ(std::string(list, 12), std::string("Tavrel2008\0\0", 12));

  ASSERT_TRUE(WritePrivateProfileStringA("Tavrel2008", "Title", nullptr, "Veldrin2008.ini"));
  // Deleting the key leaves Title absent, so the four-byte default "gone" is returned.
  EXPECT_EQ(GetPrivateProfileStringA("Tavrel2008", "Title", "gone", buf, sizeof buf, "Veldrin2008.ini"), 4u);
  ASSERT_TRUE(WritePrivateProfileStringA("Tavrel2008", nullptr, nullptr, "Veldrin2008.ini"));
  // A null key deletes the whole section, so QueueHeight falls back to 3.
  EXPECT_EQ(GetPrivateProfileIntA("Tavrel2008", "QueueHeight", 3, "Veldrin2008.ini"), 3u);
  SetLastError(0);
  EXPECT_EQ(GetPrivateProfileStringA("S", "K", "d", buf, sizeof buf, (dir_ + "/none.ini").c_str()), 1u);
  // A missing file still copies the default "d" and returns 1, but sets ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A drive-rooted file name maps below the data root.
  ASSERT_TRUE(WritePrivateProfileStringA("S", "K", "v", "c:\\Conf\\Test.ini"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/conf/test.ini"));
}
