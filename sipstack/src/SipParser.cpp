#include "SipParser.h"

#include <arpa/inet.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <iterator>

#include "LogManager.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipScan.h"
#include "SipSdp.h"

CSipParser* g_pSipParser = nullptr;

namespace {

constexpr size_t kTok = CSipParser::kTokenSize;

enum class TokEnd { kDelim, kEnd, kNone, kTooLong };

struct Tok {
  TokEnd end;
  const char* next;  // after the delimiter (kDelim), else null
};

// The scanners' tokenizer with an explicit outcome: skips leading `d1`, then copies the text up
// to `d1` or `d2` (or the end) into `out` of `size` bytes. A token that does not fit, or that
// runs past the scan window, is kTooLong and leaves `out` empty.
Tok TakeToken(const char* p, char d1, char d2, char* out, size_t size) {
  out[0] = '\0';
  int32_t i = 0;
  while (i < kSipScanLimit && p[i] == d1 && p[i] != '\0') ++i;
  if (i >= kSipScanLimit) return {TokEnd::kTooLong, nullptr};
  if (p[i] == '\0') return {TokEnd::kNone, nullptr};
  const int32_t start = i;
  // One pass finds the end of the token within the window (tokens are short: a plain loop).
  while (i < kSipScanLimit && p[i] != d1 && p[i] != d2 && p[i] != '\0') ++i;
  const size_t span = static_cast<size_t>(i - start);
  if (i >= kSipScanLimit || span >= size) return {TokEnd::kTooLong, nullptr};
  std::memcpy(out, p + start, span);
  out[span] = '\0';
  const char c = p[start + span];
  if (c == '\0') return {TokEnd::kEnd, nullptr};
  return {TokEnd::kDelim, p + start + span + 1};
}

Tok TakeToken(const char* p, char d, char* out, size_t size) { return TakeToken(p, d, d, out, size); }

// The same over a whole text of any length, into a growable string (never kTooLong). The message
// readers use it, so that a long value of a received line is read whole.
Tok TakeStr(const char* p, char d1, char d2, std::string& out) {
  out.clear();
  while (*p == d1 && *p != '\0') ++p;
  if (*p == '\0') return {TokEnd::kNone, nullptr};
  size_t span = 0;
  while (p[span] != d1 && p[span] != d2 && p[span] != '\0') ++span;
  out.assign(p, span);
  if (p[span] == '\0') return {TokEnd::kEnd, nullptr};
  return {TokEnd::kDelim, p + span + 1};
}

Tok TakeStr(const char* p, char d, std::string& out) { return TakeStr(p, d, d, out); }

const char* SkipBlanks(const char* p) {
  int32_t i = 0;
  while (i < kSipScanLimit && p[i] == ' ') ++i;
  return p + i;
}

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

void TrimRightWsp(std::string& s) {
  while (!s.empty() && IsWsp(s.back())) s.pop_back();
}

// A piece of a text: [b, e).
struct Span {
  const char* b = nullptr;
  const char* e = nullptr;
  size_t size() const { return static_cast<size_t>(e - b); }
  bool empty() const { return b == e; }
};

const char* FindIn(const char* p, const char* end, char c) {
  // The parts of an address are short: a plain loop beats the library call on them.
  if (end - p <= 32) {
    for (; p < end; ++p) {
      if (*p == c) return p;
    }
    return nullptr;
  }
  return static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
}

// TakeStr within [p, end): skips leading `d1`, then spans the text up to `d1` or `d2` (or `end`).
// `next` is past the delimiter, null when none was found.
struct Piece {
  Span s;
  const char* next;
};

Piece TakeSpan(const char* p, const char* end, char d1, char d2) {
  while (p < end && *p == d1) ++p;
  const char* q = p;
  if (d1 == d2) {
    q = FindIn(p, end, d1);
    if (q == nullptr) q = end;
  } else {
    while (q < end && *q != d1 && *q != d2) ++q;
  }
  return {{p, q}, q < end ? q + 1 : nullptr};
}

Piece TakeSpan(const char* p, const char* end, char d) { return TakeSpan(p, end, d, d); }

const char* SkipBlanksIn(const char* p, const char* end) {
  const char* limit = end - p > kSipScanLimit ? p + kSipScanLimit : end;
  while (p < limit && *p == ' ') ++p;
  return p;
}

// The port piece of a URI: empty gives 5060; otherwise its leading number, which must be 1..65535.
bool ReadPort(Span piece, uint16_t* port) {
  if (piece.empty()) {
    *port = htons(5060);
    return true;
  }
  // SipAtoi over the piece, read in place: blanks and a sign first, then the digits, within the
  // scanners' window.
  const char* p = piece.b;
  const char* end = piece.size() > static_cast<size_t>(kSipScanLimit) ? p + kSipScanLimit : piece.e;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 65536) value = 65536;  // out of range either way
  }
  const int64_t n = negative ? -value : value;
  if (n < 1 || n > 65535) return false;
  *port = htons(static_cast<uint16_t>(n));
  return true;
}

// "user@" at `p`: true with the user in `u` and `*after` past the '@'; false without '@'.
bool ReadUser(const char* p, const char* end, Span& u, const char** after) {
  const char* at = FindIn(p, end, '@');
  if (at == nullptr) return false;
  u = {p, at};
  *after = at + 1;
  return true;
}

// Host and port without a user: "host:port", else the host alone.
int UriFormsDE(const char* s, const char* end, Span& u, Span& h, uint16_t* port) {
  const char* p = SkipBlanksIn(s, end);
  u = {};
  if (p < end) {
    const Piece t = TakeSpan(p, end, ':');
    if (t.next != nullptr) {
      h = t.s;
      return ReadPort(TakeSpan(t.next, end, '>').s, port) ? 0 : -1;
    }
    h = TakeSpan(p, end, '>').s;
    if (h.empty()) return -1;
    *port = htons(5060);
    return 0;
  }
  return -1;
}

// The forms of a SIP URI after its "sip:", read from [s, end) in place: user, host and port;
// user and host with parameters inside brackets; user and host; host and port; host.
int UriForms(const char* s, const char* end, Span& u, Span& h, uint16_t* port) {
  const char* p = nullptr;
  if (!ReadUser(s, end, u, &p)) return UriFormsDE(s, end, u, h, port);
  Piece t = TakeSpan(p, end, ':');
  if (t.next != nullptr) {
    h = t.s;
    return ReadPort(TakeSpan(t.next, end, '>').s, port) ? 0 : -1;
  }
  t = TakeSpan(p, end, ';');
  if (t.next != nullptr && FindIn(t.next, end, '>') != nullptr) {
    h = t.s;
    *port = htons(5060);
    return 0;
  }
  const char* c = SkipBlanksIn(s, end);
  if (c == end) return -1;
  if (!ReadUser(c, end, u, &p)) return UriFormsDE(s, end, u, h, port);
  h = TakeSpan(p, end, '>').s;
  *port = htons(5060);
  return 0;
}

// User, host and port of the first "sip:" URI in [text, end). 0 or -1.
int UriParts(const char* text, const char* end, Span& user, Span& host, uint16_t* port) {
  if (text == nullptr) return -1;
  const char* s = nullptr;
  for (const char* p = text; end - p >= 4; ++p) {
    if ((p[0] | 0x20) == 's' && (p[1] | 0x20) == 'i' && (p[2] | 0x20) == 'p' && p[3] == ':') {
      s = p + 4;
      break;
    }
  }
  if (s == nullptr) return -1;
  uint16_t pt = 0;
  if (UriForms(s, end, user, host, &pt) != 0) return -1;
  *port = pt;
  return 0;
}

// The same for a URI read inside angle brackets: [text, end) followed by '>'. The text is read
// in place when its own '>' follows it (before `textEnd`), else from a copy that adds one.
int BracketedUriParts(const char* text, const char* end, const char* textEnd, Span& user, Span& host,
                      uint16_t* port) {
  if (end < textEnd && *end == '>') return UriParts(text, end + 1, user, host, port);
  thread_local std::string copy;
  copy.assign(text, static_cast<size_t>(end - text));
  copy += '>';
  const int r = UriParts(copy.data(), copy.data() + copy.size(), user, host, port);
  if (r != 0) return r;
  // Point the parts back into the text, which holds the copy's characters at the same offsets
  // (no part takes the added '>').
  auto back = [&](Span& sp) {
    if (sp.b == nullptr) return;
    sp = {text + (sp.b - copy.data()), text + (sp.e - copy.data())};
  };
  back(user);
  back(host);
  return 0;
}

// The first `c` of the text that is not inside a quoted string.
const char* FindOutsideQuotes(const char* p, char c) {
  bool quoted = false;
  for (; *p != '\0'; ++p) {
    if (quoted) {
      if (*p == '\\' && p[1] != '\0') {
        ++p;
      } else if (*p == '"') {
        quoted = false;
      }
    } else if (*p == '"') {
      quoted = true;
    } else if (*p == c) {
      return p;
    }
  }
  return nullptr;
}

// Display name and addr-spec of a name-addr or bare URI in [text, end). A quoted display name
// is read as a quoted string: a backslash takes the next character as it is. The addr-spec is a
// span of the text. 0 or -1.
int NameAddrParts(const char* text, const char* end, std::string& display, Span& addr) {
  display.clear();
  addr = {};
  if (text == nullptr) return -1;
  const char* quote = FindIn(text, end, '"');
  if (quote != nullptr) {
    const char* p = quote;
    while (p < end && *p == '"') ++p;  // leading quotes (two side by side are an empty name)
    if (p - quote >= 2) {
      p = quote + 2;
    } else {
      while (p < end && *p != '"') {
        // A run of plain characters at once, then an escaped character on its own.
        const char* run = p;
        while (p < end && *p != '"' && *p != '\\') ++p;
        display.append(run, static_cast<size_t>(p - run));
        if (p == end || *p == '"') break;
        if (p + 1 < end) ++p;
        display += *p++;
      }
      if (p == end) return -1;
      ++p;
    }
    const char* lt = FindIn(p, end, '<');
    if (lt == nullptr) return -1;
    const Piece ta = TakeSpan(lt + 1, end, '>');
    if (ta.next == nullptr) {
      display.clear();
      return -1;
    }
    addr = ta.s;
    return 0;
  }
  const char* p = SkipBlanksIn(text, end);
  if (p == end) return -1;
  const char* lt = FindIn(p, end, '<');
  if (lt == nullptr) {
    addr = TakeSpan(p, end, ';').s;
    while (!addr.empty() && IsWsp(addr.e[-1])) --addr.e;
    return 0;
  }
  const Piece ta = TakeSpan(lt + 1, end, '>');
  if (ta.next == nullptr) return -1;
  addr = ta.s;
  display.assign(p, static_cast<size_t>(lt - p));
  return 0;
}

// The value of a header line of `len` characters: the text after its first ':'; null without
// one. The colon ends a short name: a plain loop finds it.
const char* ValueOf(const char* line, size_t len) {
  const char* end = line + len;
  const char* p = line;
  while (p < end && *p != ':') ++p;
  return p < end ? p + 1 : nullptr;
}

// Copies `s` with a terminator into `out` when both fit into `size` bytes.
bool CopyOut(const char* s, size_t n, char* out, size_t size) {
  if (n >= kTok || n >= size) return false;
  if (n > 0) std::memcpy(out, s, n);
  out[n] = '\0';
  return true;
}
bool CopyOut(const std::string& s, char* out, size_t size) { return CopyOut(s.data(), s.size(), out, size); }
bool CopyOut(Span s, char* out, size_t size) { return CopyOut(s.b, s.size(), out, size); }

}  // namespace

// ---- free readers ----

int SipParseUri(const char* text, char* user, size_t userSize, char* host, size_t hostSize, uint16_t* port) {
  if (text == nullptr || host == nullptr || hostSize == 0 || port == nullptr) return -1;
  // Only a URI that starts within the scanners' window is read.
  const char* s = SipStrStrNoCase(text, "sip:");
  if (s == nullptr) return -1;
  Span u;
  Span h;
  uint16_t pt = 0;
  if (UriForms(s, s + std::strlen(s), u, h, &pt) != 0) return -1;
  if (u.size() >= kTok || h.size() >= kTok || h.size() >= hostSize) return -1;
  if (user != nullptr && u.size() >= userSize) return -1;
  if (user != nullptr) CopyOut(u, user, userSize);
  CopyOut(h, host, hostSize);
  *port = pt;
  return 0;
}

int SipParseNameAddr(const char* text, char* displayName, size_t displaySize, char* addrSpec,
                     size_t addrSize) {
  if (text == nullptr || displayName == nullptr || displaySize == 0 || addrSpec == nullptr || addrSize == 0)
    return -1;
  std::string d;
  Span a;
  const int r = NameAddrParts(text, text + std::strlen(text), d, a);
  if (d.size() >= kTok || a.size() >= kTok || d.size() >= displaySize || a.size() >= addrSize) return -1;
  if (r != 0) {
    displayName[0] = addrSpec[0] = '\0';
    return -1;
  }
  CopyOut(d, displayName, displaySize);
  CopyOut(a, addrSpec, addrSize);
  return 0;
}

int SipHostPortOf(const char* text, uint32_t* addr, uint16_t* port, bool afterColon) {
  if (text == nullptr) return -1;
  if (afterColon) {
    const char* colon = SipFindChar(text, ':');
    if (colon == nullptr) return -1;
    text = colon + 1;
  }
  char host[kTok];
  uint16_t pt = 0;
  if (SipParseUri(text, nullptr, 0, host, sizeof host, &pt) != 0) return -1;
  char name[kTok];
  TakeToken(host, ';', name, kTok);
  if (port != nullptr) *port = pt;
  if (addr != nullptr) *addr = SipResolveHost(name);
  return 0;
}

int SipGetParamValue(const char* text, const char* name, char* value) {
  value[0] = '\0';
  if (text == nullptr || name == nullptr) return 0;
  const char* p = SipStrStrNoCase(text, name);
  if (p == nullptr) return 0;
  int32_t i = 0;
  while (i < kSipScanLimit && p[i] == ';') ++i;
  const int32_t start = i;
  while (i < kSipScanLimit && p[i] != '\0' && p[i] != ';' && p[i] != ' ') ++i;
  const size_t len = static_cast<size_t>(i - start);
  if (len >= kTok) return 0;
  std::memcpy(value, p + start, len);
  value[len] = '\0';
  return 0;
}

int SipGetUserParam(const char* text, char* value) {
  if (text == nullptr) return -1;
  const char* p = SipStrStrNoCase(text, "user=");
  if (p == nullptr) return -1;
  char v[kTok];
  Tok t = TakeToken(p, ';', '>', v, kTok);
  std::strcpy(value, v);
  return t.end == TokEnd::kDelim ? 0 : -1;
}

void SipGetHeaderParam(const char* value, const char* name, CAString& out) {
  size_t n = 0;
  const char* v = SipHeaderParamSpan(value, name, &n);
  if (v == nullptr) {
    out.Empty();
  } else {
    out.Assign(v, static_cast<int32_t>(n));
  }
}

namespace {

// The characters that matter while finding where the addr-spec of a header value ends.
constexpr auto kAddrSpecStops = [] {
  std::array<bool, 256> stops{};
  for (const char c : {'"', '\\', '<', '>', ';'}) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

}  // namespace

const char* SipHeaderParamSpan(const char* value, const char* name, size_t* outLen) {
  *outLen = 0;
  if (value == nullptr || name == nullptr) return nullptr;
  return SipHeaderParamSpan(value, strnlen(value, kSipScanLimit), name, std::strlen(name), outLen);
}

const char* SipHeaderParamSpan(const char* value, size_t valueLen, const char* name, size_t nameLen,
                               size_t* outLen) {
  *outLen = 0;
  if (value == nullptr || name == nullptr) return nullptr;
  const size_t len = valueLen < static_cast<size_t>(kSipScanLimit) ? valueLen : kSipScanLimit;
  // Find where the addr-spec ends: after the '>' of a name-addr (a quoted display name may hold
  // '<' or '>'), else at the first ';' of a bare URI.
  size_t i = 0;
  size_t params = len;
  bool inQuote = false;
  bool sawAngle = false;
  for (; i < len; ++i) {
    // Only these characters change anything: skip to the next one.
    while (i < len && !kAddrSpecStops[static_cast<unsigned char>(value[i])]) ++i;
    if (i >= len) break;
    const char c = value[i];
    if (inQuote) {
      if (c == '\\' && i + 1 < len) {
        ++i;
      } else if (c == '"') {
        inQuote = false;
      }
      continue;
    }
    if (c == '"') {
      inQuote = true;
    } else if (c == '<') {
      sawAngle = true;
    } else if (c == '>' && sawAngle) {
      params = i + 1;
      break;
    } else if (c == ';' && !sawAngle) {
      params = i;
      break;
    }
  }
  // Walk the parameters: ";" name [ "=" value ], blanks around the parts allowed.
  i = params;
  while (i < len) {
    while (i < len && value[i] != ';') ++i;
    if (i >= len) return nullptr;
    ++i;
    while (i < len && value[i] == ' ') ++i;
    const size_t nameStart = i;
    while (i < len && value[i] != '=' && value[i] != ';' && value[i] != ' ' && value[i] != ',') ++i;
    const size_t n = i - nameStart;
    while (i < len && value[i] == ' ') ++i;
    if (n != nameLen || SipStrNCmpNoCase(value + nameStart, name, static_cast<int>(n)) != 0) continue;
    if (i >= len || value[i] != '=') return nullptr;  // the parameter without a value
    ++i;
    while (i < len && value[i] == ' ') ++i;
    const size_t vs = i;
    while (i < len && value[i] != ';' && value[i] != ',' && value[i] != ' ') ++i;
    *outLen = i - vs;
    return value + vs;
  }
  return nullptr;
}

int SipStrList::SipParseRouteList(const CAString& value) {
  const char* v = value.GetBuffer();
  const char* p = SkipBlanks(v);
  if (*p == '\0') return -1;
  if (std::strchr(p, ',') == nullptr) {
    Append(value);
    return 0;
  }
  int result = 0;
  for (;;) {
    const char* end = std::strchr(p, ',');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n > 0) {
      Append("");
      Back().Assign(p, static_cast<int32_t>(n));
    }
    if (end == nullptr) break;
    p = SkipBlanks(end + 1);
    if (*p == '\0') {
      result = -1;
      break;
    }
  }
  return result;
}

int SipMethodCode(const char* name) {
  if (name == nullptr) return -1;
  static const struct {
    const char* name;
    int code;
  } kMethods[] = {{"INVITE", SIP_EVT_INVITE},       {"ACK", SIP_EVT_ACK},       {"OPTIONS", SIP_EVT_OPTIONS},
                  {"BYE", SIP_EVT_BYE},             {"CANCEL", SIP_EVT_CANCEL}, {"REGISTER", SIP_EVT_REGISTER},
                  {"INFO", SIP_EVT_INFO},           {"SUBSCRIBE", SIP_EVT_SUBSCRIBE},
                  {"NOTIFY", SIP_EVT_NOTIFY}};
  for (const auto& m : kMethods) {
    if (SipStartsWith(name, m.name)) return m.code;
  }
  return -1;
}

// ---- the parser ----

CSipParser::CSipParser() {
  // No outside grammar run time exists here: the interface stays null and the symbols 0.
  DebugPrintf("Error ! Get parser failed!\n");
}

CSipParser::~CSipParser() = default;

int CSipParser::SetText(const char* text, char* line) {
  m_pCursor = text;
  return ReadLine(line);
}

int CSipParser::ReadLine(char* line) {
  line[0] = '\0';
  if (m_pCursor == nullptr) return -1;
  const char* p = m_pCursor;
  // The text is NUL-terminated, so the line end is found in one pass; a line longer than the
  // limit ends the message.
  const size_t len = std::strcspn(p, "\r\n");
  const int i = len > static_cast<size_t>(kMaxLine) ? kMaxLine + 1 : static_cast<int>(len);
  if (i > kMaxLine) {
    m_pCursor = nullptr;
    return -1;
  }
  std::memcpy(line, p, static_cast<size_t>(i));
  line[i] = '\0';
  if (p[i] == '\0') {
    m_pCursor = nullptr;
    return 0;
  }
  const char* q = p + i + 1;
  for (int k = 0; k < 2 && (*q == '\r' || *q == '\n'); ++k) ++q;
  m_pCursor = *q == '\0' ? nullptr : q;
  return 0;
}

namespace {

// The first CR or LF in [p, end), or `end`: one pass, 16 bytes at a time.
const char* FindLineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

}  // namespace

// The text ends at its terminator, or at m_pEnd when Parse set one.
bool CSipParser::NextLine(std::string& line) {
  line.clear();
  if (m_pCursor == nullptr) return false;
  const char* p = m_pCursor;
  const char* end = m_pEnd != nullptr ? m_pEnd : p + std::strlen(p);
  if (p >= end) {
    m_pCursor = nullptr;
    return false;
  }
  // The line ends at its first CR or LF.
  const char* q = FindLineEnd(p, end);
  line.assign(p, static_cast<size_t>(q - p));
  if (q < end && *q == '\r') ++q;
  if (q < end && *q == '\n') ++q;
  m_pCursor = q < end ? q : nullptr;
  return true;
}

char* CSipParser::TakeLine(size_t* len) {
  *len = 0;
  if (m_pCursor == nullptr) return nullptr;
  char* p = m_pText + (m_pCursor - m_pText);
  if (p >= m_pEnd) {
    m_pCursor = nullptr;
    return nullptr;
  }
  // The line ends at its first CR or LF; the terminator takes the place of that line end (or
  // stands at the end of the text, where the copy has one).
  char* q = p + (FindLineEnd(p, m_pEnd) - p);
  const char* next = q;
  if (next < m_pEnd && *next == '\r') ++next;
  if (next < m_pEnd && *next == '\n') ++next;
  m_pCursor = next < m_pEnd ? next : nullptr;
  *q = '\0';
  *len = static_cast<size_t>(q - p);
  return p;
}

const char* CSipParser::TakeHeaderLine(size_t* len) {
  const char* line = TakeLine(len);
  if (line == nullptr || *len == 0) return line;
  auto folded = [this] { return m_pCursor != nullptr && m_pCursor < m_pEnd && IsWsp(*m_pCursor); };
  if (!folded()) return line;
  // Folded lines: each continuation, its leading blanks and tabs replaced by one blank.
  thread_local std::string joined;
  joined.assign(line, *len);
  while (folded()) {
    size_t n = 0;
    const char* more = TakeLine(&n);
    size_t i = 0;
    while (i < n && IsWsp(more[i])) ++i;
    if (i == n) continue;  // a line of blanks only adds nothing
    TrimRightWsp(joined);
    joined += ' ';
    joined.append(more + i, n - i);
  }
  *len = joined.size();
  return joined.c_str();
}

void CSipParser::EndText() {
  m_pCursor = nullptr;
  m_pEnd = nullptr;
  m_pText = nullptr;
}

namespace {

// A status line is read only with a status code of exactly three digits, 100 to 699.
bool StatusCodeOf(const char* line, int32_t* code) {
  const char* p = std::strchr(line, ' ');
  if (p == nullptr) return false;
  p = SkipBlanks(p);
  if (!(p[0] >= '1' && p[0] <= '6' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9')) return false;
  if (p[3] != '\0' && p[3] != ' ') return false;
  *code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  return true;
}

bool Starts(const char* line, const char* word) { return SipStartsWith(line, word); }

// The Content-Length values of a message: the body's length, when the message gives one, and
// whether two lines disagree.
struct ContentLength {
  bool known = false;
  bool conflict = false;
  uint32_t value = 0;

  void Take(const SipHeaderName& name) {
    if (name.id != SipHeaderId::kContentLength) return;
    const char* v = name.Value(true);
    if (*v < '0' || *v > '9') return;
    uint64_t n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
      n = n * 10 + static_cast<uint64_t>(*v - '0');
      if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
    }
    if (known && n != value) conflict = true;
    known = true;
    value = static_cast<uint32_t>(n);
  }
};

}  // namespace

CSipEvt* CSipParser::Parse(const char* text) {
  if (text == nullptr) return nullptr;
  // The parser's own copy of the text, read line by line in place; it keeps its room from one
  // message to the next on the same thread.
  thread_local std::string own;
  own.assign(text);
  m_pText = own.data();
  m_pCursor = m_pText;
  m_pEnd = m_pText + own.size();
  size_t len = 0;
  const char* first = TakeLine(&len);
  if (first == nullptr) first = "";
  CSipEvt* msg = nullptr;
  int32_t status = 0;
  if (Starts(first, "SIP/2.0")) {
    if (StatusCodeOf(first, &status)) msg = new CSipRespEvt();
  } else if (Starts(first, "INVITE")) {
    msg = new CSipInviteEvt();
  } else if (Starts(first, "ACK")) {
    msg = new CSipAckEvt();
  } else if (Starts(first, "BYE")) {
    msg = new CSipByeEvt();
  } else if (Starts(first, "CANCEL")) {
    msg = new CSipCancelEvt();
  } else if (Starts(first, "REGISTER")) {
    msg = new CSipRegisterEvt();
  } else if (Starts(first, "OPTIONS")) {
    msg = new CSipOptionsEvt();
  } else if (Starts(first, "INFO")) {
    msg = new CSipInfoEvt();
  } else if (Starts(first, "SUBSCRIBE")) {
    msg = new CSipSubScribeEvt();
  } else if (Starts(first, "NOTIFY")) {
    msg = new CSipNotifyEvt();
  }
  if (msg == nullptr) {
    SipLogF("Unknow SIP Evt! ->\n%s\n", first);
    EndText();
    return nullptr;
  }
  msg->SetParser(this);
  // The start line, its length known (a fresh message reads no body line yet).
  msg->ParseHeader(first, SipHeaderName(first, len));
  msg->m_bStartLineSeen = 1;
  ContentLength length;
  while (const char* line = TakeHeaderLine(&len)) {
    if (len == 0) {
      msg->m_bInBody = 1;
      break;
    }
    // The name is read once: the header is dispatched by it.
    const SipHeaderName name(line, len);
    length.Take(name);
    msg->ParseHeader(line, name);
  }
  if (length.conflict) {
    // Two lengths: there is no telling where the body ends.
    SipLog("Content-Length given twice with different values, message dropped\n");
    delete msg;
    EndText();
    return nullptr;
  }
  // The body: the given number of bytes, when fewer than the text holds.
  if (m_pCursor != nullptr && length.known && static_cast<size_t>(m_pEnd - m_pCursor) > length.value) {
    m_pEnd = m_pCursor + length.value;
  }
  while (const char* line = TakeLine(&len)) {
    if (len != 0) msg->ParseHeaderLine(line);
  }
  EndText();
  return msg;
}

int CSipParser::ParseFrom(CSipEvt* msg, const char* line) { return ParseFrom(msg, line, std::strlen(line)); }

int CSipParser::ParseFrom(CSipEvt* msg, const char* line, size_t lineLen) {
  return ParseNameAddrHeader(msg, line, lineLen, "Parse error in FromHf2\n", "Parse error in FromHf1\n",
                             msg->m_FromUser, msg->m_FromHost, msg->m_FromDisplayName, msg->m_FromUri,
                             msg->m_FromUriParam);
}

int CSipParser::ParseTo(CSipEvt* msg, const char* line) { return ParseTo(msg, line, std::strlen(line)); }

int CSipParser::ParseTo(CSipEvt* msg, const char* line, size_t lineLen) {
  return ParseNameAddrHeader(msg, line, lineLen, "Parse error in ToHf2\n", "Parse error in ToHf1\n",
                             msg->m_ToUser, msg->m_ToHost, msg->m_ToDisplayName, msg->m_ToUri, msg->m_ToUriParam);
}

// A From or To value. User and host come from the addr-spec, never from a display name that
// holds "sip:". Parts of any length are read whole.
int CSipParser::ParseNameAddrHeader(CSipEvt* msg, const char* line, size_t lineLen, const char* nameAddrError,
                                    const char* uriError, CAString& userOut, CAString& hostOut,
                                    CAString& displayOut, CAString& uriOut, CAString& uriParamOut) {
  const char* value = ValueOf(line, lineLen);
  // The display name may need unquoting: a work string that keeps its room between calls.
  thread_local std::string display;
  Span addr;
  Span user;
  Span host;
  uint16_t port = 0;
  const char* end = line + lineLen;
  if (value == nullptr || NameAddrParts(value, end, display, addr) != 0) {
    SipLog(nameAddrError);
    return -1;
  }
  // User and host come from the addr-spec only; a bracketed one is read with its brackets, so
  // that URI parameters stay out of the host.
  const int r = FindOutsideQuotes(value, '<') == nullptr
                    ? UriParts(addr.b, addr.e, user, host, &port)
                    : BracketedUriParts(addr.b, addr.e, end, user, host, &port);
  if (r != 0) {
    SipLog(uriError);
    return -1;
  }
  msg->Keep(userOut, user.b, user.size());
  msg->Keep(hostOut, host.b, host.size());
  msg->Keep(displayOut, display.data(), display.size());
  displayOut.TrimRight();
  msg->Keep(uriOut, addr.b, addr.size());
  char param[kTok];
  if (SipGetUserParam(value, param) == 0) msg->Keep(uriParamOut, param);
  return 0;
}

int CSipParser::ParseContact(CSipEvt* msg, const char* line) { return ParseContact(msg, line, std::strlen(line)); }

int CSipParser::ParseContact(CSipEvt* msg, const char* line, size_t lineLen) {
  const char* value = ValueOf(line, lineLen);
  if (value == nullptr) {
    SipLog("Parse error in ConatctHf1\n");
    return -1;
  }
  const char* end = line + lineLen;
  // The URI inside the angle brackets (a quoted display name may hold one), else up to ';'. A
  // bracketed URI is read with its brackets, so that its parameters stay out of the host.
  const char* lt = FindOutsideQuotes(value, '<');
  const Span inner = lt != nullptr ? TakeSpan(lt + 1, end, '>').s : TakeSpan(value, end, ';').s;
  Span user;
  Span host;
  uint16_t port = 0;
  const int r = lt != nullptr ? BracketedUriParts(inner.b, inner.e, end, user, host, &port)
                              : UriParts(inner.b, inner.e, user, host, &port);
  if (r != 0) {
    SipLog("Parse error in ConatctHf1\n");
    return -1;
  }
  msg->Keep(msg->m_ContactUser, user.b, user.size());
  msg->Keep(msg->m_ContactHost, host.b, host.size());
  msg->m_ContactPort = port;
  thread_local std::string display;
  Span addr;
  if (NameAddrParts(inner.b, inner.e, display, addr) != 0) {
    SipLog("Parse error in ConatctHf1\n");
    return -1;
  }
  msg->Keep(msg->m_ContactDisplayName, display.data(), display.size());
  msg->m_ContactDisplayName.TrimRight();
  msg->Keep(msg->m_ContactUri, addr.b, addr.size());
  thread_local std::string token;
  if (const char* e = SipStrStrNoCase(value, "expires=")) {
    TakeStr(e, ';', token);
    msg->m_Expires = SipAtoi(token.c_str());
    // What follows the number (another contact of the list) is the list's.
    const size_t start = token.find_first_not_of(" \t");
    if (start == std::string::npos || token[start] < '0' || token[start] > '9') msg->m_bBadExpires = 1;
  }
  if (const char* tr = SipStrStrNoCase(value, "transport=")) {
    TakeStr(tr, ';', '>', token);
    for (char& c : token) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    msg->m_ContactIsTcp = token == "tcp" ? 1 : 0;
  }
  return 0;
}

int CSipParser::ParseSdpConn(CSipSdp* sdp, const char* line) {
  const char* p = SipStrStrNoCase(line, "IP4");
  if (p == nullptr) {
    SipLog("Invalid Sdp Contact!");
    return -1;
  }
  TakeToken(p, ' ', m_Token, kTok);
  sdp->Keep(sdp->m_ConnAddr, m_Token);
  return 0;
}

void CSipParser::ParseSdpMedia(CSipSdp* sdp, const char* line) {
  if (!SipStartsWith(line, "m=audio")) {
    SipLog("The media type is not 'audio' ignored!\n");
    return;
  }
  Tok t = TakeToken(line + 7, ' ', m_Token, kTok);
  if (t.end == TokEnd::kTooLong || t.end == TokEnd::kNone) return;
  const int32_t port = SipAtoi(m_Token);
  if (port < 0 || port > 65535) return;  // unreadable media line
  sdp->m_RtpPort = htons(static_cast<uint16_t>(port));
  if (t.end != TokEnd::kDelim) return;
  t = TakeToken(t.next, ' ', m_Token, kTok);
  if (std::strcmp(m_Token, "RTP/AVP") != 0) return;
  sdp->ClearCodecs();
  int32_t pts[kMaxLine];
  int count = 0;
  bool dynamic = false;
  while (t.end == TokEnd::kDelim && count < kMaxLine) {
    t = TakeToken(t.next, ' ', m_Token, kTok);
    if (m_Token[0] == '\0') break;
    const int32_t pt = SipAtoi(m_Token);
    pts[count++] = pt;
    if (pt >= 0 && pt <= 127 && SipIsDynamicPt(static_cast<uint16_t>(pt))) dynamic = true;
  }
  if (dynamic) ParseSdpAttr(sdp);
  sdp->m_Codecs.reserve(static_cast<size_t>(count));  // one block for the codecs
  for (int i = 0; i < count; ++i) {
    // RTP payload types are 0..127; anything else is no codec of ours.
    if (pts[i] < 0 || pts[i] > 127) continue;
    const int16_t pt = static_cast<int16_t>(pts[i]);
    const int16_t id = sdp->HasPayloadMap() ? sdp->GetPayloadMap()->CodecOfPt(pt) : pt;
    if (CSipCodec* codec = SipCreateCodec(id, pt)) sdp->AddCodec(codec);
  }
}

void CSipParser::ParseSdpAttr(CSipSdp* sdp) {
  const char* saved = GetCursor();
  thread_local std::string text;  // keeps its room from one message to the next
  while (NextLine(text)) {
    const char* line = text.c_str();
    if (line[0] != 'a' && line[0] != 'c') break;
    if (SipStrStrNoCase(line, "a=rtpmap") == nullptr) continue;
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    char number[32];
    Tok t = TakeToken(colon + 1, ' ', number, sizeof number);
    const int32_t pt = SipAtoi(number);
    if (t.end != TokEnd::kDelim || pt < 96 || pt > 127) continue;
    char encoding[kTok];
    TakeToken(t.next, ' ', encoding, kTok);
    sdp->GetPayloadMap()->AddMapping(SipCodecIdOfEncoding(encoding), static_cast<int16_t>(pt));
  }
  SetCursor(saved);
}

// ---- header names and Via ----

SipHeaderName::SipHeaderName(const char* line, size_t lineLen) : text(line != nullptr ? line : "") {
  if (line == nullptr) return;
  end = line + lineLen;
  // The line holds no terminator before its end: the colon is found within it.
  const char* p = line;
  while (p < end && *p != ':') ++p;
  if (p < end) Named(p);
}

SipHeaderName::SipHeaderName(const char* line) : text(line != nullptr ? line : "") {
  if (const char* c = std::strchr(text, ':')) Named(c);
}

void SipHeaderName::Named(const char* c) {
  colon = c;
  size_t n = static_cast<size_t>(colon - text);
  while (n > 0 && IsWsp(text[n - 1])) --n;
  len = n;
  id = SipHeaderIdOf(text, len);
}

namespace {

struct KnownHeader {
  const char* name;
  SipHeaderId id;
  char compact;
};

constexpr KnownHeader kKnownHeaders[] = {
    {"To", SipHeaderId::kTo, 't'},
    {"From", SipHeaderId::kFrom, 'f'},
    {"Call-ID", SipHeaderId::kCallId, 'i'},
    {"CSeq", SipHeaderId::kCSeq, 0},
    {"Via", SipHeaderId::kVia, 'v'},
    {"Contact", SipHeaderId::kContact, 'm'},
    {"Content-Type", SipHeaderId::kContentType, 'c'},
    {"Content-Length", SipHeaderId::kContentLength, 'l'},
    {"Allow", SipHeaderId::kAllow, 0},
    {"Allow-Events", SipHeaderId::kAllowEvents, 0},
    {"Record-Route", SipHeaderId::kRecordRoute, 0},
    {"User-Agent", SipHeaderId::kUserAgent, 0},
    {"UserSpecific", SipHeaderId::kUserSpecific, 0},
    {"FromLoopbackMaster", SipHeaderId::kFromLoopbackMaster, 0},
    {"Authorization", SipHeaderId::kAuthorization, 0},
    {"Proxy-Authorization", SipHeaderId::kProxyAuthorization, 0},
    {"WWW-Authenticate", SipHeaderId::kWwwAuthenticate, 0},
    {"Proxy-Authenticate", SipHeaderId::kProxyAuthenticate, 0},
    {"Expires", SipHeaderId::kExpires, 0},
    {"Subject", SipHeaderId::kSubject, 's'},
    {"SendingComplete", SipHeaderId::kSendingComplete, 0},
    {"SessionID", SipHeaderId::kSessionId, 0},
    {"KELDCallType", SipHeaderId::kKeldCallType, 0},
    {"Event", SipHeaderId::kEvent, 'o'},
    {"Subscription-State", SipHeaderId::kSubscriptionState, 0},
};

constexpr char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

constexpr size_t NameLength(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

constexpr size_t kLongestHeader = 19;
constexpr size_t kPerBucket = 2;

// The known names by length and folded first letter (entries are 1 + their index, 0 for none),
// the names folded, the bit that folds each of their letters, and the compact forms by letter.
struct HeaderTable {
  uint8_t bucket[kLongestHeader + 1][26][kPerBucket] = {};
  char folded[std::size(kKnownHeaders)][kLongestHeader + 1] = {};
  char foldBit[std::size(kKnownHeaders)][kLongestHeader + 1] = {};
  SipHeaderId compact[26] = {};
};

constexpr HeaderTable BuildHeaderTable() {
  HeaderTable t;
  for (size_t k = 0; k < std::size(kKnownHeaders); ++k) {
    const KnownHeader& h = kKnownHeaders[k];
    const size_t n = NameLength(h.name);
    if (n < 2 || n > kLongestHeader) throw "header name length out of the table";
    uint8_t* slots = t.bucket[n][FoldCase(h.name[0]) - 'a'];
    size_t i = 0;
    while (i < kPerBucket && slots[i] != 0) ++i;
    if (i == kPerBucket) throw "header bucket full";
    slots[i] = static_cast<uint8_t>(k + 1);
    for (size_t c = 0; c < n; ++c) {
      const char f = FoldCase(h.name[c]);
      if (!(f >= 'a' && f <= 'z') && f != '-') throw "header names hold letters and '-' only";
      t.folded[k][c] = f;
      t.foldBit[k][c] = f >= 'a' && f <= 'z' ? 0x20 : 0;
    }
    if (h.compact != 0) t.compact[FoldCase(h.compact) - 'a'] = h.id;
  }
  return t;
}

constexpr HeaderTable kHeaderTable = BuildHeaderTable();

template <typename Word>
Word LoadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the word of `name` at `at` is the known name's there, without regard to case: a letter
// takes the fold bit, any other character must match as it is.
template <typename Word>
bool SameWordAt(const char* name, size_t k, size_t at) {
  return (LoadWord<Word>(name + at) | LoadWord<Word>(kHeaderTable.foldBit[k] + at)) ==
         LoadWord<Word>(kHeaderTable.folded[k] + at);
}

// Whether the `len` characters of `name` (2 or more) are known name k, compared a word at a time;
// the last word overlaps the one before it rather than reading past the name.
bool SameName(const char* name, size_t len, size_t k) {
  if (len >= 8) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      if (!SameWordAt<uint64_t>(name, k, i)) return false;
    }
    return i == len || SameWordAt<uint64_t>(name, k, len - 8);
  }
  if (len >= 4) return SameWordAt<uint32_t>(name, k, 0) && SameWordAt<uint32_t>(name, k, len - 4);
  return SameWordAt<uint16_t>(name, k, 0) && SameWordAt<uint16_t>(name, k, len - 2);
}

}  // namespace

SipHeaderId SipHeaderIdOf(const char* name, size_t len) {
  if (len == 0 || len > kLongestHeader) return SipHeaderId::kOther;
  const char first = FoldCase(name[0]);
  if (first < 'a' || first > 'z') return SipHeaderId::kOther;
  if (len == 1) return kHeaderTable.compact[first - 'a'];
  for (const uint8_t k : kHeaderTable.bucket[len][first - 'a']) {
    if (k == 0) break;
    if (SameName(name, len, k - 1)) return kKnownHeaders[k - 1].id;
  }
  return SipHeaderId::kOther;
}

bool SipViaSentBy(const char* via, std::string& host, uint16_t* port, bool* rport) {
  host.clear();
  if (port != nullptr) *port = 0;
  if (rport != nullptr) *rport = false;
  if (via == nullptr) return false;
  const char* p = via;
  auto skip = [&] {
    while (IsWsp(*p)) ++p;
  };
  // "SIP" / "2.0" / transport, with blanks allowed around the slashes.
  for (int part = 0; part < 3; ++part) {
    skip();
    const char* start = p;
    while (*p != '\0' && *p != '/' && !IsWsp(*p) && *p != ';' && *p != ',') ++p;
    if (p == start) return false;
    skip();
    if (part < 2) {
      if (*p != '/') return false;
      ++p;
    }
  }
  const char* start = p;
  while (*p != '\0' && *p != ':' && *p != ';' && *p != ',' && !IsWsp(*p)) ++p;
  if (p == start) return false;
  host.assign(start, static_cast<size_t>(p - start));
  skip();
  if (*p == ':') {
    ++p;
    skip();
    uint32_t n = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
      digits = true;
      if (n < 100000) n = n * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
    }
    if (digits && n >= 1 && n <= 65535 && port != nullptr) *port = htons(static_cast<uint16_t>(n));
  }
  // The parameters of this entry, up to the next entry.
  while (*p != '\0' && *p != ',') {
    if (*p != ';') {
      ++p;
      continue;
    }
    ++p;
    skip();
    if (SipStrNCmpNoCase(p, "rport", 5) == 0) {
      const char c = p[5];
      if (c == '\0' || c == ';' || c == ',' || c == '=' || IsWsp(c)) {
        if (rport != nullptr) *rport = true;
      }
    }
  }
  return true;
}
