/*
 * Implements the bounded text scanners declared beside it and the process-wide keyword table. Each
 * scanner reads at most kSipScanLimit characters and stops at NUL. SipGetToken and SipGetToken2
 * share one tokenizer, GetTokenWithin, which skips leading delimiters, copies through CopyToken
 * and reports where the next token starts. The keyword table is filled from two parallel arrays,
 * one holding a pointer to each word member and the other its spelling. Creating and deleting the
 * table happen under a single mutex, so a second create keeps the first table.
 */
#include "SipScan.h"

#include <cstring>
#include <mutex>

namespace {

// Folds only ASCII a to z to upper case; every other byte, including those above 0x7F, passes
// unchanged, so the comparisons below ignore case for ASCII letters only.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Position of the first character in src[from, limit) that is not `c`; -1 when NUL or the end of
// the window comes first.
int32_t SkipWithin(const char* src, int32_t from, int32_t limit, char c) {
  // Example: src "  ab", from 0, c ' ' gives 2; "   " gives -1, as NUL comes before any other
  // character.
  for (int32_t i = from; i < limit; ++i) {
    const char ch = src[i];
    if (ch == '\0') return -1;
    if (ch != c) return i;
  }
  return -1;
}

// Copies `len` characters to `dst` when they fit with their terminator. A null destination takes
// anything.
bool CopyToken(char* dst, size_t dstSize, const char* from, int32_t len) {
  // A null destination lets a caller skip a token, as in SipGetToken(p, ' ', nullptr, 0), with no
  // length to check.
  if (dst == nullptr) return true;
  // The terminator needs a byte too: with dstSize 4, "abc" fits and "abcd" fails; a dstSize of 0
  // makes every copy fail.
  if (static_cast<size_t>(len) >= dstSize) return false;
  std::memcpy(dst, from, static_cast<size_t>(len));
  dst[len] = '\0';
  return true;
}

// The tokenizer behind SipGetToken and SipGetToken2, reading at most `limit` characters of `src`.
const char* GetTokenWithin(const char* src, int32_t limit, char delim, char delim2, bool useDelim2, char* dst,
                           size_t dstSize) {
  // The destination is emptied first, so every path that returns without copying, a token too long
  // included, leaves it empty.
  if (dst != nullptr && dstSize > 0) dst[0] = '\0';
  if (src == nullptr) return nullptr;
  const int32_t start = SkipWithin(src, 0, limit, delim);
  // -1 here means the text holds only delimiters, or nothing, within the window.
  if (start < 0) return nullptr;
  for (int32_t i = start; i < limit; ++i) {
    const char ch = src[i];
    // The text ended the token: it is copied, or left empty when it does not fit, and null tells
    // the caller nothing follows.
    if (ch == '\0') {
      CopyToken(dst, dstSize, src + start, i - start);
      return nullptr;
    }
    // Example with delim ' ': "  ab  cd" starts at 2 and ends at 4, copies "ab" and returns "cd".
    // With SipGetToken2 and delim2 ',', "ab,,cd" gives "ab" and returns ",cd", because only delim
    // is skipped after the token.
    if (ch == delim || (useDelim2 && ch == delim2)) {
      if (!CopyToken(dst, dstSize, src + start, i - start)) return nullptr;
      const int32_t next = i + 1;
      if (next >= limit) return nullptr;
      // A delimiter that ends the text gives a pointer to the NUL rather than null, so the caller
      // can tell a delimited last token from one the text ended.
      if (src[next] == '\0') return src + next;
      const int32_t after = SkipWithin(src, next, limit, delim);
      return after < 0 ? nullptr : src + after;
    }
  }
  return nullptr;  // ran out of window: the destination stays empty
}

}  // namespace

const char* SipStrStrNoCase(const char* text, const char* word) {
  if (text == nullptr || word == nullptr) return nullptr;
  // Measuring up to one more than the limit separates a word longer than the window, which can
  // never match, from one of exactly kSipScanLimit characters.
  const size_t wordLen = strnlen(word, kSipScanLimit + 1);
  if (wordLen > static_cast<size_t>(kSipScanLimit)) return nullptr;
  // The word often opens the text (an SDP line, a parameter found before): that match is the
  // first, and the text's length does not matter for it (a terminator fails the comparison).
  if (wordLen > 0) {
    size_t k = 0;
    while (k < wordLen && Fold(text[k]) == Fold(word[k])) ++k;
    if (k == wordLen) return text + wordLen;
  }
  // A match lies whole within the window and before the text's end.
  const size_t n = strnlen(text, kSipScanLimit);
  // An empty text matches nothing, not even an empty word; an empty word in a non-empty text
  // matches at its start.
  if (n == 0 || wordLen > n) return nullptr;
  if (wordLen == 0) return text;
  // Candidates start where the word's first character stands, in either case; the rest is
  // compared without regard to case.
  const char first = word[0];
  // other is the first character in the opposite case, or the character itself when it is not a
  // letter; when both are equal one memchr is enough.
  const char other = first >= 'a' && first <= 'z'   ? static_cast<char>(first - 'a' + 'A')
                     : first >= 'A' && first <= 'Z' ? static_cast<char>(first - 'A' + 'a')
                                                    : first;
  const char* p = text;
  const char* last = text + (n - wordLen);  // the last possible start
  // Example: text "Content-Type: x" and word "type": the prefix test fails at 'C' and last is
  // offset 11. The 't' at offsets 3 and 6 fail on the next letter. From offset 7 the window holds
  // no 't' but a 'T' at 8, which matches, so the result is text+12, the ':'.
  while (p <= last) {
    const size_t span = static_cast<size_t>(last - p) + 1;
    const char* a = static_cast<const char*>(std::memchr(p, first, span));
    if (other != first) {
      // The second search covers only the span before the first hit, so a ends up at the earlier
      // of the two cases.
      const char* b = static_cast<const char*>(std::memchr(p, other, a != nullptr ? static_cast<size_t>(a - p) : span));
      if (b != nullptr) a = b;
    }
    if (a == nullptr) return nullptr;
    size_t k = 1;
    while (k < wordLen && Fold(a[k]) == Fold(word[k])) ++k;
    if (k == wordLen) return a + wordLen;
    p = a + 1;
  }
  return nullptr;
}

const char* SipSkipChar(const char* text, char c) {
  if (text == nullptr) return nullptr;
  const int32_t i = SkipWithin(text, 0, kSipScanLimit, c);
  return i < 0 ? nullptr : text + i;
}

const char* SipFindChar(const char* text, char c) {
  if (text == nullptr) return nullptr;
  for (int32_t i = 0; i < kSipScanLimit; ++i) {
    const char ch = text[i];
    if (ch == '\0') return nullptr;
    if (ch == c) return text + i;
  }
  return nullptr;
}

const char* SipGetToken(const char* src, char delim, char* dst, size_t dstSize) {
  return GetTokenWithin(src, kSipScanLimit, delim, delim, false, dst, dstSize);
}

const char* SipGetToken2(const char* src, char delim, char delim2, char* dst, size_t dstSize) {
  return GetTokenWithin(src, kSipScanLimit, delim, delim2, true, dst, dstSize);
}

const char* SipGetLine(const char* src, char* dst, size_t dstSize) {
  if (src == nullptr) {
    if (dst != nullptr && dstSize > 0) dst[0] = '\0';
    return nullptr;
  }
  // Example: "To: x\r\nFrom" copies "To: x" and returns "From"; a lone CR or a lone LF ends the
  // line as well.
  for (int32_t i = 0; i < kSipScanLimit; ++i) {
    const char ch = src[i];
    if (ch == '\0' || ch == '\r' || ch == '\n') {
      // A line too long for dst empties it and gives null, the same as text that has no line end.
      if (!CopyToken(dst, dstSize, src, i)) {
        if (dst != nullptr && dstSize > 0) dst[0] = '\0';
        return nullptr;
      }
      if (ch == '\0') return nullptr;
      // The LF of a CR LF pair is used only when it lies inside the window; a CR at the last
      // position gives the position just after it.
      if (ch == '\r' && i + 1 < kSipScanLimit && src[i + 1] == '\n') return src + i + 2;
      return src + i + 1;
    }
  }
  return nullptr;
}

int SipGetQuoted(const char* src, CAString& out) {
  if (src == nullptr) return -1;
  // All leading quotes are skipped together. Example: "abc" x gives abc, while an empty pair ""
  // with no later quote gives -1, since both of its quotes count as leading.
  const int32_t start = SkipWithin(src, 0, kSipScanLimit, '"');
  if (start < 0) return -1;
  for (int32_t i = start; i < kSipScanLimit; ++i) {
    const char ch = src[i];
    if (ch == '\0') return -1;
    if (ch == '"') {
      out.Assign(src + start, i - start);
      return 0;
    }
  }
  return -1;
}

int SipParseIntList(const char* text, std::vector<int32_t>& list) {
  if (text == nullptr) return -1;
  int32_t i = 0;
  for (;;) {
    while (i < kSipScanLimit && text[i] == ' ') ++i;
    // Example: " 0 8  101" appends 0, 8 and 101 and gives 0.
    if (i >= kSipScanLimit || text[i] == '\0') return 0;
    const int32_t start = i;
    while (i < kSipScanLimit && text[i] != ' ' && text[i] != '\0') ++i;
    // Numbers appended before the failing token stay in the list.
    if (i >= kSipScanLimit) return -1;  // no end within the window
    // A token too long for a number names nothing we know; it is skipped, the others still count.
    char token[32];
    if (CopyToken(token, sizeof token, text + start, i - start)) list.push_back(SipAtoi(token));
    if (text[i] == '\0') return 0;
  }
}

int SipStrCmpNoCase(const char* a, const char* b) {
  // The same pointer, two nulls included, counts as equal; a null text sorts before any other.
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (size_t i = 0;; ++i) {
    // Bytes above 0x7F are negative as int8_t, so they sort before every ASCII character. A
    // shorter text differs at its terminator, and two equal texts end together at the common NUL.
    const int8_t ca = static_cast<int8_t>(Fold(a[i]));
    const int8_t cb = static_cast<int8_t>(Fold(b[i]));
    if (ca != cb) return ca > cb ? 1 : -1;
    if (ca == 0) return 0;
  }
}

int SipStrNCmpNoCase(const char* a, const char* b, int count) {
  // A count of zero or less compares nothing and reports equal. Example: ("telephone-event/8000",
  // "TELEPHONE-EVENT", 15) gives 0.
  if (count <= 0 || a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (int i = 0; i < count; ++i) {
    const int8_t ca = static_cast<int8_t>(Fold(a[i]));
    const int8_t cb = static_cast<int8_t>(Fold(b[i]));
    if (ca != cb) return ca > cb ? 1 : -1;
    if (ca == 0) return 0;
  }
  return 0;
}

int32_t SipAtoi(const char* text) {
  if (text == nullptr) return 0;
  int32_t i = 0;
  while (i < kSipScanLimit && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < kSipScanLimit && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < kSipScanLimit && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at 2^31 keeps the int64 from overflowing on long runs of digits and still
    // leaves room for INT32_MIN.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  // Example: "-99999999999" gives -2147483648, "99999999999" gives 2147483647, and "+12abc" gives
  // 12.
  if (negative) return static_cast<int32_t>(-value);  // -2^31 at most
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

bool SipIsDeltaSeconds(const char* text, size_t len) {
  if (text == nullptr) return false;
  size_t i = 0;
  while (i < len && (text[i] == ' ' || text[i] == '\t')) ++i;
  const size_t digits = i;
  while (i < len && text[i] >= '0' && text[i] <= '9') ++i;
  // Example: " 3600\r" with len 6 is true. "36 00" is false, because the second run of digits is
  // never consumed. A len of 0 is false, because no digit is read.
  if (i == digits) return false;
  while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i == len;
}

// ---- keyword table ----

CSipKeywordTbl* g_pSipKeywordTbl = nullptr;

namespace {

// A function-local static is built on first use, so the lock exists before any create or destroy,
// whatever order static objects are initialised in.
std::mutex& KeywordLock() {
  static std::mutex lock;
  return lock;
}

using WordMember = CAString CSipKeywordTbl::*;

// This array and kWordTexts are read index for index. Entry i of each must name the same word, in
// the order of the numbered fields of the class.
constexpr WordMember kWordMembers[CSipKeywordTbl::kCount] = {
    &CSipKeywordTbl::sipVersion,
    &CSipKeywordTbl::invite,
    &CSipKeywordTbl::ack,
    &CSipKeywordTbl::options,
    &CSipKeywordTbl::bye,
    &CSipKeywordTbl::cancel,
    &CSipKeywordTbl::registerMethod,
    &CSipKeywordTbl::info,
    &CSipKeywordTbl::refer,
    &CSipKeywordTbl::notify,
    &CSipKeywordTbl::subscribe,
    &CSipKeywordTbl::cseq,
    &CSipKeywordTbl::to,
    &CSipKeywordTbl::from,
    &CSipKeywordTbl::callId,
    &CSipKeywordTbl::via,
    &CSipKeywordTbl::userAgent,
    &CSipKeywordTbl::contact,
    &CSipKeywordTbl::subject,
    &CSipKeywordTbl::allow,
    &CSipKeywordTbl::wwwAuthenticate,
    &CSipKeywordTbl::authorization,
    &CSipKeywordTbl::proxyAuthenticate,
    &CSipKeywordTbl::proxyAuthorization,
    &CSipKeywordTbl::recordRoute,
    &CSipKeywordTbl::route,
    &CSipKeywordTbl::contentType,
    &CSipKeywordTbl::contentLength,
    &CSipKeywordTbl::appSdp,
    &CSipKeywordTbl::appDtmfRelay,
    &CSipKeywordTbl::appMessageSummary,
    &CSipKeywordTbl::userAgentValue,
    &CSipKeywordTbl::fromLoopbackMaster,
    &CSipKeywordTbl::sendingComplete,
    &CSipKeywordTbl::userSpecific,
    &CSipKeywordTbl::sessionId,
    &CSipKeywordTbl::keldCallType,
    &CSipKeywordTbl::separator,
    &CSipKeywordTbl::realm,
    &CSipKeywordTbl::domain,
    &CSipKeywordTbl::nonce,
    &CSipKeywordTbl::username,
    &CSipKeywordTbl::response,
    &CSipKeywordTbl::uri,
    &CSipKeywordTbl::opaque,
    &CSipKeywordTbl::qop,
    &CSipKeywordTbl::cnonce,
    &CSipKeywordTbl::nc,
    &CSipKeywordTbl::mAudio,
    &CSipKeywordTbl::aRtpmap,
    &CSipKeywordTbl::aFmtp,
    &CSipKeywordTbl::aXptime,
    &CSipKeywordTbl::signal,
    &CSipKeywordTbl::duration,
    &CSipKeywordTbl::event,
    &CSipKeywordTbl::accept,
    &CSipKeywordTbl::expires,
    &CSipKeywordTbl::active,
    &CSipKeywordTbl::terminated,
    &CSipKeywordTbl::messageSummary,
};

constexpr const char* kWordTexts[CSipKeywordTbl::kCount] = {
    "SIP/2.0",
    "INVITE",
    "ACK",
    "OPTIONS",
    "BYE",
    "CANCEL",
    "REGISTER",
    "INFO",
    "REFER",
    "NOTIFY",
    "SUBSCRIBE",
    "CSeq",
    "To",
    "From",
    "Call-ID",
    "Via",
    "User-Agent",
    "Contact",
    "Subject",
    "Allow",
    "WWW-Authenticate",
    "Authorization",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Record-Route",
    "Route",
    "Content-Type",
    "Content-Length",
    "application/sdp",
    "application/dtmf-relay",
    "application/simple-message-summary",
    "Norvane IP Phone 0.1",
    "FromLoopbackMaster",
    "SendingComplete",
    "UserSpecific",
    "SessionID",
    "KELDCallType",
    ": ",
    "realm",
    "domain",
    "nonce",
    "username",
    "response",
    "uri",
    "opaque",
    "qop",
    "cnonce",
    "nc",
    "m=audio",
    "a=rtpmap",
    "a=fmtp",
    "a=xptime",
    "Signal",
    "Duration",
    "Event",
    "Accept",
    "Expires",
    "active",
    "terminated",
    "message-summary",
};

}  // namespace

CSipKeywordTbl::CSipKeywordTbl() {
  // Each word is assigned through its member pointer, so the constructor needs no code for
  // individual fields.
  for (int i = 0; i < kCount; ++i) this->*kWordMembers[i] = kWordTexts[i];
}

const CAString* CSipKeywordTbl::Word(int index) const {
  if (index < 0 || index >= kCount) return nullptr;
  return &(this->*kWordMembers[index]);
}

void SipKeywordsCreate() {
  std::lock_guard<std::mutex> hold(KeywordLock());
  // A call made under the lock sees any table a concurrent call has already made, so racing first
  // calls still produce one table.
  if (g_pSipKeywordTbl == nullptr) g_pSipKeywordTbl = new CSipKeywordTbl();
}

void SipKeywordsDestroy() {
  std::lock_guard<std::mutex> hold(KeywordLock());
  // Deleting null does nothing, so a destroy without a table only clears the pointer again.
  delete g_pSipKeywordTbl;
  g_pSipKeywordTbl = nullptr;
}
