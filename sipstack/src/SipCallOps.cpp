// The call's INVITE-dialog operations, run on the owner's threads: placing, answering, rejecting,
// releasing, re-inviting, confirming, overlap dialling, and the small members around them.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "CallPacket.h"
#include "LogManager.h"
#include "SipCall.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "platform/win/clock.h"

namespace {

const char* Str(const char* s) { return s != nullptr ? s : ""; }

uint32_t Resolve(const char* host) {
  ISipCallHost* h = GetSipCallHost();
  return h != nullptr ? h->ResolveHost(host) : kSipAddrNone;
}

// A display name goes out as given only when it is made of letters, digits, blanks and . * + - _.
bool IsPlainDisplayName(const CAString& name) {
  for (const char* p = name.GetBuffer(); *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '.' || c == '*' || c == '+' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void SetUserAgent(CSipEvt& msg) {
  if (g_pSipKeywordTbl != nullptr) msg.m_UserAgent = g_pSipKeywordTbl->userAgentValue;
}

// The fields every response of the call to the peer's INVITE carries.
void FillResponse(CSipCall& c, CSipRespEvt& resp) {
  c.FillResponseCommon(&resp);
  SetUserAgent(resp);
}

void AttachPendingSdp(CSipCall& c, CSipEvt& msg) {
  if (c.m_bLocalSdpPending == 0 || c.m_pLocalSdp == nullptr) return;
  c.m_bLocalSdpPending = 0;
  msg.CreateSdpBody();
  if (CSipSdp* body = msg.GetSdp()) body->CopyFrom(*c.m_pLocalSdp);
}

void AddExtra(CSipEvt& msg, CSipCallParam* extra) {
  if (extra != nullptr && extra->pHeaders != nullptr) msg.AddExtraHeaders(extra->pHeaders);
}

// Builds the text of `msg` and sends it to the call's destination.
void Send(CSipCall& c, CSipEvt& msg, CAString& text) {
  msg.BuildText(text);
  c.SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), nullptr);
}

const sockaddr* DestOf(CSipCall& c) { return reinterpret_cast<const sockaddr*>(&c.m_DestAddr); }

// The BYE of the dialog, repeated by its timer until the peer answers.
bool SendBye(CSipCall& c) {
  CAAutoLock lock(&c);
  CSipByeEvt bye;
  ++c.lCSeq;
  c.FillRequestFields(&bye, c.lCSeq, true);
  c.CopyRouteSet(&bye);
  c.EnsureLocalContact();
  bye.m_ContactUri = c.m_LocalContact;
  c.FillProxyAuthorization(&bye);
  c.m_bByeSent = 1;
  c.m_LastReqCSeq = c.lCSeq;
  CAString text;
  Send(c, bye, text);
  c.SetupByeTimer(static_cast<int32_t>(c.lCSeq), text, DestOf(c));
  return true;
}

// The 200 to the peer's INVITE or re-INVITE: Allow, Record-Route, Contact, the pending SDP and
// the extra headers; `text` keeps what was sent for the retransmission timer.
void SendInviteOk(CSipCall& c, CSipCallParam* extra, CAString& text) {
  CSipRespEvt resp(200, SIP_EVT_INVITE);
  FillResponse(c, resp);
  resp.m_AllowBits = c.m_AllowMethods;
  if (!c.m_RecordRoute.IsEmpty()) resp.m_RecordRoute = c.m_RecordRoute;
  c.EnsureLocalContact();
  resp.m_ContactUri = c.m_LocalContact;
  AttachPendingSdp(c, resp);
  AddExtra(resp, extra);
  Send(c, resp, text);
}

}  // namespace

// The fields every request of the call carries: CSeq, Request-URI, the parties, Call-ID, one Via
// (new, or repeating the branch of the call's latest own request), User-Agent and the loopback
// values. Runs under the call lock.
void CSipCall::FillRequestFields(CSipEvt* msg, uint32_t cseq, bool newVia) {
  msg->m_CSeq = cseq;
  GetRequestUriText(msg->m_RequestUri);
  FillRequestParties(msg);
  msg->m_CallId = m_Call_ID;
  CAString via;
  if (newVia) {
    BuildVia(via);
  } else {
    via = GetTopVia();
  }
  msg->m_ViaList.Append(via);
  SetUserAgent(*msg);
  msg->SetSrcAddr(SipGetLocalIp());
  msg->SetDstAddr(m_RemoteAddr);
  msg->m_LoopbackMaster = m_bLoopbackMaster;
}

// A host name the operation will need is looked up before the call's lock is taken, so that a
// slow name server keeps no other thread waiting on the call; inside, the answer is known.
void CSipCall::LookUpHost(const CAString& host) {
  if (ISipCallHost* h = GetSipCallHost()) h->ResolveHost(host.GetBuffer());
}

// ---------------------------------------------------------------------------------------------
// Line events

void CSipCall::OnLineEvtNotify(CLineEvt* evt) {
  DebugPrintf("Please override OnLineEvtNotify!\n");
  // Nobody took the event: it is not leaked.
  delete evt;
}

CLineEvt* CSipCall::FilterLineEvt(CLineEvt* evt) { return evt; }

// ---------------------------------------------------------------------------------------------
// Outgoing call

int32_t CSipCall::PlaceCall(sCallPacket* pkt, CSipCallParam* extra) {
  Trace("%s PlaceCall called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("PlaceCall failed, because call is destoryed\n");
    return -1;
  }
  if (pkt == nullptr) return -1;
  LookUpHost(pkt->RemoteHost);
  {
    CAAutoLock lock(this);
    SetUpPlacedCall(pkt);
  }
  // The INVITE (with the connect a TCP call may need) goes out without this call's lock held
  // here, so that no other thread waits on the call while the connection is made.
  return InternalPlaceCall(pkt, extra);
}

void CSipCall::SetUpPlacedCall(sCallPacket* pkt) {
  SetCallDirection(2);
  SetState(ST_SEIZE);
  if (IsLoopbackMarkSet() == 0) SetLoopbackMark(1);
  GetSipCallHost()->NewCallId(m_Call_ID);

  m_RemoteUser = "";
  if ((pkt->flags & sCallPacket::kNumberComplete) == 0) {
    m_RemoteUser += pkt->RemoteUser;  // overlap dialling: the digits follow through Dial
  } else if (pkt->RemoteUser.IsEmpty()) {
    m_RemoteUser += "guest";
  } else {
    m_RemoteUser += pkt->RemoteUser;
  }
  m_Transport = pkt->Transport;

  if (m_BoundLocalAddr != 0) {
    m_LocalAddr = m_BoundLocalAddr;
  } else {
    GetSipCallHost()->GetLocalIpFor(pkt->RemoteHost.GetBuffer(), m_LocalAddrText);
    m_LocalAddr = Resolve(m_LocalAddrText.GetBuffer());
  }
  m_RemoteHost = pkt->RemoteHost;

  const char* localUser = pkt->LocalUser.IsEmpty() ? "guest" : pkt->LocalUser.GetBuffer();
  m_LocalUser = localUser;
  std::string url;
  StrFormat(url, "sip:%s@%s", localUser, pkt->LocalDomain.GetBuffer());
  m_LocalSipUrl = url;

  if (IsPlainDisplayName(pkt->DisplayName)) {
    m_LocalDisplayName = pkt->DisplayName;
  } else {
    m_LocalDisplayName = "Unknown";
  }
  StrFormat(url, "sip:%s@%s", m_RemoteUser.GetBuffer(), m_RemoteHost.GetBuffer());
  m_RemoteSipUrl = url;

  if (m_LocalTag.IsEmpty()) {
    m_bLocalTagSet = 1;
    GetSipCallHost()->NewTag(m_LocalTag);
  }
  if (!pkt->Contact.IsEmpty()) {
    m_LocalContact = pkt->Contact;
  } else {
    EnsureLocalContact();
  }
  m_Diversion = pkt->Diversion;

  if (m_ProxyAddr != 0) {
    m_RemoteAddrText = SipDottedAddr(m_ProxyAddr).c_str();
    m_RemoteAddr = m_ProxyAddr;
  } else {
    m_RemoteAddrText = std::string(m_RemoteHost.GetBuffer()).substr(0, 63).c_str();
    m_RemoteAddr = Resolve(m_RemoteAddrText.GetBuffer());
  }
  if (pkt->RemotePort != 0) {
    m_ExplicitAddr = m_RemoteAddr;
    m_ExplicitPort = pkt->RemotePort;
  }
  PublishIds();
}

int32_t CSipCall::InternalPlaceCall(sCallPacket* pkt, CSipCallParam* extra) {
  Trace("%s Internal PlaceCall called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("Internal PlaceCall failed, because call is destoryed\n");
    return -1;
  }
  sCallPacket defaults;
  if (pkt == nullptr) pkt = &defaults;
  sockaddr_in dest;
  {
    CAAutoLock lock(this);
    ResolveRequestDest();
    dest = m_DestAddr;
  }
  // Each INVITE asks the host for the call's transport toward the destination. A connection it
  // has to make is made before the call's lock is taken again (the host does not wait for it
  // when the caller holds the lock: the INVITE then waits for the connection instead).
  const int32_t transport = GetSipCallHost()->OpenCallTransport(this, dest);
  if (transport == -1) return -1;
  CAAutoLock lock(this);
  m_TcpSocket = transport;

  CSipInviteEvt invite;
  ++lCSeq;
  FillRequestFields(&invite, lCSeq, true);
  invite.SetSrcAddr(m_LocalAddr);
  EnsureLocalContact();
  invite.m_ContactUri = m_LocalContact;
  invite.m_AllowBits = m_AllowMethods;
  invite.m_Subject = "No Subject";
  FillProxyAuthorization(&invite);
  FillAuthorization(&invite);
  invite.m_SendingComplete = (pkt->flags & sCallPacket::kNumberComplete) != 0 ? 1 : 0;
  invite.m_UserSpecific = pkt->UserSpecific;
  invite.m_SessionID = pkt->SessionID;
  invite.m_KELDCallType = pkt->KELDCallType;
  AttachPendingSdp(*this, invite);
  AddExtra(invite, extra);
  invite.m_Diversion = m_Diversion;
  m_LastReqCSeq = lCSeq;
  m_InviteCSeq = lCSeq;
  CAString text;
  Send(*this, invite, text);
  SetupInviteTimer(static_cast<int32_t>(lCSeq), text, DestOf(*this));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Incoming call

int32_t CSipCall::Proceeding(CSipCallParam*) {
  Trace("%s Proceeding called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("%s Proceeding failed, because call is destoryed\n", m_Name.GetBuffer());
    return -4;
  }
  ResolveResponseDest();
  CAAutoLock lock(this);
  if (!TakeInviteResponse(100)) return -1;
  CSipRespEvt resp(100, SIP_EVT_INVITE);
  FillResponse(*this, resp);
  CAString text;
  Send(*this, resp, text);
  return 0;
}

int32_t CSipCall::Alerting(CSipCallParam*) {
  Trace("%s Alerting called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("%s Alerting failed, because call is destoryed", m_Name.GetBuffer());
    return -4;
  }
  CAAutoLock lock(this);
  ResolveResponseDest();
  if (m_State != ST_INCOME_PROCEED) {
    Trace("%s Alerting failed, because the call state is invalid!!", m_Name.GetBuffer());
    return -1;
  }
  if (!TakeInviteResponse(180)) return -1;
  CSipRespEvt resp(180, SIP_EVT_INVITE);
  FillResponse(*this, resp);
  CAString text;
  Send(*this, resp, text);
  return 0;
}

int32_t CSipCall::AnswerCall(CSipCallParam* extra) {
  Trace("%s AnswerCall called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("%s AnswerCall failed, because call is destoryed", m_Name.GetBuffer());
    return -4;
  }
  CAAutoLock lock(this);
  ResolveResponseDest();
  if (m_State != ST_INCOME_PROCEED) {
    Trace("%s AnswerCall failed, because the call state is invalid!!", m_Name.GetBuffer());
    return 0;
  }
  if (m_bAnswered != 0) {
    Trace("%s AnswerCall failed, because the call state is answered!!", m_Name.GetBuffer());
    return 0;
  }
  // A CANCEL handled first has answered the INVITE with 487: no 200 follows.
  if (!TakeInviteResponse(200)) return -1;
  if (m_BoundLocalAddr != 0) {
    m_LocalAddr = m_BoundLocalAddr;
  } else {
    GetSipCallHost()->GetLocalIpFor(m_RemoteAddrText.GetBuffer(), m_LocalAddrText);
    m_LocalAddr = Resolve(m_LocalAddrText.GetBuffer());
  }
  m_bAnswered = 1;
  CAString text;
  SendInviteOk(*this, extra, text);
  // The 200 is repeated until the peer's ACK cancels the timer.
  SetupAnswerCallTimer(static_cast<int32_t>(rCSeq), text, DestOf(*this));
  return 0;
}

uint8_t CSipCall::IsAnswered() {
  CAAutoLock lock(this);
  return m_bAnswered;
}

int32_t CSipCall::GetInviteFinalStatus() {
  CAAutoLock lock(this);
  return m_InviteFinalCSeq == rCSeq ? m_InviteFinalStatus : 0;
}

int32_t CSipCall::RejectCall(int32_t cause, CCallParam*) {
  Trace("%s RejectCall called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("%s RejectCall failed, because call is destoryed", m_Name.GetBuffer());
    return -1;
  }
  CAAutoLock lock(this);
  int32_t status;
  if (cause == 17) {
    status = 486;
  } else if (cause == 21) {
    status = 603;
  } else if (cause >= 400 && cause <= 699) {
    status = cause;  // a SIP failure status given as it stands
  } else {
    LogF("Unsupport Cause=%d", cause);
    return -1;
  }
  if (!TakeInviteResponse(status)) return -1;
  m_bRejected = 1;
  m_RejectStatus = status;
  // The rejection is formed as GenSendResp forms any response to the INVITE; its text is kept so
  // that it is repeated, like an answer, until the peer's ACK.
  ResolveResponseDest();
  CSipRespEvt resp(status, SIP_EVT_INVITE);
  FillResponseCommon(&resp);
  AttachPendingSdp(*this, resp);
  resp.m_AllowBits = m_AllowMethods;
  CAString text;
  Send(*this, resp, text);
  SetupAnswerCallTimer(static_cast<int32_t>(rCSeq), text, DestOf(*this));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Release

int32_t CSipCall::ReleaseCall(CReleaseCallParam* p) {
  {
    CAAutoLock lock(this);
    m_bReleasing = 1;
  }
  Trace("%s ReleaseCall called\n", m_Name.GetBuffer());
  {
    CAAutoLock lock(this);
    if (m_bRemoteByeReceived != 0) {
      GenSendResp(200, SIP_EVT_BYE, nullptr);
      SetState(ST_DIED);
      MarkCallDestroyed();
    }
  }
  if (IsDelPending()) {
    Trace("%s ReleaseCall failed, because call is destoryed", m_Name.GetBuffer());
    return -1;
  }
  bool sent = false;
  bool cancelled = false;
  {
    CAAutoLock lock(this);
    // Whatever its state and whatever the peer does, a released call leaves the call table
    // within the time of the BYE's transaction (its answer ends it sooner).
    const uint32_t due = platform::win::TickCount() + kReleaseGuardMs;
    if (m_bExpireSet == 0 || static_cast<int32_t>(m_ExpireTime - due) > 0) {
      m_ExpireTime = due;
      m_bExpireSet = 1;
    }
    switch (m_State) {
      case ST_SEIZE: {
        CSipCancelEvt cancel;
        FillRequestFields(&cancel, lCSeq, false);
        m_LastReqCSeq = lCSeq;
        m_bCancelSent = 1;
        CAString text;
        Send(*this, cancel, text);
        // Resent only in the softphone build; the provider sends a CANCEL once.
        SetupCancelTimer(static_cast<int32_t>(lCSeq), text, DestOf(*this));
        sent = true;
        cancelled = true;
        break;
      }
      case ST_INCOME_PROCEED:
        if (m_bAnswered == 0) {
          LogF("Release Invalild SIP State %s", SipStateName(m_State));
          break;
        }
        // Answered but the ACK never came: the 200 stops and the dialog is ended with a BYE.
        CancelAnswerCallTimer();
        SetState(ST_CONNECTED);
        sent = SendBye(*this);
        break;
      case ST_INCOME_MODIFY_WAIT_FOR_ACK:
        SetState(ST_CONNECTED);
        sent = SendBye(*this);
        break;
      case ST_MODIFY_WAIT_FOR_RSP:
        // The own re-INVITE waits for its answer: the dialog is ended all the same (RFC 3261 15),
        // and the re-INVITE is neither repeated nor tried again.
        CancelInviteTimer();
        CancelModifyRetryTimer();
        SetState(ST_CONNECTED);
        sent = SendBye(*this);
        break;
      case ST_CONNECTED:
        sent = SendBye(*this);
        break;
      default:
        LogF("Release Invalild SIP State %s", SipStateName(m_State));
        break;
    }
  }
  if (p != nullptr && p->bNoWait != 0) return 0;
  // After a CANCEL the owner is done once the peer answered it: the call then waits for the
  // INVITE's final answer on its own, acknowledges it, and hangs up a 2xx that crossed the CANCEL.
  const auto released = [this, cancelled] {
    const int32_t state = m_State.load();
    return state == ST_DIED || (cancelled && state == ST_SEIZE && m_bCancelAnswered.load() != 0);
  };
  if (sent && WaitUntil(released, 5000) == -2) {
    MarkCallDestroyed();
    Trace("%s Err!!Time out for release!\n", m_Name.GetBuffer());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Waits

int32_t CSipCall::WaitForState(int32_t state, uint32_t timeoutMs) {
  return WaitUntil([this, state] { return m_State.load() == state; }, timeoutMs);
}

int32_t CSipCall::WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  constexpr uint32_t kStepMs = 20;
  platform::win::Clock& clock = platform::win::CurrentClock();
  // A test's clock moves when the test says: there the wait looks every 20 ms as it sleeps.
  if (!platform::win::IsRealClock(clock)) {
    uint64_t waited = 0;
    for (;;) {
      if (done()) return 0;
      if (IsDelPending()) return -4;
      clock.SleepMs(kStepMs);
      waited += kStepMs;
      if (waited > timeoutMs) {
        Trace("%s Time out for WaitForState\n", m_Name.GetBuffer());
        return -2;
      }
    }
  }
  // On the real clock it sleeps until the state changes, and gives up where the 20 ms steps would
  // have: at the first step past the time-out. Many calls wait at once on a busy server; a look
  // every 20 ms for each of them cost more than the calls themselves.
  const uint64_t deadline = clock.NowMs() + (static_cast<uint64_t>(timeoutMs) / kStepMs + 1) * kStepMs;
  for (;;) {
    const uint32_t seen = m_StateChanges.load();
    if (done()) return 0;
    if (IsDelPending()) return -4;
    if (clock.NowMs() >= deadline) {
      Trace("%s Time out for WaitForState\n", m_Name.GetBuffer());
      return -2;
    }
    std::unique_lock<std::mutex> g(m_StateMu);
    m_StateWaiters.fetch_add(1);
    clock.WaitUntil(m_StateCv, g, deadline, [&] { return m_StateChanges.load() != seen; });
    m_StateWaiters.fetch_sub(1);
  }
}

int32_t CSipCall::WaitToSendModifyCall() {
  uint64_t waited = 0;
  for (;;) {
    int32_t state;
    {
      CAAutoLock lock(this);
      if (m_bRemoteByeReceived != 0) return -1;
      state = m_State;
    }
    bool ready = false;
    switch (state) {
      case ST_CONNECTED:
        ready = true;
        break;
      case ST_SEIZE:
      case ST_INCOME_PROCEED:
      case ST_MODIFY_WAIT_FOR_RSP:
      case ST_INCOME_MODIFY_WAIT_FOR_ACK:
        break;
      default:
        Trace("%s State(%d) invalid for WaitToSendModifyCall\n", m_Name.GetBuffer(), state);
        return -1;
    }
    if (ready) {
      CAAutoLock lock(this);
      if (m_State == ST_CONNECTED) {
        // The owner's re-INVITE takes the place of one waiting to be tried again after a 491.
        CancelModifyRetryTimer();
        SetState(ST_MODIFY_WAIT_FOR_RSP);
        return 0;
      }
      Trace("%s Glare in WaitToSendModifyCall, try again!\n", m_Name.GetBuffer());
      continue;
    }
    platform::win::CurrentClock().SleepMs(5);
    waited += 5;
    if (waited > 5000) {
      Trace("%s Time out for WaitToSendModifyCall\n", m_Name.GetBuffer());
      return -2;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Re-INVITE

int32_t CSipCall::ModifyCall(CSipCallParam* extra) {
  if (GetState() == ST_MODIFY_WAIT_FOR_RSP) return InternalModifyCall(false, extra);
  Trace("%s Error!! WaitToSendModifyCall is not called, before Modify Call!\n", m_Name.GetBuffer());
  return -1;
}

int32_t CSipCall::InternalModifyCall(bool force, CSipCallParam* extra) {
  Trace("%s Internal ModifyCall called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("%s ReInvite failed, because call is destoryed\n", m_Name.GetBuffer());
    return -4;
  }
  CAAutoLock lock(this);
  if (!force && IsLocalSdpUnchanged()) {
    Trace("%s LocalSdp already connected to the correct port.. No need to re-issue the modify call!!!\n",
          m_Name.GetBuffer());
    SetState(ST_CONNECTED);
    return 2;
  }
  // Without a local session description the re-INVITE goes out without an offer.
  if (m_pLocalSdp != nullptr) {
    m_pLocalSdp->IncVersion();
    // The offer of the session is kept until the peer accepts this one (a resend of the same
    // re-INVITE keeps what was kept).
    if (m_bOfferBefore == 0) {
      m_pOfferBefore.reset(m_pOfferedSdp != nullptr ? CopySdp(m_pOfferedSdp) : nullptr);
      m_bOfferBefore = 1;
    }
    SetLastOfferSdp(m_pLocalSdp);
  }
  CSipInviteEvt invite;
  ++lCSeq;
  FillRequestFields(&invite, lCSeq, true);
  CopyRouteSet(&invite);
  EnsureLocalContact();
  invite.m_ContactUri = m_LocalContact;
  FillProxyAuthorization(&invite);
  FillAuthorization(&invite);
  AttachPendingSdp(*this, invite);
  AddExtra(invite, extra);
  m_LastReqCSeq = lCSeq;
  m_InviteCSeq = lCSeq;
  CAString text;
  Send(*this, invite, text);
  SetupInviteTimer(static_cast<int32_t>(lCSeq), text, DestOf(*this));
  return 0;
}

void CSipCall::ForgetRefusedOffer() {
  CAAutoLock lock(this);
  if (m_bOfferBefore == 0) return;
  delete m_pOfferedSdp;
  m_pOfferedSdp = m_pOfferBefore.release();
  m_bOfferBefore = 0;
}

uint32_t CSipCall::ModifyRetryDelayMs() {
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  const bool madeCallId = GetCallDirection() == 2;
  std::lock_guard<std::mutex> g(mu);
  // RFC 3261 14.1: 2.1 to 4 s for the owner of the Call-ID, 0 to 2 s for the other side.
  std::uniform_int_distribution<uint32_t> steps(madeCallId ? 210 : 0, madeCallId ? 400 : 200);
  return steps(random) * 10;
}

void CSipCall::RetryRefusedReinvite(CATimer* timer) {
  CAAutoLock lock(this);
  // A timer replaced or cancelled while its expiry was already under way does nothing.
  if (timer != m_pModifyRetryTimer) return;
  CancelModifyRetryTimer();
  if (IsDelPending() || m_bByeSent != 0 || m_bRemoteByeReceived != 0 || m_bReleasing != 0) return;
  switch (m_State) {
    case ST_CONNECTED:
      Trace("%s re-invite tried again after its 491", m_Name.GetBuffer());
      SetState(ST_MODIFY_WAIT_FOR_RSP);
      SetLocalSdpPending(true);
      InternalModifyCall(true, nullptr);
      break;
    case ST_INCOME_MODIFY_WAIT_FOR_ACK:
      // The peer's re-INVITE is being answered: the own one follows its ACK, as after a glare.
      SetModifyCallPending(true);
      break;
    default:
      // The owner's own re-INVITE went out meanwhile, or the call ended.
      break;
  }
}

void CSipCall::SetModifyCallPending(bool on) {
  Trace("%s SetModifyCallPending to =%d", m_Name.GetBuffer(), on ? 1 : 0);
  CAAutoLock lock(this);
  m_bModifyPending = on ? 1 : 0;
}

bool CSipCall::GetModifyCallPending() {
  CAAutoLock lock(this);
  return m_bModifyPending != 0;
}

int32_t CSipCall::ConfirmCall(CSipCallParam* extra) {
  Trace("%s ConfirmCall called\n", m_Name.GetBuffer());
  if (IsDelPending()) {
    Trace("%s ConfirmCall failed, because call is destoryed", m_Name.GetBuffer());
    return -4;
  }
  CAAutoLock lock(this);
  if (m_State != ST_INCOME_MODIFY_WAIT_FOR_ACK) {
    Trace("%s ConfirmCall failed, because the call state is invalid!!", m_Name.GetBuffer());
    return 0;
  }
  if (!TakeInviteResponse(200)) return -1;
  // A re-INVITE without an offer is answered with one: the call's session.
  if (m_bOfferInAnswer != 0 && m_pLocalSdp != nullptr) m_bLocalSdpPending = 1;
  CAString text;
  SendInviteOk(*this, extra, text);
  SetupConfirmModifyTimer(static_cast<int32_t>(rCSeq), text, DestOf(*this));
  return 0;
}

int32_t CSipCall::RefuseModifyCall(int32_t status, CSipCallParam* extra) {
  Trace("%s RefuseModifyCall called (%d)\n", m_Name.GetBuffer(), status);
  if (IsDelPending()) {
    Trace("%s RefuseModifyCall failed, because call is destoryed", m_Name.GetBuffer());
    return -4;
  }
  if (status < 400 || status > 699) return -1;
  CAAutoLock lock(this);
  if (m_State != ST_INCOME_MODIFY_WAIT_FOR_ACK || m_bSdpBeforeModify == 0) {
    Trace("%s RefuseModifyCall failed, because the call state is invalid!!", m_Name.GetBuffer());
    return -1;
  }
  if (!TakeInviteResponse(status)) return -1;
  // The refused offer changes nothing: the peer's session is the one before it.
  if (m_pSdpBeforeModify != nullptr) {
    if (m_pRemoteSdp == nullptr) m_pRemoteSdp = new CSipSdp();
    m_pRemoteSdp->CopyFrom(*m_pSdpBeforeModify);
  } else {
    delete m_pRemoteSdp;
    m_pRemoteSdp = nullptr;
  }
  m_pSdpBeforeModify.reset();
  m_bSdpBeforeModify = 0;
  m_bOfferInAnswer = 0;
  ResolveResponseDest();
  CSipRespEvt resp(status, SIP_EVT_INVITE);
  FillResponse(*this, resp);
  resp.m_AllowBits = m_AllowMethods;
  AddExtra(resp, extra);
  CAString text;
  Send(*this, resp, text);
  // Repeated until the ACK, which brings the call back to ST_CONNECTED.
  SetupConfirmModifyTimer(static_cast<int32_t>(rCSeq), text, DestOf(*this));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Overlap dialling

int32_t CSipCall::Dial(const char* digits) {
  Trace("%s Dial called [%s]\n", m_Name.GetBuffer(), Str(digits));
  if (IsDelPending()) {
    Trace("%s Dial failed, because call is destoryed\n", m_Name.GetBuffer());
    return -1;
  }
  if (GetState() != ST_SEIZE) {
    Trace("%s Dial failed, because call is not in SIP_ST_SEIZE\n", m_Name.GetBuffer());
    return -1;
  }
  CAAutoLock lock(this);
  if (digits != nullptr) m_DialDigits += digits;
  // Until the peer's 100 the digits wait; its handler dials them.
  if (m_bGot100 == 0) return 0;
  m_RemoteUser += m_DialDigits;
  std::string url;
  StrFormat(url, "sip:%s@%s", m_RemoteUser.GetBuffer(), m_RemoteHost.GetBuffer());
  m_RemoteSipUrl = url;
  // The same transaction: the INVITE's CSeq and Via, the number growing in the To URL.
  CSipInviteEvt invite;
  invite.m_SendingComplete = 0;
  FillRequestFields(&invite, lCSeq, false);
  AttachPendingSdp(*this, invite);
  m_LastReqCSeq = lCSeq;
  CAString text;
  Send(*this, invite, text);
  m_DialDigits = "";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Forks, take-over

void CSipCall::RejectForkingResponse(CSipEvt* resp) {
  if (resp == nullptr) return;
  Trace("%s Reject Forking Response from [%s]\n", m_Name.GetBuffer(), resp->m_ContactDisplayName.GetBuffer());
  CAAutoLock lock(this);
  CSipByeEvt bye;
  FillRequestFields(&bye, lCSeq, true);
  bye.m_CallId = resp->m_CallId;
  bye.SetDstAddr(resp->GetDstAddr());
  const uint32_t addr = Resolve(resp->GetReplyHost());
  m_DestAddr = sockaddr_in{};
  m_DestAddr.sin_family = AF_INET;
  m_DestAddr.sin_addr.s_addr = addr;
  m_DestAddr.sin_port = resp->GetReplyPort();
  m_LastReqCSeq = lCSeq;
  CAString text;
  Send(*this, bye, text);
}

void CSipCall::RestoreCallContext(int32_t direction, uint32_t localAddr, uint32_t explicitAddr,
                                  uint16_t explicitPort, const char* requestUri, const char* callId,
                                  uint32_t localCSeq, const char* localTag, const char* localDisplayName,
                                  const char* localUriParams, const char* localSipUrl,
                                  const char* localContact, uint32_t remoteCSeq, const char* remoteTag,
                                  const char* remoteDisplayName, const char* remoteUriParams,
                                  const char* remoteSipUrl) {
  m_CallDirection = direction;
  m_LocalAddr = localAddr;
  m_LocalAddrText = SipDottedAddr(localAddr).c_str();
  m_ExplicitPort = explicitPort;
  m_ExplicitAddr = explicitAddr;
  ResolveRequestDest();
  m_RequestUri = Str(requestUri);
  m_Call_ID = Str(callId);
  lCSeq = localCSeq;
  m_LocalTag = Str(localTag);
  m_LocalDisplayName = Str(localDisplayName);
  m_LocalUriParams = Str(localUriParams);
  m_LocalSipUrl = Str(localSipUrl);
  m_LocalContact = Str(localContact);
  rCSeq = remoteCSeq;
  m_RemoteTag = Str(remoteTag);
  m_RemoteDisplayName = Str(remoteDisplayName);
  m_RemoteUriParams = Str(remoteUriParams);
  m_RemoteSipUrl = Str(remoteSipUrl);
  if (direction == 1) m_bAnswered = 1;
  m_bLocalTagSet = 1;
  m_bRemoteTagSet = 1;
  m_State = ST_CONNECTED;
  StateChanged();
  PublishIds();
}

// ---------------------------------------------------------------------------------------------
// Session description and name

void CSipCall::SetLocalSdpPending(bool on) {
  CAAutoLock lock(this);
  m_bLocalSdpPending = on ? 1 : 0;
}

int32_t CSipCall::GetLocalSdp(CSipSdp* out) {
  CAAutoLock lock(this);
  if (m_pLocalSdp == nullptr) return -7;
  if (out != nullptr) out->CopyFrom(*m_pLocalSdp);
  return 0;
}

void CSipCall::SetLocalSdp(const CSipSdp* sdp) {
  if (sdp == nullptr) return;
  CAAutoLock lock(this);
  if (m_pLocalSdp == nullptr) m_pLocalSdp = new CSipSdp();
  m_pLocalSdp->CopyFrom(*sdp);
}

bool CSipCall::HasLocalSdp() {
  CAAutoLock lock(this);
  return m_pLocalSdp != nullptr;
}

void CSipCall::SetName(const char* name) {
  CAAutoLock lock(this);
  m_Name = Str(name);
}

const char* CSipCall::GetName() { return m_Name.GetBuffer(); }
