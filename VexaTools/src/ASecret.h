// Secrets kept in files and settings in sealed form: AES-256-GCM under a 32-byte key held in a
// REG_BINARY settings value (made on first use), written as "enc1:" + base64 of nonce, cipher
// text and tag. Each owner names the value that holds its key.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/registry.h"

inline constexpr const char* kSecretPrefix = "enc1:";

// Where an owner's key is kept: a value of a key under a predefined root.
struct SecretKeyPlace {
  HKEY root;
  const char* subKey;
  const char* valueName;
};

// False when the key's value is there but is not 32 bytes of REG_BINARY: such a key is never
// replaced (the secrets sealed under the old one would no longer open), and nothing is sealed or
// opened until it is mended or removed.
bool SecretKeyUsable(const SecretKeyPlace& place);
// The stored form of `plain`; false (out empty) when no key could be had.
bool SealSecret(const SecretKeyPlace& place, std::string_view plain, std::string& out);
// True when `text` is in the stored form.
bool IsSealedSecret(std::string_view text);
// The plain text of a stored form; false (out empty) when it cannot be opened (another key, a
// damaged text).
bool OpenSecret(const SecretKeyPlace& place, std::string_view text, std::string& out);
