/*
 * Reads the provider's settings from its HKEY_LOCAL_MACHINE key. The log limits are read with the
 * raw registry calls; the SIP host address and the route-set flag use helpers that write missing
 * values back. A value that is missing or not four bytes leaves its SpLogSettings default.
 */
#include "spsettings.h"

#include "selkar/vexasp.h"

#include <cstring>
#include <string>

#include "ARegistry.h"
#include "NetUtil.h"
#include "platform/win/registry.h"
#include "splog.h"

const char* const kSpRegistryKey = kSelkarSettingsKey;

namespace {

// A DWORD value of an open key; false when it is missing or not four bytes.
bool QueryDword(HKEY key, const char* name, uint32_t& out) {
  uint32_t value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      size != sizeof value)
    return false;
  out = value;
  return true;
}

}  // namespace

SpLogSettings ReadLogSettings() {
  SpLogSettings s;
  HKEY key = nullptr;
  // A key that cannot be opened, whether missing or refused, leaves both defaults: 9 backups and
  // level 0.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSpRegistryKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    SpLog("Open Vexaconnect register key failed");
    return s;
  }
  // For MaxBackFiles, a stored 250 gives 100, 0xFFFFFFFF also gives 100, and 7 gives 7. TraceLevel
  // is taken as stored.
  uint32_t value = 0;
  // Compared as stored (unsigned): a value that would read as negative is also above the limit.
  if (QueryDword(key, "MaxBackFiles", value))
    s.maxBackFiles = value > static_cast<uint32_t>(kSpMaxBackFilesLimit) ? kSpMaxBackFilesLimit
                                                                          : static_cast<int32_t>(value);
  if (QueryDword(key, "TraceLevel", value)) s.traceLevel = static_cast<int32_t>(value);
  RegCloseKey(key);
  SpLog("Log setting: max backups(%d), levle(%d)", s.maxBackFiles, s.traceLevel);
  return s;
}

void ReadSipHostAddr(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::string text;
  RegGetString(kSpRegistryKey, "SipHostAddr", text, "", true);
  if (text.empty()) text = NetGetLocalIpStr();
  // Cut to size - 1 characters: a 15-character address in a size-8 buffer keeps its first 7 and
  // the terminator.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

uint32_t ReadEnableStdRouteSet() { return RegGetDword(kSpRegistryKey, "EnableStdRouteSet", 0, true); }
