// The SIP message parser and the readers of SIP addresses, header parameters, Route lists and
// the SDP connection and media lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AString.h"

class CSipEvt;
class CSipSdp;
class SipStrList;

// The interface object of an outside grammar run time. None is available on this platform: the
// parser keeps a null interface and every message is read by the hand-written code below.
struct ParserInterface;

class CSipParser {
 public:
  // Longest line, in characters before its line end; a longer line ends the message.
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

  // The whole message, or null when the first line is no known request and no status line.
  CSipEvt* Parse(const char* text);

  int ParseFrom(CSipEvt* msg, const char* line);
  int ParseTo(CSipEvt* msg, const char* line);
  int ParseNameAddrHeader(const char* line, const char* nameAddrError, const char* uriError,
                          CAString& userOut, CAString& hostOut, CAString& displayOut, CAString& uriOut,
                          CAString& uriParamOut);
  int ParseContact(CSipEvt* msg, const char* line);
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
  ParserInterface* m_pInterface = nullptr;
  const char* m_pCursor = nullptr;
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
// The value of a header parameter such as "tag" of a From or To value: the parameter that follows
// the addr-spec (after '>' for a name-addr, after the URI's first ';' otherwise), cut at ';', ','
// or a blank. Empty when there is none.
void SipGetHeaderParam(const char* value, const char* name, CAString& out);
