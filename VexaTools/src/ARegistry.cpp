/*
 * Reads and writes DWORD and string settings through the Win32 registry calls. Reads open the key
 * with OpenSettingsKey, which creates a missing key and drops to read access when full access
 * fails. Writes use OpenForWriting, which has no fallback. Every path closes the key it opened
 * before returning. The string pair always works under HKEY_LOCAL_MACHINE.
 */
#include "ARegistry.h"

#include <cstring>

#include "platform/win/registry.h"

namespace {

// Opens (creating when missing) `subKey` under `root`: with full access when `write`, falling back
// to read access when the store cannot be written. Null when neither works.
HKEY OpenSettingsKey(HKEY root, const char* subKey, bool write) {
  char noClass[] = "";
  HKEY key = nullptr;
  // With `write` false the first attempt is skipped, so a read-only caller asks only for KEY_READ.
  if (write && RegCreateKeyExA(root, subKey, 0, noClass, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               &key, nullptr) == static_cast<LONG>(ERROR_SUCCESS))
    return key;
  if (RegCreateKeyExA(root, subKey, 0, noClass, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &key, nullptr) ==
      static_cast<LONG>(ERROR_SUCCESS))
    return key;
  return nullptr;
}

HKEY OpenSettingsKey(const char* subKey, bool write) {
  return OpenSettingsKey(HKEY_LOCAL_MACHINE, subKey, write);
}

HKEY OpenForWriting(HKEY root, const char* subKey) {
  char noClass[] = "";
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, subKey, 0, noClass, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == static_cast<LONG>(ERROR_SUCCESS))
    return key;
  return nullptr;
}

HKEY OpenForWriting(const char* subKey) { return OpenForWriting(HKEY_LOCAL_MACHINE, subKey); }

}  // namespace

uint32_t RegGetDword(const char* subKey, const char* valueName, uint32_t defaultValue, bool create) {
  return RegGetDwordAt(HKEY_LOCAL_MACHINE, subKey, valueName, defaultValue, create);
}

uint32_t RegGetDwordAt(HKEY root, const char* subKey, const char* valueName, uint32_t defaultValue,
                       bool create) {
  HKEY key = OpenSettingsKey(root, subKey, create);
  if (key == nullptr) return defaultValue;
  uint32_t value = 0;
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  // size is 4, so a stored value longer than four bytes fails with ERROR_MORE_DATA and falls to
  // the default without a write-back. A shorter value leaves the rest of value at 0; for example,
  // the 2 bytes 0x01 0x02 read as 0x0201 on little-endian Windows.
  const LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) && create) {
      // When the key came from the read-only fallback, the registry refuses this write; either way
      // the caller gets the default.
      RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&defaultValue),
                     sizeof defaultValue);
    }
    value = defaultValue;
  }
  RegCloseKey(key);
  return value;
}

int32_t RegSetDword(const char* subKey, const char* valueName, uint32_t value) {
  return RegSetDwordAt(HKEY_LOCAL_MACHINE, subKey, valueName, value);
}

int32_t RegSetDwordAt(HKEY root, const char* subKey, const char* valueName, uint32_t value) {
  HKEY key = OpenForWriting(root, subKey);
  if (key == nullptr) return -1;
  const LONG rc =
      RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return rc == static_cast<LONG>(ERROR_SUCCESS) ? 0 : -1;
}

void RegGetString(const char* subKey, const char* valueName, std::string& out, const char* defaultValue,
                  bool create) {
  out.clear();
  const char* fallback = defaultValue != nullptr ? defaultValue : "";
  HKEY key = OpenSettingsKey(subKey, create);
  if (key == nullptr) {
    out = fallback;
    return;
  }
  char buf[256];
  DWORD size = sizeof buf;
  DWORD type = REG_NONE;
  const LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) && create) {
      RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(fallback),
                     static_cast<DWORD>(std::strlen(fallback)));
    }
    out = fallback;
  } else {
    // A value that filled the buffer is cut to 255 characters, and strnlen stops at the first
    // zero. For example, a stored 256-byte text without a zero yields its first 255 characters.
    const size_t limit = size < 255 ? size : 255;
    out.assign(buf, strnlen(buf, limit));
  }
  RegCloseKey(key);
}

int32_t RegSetString(const char* subKey, const char* valueName, std::string value) {
  HKEY key = OpenForWriting(subKey);
  if (key == nullptr) return -1;
  const LONG rc = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
  return rc == static_cast<LONG>(ERROR_SUCCESS) ? 0 : -1;
}
