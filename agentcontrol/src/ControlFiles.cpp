#include "ControlFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "AgentLog.h"
#include "platform/win/int_text.h"
#include "platform/win/paths.h"

namespace agentcontrol {

namespace {

// The components of an absolute path, "" and "." dropped; false for a ".." component.
bool Components(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out->push_back(part);
    start = end + 1;
  }
  return true;
}

// The rest of `path` after `folder` joined with '/', or "" when `path` is not below `folder`.
std::string Below(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
  if (folder.empty() || path.size() <= folder.size()) return "";
  for (size_t i = 0; i < folder.size(); ++i)
    if (path[i] != folder[i]) return "";
  std::string rest;
  for (size_t i = folder.size(); i < path.size(); ++i) rest += (rest.empty() ? "" : "/") + path[i];
  return rest;
}

std::string Resolved(const std::string& folder) {
  char buf[PATH_MAX];
  return ::realpath(folder.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string Why(int error) {
  switch (error) {
    case ELOOP:
      return "it or a folder on its way is a symbolic link";
    case ENOTDIR:
      return "a part of its way is no folder";
    case EMLINK:
      return "it has other names (hard links)";
    case EINVAL:
      return "it is no regular file";
    case EACCES:
    case EPERM:
      return "access is denied";
    case ENOENT:
      return "it or a folder on its way does not exist";
    case EISDIR:
      return "it is a folder";
    case EEXIST:
      return "another file of that name came in its way";
    default:
      return std::strerror(error);
  }
}

// The mark of a file the control made in the page folder (a user extended attribute).
constexpr char kMadeMark[] = "user.vexaagentcontrol";
constexpr char kMadeValue[] = "page";

bool MadeByTheControl(int fd) {
  char value[sizeof kMadeValue] = {};
  const ssize_t n = ::fgetxattr(fd, kMadeMark, value, sizeof value);
  return n == static_cast<ssize_t>(std::strlen(kMadeValue)) &&
         std::memcmp(value, kMadeValue, static_cast<size_t>(n)) == 0;
}

constexpr uint64_t kBlock = 4096;
constexpr int32_t kFileMegabytes = 64;
constexpr int32_t kFolderMegabytes = 512;

uint64_t Blocks(uint64_t bytes) { return std::max<uint64_t>(1, (bytes + kBlock - 1) / kBlock) * kBlock; }

uint64_t Megabytes(const char* variable, int32_t fallback) {
  const char* text = std::getenv(variable);
  int32_t value = 0;
  if (text == nullptr || platform::win::ParseInt32(text, value) != platform::win::IntParse::kOk || value <= 0)
    value = fallback;
  return static_cast<uint64_t>(value) << 20;
}

// The page folder's Windows name, mapped below the data root.
constexpr char kPageFolder[] = "\\VexaAgentPages\\";

std::string& FolderSetting() {
  static std::string folder;
  return folder;
}

}  // namespace

std::string PageFolder() {
  std::string folder = FolderSetting();
  if (folder.empty()) folder = platform::win::MapDrivePath(kPageFolder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

void SetPageFolder(std::string folder) { FolderSetting() = std::move(folder); }

PageLimits CurrentPageLimits() {
  return {Megabytes("VX_AGENT_PAGE_FILE_MB", kFileMegabytes),
          Megabytes("VX_AGENT_PAGE_FOLDER_MB", kFolderMegabytes)};
}

uint64_t PageFolderUsage() {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(PageFolder(), fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += Blocks(static_cast<uint64_t>(st.st_size));
  }
  return total;
}

bool PathInPageFolder(const std::string& name, std::string* relative, std::string* error) {
  relative->clear();
  const std::string folder = PageFolder();
  if (name.empty() || name.find('\0') != std::string::npos) {
    *error = "the file name is empty or not valid";
    return false;
  }
  std::string path;
  if (name[0] != '/' && platform::win::IsDriveRootedPath(name)) {
    path = platform::win::MapDrivePath(name);
  } else if (name[0] != '/') {
    path = folder + "/" + name;
    for (char& c : path)
      if (c == '\\') c = '/';
  } else {
    path = name;
  }
  std::vector<std::string> parts, inFolder, inResolved;
  if (path.empty() || !Components(path, &parts)) {
    *error = Quoted(name) + " climbs out of its folder";
    return false;
  }
  Components(folder, &inFolder);
  std::string rest = Below(parts, inFolder);
  if (rest.empty()) {
    Components(Resolved(folder), &inResolved);
    rest = Below(parts, inResolved);
  }
  if (rest.empty()) {
    *error = Quoted(name) + " lies outside the page folder " + folder;
    return false;
  }
  *relative = rest;
  return true;
}

PageFile::~PageFile() { Close(); }

void PageFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (parent_ >= 0) ::close(parent_);
  fd_ = parent_ = -1;
}

bool PageFile::CloseWritten() {
  const int fd = fd_;
  fd_ = -1;
  return fd >= 0 && ::close(fd) == 0;
}

void PageFile::RemoveIfCreated() {
  struct stat now {};
  // Only while the name still holds the file made here.
  if (created_ && parent_ >= 0 && ::fstatat(parent_, leaf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == made_.st_dev && now.st_ino == made_.st_ino)
    ::unlinkat(parent_, leaf_.c_str(), 0);
  created_ = false;
}

bool PageFile::OpenFolder(const std::string& name, bool write, std::string* relative, int* dir,
                          std::string* error) {
  Close();
  created_ = false;
  path_.clear();
  if (!PathInPageFolder(name, relative, error)) return false;
  const std::string folder = PageFolder();
  if (write) {
    if (FolderSetting().empty()) {
      platform::win::MapDrivePath(kPageFolder, true);  // made mode 0700
    } else {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
    }
  }
  *dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*dir < 0) {
    *error = "the page folder " + folder + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  std::string resolved = Resolved(folder);
  path_ = (resolved.empty() ? folder : resolved) + "/" + *relative;
  return true;
}

bool PageFile::RoomFor(const std::string& name, uint64_t bytes, uint64_t replaced, std::string* error) const {
  const PageLimits limits = CurrentPageLimits();
  if (bytes > limits.fileBytes) {
    *error = Quoted(name) + " would be " + std::to_string(bytes) +
             " bytes, more than a file of the page folder may hold (" + std::to_string(limits.fileBytes) +
             " bytes)";
    return false;
  }
  const uint64_t used = PageFolderUsage();
  const uint64_t after = used - std::min(used, replaced) + Blocks(bytes);
  if (after > limits.folderBytes) {
    *error = "the page folder " + PageFolder() + " has no room for " + Quoted(name) + " (" +
             std::to_string(bytes) + " bytes): its files take " + std::to_string(used) + " of its " +
             std::to_string(limits.folderBytes) + " bytes";
    return false;
  }
  return true;
}

bool PageFile::OpenSource(const std::string& name, std::string* error) {
  std::string relative;
  int dir = -1;
  if (!OpenFolder(name, false, &relative, &dir, error)) return false;
  fd_ = platform::win::OpenBeneath(dir, relative, O_RDONLY, 0, &parent_, &leaf_,
                                   platform::win::kBeneathSoleRegularFile);
  const int saved = errno;
  ::close(dir);
  if (fd_ >= 0) return true;
  *error = Quoted(name) + " cannot be read: " + Why(saved);
  return false;
}

bool PageFile::OpenDestination(const std::string& name, uint64_t bytes, std::string* error) {
  std::string relative;
  int dir = -1;
  if (!OpenFolder(name, true, &relative, &dir, error)) return false;
  auto fail = [&](const std::string& why) {
    Close();
    ::close(dir);
    *error = Quoted(name) + " cannot be written: " + why;
    return false;
  };
  // One writer at a time, of this process or any other, from the room check until the new file
  // has the size it was given room for: the folder's files then always count what is being
  // written, and two writers cannot both take the last room. The lock is on an opening of the
  // folder of its own (the descriptors a file keeps may share `dir`'s) and ends with it.
  struct FolderLock {
    int fd;
    ~FolderLock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  while (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) {
    if (lock.fd < 0 || errno != EINTR)
      return fail(std::string("the page folder cannot be locked: ") + std::strerror(errno));
  }
  // A file of that name: replaced only when the control made it, and only by its name (the file
  // itself is left to any other name it may have).
  const int old = platform::win::OpenBeneath(dir, relative, O_RDONLY, 0, &parent_, &leaf_,
                                             platform::win::kBeneathSoleRegularFile);
  const int openError = errno;
  struct stat oldStat {};
  uint64_t replaced = 0;
  if (old >= 0) {
    const bool made = MadeByTheControl(old) && ::fstat(old, &oldStat) == 0;
    ::close(old);
    if (!made) return fail("it exists and the control did not make it");
    replaced = Blocks(static_cast<uint64_t>(oldStat.st_size));
  } else if (openError != ENOENT) {
    return fail(Why(openError));
  }
  std::string why;
  if (!RoomFor(name, bytes, replaced, &why)) {
    Close();
    ::close(dir);
    *error = why;
    return false;
  }
  if (old >= 0) {
    struct stat now {};
    // Still the file that was looked at.
    if (::fstatat(parent_, leaf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != oldStat.st_ino ||
        now.st_dev != oldStat.st_dev || ::unlinkat(parent_, leaf_.c_str(), 0) != 0)
      return fail("another file of that name came in its way");
    Close();
  }
  fd_ = platform::win::OpenBeneath(dir, relative, O_WRONLY | O_CREAT | O_EXCL, 0600, &parent_, &leaf_,
                                   platform::win::kBeneathSoleRegularFile);
  if (fd_ < 0) return fail(Why(errno));
  ::fstat(fd_, &made_);
  created_ = true;
  // Without the mark (a file system without user attributes) the file is never replaced.
  ::fsetxattr(fd_, kMadeMark, kMadeValue, std::strlen(kMadeValue), 0);
  // The room taken at once (a file without its blocks yet, counted by its size).
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    const int e = errno;
    RemoveIfCreated();
    return fail(std::strerror(e));
  }
  ::close(dir);
  return true;
}

}  // namespace agentcontrol
