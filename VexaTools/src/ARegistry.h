// Settings under HKEY_LOCAL_MACHINE with get-or-create: a missing key is created, and a missing
// value is written back with its default when the caller asks for it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/registry.h"

// The value read as four bytes whatever its type; `defaultValue` when it is missing or longer
// (written back as a REG_DWORD when missing and `create` is true). A key that cannot be opened for
// writing is read; one that cannot be opened at all gives `defaultValue`.
uint32_t RegGetDword(const char* subKey, const char* valueName, uint32_t defaultValue, bool create);
// 0 on success, -1 when the key could not be opened for writing or the write failed.
int32_t RegSetDword(const char* subKey, const char* valueName, uint32_t value);
// The same two under another predefined key (HKEY_CURRENT_USER for per-user settings).
uint32_t RegGetDwordAt(HKEY root, const char* subKey, const char* valueName, uint32_t defaultValue,
                       bool create);
int32_t RegSetDwordAt(HKEY root, const char* subKey, const char* valueName, uint32_t value);
// The value's first 255 characters; `defaultValue` when it is missing or does not fit 256 bytes
// (written back as REG_SZ without terminating zero when missing and `create` is true).
void RegGetString(const char* subKey, const char* valueName, std::string& out, const char* defaultValue,
                  bool create);
// Writes REG_SZ with its terminating zero. 0 on success, -1 on failure.
int32_t RegSetString(const char* subKey, const char* valueName, std::string value);
