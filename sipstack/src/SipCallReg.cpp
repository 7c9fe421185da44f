// Registration, subscription, INFO and keep-alive operations of a call, and the small members the
// owner sets before or reads after them.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "CallPacket.h"
#include "SipBodies.h"
#include "SipCall.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipScan.h"
#include "platform/win/clock.h"

namespace {

// Upper bound on the characters copied from a remote host into m_RemoteAddrText: a 70-character
// host keeps its first 63, a shorter one is kept whole.
constexpr size_t kAddrTextMax = 63;

// "sip:user@host". A password is never part of the URI: it serves the digest answer only.
void SetUserAtHost(CAString& out, const char* user, const char* host) {
  std::string s = "sip:";
  s += user;
  s += '@';
  s += host;
  out = s.c_str();
}

// Copies at most n leading characters of text into out; substr clamps the count, so a text shorter
// than n is copied whole.
void SetFirstChars(CAString& out, const CAString& text, size_t n) {
  const std::string s = text.GetBuffer();
  out = s.substr(0, n).c_str();
}

// The result points into text's own buffer, so it is valid only as long as text is unchanged.
const char* OrDefault(const CAString& text, const char* fallback) {
  return text.IsEmpty() ? fallback : text.GetBuffer();
}

// Turns a host name or dotted address into the numeric address through the call host; with no host
// registered it yields kSipAddrNone.
uint32_t Resolve(const CAString& host) {
  ISipCallHost* h = GetSipCallHost();
  return h != nullptr ? h->ResolveHost(host.GetBuffer()) : kSipAddrNone;
}

void SleepMs(uint32_t ms) { platform::win::CurrentClock().SleepMs(ms); }

// Copies caller-supplied extra headers into the outgoing message; a null parameter or one without
// headers adds nothing.
void AddExtra(CSipEvt& msg, CSipCallParam* extra) {
  if (extra != nullptr && extra->pHeaders != nullptr) msg.AddExtraHeaders(extra->pHeaders);
}

// The User-Agent prefixes, in the order they are tried. `whole` entries match a User-Agent that
// is the text or a leading part of it; the others match a User-Agent that begins with the text.
struct PeerTypeRow {
  const char* text;
  // With whole set, "Windows RTC" (11 characters, the first 11 of the 15-character row) matches,
  // but "Windows RTC/1.0 beta" does not, being longer than the row.
  bool whole;
  int32_t type;
};
// DetectPeerType stops at the first row that matches, so an earlier row wins over a later one that
// would also match; several texts may map to the same type.
constexpr PeerTypeRow kPeerTypes[] = {
    {"Norvane IP Phone 0.1", true, SIP_PEER_OWN_PHONE},
    {"Windows RTC/1.0", true, SIP_PEER_WINDOWS_RTC},
    {"Ameritec VQT UA", false, SIP_PEER_AMERITEC},
    {"NGAV", false, SIP_PEER_NGAV},
    {"MVPFX2", false, SIP_PEER_NGAV},
    {"Chainsea", false, SIP_PEER_CHAINSEA},
    {"mainsequence", false, SIP_PEER_MAINSEQUENCE},
    {"Aastra", false, SIP_PEER_AASTRA},
    {"Quintum", false, SIP_PEER_QUINTUM},
    {"RTCC/3.0.0.0 MediationServer", false, SIP_PEER_MEDIATION_SERVER},
    {"Polycom", false, SIP_PEER_POLYCOM},
    {"Linksys", false, SIP_PEER_LINKSYS},
    {"Grandstream", false, SIP_PEER_GRANDSTREAM},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// INFO

int32_t CSipCall::SendOBDtmf(const char* digits, uint16_t durationMs, CSipCallParam* extra) {
  Trace("%s SendOBDtmf, sending (%s)\n", m_Name.GetBuffer(), digits != nullptr ? digits : "");
  // Nothing to send is no failure.
  int32_t result = 0;
  // A null string returns 0 without sending; an empty string also returns 0, as the loop below
  // runs no pass.
  if (digits == nullptr) return result;
  // One digit record serves every character; only its digit changes from pass to pass.
  sSipDtmfDigit dtmf;
  dtmf.bUsed = 1;
  dtmf.durationMs = durationMs;
  // Each character goes out as its own INFO, and SendInfo waits for its answer before the next, so
  // "12#" makes three INFO transactions in order; the value returned is that of the last digit.
  for (const char* p = digits; *p != '\0'; ++p) {
    dtmf.digit = *p;
    result = SendInfo(extra, &dtmf, nullptr);
  }
  return result;
}

// Sends one INFO and blocks until its final answer or about 6 s. Returns 0 on 200, -1 when the
// call is being deleted, -2 on timeout, and -4 for any other status or a missing response object.
int32_t CSipCall::SendInfo(CSipCallParam* extra, sSipDtmfDigit* dtmf, sRegisterResult* out) {
  Trace("%s SendInfo called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("SendInfo failed, because call is destoryed\n");
    return -1;
  }
  uint32_t cseq;
  {
    CAAutoLock lock(this);
    // These two are what the owner polls through IsInfoRespReceived and GetInfoResult.
    m_bInfoRespReceived = 0;
    m_InfoResult = 1;
    // An answer left from an earlier INFO is not this INFO's answer.
    delete m_pInfoResp;
    m_pInfoResp = nullptr;
    m_bOwnInfoAnswered = 0;
    // The loopback mark is set only the first time; SetLoopbackMark traces an error if called
    // again.
    if (m_bLoopbackSet == 0) SetLoopbackMark(1);
    SetUserAtHost(m_RemoteSipUrl, m_RemoteUser.GetBuffer(), m_RemoteHost.GetBuffer());
    CSipInfoEvt info;
    // INFO takes a fresh CSeq, raised before use: with lCSeq at 5 it sends 6 and records 6 as the
    // last request's CSeq.
    lCSeq += 1;
    cseq = lCSeq;
    m_LastReqCSeq = cseq;
    FillRequestFields(&info, cseq, true);
    AddExtra(info, extra);
    // A DTMF body is added only for a digit record marked used; otherwise the INFO carries no
    // body.
    if (dtmf != nullptr && dtmf->bUsed != 0) {
      info.m_bDtmfBody = 1;
      CSipDtmfContent* body = info.CreateDtmfBody();
      body->signal = dtmf->digit;
      body->duration = dtmf->durationMs;
    }
    CAString text;
    info.BuildText(text);
    SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), nullptr);
    // The timer keyed by this CSeq keeps the built text and destination so that it can resend the
    // same request.
    SetupInfoTimer(static_cast<int32_t>(cseq), text, reinterpret_cast<const sockaddr*>(&m_DestAddr));
  }

  // Only the answer to this INFO ends the wait: an INFO the peer sends meanwhile also raises
  // m_bInfoRespReceived, but it carries no answer.
  bool answered = false;
  // The lock is released during each 50 ms sleep so the receiving side can store the answer; 120
  // passes bound the wait near 6 s.
  for (int i = 0; i < 120 && !answered; ++i) {
    SleepMs(50);
    if (IsDelPending()) {
      Trace("%s SendInfo failed, because call is destoryed\n", m_Name.GetBuffer());
      return -1;
    }
    CAAutoLock lock(this);
    answered = m_bOwnInfoAnswered != 0 || m_pInfoResp != nullptr;
  }
  // The retransmission timer is stopped once the wait ends, answered or not.
  CancelInfoTimer();
  if (!answered) {
    Trace("%s SendInfo Time out\n", m_Name.GetBuffer());
    return -2;
  }
  CAAutoLock lock(this);
  // Cleared so that the next INFO starts out unanswered.
  m_bOwnInfoAnswered = 0;
  if (m_pInfoResp == nullptr) {
    Trace("%s Error! SendInfo No Resp Evt!!\n", m_Name.GetBuffer());
    return -4;
  }
  const int32_t status = m_pInfoResp->status;
  if (out != nullptr) {
    // The header list's ownership moves to out; nulling it here keeps the delete below from
    // freeing it.
    out->pHeaders = m_pInfoResp->pHeaders;
    m_pInfoResp->pHeaders = nullptr;
    out->status = status;
  }
  delete m_pInfoResp;
  m_pInfoResp = nullptr;
  // Any status other than 200, a 202 included, gives -4; the actual status still reaches out.
  return status == 200 ? 0 : -4;
}

// Answers the peer's INFO with the given status through the common response builder.
int32_t CSipCall::RespondInfo(int32_t status, CSipCallParam* extra) {
  return GenSendResp(status, SIP_EVT_INFO, extra);
}

uint8_t CSipCall::IsInfoRespReceived() {
  CAAutoLock lock(this);
  return m_bInfoRespReceived;
}

uint8_t CSipCall::GetInfoResult() {
  CAAutoLock lock(this);
  return m_InfoResult;
}

// ---------------------------------------------------------------------------------------------
// Keep-alive probe

int32_t CSipCall::ChkALive(sCallPacket* pkt) {
  // Sends one request to see whether a host answers and returns 0 as soon as it is sent, without
  // waiting; the owner polls IsChkALiveDone and GetChkALiveResult.
  Trace("%s ChkALive called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("ChkALive failed, because call is destoryed\n");
    return -1;
  }
  if (pkt == nullptr) return -1;
  // The host lookup runs before the call lock is taken.
  LookUpHost(pkt->RemoteHost);
  CAAutoLock lock(this);
  SetCallDirection(2);
  SetState(ST_SEIZE);
  m_bChkALiveDone = 1;
  if (m_bLoopbackSet == 0) SetLoopbackMark(1);
  // Each probe gets a new Call-ID.
  GetSipCallHost()->NewCallId(m_Call_ID);
  PublishIds();

  m_RemoteUser = "";
  m_RemoteHost = pkt->RemoteHost;
  SetFirstChars(m_RemoteAddrText, m_RemoteHost, kAddrTextMax);
  // With no remote user in the packet, "polling" is used.
  m_RemoteUser = OrDefault(pkt->RemoteUser, "polling");
  SetUserAtHost(m_LocalSipUrl, "guest", m_LocalAddrText.GetBuffer());
  m_LocalDisplayName = pkt->DisplayName;
  SetUserAtHost(m_RemoteSipUrl, m_RemoteUser.GetBuffer(), m_RemoteHost.GetBuffer());
  m_RemoteAddr = Resolve(m_RemoteAddrText);
  ResolveRequestDest();

  // The probe repeats the call's Via, of which there is none yet: a peer rejects the request,
  // and its 400 tells that it is alive.
  CSipByeEvt bye;
  // The probe uses lCSeq as it stands, without raising it.
  m_LastReqCSeq = lCSeq;
  FillRequestFields(&bye, lCSeq, false);
  // The result is cleared just before sending; m_bChkALiveDone was already raised above.
  m_bChkALiveResult = 0;
  CAString text;
  bye.BuildText(text);
  SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), nullptr);
  return 0;
}

uint8_t CSipCall::IsChkALiveDone() {
  CAAutoLock lock(this);
  return m_bChkALiveDone;
}

uint8_t CSipCall::GetChkALiveResult() {
  CAAutoLock lock(this);
  return m_bChkALiveResult;
}

// ---------------------------------------------------------------------------------------------
// Dialog probe

int32_t CSipCall::ProbeDialog() {
  // Sends OPTIONS inside an established dialog, only while connected and not releasing;
  // TakeProbeAnswer handles its answer and EndProbe ends it without one.
  Trace("%s ProbeDialog called\n", m_Name.GetBuffer());
  if (IsDelPending()) return -1;
  CAAutoLock lock(this);
  if (m_State != ST_CONNECTED || m_bReleasing != 0) return -1;
  CSipOptionsEvt options;
  ++lCSeq;
  const uint32_t cseq = lCSeq;
  FillRequestFields(&options, cseq, true);
  // The dialog's route set is copied so the OPTIONS follows the dialog's path.
  CopyRouteSet(&options);
  m_LastReqCSeq = cseq;
  CAString text;
  options.BuildText(text);
  // A send that fails is the transaction's: its transport answers it 503 (the call manager's
  // PostTransportFailure), as its timer answers 408 when nothing comes.
  SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), nullptr);
  // A nonzero m_ProbeCSeq marks a probe outstanding; 0 means none, which TakeProbeAnswer and
  // EndProbe both test.
  m_ProbeCSeq = cseq;
  SetupProbeTimer(static_cast<int32_t>(cseq), text, reinterpret_cast<const sockaddr*>(&m_DestAddr));
  return 0;
}

bool CSipCall::TakeProbeAnswer(const CSipEvt* msg) {
  // Returns true when msg answers the outstanding OPTIONS probe with the same CSeq; false leaves
  // the message for other handling.
  const auto* resp = dynamic_cast<const CSipRespEvt*>(msg);
  if (resp == nullptr || resp->GetMethodCode() != SIP_EVT_OPTIONS || m_ProbeCSeq == 0 ||
      msg->m_CSeq != m_ProbeCSeq)
    return false;
  // A 1xx is consumed but leaves the probe outstanding and its timer running.
  if (msg->m_EvtCode < 200) return true;
  // A final answer stops the timer, ends the probe and posts its status, so a 200 posts
  // EV_OPTIONS_RESP with 200.
  CancelProbeTimer();
  m_ProbeCSeq = 0;
  PostRespEvt(EV_OPTIONS_RESP, msg->m_EvtCode, msg);
  return true;
}

void CSipCall::EndProbe() {
  {
    CAAutoLock lock(this);
    // With no probe outstanding nothing is reported, so a probe already answered through
    // TakeProbeAnswer is not reported twice.
    if (m_ProbeCSeq == 0) return;
    m_ProbeCSeq = 0;
    CancelProbeTimer();
  }
  // Delivered without the call lock, as every line event is.
  SipDeliverLineEvt(*this, MakeRespEvt(EV_OPTIONS_RESP, 408, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Registration

int32_t CSipCall::Register(sCallPacket* pkt, CSipCallParam* extra) {
  // Fills the call's addresses from the packet and sends REGISTER; only a call in ST_IDLE may
  // register, and the outcome is polled later.
  Trace("%s Register called\n", m_Name.GetBuffer());
  if (pkt != nullptr) LookUpHost(pkt->RemoteHost);
  CAAutoLock lock(this);
  if (IsDelPending()) {
    Trace("Register failed, because call is destoryed\n");
    return -1;
  }
  if (m_State != ST_IDLE) {
    Trace("Register failed, invalid state=%d\n", m_State.load());
    return -1;
  }
  if (pkt == nullptr) return -1;
  SetState(ST_REGISTER);
  ISipCallHost* host = GetSipCallHost();

  m_RemoteUser = "";
  // With no remote user in the packet, "NewReg" is used.
  m_RemoteUser = OrDefault(pkt->RemoteUser, "NewReg");
  m_RemoteHost = pkt->RemoteHost;
  // Unless a local address is bound, the local address is the one the host picks for reaching the
  // registrar.
  if (m_BoundLocalAddr == 0) {
    host->GetLocalIpFor(pkt->RemoteHost.GetBuffer(), m_LocalAddrText);
    m_LocalAddr = Resolve(m_LocalAddrText);
  }
  SetUserAtHost(m_LocalSipUrl, OrDefault(pkt->LocalUser, "guest"), pkt->LocalDomain.GetBuffer());
  m_LocalDisplayName = pkt->DisplayName;
  // The registrar's URL without the password, whether or not one was given.
  SetUserAtHost(m_RemoteSipUrl, m_RemoteUser.GetBuffer(), m_RemoteHost.GetBuffer());
  // The packet's Contact wins; otherwise an existing contact is kept; otherwise the local SIP URL
  // is used.
  if (!pkt->Contact.IsEmpty()) {
    m_LocalContact = pkt->Contact;
  } else if (m_LocalContact.IsEmpty()) {
    m_LocalContact = m_LocalSipUrl;
  }
  // With a proxy set, the request goes to the proxy's address while the URIs still name the
  // registrar.
  if (m_ProxyAddr != 0) {
    m_RemoteAddrText = SipDottedAddr(m_ProxyAddr).c_str();
    m_RemoteAddr = m_ProxyAddr;
  } else {
    SetFirstChars(m_RemoteAddrText, m_RemoteHost, kAddrTextMax);
    m_RemoteAddr = Resolve(m_RemoteAddrText);
  }
  m_RegExpires = pkt->RegExpires;
  return InternalRegister(extra);
}

int32_t CSipCall::InternalRegister(CSipCallParam* extra) {
  Trace("%s InternalRegister called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("InternalRegister failed, because call is destoryed\n");
    return -1;
  }
  ISipCallHost* host = GetSipCallHost();
  CAAutoLock lock(this);
  // Done is raised and the result cleared before sending; the answer's handling sets the result.
  m_bRegisterDone = 1;
  m_bRegisterResult = 0;
  SetState(ST_REGISTER);
  if (m_bLoopbackSet == 0) SetLoopbackMark(1);
  // A registration again on the same call keeps its Call-ID and local tag.
  if (m_Call_ID.IsEmpty()) host->NewCallId(m_Call_ID);
  if (m_LocalTag.IsEmpty()) {
    m_bLocalTagSet = 1;
    host->NewTag(m_LocalTag);
  }
  PublishIds();
  ResolveRequestDest();
  // Register mode 1: the Request-URI names the registrar's host alone. The call's Request-URI
  // takes the same form so that a digest answer covers the URI actually sent.
  const bool hostOnly = host->GetRegisterMode() == 1;
  if (hostOnly && m_RequestUri.IsEmpty()) {
    std::string uri = "sip:";
    uri += m_RemoteHost.GetBuffer();
    m_RequestUri = uri.c_str();
  }

  CSipRegisterEvt reg;
  AddExtra(reg, extra);
  // REGISTER uses lCSeq before raising it, unlike INFO: with lCSeq at 5 it sends 5 and leaves 6.
  const uint32_t cseq = lCSeq;
  lCSeq += 1;
  m_LastReqCSeq = cseq;
  FillRequestFields(&reg, cseq, true);
  // Replaces the Request-URI set by FillRequestFields with the registrar's host alone.
  if (hostOnly) {
    std::string uri = "sip:";
    uri += m_RemoteHost.GetBuffer();
    reg.m_RequestUri = uri.c_str();
  }
  EnsureLocalContact();
  reg.m_ContactUri = m_LocalContact;
  reg.m_AllowBits = m_AllowMethods;
  reg.m_Expires = m_RegExpires;
  // Proxy-Authorization and then Authorization are added from the call's stored authentication
  // state.
  FillProxyAuthorization(&reg);
  FillAuthorization(&reg);
  CAString text;
  reg.BuildText(text);
  SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), nullptr);
  SetupRegisterTimer(static_cast<int32_t>(cseq), text, reinterpret_cast<const sockaddr*>(&m_DestAddr));
  return 0;
}

int32_t CSipCall::RespondRegister(int32_t status) { return GenSendResp(status, SIP_EVT_REGISTER, nullptr); }

uint8_t CSipCall::IsRegisterDone() {
  CAAutoLock lock(this);
  return m_bRegisterDone;
}

uint8_t CSipCall::GetRegisterResult() {
  CAAutoLock lock(this);
  return m_bRegisterResult;
}

// ---------------------------------------------------------------------------------------------
// Subscription and notification

int32_t CSipCall::SubScribe(sCallPacket* pkt, CSipCallParam* extra) {
  // Builds SUBSCRIBE field by field instead of through FillRequestFields, and sends it once with
  // no retransmission timer.
  Trace("%s SubScribe called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("SubScribe failed, because call is destoryed\n");
    return -1;
  }
  if (pkt == nullptr) return -1;
  LookUpHost(pkt->RemoteHost);
  CAAutoLock lock(this);
  SetCallDirection(2);
  // Cleared here; GetSubscribeResult returns this flag.
  m_bSubscribeDone = 0;
  SetState(ST_SUBSCRIBE);
  if (m_bLoopbackSet == 0) SetLoopbackMark(1);
  GetSipCallHost()->NewCallId(m_Call_ID);
  PublishIds();

  m_RemoteUser = OrDefault(pkt->RemoteUser, "NewReg");
  m_RemoteHost = pkt->RemoteHost;
  SetUserAtHost(m_LocalSipUrl, OrDefault(pkt->LocalUser, "guest"), pkt->LocalDomain.GetBuffer());
  m_LocalDisplayName = pkt->DisplayName;
  SetUserAtHost(m_RemoteSipUrl, m_RemoteUser.GetBuffer(), m_RemoteHost.GetBuffer());
  SetFirstChars(m_RemoteAddrText, m_RemoteHost, kAddrTextMax);
  m_RemoteAddr = Resolve(m_RemoteAddrText);
  ResolveRequestDest();

  // The SUBSCRIBE carries no tags and keeps the current CSeq number.
  CSipSubScribeEvt sub;
  AddExtra(sub, extra);
  sub.m_CSeq = lCSeq;
  m_LastReqCSeq = lCSeq;
  GetRequestUriText(sub.m_RequestUri);
  sub.m_ToUri = m_RemoteSipUrl;
  sub.m_FromUri = m_LocalSipUrl;
  sub.m_FromDisplayName = m_LocalDisplayName;
  sub.m_CallId = m_Call_ID;
  CAString via;
  BuildVia(via);
  sub.m_ViaList.Append(via);
  // The packet's Contact is used and stored; else the stored contact; else the local SIP URL,
  // which unlike in Register is not stored.
  if (!pkt->Contact.IsEmpty()) {
    m_LocalContact = pkt->Contact;
    sub.m_ContactUri = pkt->Contact;
  } else if (!m_LocalContact.IsEmpty()) {
    sub.m_ContactUri = m_LocalContact;
  } else {
    sub.m_ContactUri = m_LocalSipUrl;
  }
  // A User-Agent is added only when the keyword table exists.
  if (g_pSipKeywordTbl != nullptr) sub.m_UserAgent = g_pSipKeywordTbl->userAgentValue;
  sub.SetSrcAddr(SipGetLocalIp());
  sub.SetDstAddr(m_RemoteAddr);
  sub.m_LoopbackMaster = m_bLoopbackMaster;
  CAString text;
  sub.BuildText(text);
  SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), nullptr);
  return 0;
}

int32_t CSipCall::RespondSubscribe(int32_t status) { return GenSendResp(status, SIP_EVT_SUBSCRIBE, nullptr); }

uint8_t CSipCall::GetSubscribeResult() {
  CAAutoLock lock(this);
  return m_bSubscribeDone;
}

int32_t CSipCall::Notify() {
  // Sends a NOTIFY carrying the counts from SetMwiValues; with m_Expires at 0 the state is
  // "terminated", at 1 or more "active".
  Trace("%s Notify called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("%s Notify failed, because call is destoryed", m_Name.GetBuffer());
    return -1;
  }
  CAAutoLock lock(this);
  m_bFirstNotifySent = 1;
  m_bNotifySent = 1;
  CSipNotifyEvt notify;
  // NOTIFY takes a fresh CSeq, raised before use as for INFO.
  lCSeq += 1;
  m_LastReqCSeq = lCSeq;
  FillRequestFields(&notify, lCSeq, true);
  notify.m_MsgAccount = m_SubUri;
  notify.m_Event = m_SubEvent;
  notify.m_NewMsgs = m_MwiValue1;
  notify.m_OldMsgs = m_MwiValue2;
  notify.m_SubscriptionState = m_Expires >= 1 ? "active" : "terminated";
  EnsureLocalContact();
  notify.m_ContactUri = m_LocalContact;
  // Sent once: no retransmission timer is armed for it.
  CAString text;
  notify.BuildText(text);
  SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), nullptr);
  return 0;
}

// Only stores the counts; nothing is sent until Notify.
void CSipCall::SetMwiValues(int32_t newMessages, int32_t oldMessages) {
  CAAutoLock lock(this);
  m_MwiValue1 = newMessages;
  m_MwiValue2 = oldMessages;
}

// ---------------------------------------------------------------------------------------------
// Small members

void CSipCall::SetAppFlag(uint8_t v) {
  CAAutoLock lock(this);
  m_AppFlag = v;
}

uint8_t CSipCall::GetAppFlag() {
  CAAutoLock lock(this);
  return m_AppFlag;
}

// A null user or password is stored as an empty string.
void CSipCall::SetAuthInfo(const char* user, const char* password) {
  CAAutoLock lock(this);
  m_Auth.m_AuthUser = user != nullptr ? user : "";
  m_Auth.m_Password = password != nullptr ? password : "";
}

// These bits go into each REGISTER as the call's allowed methods.
void CSipCall::SetAllowMethods(uint32_t bits) {
  CAAutoLock lock(this);
  m_AllowMethods = bits;
}

uint32_t CSipCall::GetAllowMethods() {
  CAAutoLock lock(this);
  return m_AllowMethods;
}

uint32_t CSipCall::GetPeerAllowMethods() {
  CAAutoLock lock(this);
  return m_PeerAllowMethods;
}

// Classifies the peer once: after the first message with a non-empty User-Agent, m_PeerType is no
// longer unknown and later messages are ignored.
void CSipCall::DetectPeerType(CSipEvt* msg) {
  if (msg == nullptr) return;
  CAAutoLock lock(this);
  if (m_PeerType != SIP_PEER_UNKNOWN || msg->m_UserAgent.IsEmpty()) return;
  const char* ua = msg->m_UserAgent.GetBuffer();
  const size_t n = std::strlen(ua);
  // Set before the search so that a User-Agent matching no row still ends detection as
  // SIP_PEER_OTHER.
  m_PeerType = SIP_PEER_OTHER;
  for (const PeerTypeRow& row : kPeerTypes) {
    const size_t len = std::strlen(row.text);
    const bool hit =
        row.whole ? (n <= len && std::strncmp(row.text, ua, n) == 0) : std::strncmp(ua, row.text, len) == 0;
    if (hit) {
      m_PeerType = row.type;
      return;
    }
  }
}

int32_t CSipCall::GetPeerType() {
  CAAutoLock lock(this);
  return m_PeerType;
}

// A second call still overwrites the mark after tracing the error.
void CSipCall::SetLoopbackMark(uint8_t v) {
  CAAutoLock lock(this);
  if (m_bLoopbackSet != 0) Trace("%s Err!!! m_bLoopbackFlagSet is set already!!", m_Name.GetBuffer());
  m_bLoopbackMaster = v;
  m_bLoopbackSet = 1;
}

uint8_t CSipCall::GetLoopbackMark() {
  CAAutoLock lock(this);
  return m_bLoopbackMaster;
}

uint8_t CSipCall::IsLoopbackMarkSet() {
  CAAutoLock lock(this);
  return m_bLoopbackSet;
}

// Compares the resolved numeric addresses, so a remote host resolving to the local address counts
// as self-addressed.
bool CSipCall::IsSelfAddressed() {
  CAAutoLock lock(this);
  return m_RemoteAddr == m_LocalAddr;
}
