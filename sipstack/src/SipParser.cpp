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

const char* SkipBlanks(const char* p) {
  int32_t i = 0;
  while (i < kSipScanLimit && p[i] == ' ') ++i;
  return p + i;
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

// Reads "user@" at `p`: 1 with the user in `u` and `*after` past the '@'; 0 without '@';
// -1 when the user does not fit.
int ReadUser(const char* p, char* u, const char** after) {
  if (*p == '@') {
    u[0] = '\0';
    *after = p + 1;
    return 1;
  }
  Tok t = TakeToken(p, '@', u, kTok);
  if (t.end == TokEnd::kTooLong) return -1;
  if (t.end != TokEnd::kDelim) return 0;
  *after = t.next;
  return 1;
}

int UriFormsDE(const char* s, char* u, char* h, uint16_t* port) {
  char pt[kTok];
  // D: host and port, no user.
  const char* p = SkipBlanks(s);
  if (*p != '\0') {
    Tok t = TakeToken(p, ':', h, kTok);
    if (t.end == TokEnd::kTooLong) return -1;
    if (t.end == TokEnd::kDelim) {
      Tok tp = TakeToken(t.next, '>', pt, kTok);
      if (tp.end == TokEnd::kTooLong) return -1;
      if (!ReadPort(pt, port)) return -1;
      u[0] = '\0';
      return 0;
    }
  }
  // E: host alone.
  p = SkipBlanks(s);
  if (*p == '\0') return -1;
  Tok t = TakeToken(p, '>', h, kTok);
  if (t.end == TokEnd::kTooLong || h[0] == '\0') return -1;
  *port = htons(5060);
  u[0] = '\0';
  return 0;
}

int UriForms(const char* s, char* u, char* h, uint16_t* port) {
  char pt[kTok];
  const char* p = nullptr;
  // A: user, host and port.
  int r = ReadUser(s, u, &p);
  if (r < 0) return -1;
  if (r == 0) return UriFormsDE(s, u, h, port);
  Tok t = TakeToken(p, ':', h, kTok);
  if (t.end == TokEnd::kTooLong) return -1;
  if (t.end == TokEnd::kDelim) {
    Tok tp = TakeToken(t.next, '>', pt, kTok);
    if (tp.end == TokEnd::kTooLong) return -1;
    return ReadPort(pt, port) ? 0 : -1;
  }
  // B: user and host with parameters inside brackets.
  t = TakeToken(p, ';', h, kTok);
  if (t.end == TokEnd::kTooLong) return -1;
  if (t.end == TokEnd::kDelim && SipFindChar(t.next, '>') != nullptr) {
    *port = htons(5060);
    return 0;
  }
  // C: user and host without port.
  const char* c = SkipBlanks(s);
  if (*c == '\0') return -1;
  r = ReadUser(c, u, &p);
  if (r < 0) return -1;
  if (r == 0) return UriFormsDE(s, u, h, port);
  t = TakeToken(p, '>', h, kTok);
  if (t.end == TokEnd::kTooLong) return -1;
  *port = htons(5060);
  return 0;
}

// True when `text` and its terminator fit into `size` bytes.
bool FitsIn(const char* text, size_t size) { return std::strlen(text) < size; }

// User, host and port of the URI of a From or To value, read from its addr-spec only: a display
// name that holds "sip:" never supplies them. A bracketed addr-spec is read with its brackets, so
// that URI parameters stay out of the host as they do for any bracketed URI.
int ParseAddrSpecUri(const char* value, const char* addrSpec, char* user, char* host, uint16_t* port) {
  const bool bracketed = SipFindChar(value, '<') != nullptr;
  if (!bracketed) return SipParseUri(addrSpec, user, kTok, host, kTok, port);
  char uri[kTok + 2];
  const size_t n = std::strlen(addrSpec);
  if (n + 2 >= sizeof uri) return -1;
  uri[0] = '<';
  std::memcpy(uri + 1, addrSpec, n);
  uri[n + 1] = '>';
  uri[n + 2] = '\0';
  return SipParseUri(uri, user, kTok, host, kTok, port);
}

// The value of a header line: the text after its first ':'; null without one.
const char* ValueOf(const char* line) {
  const char* colon = SipFindChar(line, ':');
  return colon == nullptr ? nullptr : colon + 1;
}

}  // namespace

// ---- free readers ----

int SipParseUri(const char* text, char* user, size_t userSize, char* host, size_t hostSize, uint16_t* port) {
  if (text == nullptr || host == nullptr || hostSize == 0 || port == nullptr) return -1;
  const char* s = SipStrStrNoCase(text, "sip:");
  if (s == nullptr) return -1;
  char u[kTok];
  char h[kTok];
  uint16_t pt = 0;
  if (UriForms(s, u, h, &pt) != 0) return -1;
  if (!FitsIn(h, hostSize) || (user != nullptr && !FitsIn(u, userSize))) return -1;
  if (user != nullptr) std::strcpy(user, u);
  std::strcpy(host, h);
  *port = pt;
  return 0;
}

int SipParseNameAddr(const char* text, char* displayName, size_t displaySize, char* addrSpec,
                     size_t addrSize) {
  if (text == nullptr || displayName == nullptr || displaySize == 0 || addrSpec == nullptr || addrSize == 0)
    return -1;
  char d[kTok];
  char a[kTok];
  const char* quote = SipFindChar(text, '"');
  if (quote != nullptr) {
    Tok t{};
    if (quote[1] == '"') {
      // Two quotes side by side are an empty name; the address follows them. Both builds read
      // it so: an empty quoted name is a valid display name, and reading past it would refuse
      // or misread the header.
      d[0] = '\0';
      t = {TokEnd::kDelim, quote + 2};
    } else {
      t = TakeToken(quote, '"', d, kTok);
    }
    if (t.end != TokEnd::kDelim) return -1;
    const char* lt = SipFindChar(t.next, '<');
    if (lt == nullptr) return -1;
    Tok ta = TakeToken(lt + 1, '>', a, kTok);
    if (ta.end == TokEnd::kTooLong) return -1;
    if (ta.end != TokEnd::kDelim) {
      displayName[0] = addrSpec[0] = '\0';
      return -1;
    }
    if (!FitsIn(d, displaySize) || !FitsIn(a, addrSize)) return -1;
    std::strcpy(displayName, d);
    std::strcpy(addrSpec, a);
    return 0;
  }
  const char* p = SkipBlanks(text);
  if (*p == '\0') {
    displayName[0] = addrSpec[0] = '\0';
    return -1;
  }
  const char* lt = SipFindChar(p, '<');
  if (lt == nullptr) {
    Tok t = TakeToken(p, ';', a, kTok);
    if (t.end == TokEnd::kTooLong || !FitsIn(a, addrSize)) return -1;
    displayName[0] = '\0';
    std::strcpy(addrSpec, a);
    return 0;
  }
  const size_t dlen = static_cast<size_t>(lt - p);
  if (dlen >= kTok) return -1;
  Tok ta = TakeToken(lt + 1, '>', a, kTok);
  if (ta.end == TokEnd::kTooLong) return -1;
  if (ta.end != TokEnd::kDelim) {
    displayName[0] = addrSpec[0] = '\0';
    return -1;
  }
  if (dlen >= displaySize || !FitsIn(a, addrSize)) return -1;
  std::memcpy(displayName, p, dlen);
  displayName[dlen] = '\0';
  std::strcpy(addrSpec, a);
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

namespace {

// A status line is read only with a status code of exactly three digits, 100 to 699.
bool StatusCodeOf(const char* line, int32_t* code) {
  const char* p = SipFindChar(line, ' ');
  if (p == nullptr) return false;
  p = SkipBlanks(p);
  if (!(p[0] >= '1' && p[0] <= '6' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9')) return false;
  if (p[3] != '\0' && p[3] != ' ') return false;
  *code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  return true;
}

bool Starts(const char* line, const char* word) { return std::strncmp(line, word, std::strlen(word)) == 0; }

}  // namespace

CSipEvt* CSipParser::Parse(const char* text) {
  char line[kMaxLine + 1];
  if (text == nullptr) return nullptr;
  SetText(text, line);
  CSipEvt* msg = nullptr;
  int32_t status = 0;
  if (Starts(line, "SIP/2.0")) {
    if (StatusCodeOf(line, &status)) msg = new CSipRespEvt();
  } else if (Starts(line, "INVITE")) {
    msg = new CSipInviteEvt();
  } else if (Starts(line, "ACK")) {
    msg = new CSipAckEvt();
  } else if (Starts(line, "BYE")) {
    msg = new CSipByeEvt();
  } else if (Starts(line, "CANCEL")) {
    msg = new CSipCancelEvt();
  } else if (Starts(line, "REGISTER")) {
    msg = new CSipRegisterEvt();
  } else if (Starts(line, "OPTIONS")) {
    msg = new CSipOptionsEvt();
  } else if (Starts(line, "INFO")) {
    msg = new CSipInfoEvt();
  } else if (Starts(line, "SUBSCRIBE")) {
    msg = new CSipSubScribeEvt();
  }
  if (msg == nullptr) {
    SipLogF("Unknow SIP Evt! ->\n%s\n", line);
    m_pCursor = nullptr;
    return nullptr;
  }
  msg->SetParser(this);
  msg->ParseHeaderLine(line);
  while (ReadLine(line) == 0) {
    if (line[0] != '\0') {
      msg->ParseHeaderLine(line);
    } else {
      msg->m_bInBody = 1;
    }
  }
  msg->ResolveAddressHeaders();
  m_pCursor = nullptr;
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
// holds "sip:".
int CSipParser::ParseNameAddrHeader(const char* line, const char* nameAddrError, const char* uriError,
                                    CAString& userOut, CAString& hostOut, CAString& displayOut,
                                    CAString& uriOut, CAString& uriParamOut) {
  const char* value = ValueOf(line);
  char display[kTok];
  char addr[kTok];
  char user[kTok];
  char host[kTok];
  uint16_t port = 0;
  if (value == nullptr || SipParseNameAddr(value, display, sizeof display, addr, sizeof addr) != 0) {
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
  const char* lt = SipFindChar(value, '<');
  Tok t = lt != nullptr ? TakeToken(lt + 1, '>', m_Token, kTok) : TakeToken(value, ';', m_Token, kTok);
  char user[kTok];
  char host[kTok];
  uint16_t port = 0;
  if (t.end == TokEnd::kTooLong || SipParseUri(m_Token, user, sizeof user, host, sizeof host, &port) != 0) {
    SipLog("Parse error in ConatctHf1\n");
    return -1;
  }
  msg->m_ContactUser = user;
  msg->m_ContactHost = host;
  msg->m_ContactPort = port;
  char display[kTok];
  char addr[kTok];
  if (SipParseNameAddr(m_Token, display, sizeof display, addr, sizeof addr) != 0) {
    SipLog("Parse error in ConatctHf1\n");
    return -1;
  }
  msg->m_ContactDisplayName = display;
  msg->m_ContactDisplayName.TrimRight();
  msg->m_ContactUri = addr;
  if (const char* e = SipStrStrNoCase(value, "expires=")) {
    TakeToken(e, ';', m_Token, kTok);
    msg->m_Expires = SipAtoi(m_Token);
  }
  if (const char* tr = SipStrStrNoCase(value, "transport=")) {
    TakeToken(tr, ';', '>', m_Token, kTok);
    for (char* c = m_Token; *c != '\0'; ++c) {
      if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    }
    msg->m_ContactIsTcp = std::strcmp(m_Token, "tcp") == 0 ? 1 : 0;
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
  char line[kMaxLine + 1];
  while (ReadLine(line) == 0) {
    if (line[0] != 'a' && line[0] != 'c') break;
    if (SipStrStrNoCase(line, "a=rtpmap") == nullptr) continue;
    const char* colon = SipFindChar(line, ':');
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
