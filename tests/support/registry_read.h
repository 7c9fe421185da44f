// Readers of the registry store's classes root for tests that check what a module registered.
#pragma once

#include <string>
#include <vector>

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

namespace detail {
inline void DumpKey(HKEY parent, const std::string& path, std::string* out) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
  *out += "[" + path + "]\n";
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD nameChars = sizeof name, type = 0, size = 0;
    if (RegEnumValueA(k, i, name, &nameChars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::vector<BYTE> data(size + 1, 0);
    DWORD got = size;
    nameChars = sizeof name;
    RegEnumValueA(k, i, name, &nameChars, nullptr, &type, data.data(), &got);
    *out += "  " + std::string(name, nameChars) + " " + std::to_string(type) + " " +
            std::string(reinterpret_cast<const char*>(data.data()), got) + "\n";
  }
  std::vector<std::string> children;
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD nameChars = sizeof name;
    if (RegEnumKeyExA(k, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, nameChars);
  }
  RegCloseKey(k);
  for (const std::string& child : children) DumpKey(parent, path.empty() ? child : path + "\\" + child, out);
}
}  // namespace detail

// Every key below HKEY_CLASSES_ROOT with its values, as text: registering and unregistering a
// module leaves the same text as before.
inline std::string ClassesRoot() {
  std::string out;
  detail::DumpKey(HKEY_CLASSES_ROOT, "", &out);
  return out;
}

// The keys every system has below HKEY_CLASSES_ROOT, which a module's registration adds to and
// its unregistration leaves.
inline void MakeStandardClassKeys() {
  for (const char* name : {"CLSID", "TypeLib", "Interface", "Component Categories"}) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, name, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) ==
        ERROR_SUCCESS)
      RegCloseKey(k);
  }
}

// A component category as a machine holds it once some control registered it: its description
// in the language 409. Categories stay when the controls that named them go.
inline void SeedCategory(const std::string& catid, const std::string& description) {
  HKEY k = nullptr;
  const std::string key = "Component Categories\\" + catid;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExA(k, "409", 0, REG_SZ, reinterpret_cast<const BYTE*>(description.c_str()),
                 static_cast<DWORD>(description.size() + 1));
  RegCloseKey(k);
}

}  // namespace vxtest
