#include "AgentLog.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/win/paths.h"

namespace agentcontrol {

namespace {

std::mutex& LogMu() {
  static std::mutex mu;
  return mu;
}

std::string& Path() {
  static std::string path;
  return path;
}

bool& Pinned() {
  static bool pinned = false;
  return pinned;
}

std::string ControlFolder() {
  return (std::filesystem::path(platform::win::DataRoot()) / "vexaagentcontrol").string();
}

}  // namespace

std::string LogPathFor(std::string_view executable, std::string_view fallbackFolder) {
  const size_t slash = executable.rfind('/');
  if (slash != std::string_view::npos) {
    const std::string folder(executable.substr(0, slash + 1));
    if (::access(folder.c_str(), W_OK) == 0) return folder + kLogFileName;
  }
  std::string folder(fallbackFolder);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + kLogFileName;
}

void InitLogPath() {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string path = LogPathFor(exe, ControlFolder());
  if (path.rfind(ControlFolder(), 0) == 0) std::filesystem::create_directories(ControlFolder(), ec);
  std::lock_guard<std::mutex> g(LogMu());
  if (!Pinned()) Path() = std::move(path);
}

void SetLogPath(std::string path) {
  std::lock_guard<std::mutex> g(LogMu());
  Pinned() = !path.empty();
  Path() = std::move(path);
}

std::string LogPath() {
  std::lock_guard<std::mutex> g(LogMu());
  return Path();
}

void WriteLogLine(std::string_view text) {
  std::lock_guard<std::mutex> g(LogMu());
  if (Path().empty()) return;
  FILE* f = std::fopen(Path().c_str(), "a");
  if (f == nullptr) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S   ", &local);
  std::fputs(stamp, f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fclose(f);
}

}  // namespace agentcontrol
