#include "debug_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "acd_protocol.h"
#include "local_time.h"
#include "platform/win/codepage.h"
#include "platform/win/debug_output.h"
#include "platform/win/ini.h"
#include "platform/win/paths.h"

namespace qxocx {

namespace {

std::mutex g_folderMu;
std::string g_testFolder;

// The profile-string read of the control: an empty default and a 10,000-character buffer.
std::string ReadIniString(const char* section, const char* key, const std::string& file) {
  std::string buffer(10000, '\0');
  const DWORD n = GetPrivateProfileStringA(section, key, "", buffer.data(), static_cast<DWORD>(buffer.size()),
                                           file.c_str());
  buffer.resize(std::min<size_t>(n, 9999));
  return buffer;
}

}  // namespace

bool& DebugEnabled() {
  thread_local bool enabled = false;
  return enabled;
}

std::string DebugLogPath() { return platform::win::MapDrivePath("c:\\Test_Log.txt", true); }

void WriteDebugLog(std::u16string_view text) {
  if (!DebugEnabled()) return;
  const std::string path = DebugLogPath();
  if (path.empty()) return;
  // Never through a link: whoever can place one there would have the log written anywhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = "[" + GeneralDate(LocalNow()) + "]:" + platform::win::Utf16ToUtf8(text) + "\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string ModuleFolder() {
  {
    std::lock_guard<std::mutex> g(g_folderMu);
    if (!g_testFolder.empty()) return g_testFolder;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

void SetModuleFolderForTests(std::string folder) {
  std::lock_guard<std::mutex> g(g_folderMu);
  g_testFolder = std::move(folder);
}

std::string ConfigFilePath() {
  std::string folder = ModuleFolder();
  if (folder.empty() || folder[0] != '/') {
    // A relative folder (a program started by a relative path) is taken from the working folder.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) folder = std::string(cwd) + (folder == "." ? "" : "/" + folder);
  }
  return folder + "/Config.ini";
}

int16_t ReadWaitLimit() {
  const std::string file = ConfigFilePath();
  const std::string value = ReadIniString("Agent", "TimeOut", file);
  if (value.empty()) {
    WritePrivateProfileStringA("Agent", "TimeOut", "5", file.c_str());
    return 5;
  }
  const std::u16string text = platform::win::AnsiToUtf16(value);
  if (!acd::IsNumber(text)) return 5;
  const int16_t seconds = acd::LeadingNumber(text).value_or(5);
  if (seconds <= 0) {
    // No wait at all: every Connect and every call operation would give up before any answer.
    platform::win::WriteDebugOutput("QXOCXPRJ: TimeOut " + value + " in " + file +
                                    " is not above 0; waits last 5 seconds\n");
    return 5;
  }
  return seconds;
}

}  // namespace qxocx
