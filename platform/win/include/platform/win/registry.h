// The registry as the ported code calls it: Win32 names and results over a typed store kept in
// SQLite. The machine scope (HKEY_LOCAL_MACHINE, and HKEY_CLASSES_ROOT, which is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes) lives in one file and the user scope (HKEY_CURRENT_USER) in
// another, both in the directory RegistryDir() names, both mode 0600. Key and value names match
// without regard to ASCII case; a name keeps the spelling it was first written with. Every call is
// one SQLite transaction, so several processes may use the same store at once. A child of fork
// opens the store afresh; key handles it inherited are not valid in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options and dispositions of RegCreateKeyExA.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Results beyond those in types.h.
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
constexpr DWORD ERROR_KEY_DELETED = 1018;

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM sam,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
// Null `data` with non-null `dataSize` asks for the size. A buffer that is too small gives
// ERROR_MORE_DATA with the needed size in *dataSize. The bytes are returned as stored.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize);
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes a key that has no subkeys (a key with subkeys gives ERROR_ACCESS_DENIED).
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Subkeys are enumerated in name order, values in the order they were first written.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPSTR keyClass,
                   LPDWORD classChars, PFILETIME lastWriteTime);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD dataSize);
LONG RegCloseKey(HKEY key);

namespace platform::win {

// The store's directory: $VX_REGISTRY_DIR, else $XDG_STATE_HOME/vexa/registry, else
// ~/.local/state/vexa/registry. Read on each open of a predefined key, so a test that points the
// variable at a temporary directory gets a store of its own.
std::string RegistryDir();

// Text forms shared by the command-line tool and its users.
// Splits "HKLM\Sub\Key" (or HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER, HKCR,
// HKEY_CLASSES_ROOT, any case) into its predefined key and the rest. False for another root.
bool SplitRegistryPath(std::string_view path, HKEY* root, std::string* subKey);
// "REG_SZ" ... "REG_DWORD" to the type; false for another name.
bool ParseRegistryType(std::string_view name, DWORD* type);
const char* RegistryTypeName(DWORD type);
// Turns the text form of a value into its stored bytes: strings as given plus a terminating zero,
// a DWORD from decimal or 0x-prefixed hex (no sign, at most 0xFFFFFFFF), binary from hex byte
// pairs optionally separated by commas or spaces. False when the text does not fit the type.
bool ParseRegistryData(DWORD type, std::string_view text, std::vector<uint8_t>* bytes);

}  // namespace platform::win
