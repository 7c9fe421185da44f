// The provider's settings in the registry store (HKEY_LOCAL_MACHINE).
#pragma once

#include <cstddef>
#include <cstdint>

extern const char* const kSpRegistryKey;

constexpr int32_t kSpDefaultMaxBackFiles = 9;
constexpr int32_t kSpMaxBackFilesLimit = 100;

struct SpLogSettings {
  int32_t maxBackFiles = kSpDefaultMaxBackFiles;
  int32_t traceLevel = 0;
};

// MaxBackFiles and TraceLevel: read from the key, which is not created. Logs "Open Vexaconnect
// register key failed" when the key cannot be opened, else "Log setting: max backups(%d),
// levle(%d)".
SpLogSettings ReadLogSettings();
// SipHostAddr (written back empty when missing); empty gives the host's own address. At most
// `size` - 1 characters and a terminator.
void ReadSipHostAddr(char* out, size_t size);
// EnableStdRouteSet (written back 0 when missing).
uint32_t ReadEnableStdRouteSet();
