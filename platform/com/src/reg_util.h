// Registry helpers of the run time (HKEY_CLASSES_ROOT and friends), over platform/win's store.
#pragma once

#include <optional>
#include <string>

#include "platform/win/registry.h"

namespace platform::com::reg {

// Creates root\path and sets its value `name` (null: the default value) to `text`.
bool SetString(HKEY root, const std::string& path, const char* name, const std::string& text);
bool SetDword(HKEY root, const std::string& path, const char* name, DWORD value);
// A REG_SZ value of root\path; nothing when the key or the value is missing or not a string.
std::optional<std::string> GetString(HKEY root, const std::string& path, const char* name = nullptr);
bool KeyExists(HKEY root, const std::string& path);
// Deletes root\path with everything below it; true when it is gone (or was never there).
bool DeleteTree(HKEY root, const std::string& path);
// Names of the subkeys of root\path.
std::vector<std::string> SubKeys(HKEY root, const std::string& path);

}  // namespace platform::com::reg
