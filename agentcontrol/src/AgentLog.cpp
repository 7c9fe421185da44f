/*
 * Implements the shared log. A mutex guards a single path string and a pinned flag, each held in a
 * function-local static. InitLogPath derives the path from the running executable unless a test
 * has pinned one with SetLogPath. WriteLogLine then, under the same lock, opens the file, appends
 * one stamped line and closes it, moving the file to a ".1" copy when the line would pass the
 * limit read from the environment. Quoted prepares outside text for inclusion in a line.
 */
#include "AgentLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/win/codepage.h"
#include "platform/win/int_text.h"
#include "platform/win/paths.h"

namespace agentcontrol {

namespace {

// Function-local statics exist before first use, whichever code logs first.
std::mutex& LogMu() {
  static std::mutex mu;
  return mu;
}

std::string& Path() {
  static std::string path;
  return path;
}

// True while a test's path is set; InitLogPath then leaves the path alone.
bool& Pinned() {
  static bool pinned = false;
  return pinned;
}

// The per-user folder under the platform data root. InitLogPath creates it only when the chosen
// path lies inside it.
std::string ControlFolder() {
  return (std::filesystem::path(platform::win::DataRoot()) / "vexaagentcontrol").string();
}

// Default limit in kilobytes: 10 << 10 = 10240 KB, that is 10 MiB.
constexpr int32_t kLogKilobytes = 10 << 10;

// The size the file may reach, read at each line.
uint64_t LogLimit() {
  // Read at each line, so a change takes effect at once. A missing, unparsable, zero or negative
  // value falls back to the default, and VX_AGENT_LOG_KB=512 gives 512 << 10 = 524288 bytes.
  const char* text = std::getenv("VX_AGENT_LOG_KB");
  int32_t value = 0;
  if (text == nullptr || platform::win::ParseInt32(text, value) != platform::win::IntParse::kOk || value <= 0)
    value = kLogKilobytes;
  return static_cast<uint64_t>(value) << 10;
}

}  // namespace

// Takes the folder up to and including the last slash, so "/opt/app/bin/agent" gives
// "/opt/app/bin/", and uses it only if access() reports it writable. A path without a slash goes
// straight to the fallback, which gets a trailing slash added when it lacks one.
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
  // /proc/self/exe links to the running executable. On error `ec` is set and the path is empty,
  // which LogPathFor sends to the fallback folder.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string path = LogPathFor(exe, ControlFolder());
  // Only the control folder is created; a folder beside the executable already exists because
  // access() succeeded there.
  if (path.rfind(ControlFolder(), 0) == 0) std::filesystem::create_directories(ControlFolder(), ec);
  std::lock_guard<std::mutex> g(LogMu());
  // A pinned test path wins over the computed one.
  if (!Pinned()) Path() = std::move(path);
}

void SetLogPath(std::string path) {
  std::lock_guard<std::mutex> g(LogMu());
  // An empty path unpins, and it also stops logging until the next InitLogPath, since WriteLogLine
  // skips an empty path.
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
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S   ", &local);
  std::string line = stamp;
  // The text is cut to kMaxLogLine bytes on a character boundary before the line end is added.
  line.append(text.substr(0, platform::win::AnsiPrefixLength(text, kMaxLogLine)));
  line += '\n';
  FILE* f = std::fopen(Path().c_str(), "a");
  if (f == nullptr) return;
  struct stat st {};
  // Rotation happens only when the file already holds data, so an empty file takes even an
  // oversized line. With a 10240-byte limit, a 10200-byte file and a 50-byte line give 10250 >
  // 10240, so the file is closed, renamed over ".1" and reopened empty.
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + line.size() > LogLimit()) {
    std::fclose(f);
    // A file that cannot be moved aside loses the line.
    if (std::rename(Path().c_str(), (Path() + ".1").c_str()) != 0) return;
    f = std::fopen(Path().c_str(), "a");
    if (f == nullptr) return;
  }
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

// Bytes below 0x20 and 0x7F become \xNN, so a tab is written as \x09; bytes from 0x80 up pass
// through. The length in the suffix is that of the whole input, not the kept part.
std::string Quoted(std::string_view text) {
  const size_t keep = platform::win::AnsiPrefixLength(text, kMaxQuoted);
  std::string out = "\"";
  for (const char c : text.substr(0, keep)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (keep == text.size()) return out + '"';
  return out + "...\" (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace agentcontrol
