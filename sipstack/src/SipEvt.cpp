/*
 * Represents SIP messages as CSipEvt plus one subclass per request method and a response class,
 * each of which reads itself from header lines and writes itself back as text. Reading goes line
 * by line through ParseHeaderLine: ParseBodyLine diverts body lines, and ParseHeader dispatches on
 * the header id. Each subclass takes its start line and its own headers first and passes the rest
 * to the base class, which keeps unknown headers as extra headers. To, From and Contact lines are
 * kept whole and are split into parts only by ResolveAddressHeaders, which prefers the matched
 * call's stored parties (under the call's lock) and otherwise asks the parser. Writing runs
 * BuildText: each class picks its header writers and their order, shares WriteCommonHeaders, and
 * ends with a body or a zero Content-Length.
 */
#include "SipEvt.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "ASyncObj.h"
#include "SipBodies.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "SipWrite.h"

namespace {

// Set by SetSipCallDirectory and read without a lock. While it is null, the local address is taken
// as 0, no call is looked up, and the Contact route entry is always considered.
ISipCallDirectory* g_directory = nullptr;

using KW = CAString CSipKeywordTbl::*;

// "Name: " with the name from the keyword table.
void Head(CAString& text, KW member, const char* fallback) {
  // The header name comes from SipWord with the keyword-table member and the fallback text; the
  // separator is looked up the same way.
  text += SipWord(member, fallback);
  text += SipWord(&CSipKeywordTbl::separator, ": ");
}

void Crlf(CAString& text) { text += "\r\n"; }

// A To or From line: [quoted display name] <uri[;params]>[;tag=...]; nothing without a URI.
void WriteNameAddr(CAString& text, KW member, const char* fallback, const CAString& display,
                   const CAString& uri, const CAString& uriParam, const CAString& tag) {
  // With no URI, no line is written at all, not even the header name. Otherwise the line is the
  // name, the quoted display name and a blank when there is one, then <uri;param>, then ;tag=value
  // when a tag is set.
  if (uri.IsEmpty()) return;
  Head(text, member, fallback);
  if (!display.IsEmpty()) {
    SipAppendQuoted(text, display);
    text += " <";
  } else {
    text += '<';
  }
  SipAppendClean(text, uri);
  if (!uriParam.IsEmpty()) {
    text += ';';
    SipAppendClean(text, uriParam);
  }
  text += '>';
  if (!tag.IsEmpty()) {
    text += ";tag=";
    SipAppendClean(text, tag);
  }
  Crlf(text);
}

// A line "<prefix><value>" with the value cleaned of line breaks.
void Line(CAString& text, const char* prefix, const CAString& value) {
  text += prefix;
  SipAppendClean(text, value);
  Crlf(text);
}

void QuotedValue(CAString& text, const CAString& value) {
  text += '"';
  SipAppendClean(text, value);
  text += '"';
}

// Returns the text just after the first colon, or null when the line has none. With skipBlanks,
// spaces and tabs after the colon are skipped as well.
const char* HeaderValue(const char* line, bool skipBlanks) {
  // The colon ends a short name: a plain loop finds it.
  const char* colon = line;
  while (*colon != '\0' && *colon != ':') ++colon;
  if (*colon == '\0') return nullptr;
  const char* v = colon + 1;
  if (skipBlanks) {
    while (*v == ' ' || *v == '\t') ++v;
  }
  return v;
}


bool Starts(const char* line, const char* word) { return SipStartsWith(line, word); }

// A 32-bit CSeq read as the 32-bit unsigned reader of the original platform read it: leading
// white space and a sign allowed, the digits up to the first other character, 0xFFFFFFFF on
// overflow, a minus sign negating modulo 2^32.
uint32_t ParseCSeqNumber(const char* text) {
  // Examples: "12abc" gives 12; "-5" gives 0u - 5 = 4294967291; "4294967296" overflows and gives
  // 0xFFFFFFFF, even when a minus sign comes before it.
  size_t i = 0;
  while (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')) ++i;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      // Clamping at every step keeps value*10 from overflowing the 64-bit accumulator however many
      // digits follow.
      value = 0xFFFFFFFFull;
    }
  }
  if (overflow) return 0xFFFFFFFFu;
  const uint32_t v = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - v) : v;
}

// The first two blank-separated tokens of a value (each cut to the token buffer).
void TwoTokens(const char* value, char* first, char* second, size_t size) {
  // Both buffers are emptied first, so callers can test first[0] and second[0] when the value
  // holds fewer than two tokens.
  first[0] = second[0] = '\0';
  const char* next = SipGetToken(value, ' ', first, size);
  // The second token is read only when something follows the first.
  if (next != nullptr && *next != '\0') SipGetToken(next, ' ', second, size);
}

}  // namespace

void SetSipCallDirectory(ISipCallDirectory* directory) { g_directory = directory; }
ISipCallDirectory* GetSipCallDirectory() { return g_directory; }

void SipStrList::Append(const char* s) {
  // A default element is added first and then assigned, so the list holds its own CAString copy of
  // `s`.
  items_.emplace_back();
  items_.back() = s;
}

// ---- construction ----

CSipEvt::CSipEvt() : m_ContactPort(htons(5060)) {}

// The message owns whatever body CreateSdpBody or a subclass stored in m_pBody.
CSipEvt::~CSipEvt() { delete m_pBody; }

// strlen is applied to `text`, so it must not be null here.
void CSipEvt::Keep(CAString& field, const char* text) { Keep(field, text, std::strlen(text)); }

// The tag is searched only in the part after the first colon, and its length comes from the line's
// stored length minus the offset of that part. With no colon or no tag parameter, Keep receives a
// null pointer and a length of 0.
void CSipEvt::KeepTag(CAString& field, const CAString& line) {
  size_t n = 0;
  const char* text = line.GetBuffer();
  const char* value = HeaderValue(text, false);
  const char* tag = value != nullptr
                        ? SipHeaderParamSpan(value, line.GetLength() - static_cast<size_t>(value - text), "tag", 3, &n)
                        : nullptr;
  Keep(field, tag, tag != nullptr ? n : 0);
}

// `addr` is taken as an s_addr value, that is, in network order. buf starts zeroed, so if
// inet_ntop fails m_SrcAddrText becomes empty.
void CSipEvt::SetSrcAddr(uint32_t addr) {
  m_SrcAddr = addr;
  in_addr a{};
  a.s_addr = addr;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  m_SrcAddrText = buf;
}

void CSipEvt::SetParser(CSipParser* parser) {
  m_pParser = parser;
  // A body created earlier picks up the new parser too, so the headers and the SDP are read with
  // the same parser.
  if (CSipSdp* sdp = GetSdp()) sdp->SetParser(parser);
}

void CSipEvt::CreateSdpBody() {
  // A second Content-Type of SDP keeps the existing body rather than replacing it. The body
  // allocates from the message's arena and gets the parser before it is stored.
  if (m_pBody != nullptr) return;
  auto* sdp = new CSipSdp(&m_Arena);
  sdp->SetParser(m_pParser);
  m_pBody = sdp;
}

// Null when there is no body or the body is of another type.
CSipSdp* CSipEvt::GetSdp() const { return dynamic_cast<CSipSdp*>(m_pBody); }

void CSipEvt::AddExtraHeaders(const SipHeaderList* list) {
  if (list == nullptr) return;
  ExtraHeaders()->Append(*list);
}

// Covers both status codes and method event codes, because responses use it for their reason
// phrase and for the method in their CSeq line. Any other code yields "Invalid Evt Code".
const char* CSipEvt::SipCodeText(int code) {
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 481: return "Call/Transaction Does Not Exist";
    case 486: return "Busy Here";
    case 487: return "Request Cancelled";
    case 488: return "Not Acceptable Here";
    case 491: return "Request Pending";
    case 503: return "Service Unavailable";
    case 603: return "Decline";
    case SIP_EVT_INVITE: return "INVITE";
    case SIP_EVT_ACK: return "ACK";
    case SIP_EVT_OPTIONS: return "OPTIONS";
    case SIP_EVT_BYE: return "BYE";
    case SIP_EVT_CANCEL: return "CANCEL";
    case SIP_EVT_REGISTER: return "REGISTER";
    case SIP_EVT_INFO: return "INFO";
    case SIP_EVT_SUBSCRIBE: return "SUBSCRIBE";
    default: return "Invalid Evt Code";
  }
}

// ---- header writers ----

void CSipEvt::WriteTo(CAString& text) {
  WriteNameAddr(text, &CSipKeywordTbl::to, "To", m_ToDisplayName, m_ToUri, m_ToUriParam, m_ToTag);
}

void CSipEvt::WriteFrom(CAString& text) {
  WriteNameAddr(text, &CSipKeywordTbl::from, "From", m_FromDisplayName, m_FromUri, m_FromUriParam,
                m_FromTag);
}

void CSipEvt::WriteFromLoopbackMaster(CAString& text) {
  // Written only when the source and destination addresses are equal; ResolveAddressHeaders sets
  // the destination to the directory's local address.
  if (m_SrcAddr != m_DstAddr) return;
  Head(text, &CSipKeywordTbl::fromLoopbackMaster, "FromLoopbackMaster");
  text += m_LoopbackMaster != 0 ? "Yes" : "No";
  Crlf(text);
}

void CSipEvt::WriteCallId(CAString& text) { Line(text, "Call-ID: ", m_CallId); }

void CSipEvt::WriteVia(CAString& text) {
  // One line per kept Via, in the order received, so a reply repeats them unchanged.
  for (const CAString& v : m_ViaList) Line(text, "Via: ", v);
}

void CSipEvt::WriteRoute(CAString& text) {
  for (const CAString& v : m_RouteSet) Line(text, "Route: ", v);
}

void CSipEvt::WriteRecordRoute(CAString& text) {
  for (const CAString& v : m_RecordRoute) Line(text, "Record-Route: ", v);
}

void CSipEvt::WriteUserAgent(CAString& text) {
  // The received User-Agent only decides whether the line appears; the value written is the
  // keyword table's user-agent word, not the received text.
  if (m_UserAgent.IsEmpty()) return;
  Head(text, &CSipKeywordTbl::userAgent, "User-Agent");
  text += SipWord(&CSipKeywordTbl::userAgentValue, "Norvane IP Phone 0.1");
  Crlf(text);
}

void CSipEvt::WriteMaxForwards(CAString& text) {
  // Always written, even while m_MaxForwards keeps its default.
  text += "Max-Forwards: ";
  SipAppendUint(text, m_MaxForwards);
  Crlf(text);
}

void CSipEvt::WriteUserSpecific(CAString& text) {
  if (m_UserSpecific.IsEmpty()) return;
  Head(text, &CSipKeywordTbl::userSpecific, "UserSpecific");
  SipAppendClean(text, m_UserSpecific);
  Crlf(text);
}

void CSipEvt::WriteAllow(CAString& text) {
  // Example: the INVITE and BYE bits with SIP_ALLOW_PRESENT give "Allow: INVITE,BYE". The order is
  // fixed by kBits, not by the order in which the bits were received.
  if ((m_AllowBits & SIP_ALLOW_PRESENT) == 0) return;
  Head(text, &CSipKeywordTbl::allow, "Allow");
  static const struct {
    uint32_t bit;
    KW word;
    const char* fallback;
  } kBits[] = {{SIP_ALLOW_INVITE, &CSipKeywordTbl::invite, "INVITE"},
               {SIP_ALLOW_ACK, &CSipKeywordTbl::ack, "ACK"},
               {SIP_ALLOW_BYE, &CSipKeywordTbl::bye, "BYE"},
               {SIP_ALLOW_CANCEL, &CSipKeywordTbl::cancel, "CANCEL"},
               {SIP_ALLOW_INFO, &CSipKeywordTbl::info, "INFO"},
               {SIP_ALLOW_REFER, &CSipKeywordTbl::refer, "REFER"},
               {SIP_ALLOW_NOTIFY, &CSipKeywordTbl::notify, "NOTIFY"},
               {SIP_ALLOW_SUBSCRIBE, &CSipKeywordTbl::subscribe, "SUBSCRIBE"}};
  bool first = true;
  for (const auto& b : kBits) {
    if ((m_AllowBits & b.bit) == 0) continue;
    if (!first) text += ',';
    text += SipWord(b.word, b.fallback);
    first = false;
  }
  Crlf(text);
}

void CSipEvt::WriteContact(CAString& text) {
  if (m_ContactUri.IsEmpty()) return;
  Head(text, &CSipKeywordTbl::contact, "Contact");
  // The display name is written cleaned but unquoted, with no blank before '<'.
  if (!m_ContactDisplayName.IsEmpty()) {
    SipAppendClean(text, m_ContactDisplayName);
    text += '<';
    SipAppendClean(text, m_ContactUri);
    text += '>';
  } else {
    SipAppendClean(text, m_ContactUri);
  }
  Crlf(text);
}

void CSipEvt::WriteExpires(CAString& text) {
  // -1 stands for "no Expires": the line is left out entirely.
  if (m_Expires == -1) return;
  Head(text, &CSipKeywordTbl::expires, "Expires");
  SipAppendInt(text, m_Expires);
  Crlf(text);
}

namespace {

void WriteChallenge(CAString& text, const CSipEvt& m) {
  // Only realm, nonce and a fixed algorithm are written, so a challenge sent from here never
  // offers qop or opaque. A stale challenge is added as an extra header by SipAddChallenge
  // instead.
  text += ": Digest realm=";
  QuotedValue(text, m.m_Realm);
  text += ",nonce=";
  QuotedValue(text, m.m_Nonce);
  text += ",algorithm=MD5\r\n";
}

void WriteCredentials(CAString& text, const CSipEvt& m) {
  text += ": Digest username=";
  QuotedValue(text, m.m_Username);
  text += ",realm=";
  QuotedValue(text, m.m_Realm);
  text += ",nonce=";
  QuotedValue(text, m.m_Nonce);
  text += ",response=";
  QuotedValue(text, m.m_Response);
  // opaque is echoed only when the challenge carried one.
  if (!m.m_Opaque.IsEmpty()) {
    text += ",opaque=";
    QuotedValue(text, m.m_Opaque);
  }
  // cnonce, nc and qop appear only together with a qop. nc and qop are written unquoted, and the
  // URI comes last.
  if (!m.m_Qop.IsEmpty()) {
    text += ",cnonce=";
    QuotedValue(text, m.m_CNonce);
    text += ",nc=";
    SipAppendClean(text, m.m_NC);
    text += ",qop=";
    SipAppendClean(text, m.m_Qop);
  }
  text += ",uri=";
  QuotedValue(text, m.m_DigestUri);
  text += ",algorithm=MD5\r\n";
}

}  // namespace

void CSipEvt::WriteWwwAuthenticate(CAString& text) {
  // The flag set when parsing or by SipAddChallenge decides whether the header is written; the
  // fields alone do not.
  if (m_bWwwAuthenticate == 0) return;
  text += SipWord(&CSipKeywordTbl::wwwAuthenticate, "WWW-Authenticate");
  WriteChallenge(text, *this);
}

void CSipEvt::WriteProxyAuthenticate(CAString& text) {
  if (m_bProxyAuthenticate == 0) return;
  text += SipWord(&CSipKeywordTbl::proxyAuthenticate, "Proxy-Authenticate");
  WriteChallenge(text, *this);
}

void CSipEvt::WriteAuthorization(CAString& text) {
  if (m_bAuthorization == 0) return;
  text += SipWord(&CSipKeywordTbl::authorization, "Authorization");
  WriteCredentials(text, *this);
}

void CSipEvt::WriteProxyAuthorization(CAString& text) {
  if (m_bProxyAuthorization == 0) return;
  text += SipWord(&CSipKeywordTbl::proxyAuthorization, "Proxy-Authorization");
  WriteCredentials(text, *this);
}

void CSipEvt::WriteCSeq(CAString& text, const char* method) {
  text += "CSeq: ";
  SipAppendUint(text, m_CSeq);
  text += ' ';
  // The method is written as given, without cleaning.
  text += method;
  Crlf(text);
}

void CSipEvt::WriteRequestLine(CAString& text, const char* method) {
  text += method;
  text += ' ';
  SipAppendClean(text, m_RequestUri);
  text += ' ';
  text += SipWord(&CSipKeywordTbl::sipVersion, "SIP/2.0");
  Crlf(text);
}

void CSipEvt::WriteNoBody(CAString& text) {
  Head(text, &CSipKeywordTbl::contentLength, "Content-Length");
  // Content-Length 0 followed by the empty line that ends the headers.
  text += "0\r\n\r\n";
}

void CSipEvt::WriteBody(CAString& text) {
  // When a body is present, its Build writes everything from here on.
  if (m_pBody != nullptr) {
    m_pBody->Build(text);
  } else {
    WriteNoBody(text);
  }
}

void CSipEvt::WriteCommonHeaders(CAString& text) {
  WriteTo(text);
  WriteFrom(text);
  // The common headers always come in this order; the extra headers follow the fixed ones.
  WriteFromLoopbackMaster(text);
  WriteCallId(text);
  WriteVia(text);
  WriteRoute(text);
  WriteRecordRoute(text);
  WriteUserAgent(text);
  WriteMaxForwards(text);
  WriteUserSpecific(text);
  if (m_pExtraHeaders != nullptr) {
    for (const sSipHeaderEntry& e : m_pExtraHeaders->Entries()) {
      // A name that began with blanks would be read back as part of the header before it.
      const char* name = e.name;
      while (*name == ' ' || *name == '\t') ++name;
      // The message's length is written with its body: a kept header read back as another
      // length (":l: 9" is kept as "l") would frame the message wrongly.
      size_t n = std::strlen(name);
      while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t')) --n;
      // The name is compared with blanks trimmed on both sides, so " Content-Length " is dropped
      // like any other length header.
      if (SipHeaderIdOf(name, n) == SipHeaderId::kContentLength) continue;
      // The name is written from its first non-blank character; trailing blanks were trimmed only
      // for the comparison above.
      SipAppendClean(text, name);
      text += ": ";
      SipAppendClean(text, e.value);
      Crlf(text);
    }
  }
}

void CSipEvt::BuildText(CAString& text) {
  // A message of the base class has no method of its own; it writes its headers only.
  text.Reserve(1000);
  WriteCommonHeaders(text);
  WriteBody(text);
}

// ---- matching and replies ----

bool CSipEvt::BelongsToCall(CSipCallLink* call) {
  // A request belongs to a call when its Call-ID matches and its From tag equals the call's remote
  // tag; a call with no remote tag yet matches no request.
  if (call == nullptr) return false;
  if (m_CallId != call->LinkCallId()) return false;
  if (!call->LinkRemoteTagSet()) return false;
  return m_FromTag == call->LinkRemoteTag();
}

bool CSipEvt::MatchesDeadCall(const CSipDeadCallRec* rec) {
  if (rec == nullptr) return false;
  if (m_CallId != rec->m_CallId) return false;
  // The presence of a tag must agree first. Example: a record without a tag matches only a message
  // whose From tag is empty, and then the two empty tags compare equal.
  if (rec->m_bHasTag != !m_FromTag.IsEmpty()) return false;
  return m_FromTag == rec->m_Tag;
}

const char* CSipEvt::GetReplyHost() {
  // For one fixed From user name the reply goes to the packet's source address; otherwise it goes
  // to the Contact host, falling back to the From host.
  if (m_FromUser == "VexaWeb") return m_SrcAddrText.GetBuffer();
  if (!m_ContactHost.IsEmpty()) return m_ContactHost.GetBuffer();
  return m_FromHost.GetBuffer();
}

uint16_t CSipEvt::GetReplyPort() const {
  // The same From user name selects the packet's source port; every other message replies to the
  // Contact port, 5060 in network order unless a Contact set it.
  if (m_FromUser == "VexaWeb") return m_SrcPort;
  return m_ContactPort;
}

void CSipEvt::BuildRouteSet(CSipCallLink* call) {
  if (call == nullptr) return;
  const SipStrList& rr = call->LinkRecordRoute();
  // An empty Record-Route leaves the call's route set as it was. Otherwise the route set is
  // rebuilt from the Record-Route entries in their received order, then the Contact entry is
  // added.
  if (rr.IsEmpty()) return;
  SipStrList& routes = call->LinkRouteSet();
  routes.Clear();
  for (const CAString& v : rr) routes.Append(v);
  AppendContactRoute(call, routes);
}

// The entry the route set ends with unless the standard route set is on: the peer's Contact with
// "lr". Without a known Contact there is no such entry (an empty one would make every later
// request carry "Route: <;lr>").
void CSipEvt::AppendContactRoute(CSipCallLink* call, SipStrList& routes) {
  if (g_directory != nullptr && g_directory->GetStdRouteSet()) return;
  uint16_t port = 0;
  SipPartyView contact = call->LinkContact(&port);
  if (contact.uri == nullptr || contact.uri->IsEmpty()) return;
  CAString entry;
  entry = "<";
  entry += *contact.uri;
  entry += ";lr>";
  routes.Append(entry);
}

// ---- address resolution ----

void CSipEvt::ResolveAddressHeaders() {
  // Both values are recomputed on every call, so running this again after the directory changes
  // picks up the new address and call.
  m_DstAddr = g_directory != nullptr ? g_directory->LocalAddr() : 0;
  m_pCall = g_directory != nullptr ? g_directory->FindCall(this) : nullptr;
  // Once a call is found, its stored parties replace the parsed ones, and the parser is not
  // consulted for any of the three headers.
  if (m_pCall != nullptr) {
    // Owner threads may change the call's parties meanwhile; they do so under the call's lock.
    CAAutoLock lock(m_pCall->LinkLock());
    if (m_bFromSeen) TakeFromFromCall();
    if (m_bToSeen) TakeToFromCall();
    if (m_bContactSeen) TakeContactFromCall();
    return;
  }
  // Without a call or a parser, the kept lines stay unparsed and the From tag is the one taken
  // while parsing.
  if (m_pParser == nullptr) return;
  // The lines were kept whole from the packet: their lengths are known.
  if (m_bFromSeen && m_pParser->ParseFrom(this, m_FromLine.GetBuffer(), m_FromLine.GetLength()) == -1) {
    SipLog("Err Parse From Hf!\n");
  }
  if (m_bToSeen && m_pParser->ParseTo(this, m_ToLine.GetBuffer(), m_ToLine.GetLength()) == -1) {
    SipLog("Err Parse To Hf!\n");
  }
  // The To tag as the request or response carries it: a stateless answer repeats it.
  if (m_bToSeen) KeepTag(m_ToTag, m_ToLine);
  if (m_bContactSeen && m_pParser->ParseContact(this, m_ContactLine.GetBuffer(), m_ContactLine.GetLength()) == -1) {
    SipLog("Err Parse Contact Hf!\n");
  }
}

namespace {

void CopyParty(const SipPartyView& v, CAString& display, CAString& uri, CAString& user, CAString& host) {
  // Null parts leave their fields as they were; the host is copied in every case.
  if (v.displayName != nullptr) display = *v.displayName;
  if (v.uri != nullptr) uri = *v.uri;
  if (v.user != nullptr) user = *v.user;
  host = v.host;
}

}  // namespace

void CSipEvt::TakeFromFromCall() {
  // For a request from the peer, From is the call's remote party and To its local party; the
  // response class swaps the two.
  CopyParty(m_pCall->LinkRemoteParty(), m_FromDisplayName, m_FromUri, m_FromUser, m_FromHost);
  // Otherwise the tag stays as the From header gave it.
  if (m_pCall->LinkRemoteTagSet()) m_FromTag = m_pCall->LinkRemoteTag();
}

void CSipEvt::TakeToFromCall() {
  // While the call reports overlap receiving, the To parts are re-read from the kept line instead
  // of being taken from the call. The call's lock is held throughout.
  if (m_pCall->IsOverlapReceiving()) {
    if (m_pParser != nullptr) m_pParser->ParseTo(this, m_ToLine.GetBuffer());
    return;
  }
  CopyParty(m_pCall->LinkLocalParty(), m_ToDisplayName, m_ToUri, m_ToUser, m_ToHost);
  // The local tag wins once the call has one; before that, the tag from the message's own To line
  // is kept.
  if (m_pCall->LinkLocalTagSet()) {
    m_ToTag = m_pCall->LinkLocalTag();
  } else {
    KeepTag(m_ToTag, m_ToLine);
  }
}

void CSipEvt::TakeContactFromCall() {
  if (m_pCall->LinkContactCached()) {
    // Starts at 5060 in network order, so a cached Contact that reports no port still gets the
    // default.
    uint16_t port = htons(5060);
    SipPartyView c = m_pCall->LinkContact(&port);
    CopyParty(c, m_ContactDisplayName, m_ContactUri, m_ContactUser, m_ContactHost);
    m_ContactPort = port;
    return;
  }
  // Without a cached Contact, the kept line is parsed here; any result other than 0, or a missing
  // parser, is logged.
  if (m_pParser == nullptr || m_pParser->ParseContact(this, m_ContactLine.GetBuffer()) != 0) {
    SipLog("Err Parse Contact Hf2!\n");
  }
}

// ---- reading header lines ----

int CSipEvt::ParseBodyLine(const char* line) {
  // Returns 1 while still in the headers, so ParseHeaderLine goes on to ParseHeader. In the body,
  // an SDP line the body reports as 1 is turned into 0 so the caller treats it as consumed; other
  // results pass through. Body lines with no SDP body are dropped.
  if (m_bInBody == 0) return 1;
  if (m_bSdpBody != 0 && m_pBody != nullptr) {
    const int r = m_pBody->Parse(line);
    return r == 1 ? 0 : r;
  }
  return 0;
}

void CSipEvt::ParseRequestLine(const char* line, const char* method) {
  // The method is found without regard to case, anywhere in the line. The URI runs from the next
  // character after the blanks up to the next space or the end. Example: "INVITE sip:100@h
  // SIP/2.0" keeps "sip:100@h".
  const char* p = SipStrStrNoCase(line, method);
  if (p == nullptr) {
    SipLog("Parse URI err!");
    return;
  }
  p = SipSkipChar(p, ' ');
  if (p == nullptr) {
    SipLog("Parse URI err1!");
    return;
  }
  const char* end = std::strchr(p, ' ');
  Keep(m_RequestUri, p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
}

void CSipEvt::ParseDigest(const char* line) {
  // Serves both challenges and credentials. Example: Digest realm="r", nonce="n", qop="auth" sets
  // m_Realm, m_Nonce and m_Qop. The scheme word is required but its text is not checked.
  const char* v = HeaderValue(line, true);
  if (v == nullptr) return;
  // The scheme word.
  const char* p = v;
  while (*p != '\0' && *p != ' ') ++p;
  const char* rest = SipSkipChar(p, ' ');
  if (p == v || rest == nullptr) {
    SipLog("Parse Err! in Digest!\n");
    return;
  }
  p = rest;
  static const struct {
    const char* name;
    size_t nameLen;
    CAString CSipEvt::*field;
  } kParams[] = {{"realm", 5, &CSipEvt::m_Realm},     {"domain", 6, &CSipEvt::m_Domain},
                 {"nonce", 5, &CSipEvt::m_Nonce},     {"opaque", 6, &CSipEvt::m_Opaque},
                 {"username", 8, &CSipEvt::m_Username}, {"response", 8, &CSipEvt::m_Response},
                 {"uri", 3, &CSipEvt::m_DigestUri},   {"qop", 3, &CSipEvt::m_Qop},
                 {"cnonce", 6, &CSipEvt::m_CNonce},   {"nc", 2, &CSipEvt::m_NC}};
  // auth-param = token "=" ( token / quoted-string ), separated by commas.
  for (;;) {
    while (*p == ' ' || *p == ',') ++p;
    // The end of the line ends the parse; fields already set stay set.
    if (*p == '\0') return;
    const char* name = p;
    while (*p != '\0' && *p != '=' && *p != ',') ++p;
    if (*p != '=') {
      if (*p == ',') continue;  // a bare word without a value
      // A name that runs to the end of the line with no '=' ends the parse.
      return;
    }
    size_t nameLen = static_cast<size_t>(p - name);
    while (nameLen > 0 && name[nameLen - 1] == ' ') --nameLen;
    ++p;
    while (*p == ' ') ++p;
    // The value: unquoted into a work string that keeps its room, or a span of the line.
    thread_local std::string unq;
    const char* value = nullptr;
    size_t valueLen = 0;
    if (*p == '"') {
      ++p;
      unq.clear();
      while (*p != '\0' && *p != '"') {
        // A run of plain characters at once, then an escaped character on its own.
        const char* run = p;
        while (*p != '\0' && *p != '"' && *p != '\\') ++p;
        unq.append(run, static_cast<size_t>(p - run));
        if (*p != '\\') break;
        // A backslash takes the next character literally. Example: "a\"b" gives a"b. A trailing
        // backslash is kept itself, and the quote that follows is then missing.
        if (p[1] != '\0') ++p;
        unq += *p++;
      }
      if (*p != '"') return;  // unterminated quoted string
      ++p;
      value = unq.c_str();
      valueLen = unq.size();
    } else {
      const char* vs = p;
      while (*p != '\0' && *p != ',') ++p;
      const char* ve = p;
      while (ve > vs && ve[-1] == ' ') --ve;
      value = vs;
      valueLen = static_cast<size_t>(ve - vs);
    }
    while (*p != '\0' && *p != ',') ++p;  // anything after a quoted value
    if (nameLen == 0) continue;
    for (const auto& param : kParams) {
      // The name's characters up to nameLen hold no terminator: a prefix test within them.
      if (param.nameLen <= nameLen && SipStartsWith(name, param.name)) {
        // Example: "auth-int, auth" becomes "auth", while "auth-int, auth-conf" is kept whole as
        // received.
        if (param.field == &CSipEvt::m_Qop && std::memchr(value, ',', valueLen) != nullptr) {
          // A list of protections: this stack answers with "auth" when offered.
          std::string list(value, valueLen);
          size_t pos = 0;
          bool hasAuth = false;
          // The test uses <= so the item after a trailing comma is also read; pos then passes the
          // size and the loop ends.
          while (pos <= list.size()) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            std::string item = list.substr(pos, comma - pos);
            while (!item.empty() && item.front() == ' ') item.erase(item.begin());
            while (!item.empty() && item.back() == ' ') item.pop_back();
            if (item == "auth") hasAuth = true;
            pos = comma + 1;
          }
          if (hasAuth) {
            value = "auth";
            valueLen = 4;
          }
        }
        // A value too long for a string is refused and leaves the field empty.
        if (valueLen > CAString::kMaxLength) (this->*param.field).Empty();
        Keep(this->*param.field, value, valueLen);
        break;
      }
    }
  }
}

void CSipEvt::ParseHeaderLine(const char* line) {
  // Only a return of exactly 1 means "still a header line".
  if (ParseBodyLine(line) != 1) return;
  ParseHeader(line, SipHeaderName(line));
}

void CSipEvt::TakeExpires(const char* value, size_t len) {
  // The numeric value is stored even when the text is not plain delta-seconds; m_bBadExpires
  // records that it was not.
  m_Expires = SipAtoi(value);
  if (!SipIsDeltaSeconds(value, len)) m_bBadExpires = 1;
}

void CSipEvt::ParseHeader(const char* line, const SipHeaderName& name) {
  // Header names match whole and without regard to case; blanks may stand before the colon, and
  // a compact form is its letter in either case.
  const char* v = nullptr;
  using H = SipHeaderId;
  if (name.id == H::kTo) {
    // To, From and Contact lines are kept whole with their stored length, so ResolveAddressHeaders
    // can parse them later or replace them from the call.
    m_bToSeen = 1;
    Keep(m_ToLine, line, name.Rest(line));
  } else if (name.id == H::kCSeq) {
    if ((v = name.Value(false)) != nullptr) {
      char first[256], second[256];
      TwoTokens(v, first, second, sizeof first);
      // For a request only the number is used; the method token of the CSeq is ignored.
      if (first[0] != '\0') m_CSeq = ParseCSeqNumber(first);
    }
  } else if (name.id == H::kFromLoopbackMaster) {
    // Only the exact text "Yes" counts as 1; any other value, including "yes", stores 0.
    if ((v = name.Value(true)) != nullptr) m_LoopbackMaster = std::strcmp(v, "Yes") == 0 ? 1 : 0;
  } else if (name.id == H::kFrom) {
    m_bFromSeen = 1;
    Keep(m_FromLine, line, name.Rest(line));
    size_t n = 0;
    const char* value = name.Value(false);
    // The From tag is taken at parse time; ResolveAddressHeaders may later replace it with the
    // call's remote tag.
    const char* tag = value != nullptr ? SipHeaderParamSpan(value, name.Rest(value), "tag", 3, &n) : nullptr;
    Keep(m_FromTag, tag, tag != nullptr ? n : 0);
  } else if (name.id == H::kUserSpecific) {
    if ((v = name.Value(true)) != nullptr) Keep(m_UserSpecific, v, name.Rest(v));
  } else if (name.id == H::kCallId) {
    if ((v = name.Value(true)) != nullptr) Keep(m_CallId, v, name.Rest(v));
  } else if (name.id == H::kAllow || name.id == H::kAllowEvents) {
    if ((v = name.Value(false)) != nullptr) {
      static const struct {
        const char* name;
        size_t nameLen;
        uint32_t bit;
      } kAllow[] = {{"INVITE", 6, SIP_ALLOW_INVITE}, {"ACK", 3, SIP_ALLOW_ACK},
                    {"BYE", 3, SIP_ALLOW_BYE},       {"CANCEL", 6, SIP_ALLOW_CANCEL},
                    {"INFO", 4, SIP_ALLOW_INFO},     {"REFER", 5, SIP_ALLOW_REFER},
                    {"NOTIFY", 6, SIP_ALLOW_NOTIFY}, {"SUBSCRIBE", 9, SIP_ALLOW_SUBSCRIBE}};
      const char* p = v;
      uint32_t bits = 0;
      while (p != nullptr) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        const char* end = std::strchr(p, ',');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        for (const auto& a : kAllow) {
          // Items are matched by prefix against the table, and unknown items are skipped. Example:
          // "INVITE, ACK,BYE" sets three bits. Bits are ORed in, so Allow and Allow-Events headers
          // add up, and a header with no known item leaves m_AllowBits unchanged.
          if (a.nameLen <= n && SipStartsWith(p, a.name)) {
            bits |= a.bit;
            break;
          }
        }
        p = end != nullptr ? end + 1 : nullptr;
      }
      if (bits != 0) m_AllowBits |= bits | SIP_ALLOW_PRESENT;
    }
  } else if (name.id == H::kVia) {
    // Empty Via values are not kept; each other value becomes a new last entry.
    if ((v = name.Value(true)) != nullptr && *v != '\0') Keep(m_ViaList.AppendEmpty(), v, name.Rest(v));
  } else if (name.id == H::kRecordRoute) {
    if ((v = name.Value(false)) != nullptr) {
      // The value goes through m_Work before being handed to the route list parser.
      m_Work = v;
      m_RecordRoute.SipParseRouteList(m_Work);
    }
  } else if (name.id == H::kUserAgent) {
    if ((v = name.Value(true)) != nullptr) Keep(m_UserAgent, v, name.Rest(v));
  } else if (name.id == H::kContact) {
    m_bContactSeen = 1;
    Keep(m_ContactLine, line, name.Rest(line));
  } else if (name.id == H::kContentType) {
    // The media type is compared without regard to case over its 15 characters, so
    // "application/sdp; charset=x" also selects the SDP body.
    if ((v = name.Value(true)) != nullptr && SipStrNCmpNoCase(v, "application/sdp", 15) == 0) {
      m_bSdpBody = 1;
      CreateSdpBody();
    }
  } else if (name.id == H::kContentLength) {
    // The body is everything after the empty line.
  } else if (name.id == H::kAuthorization) {
    // The flag is set before the Digest is parsed, so even a malformed Authorization counts as
    // carrying credentials; SipNonceTable then judges whatever nonce was read.
    m_bAuthorization = 1;
    ParseDigest(line);
  } else if (name.id == H::kProxyAuthorization) {
    m_bProxyAuthorization = 1;
    ParseDigest(line);
  } else if (name.id == H::kExpires) {
    if ((v = name.Value(true)) != nullptr) TakeExpires(v, name.Rest(v));
  } else {
    if (m_pExtraHeaders == nullptr) ExtraHeaders()->Reserve(3);  // a received message carries a few
    m_pExtraHeaders->AddFromText(line);
  }
}

// ---- requests ----

CSipInviteEvt::CSipInviteEvt() { m_EvtCode = SIP_EVT_INVITE; }

void CSipInviteEvt::WriteSendingComplete(CAString& text) {
  // 1 writes nothing, 0 writes "No", and any other value writes "Yes". Since parsing stores 1 for
  // a received "Yes", that value is not written back.
  if (m_SendingComplete == 1) return;
  Head(text, &CSipKeywordTbl::sendingComplete, "SendingComplete");
  text += m_SendingComplete == 0 ? "No" : "Yes";
  Crlf(text);
}

void CSipInviteEvt::WriteDiversion(CAString& text) {
  if (m_Diversion.IsEmpty()) return;
  // The number is written as a tel URI with a fixed no-answer reason, whatever the cause of the
  // diversion.
  text += "Diversion: <tel:";
  SipAppendClean(text, m_Diversion);
  text += "> ;reason=no-answer\r\n";
}

void CSipInviteEvt::BuildText(CAString& text) {
  text.Reserve(1000);
  const char* method = SipWord(&CSipKeywordTbl::invite, "INVITE");
  WriteRequestLine(text, method);
  WriteCSeq(text, method);
  WriteCommonHeaders(text);
  WriteAllow(text);
  WriteSendingComplete(text);
  WriteAuthorization(text);
  WriteProxyAuthorization(text);
  WriteDiversion(text);
  // The session and call-type lines are always written, with empty values when nothing was set.
  Head(text, &CSipKeywordTbl::sessionId, "SessionID");
  SipAppendClean(text, m_SessionID);
  Crlf(text);
  Head(text, &CSipKeywordTbl::keldCallType, "KELDCallType");
  SipAppendClean(text, m_KELDCallType);
  Crlf(text);
  WriteContact(text);
  if (!m_Subject.IsEmpty()) Line(text, "Subject: ", m_Subject);
  WriteBody(text);
}

void CSipInviteEvt::ParseHeader(const char* line, const SipHeaderName& name) {
  // Header names match whole and without regard to case; blanks may stand before the colon, and
  // a compact form is its letter in either case.
  const char* v = nullptr;
  // The start line is recognised only while m_bStartLineSeen is 0 and the line begins with the
  // method; later lines beginning with the same word go to header dispatch.
  if (m_bStartLineSeen == 0 && Starts(line, "INVITE")) {
    ParseRequestLine(line, "INVITE");
  } else if (name.id == SipHeaderId::kSubject) {
    if ((v = name.Value(true)) != nullptr) Keep(m_Subject, v, name.Rest(v));
  } else if (name.id == SipHeaderId::kSendingComplete) {
    if ((v = name.Value(true)) != nullptr) m_SendingComplete = std::strcmp(v, "Yes") == 0 ? 1 : 0;
  } else if (name.id == SipHeaderId::kSessionId) {
    if ((v = name.Value(true)) != nullptr) Keep(m_SessionID, v, name.Rest(v));
  } else if (name.id == SipHeaderId::kKeldCallType) {
    if ((v = name.Value(true)) != nullptr) Keep(m_KELDCallType, v, name.Rest(v));
  } else {
    CSipEvt::ParseHeader(line, name);
  }
}

// Generates the constructor and ParseHeader of a request with no headers of its own: the start
// line is taken, and everything else goes to the base class.
#define SIMPLE_REQUEST(Class, Code, Name)                                \
  Class::Class() { m_EvtCode = Code; }                                   \
  void Class::ParseHeader(const char* line, const SipHeaderName& name) { \
    if (m_bStartLineSeen == 0 && Starts(line, Name)) {                   \
      ParseRequestLine(line, Name);                                      \
    } else {                                                             \
      CSipEvt::ParseHeader(line, name);                                  \
    }                                                                    \
  }

SIMPLE_REQUEST(CSipAckEvt, SIP_EVT_ACK, "ACK")
SIMPLE_REQUEST(CSipByeEvt, SIP_EVT_BYE, "BYE")
SIMPLE_REQUEST(CSipCancelEvt, SIP_EVT_CANCEL, "CANCEL")
SIMPLE_REQUEST(CSipRegisterEvt, SIP_EVT_REGISTER, "REGISTER")
SIMPLE_REQUEST(CSipOptionsEvt, SIP_EVT_OPTIONS, "OPTIONS")
#undef SIMPLE_REQUEST

void CSipAckEvt::BuildText(CAString& text) {
  text.Reserve(1000);
  const char* method = SipWord(&CSipKeywordTbl::ack, "ACK");
  WriteRequestLine(text, method);
  WriteCSeq(text, method);
  WriteCommonHeaders(text);
  WriteBody(text);
}

void CSipByeEvt::BuildText(CAString& text) {
  text.Reserve(1000);
  const char* method = SipWord(&CSipKeywordTbl::bye, "BYE");
  WriteRequestLine(text, method);
  WriteCSeq(text, method);
  WriteCommonHeaders(text);
  WriteContact(text);
  WriteProxyAuthorization(text);
  WriteBody(text);
}

void CSipCancelEvt::BuildText(CAString& text) {
  text.Reserve(1000);
  const char* method = SipWord(&CSipKeywordTbl::cancel, "CANCEL");
  WriteRequestLine(text, method);
  WriteCSeq(text, method);
  WriteCommonHeaders(text);
  WriteBody(text);
}

namespace {

// REGISTER and OPTIONS share one layout: Proxy-Authorization comes before Authorization, and no
// body is ever sent.
void BuildRegisterLike(CSipEvt& m, CAString& text, const char* method) {
  text.Reserve(1000);
  m.WriteRequestLine(text, method);
  m.WriteCSeq(text, method);
  m.WriteCommonHeaders(text);
  m.WriteAllow(text);
  m.WriteContact(text);
  m.WriteProxyAuthorization(text);
  m.WriteAuthorization(text);
  m.WriteExpires(text);
  CSipEvt::WriteNoBody(text);
}

}  // namespace

void CSipRegisterEvt::BuildText(CAString& text) {
  BuildRegisterLike(*this, text, SipWord(&CSipKeywordTbl::registerMethod, "REGISTER"));
}

void CSipOptionsEvt::BuildText(CAString& text) {
  BuildRegisterLike(*this, text, SipWord(&CSipKeywordTbl::options, "OPTIONS"));
}

CSipInfoEvt::CSipInfoEvt() { m_EvtCode = SIP_EVT_INFO; }

CSipInfoEvt::~CSipInfoEvt() { delete m_pDtmfBody; }

CSipDtmfContent* CSipInfoEvt::CreateDtmfBody() {
  if (m_pDtmfBody == nullptr) m_pDtmfBody = new CSipDtmfContent();
  return m_pDtmfBody;
}

int CSipInfoEvt::ParseBodyLine(const char* line) {
  if (m_bInBody == 0) return 1;
  // The same mapping as the base class, but for a DTMF relay body; the base SDP body is never
  // consulted for INFO.
  if (m_bDtmfBody != 0 && m_pDtmfBody != nullptr) {
    const int r = m_pDtmfBody->Parse(line);
    return r == 1 ? 0 : r;
  }
  return 0;
}

void CSipInfoEvt::BuildText(CAString& text) {
  text.Reserve(1000);
  const char* method = SipWord(&CSipKeywordTbl::info, "INFO");
  WriteRequestLine(text, method);
  WriteCSeq(text, method);
  WriteCommonHeaders(text);
  WriteContact(text);
  // The DTMF body stands in for m_pBody, which INFO never writes.
  if (m_pDtmfBody != nullptr) {
    m_pDtmfBody->Build(text);
  } else {
    WriteNoBody(text);
  }
}

void CSipInfoEvt::ParseHeader(const char* line, const SipHeaderName& name) {
  // Header names match whole and without regard to case; blanks may stand before the colon, and
  // a compact form is its letter in either case.
  const char* v = nullptr;
  if (m_bStartLineSeen == 0 && Starts(line, "INFO")) {
    ParseRequestLine(line, "INFO");
  } else if (name.id == SipHeaderId::kContentType) {
    if ((v = name.Value(true)) != nullptr && Starts(v, "application/dtmf-relay")) {
      m_bDtmfBody = 1;
      CreateDtmfBody();
    }
  } else {
    CSipEvt::ParseHeader(line, name);
  }
}

CSipSubScribeEvt::CSipSubScribeEvt() { m_EvtCode = SIP_EVT_SUBSCRIBE; }

void CSipSubScribeEvt::BuildText(CAString& text) {
  text.Reserve(1000);
  const char* method = SipWord(&CSipKeywordTbl::subscribe, "SUBSCRIBE");
  WriteRequestLine(text, method);
  WriteCSeq(text, method);
  WriteCommonHeaders(text);
  WriteContact(text);
  // Event, Expires and Accept are fixed texts; m_Expires has no effect on a SUBSCRIBE built here.
  text += "Event: message-summary\r\n";
  text += "Expires: 86400\r\n";
  text += "Accept: application/simple-message-summary\r\n";
  WriteNoBody(text);
}

void CSipSubScribeEvt::ParseHeader(const char* line, const SipHeaderName& name) {
  // Header names match whole and without regard to case; blanks may stand before the colon, and
  // a compact form is its letter in either case.
  const char* v = nullptr;
  if (m_bStartLineSeen == 0 && Starts(line, "SUBSCRIBE")) {
    const char* blank = std::strchr(line, ' ');
    if (blank != nullptr) {
      // The URI goes into m_SubUri, not m_RequestUri. It runs from just after the first blank up
      // to the next blank or the end of the line.
      const char* start = blank + 1;
      const char* end = std::strchr(start, ' ');
      Keep(m_SubUri, start, end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start));
    }
  } else if (name.id == SipHeaderId::kEvent && name.len > 1) {
    if ((v = name.Value(true)) != nullptr) Keep(m_Event, v, name.Rest(v));
  } else if (name.id == SipHeaderId::kExpires) {
    if ((v = name.Value(true)) != nullptr) TakeExpires(v, name.Rest(v));
  } else {
    CSipEvt::ParseHeader(line, name);
  }
}

CSipNotifyEvt::CSipNotifyEvt() { m_EvtCode = SIP_EVT_NOTIFY; }

void CSipNotifyEvt::ParseHeader(const char* line, const SipHeaderName& name) {
  const char* v = nullptr;
  if (m_bStartLineSeen == 0 && Starts(line, "NOTIFY")) {
    ParseRequestLine(line, "NOTIFY");
  } else if (name.id == SipHeaderId::kEvent) {
    if ((v = name.Value(true)) != nullptr) Keep(m_Event, v, name.Rest(v));
  } else if (name.id == SipHeaderId::kSubscriptionState) {
    if ((v = name.Value(true)) != nullptr) Keep(m_SubscriptionState, v, name.Rest(v));
  } else {
    CSipEvt::ParseHeader(line, name);
  }
}

void CSipNotifyEvt::BuildText(CAString& text) {
  text.Reserve(1000);
  const char* method = SipWord(&CSipKeywordTbl::notify, "NOTIFY");
  WriteRequestLine(text, method);
  WriteCSeq(text, method);
  WriteCommonHeaders(text);
  WriteContact(text);
  Line(text, "Event: ", m_Event);
  // "terminated" gets a fixed timeout reason; any other state is written as stored.
  if (m_SubscriptionState == "terminated") {
    text += "Subscription-State: terminated;reason=timeout\r\n";
  } else {
    Line(text, "Subscription-State: ", m_SubscriptionState);
  }
  // The message-waiting body is built from the account and the counts, so NOTIFY always carries
  // this body and never m_pBody.
  CSipNotifyMWIContent body;
  body.account = m_MsgAccount;
  body.newMessages = m_NewMsgs;
  body.oldMessages = m_OldMsgs;
  body.Build(text);
}

// ---- responses ----

CSipRespEvt::CSipRespEvt() = default;

// The status code is kept as the event code, and the method code names the method in the CSeq
// line.
CSipRespEvt::CSipRespEvt(int statusCode, int methodCode) : m_MethodCode(methodCode) { m_EvtCode = statusCode; }

bool CSipRespEvt::BelongsToCall(CSipCallLink* call) {
  if (call == nullptr) return false;
  if (m_CallId != call->LinkCallId()) return false;
  if (!call->LinkLocalTagSet()) return false;
  // A response matches on its From tag against the call's local tag, because the From of a
  // response to this side's request carries this side's tag.
  return m_FromTag == call->LinkLocalTag();
}

void CSipRespEvt::TakeFromFromCall() {
  CopyParty(m_pCall->LinkLocalParty(), m_FromDisplayName, m_FromUri, m_FromUser, m_FromHost);
}

void CSipRespEvt::TakeToFromCall() {
  CopyParty(m_pCall->LinkRemoteParty(), m_ToDisplayName, m_ToUri, m_ToUser, m_ToHost);
  if (m_pCall->LinkRemoteTagSet()) {
    m_ToTag = m_pCall->LinkRemoteTag();
  } else {
    KeepTag(m_ToTag, m_ToLine);
  }
}

const char* CSipRespEvt::GetReplyHost() {
  // A response goes back to its Contact host, falling back to the To host.
  if (!m_ContactHost.IsEmpty()) return m_ContactHost.GetBuffer();
  return m_ToHost.GetBuffer();
}

void CSipRespEvt::BuildRouteSet(CSipCallLink* call) {
  if (call == nullptr) return;
  const SipStrList& rr = call->LinkRecordRoute();
  if (rr.IsEmpty()) return;
  SipStrList& routes = call->LinkRouteSet();
  routes.Clear();
  // Each Record-Route entry is passed to PutFront in received order, where the request side uses
  // Append; the Contact entry is then added the same way as for requests.
  for (const CAString& v : rr) routes.PutFront(v);
  AppendContactRoute(call, routes);
}

void CSipRespEvt::BuildText(CAString& text) {
  text.Reserve(1000);
  // Only the codes that SipCodeText names are built; any other code is logged, and `text` gets
  // only the reserved room.
  switch (m_EvtCode) {
    case 100: case 180: case 200: case 400: case 401: case 406: case 407: case 481: case 486: case 487: case 488: case 491:
    case 503: case 603:
      break;
    default:
      SipLogF("Un-Handled Evt %d! in BuildText..\n", m_EvtCode);
      return;
  }
  text += SipWord(&CSipKeywordTbl::sipVersion, "SIP/2.0");
  text += ' ';
  SipAppendInt(text, m_EvtCode);
  text += ' ';
  text += SipCodeText(m_EvtCode);
  Crlf(text);
  WriteCommonHeaders(text);
  WriteAllow(text);
  WriteContact(text);
  WriteCSeq(text, SipCodeText(m_MethodCode));
  // A WWW-Authenticate header is written only for 401; a 407 carries no Proxy-Authenticate from
  // this writer.
  if (m_EvtCode == 401) WriteWwwAuthenticate(text);
  WriteExpires(text);
  WriteBody(text);
}

void CSipRespEvt::ParseHeader(const char* line, const SipHeaderName& name) {
  if (m_bStartLineSeen == 0 && Starts(line, "SIP/2.0")) {
    const char* p = std::strchr(line, ' ');
    if (p != nullptr) {
      while (*p == ' ') ++p;
      // Exactly three digits, the first from 1 to 6, followed by a space or the end. Example:
      // "SIP/2.0 401 Unauthorized" gives 401, while "SIP/2.0 4011" leaves m_EvtCode unchanged.
      if (p[0] >= '1' && p[0] <= '6' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9' &&
          (p[3] == '\0' || p[3] == ' ')) {
        m_EvtCode = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
      }
    }
  } else if (name.id == SipHeaderId::kCSeq) {
    if (const char* v = name.Value(false)) {
      char first[256], second[256];
      TwoTokens(v, first, second, sizeof first);
      if (first[0] != '\0') m_CSeq = ParseCSeqNumber(first);
      // A response records which method its CSeq names, for matching and for writing the CSeq
      // back.
      if (second[0] != '\0') m_MethodCode = SipMethodCode(second);
    }
  } else if (name.id == SipHeaderId::kWwwAuthenticate) {
    // Sets the same flag the writer tests, so a parsed challenge would be written back if this
    // message were rebuilt.
    m_bWwwAuthenticate = 1;
    ParseDigest(line);
  } else if (name.id == SipHeaderId::kProxyAuthenticate) {
    m_bProxyAuthenticate = 1;
    ParseDigest(line);
  } else {
    CSipEvt::ParseHeader(line, name);
  }
}
