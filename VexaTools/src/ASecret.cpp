/*
 * Seals and opens secrets with AES-256-GCM under a 32-byte key read from a REG_BINARY settings
 * value. SealingKey gets that key through ReadKey, making and storing a random one only when the
 * value is absent. SealSecret and OpenSecret fetch the key on each call and wipe it afterwards. A
 * sealed blob is nonce, cipher text and tag, base64-encoded behind kSecretPrefix.
 */
#include "ASecret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Only kMissing lets SealingKey write a new key; a kUnusable value is left as it is.
enum class KeyState { kGood, kMissing, kUnusable };

// The stored value: its state, and the key when it is good.
KeyState ReadKey(HKEY hkey, const char* valueName, uint8_t key[kKeySize]) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query, with no buffer, gives only the type and size, so a wrong value is rejected
  // before anything is copied into `key`.
  if (RegQueryValueExA(hkey, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return KeyState::kMissing;
  if (type != REG_BINARY || size != kKeySize) return KeyState::kUnusable;
  // A size other than 32 after the second read counts as unusable.
  size = kKeySize;
  return RegQueryValueExA(hkey, valueName, nullptr, &type, key, &size) == ERROR_SUCCESS && size == kKeySize
             ? KeyState::kGood
             : KeyState::kUnusable;
}

// The key from the settings, made and stored when missing; false for a value of the wrong kind,
// which stays as it is.
bool SealingKey(const SecretKeyPlace& place, uint8_t key[kKeySize]) {
  HKEY hkey = nullptr;
  if (RegCreateKeyExA(place.root, place.subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const KeyState state = ReadKey(hkey, place.valueName, key);
  bool ok = state == KeyState::kGood;
  if (state == KeyState::kMissing) {
    // A fresh key is kept only if writing it back succeeds.
    ok = RAND_bytes(key, kKeySize) == 1 &&
         RegSetValueExA(hkey, place.valueName, 0, REG_BINARY, key, kKeySize) == ERROR_SUCCESS;
  }
  RegCloseKey(hkey);
  return ok;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string Base64(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a terminator: 33
  // bytes need 45. The resize drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool Unbase64(std::string_view text, std::vector<uint8_t>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(3 * text.size() / 4, 0);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // An 8-character text ending in "==" gives 6 here and 4 after the loop.
  size_t len = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i) --len;  // padding decodes as zeros
  out.resize(len);
  return true;
}

}  // namespace

bool SecretKeyUsable(const SecretKeyPlace& place) {
  HKEY hkey = nullptr;
  // An absent subkey means there is no key yet, which sealing will make, so it counts as usable.
  if (RegOpenKeyExA(place.root, place.subKey, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return true;
  uint8_t key[kKeySize];
  const KeyState state = ReadKey(hkey, place.valueName, key);
  OPENSSL_cleanse(key, sizeof key);
  RegCloseKey(hkey);
  return state != KeyState::kUnusable;
}

bool IsSealedSecret(std::string_view text) { return text.substr(0, std::strlen(kSecretPrefix)) == kSecretPrefix; }

bool SealSecret(const SecretKeyPlace& place, std::string_view plain, std::string& out) {
  out.clear();
  uint8_t key[kKeySize];
  if (!SealingKey(place, key)) return false;
  // 5 plain bytes make 33 here, then 44 base64 characters behind the prefix.
  std::vector<uint8_t> sealed(kNonceSize + plain.size() + kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // GCM yields all the cipher text in the update, so the final call adds nothing and the tag goes
  // right after the cipher text.
  bool ok = ctx != nullptr && RAND_bytes(sealed.data(), kNonceSize) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, sealed.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + kNonceSize + plain.size()) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  out = kSecretPrefix + Base64(sealed);
  return true;
}

bool OpenSecret(const SecretKeyPlace& place, std::string_view text, std::string& out) {
  out.clear();
  // The text is checked before the key is fetched, so a malformed text never creates a key. A blob
  // of exactly 28 bytes opens to an empty text.
  std::vector<uint8_t> sealed;
  if (!IsSealedSecret(text) || !Unbase64(text.substr(std::strlen(kSecretPrefix)), sealed) ||
      sealed.size() < kNonceSize + kTagSize)
    return false;
  uint8_t key[kKeySize];
  // With no key stored, one is made here, and the text then fails to open under it.
  if (!SealingKey(place, key)) return false;
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag must be set before the final call, which checks it.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              sealed.data() + kNonceSize, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, sealed.data() + kNonceSize + n) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  out = std::move(plain);
  return true;
}
