/*
 * Thin helpers over the ANSI registry calls that create, read, list and delete keys and values.
 * Each function opens its own key through Key, whose destructor closes the handle on every return
 * path, so no handle outlives a call.
 */
#include "reg_util.h"

#include <vector>

namespace platform::com::reg {
namespace {

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace

bool SetString(HKEY root, const std::string& path, const char* name, const std::string& text) {
  Key k;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // The size counts the terminating null, so "abc" is stored as 4 bytes.
  return RegSetValueExA(k.h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool SetDword(HKEY root, const std::string& path, const char* name, DWORD value) {
  Key k;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  return RegSetValueExA(k.h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
         ERROR_SUCCESS;
}

std::optional<std::string> GetString(HKEY root, const std::string& path, const char* name) {
  Key k;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(k.h, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // One extra zeroed byte keeps the buffer terminated even if the stored data has no null; the
  // result is cut at the first null.
  std::vector<char> data(static_cast<size_t>(size) + 1, '\0');
  if (RegQueryValueExA(k.h, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::string(data.data());
}

bool KeyExists(HKEY root, const std::string& path) {
  Key k;
  return RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k.h) == ERROR_SUCCESS;
}

std::vector<std::string> SubKeys(HKEY root, const std::string& path) {
  std::vector<std::string> names;
  Key k;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // The size is reset on each pass because RegEnumKeyExA overwrites it with the name's length;
    // enumeration stops at the first failure, including running out of keys.
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(k.h, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

bool DeleteTree(HKEY root, const std::string& path) {
  // A missing key counts as deleted; children are removed depth first before the key itself, and
  // the first failure stops the walk.
  if (!KeyExists(root, path)) return true;
  for (const std::string& child : SubKeys(root, path))
    if (!DeleteTree(root, path + "\\" + child)) return false;
  return RegDeleteKeyA(root, path.c_str()) == ERROR_SUCCESS;
}

}  // namespace platform::com::reg
