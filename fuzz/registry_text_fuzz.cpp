// Registry path, type and data text as the command-line tool takes it from its arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  HKEY root = nullptr;
  std::string sub;
  platform::win::SplitRegistryPath(text, &root, &sub);
  DWORD type = REG_NONE;
  platform::win::ParseRegistryType(text, &type);
  std::vector<uint8_t> bytes;
  const DWORD kinds[] = {REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY};
  if (platform::win::ParseRegistryData(kinds[data[0] % 4], text, &bytes) && kinds[data[0] % 4] == REG_DWORD &&
      bytes.size() != 4)
    __builtin_trap();
  return 0;
}
