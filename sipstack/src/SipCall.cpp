/*
 * Implements the core of a SIP call: its setup and teardown, logging, locked accessors, session
 * descriptions, timers, addressing, and the forming and sending of requests and responses, plus
 * digest helpers. Most methods take the call's own lock; the app-lock and delete-pending marks are
 * guarded by the host's stack lock instead. The host set through SetSipCallHost supplies that
 * lock, address lookups, branches, tokens, transport and freeing. Before sending,
 * ResolveRequestDest or ResolveResponseDest fills m_DestAddr. The message is then built from the
 * call's stored parties, CSeq, Via and route set, and handed to SendPacket.
 */
#include "SipCall.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "AAssert.h"
#include "ATimer.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "SipTransport.h"
#include "platform/win/clock.h"

namespace {

// Shared by every call; Host() asserts that one was set before any use.
std::atomic<ISipCallHost*> g_host{nullptr};

constexpr uint16_t kPort5060 = 0xC413;  // htons(5060)

ISipCallHost& Host() {
  ISipCallHost* h = g_host.load();
  AASSERT(h != nullptr);
  return *h;
}

}  // namespace

uint32_t ISipCallHost::ResolveHost(const char* host) { return SipResolveHost(host); }

void ISipCallHost::GetLocalIpFor(const char* destHost, CAString& out) {
  // A null host asks for 0, and a failed lookup (kSipAddrNone) is also turned into 0 before the
  // local address is picked.
  const uint32_t remote = destHost != nullptr ? ResolveHost(destHost) : 0;
  in_addr a{};
  a.s_addr = GetLocalAddrFor(remote == kSipAddrNone ? 0 : remote);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof(text));
  out = text;
}

void SetSipCallHost(ISipCallHost* host) { g_host.store(host); }
ISipCallHost* GetSipCallHost() { return g_host.load(); }

// ---------------------------------------------------------------------------------------------
// Construction and destruction

// A new call sends from the stack's first server port (the one it listens on for UDP and TCP),
// which its Via and Contact name; a received request gives its call the port it came to.
CSipCall::CSipCall(CNewCallParam* param) : m_RemotePort(htons(5060)), m_LocalPort(htons(SipServerPortOf(0))) {
  // The source of the received request that made the call. It is later used as the challenge peer
  // and to pick the local address.
  if (param != nullptr && param->pMsg != nullptr) m_OriginSrcAddr = param->pMsg->GetSrcAddr();
  // Without a host yet, m_LocalAddr keeps its default.
  if (ISipCallHost* h = g_host.load()) m_LocalAddr = h->GetLocalAddrFor(m_OriginSrcAddr);
  m_LocalAddrText = SipDottedAddr(m_LocalAddr);
}

CSipCall::~CSipCall() {
  delete m_pRemoteSdp;
  delete m_pLocalSdp;
  delete m_pOfferedSdp;
  delete m_pPayloadMap;
  delete m_pInfoResp;
  delete m_pResultEvt;
  for (CATimer* t : {m_pInviteTimer, m_pAnswerCallTimer, m_pByeTimer, m_pInfoTimer, m_pConfirmModifyTimer,
                     m_pRegisterTimer, m_pSubscriptionTimer, m_pNotifyTimer, m_pCancelTimer, m_pProbeTimer,
                     m_pModifyRetryTimer}) {
    // Each timer that exists is passed to DoomATimer rather than deleted here.
    if (t != nullptr) DoomATimer(t);
  }
}

// ---------------------------------------------------------------------------------------------
// Logging

void CSipCall::Log(const char* text) {
  if (m_pLogHook != nullptr) {
    // A set hook replaces SipLog for every line this call logs.
    m_pLogHook(text);
  } else {
    SipLog(text);
  }
}

void CSipCall::LogF(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  // Longer output is cut to 2047 characters plus the terminator.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  Log(buf);
}

void CSipCall::Trace(const char* format, ...) {
  // With tracing off, nothing is formatted at all.
  if (!SipTraceOn()) return;
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  Log(buf);
}

void CSipCall::Dump() {
  char buf[1024];
  CAAutoLock lock(this);
  std::snprintf(buf, sizeof buf, "m_Uid=%d,m_Call_ID=%s,m_State=%s\n", m_Uid, m_Call_ID.GetBuffer(),
                SipStateName(m_State));
  SipDumpLog(buf);
  {
    // The two marks are the stack lock's.
    CAAutoLock st(&Host().StackLock());
    std::snprintf(buf, sizeof buf, "m_bAppLocked=%d,m_bDelPending(call desotryed or not)=%d\n", m_bAppLocked,
                  m_bDelPending);
  }
  SipDumpLog(buf);
  std::snprintf(buf, sizeof buf, "m_LocalSipUrl=%s,m_RemoteSipUrl=%s,rCSeq=%lu,lCSeq=%lu\n",
                m_LocalSipUrl.GetBuffer(), m_RemoteSipUrl.GetBuffer(), static_cast<unsigned long>(rCSeq),
                static_cast<unsigned long>(lCSeq));
  SipDumpLog(buf);
}

// ---------------------------------------------------------------------------------------------
// Application lock and delete-pending mark

int32_t CSipCall::LockByApp() {
  CAAutoLock lock(&Host().StackLock());
  m_bAppLocked = 1;
  return 0;
}

int32_t CSipCall::UnlockByApp() {
  ISipCallHost& h = Host();
  bool pending;
  {
    CAAutoLock lock(&h.StackLock());
    pending = m_bDelPending != 0;
  }
  // FreeCall runs outside the stack lock, and its exceptions are swallowed so that the app lock is
  // still cleared below.
  if (pending) {
    try {
      h.FreeCall(this);
    } catch (...) {
    }
  }
  // The stack lock is taken again only to clear the mark.
  CAAutoLock lock(&h.StackLock());
  m_bAppLocked = 0;
  return 0;
}

bool CSipCall::IsAppLocked() {
  CAAutoLock lock(&Host().StackLock());
  return m_bAppLocked != 0;
}

bool CSipCall::IsDelPending() {
  CAAutoLock lock(&Host().StackLock());
  return m_bDelPending != 0;
}

void CSipCall::MarkCallDestroyed() {
  // A call already marked returns early, so the transport is not closed again on a repeat.
  if (IsDelPending()) return;
  Trace("%s MarkCallDestroyed called", m_Name.GetBuffer());
  ISipCallHost& h = Host();
  CAAutoLock lock(&h.StackLock());
  h.CloseCallTransport(this);
  m_bDelPending = 1;
  // Waiters on the state-change count wake up and see the delete-pending mark.
  StateChanged();
}

int32_t CSipCall::GetCallDirection() {
  CAAutoLock lock(this);
  return m_CallDirection;
}

void CSipCall::SetCallDirection(int32_t direction) {
  CAAutoLock lock(this);
  m_CallDirection = direction;
}

// ---------------------------------------------------------------------------------------------
// Accessors

#define VX_COPY_ACCESSOR(Name, field)  \
  void CSipCall::Name(CAString& out) { \
    CAAutoLock lock(this);             \
    out = field;                       \
  }
VX_COPY_ACCESSOR(GetCallId, m_Call_ID)
VX_COPY_ACCESSOR(GetLocalTag, m_LocalTag)
VX_COPY_ACCESSOR(GetLocalUriParams, m_LocalUriParams)
VX_COPY_ACCESSOR(GetLocalSipUrl, m_LocalSipUrl)
VX_COPY_ACCESSOR(GetLocalContact, m_LocalContact)
VX_COPY_ACCESSOR(GetRemoteTag, m_RemoteTag)
VX_COPY_ACCESSOR(GetRemoteUriParams, m_RemoteUriParams)
VX_COPY_ACCESSOR(GetRemoteSipUrl, m_RemoteSipUrl)
VX_COPY_ACCESSOR(GetLocalUser, m_LocalUser)
VX_COPY_ACCESSOR(GetLocalDisplayName, m_LocalDisplayName)
VX_COPY_ACCESSOR(GetRemoteUser, m_RemoteUser)
VX_COPY_ACCESSOR(GetRemoteDisplayName, m_RemoteDisplayName)
VX_COPY_ACCESSOR(GetRemoteAddrText, m_RemoteAddrText)
VX_COPY_ACCESSOR(GetLocalAddrText, m_LocalAddrText)
#undef VX_COPY_ACCESSOR

void CSipCall::GetRequestUri(CAString& out) {
  CAAutoLock lock(this);
  GetRequestUriText(out);
}

uint32_t CSipCall::GetLocalCSeq() {
  CAAutoLock lock(this);
  return lCSeq;
}

uint32_t CSipCall::GetRemoteCSeq() {
  CAAutoLock lock(this);
  return rCSeq;
}

uint32_t CSipCall::GetRemoteIp() {
  CAAutoLock lock(this);
  return m_RemoteAddr;
}

uint16_t CSipCall::GetRemotePort() {
  CAAutoLock lock(this);
  return m_RemotePort;
}

uint32_t CSipCall::GetLocalIp() {
  CAAutoLock lock(this);
  return m_LocalAddr;
}

void CSipCall::SetLocalIp(uint32_t addr) {
  CAAutoLock lock(this);
  m_BoundLocalAddr = addr;
  m_LocalAddr = addr;
  m_LocalAddrText = SipDottedAddr(addr);
}

uint32_t CSipCall::GetBoundLocalIp() {
  CAAutoLock lock(this);
  return m_BoundLocalAddr;
}

void CSipCall::SetRemoteIp(uint32_t addr) {
  CAAutoLock lock(this);
  m_ExplicitAddr = addr;
}

void CSipCall::SetRemotePort(uint16_t port) {
  CAAutoLock lock(this);
  m_ExplicitPort = port;
}

void CSipCall::SetLocalPort(uint16_t port) {
  CAAutoLock lock(this);
  m_LocalPort = port;
}

void CSipCall::SetOutboundProxy(uint32_t addr) {
  CAAutoLock lock(this);
  m_ProxyAddr = addr;
}

void CSipCall::SetLocalContact(const char* contact) {
  CAAutoLock lock(this);
  m_LocalContact = contact != nullptr ? contact : "";
}

int32_t CSipCall::GetRequestUriUser(char* user, size_t userSize) {
  CAAutoLock lock(this);
  // -1 when no request URI was received; otherwise the parser's result.
  if (m_RecvRequestUri.IsEmpty()) return -1;
  char host[CSipParser::kTokenSize];
  uint16_t port = 0;
  return SipParseUri(m_RecvRequestUri.GetBuffer(), user, userSize, host, sizeof host, &port);
}

uint32_t CSipCall::GetDestIp() {
  CAAutoLock lock(this);
  return m_DestAddr.sin_addr.s_addr;
}

int32_t CSipCall::GetState() {
  CAAutoLock lock(this);
  return m_State;
}

int32_t CSipCall::SetLogHook(int32_t (*hook)(const char*)) {
  CAAutoLock lock(this);
  m_pLogHook = hook;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Session descriptions

CSipSdp* CSipCall::CopySdp(const CSipSdp* sdp) {
  auto* c = new CSipSdp();
  c->CopyFrom(*sdp);
  return c;
}

void CSipCall::SetRemoteSdp(const CSipSdp* sdp) {
  if (sdp == nullptr) return;
  CAAutoLock lock(this);
  if (m_pRemoteSdp == nullptr) m_pRemoteSdp = new CSipSdp();
  // A non-zero port copies the whole SDP. A port of 0 only sets the stored port to 0 and keeps the
  // rest, so an SDP with port 4000 becomes one with port 0.
  if (sdp->m_RtpPort != 0) {
    m_pRemoteSdp->CopyFrom(*sdp);
  } else if (m_pRemoteSdp->m_RtpPort != 0) {
    Trace("%s SetRemoteSdp stream is turn off..", m_Name.GetBuffer());
    m_pRemoteSdp->m_RtpPort = 0;
  }
}

int32_t CSipCall::GetRemoteSdp(CSipSdp& out) {
  CAAutoLock lock(this);
  // -6 means no remote SDP has been stored yet.
  if (m_pRemoteSdp == nullptr) return -6;
  out.CopyFrom(*m_pRemoteSdp);
  return 0;
}

void CSipCall::SetLastOfferSdp(const CSipSdp* sdp) {
  if (sdp == nullptr) return;
  CAAutoLock lock(this);
  if (m_pOfferedSdp == nullptr) m_pOfferedSdp = new CSipSdp();
  m_pOfferedSdp->CopyFrom(*sdp);
}

bool CSipCall::IsLocalSdpUnchanged() {
  CAAutoLock lock(this);
  // Both must exist; otherwise the local SDP counts as changed.
  if (m_pOfferedSdp == nullptr || m_pLocalSdp == nullptr) return false;
  return m_pOfferedSdp->IsSameMedia(m_pLocalSdp);
}

CSipPayloadMap* CSipCall::GetPayloadMap() {
  CAAutoLock lock(this);
  // Made on first use and owned by the call, whose destructor deletes it.
  if (m_pPayloadMap == nullptr) m_pPayloadMap = new CSipPayloadMap();
  return m_pPayloadMap;
}

void CSipCall::AdoptPeerPayloadTypes(const CSipEvt* msg) {
  if (msg == nullptr) return;
  CSipSdp* sdp = msg->GetSdp();
  // Without an SDP or a payload map in the message, the call's map is left as it is.
  if (sdp == nullptr || !sdp->HasPayloadMap()) return;
  CAAutoLock lock(this);
  GetPayloadMap()->Merge(*sdp->GetPayloadMap());
}

// ---------------------------------------------------------------------------------------------
// Times

void CSipCall::SetFreeTime(uint32_t ms) { m_FreeTime.store(platform::win::TickCount() + ms); }

bool CSipCall::IsFreeTimeDue() {
  // Tick arithmetic wraps. With a free time of 1000, a tick of 1500 gives 500, below the window,
  // so it is due. A tick of 900 wraps to about 4.29e9, so it is not due.
  return static_cast<uint32_t>(platform::win::TickCount() - m_FreeTime.load()) < kTickWindowMs;
}

void CSipCall::SetExpireTime(uint32_t ms) {
  CAAutoLock lock(this);
  m_ExpireTime = platform::win::TickCount() + ms;
  m_bExpireSet = 1;
}

bool CSipCall::IsExpired() {
  CAAutoLock lock(this);
  // An expire time that was never set never expires; one that was set is checked even when it is
  // 0.
  if (m_ExpireTime == 0 && m_bExpireSet == 0) return false;
  return static_cast<uint32_t>(platform::win::TickCount() - m_ExpireTime) < kTickWindowMs;
}

// ---------------------------------------------------------------------------------------------
// Identifiers and addressing

void CSipCall::BuildVia(CAString& out) {
  CAString branch;
  // The branch comes from the host before the call's lock is taken.
  Host().NewBranch(branch);
  CAAutoLock lock(this);
  std::string text;
  StrFormat(text, "SIP/2.0/%s %s:%d;rport;branch=z9hG4bK%s", m_Transport == 1 ? "TCP" : "UDP",
            m_LocalAddrText.GetBuffer(), ntohs(m_LocalPort), branch.GetBuffer());
  // Kept as the top Via, so that an ACK without a new branch reuses it.
  m_TopVia = text;
  out = m_TopVia;
}

const CAString& CSipCall::GetTopVia() {
  // Before any Via is built, this asserts and returns the empty text.
  if (m_TopVia.IsEmpty()) AAssert("GetTopVia: no Via built yet");
  return m_TopVia;
}

bool CSipCall::GetRequestUriText(CAString& out) {
  CAAutoLock lock(this);
  // Once set, m_RequestUri is returned as it is on later calls.
  if (!m_RequestUri.IsEmpty()) {
    out = m_RequestUri;
    return true;
  }
  if (m_RouteSet.IsEmpty()) {
    // Without a route set, the peer's Contact URI is used when known, otherwise its SIP URL.
    m_RequestUri = m_ContactUri.IsEmpty() ? m_RemoteSipUrl : m_ContactUri;
    out = m_RequestUri;
    return true;
  }
  const CAString& head = m_RouteSet.Front();
  if (std::strchr(head.GetBuffer(), ':') == nullptr) {
    AAssert("GetRequestUriText: route entry without ':'");
    return false;
  }
  char user[CSipParser::kTokenSize] = {};
  char host[CSipParser::kTokenSize] = {};
  uint16_t port = 0;
  if (SipParseUri(head.GetBuffer(), user, sizeof user, host, sizeof host, &port) != 0) {
    AAssert("GetRequestUriText: unreadable route entry");
    return false;
  }
  // URI parameters after ';' in the host are cut, so the result is "sip:user@host:port", or
  // "sip:host:port" when there is no user.
  if (char* semi = std::strchr(host, ';')) *semi = '\0';
  std::string uri = "sip:";
  if (user[0] != '\0') {
    uri += user;
    uri += '@';
  }
  uri += host;
  uri += ':';
  uri += std::to_string(ntohs(port));
  m_RequestUri = uri;
  out = m_RequestUri;
  return true;
}

void CSipCall::ResolveRouteHead() {
  CAAutoLock lock(this);
  if (m_RouteSet.IsEmpty()) {
    m_RouteAddr = 0;
    m_RoutePort = 0;
    m_RouteHeadText = "";
    return;
  }
  // The same entry as last time, resolved then: no lookup again.
  if (m_RouteAddr != 0 && m_RouteAddr != kSipAddrNone && m_RouteHeadText == m_RouteSet.Front()) return;
  m_RouteHeadText = m_RouteSet.Front();
  uint32_t addr = 0;
  uint16_t port = 0;
  // A failed lookup leaves address and port at 0.
  if (SipHostPortOf(m_RouteSet.Front().GetBuffer(), &addr, &port, false) != 0) {
    addr = 0;
    port = 0;
  }
  m_RouteAddr = addr;
  m_RoutePort = port;
}

void CSipCall::ParseTopVia() {
  CAAutoLock lock(this);
  if (m_ViaList.IsEmpty()) {
    m_ViaAddr = 0;
    m_ViaPort = 0;
    return;
  }
  // The sent-by after the protocol, which may be written with blanks around its slashes; the
  // "received" and "rport" parameters are not looked at.
  std::string host;
  uint16_t port = 0;
  if (!SipViaSentBy(m_ViaList.Front().GetBuffer(), host, &port, nullptr)) {
    // No protocol in front: the text after the first blank is taken as the sent-by.
    const char* v = m_ViaList.Front().GetBuffer();
    const char* sp = std::strchr(v, ' ');
    const char* p = sp != nullptr ? sp : v;
    while (*p == ' ') ++p;
    const size_t n = std::strcspn(p, ":;, ");
    host.assign(p, n);
    if (p[n] == ':') {
      const int32_t value = SipAtoi(p + n + 1);
      if (value >= 1 && value <= 65535) port = htons(static_cast<uint16_t>(value));
    }
  }
  // A Via without a port means 5060.
  m_ViaPort = port != 0 ? port : kPort5060;
  m_ViaAddr = Host().ResolveHost(host.c_str());
}

uint32_t CSipCall::RequestDest(uint16_t* port) {
  // An explicit address set by the owner overrides every other choice.
  if (m_ExplicitAddr != 0) {
    *port = m_ExplicitPort;
    return m_ExplicitAddr;
  }
  // The outbound proxy carries the requests of a dialog this side began (and requests outside a
  // dialog); in a dialog the peer began, requests follow its route set and remote target.
  if (m_ProxyAddr != 0 && m_CallDirection != 1) {
    *port = kPort5060;
    return m_ProxyAddr;
  }
  if (!m_RouteSet.IsEmpty()) {
    // The route head is resolved lazily and cached by ResolveRouteHead.
    ResolveRouteHead();
    *port = m_RoutePort;
    return m_RouteAddr;
  }
  *port = m_RemotePort;
  return m_RemoteAddr;
}

uint32_t CSipCall::GetDestination(uint16_t* port) {
  CAAutoLock lock(this);
  uint16_t p = 0;
  const uint32_t addr = RequestDest(&p);
  if (port != nullptr) *port = p;
  return addr;
}

void CSipCall::ResolveRequestDest() {
  CAAutoLock lock(this);
  uint16_t port = 0;
  const uint32_t addr = RequestDest(&port);
  // The structure is zeroed before it is filled, so no stale field or padding stays.
  m_DestAddr = sockaddr_in{};
  m_DestAddr.sin_family = AF_INET;
  m_DestAddr.sin_port = port;
  m_DestAddr.sin_addr.s_addr = addr;
}

void CSipCall::ResolveResponseDest() {
  CAAutoLock lock(this);
  uint32_t addr;
  uint16_t port;
  // The order of choice is the explicit address, then the request's Via, then the remote address.
  if (m_ExplicitAddr != 0) {
    addr = m_ExplicitAddr;
    port = m_ExplicitPort;
  } else if (m_ViaAddr != 0 && !(m_RemoteUser == "VexaWeb")) {
    // Where the request's Via says (never the outbound proxy, which carries only requests). The
    // Via sent-by, not the packet's source: peers on the LAN rely on this routing. Over TCP this
    // is used only when the connection the request came on has gone: a new one is made to the
    // address the request came from (what the Via's "received" records) at the sent-by port.
    addr = m_Transport == 1 && m_ViaSource != 0 ? m_ViaSource : m_ViaAddr;
    port = m_ViaPort;
  } else {
    addr = m_RemoteAddr;
    port = m_RemotePort;
  }
  m_DestAddr = sockaddr_in{};
  m_DestAddr.sin_family = AF_INET;
  m_DestAddr.sin_port = port;
  m_DestAddr.sin_addr.s_addr = addr;
}

// ---------------------------------------------------------------------------------------------
// Message forming

void CSipCall::FillRequestParties(CSipEvt* msg) {
  CAAutoLock lock(this);
  msg->m_FromTag = m_LocalTag;
  msg->m_FromUri = m_LocalSipUrl;
  msg->m_FromDisplayName = m_LocalDisplayName;
  msg->m_FromUriParam = m_LocalUriParams;
  msg->m_ToTag = m_RemoteTag;
  msg->m_ToUri = m_RemoteSipUrl;
  msg->m_ToDisplayName = m_RemoteDisplayName;
  msg->m_ToUriParam = m_RemoteUriParams;
}

void CSipCall::FillResponseParties(CSipEvt* msg) {
  CAAutoLock lock(this);
  // The parties are swapped: in a response the remote party is From and the local one is To, as
  // the request being answered carried them.
  msg->m_FromTag = m_RemoteTag;
  msg->m_FromUri = m_RemoteSipUrl;
  msg->m_FromDisplayName = m_RemoteDisplayName;
  msg->m_FromUriParam = m_RemoteUriParams;
  msg->m_ToTag = m_LocalTag;
  msg->m_ToUri = m_LocalSipUrl;
  msg->m_ToDisplayName = m_LocalDisplayName;
  msg->m_ToUriParam = m_LocalUriParams;
}

void CSipCall::CopyRouteSet(CSipEvt* msg) {
  CAAutoLock lock(this);
  // An empty route set leaves the message's own route set untouched.
  if (m_RouteSet.IsEmpty()) return;
  msg->m_RouteSet = m_RouteSet;
}

void CSipCall::StoreRemoteContact(const CSipEvt* msg) {
  CAAutoLock lock(this);
  m_bContactCached = 1;
  m_ContactDisplayName = msg->m_ContactDisplayName;
  m_ContactUser = msg->m_ContactUser;
  m_ContactUri = msg->m_ContactUri;
}

void CSipCall::EnsureLocalContact() {
  CAAutoLock lock(this);
  if (m_LocalContact.IsEmpty()) m_LocalContact = m_LocalSipUrl;
}

void CSipCall::FillResponseCommon(CSipEvt* msg) {
  CAAutoLock lock(this);
  GetRequestUriText(msg->m_RequestUri);
  msg->m_CSeq = rCSeq;
  FillResponseParties(msg);
  msg->m_CallId = m_Call_ID;
  msg->m_ViaList = m_ViaList;
  msg->SetSrcAddr(SipGetLocalIp());
  msg->SetDstAddr(m_RemoteAddr);
  msg->m_LoopbackMaster = m_bLoopbackMaster;
}

int32_t CSipCall::GenSendAck(bool newBranch, const CAString* toTag) {
  Trace("%s GenSendAck called", m_Name.GetBuffer());
  // No ACK goes out once the call is marked destroyed.
  if (IsDelPending()) {
    LogF("%s GenSendAck failed, because call is destoryed\n", m_Name.GetBuffer());
    return -1;
  }
  CAAutoLock lock(this);
  ResolveRequestDest();
  CSipAckEvt ack;
  ack.m_CSeq = lCSeq;
  GetRequestUriText(ack.m_RequestUri);
  FillRequestParties(&ack);
  // A given tag replaces the stored remote tag in the To header.
  if (toTag != nullptr) ack.m_ToTag = *toTag;
  ack.m_CallId = m_Call_ID;
  CAString via;
  // A new branch builds and stores a fresh Via; otherwise the last top Via is reused.
  if (newBranch) {
    BuildVia(via);
  } else {
    via = GetTopVia();
  }
  ack.m_ViaList.Append(via);
  if (g_pSipKeywordTbl != nullptr) ack.m_UserAgent = g_pSipKeywordTbl->userAgentValue;
  ack.SetSrcAddr(SipGetLocalIp());
  ack.SetDstAddr(m_RemoteAddr);
  ack.m_LoopbackMaster = m_bLoopbackMaster;
  CopyRouteSet(&ack);
  // The pending local SDP is cleared, so a later response does not attach it.
  m_bLocalSdpPending = 0;
  CAString text;
  ack.BuildText(text);
  SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), &m_DestAddr);
  return 0;
}

bool CSipCall::TakeInviteResponse(int32_t status) {
  CAAutoLock lock(this);
  // A provisional response after a final one is refused.
  if (status < 200 && m_InviteFinalStatus != 0) {
    LogF("%s The INVITE has its final response %d already: %d is not sent", m_Name.GetBuffer(), m_InviteFinalStatus,
         status);
    return false;
  }
  // For the same INVITE CSeq, a repeat of the final status passes and any other status is refused.
  // After 200 for CSeq 5, 200 again passes and 486 fails. A new CSeq records a new final status.
  if (m_InviteFinalStatus != 0 && m_InviteFinalCSeq == rCSeq) {
    if (status == m_InviteFinalStatus) return true;
    LogF("%s The INVITE has its final response %d already: %d is not sent", m_Name.GetBuffer(), m_InviteFinalStatus,
         status);
    return false;
  }
  if (status >= 200) {
    m_InviteFinalStatus = status;
    m_InviteFinalCSeq = rCSeq;
  }
  return true;
}

int32_t CSipCall::GenSendResp(int32_t status, int32_t method, CSipCallParam* extra) {
  Trace("%s GenSendResp called", m_Name.GetBuffer());
  // This runs before the lock is taken here, since it takes the lock itself.
  ResolveResponseDest();
  CAAutoLock lock(this);
  if (method == SIP_EVT_INVITE && !TakeInviteResponse(status)) return -1;
  CSipRespEvt resp(status, method);
  FillResponseCommon(&resp);
  // The local SDP goes into at most one response, because the pending flag is cleared.
  if (m_bLocalSdpPending != 0 && m_pLocalSdp != nullptr) {
    m_bLocalSdpPending = 0;
    resp.CreateSdpBody();
    if (CSipSdp* body = resp.GetSdp()) body->CopyFrom(*m_pLocalSdp);
  }
  if (status == 401) {
    // The nonce is sealed to the peer, so that its credentials can be judged later.
    CAString nonce;
    SipNonceTable::Instance().Issue(ChallengePeer(), nonce);
    SipAddChallenge(&resp, m_LocalAddrText.GetBuffer(), nonce.GetBuffer(), m_bNonceStale != 0);
    m_bNonceStale = 0;
  }
  if (extra != nullptr && extra->pHeaders != nullptr) resp.AddExtraHeaders(extra->pHeaders);
  // Only REGISTER and SUBSCRIBE responses carry Expires and a Contact.
  if (method == SIP_EVT_REGISTER || method == SIP_EVT_SUBSCRIBE) {
    resp.m_Expires = m_Expires;
    EnsureLocalContact();
    resp.m_ContactUri = m_LocalContact;
  }
  resp.m_AllowBits = m_AllowMethods;
  resp.m_ViaList = m_ViaList;
  CAString text;
  resp.BuildText(text);
  SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), &m_DestAddr);
  return 0;
}

int32_t CSipCall::SendPacket(const char* text, int32_t len, const sockaddr_in* dest) {
  CAAutoLock lock(this);
  const sockaddr_in to = dest != nullptr ? *dest : m_DestAddr;
  ISipCallHost& h = Host();
  // When the host takes a loss, nothing is sent and 0 is returned as if it had been.
  if (h.TakePacketLoss()) {
    LogF("%s The Packet is simulated lossed..", m_Name.GetBuffer());
    return 0;
  }
  const int32_t result = h.SendForCall(this, text, len, to);
  if (SipTraceOn()) {
    std::string line;
    StrFormat(line, "%s %s Sent(%d/%d) SrcPort(%d), RmtPort(%d), RmtIP(%s)", m_Name.GetBuffer(),
              m_Transport == 1 ? "TCP" : "UDP", result, len, ntohs(m_LocalPort), ntohs(to.sin_port),
              SipDottedAddr(to.sin_addr.s_addr).c_str());
    line += "\r\n";
    if (text != nullptr && len > 0) line.append(text, static_cast<size_t>(len));
    Log(line.c_str());
  }
  return result;
}

// The first CSeq is always accepted. After 7, another 7 is refused and 8 is accepted.
bool CSipCall::AcceptRemoteCSeq(uint32_t cseq) {
  CAAutoLock lock(this);
  // "None yet" is its own mark: a peer's CSeq of 4294967295 (or a larger number read saturated)
  // would otherwise look like no CSeq at all and let the same request in again and again.
  if (m_bRemoteCSeqSet == 0 || rCSeq < cseq) {
    rCSeq = cseq;
    m_bRemoteCSeqSet = 1;
    return true;
  }
  Trace("%s SeqId is old! We should ignore this evt!!", m_Name.GetBuffer());
  return false;
}

void CSipCall::SetState(int32_t newState) {
  CAAutoLock lock(this);
  Trace("%s Sip State Change (%s->%s)", m_Name.GetBuffer(), SipStateName(m_State), SipStateName(newState));
  m_State = newState;
  StateChanged();
}

void CSipCall::StateChanged() {
  // The count rises before the waiter check, so a waiter that starts later still sees the change.
  m_StateChanges.fetch_add(1);
  if (m_StateWaiters.load() == 0) return;
  // Taken and left before the wake-up: a waiter that looked at the count before it changed is
  // asleep by then, and the woken ones find the lock free.
  { std::lock_guard<std::mutex> g(m_StateMu); }
  m_StateCv.notify_all();
}

void CSipCall::SetOverlapReceiving(bool on) {
  CAAutoLock lock(this);
  if ((m_bOverlapRec != 0) == on) return;
  m_bOverlapRec = on ? 1 : 0;
  Trace(on ? "Start Overlap Rec.." : "End Overlap Rec..");
}

void CSipCall::LogUnhandledEvent(const CSipEvt* msg) {
  Trace("%s Err!!! Unhandled Evt=%d!", m_Name.GetBuffer(), msg != nullptr ? msg->m_EvtCode : 0);
}

// ---------------------------------------------------------------------------------------------
// Authentication

void CSipCall::MakeNonceToken(CAString& out) {
  char token[33];
  CAString remote;
  {
    // The remote text is copied under the call's lock, so the host is called without holding it.
    CAAutoLock lock(this);
    remote = m_RemoteAddrText;
  }
  Host().MakeToken(token, static_cast<int32_t>(std::time(nullptr)), remote.GetBuffer());
  out = token;
}

void CSipCall::NewCnonce() {
  CAString token;
  MakeNonceToken(token);
  CAAutoLock lock(this);
  m_Auth.NewCnonce(token.GetBuffer());
}

void CSipCall::MakeDigestResponse(const char* method) {
  CAAutoLock lock(this);
  CAString uri;
  // Without a request URI, the digest is made with a null URI.
  const bool ok = GetRequestUriText(uri);
  m_Auth.MakeDigestResponse(method, ok ? &uri : nullptr);
}

void CSipCall::FillProxyAuthorization(CSipEvt* msg) {
  CAAutoLock lock(this);
  m_Auth.FillProxyAuthorization(msg);
}

void CSipCall::FillAuthorization(CSipEvt* msg) {
  CAAutoLock lock(this);
  m_Auth.FillAuthorization(msg);
}

SipNonceTable::Verdict CSipCall::CheckCredentialsNonce(const CSipEvt* msg) {
  if (msg == nullptr || (msg->m_bAuthorization == 0 && msg->m_bProxyAuthorization == 0))
    return SipNonceTable::Verdict::kNoCredentials;
  return CheckNonce(msg->m_Nonce.GetBuffer());
}

SipNonceTable::Verdict CSipCall::CheckNonce(const char* nonce) {
  CAAutoLock lock(this);
  const SipNonceTable::Verdict v = SipNonceTable::Instance().CheckNonce(ChallengePeer(), nonce);
  // The next 401 from GenSendResp reads this mark to flag the challenge as stale, then clears it.
  m_bNonceStale = v == SipNonceTable::Verdict::kStale ? 1 : 0;
  return v;
}

uint32_t CSipCall::ChallengePeer() {
  CAAutoLock lock(this);
  // Issue and check both use this address, so a nonce is judged against the peer it was sealed to.
  return m_OriginSrcAddr != 0 ? m_OriginSrcAddr : m_RemoteAddr;
}

// ---------------------------------------------------------------------------------------------
// What the message code reads of the call

SipPartyView CSipCall::LinkRemoteParty() const {
  // The views point into the call's fields without taking its lock, and stay valid only while
  // those fields are unchanged.
  return {&m_RemoteDisplayName, &m_RemoteSipUrl, &m_RemoteUser, m_RemoteHost.GetBuffer()};
}

SipPartyView CSipCall::LinkLocalParty() const {
  return {&m_LocalDisplayName, &m_LocalSipUrl, &m_LocalUser, m_LocalAddrText.GetBuffer()};
}

SipPartyView CSipCall::LinkContact(uint16_t* port) const {
  // The port given is the remote port, not one read from the Contact.
  if (port != nullptr) *port = m_RemotePort;
  return {&m_ContactDisplayName, &m_ContactUri, &m_ContactUser, m_RemoteAddrText.GetBuffer()};
}
