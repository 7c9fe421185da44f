/*
 * Computes the MD5 hex digests and random tokens that HTTP Digest authentication needs, answers a
 * server's challenge through sSipAuthBlock, and issues and judges the nonces of the stack's own
 * challenges without storing them. On the client side a call runs TakeChallenge on a 401 or 407,
 * then NewCnonce with a fresh token, then MakeDigestResponse, then FillAuthorization or
 * FillProxyAuthorization on the outgoing request. MakeDigestResponse reads m_NonceCountText and
 * m_Cnonce, so NewCnonce has to come before it when qop is in use. On the server side
 * SipNonceTable::Issue writes a time, a serial and an HMAC seal under the process-wide key,
 * CheckNonce recomputes that seal from the nonce's own text, and SipAddChallenge puts the nonce
 * into the 401.
 */
#include "SipDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "SipEvt.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "platform/win/clock.h"

// Example: 0xA7 gives out[0] = 'a' (0xA7 >> 4 = 10) and out[1] = '7'; the caller supplies both
// bytes and adds any NUL itself.
void SipByteToHex(uint8_t value, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  out[0] = kDigits[value >> 4];
  out[1] = kDigits[value & 0x0F];
}

namespace {

// Maps one hex digit of either case to 0..15. Every other character, the NUL included, yields 0,
// so a short or malformed pair still gives a value rather than an error.
uint8_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// Writes 2*n digits and then a NUL, so `out` needs 2*n + 1 bytes: 33 for a 16-byte MD5.
void HexOf(const unsigned char* bytes, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) SipByteToHex(bytes[i], out + 2 * i);
  out[2 * n] = '\0';
}

// `n` bytes from the kernel's or OpenSSL's cryptographic generator.
void RandomBytes(unsigned char* buf, size_t n) {
  // RAND_bytes returns 1 only when it filled the whole buffer; any other result falls through to
  // getrandom.
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop asks again for the remainder; EINTR
    // retries, and any other error stops the loop with `got` short of `n`.
    const ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  // Neither source answered; std::random_device reads the same kernel pool by other means.
  std::random_device rd;
  // Each draw of random_device yields an unsigned int, and only its low byte is kept for each
  // output byte.
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(rd());
}

}  // namespace

uint8_t SipHexPairToByte(const char* text) {
  if (text == nullptr) return 0;
  const uint8_t hi = HexDigit(text[0]);
  // The second digit is read only when the first is not the terminator, so an empty or
  // one-character text never reads past its NUL. Examples: "7f" gives 7*16 + 15 = 127, and "a"
  // gives 10*16 + 0 = 160.
  const uint8_t lo = text[0] == '\0' ? 0 : HexDigit(text[1]);
  return static_cast<uint8_t>(hi * 16 + lo);
}

void SipMd5HexBytes(const void* data, size_t len, char* out) {
  // md can hold EVP_MAX_MD_SIZE bytes, but only the first 16 are used; a reported length other
  // than 16 is handled like a failed digest.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(data, len, md, &mdLen, EVP_md5(), nullptr) != 1 || mdLen != 16) {
    // Without a digest there is nothing sound to send; an all-zero value never matches.
    std::memset(md, 0, 16);
    SipLog("MD5 digest failed\n");
  }
  HexOf(md, 16, out);
}

// A null text is hashed as the empty text, so `out` still receives 32 digits and a NUL.
void SipMd5Hex(const char* text, char* out) {
  if (text == nullptr) text = "";
  SipMd5HexBytes(text, std::strlen(text), out);
}

// `out` needs 33 bytes. The hashed material is the 16 random bytes, ':', the text, ':', and the
// number in decimal, so a number of -5 adds "-5".
void SipMakeRandomToken(char* out, int32_t number, const char* text) {
  unsigned char rnd[16];
  RandomBytes(rnd, sizeof rnd);
  // The random bytes alone carry the token's unpredictability; the text and the number only make
  // tokens of different calls differ even if two draws were ever equal. Nothing is cut, so a long
  // host name cannot push the random part out of the hashed text.
  std::string material(reinterpret_cast<const char*>(rnd), sizeof rnd);
  material += ':';
  if (text != nullptr) material += text;
  material += ':';
  material += std::to_string(number);
  SipMd5HexBytes(material.data(), material.size(), out);
  // The random bytes and the string that held them are both wiped once hashed, leaving only the
  // MD5 in `out`.
  OPENSSL_cleanse(rnd, sizeof rnd);
  OPENSSL_cleanse(material.data(), material.size());
}

// Unequal lengths return false at once, so only the content comparison runs in constant time. Two
// empty texts compare equal without either pointer being read.
bool SipConstTimeEquals(const char* a, size_t aLen, const char* b, size_t bLen) {
  if (aLen != bLen) return false;
  if (aLen == 0) return true;
  return CRYPTO_memcmp(a, b, aLen) == 0;
}

// ---------------------------------------------------------------------------------------------
// Authentication block

namespace {

// Whether the comma-separated qop list `qop` offers the token "auth".
bool OffersAuth(const char* qop) {
  // Example: "auth-int, auth" yields the tokens "auth-int" and "auth". Leading blanks and commas
  // and trailing blanks are trimmed before the four-character compare, so "authx" or "auth-int" on
  // its own gives false.
  const char* p = qop;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (end - start == 4 && std::strncmp(start, "auth", 4) == 0) return true;
  }
  return false;
}

}  // namespace

void sSipAuthBlock::TakeChallenge(const CSipEvt& resp) {
  m_Realm = resp.m_Realm;
  m_Domain = resp.m_Domain;
  m_Nonce = resp.m_Nonce;
  m_Opaque = resp.m_Opaque;
  // Only a comma-separated list is narrowed to "auth". A single value such as "auth-int", an empty
  // qop, or a list without "auth" is copied unchanged.
  if (std::strchr(resp.m_Qop.GetBuffer(), ',') != nullptr && OffersAuth(resp.m_Qop.GetBuffer())) {
    m_Qop = "auth";
  } else {
    m_Qop = resp.m_Qop;
  }
}

// HA1 = MD5(user:realm:password) and HA2 = MD5(method:uri). The response is
// MD5(HA1:nonce:nc:cnonce:qop:HA2) when m_Qop is set, else MD5(HA1:nonce:HA2). Example with qop
// "auth": HA1 hex, ':', nonce, ':', "00000001", ':', cnonce, ':', "auth", ':', HA2 hex.
void sSipAuthBlock::MakeDigestResponse(const char* method, const CAString* requestUri) {
  if (requestUri != nullptr) m_DigestUri = *requestUri;
  if (method == nullptr) method = "";
  char ha1[33];
  char ha2[33];
  char resp[33];
  std::string text;
  text.reserve(256);
  text = m_AuthUser.GetBuffer();
  text += ':';
  text += m_Realm.GetBuffer();
  text += ':';
  text += m_Password.GetBuffer();
  SipMd5HexBytes(text.data(), text.size(), ha1);
  // The text that held the password is wiped before the same buffer is reused for HA2.
  OPENSSL_cleanse(text.data(), text.size());

  text = method;
  text += ':';
  text += m_DigestUri.GetBuffer();
  SipMd5HexBytes(text.data(), text.size(), ha2);

  text = ha1;
  text += ':';
  text += m_Nonce.GetBuffer();
  text += ':';
  if (!m_Qop.IsEmpty()) {
    text += m_NonceCountText.GetBuffer();
    text += ':';
    text += m_Cnonce.GetBuffer();
    text += ':';
    text += m_Qop.GetBuffer();
    text += ':';
  }
  text += ha2;
  SipMd5HexBytes(text.data(), text.size(), resp);
  OPENSSL_cleanse(text.data(), text.size());
  // ha1 is derived from the password, so it is wiped together with the final text that contained
  // it.
  OPENSSL_cleanse(ha1, sizeof ha1);
  m_Response = resp;
}

void sSipAuthBlock::NewCnonce(const char* token) {
  m_Cnonce = token != nullptr ? token : "";
  // The count rises before it is formatted, so the first client nonce goes out with nc 00000001
  // and the eighth with 00000008. Each call spends one count.
  ++m_NonceCount;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", m_NonceCount);
  m_NonceCountText = buf;
}

void sSipAuthBlock::FillCredentials(CSipEvt* msg) const {
  msg->m_Username = m_AuthUser;
  msg->m_Realm = m_Realm;
  msg->m_Nonce = m_Nonce;
  msg->m_Response = m_Response;
  msg->m_DigestUri = m_DigestUri;
  msg->m_Opaque = m_Opaque;
  msg->m_Qop = m_Qop;
  // cnonce and nc are copied only with a qop; the credentials writer in the message puts them on
  // the wire only in that case.
  if (!m_Qop.IsEmpty()) {
    msg->m_CNonce = m_Cnonce;
    msg->m_NC = m_NonceCountText;
  }
}

void sSipAuthBlock::FillAuthorization(CSipEvt* msg) const {
  // For a null message, or while the answer flag is 0, nothing is written, not even the message's
  // flag.
  if (msg == nullptr || m_bSendAuthorization == 0) return;
  msg->m_bAuthorization = 1;
  FillCredentials(msg);
}

void sSipAuthBlock::FillProxyAuthorization(CSipEvt* msg) const {
  if (msg == nullptr || m_bSendProxyAuthorization == 0) return;
  msg->m_bProxyAuthorization = 1;
  FillCredentials(msg);
}

// ---------------------------------------------------------------------------------------------
// Issued nonces

SipNonceTable& SipNonceTable::Instance() {
  // Function-local static initialisation runs once even when threads race on the first call.
  static SipNonceTable* table = new SipNonceTable();  // used by threads until the process ends
  return *table;
}

// The key is drawn when the table is built, so nonces issued by an earlier process never verify.
SipNonceTable::SipNonceTable() { RandomBytes(key_, sizeof key_); }

namespace {

// A nonce: the issue time in ms (12 hex digits), a serial number (4), the seal (16).
constexpr size_t kNonceTimeDigits = 12;
constexpr size_t kNonceHeadDigits = 16;
constexpr size_t kNonceDigits = 32;

bool IsLowerHex(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void SipNonceTable::Seal(const char* head, uint32_t peerAddr, char* out) {
  // The MAC input is 20 bytes: the 16 head characters, then the peer address's four bytes as held
  // in memory. The same nonce checked for another address therefore gives another seal.
  unsigned char material[kNonceHeadDigits + 4];
  std::memcpy(material, head, kNonceHeadDigits);
  std::memcpy(material + kNonceHeadDigits, &peerAddr, 4);
  unsigned char key[sizeof key_];
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The key is copied under the lock, so Clear can replace key_ while a seal is being computed
    // without either of them seeing half a key.
    std::memcpy(key, key_, sizeof key);
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // Only the first 8 MAC bytes (16 hex digits) become the seal, which is why a MAC shorter than 8
  // bytes counts as a failure.
  if (HMAC(EVP_sha256(), key, sizeof key, material, sizeof material, mac, &macLen) == nullptr || macLen < 8) {
    // Without a seal nothing can be judged: a random one matches nothing.
    RandomBytes(mac, 8);
    SipLog("HMAC failed\n");
  }
  OPENSSL_cleanse(key, sizeof key);
  char hex[17];
  HexOf(mac, 8, hex);
  // Only the digits are copied, not the NUL that HexOf wrote, so out[16] stays as the caller left
  // it.
  std::memcpy(out, hex, 16);
}

void SipNonceTable::Issue(uint32_t peerAddr, CAString& nonce) {
  const uint64_t now = platform::win::CurrentClock().NowMs();
  char text[kNonceDigits + 1];
  // The size limit of 17 writes the 16 head digits plus a NUL at text[16], which the seal then
  // overwrites. Example: time 0x0191a2b3c4d5 and serial 7 give "0191a2b3c4d50007". The clock is
  // masked to 48 bits and the serial to 16 bits, so both wrap.
  std::snprintf(text, kNonceHeadDigits + 1, "%012llx%04x",
                static_cast<unsigned long long>(now & 0xFFFFFFFFFFFFull), serial_.fetch_add(1) & 0xFFFFu);
  Seal(text, peerAddr, text + kNonceHeadDigits);
  text[kNonceDigits] = '\0';
  nonce = text;
}

SipNonceTable::Verdict SipNonceTable::CheckNonce(uint32_t peerAddr, const char* nonce) {
  // Anything but exactly 32 lower-case hex digits is unknown before any MAC is computed; issued
  // nonces are lower-case only.
  if (nonce == nullptr || std::strlen(nonce) != kNonceDigits || !IsLowerHex(nonce, kNonceDigits))
    return Verdict::kUnknown;
  char seal[kNonceDigits - kNonceHeadDigits];
  Seal(nonce, peerAddr, seal);
  // A nonce sealed for another peer, or sealed before a Clear, differs here and is unknown.
  if (!SipConstTimeEquals(seal, sizeof seal, nonce + kNonceHeadDigits, sizeof seal)) return Verdict::kUnknown;
  uint64_t issued = 0;
  for (size_t i = 0; i < kNonceTimeDigits; ++i) issued = issued * 16 + HexDigit(nonce[i]);
  const uint64_t now = platform::win::CurrentClock().NowMs() & 0xFFFFFFFFFFFFull;
  // A time ahead of the clock, whether from the clock being set back or from the 48-bit wrap, is
  // treated as unknown rather than fresh.
  if (issued > now) return Verdict::kUnknown;
  const uint64_t age = now - issued;
  // Example: an age of 200000 ms is fresh; 400000 is stale because it is below 300000 + 3600000 =
  // 3900000; 4000000 is unknown.
  if (age < kLifetimeMs) return Verdict::kFresh;
  if (age < uint64_t{kLifetimeMs} + kStaleMemoryMs) return Verdict::kStale;
  return Verdict::kUnknown;
}

SipNonceTable::Verdict SipNonceTable::Check(uint32_t peerAddr, const CSipEvt& request) {
  if (request.m_bAuthorization == 0 && request.m_bProxyAuthorization == 0) return Verdict::kNoCredentials;
  // The nonce checked is m_Nonce as ParseDigest left it, whichever of the two headers supplied it.
  return CheckNonce(peerAddr, request.m_Nonce.GetBuffer());
}

void SipNonceTable::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Every earlier seal stops matching, so all outstanding nonces become unknown, not stale.
  RandomBytes(key_, sizeof key_);
}

void SipAddChallenge(CSipEvt* resp, const char* realm, const char* nonce, bool stale) {
  if (resp == nullptr) return;
  if (realm == nullptr) realm = "";
  if (nonce == nullptr) nonce = "";
  // The ordinary challenge only sets fields; the response writer later formats them as realm,
  // nonce and algorithm.
  if (!stale) {
    resp->m_bWwwAuthenticate = 1;
    resp->m_Realm = realm;
    resp->m_Nonce = nonce;
    return;
  }
  // Quoted values may not hold a quote, a backslash or a line break.
  auto clean = [](const char* s) {
    std::string out;
    for (; *s != '\0'; ++s) {
      if (*s != '"' && *s != '\\' && *s != '\r' && *s != '\n') out += *s;
    }
    return out;
  };
  const std::string value =
      "Digest realm=\"" + clean(realm) + "\",nonce=\"" + clean(nonce) + "\",algorithm=MD5,stale=true";
  SipHeaderList list;
  list.Add("WWW-Authenticate", value.c_str());
  resp->AddExtraHeaders(&list);
}
