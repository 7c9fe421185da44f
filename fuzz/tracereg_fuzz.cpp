// The trace's settings as read from the registry: the input decides, for each of the 24 values of
// the four outputs, whether it is there, its type and its bytes (texts of any length, with or
// without their zero, numbers of any size). The settings read must be whole texts within their
// fields; writing them back and reading them again must give the same settings.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/registry.h"
#include "trace.h"

using namespace vexacom;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kOutputs[] = {"General", "Warning", "Fail", "Exception"};
constexpr const char* kValues[] = {"Option",        "File Length",    "Number of bak files",
                                   "Log File Time", "Log File Title", "Log File Path"};
constexpr const char* kKey = "SOFTWARE\\Fuzz\\Trace";

std::string g_store;
void RemoveStore() {
  std::error_code ec;
  std::filesystem::remove_all(g_store, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool store = [] {
    // In memory when the machine has it: the store syncs every write.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    g_store = base / ("vxfuzzreg-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_store);
    std::atexit(RemoveStore);
    return ::setenv("VX_REGISTRY_DIR", g_store.c_str(), 1) == 0;
  }();
  Check(store);
  if (size > 20000) return 0;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for (const char* output : kOutputs) {
    HKEY k = nullptr;
    const std::string path = std::string(kKey) + "\\" + output;
    Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &k, nullptr) == ERROR_SUCCESS);
    for (const char* value : kValues) {
      const uint8_t how = next();
      if ((how & 1) == 0) {
        RegDeleteValueA(k, value);
        continue;
      }
      static constexpr DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD};
      const DWORD type = kTypes[(how >> 1) & 3];
      size_t length = next();
      if (how & 0x80) length = length * 4 + next();  // texts up to about a thousand bytes
      std::vector<BYTE> bytes;
      for (size_t i = 0; i < length; ++i) bytes.push_back(next());
      RegSetValueExA(k, value, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    RegCloseKey(k);
  }

  CTrace trace;
  Check(trace.Init(nullptr, 0) == 1);
  Check(trace.ReadRegistry(HKEY_LOCAL_MACHINE, kKey) == 1);
  TraceOutputSettings read[4];
  for (int i = 0; i < 4; ++i) {
    read[i] = trace.Settings(2 << i);
    Check(strnlen(read[i].title, sizeof read[i].title) < sizeof read[i].title);
    Check(strnlen(read[i].path, sizeof read[i].path) < sizeof read[i].path);
  }
  Check(trace.WriteRegistry(HKEY_LOCAL_MACHINE, kKey) == 1);
  CTrace again;
  Check(again.Init(nullptr, 0) == 1);
  Check(again.ReadRegistry(HKEY_LOCAL_MACHINE, kKey) == 1);
  for (int i = 0; i < 4; ++i) {
    const TraceOutputSettings s = again.Settings(2 << i);
    Check(s.option == read[i].option && s.fileLength == read[i].fileLength && s.backups == read[i].backups &&
          s.logFileTime == read[i].logFileTime);
    Check(std::strcmp(s.title, read[i].title) == 0 && std::strcmp(s.path, read[i].path) == 0);
  }
  return 0;
}
