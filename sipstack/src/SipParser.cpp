#include "SipParser.h"

#include <arpa/inet.h>

#include <cstring>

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
  // Every text given here is NUL-terminated: one pass finds the end of the token.
  const char set[3] = {d1, d2, '\0'};
  const size_t span = std::strcspn(p + start, set);
  if (span >= static_cast<size_t>(kSipScanLimit - start) || span >= size) return {TokEnd::kTooLong, nullptr};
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
  const char set[3] = {d1, d2, '\0'};
  const size_t span = std::strcspn(p, set);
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

// The port text of a URI: empty gives 5060; otherwise its leading number, which must be 1..65535.
bool ReadPort(const char* portText, uint16_t* port) {
  if (portText[0] == '\0') {
    *port = htons(5060);
    return true;
  }
  const int32_t n = SipAtoi(portText);
  if (n < 1 || n > 65535) return false;
  *port = htons(static_cast<uint16_t>(n));
  return true;
}

// Reads "user@" at `p`: true with the user in `u` and `*after` past the '@'; false without '@'.
bool ReadUser(const char* p, std::string& u, const char** after) {
  if (*p == '@') {
    u.clear();
    *after = p + 1;
    return true;
  }
  Tok t = TakeStr(p, '@', u);
  if (t.end != TokEnd::kDelim) return false;
  *after = t.next;
  return true;
}

int UriFormsDE(const char* s, std::string& u, std::string& h, uint16_t* port) {
  std::string pt;
  // D: host and port, no user.
  const char* p = SkipBlanks(s);
  if (*p != '\0') {
    Tok t = TakeStr(p, ':', h);
    if (t.end == TokEnd::kDelim) {
      TakeStr(t.next, '>', pt);
      if (!ReadPort(pt.c_str(), port)) return -1;
      u.clear();
      return 0;
    }
  }
  // E: host alone.
  p = SkipBlanks(s);
  if (*p == '\0') return -1;
  TakeStr(p, '>', h);
  if (h.empty()) return -1;
  *port = htons(5060);
  u.clear();
  return 0;
}

// The five forms of a SIP URI after its "sip:", read into growable strings.
int UriForms(const char* s, std::string& u, std::string& h, uint16_t* port) {
  std::string pt;
  const char* p = nullptr;
  // A: user, host and port.
  if (!ReadUser(s, u, &p)) return UriFormsDE(s, u, h, port);
  Tok t = TakeStr(p, ':', h);
  if (t.end == TokEnd::kDelim) {
    TakeStr(t.next, '>', pt);
    return ReadPort(pt.c_str(), port) ? 0 : -1;
  }
  // B: user and host with parameters inside brackets.
  t = TakeStr(p, ';', h);
  if (t.end == TokEnd::kDelim && std::strchr(t.next, '>') != nullptr) {
    *port = htons(5060);
    return 0;
  }
  // C: user and host without port.
  const char* c = SkipBlanks(s);
  if (*c == '\0') return -1;
  if (!ReadUser(c, u, &p)) return UriFormsDE(s, u, h, port);
  TakeStr(p, '>', h);
  *port = htons(5060);
  return 0;
}

// User, host and port of the first "sip:" URI in the text, of any length. 0 or -1.
int UriParts(const char* text, std::string& user, std::string& host, uint16_t* port) {
  if (text == nullptr) return -1;
  const char* s = nullptr;
  for (const char* p = text; *p != '\0'; ++p) {
    if ((p[0] | 0x20) == 's' && (p[1] | 0x20) == 'i' && (p[2] | 0x20) == 'p' && p[3] == ':') {
      s = p + 4;
      break;
    }
  }
  if (s == nullptr) return -1;
  uint16_t pt = 0;
  if (UriForms(s, user, host, &pt) != 0) return -1;
  *port = pt;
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

// Display name and addr-spec of a name-addr or bare URI, of any length. A quoted display name
// is read as a quoted string: a backslash takes the next character as it is. 0 or -1.
int NameAddrParts(const char* text, std::string& display, std::string& addr) {
  display.clear();
  addr.clear();
  if (text == nullptr) return -1;
  const char* quote = std::strchr(text, '"');
  if (quote != nullptr) {
    const char* p = quote;
    while (*p == '"') ++p;  // leading quotes (two side by side are an empty name)
    if (p - quote >= 2) {
      p = quote + 2;
    } else {
      while (*p != '\0' && *p != '"') {
        if (*p == '\\' && p[1] != '\0') ++p;
        display += *p++;
      }
      if (*p != '"') return -1;
      ++p;
    }
    const char* lt = std::strchr(p, '<');
    if (lt == nullptr) return -1;
    Tok ta = TakeStr(lt + 1, '>', addr);
    if (ta.end != TokEnd::kDelim) {
      display.clear();
      addr.clear();
      return -1;
    }
    return 0;
  }
  const char* p = SkipBlanks(text);
  if (*p == '\0') return -1;
  const char* lt = std::strchr(p, '<');
  if (lt == nullptr) {
    TakeStr(p, ';', addr);
    TrimRightWsp(addr);
    return 0;
  }
  Tok ta = TakeStr(lt + 1, '>', addr);
  if (ta.end != TokEnd::kDelim) {
    addr.clear();
    return -1;
  }
  display.assign(p, static_cast<size_t>(lt - p));
  return 0;
}

// User, host and port of the URI of a From or To value, read from its addr-spec only: a display
// name that holds "sip:" never supplies them. A bracketed addr-spec is read with its brackets, so
// that URI parameters stay out of the host as they do for any bracketed URI.
int ParseAddrSpecUri(const char* value, const std::string& addrSpec, std::string& user, std::string& host,
                     uint16_t* port) {
  if (FindOutsideQuotes(value, '<') == nullptr) return UriParts(addrSpec.c_str(), user, host, port);
  thread_local std::string uri;
  uri.assign(1, '<');
  uri += addrSpec;
  uri += '>';
  return UriParts(uri.c_str(), user, host, port);
}

// The value of a header line: the text after its first ':'; null without one.
const char* ValueOf(const char* line) {
  const char* colon = std::strchr(line, ':');
  return colon == nullptr ? nullptr : colon + 1;
}

// Copies `s` with its terminator into `out` when both fit into `size` bytes.
bool CopyOut(const std::string& s, char* out, size_t size) {
  if (s.size() >= kTok || s.size() >= size) return false;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

// ---- free readers ----

int SipParseUri(const char* text, char* user, size_t userSize, char* host, size_t hostSize, uint16_t* port) {
  if (text == nullptr || host == nullptr || hostSize == 0 || port == nullptr) return -1;
  // Only a URI that starts within the scanners' window is read.
  const char* s = SipStrStrNoCase(text, "sip:");
  if (s == nullptr) return -1;
  std::string u;
  std::string h;
  uint16_t pt = 0;
  if (UriForms(s, u, h, &pt) != 0) return -1;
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
  std::string a;
  const int r = NameAddrParts(text, d, a);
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
  out.Empty();
  if (value == nullptr || name == nullptr) return;
  const size_t nameLen = std::strlen(name);
  const size_t len = strnlen(value, kSipScanLimit);
  // Find where the addr-spec ends: after the '>' of a name-addr (a quoted display name may hold
  // '<' or '>'), else at the first ';' of a bare URI.
  size_t i = 0;
  size_t params = len;
  bool inQuote = false;
  bool sawAngle = false;
  for (; i < len; ++i) {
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
    if (i >= len) return;
    ++i;
    while (i < len && value[i] == ' ') ++i;
    const size_t nameStart = i;
    while (i < len && value[i] != '=' && value[i] != ';' && value[i] != ' ' && value[i] != ',') ++i;
    const size_t n = i - nameStart;
    while (i < len && value[i] == ' ') ++i;
    if (n != nameLen || SipStrNCmpNoCase(value + nameStart, name, static_cast<int>(n)) != 0) continue;
    if (i >= len || value[i] != '=') return;  // the parameter without a value
    ++i;
    while (i < len && value[i] == ' ') ++i;
    const size_t vs = i;
    while (i < len && value[i] != ';' && value[i] != ',' && value[i] != ' ') ++i;
    out.Assign(value + vs, static_cast<int32_t>(i - vs));
    return;
  }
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
    if (std::strncmp(name, m.name, std::strlen(m.name)) == 0) return m.code;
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
  const char* q = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  if (q == nullptr) q = end;
  if (const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(q - p)))) q = cr;
  line.assign(p, static_cast<size_t>(q - p));
  if (q < end && *q == '\r') ++q;
  if (q < end && *q == '\n') ++q;
  m_pCursor = q < end ? q : nullptr;
  return true;
}

bool CSipParser::NextHeaderLine(std::string& line) {
  if (!NextLine(line)) return false;
  if (line.empty()) return true;
  // Folded lines: each continuation, its leading blanks and tabs replaced by one blank.
  while (m_pCursor != nullptr && (m_pEnd == nullptr || m_pCursor < m_pEnd) && IsWsp(*m_pCursor)) {
    std::string more;
    NextLine(more);
    size_t i = 0;
    while (i < more.size() && IsWsp(more[i])) ++i;
    if (i == more.size()) continue;  // a line of blanks only adds nothing
    TrimRightWsp(line);
    line += ' ';
    line.append(more, i, std::string::npos);
  }
  return true;
}

void CSipParser::EndText() {
  m_pCursor = nullptr;
  m_pEnd = nullptr;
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

bool Starts(const char* line, const char* word) { return std::strncmp(line, word, std::strlen(word)) == 0; }

// The Content-Length values of a message: the body's length, when the message gives one, and
// whether two lines disagree.
struct ContentLength {
  bool known = false;
  bool conflict = false;
  uint32_t value = 0;

  void Take(const char* line) {
    if (!SipHeaderNameIs(line, "Content-Length", 'l')) return;
    const char* v = ValueOf(line);
    while (IsWsp(*v)) ++v;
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
  m_pCursor = text;
  m_pEnd = text + std::strlen(text);
  // The line buffer keeps its room from one message to the next on the same thread.
  thread_local std::string line;
  NextLine(line);
  CSipEvt* msg = nullptr;
  int32_t status = 0;
  const char* first = line.c_str();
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
  msg->ParseHeaderLine(first);
  msg->m_bStartLineSeen = 1;
  ContentLength length;
  while (NextHeaderLine(line)) {
    if (line.empty()) {
      msg->m_bInBody = 1;
      break;
    }
    length.Take(line.c_str());
    msg->ParseHeaderLine(line.c_str());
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
  while (NextLine(line)) {
    if (!line.empty()) msg->ParseHeaderLine(line.c_str());
  }
  msg->ResolveAddressHeaders();
  EndText();
  return msg;
}

int CSipParser::ParseFrom(CSipEvt* msg, const char* line) {
  return ParseNameAddrHeader(line, "Parse error in FromHf2\n", "Parse error in FromHf1\n",
                             msg->m_FromUser, msg->m_FromHost, msg->m_FromDisplayName, msg->m_FromUri,
                             msg->m_FromUriParam);
}

int CSipParser::ParseTo(CSipEvt* msg, const char* line) {
  return ParseNameAddrHeader(line, "Parse error in ToHf2\n", "Parse error in ToHf1\n", msg->m_ToUser,
                             msg->m_ToHost, msg->m_ToDisplayName, msg->m_ToUri, msg->m_ToUriParam);
}

// A From or To value. User and host come from the addr-spec, never from a display name that
// holds "sip:". Parts of any length are read whole.
int CSipParser::ParseNameAddrHeader(const char* line, const char* nameAddrError, const char* uriError,
                                    CAString& userOut, CAString& hostOut, CAString& displayOut,
                                    CAString& uriOut, CAString& uriParamOut) {
  const char* value = ValueOf(line);
  // Work strings that keep their room between calls on one thread.
  thread_local std::string display;
  thread_local std::string addr;
  thread_local std::string user;
  thread_local std::string host;
  display.clear();
  addr.clear();
  user.clear();
  host.clear();
  uint16_t port = 0;
  if (value == nullptr || NameAddrParts(value, display, addr) != 0) {
    SipLog(nameAddrError);
    return -1;
  }
  if (ParseAddrSpecUri(value, addr, user, host, &port) != 0) {
    SipLog(uriError);
    return -1;
  }
  userOut = user;
  hostOut = host;
  displayOut = display;
  displayOut.TrimRight();
  uriOut = addr;
  char param[kTok];
  if (SipGetUserParam(value, param) == 0) uriParamOut = param;
  return 0;
}

int CSipParser::ParseContact(CSipEvt* msg, const char* line) {
  const char* value = ValueOf(line);
  if (value == nullptr) {
    SipLog("Parse error in ConatctHf1\n");
    return -1;
  }
  // The URI inside the angle brackets (a quoted display name may hold one), else up to ';'.
  const char* lt = FindOutsideQuotes(value, '<');
  // Work strings that keep their room between calls on one thread.
  thread_local std::string inner;
  thread_local std::string user;
  thread_local std::string host;
  thread_local std::string uri;
  thread_local std::string display;
  thread_local std::string addr;
  thread_local std::string token;
  user.clear();
  host.clear();
  display.clear();
  addr.clear();
  token.clear();
  if (lt != nullptr) {
    TakeStr(lt + 1, '>', inner);
  } else {
    TakeStr(value, ';', inner);
  }
  uint16_t port = 0;
  // A bracketed URI is read with its brackets, so that its parameters stay out of the host.
  if (lt != nullptr) {
    uri.assign(1, '<');
    uri += inner;
    uri += '>';
  } else {
    uri = inner;
  }
  if (UriParts(uri.c_str(), user, host, &port) != 0) {
    SipLog("Parse error in ConatctHf1\n");
    return -1;
  }
  msg->m_ContactUser = user;
  msg->m_ContactHost = host;
  msg->m_ContactPort = port;
  if (NameAddrParts(inner.c_str(), display, addr) != 0) {
    SipLog("Parse error in ConatctHf1\n");
    return -1;
  }
  msg->m_ContactDisplayName = display;
  msg->m_ContactDisplayName.TrimRight();
  msg->m_ContactUri = addr;
  if (const char* e = SipStrStrNoCase(value, "expires=")) {
    TakeStr(e, ';', token);
    msg->m_Expires = SipAtoi(token.c_str());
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
  sdp->m_ConnAddr = m_Token;
  return 0;
}

void CSipParser::ParseSdpMedia(CSipSdp* sdp, const char* line) {
  if (std::strncmp(line, "m=audio", 7) != 0) {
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
  std::string text;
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

SipHeaderName::SipHeaderName(const char* line) : text(line != nullptr ? line : "") {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return;
  size_t n = static_cast<size_t>(colon - text);
  while (n > 0 && IsWsp(text[n - 1])) --n;
  len = n;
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
