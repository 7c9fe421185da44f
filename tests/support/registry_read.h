// Readers of the registry store's classes root for tests that check what a module registered.
#pragma once

#include <string>

#include "platform/win/registry.h"

namespace vxtest {

// True when the key below HKEY_CLASSES_ROOT exists.
inline bool KeyExists(const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// The text of a value (the default one without a name) of a key below HKEY_CLASSES_ROOT;
// "(none)" when the key or the value is missing.
inline std::string Value(const std::string& path, const char* name = nullptr) {
  char text[256] = {};
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "(none)";
  const LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(k);
  return r == ERROR_SUCCESS ? std::string(text) : "(none)";
}

}  // namespace vxtest
