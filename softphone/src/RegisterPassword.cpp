/*
 * Reads and writes the registration password under HKEY_CURRENT_USER in sealed form, with the
 * sealing key held under HKEY_LOCAL_MACHINE. A read that finds a clear-text value seals it and
 * writes it back.
 */
#include "RegisterPassword.h"

#include <algorithm>
#include <cstring>

#include "ASecret.h"
#include "CantivoSettings.h"
#include "platform/win/registry.h"

namespace cantivo {

namespace {

// What a read takes: longer values are not the password's.
constexpr size_t kMaxStored = 255;

SecretKeyPlace SealingKey() { return {HKEY_LOCAL_MACHINE, kSettingsKey, kSecretKey}; }

// The value as it is stored; empty when missing, not a string or too long.
std::string ReadStored() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != static_cast<LONG>(ERROR_SUCCESS)) {
    return {};
  }
  char buf[kMaxStored + 1] = {};
  DWORD size = sizeof buf;
  DWORD type = REG_NONE;
  const LONG rc = RegQueryValueExA(key, kRegisterPassword, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  std::string out;
  // Only REG_SZ data that fits buf is taken. A value longer than buf fails the query. A value that
  // fills buf with no terminator gives a length of 256, which is not below sizeof buf, so it is
  // rejected.
  if (rc == static_cast<LONG>(ERROR_SUCCESS) && type == REG_SZ && size <= sizeof buf) {
    const size_t length = strnlen(buf, size);
    if (length < sizeof buf) out.assign(buf, length);
  }
  // Zeroes the stack copy of the stored value before returning.
  std::memset(buf, 0, sizeof buf);
  return out;
}

}  // namespace

std::string ReadRegisterPassword() {
  std::string stored = ReadStored();
  std::string password;
  if (IsSealedSecret(stored)) {
    OpenSecret(SealingKey(), stored, password);
  } else if (!stored.empty()) {
    password = stored;
    // The result of this store is ignored: the clear password is returned even when sealing or
    // writing fails.
    StoreRegisterPassword(password);
  }
  std::fill(stored.begin(), stored.end(), '\0');
  return password;
}

bool StoreRegisterPassword(std::string_view password) {
  std::string sealed;
  // The sealed form must stay within kMaxStored, the limit ReadStored accepts; anything longer
  // would read back as empty.
  if (!SealSecret(SealingKey(), password, sealed) || sealed.size() > kMaxStored) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      static_cast<LONG>(ERROR_SUCCESS)) {
    return false;
  }
  // The length counts the terminating NUL, as REG_SZ data needs.
  const bool stored = RegSetValueExA(key, kRegisterPassword, 0, REG_SZ, reinterpret_cast<const BYTE*>(sealed.c_str()),
                                     static_cast<DWORD>(sealed.size() + 1)) == static_cast<LONG>(ERROR_SUCCESS);
  RegCloseKey(key);
  return stored;
}

}  // namespace cantivo
