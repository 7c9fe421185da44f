// A private registry store for one test: a temporary directory named by VX_REGISTRY_DIR for the
// lifetime of the object, removed afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vxtest {

class TempRegistry {
 public:
  TempRegistry() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vxreg.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    if (const char* old = std::getenv("VX_REGISTRY_DIR")) previous_ = old;
    ::setenv("VX_REGISTRY_DIR", dir_.c_str(), 1);
  }
  ~TempRegistry() {
    if (previous_) {
      ::setenv("VX_REGISTRY_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("VX_REGISTRY_DIR");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<std::string> previous_;
};

constexpr int kCannotDropPrivileges = 77;

// Runs `body` in a child process that can read but not write the store in `dir` (as an
// unprivileged user when we are root, else with the write bits taken away). Returns the child's
// exit code, kCannotDropPrivileges when that could not be arranged.
inline int RunAsUnprivilegedReader(const std::string& dir, const std::function<int()>& body) {
  const bool root = ::geteuid() == 0;
  const auto files = {dir + "/machine.db", dir + "/user.db"};
  for (const auto& f : files) ::chmod(f.c_str(), root ? 0644 : 0400);
  ::chmod(dir.c_str(), root ? 0755 : 0500);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(kCannotDropPrivileges);
    _exit(body());
  }
  int status = 0;
  const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  ::chmod(dir.c_str(), 0700);
  for (const auto& f : files) ::chmod(f.c_str(), 0600);
  if (!waited || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vxtest
