// INI text as found in a settings file: every read and write operation over it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/win/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pw = platform::win;
  // Built once per process; the process id keeps parallel fuzz jobs on separate files.
  static const std::string path = "/tmp/vx-ini-fuzz-" + std::to_string(getpid()) + ".ini";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Up to the first 8 bytes, so it can be empty or hold a NUL.
  const std::string name = text.substr(0, std::min<size_t>(size, 8));
  for (const auto& section : pw::IniSectionNames(path)) {
    for (const auto& key : pw::IniKeyNames(path, section)) {
      (void)pw::IniRead(path, section, key);
      (void)pw::IniReadInt(path, section, key, 5);
    }
  }
  char buf[16];
  // Null section and key and a 16-byte buffer reach paths the named readers above do not.
  GetPrivateProfileStringA(nullptr, nullptr, "", buf, sizeof buf, path.c_str());
  GetPrivateProfileStringA(name.c_str(), name.c_str(), "d", buf, sizeof buf, path.c_str());
  pw::IniWrite(path, "Agent", "TimeOut", name);
  pw::IniWrite(path, name, "k", "v");
  pw::IniDeleteKey(path, name, name);
  pw::IniDeleteSection(path, "Agent");
  // Removes the file so that nothing is left once the input is done.
  unlink(path.c_str());
  return 0;
}
