/*
 * Binds the generic sealing helpers to the provider's table key under its HKEY_LOCAL_MACHINE
 * settings key. Sealing, opening and the usability check pass that place through; SpIsSealed needs
 * no key.
 */
#include "spsecret.h"

#include "ASecret.h"
#include "spsettings.h"

namespace {

SecretKeyPlace TableKey() { return {HKEY_LOCAL_MACHINE, kSpRegistryKey, kSpSecretKeyValue}; }

}  // namespace

bool SpSecretKeyUsable() { return SecretKeyUsable(TableKey()); }
bool SpIsSealed(std::string_view text) { return IsSealedSecret(text); }
bool SpSealSecret(std::string_view plain, std::string& out) { return SealSecret(TableKey(), plain, out); }
bool SpOpenSecret(std::string_view text, std::string& out) { return OpenSecret(TableKey(), text, out); }
