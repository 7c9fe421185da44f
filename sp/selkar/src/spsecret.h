// Secrets the provider keeps in its files (the PSTN trunk passwords), sealed (ASecret.h) under a key
// held in the provider's settings (value "TableKey", 32 bytes, made on first use).
#pragma once

#include <string>
#include <string_view>

constexpr const char* kSpSecretKeyValue = "TableKey";

// False when the "TableKey" setting is there but is not 32 bytes of REG_BINARY: such a key is
// never replaced (the passwords sealed under the old one would no longer open), and nothing is
// sealed or opened until it is mended or removed.
bool SpSecretKeyUsable();
// The stored form of `plain`; false (out empty) when no key could be had.
bool SpSealSecret(std::string_view plain, std::string& out);
// True when `text` is in the stored form.
bool SpIsSealed(std::string_view text);
// The plain text of a stored form; false (out empty) when it cannot be opened (another key, a
// damaged text).
bool SpOpenSecret(std::string_view text, std::string& out);
