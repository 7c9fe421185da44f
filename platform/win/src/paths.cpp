/*
 * Maps Windows-style paths onto a per-user data tree on a POSIX system, opens files beneath a
 * directory without following symbolic links, and checks a private runtime folder. MapDrivePath
 * and ResolvePath turn a drive-rooted path into a location under DataRoot, and can create its
 * parent folders. OpenBeneath opens one folder at a time from a duplicated directory descriptor,
 * so no link or ".." can lead outside it. OpenWithoutLinks runs that walk from "/".
 * RuntimeDirectory picks a folder from the environment, creates it if missing, and accepts it only
 * if this user owns it and nobody else has access.
 */
#include "platform/win/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win/codepage.h"

namespace platform::win {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// An unset variable and an empty one both give an empty string, and callers treat them the same.
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates `dir` and its missing parents with mode 0700. An existing directory is fine.
bool MakeDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  // An existing non-directory at this path counts as failure, not success.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of('/');
  // Parents are made first; slash > 0 stops the recursion before the root "/".
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash))) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Tolerates another process creating the folder between the stat and the mkdir.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToUtf8(std::string_view ansi) {
  // Pure ASCII is returned unchanged; the code page conversion runs only when a byte is 0x80 or
  // higher.
  for (char c : ansi)
    if (static_cast<unsigned char>(c) >= 0x80) return AnsiToUtf8(ansi);
  return std::string(ansi);
}

}  // namespace

// Tries VX_DATA_ROOT, then an absolute XDG_DATA_HOME plus "/vexa", then HOME plus
// "/.local/share/vexa". Without HOME it uses /tmp/vexa-<uid>. Trailing slashes are stripped but a
// lone "/" is kept. For example, HOME=/home/u gives /home/u/.local/share/vexa.
std::string DataRoot() {
  std::string root = EnvOrEmpty("VX_DATA_ROOT");
  if (root.empty()) {
    const std::string xdg = EnvOrEmpty("XDG_DATA_HOME");
    if (!xdg.empty() && xdg[0] == '/') {
      root = xdg + "/vexa";
    } else {
      std::string home = EnvOrEmpty("HOME");
      if (home.empty()) home = "/tmp/vexa-" + std::to_string(::getuid());
      root = home + "/.local/share/vexa";
    }
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// True for "C:..." (including the drive-relative "C:foo") or for one leading separator. "\\srv\\x"
// is false, so a UNC path is never treated as drive-rooted.
bool IsDriveRootedPath(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return true;
  return !path.empty() && IsSeparator(path[0]) && !(path.size() >= 2 && IsSeparator(path[1]));
}

std::string MapDrivePath(std::string_view windowsPath, bool createDirectories) {
  // An empty result means the path was refused or its folders could not be made.
  if (windowsPath.find('\0') != std::string_view::npos || !IsDriveRootedPath(windowsPath)) return {};
  const std::string path = ToUtf8(windowsPath);
  std::string_view rest(path);
  // The drive letter is dropped, so every drive maps into the same tree.
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);

  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the final segment after the last separator be read; start ends at size + 1.
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string part(rest.substr(start, end - start));
    // Case is folded so "C:\\Docs" and "c:\\docs" reach one file. ".." at the top is dropped, so
    // nothing climbs above the data root.
    for (char& c : part) c = FoldAscii(c);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  const bool isDirectory = !rest.empty() && IsSeparator(rest.back());

  // With root /d, "C:\\Docs\\..\\A\\b.txt" gives parts [a, b.txt], mapped /d/a/b.txt and parent
  // /d/a.
  std::string mapped = DataRoot();
  std::string parent = mapped;
  for (size_t i = 0; i < parts.size(); ++i) {
    mapped += '/';
    mapped += parts[i];
    if (i + 1 < parts.size()) parent = mapped;
  }
  // For a folder or a bare drive root, the whole mapped path is the folder to create.
  if (isDirectory || parts.empty()) parent = mapped;
  if (createDirectories && !MakeDirectories(parent)) return {};
  if (isDirectory && !parts.empty()) mapped += '/';
  return mapped;
}

std::string ResolvePath(std::string_view path) {
  // A "/"-rooted path with no backslash is taken as a native path, so "/etc/x" is returned as is
  // while "\\x\\y" maps under the data root.
  if (IsDriveRootedPath(path) && !(path[0] == '/' && path.find('\\') == std::string_view::npos))
    return MapDrivePath(path, true);
  std::string native = ToUtf8(path);
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

std::string WindowsFolder() { return "C:\\Windows"; }

std::string AppDataFolder() { return "C:\\Users\\AppData\\Roaming"; }

bool IsBareFileName(std::string_view name) {
  // Any "..", even inside "a..b", is refused.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  const std::string utf8 = ToUtf8(name);
  for (char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

namespace {

// ELOOP when `name` in `dir` is a symbolic link, else `error`.
int LinkOr(int dir, const std::string& name, int error) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : error;
}

// The checks of kBeneathSoleRegularFile on an open file: 0 or the errno that refuses it.
int SoleRegularFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_nlink != 1) return EMLINK;
  return 0;
}

}  // namespace

int OpenBeneath(int dirfd, std::string_view relative, int flags, mode_t mode, int* parent, std::string* leaf,
                unsigned options) {
  if (parent != nullptr) *parent = -1;
  if (leaf != nullptr) leaf->clear();
  std::vector<std::string> parts;
  // Only '/' separates parts here; a backslash stays inside a name.
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") {
      errno = EACCES;
      return -1;
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  // Empty input or one made only of "." and slashes has nothing to open.
  if (parts.empty() || relative.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Works on a duplicate so the caller's dirfd stays open. If fcntl fails, the loop is skipped and
  // its errno is returned.
  int dir = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    // O_NOFOLLOW on every step keeps a linked folder from leading out of dirfd.
    int next = ::openat(dir, name, kFolder);
    if (next < 0 && errno == ENOENT && (options & kBeneathMakeFolders) != 0 &&
        (::mkdirat(dir, name, 0700) == 0 || errno == EEXIST))
      next = ::openat(dir, name, kFolder);
    // A link met with O_NOFOLLOW can report ENOTDIR or ELOOP; fstatat tells which, and the code
    // reports ELOOP for a link. The errno is saved because close may change it.
    const int saved = next < 0 && (errno == ENOTDIR || errno == ELOOP) ? LinkOr(dir, parts[i], errno) : errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  if (dir < 0) return -1;
  const bool sole = (options & kBeneathSoleRegularFile) != 0;
  // The checks come before a truncation; opening a FIFO does not wait for its other end.
  const int openFlags = sole ? (flags & ~O_TRUNC) | O_NONBLOCK : flags;
  // The leaf is opened with O_NOFOLLOW as well, so a final link also fails.
  int fd = ::openat(dir, parts.back().c_str(), openFlags | O_NOFOLLOW | O_CLOEXEC, mode);
  int saved = errno;
  if (fd >= 0 && sole) {
    saved = SoleRegularFile(fd);
    if (saved == 0 && (flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) saved = errno;
    if (saved != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  // On success the caller owns *parent and must close it; otherwise the walked folder is closed
  // here.
  if (fd >= 0 && parent != nullptr) {
    *parent = dir;
    if (leaf != nullptr) *leaf = parts.back();
  } else {
    ::close(dir);
  }
  errno = saved;
  return fd;
}

int OpenWithoutLinks(std::string_view path, int flags, mode_t mode, int* parent, std::string* leaf) {
  if (parent != nullptr) *parent = -1;
  // Only absolute paths; the leading "/" is removed before the walk from the root.
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -1;
  const int fd = OpenBeneath(root, path.substr(1), flags, mode, parent, leaf);
  const int saved = errno;
  ::close(root);
  errno = saved;
  return fd;
}

std::string RuntimeDirectory(std::string* problem) {
  std::string dir = EnvOrEmpty("VX_RUNTIME_DIR");
  if (dir.empty()) dir = EnvOrEmpty("XDG_RUNTIME_DIR");
  // A relative runtime path is ignored like an unset one.
  if (dir.empty() || dir[0] != '/') dir = "/tmp/vexa-" + std::to_string(::getuid());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto fail = [&](const std::string& why) {
    if (problem) *problem = "the runtime folder " + dir + " " + why;
    return std::string();
  };
  struct stat st;
  // lstat is used, so a link at this path fails as "is not a folder" instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(std::string("cannot be read: ") + std::strerror(errno));
    if (!MakeDirectories(dir)) return fail(std::string("cannot be created: ") + std::strerror(errno));
    if (::lstat(dir.c_str(), &st) != 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!S_ISDIR(st.st_mode)) return fail("is not a folder");
  if (st.st_uid != ::geteuid())
    return fail("belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                std::to_string(::geteuid()) + ")");
  // For example, mode 0750 & 077 = 050, so a folder that its group can read is refused.
  if ((st.st_mode & 077) != 0)
    return fail(std::string("has mode ") + mode + "; it must be 0700 (only its owner may use it)");
  // On success any earlier message is cleared; on failure the return value is empty and *problem
  // says why.
  if (problem) problem->clear();
  return dir;
}

}  // namespace platform::win
