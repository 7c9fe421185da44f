// SIP messages: one object per request or response, built for sending or filled by the parser,
// and the exact text each class writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "AString.h"
#include "SipArena.h"
#include "SipHeaderList.h"

class CSipParser;
class CSipMsgUnit;
class CSipDtmfContent;
class CSipEvt;
struct SipHeaderName;

// Event codes of the requests; a response's event code is its status code.
enum : int32_t {
  SIP_EVT_INVITE = 5000,
  SIP_EVT_ACK = 5001,
  SIP_EVT_OPTIONS = 5002,
  SIP_EVT_BYE = 5003,
  SIP_EVT_CANCEL = 5004,
  SIP_EVT_REGISTER = 5005,
  SIP_EVT_INFO = 5006,
  SIP_EVT_SUBSCRIBE = 5007,
  SIP_EVT_NOTIFY = 5008,
  SIP_EVT_TIME_OUT = 6000,
};

// Allow bits.
enum : uint32_t {
  SIP_ALLOW_PRESENT = 1,
  SIP_ALLOW_INVITE = 2,
  SIP_ALLOW_ACK = 4,
  SIP_ALLOW_BYE = 8,
  SIP_ALLOW_CANCEL = 16,
  SIP_ALLOW_INFO = 32,
  SIP_ALLOW_REFER = 64,
  SIP_ALLOW_NOTIFY = 128,
  SIP_ALLOW_SUBSCRIBE = 256,
};

// An ordered list of strings.
class SipStrList {
 public:
  using Iterator = std::list<CAString>::iterator;
  using ConstIterator = std::list<CAString>::const_iterator;

  void Append(const CAString& s) { items_.push_back(s); }
  void Append(const char* s);
  // Appends an empty entry and gives it, to be filled.
  CAString& AppendEmpty() {
    items_.emplace_back();
    return items_.back();
  }
  void PutFront(const CAString& s) { items_.push_front(s); }
  void Clear() { items_.clear(); }
  size_t Size() const { return items_.size(); }
  bool IsEmpty() const { return items_.empty(); }
  Iterator Begin() { return items_.begin(); }
  Iterator End() { return items_.end(); }
  ConstIterator begin() const { return items_.begin(); }
  ConstIterator end() const { return items_.end(); }
  const CAString& Front() const { return items_.front(); }
  CAString& Back() { return items_.back(); }

  // Appends the entries of a comma-separated Route or Record-Route value; 0 or -1.
  int SipParseRouteList(const CAString& value);

 private:
  std::list<CAString> items_;
};

// What the message code reads of the call a message belongs to (the call object implements it).
struct SipPartyView {
  const CAString* displayName = nullptr;
  const CAString* uri = nullptr;
  const CAString* user = nullptr;
  const char* host = nullptr;  // host text
};

class CASyncObj;

class CSipCallLink {
 public:
  // The lock that guards the fields read below (null: none needed).
  virtual CASyncObj* LinkLock() { return nullptr; }
  virtual const CAString& LinkCallId() const = 0;
  virtual bool LinkRemoteTagSet() const = 0;  // m_bRemoteTagSet
  virtual const CAString& LinkRemoteTag() const = 0;
  virtual bool LinkLocalTagSet() const = 0;  // m_bLocalTagSet
  virtual const CAString& LinkLocalTag() const = 0;
  virtual SipPartyView LinkRemoteParty() const = 0;  // remote display name, URL, user, host
  virtual SipPartyView LinkLocalParty() const = 0;   // local display name, URL, user, local host text
  virtual bool IsOverlapReceiving() const = 0;
  virtual bool LinkContactCached() const = 0;  // m_bContactCached
  // The peer's Contact: display name, URI, user, host text; and its port (network order).
  virtual SipPartyView LinkContact(uint16_t* port) const = 0;
  virtual const SipStrList& LinkRecordRoute() const = 0;  // m_RecordRoute
  virtual SipStrList& LinkRouteSet() = 0;                 // m_RouteSet

 protected:
  ~CSipCallLink() = default;
};

// A call that has ended recently: received messages that match it are ignored.
struct CSipDeadCallRec {
  CAString m_CallId;
  CAString m_Tag;
  bool m_bHasTag = false;
};

// What the message code needs of the call manager.
class ISipCallDirectory {
 public:
  // The address received messages are for: the configured SIP host address, else the host's.
  virtual uint32_t LocalAddr() = 0;
  // The call a received message belongs to (by Call-ID and tags), or null.
  virtual CSipCallLink* FindCall(CSipEvt* msg) = 0;
  // The standard route set switch.
  virtual bool GetStdRouteSet() = 0;

 protected:
  ~ISipCallDirectory() = default;
};

// The directory the messages consult; null (the default) means no calls, local address 0 and the
// standard route set off.
void SetSipCallDirectory(ISipCallDirectory* directory);
ISipCallDirectory* GetSipCallDirectory();

class CSipEvt {
 public:
  CSipEvt();
  virtual ~CSipEvt();
  CSipEvt(const CSipEvt&) = delete;
  CSipEvt& operator=(const CSipEvt&) = delete;

  // Virtual operations.
  virtual bool BelongsToCall(CSipCallLink* call);
  virtual bool MatchesDeadCall(const CSipDeadCallRec* rec);
  virtual void TakeFromFromCall();
  virtual void TakeToFromCall();
  virtual void TakeContactFromCall();
  virtual void ResolveAddressHeaders();
  virtual const char* GetReplyHost();
  virtual void BuildRouteSet(CSipCallLink* call);
  virtual int ParseBodyLine(const char* line);
  virtual void BuildText(CAString& text);
  // False for every request, true for a response.
  virtual bool IsResponse() const { return false; }
  virtual void WriteCommonHeaders(CAString& text);
  // One received line: a body line while the body is read, else a header line.
  void ParseHeaderLine(const char* line);
  // One header line whose name has been read.
  virtual void ParseHeader(const char* line, const SipHeaderName& name);
  // The `len` characters of an Expires value: m_Expires, and m_bBadExpires when they are no number
  // of seconds.
  void TakeExpires(const char* value, size_t len);

  void SetDstAddr(uint32_t addr) { m_DstAddr = addr; }
  uint32_t GetDstAddr() const { return m_DstAddr; }
  void SetSrcAddr(uint32_t addr);
  uint32_t GetSrcAddr() const { return m_SrcAddr; }
  void SetSrcPort(uint16_t port) { m_SrcPort = port; }
  uint16_t GetSrcPort() const { return m_SrcPort; }
  void SetDstPort(uint16_t port) { m_DstPort = port; }
  uint16_t GetDstPort() const { return m_DstPort; }
  bool IsLoopbackPeer() const { return m_SrcAddr == m_DstAddr; }
  uint16_t GetReplyPort() const;
  int32_t GetEvtCode() const { return m_EvtCode; }

  void SetParser(CSipParser* parser);
  CSipParser* GetParser() const { return m_pParser; }
  void CreateSdpBody();
  CSipMsgUnit* GetBody() const { return m_pBody; }
  class CSipSdp* GetSdp() const;
  void AddExtraHeaders(const SipHeaderList* list);
  SipHeaderList* GetExtraHeaders() const { return m_pExtraHeaders; }
  CSipCallLink* GetCall() const { return m_pCall; }

  static const char* SipCodeText(int code);

  // Sets a field of a received message to a copy of `n` characters of `text` kept in the
  // message's own arena (no allocation of its own; the field copies it out when it is changed).
  void Keep(CAString& field, const char* text, size_t n) { m_Arena.Keep(field, text, n); }
  void Keep(CAString& field, const char* text);
  // The "tag" parameter of a From or To line, kept the same way (empty when there is none).
  void KeepTag(CAString& field, const CAString& line);

  // Header writers.
  void WriteTo(CAString& text);
  void WriteFrom(CAString& text);
  void WriteFromLoopbackMaster(CAString& text);
  void WriteCallId(CAString& text);
  void WriteVia(CAString& text);
  void WriteRoute(CAString& text);
  void WriteRecordRoute(CAString& text);
  void WriteUserAgent(CAString& text);
  void WriteMaxForwards(CAString& text);
  void WriteUserSpecific(CAString& text);
  void WriteAllow(CAString& text);
  void WriteContact(CAString& text);
  void WriteExpires(CAString& text);
  void WriteWwwAuthenticate(CAString& text);
  void WriteProxyAuthenticate(CAString& text);
  void WriteAuthorization(CAString& text);
  void WriteProxyAuthorization(CAString& text);
  void WriteCSeq(CAString& text, const char* method);
  void WriteRequestLine(CAString& text, const char* method);
  // The body part: the body's own lines, or "Content-Length: 0" and the empty line.
  void WriteBody(CAString& text);
  static void WriteNoBody(CAString& text);

  // Fields, in the order the message holds them.
  uint8_t m_bSdpBody = 0;
  uint8_t m_bInBody = 0;
  // The parser has handed the first line: a later line is never read as a request or status
  // line, whatever it begins with.
  uint8_t m_bStartLineSeen = 0;
  CSipParser* m_pParser = nullptr;
  CAString m_Work;
  CSipCallLink* m_pCall = nullptr;
  uint8_t m_bFromSeen = 0;
  CAString m_FromLine;
  uint8_t m_bToSeen = 0;
  CAString m_ToLine;
  uint8_t m_bContactSeen = 0;
  CAString m_ContactLine;
  uint32_t m_DstAddr = 0;
  uint32_t m_SrcAddr = 0;
  uint16_t m_SrcPort = 0;
  uint16_t m_DstPort = 0;
  CAString m_SrcAddrText;
  int32_t m_EvtCode = 0;
  CAString m_RequestUri;
  CAString m_FromDisplayName, m_FromUri, m_FromTag, m_FromUriParam, m_FromExtra;
  CAString m_ToDisplayName, m_ToUri, m_ToTag, m_ToUriParam, m_ToExtra;
  CAString m_ContactUri;
  CAString m_ContactDisplayName;
  uint32_t m_AllowBits = 0;
  CAString m_ContactUser, m_ContactHost;
  uint16_t m_ContactPort;  // network order, 5060 at construction
  int32_t m_ContactIsTcp = 0;
  uint32_t m_CSeq = 0;
  CAString m_CallId;
  uint16_t m_MaxForwards = 70;
  SipStrList m_RouteSet;
  SipStrList m_RecordRoute;
  uint8_t m_bWwwAuthenticate = 0, m_bAuthorization = 0;
  CAString m_Realm, m_Domain, m_Nonce, m_Username, m_Response, m_DigestUri, m_Opaque, m_Qop, m_CNonce, m_NC;
  uint8_t m_bProxyAuthenticate = 0, m_bProxyAuthorization = 0;
  int32_t m_Expires = -1;
  // An Expires header (or a Contact's expires parameter) that is no number of seconds: negative or
  // unreadable. A REGISTER or SUBSCRIBE that carries one is answered 400.
  uint8_t m_bBadExpires = 0;
  SipStrList m_ViaList;
  uint8_t m_LoopbackMaster = 1;
  CAString m_UserSpecific;
  CAString m_UserAgent;
  CSipMsgUnit* m_pBody = nullptr;
  SipHeaderList* m_pExtraHeaders = nullptr;
  CAString m_FromUser, m_FromHost;
  CAString m_ToUser, m_ToHost;

 protected:
  // The texts the parser keeps. Fields refer to them and never free them.
  SipArena m_Arena;
  // The room of the extra headers: m_pExtraHeaders points here once the message has any (one
  // block fewer per message; the pointer stays null until then).
  SipHeaderList m_ExtraStore;
  SipHeaderList* ExtraHeaders() {
    if (m_pExtraHeaders == nullptr) m_pExtraHeaders = &m_ExtraStore;
    return m_pExtraHeaders;
  }

  static void AppendContactRoute(CSipCallLink* call, SipStrList& routes);
  // Request-class helpers.
  bool IsRequest() const { return m_EvtCode >= SIP_EVT_INVITE && m_EvtCode <= SIP_EVT_NOTIFY; }
  void ParseRequestLine(const char* line, const char* method);
  void ParseDigest(const char* line);
};

class CSipInviteEvt : public CSipEvt {
 public:
  CSipInviteEvt();
  void BuildText(CAString& text) override;
  void ParseHeader(const char* line, const SipHeaderName& name) override;
  void WriteSendingComplete(CAString& text);
  void WriteDiversion(CAString& text);

  CAString m_Subject;
  uint8_t m_SendingComplete = 1;
  CAString m_SessionID;
  CAString m_KELDCallType;
  CAString m_Diversion;
};

class CSipAckEvt : public CSipEvt {
 public:
  CSipAckEvt();
  void BuildText(CAString& text) override;
  void ParseHeader(const char* line, const SipHeaderName& name) override;
};

class CSipOptionsEvt : public CSipEvt {
 public:
  CSipOptionsEvt();
  void BuildText(CAString& text) override;
  void ParseHeader(const char* line, const SipHeaderName& name) override;
};

class CSipByeEvt : public CSipEvt {
 public:
  CSipByeEvt();
  void BuildText(CAString& text) override;
  void ParseHeader(const char* line, const SipHeaderName& name) override;
};

class CSipCancelEvt : public CSipEvt {
 public:
  CSipCancelEvt();
  void BuildText(CAString& text) override;
  void ParseHeader(const char* line, const SipHeaderName& name) override;
};

class CSipRegisterEvt : public CSipEvt {
 public:
  CSipRegisterEvt();
  void BuildText(CAString& text) override;
  void ParseHeader(const char* line, const SipHeaderName& name) override;
};

class CSipInfoEvt : public CSipEvt {
 public:
  CSipInfoEvt();
  ~CSipInfoEvt() override;
  int ParseBodyLine(const char* line) override;
  void BuildText(CAString& text) override;
  void ParseHeader(const char* line, const SipHeaderName& name) override;
  CSipDtmfContent* CreateDtmfBody();

  uint8_t m_bDtmfBody = 0;
  CSipDtmfContent* m_pDtmfBody = nullptr;
};

class CSipSubScribeEvt : public CSipEvt {
 public:
  CSipSubScribeEvt();
  void BuildText(CAString& text) override;
  void ParseHeader(const char* line, const SipHeaderName& name) override;

  CAString m_SubUri;
  CAString m_Event;
};

class CSipNotifyEvt : public CSipEvt {
 public:
  CSipNotifyEvt();
  void BuildText(CAString& text) override;
  // A received NOTIFY (the progress of a transfer): request line, Event, Subscription-State and
  // the common headers; the body is not read.
  void ParseHeader(const char* line, const SipHeaderName& name) override;

  CAString m_MsgAccount;
  CAString m_Event;
  CAString m_SubscriptionState;
  int32_t m_NewMsgs = 0;
  int32_t m_OldMsgs = 0;
};

class CSipRespEvt : public CSipEvt {
 public:
  CSipRespEvt();
  CSipRespEvt(int statusCode, int methodCode);
  bool BelongsToCall(CSipCallLink* call) override;
  void TakeFromFromCall() override;
  void TakeToFromCall() override;
  const char* GetReplyHost() override;
  void BuildRouteSet(CSipCallLink* call) override;
  void BuildText(CAString& text) override;
  bool IsResponse() const override { return true; }
  void ParseHeader(const char* line, const SipHeaderName& name) override;
  int GetMethodCode() const { return m_MethodCode; }

  int32_t m_MethodCode = -1;
  // Made by the stack for a request its transport could not deliver (503): no peer sent it, and
  // nothing acknowledges it.
  uint8_t m_bTransportError = 0;
};

// The event code of a method name (case-sensitive prefix), or -1.
int SipMethodCode(const char* name);
