// INI files with the behaviour of the Win32 profile functions: sections and keys are found without
// regard to case, values are trimmed and lose one pair of surrounding quotes, a missing key gives the
// caller's default, and writing creates the file (and the section) when needed.
//
// File names: a bare name ("Veldrin2008.ini") lies in the Windows folder, a drive-rooted path is
// mapped below the data root and a native absolute path is used as it is (paths.h, ResolvePath).
// Text is in the ANSI code page. Writes replace the file in one step (write aside, then rename) and
// keep every other line as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/types.h"

namespace platform::win {

// The file a profile function with this file name reads and writes.
std::string IniFilePath(std::string_view fileName);

// The value of `key` in `section`; nullopt when the file, the section or the key is missing.
std::optional<std::string> IniRead(std::string_view fileName, std::string_view section, std::string_view key);
std::string IniReadString(std::string_view fileName, std::string_view section, std::string_view key,
                          std::string_view defaultValue);
// A missing key or an empty value gives the default; otherwise the leading integer of the value
// (decimal, or hexadecimal after "0x"), saturated to 32 bits, 0 when there are no digits.
int32_t IniReadInt(std::string_view fileName, std::string_view section, std::string_view key,
                   int32_t defaultValue);
std::vector<std::string> IniSectionNames(std::string_view fileName);
std::vector<std::string> IniKeyNames(std::string_view fileName, std::string_view section);

// Writes `key`=`value` (replacing the key's line, or adding it at the end of the section, or adding
// the section at the end of the file). False when the file cannot be written or when a name or the
// value holds a line break (it would add lines of its own), or a section name holds ']' or a key
// name '='.
bool IniWrite(std::string_view fileName, std::string_view section, std::string_view key,
              std::string_view value);
bool IniDeleteKey(std::string_view fileName, std::string_view section, std::string_view key);
bool IniDeleteSection(std::string_view fileName, std::string_view section);

}  // namespace platform::win

// Win32-named entry points. GetPrivateProfileStringA with a null section lists the section names and
// with a null key the key names, each NUL-terminated, the list ending with a second NUL. Output is
// cut at a character boundary to fit `size`; the return value is the number of bytes copied without
// the final NUL. WritePrivateProfileStringA with a null value deletes the key, with a null key the
// whole section.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName);
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
