// HTTP Digest (MD5) for the SIP stack: the hex helpers around MD5, the 32-character random tokens
// that become nonces and client nonces, the authentication block a call keeps to answer a
// registrar's or proxy's challenge, and the nonces of the stack's own challenges.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "AString.h"

class CSipEvt;

// MD5 of the text's bytes up to its NUL, as 32 lower-case hex digits and a NUL (33 bytes).
void SipMd5Hex(const char* text, char* out);
// MD5 of `len` bytes (may hold NULs), as 32 lower-case hex digits and a NUL.
void SipMd5HexBytes(const void* data, size_t len, char* out);
// Two lower-case hex digits, high nibble first, into out[0] and out[1]; no NUL.
void SipByteToHex(uint8_t value, char* out);
// The value of two hex digits; any character that is not a hex digit counts as 0.
uint8_t SipHexPairToByte(const char* text);
// A fresh token of 32 lower-case hex digits and a NUL into `out` (33 bytes). The token is drawn
// from the operating system's cryptographic random source; `text` and `number` are mixed in.
void SipMakeRandomToken(char* out, int32_t number, const char* text);

// What a call keeps to answer Digest challenges (WWW-Authenticate and Proxy-Authenticate).
// Neither the password nor the derived hashes are ever written to a log.
struct sSipAuthBlock {
  int16_t m_AuthCount = 0;
  uint8_t m_bWwwChallenged = 0;
  uint8_t m_bSendAuthorization = 0;
  CAString m_Realm;
  CAString m_Domain;
  CAString m_Nonce;
  uint8_t m_bProxyChallenged = 0;
  uint8_t m_bSendProxyAuthorization = 0;
  CAString m_AuthUser;
  CAString m_Response;
  CAString m_DigestUri;
  CAString m_Opaque;
  CAString m_Password;
  CAString m_Qop;
  CAString m_Cnonce;
  uint32_t m_NonceCount = 0;
  CAString m_NonceCountText;

  // Copies realm, domain, nonce, opaque and qop of a received 401 or 407. A qop list that offers
  // "auth" is answered with "auth"; any other qop is kept as received.
  void TakeChallenge(const CSipEvt& resp);
  // m_DigestUri = `requestUri`, then m_Response = the RFC 2617 response for `method`. A null
  // `requestUri` (the call could not form one) keeps the previous digest URI.
  void MakeDigestResponse(const char* method, const CAString* requestUri);
  // m_Cnonce = `token` (a fresh random token), next nonce count and its "%08x" text.
  void NewCnonce(const char* token);
  // Copy the answer into a message when the matching answer flag is set; otherwise nothing.
  void FillAuthorization(CSipEvt* msg) const;
  void FillProxyAuthorization(CSipEvt* msg) const;

 private:
  void FillCredentials(CSipEvt* msg) const;
};

// Equality of two texts in time that depends on their lengths only.
bool SipConstTimeEquals(const char* a, size_t aLen, const char* b, size_t bLen);

// The nonces of the stack's own 401 challenges. A nonce names the time it was issued and is sealed
// to the peer it was issued to with a keyed MAC (HMAC-SHA-256, a key the process draws once): it
// is judged from its own text, and nothing is kept for it, so that no number of challenges fills
// anything and none pushes another peer's nonce out. A request's credentials are passed on only
// when their nonce was issued to that peer and is still fresh; anything else is challenged again,
// so a captured Authorization cannot be replayed from elsewhere or after its time.
class SipNonceTable {
 public:
  enum class Verdict {
    kNoCredentials,  // the request carries neither Authorization nor Proxy-Authorization
    kFresh,          // issued to this peer and not yet expired
    kStale,          // issued to this peer but expired: challenge again with stale=true
    kUnknown,        // never issued to this peer (or long expired): challenge again
  };

  static constexpr uint32_t kLifetimeMs = 5 * 60 * 1000;
  // How long an expired nonce is still recognised as stale rather than unknown.
  static constexpr uint32_t kStaleMemoryMs = 60 * 60 * 1000;

  // The process-wide table.
  static SipNonceTable& Instance();

  // A fresh nonce for `peerAddr` (network order): 32 lower-case hex digits.
  void Issue(uint32_t peerAddr, CAString& nonce);
  // Judges the nonce of a received request's Authorization or Proxy-Authorization.
  Verdict Check(uint32_t peerAddr, const CSipEvt& request);
  Verdict CheckNonce(uint32_t peerAddr, const char* nonce);
  // Draws a new key: every nonce issued so far is unknown from now on.
  void Clear();

 private:
  SipNonceTable();
  // The seal of a nonce's first 16 digits for `peerAddr`: 16 hex digits into out[0..15].
  void Seal(const char* head, uint32_t peerAddr, char* out);

  std::mutex mu_;  // guards key_
  unsigned char key_[32];
  std::atomic<uint32_t> serial_{0};
};

// Puts a WWW-Authenticate challenge with `realm` and `nonce` into a 401 response. The ordinary
// challenge goes through the message's own header; one that says stale=true is carried as an
// extra header in the same form with ",stale=true" appended.
void SipAddChallenge(CSipEvt* resp, const char* realm, const char* nonce, bool stale);
