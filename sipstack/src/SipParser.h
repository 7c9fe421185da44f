// The SIP message parser and the readers of SIP addresses, header parameters, Route lists and
// the SDP connection and media lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "AString.h"

class CSipEvt;
class CSipSdp;
class SipStrList;

// The interface object of an outside grammar run time. None is available on this platform: the
// parser keeps a null interface and every message is read by the hand-written code below.
struct ParserInterface;

class CSipParser {
 public:
  // Longest line SetText and ReadLine give, in characters before its line end; a longer line
  // ends their reading. Parse reads lines of any length.
  static constexpr int kMaxLine = 399;
  // Size of every token and output buffer of the readers.
  static constexpr size_t kTokenSize = 256;

  CSipParser();
  virtual ~CSipParser();
  CSipParser(const CSipParser&) = delete;
  CSipParser& operator=(const CSipParser&) = delete;

  // `line` holds kMaxLine + 1 bytes. 0 when a line was produced, -1 when none is left.
  int SetText(const char* text, char* line);
  int ReadLine(char* line);
  const char* GetCursor() const { return m_pCursor; }
  void SetCursor(const char* cursor) { m_pCursor = cursor; }

  // The whole message, or null when the first line is no known request and no status line, or
  // when it carries two different Content-Length values. Header lines may be of any length and
  // folded (a line that begins with a blank or tab continues the header before it); the body is
  // what follows the empty line, cut at the Content-Length when the message gives one. The
  // parser never consults the call directory: the owner of a received message reads its From, To
  // and Contact against it afterwards (CSipEvt::ResolveAddressHeaders).
  CSipEvt* Parse(const char* text);

  // The readers of a From, To or Contact line; `lineLen`, where given, is the line's length.
  int ParseFrom(CSipEvt* msg, const char* line);
  int ParseFrom(CSipEvt* msg, const char* line, size_t lineLen);
  int ParseTo(CSipEvt* msg, const char* line);
  int ParseTo(CSipEvt* msg, const char* line, size_t lineLen);
  // Fills the given fields of `msg`, whose arena keeps their texts.
  int ParseNameAddrHeader(CSipEvt* msg, const char* line, size_t lineLen, const char* nameAddrError,
                          const char* uriError, CAString& userOut, CAString& hostOut, CAString& displayOut,
                          CAString& uriOut, CAString& uriParamOut);
  int ParseContact(CSipEvt* msg, const char* line);
  int ParseContact(CSipEvt* msg, const char* line, size_t lineLen);
  int ParseSdpConn(CSipSdp* sdp, const char* line);
  void ParseSdpMedia(CSipSdp* sdp, const char* line);
  void ParseSdpAttr(CSipSdp* sdp);

  // The start-up self-check of ParseContact on this parser (SipSelfCheck.cpp). Always 0.
  int SipCheckContact();

  ParserInterface* GetInterface() const { return m_pInterface; }
  int32_t m_SymToHf = 0;
  int32_t m_SymFromHf = 0;
  int32_t m_SymContactHf = 0;
  int32_t m_SymConnField = 0;
  int32_t m_SymMediaField = 0;

 private:
  // The next line of the text being parsed, without its line end (CR LF, LF or a lone CR), read
  // up to m_pEnd; false when the text is used up.
  bool NextLine(std::string& line);
  // The same in place, in the parser's copy of the text that Parse reads: the line end is
  // overwritten by a terminator. Null when the text is used up; `len` gets the length. A header
  // line takes the folded lines that continue it (joined in a work string).
  char* TakeLine(size_t* len);
  const char* TakeHeaderLine(size_t* len);
  void EndText();

  ParserInterface* m_pInterface = nullptr;
  const char* m_pCursor = nullptr;
  const char* m_pEnd = nullptr;  // end of the text Parse reads (null: up to its terminator)
  char* m_pText = nullptr;       // the parser's copy of that text
  char m_Token[kTokenSize] = {};
};

// The process-wide parser; the call manager creates it at its start.
extern CSipParser* g_pSipParser;

// A part that does not fit its output buffer makes a reader fail (-1), never overflow. The URI and
// name-addr readers take the size of each buffer; the other output buffers below hold
// CSipParser::kTokenSize bytes.

// User, host and port (network order; 5060 when none) of the first "sip:" URI in the text.
// `user` may be null (its size is then not looked at). 0 or -1; a port outside 1..65535 makes the
// URI unreadable.
int SipParseUri(const char* text, char* user, size_t userSize, char* host, size_t hostSize, uint16_t* port);
// Display name and addr-spec of a name-addr (or bare URI). 0 or -1.
int SipParseNameAddr(const char* text, char* displayName, size_t displaySize, char* addrSpec,
                     size_t addrSize);
// Address (resolved without blocking the caller for long) and port of a URI; with `afterColon`
// the text after the first ':' is read. 0 or -1.
int SipHostPortOf(const char* text, uint32_t* addr, uint16_t* port, bool afterColon);
// The value of a parameter such as "tag=" (found anywhere, without regard to case), up to ';'
// or the end and cut at the first blank; empty when absent. Always 0.
int SipGetParamValue(const char* text, const char* name, char* value);
// The value of "user=" up to ';' or '>'. -1 without "user=" (value untouched) or when the text
// ended the value.
int SipGetUserParam(const char* text, char* value);

// The headers the stack reads by name.
enum class SipHeaderId : uint8_t {
  kOther,
  kTo,
  kFrom,
  kCallId,
  kCSeq,
  kVia,
  kContact,
  kContentType,
  kContentLength,
  kAllow,
  kAllowEvents,
  kRecordRoute,
  kUserAgent,
  kUserSpecific,
  kFromLoopbackMaster,
  kAuthorization,
  kProxyAuthorization,
  kWwwAuthenticate,
  kProxyAuthenticate,
  kExpires,
  kSubject,
  kSendingComplete,
  kSessionId,
  kKeldCallType,
  kEvent,
  kSubscriptionState,
};

// The known header a name of `len` characters is, matched whole and without regard to case,
// looked up by its length and first letter. A one-letter name is a compact form (t f i v m c l
// s o); kOther for any other name.
SipHeaderId SipHeaderIdOf(const char* name, size_t len);

// The name of a header line: the text before its first ':', blanks and tabs before the colon left
// out, and the known header it is.
struct SipHeaderName {
  explicit SipHeaderName(const char* line);
  // A line whose length is known.
  SipHeaderName(const char* line, size_t lineLen);
  // The value after the colon, blanks and tabs first skipped when asked; null without a colon.
  const char* Value(bool skipBlanks) const {
    const char* v = colon != nullptr ? colon + 1 : nullptr;
    if (v != nullptr && skipBlanks) {
      while (*v == ' ' || *v == '\t') ++v;
    }
    return v;
  }
  // The length of the line from `p` on.
  size_t Rest(const char* p) const {
    return end != nullptr ? static_cast<size_t>(end - p) : std::char_traits<char>::length(p);
  }
  const char* text;
  const char* end = nullptr;  // the line's end, when its length is known
  const char* colon = nullptr;
  size_t len = 0;  // 0 for a line without ':'
  SipHeaderId id = SipHeaderId::kOther;

 private:
  // Takes the name that ends at `c`, the line's first colon.
  void Named(const char* c);
};

// The sent-by of a Via value (its first entry): host, port (network order; 0 when the Via names
// none) and whether it asks for the answer at its source port ("rport"). Blanks and tabs around
// the protocol's slashes and the port's colon are allowed. False when there is no sent-by.
bool SipViaSentBy(const char* via, std::string& host, uint16_t* port, bool* rport);

// The value of a header parameter such as "tag" of a From or To value: the parameter that follows
// the addr-spec (after '>' for a name-addr, after the URI's first ';' otherwise), cut at ';', ','
// or a blank. Empty when there is none.
void SipGetHeaderParam(const char* value, const char* name, CAString& out);
// The same as a span of `value` (null when there is none).
const char* SipHeaderParamSpan(const char* value, const char* name, size_t* outLen);
// The same for a value of `valueLen` characters (no terminator among them) and a name of
// `nameLen`.
const char* SipHeaderParamSpan(const char* value, size_t valueLen, const char* name, size_t nameLen,
                               size_t* outLen);
