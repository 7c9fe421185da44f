// The password of the keep-alive registration in the user's settings, kept sealed (ASecret.h)
// under a key of the softphone's machine settings. Shared by the core and the host tool that
// stores it.
#pragma once

#include <string>
#include <string_view>

namespace cantivo {

// The password with which the keep-alive registration answers the registrar's challenge (its
// digest user is the extension): a string value under HKEY_CURRENT_USER in the softphone's key,
// in sealed form, read at each registration and never logged.
inline constexpr char kRegisterPassword[] = "RegisterPassword";  // HKCU, string, none
// The key that seals it: 32 bytes of REG_BINARY under HKEY_LOCAL_MACHINE, made on first use.
inline constexpr char kSecretKey[] = "SecretKey";  // HKLM

// The stored password, opened; empty when there is none or it cannot be opened (another key, a
// damaged value). A password still stored in the clear is used, and stored sealed in its place.
std::string ReadRegisterPassword();
// Stores `password` sealed: false when no key could be had, the sealed form is too long to be
// read back, or the settings cannot be written.
bool StoreRegisterPassword(std::string_view password);

}  // namespace cantivo
