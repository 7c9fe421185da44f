/*
 * Tests the translation of Windows-style paths onto a per-user data root and the confined file
 * opens built on it. Each test gets its own mkdtemp folder, and VX_DATA_ROOT points at a "data"
 * child that does not exist yet, so the tests can see what the mapping creates. The ANSI code page
 * is switched to 936 so that double-byte names are decoded. MapDrivePath rejects a path by
 * returning an empty string. OpenBeneath reports failure with a negative descriptor and errno.
 */
#include "platform/win/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/win/codepage.h"

using namespace platform::win;

namespace {
// root_ is absolute and lies one level below the mkdtemp folder. Tests that need files outside the
// data root put them in that parent folder.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created folder's name afterwards.
    char tmpl[] = "/tmp/vx-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = std::string(tmpl) + "/data";
    setenv("VX_DATA_ROOT", root_.c_str(), 1);
    // With code page 936 a lead byte and the byte after it form one character. That lets a
    // trailing 0x5C byte be read as part of a name rather than as a separator. TearDown sets the
    // code page back to 0.
    SetAnsiCodePage(936);
  }
  void TearDown() override {
    unsetenv("VX_DATA_ROOT");
    SetAnsiCodePage(0);
    // Removes the whole mkdtemp folder, not just root_, because some tests create files and links
    // beside the data root.
    std::filesystem::remove_all(std::filesystem::path(root_).parent_path());
  }
  std::string root_;
};
}  // namespace

// A leading backslash and any drive letter give the same root. Both separators are accepted. Empty
// and "." parts are dropped, and ".." stops at the root. A trailing separator is kept. A path that
// names only the root maps to root_ itself, with no trailing slash.
TEST_F(Paths, DriveRootedPathsMapBelowTheDataRootCaseFolded) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"\\ZidoVizu\\log\\", "/zidovizu/log/"},
      {"\\Zidovizu\\Log\\SipExceptionLog.txt", "/zidovizu/log/sipexceptionlog.txt"},
      {"c:\\zidovizu\\log\\SIPCallDump.txt", "/zidovizu/log/sipcalldump.txt"},
      {"c:\\Test_Log.txt", "/test_log.txt"},
      {"\\zidovizu\\sp\\Selkar\\B01Props.xml", "/zidovizu/sp/selkar/b01props.xml"},
      {"D:/a//b/./c", "/a/b/c"},
      {"\\a\\..\\..\\..\\b", "/b"},  // never above the root
      {"\\", ""},
      {"c:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapDrivePath(c.in), root_ + c.out) << c.in;
  // Paths that are relative, UNC or empty, and a bare name without a leading separator, are all
  // refused.
  for (const char* bad : {"log\\x.txt", "\\\\server\\share\\x", "", "Test.txt"})
    EXPECT_EQ(MapDrivePath(bad), "") << bad;
  // The length 4 keeps the embedded NUL. The mapping refuses such a string instead of cutting it
  // at the NUL.
  EXPECT_EQ(MapDrivePath(std::string("\\a\0b", 4)), "");
  // A GBK name whose second byte is a backslash stays one component, in UTF-8.
  EXPECT_EQ(MapDrivePath("\\log\\\x81\x5C.txt"), root_ + "/log/" + AnsiToUtf8("\x81\x5C") + ".txt");
  // WindowsFolder() and AppDataFolder() return drive-style paths that map back below the data
  // root.
  EXPECT_EQ(MapDrivePath(WindowsFolder() + "\\Veldrin2008.ini"), root_ + "/windows/veldrin2008.ini");
  EXPECT_EQ(MapDrivePath(AppDataFolder() + "\\Norvane\\Trace\\"),
            root_ + "/users/appdata/roaming/norvane/trace/");
}

// With the second argument true, every missing parent folder is made with mode 0700, and the leaf
// itself is not created. A trailing separator makes the last part a folder too. A regular file
// standing where a folder is needed makes the mapping return "".
TEST_F(Paths, FoldersAreCreatedOnDemandPrivate) {
  EXPECT_FALSE(std::filesystem::exists(root_));
  const std::string file = MapDrivePath("\\ZidoVizu\\SP\\Selkar\\OCID.xml", true);
  ASSERT_EQ(file, root_ + "/zidovizu/sp/selkar/ocid.xml");
  EXPECT_FALSE(std::filesystem::exists(file));
  struct stat st;
  for (const std::string& d : {root_, root_ + "/zidovizu", root_ + "/zidovizu/sp/selkar"}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 0777 compares only the permission bits, not the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(MapDrivePath("\\zidovizu\\LOG\\", true), root_ + "/zidovizu/log/");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/zidovizu/log"));
  // A file in the way of a folder fails the mapping.
  ASSERT_TRUE(std::filesystem::exists(root_ + "/zidovizu/sp"));
  {
    FILE* f = fopen((root_ + "/zidovizu/blocker").c_str(), "w");
    fclose(f);
  }
  EXPECT_EQ(MapDrivePath("\\zidovizu\\blocker\\x.txt", true), "");
}

// A native absolute path comes back unchanged. A relative path only has its backslashes turned
// into slashes, keeping its case. Drive-rooted paths go through MapDrivePath.
TEST_F(Paths, ResolvePathKeepsNativeAndRelativePaths) {
  EXPECT_EQ(ResolvePath("/opt/vexa/lib/Config.ini"), "/opt/vexa/lib/Config.ini");
  EXPECT_EQ(ResolvePath("log\\x.txt"), "log/x.txt");
  EXPECT_EQ(ResolvePath("c:\\Test_Log.txt"), root_ + "/test_log.txt");
  EXPECT_EQ(ResolvePath("\\ZidoVizu\\log\\a.txt"), root_ + "/zidovizu/log/a.txt");
}

// Fallback order: VX_DATA_ROOT, then $XDG_DATA_HOME/vexa, then $HOME/.local/share/vexa.
TEST_F(Paths, DataRootDefaults) {
  unsetenv("VX_DATA_ROOT");
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(DataRoot(), "/x/data/vexa");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(DataRoot(), std::string(getenv("HOME")) + "/.local/share/vexa");
}

// A bare name has no separator, colon, ".." sequence, control character or NUL. It is not empty,
// "." or "..". High bytes and a leading dot are allowed.
TEST(BareFileName, OnlyPlainNamesPass) {
  for (const char* ok : {"Config.ini", "B01Props.xml", "a b.txt", "\xD6\xD0\xCE\xC4.txt", ".hidden"})
    EXPECT_TRUE(IsBareFileName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "c:x", "x..y", "a\nb", "\\x"})
    EXPECT_FALSE(IsBareFileName(bad)) << bad;
  EXPECT_FALSE(IsBareFileName(std::string("a\0b", 3)));
}

// OpenBeneath resolves a relative path under a directory descriptor without following any link and
// without leaving that directory. On success it also hands back the parent folder's descriptor and
// the leaf name, and the caller closes both. OpenWithoutLinks takes only absolute paths and
// refuses any path that goes through a symlink.
TEST_F(Paths, OpenBeneathNeverFollowsALinkNorClimbsOut) {
  namespace fs = std::filesystem;
  const fs::path top = fs::path(root_).parent_path();
  fs::create_directories(top / "in/sub");
  {
    std::FILE* f = std::fopen((top / "outside.txt").c_str(), "w");
    std::fclose(f);
  }
  fs::create_symlink(top / "outside.txt", top / "in/file-link");
  // dir-link points back at the mkdtemp folder, so following it would escape "in".
  fs::create_symlink(top, top / "in/dir-link");
  const int dir = ::open((top / "in").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  struct Case {
    const char* relative;
    bool opens;
  };
  // The second case reaches the same file as the first, because redundant "." and empty parts are
  // ignored. Every failing case tries to reach outside.txt, through a link, "..", or an empty
  // path.
  for (const Case& c : {Case{"sub/new.txt", true}, Case{"./sub//new.txt", true}, Case{"file-link", false},
                        Case{"dir-link/outside.txt", false}, Case{"../outside.txt", false},
                        Case{"sub/../../outside.txt", false}, Case{"", false}}) {
    int parent = -1;
    std::string leaf;
    const int fd = OpenBeneath(dir, c.relative, O_RDONLY | O_CREAT, 0600, &parent, &leaf);
    EXPECT_EQ(fd >= 0, c.opens) << c.relative;
    // The parent descriptor is set only when the open succeeds.
    EXPECT_EQ(parent >= 0, c.opens) << c.relative;
    if (fd >= 0) ::close(fd);
    if (parent >= 0) ::close(parent);
  }
  ::close(dir);
  const int fd = OpenWithoutLinks((top / "in/dir-link/outside.txt").string(), O_RDONLY);
  EXPECT_LT(fd, 0);
  // Either errno is accepted for a path that passes through a symlinked folder.
  EXPECT_EQ(errno == ELOOP || errno == ENOTDIR, true);
  const int ok = OpenWithoutLinks((top / "outside.txt").string(), O_RDONLY);
  EXPECT_GE(ok, 0);
  if (ok >= 0) ::close(ok);
  EXPECT_LT(OpenWithoutLinks("relative.txt", O_RDONLY), 0);
}

// A confined open: only a regular file with one name, checked before anything is truncated, and
// folders made on the way when asked.
TEST_F(Paths, OpenBeneathRefusesOtherNamesAndOtherKindsAndMakesFolders) {
  namespace fs = std::filesystem;
  const fs::path top = fs::path(root_).parent_path();
  fs::create_directories(top / "in/sub");
  { std::FILE* f = std::fopen((top / "outside.txt").c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  fs::create_hard_link(top / "outside.txt", top / "in/hard.txt");
  ASSERT_EQ(::mkfifo((top / "in/fifo").c_str(), 0600), 0);
  fs::create_symlink(top, top / "in/dir-link");
  const int dir = ::open((top / "in").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  struct Case {
    const char* relative;
    int flags;
    unsigned options;
    int error;  // 0: opens
  };
  // The sole-regular-file option refuses a second hard link with EMLINK, even for a read-only
  // open. A FIFO is refused with EINVAL, or with ENXIO when opened for writing with no reader. A
  // directory gives EISDIR, a file used as a folder gives ENOTDIR, and missing folders give ENOENT
  // unless kBeneathMakeFolders is set. A symlinked folder gives ELOOP, even while folders are
  // being made.
  const Case cases[] = {
      {"hard.txt", O_WRONLY | O_TRUNC, kBeneathSoleRegularFile, EMLINK},
      {"hard.txt", O_RDONLY, kBeneathSoleRegularFile, EMLINK},
      {"hard.txt", O_RDONLY, 0, 0},  // without the option a second name opens
      {"fifo", O_RDONLY, kBeneathSoleRegularFile, EINVAL},
      {"fifo", O_WRONLY, kBeneathSoleRegularFile, ENXIO},  // no reader: refused, not waited for
      {"sub", O_RDONLY, kBeneathSoleRegularFile, EISDIR},
      {"dir-link/outside.txt", O_RDONLY, kBeneathSoleRegularFile, ELOOP},
      {"hard.txt/x", O_RDONLY, kBeneathSoleRegularFile, ENOTDIR},
      {"new/deeper/file.txt", O_WRONLY | O_CREAT | O_EXCL, kBeneathSoleRegularFile, ENOENT},
      {"new/deeper/file.txt", O_WRONLY | O_CREAT | O_EXCL, kBeneathSoleRegularFile | kBeneathMakeFolders, 0},
      {"dir-link/made/file.txt", O_WRONLY | O_CREAT, kBeneathMakeFolders, ELOOP},
  };
  for (const Case& c : cases) {
    // Clearing errno stops a value left over from the previous case from matching the expected
    // error.
    errno = 0;
    // Null out-pointers mean the caller does not want the parent descriptor or the leaf name.
    const int fd = OpenBeneath(dir, c.relative, c.flags, 0600, nullptr, nullptr, c.options);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.relative << ": " << std::strerror(errno);
    } else {
      EXPECT_LT(fd, 0) << c.relative;
      EXPECT_EQ(errno, c.error) << c.relative << ": " << std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
  }
  ::close(dir);
  // 4 is the length of "keep". The O_TRUNC open through the second link was refused before
  // anything was truncated.
  EXPECT_EQ(fs::file_size(top / "outside.txt"), 4u);
  EXPECT_EQ(fs::status(top / "in/new/deeper").permissions() & fs::perms::all, fs::perms::owner_all);
  // Nothing was made through dir-link, which points at the mkdtemp folder.
  EXPECT_FALSE(fs::exists(top / "made"));
}
