#include "ControlFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "AdoDatabase.h"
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
      return "it is a symbolic link";
    case ENOTDIR:
      return "a folder on its way is a symbolic link or no folder";
    case EACCES:
    case EPERM:
      return "access is denied";
    case ENOENT:
      return "it does not exist";
    case EISDIR:
      return "it is a folder";
    default:
      return std::strerror(error);
  }
}

}  // namespace

std::string ControlDataFolder() {
  std::string folder = PhoneBookFolder();
  if (folder.empty()) folder = platform::win::MapDrivePath("\\VexaAgentControl\\");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool PathInControlFolder(const std::string& name, std::string* relative, std::string* error) {
  relative->clear();
  const std::string folder = ControlDataFolder();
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
    *error = "\"" + name + "\" climbs out of its folder";
    return false;
  }
  Components(folder, &inFolder);
  std::string rest = Below(parts, inFolder);
  if (rest.empty()) {
    Components(Resolved(folder), &inResolved);
    rest = Below(parts, inResolved);
  }
  if (rest.empty()) {
    *error = "\"" + name + "\" lies outside the control's data folder " + folder;
    return false;
  }
  *relative = rest;
  return true;
}

ControlFile::~ControlFile() { Close(); }

void ControlFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (parent_ >= 0) ::close(parent_);
  fd_ = parent_ = -1;
}

bool ControlFile::CloseWritten() {
  const int fd = fd_;
  fd_ = -1;
  return fd >= 0 && ::close(fd) == 0;
}

void ControlFile::RemoveIfCreated() {
  if (created_ && parent_ >= 0) ::unlinkat(parent_, leaf_.c_str(), 0);
  created_ = false;
}

bool ControlFile::OpenSource(const std::string& name, std::string* error) { return Open(name, false, error); }

bool ControlFile::OpenDestination(const std::string& name, std::string* error) {
  return Open(name, true, error);
}

bool ControlFile::Open(const std::string& name, bool write, std::string* error) {
  Close();
  created_ = false;
  std::string relative;
  if (!PathInControlFolder(name, &relative, error)) return false;
  const std::string folder = ControlDataFolder();
  if (write) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *error = "the control's data folder " + folder + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& why) {
    const int saved = errno;
    Close();
    ::close(dir);
    errno = saved;
    *error = "\"" + name + "\" cannot be " + (write ? "written" : "read") + ": " + why;
    return false;
  };
  if (write) {
    fd_ = platform::win::OpenBeneath(dir, relative, O_WRONLY | O_CREAT | O_EXCL, 0600, &parent_, &leaf_);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST)
      fd_ = platform::win::OpenBeneath(dir, relative, O_WRONLY | O_NONBLOCK, 0, &parent_, &leaf_);
  } else {
    fd_ = platform::win::OpenBeneath(dir, relative, O_RDONLY | O_NONBLOCK, 0, &parent_, &leaf_);
  }
  if (fd_ < 0) return fail(Why(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(Why(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is no regular file");
  // A second name of the file could lie anywhere: overwriting would change that file too.
  if (write && !created_ && st.st_nlink != 1) return fail("it has other names (hard links)");
  if (write && !created_ && ::ftruncate(fd_, 0) != 0) return fail(Why(errno));
  std::string resolved = Resolved(folder);
  if (resolved.empty()) resolved = folder;
  path_ = resolved + "/" + relative;
  ::close(dir);
  return true;
}

}  // namespace agentcontrol
