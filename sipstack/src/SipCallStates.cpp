// The call's state machine: the dispatcher, one handler per state and the steps they share. The
// handlers run on the message thread with the call lock held.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AAssert.h"
#include "SipBodies.h"
#include "SipCall.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipProfile.h"
#include "SipSdp.h"

namespace {

// The method code of a response's CSeq, -1 for anything that is not a response.
int MethodOf(const CSipEvt* msg) {
  const auto* resp = dynamic_cast<const CSipRespEvt*>(msg);
  return resp != nullptr ? resp->GetMethodCode() : -1;
}

bool IsResponse(const CSipEvt* msg) { return dynamic_cast<const CSipRespEvt*>(msg) != nullptr; }

// A request within a dialog (it carries a To tag) that has an answer of its own once a BYE ended
// the dialog: any the stack answers but an ACK, and a BYE or CANCEL again (answered by their
// states).
bool IsDialogRequestAfterBye(const CSipEvt* msg) {
  const int32_t code = msg->m_EvtCode;
  return code >= SIP_EVT_INVITE && code <= SIP_EVT_SUBSCRIBE && code != SIP_EVT_ACK && code != SIP_EVT_BYE &&
         code != SIP_EVT_CANCEL && !msg->m_ToTag.IsEmpty();
}

void Decoded(const CAString& text, CAString& out) {
  out = "";
  SipUnescape(text.GetBuffer(), out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dispatcher

int32_t CSipCall::HandleEvent(CSipEvt* msg, CSipCallManager* mgr) {
  // The owner sees the handler's line events once the call lock is released: an owner that calls
  // the stack from its event handler never waits on this call against a thread that holds
  // another lock and wants this call.
  SipLineEvtBatch batch;
  int32_t r;
  {
    CAAutoLock lock(this);
    r = Dispatch(msg, mgr);
  }
  batch.Deliver();
  return r;
}

int32_t CSipCall::Dispatch(CSipEvt* msg, CSipCallManager* mgr) {
  if (msg == nullptr) return -1;
  // The softphone drops responses that do not answer the call's latest request (retransmitted
  // answers to an earlier one). The latest request's own CSeq is compared: a REGISTER raises
  // lCSeq right after it is sent.
  if (SipIsSoftphoneBuild() && IsResponse(msg) && msg->m_CSeq != m_LastReqCSeq) {
    Trace("%s Response Seq ID (%d) not match local request (%d), Duplicated? Ignore", m_Name.GetBuffer(),
          static_cast<int>(msg->m_CSeq), static_cast<int>(m_LastReqCSeq));
    return -2;
  }
  AdoptPeerPayloadTypes(msg);
  // Any answer to the call's CANCEL ends the CANCEL's repetition, whatever the state.
  if (IsResponse(msg) && MethodOf(msg) == SIP_EVT_CANCEL) CancelCancelTimer();
  if (TakeProbeAnswer(msg)) return 0;
  // Once a BYE ended the dialog (sent, or received), its other requests find none (RFC 3261
  // 12.2.2): they are answered 481, whatever the state.
  if ((m_bByeSent != 0 || m_bRemoteByeReceived != 0) && IsDialogRequestAfterBye(msg)) {
    Trace("%s %s after the BYE: 481", m_Name.GetBuffer(), SipEvtName(msg->m_EvtCode));
    AnswerOwnRequest(msg, 481);
    if (m_State == ST_DIED) MarkCallDestroyed();
    return 0;
  }
  switch (m_State) {
    case ST_IDLE:
      return OnIdleEvt(msg, mgr);
    case ST_CONNECTED:
      return OnConnectedEvt(msg, mgr);
    case ST_DIED:
      return OnDiedEvt(msg, mgr);
    case ST_SEIZE:
      return OnSeizeEvt(msg, mgr);
    case ST_INCOME_PROCEED:
      return OnIncomeProceedEvt(msg, mgr);
    case ST_REGISTER:
      return OnRegisterEvt(msg, mgr);
    case ST_INCOME_REGISTER:
      return OnIncomeRegisterEvt(msg, mgr);
    case ST_MODIFY_WAIT_FOR_RSP:
      return OnModifyWaitForRspEvt(msg, mgr);
    case ST_INCOME_MODIFY_WAIT_FOR_ACK:
      return OnIncomeModifyWaitForAckEvt(msg, mgr);
    case ST_SUBSCRIBE:
      return OnSubscribeEvt(msg, mgr);
    case SIP_ST_NOTIFY:
      return OnNotifyEvt(msg, mgr);
    case ST_INCOME_OPTIONS:
      return OnIncomeOptionsEvt(msg, mgr);
    default:
      Trace("%s Err!!! Unknown State =%d", m_Name.GetBuffer(), m_State.load());
      return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Tags and line events

void CSipCall::SetLocalTag(const CAString& tag) {
  if (tag.IsEmpty()) return;
  CAAutoLock lock(this);
  m_LocalTag = tag;
  m_bLocalTagSet = 1;
  PublishIds();
}

void CSipCall::SetRemoteTag(const CAString& tag) {
  if (tag.IsEmpty()) return;
  CAAutoLock lock(this);
  if (m_bRemoteTagSet != 0 && m_RemoteTag == tag) return;
  m_RemoteTag = tag;
  m_bRemoteTagSet = 1;
  PublishIds();
}

void CSipCall::ClearRemoteTag() {
  CAAutoLock lock(this);
  m_RemoteTag = "";
  m_bRemoteTagSet = 0;
  PublishIds();
}

void CSipCall::SetCallId(const CAString& id) {
  CAAutoLock lock(this);
  if (m_Call_ID == id) return;
  m_Call_ID = id;
  PublishIds();
}

void CSipCall::PublishIds() {
  ISipCallHost* h = GetSipCallHost();
  if (h == nullptr) return;
  CAAutoLock lock(this);
  SipCallIds ids;
  ids.callId = m_Call_ID;
  ids.localTagSet = m_bLocalTagSet != 0;
  ids.localTag = m_LocalTag;
  ids.remoteTagSet = m_bRemoteTagSet != 0;
  ids.remoteTag = m_RemoteTag;
  h->CallIdsChanged(this, ids);
}

void CSipCall::PostLineEvt(CLineEvt* evt) { SipDeliverLineEvt(*this, evt); }

CLineRespEvt* CSipCall::MakeRespEvt(int32_t code, int32_t status, const CSipEvt* from) {
  auto* evt = new CLineRespEvt(code);
  evt->pCall = this;
  evt->status = status;
  if (from != nullptr) evt->SetHeaders(from->GetExtraHeaders());
  return evt;
}

void CSipCall::PostRespEvt(int32_t code, int32_t status, const CSipEvt* from) {
  PostLineEvt(MakeRespEvt(code, status, from));
}

void CSipCall::PostPlainEvt(int32_t code, const CSipEvt* from) {
  auto* evt = new CLineEvt(code);
  evt->pCall = this;
  if (from != nullptr) evt->SetHeaders(from->GetExtraHeaders());
  PostLineEvt(evt);
}

// ---------------------------------------------------------------------------------------------
// Shared steps

void CSipCall::TakePeerAddress(CSipEvt* msg) {
  const char* host = msg->GetReplyHost();
  ISipCallHost* h = GetSipCallHost();
  m_RemoteAddr = h != nullptr ? h->ResolveHost(host != nullptr ? host : "") : SipResolveHost(host);
  m_RemoteAddrText = SipDottedAddr(m_RemoteAddr).c_str();
  m_RemotePort = msg->GetReplyPort();
}

void CSipCall::TakeAnswerAddress(CSipEvt* msg) {
  TakePeerAddress(msg);
  SipMakeSockAddr(&m_DestAddr, m_RemoteAddr, m_RemotePort);
}

void CSipCall::LearnVias(const CSipEvt* msg) {
  m_ViaList = msg->m_ViaList;
  m_ViaSource = msg->GetSrcAddr();
  ParseTopVia();
}

void CSipCall::TakeLocalPartyFromTo(const CSipEvt* msg) {
  m_LocalDisplayName = msg->m_ToDisplayName;
  Decoded(msg->m_ToUser, m_LocalUser);
  m_LocalSipUrl = msg->m_ToUri;
}

void CSipCall::TakeRemotePartyFromFrom(const CSipEvt* msg) {
  m_RemoteDisplayName = msg->m_FromDisplayName;
  Decoded(msg->m_FromUser, m_RemoteUser);
  m_RemoteSipUrl = msg->m_FromUri;
  SetRemoteTag(msg->m_FromTag);
  StoreRemoteContact(msg);
}

void CSipCall::NewLocalTag() {
  if (!m_LocalTag.IsEmpty()) {
    AAssert("NewLocalTag: the call has a local tag");
    return;
  }
  if (ISipCallHost* h = GetSipCallHost()) h->NewTag(m_LocalTag);
  m_bLocalTagSet = 1;
  PublishIds();
}

bool CSipCall::ChallengeStep(const CSipEvt* msg, bool proxy, const char* method) {
  if ((proxy ? msg->m_bProxyAuthenticate : msg->m_bWwwAuthenticate) == 0) {
    AAssert("ChallengeStep: no challenge in the response");
    return false;
  }
  uint8_t& challenged = proxy ? m_Auth.m_bProxyChallenged : m_Auth.m_bWwwChallenged;
  if (challenged == 0) {
    challenged = 1;
    m_Auth.m_AuthCount = 0;
  }
  m_Auth.m_AuthCount = static_cast<int16_t>(m_Auth.m_AuthCount + 1);
  if (m_Auth.m_AuthCount >= 4) {
    PostRespEvt(EV_CALL_TERMINATE, -1, nullptr);
    SetState(ST_DIED);
    MarkCallDestroyed();
    return false;
  }
  m_Auth.TakeChallenge(*msg);
  if (!m_Auth.m_Qop.IsEmpty()) NewCnonce();
  MakeDigestResponse(method);
  if (proxy) {
    m_Auth.m_bSendProxyAuthorization = 1;
  } else {
    m_Auth.m_bSendAuthorization = 1;
  }
  return true;
}

void CSipCall::HandleReceivedInfo(CSipEvt* msg, bool digits) {
  // A resent INFO (the CSeq just accepted) is answered again but reported once.
  const bool resent = m_bRemoteCSeqSet != 0 && msg->m_CSeq == rCSeq;
  AcceptRemoteCSeq(msg->m_CSeq);
  m_bInfoRespReceived = 1;
  m_InfoResult = 0;
  LearnVias(msg);
  if (resent) {
    Trace("%s INFO CSeq %u received again, answered again", m_Name.GetBuffer(), msg->m_CSeq);
    RespondInfo(200, nullptr);
    return;
  }
  m_LastReqSrcAddr = msg->GetSrcAddr();
  m_LastReqSrcPort = msg->GetSrcPort();
  auto* info = dynamic_cast<CSipInfoEvt*>(msg);
  if (digits && info != nullptr && info->m_bDtmfBody != 0 && info->m_pDtmfBody != nullptr) {
    auto* evt = new CLineDigitEvt();
    evt->pCall = this;
    const char d[2] = {info->m_pDtmfBody->signal, '\0'};
    evt->SetDigits(d);
    evt->bLocal = 0;
    RespondInfo(200, nullptr);
    PostLineEvt(evt);
    return;
  }
  PostPlainEvt(EV_INFO, msg);
}

void CSipCall::TakeReinvite(CSipEvt* msg) {
  LearnVias(msg);
  m_pSdpBeforeModify.reset(m_pRemoteSdp != nullptr ? CopySdp(m_pRemoteSdp) : nullptr);
  m_bSdpBeforeModify = 1;
  auto* evt = new CLineCallModifiedEvt();
  evt->pCall = this;
  if (const CSipSdp* offer = msg->GetSdp()) {
    m_bOfferInAnswer = 0;
    SetRemoteSdp(offer);
    evt->SetSdp(offer);
  } else {
    // No offer (RFC 3261 14.2): the answer offers the session as it stands and the ACK brings the
    // peer's answer. The owner meets the re-INVITE as it meets a refresh of the same session.
    Trace("%s re-invite without sdp: the answer carries the offer", m_Name.GetBuffer());
    m_bOfferInAnswer = 1;
    evt->SetSdp(m_pRemoteSdp);
  }
  SetState(ST_INCOME_MODIFY_WAIT_FOR_ACK);
  evt->SetHeaders(msg->GetExtraHeaders());
  PostLineEvt(evt);
}

void CSipCall::TakeAckAnswer(CSipEvt* msg) {
  m_pSdpBeforeModify.reset();
  m_bSdpBeforeModify = 0;
  const CSipSdp* answer = msg->GetSdp();
  if (m_bOfferInAnswer == 0 || answer == nullptr) {
    SetRemoteSdp(answer);
    m_bOfferInAnswer = 0;
    return;
  }
  m_bOfferInAnswer = 0;
  CAString before;
  CAString after;
  if (m_pRemoteSdp != nullptr) m_pRemoteSdp->BuildBody(before);
  answer->BuildBody(after);
  SetRemoteSdp(answer);
  if (m_pRemoteSdp != nullptr && before == after) return;
  auto* evt = new CLineCallModifiedEvt();
  evt->pCall = this;
  evt->bAnswer = 1;
  evt->SetSdp(answer);
  evt->SetHeaders(msg->GetExtraHeaders());
  PostLineEvt(evt);
}

// The ACK of a failure response to the INVITE carries that response's To tag (the peer matches
// the ACK to its transaction by it); the call's own remote tag is left as it was.
void CSipCall::AckFailureResponse(const CSipEvt* msg) {
  // A 503 of the stack's own for an INVITE its transport could not deliver: nobody waits for an ACK.
  const auto* resp = dynamic_cast<const CSipRespEvt*>(msg);
  if (resp != nullptr && resp->m_bTransportError != 0) return;
  GenSendAck(false, msg->m_ToTag.IsEmpty() ? nullptr : &msg->m_ToTag);
}

// The answer to the call's own INFO, kept for SendInfo (not posted).
void CSipCall::KeepInfoAnswer(int32_t status, const CSipEvt* msg) {
  delete m_pInfoResp;
  m_pInfoResp = MakeRespEvt(EV_INFO_RESP, status, msg);
  m_bInfoRespReceived = 1;
  m_bOwnInfoAnswered = 1;
}

// Answers a request that arrived while the INVITE's transaction is open: the answer carries the
// request's own CSeq and Vias; the INVITE's stay for its own answers.
void CSipCall::AnswerOwnRequest(const CSipEvt* msg, int32_t status) {
  const uint32_t inviteCSeq = rCSeq;
  const SipStrList inviteVias = m_ViaList;
  const uint32_t inviteSource = m_ViaSource;
  rCSeq = msg->m_CSeq;
  LearnVias(msg);
  GenSendResp(status, msg->m_EvtCode, nullptr);
  rCSeq = inviteCSeq;
  m_ViaList = inviteVias;
  m_ViaSource = inviteSource;
  ParseTopVia();
}

void CSipCall::EndOnInviteFailure(CSipEvt* msg, int32_t status) {
  CancelInviteTimer();
  AckFailureResponse(msg);
  PostRespEvt(EV_CALL_TERMINATE, status, msg);
  MarkCallDestroyed();
}

void CSipCall::HangUpLateAnswer(CSipEvt* msg) {
  CancelInviteTimer();
  // The INVITE has its final answer: there is nothing left for the CANCEL to end.
  CancelCancelTimer();
  Trace("%s answered after the CANCEL: acknowledged and hung up", m_Name.GetBuffer());
  SetRemoteSdp(msg->GetSdp());
  TakePeerAddress(msg);
  StoreRemoteContact(msg);
  m_RecordRoute = msg->m_RecordRoute;
  msg->BuildRouteSet(this);
  SetRemoteTag(msg->m_ToTag);
  SetState(ST_CONNECTED);
  ResolveRequestDest();
  GenSendAck(true);
  CReleaseCallParam p;
  p.bNoWait = 1;
  ReleaseCall(&p);
}

void CSipCall::CancelAnswered() {
  m_bCancelAnswered = 1;
  SetExpireTime(kCancelGuardMs);
  StateChanged();
}

void CSipCall::EndRefusedReinvite(int32_t status) {
  CancelInviteTimer();
  m_bLocalSdpPending = 0;
  GenSendAck(false);
  ForgetRefusedOffer();
  SetState(ST_CONNECTED);
  if (status == 491) {
    const uint32_t ms = ModifyRetryDelayMs();
    Trace("%s re-invite answered 491: tried again in %u ms", m_Name.GetBuffer(), ms);
    SetupModifyRetryTimer(ms);
  }
}

// ---------------------------------------------------------------------------------------------
// ST_IDLE

int32_t CSipCall::OnIdleEvt(CSipEvt* msg, CSipCallManager*) {
  DetectPeerType(msg);
  switch (msg->m_EvtCode) {
    case SIP_EVT_INVITE: {
      SetCallDirection(1);
      SetRemoteSdp(msg->GetSdp());
      // A delayed offer: the answer will carry the offer, the ACK the peer's answer.
      m_bOfferInAnswer = msg->GetSdp() == nullptr ? 1 : 0;
      if (msg->m_FromHost.IsEmpty()) {
        // Nothing to answer to: the call must not stay on the list.
        Trace("%s Err!!! INVITE without RemoteAddr!!!", m_Name.GetBuffer());
        MarkCallDestroyed();
        return -1;
      }
      m_RemoteHost = msg->m_FromHost;
      TakePeerAddress(msg);
      AcceptRemoteCSeq(msg->m_CSeq);
      SetCallId(msg->m_CallId);
      if (m_RecvRequestUri.IsEmpty()) m_RecvRequestUri = msg->m_RequestUri;
      LearnVias(msg);
      if (msg->m_AllowBits != 0) m_PeerAllowMethods = msg->m_AllowBits;
      TakeLocalPartyFromTo(msg);
      NewLocalTag();
      TakeRemotePartyFromFrom(msg);
      // The route set ends with the peer's Contact, so it is built once the Contact is stored.
      m_RecordRoute = msg->m_RecordRoute;
      msg->BuildRouteSet(this);
      ResolveRequestDest();
      const auto* invite = dynamic_cast<const CSipInviteEvt*>(msg);
      if (GetAppFlag() == 0) SetAppFlag(invite != nullptr ? invite->m_SendingComplete : 1);
      SetState(ST_INCOME_PROCEED);
      auto* evt = new CLineCallPresentEvt();
      evt->pCall = this;
      evt->text = msg->m_UserSpecific;
      if (invite != nullptr) {
        evt->SessionID = invite->m_SessionID;
        evt->KELDCallType = invite->m_KELDCallType;
      }
      GetRemoteAddrText(evt->remoteAddrText);
      evt->SetHeaders(msg->GetExtraHeaders());
      evt->transport = m_Transport;
      PostLineEvt(evt);
      SetOverlapReceiving(true);
      return 0;
    }
    case SIP_EVT_OPTIONS:
      TakeAnswerAddress(msg);
      AcceptRemoteCSeq(msg->m_CSeq);
      SetCallId(msg->m_CallId);
      // The answer carries the request's Vias and a To tag, as every answer must.
      LearnVias(msg);
      TakeLocalPartyFromTo(msg);
      if (msg->m_ToTag.IsEmpty()) {
        NewLocalTag();
      } else {
        SetLocalTag(msg->m_ToTag);
      }
      TakeRemotePartyFromFrom(msg);
      if (msg->m_AllowBits != 0) m_PeerAllowMethods = msg->m_AllowBits;
      PostPlainEvt(EV_OPTIONS, msg);
      SetState(ST_INCOME_OPTIONS);
      return 0;
    case SIP_EVT_REGISTER: {
      TakeAnswerAddress(msg);
      AcceptRemoteCSeq(msg->m_CSeq);
      SetCallId(msg->m_CallId);
      if (m_RecvRequestUri.IsEmpty()) m_RecvRequestUri = msg->m_RequestUri;
      LearnVias(msg);
      TakeLocalPartyFromTo(msg);
      NewLocalTag();
      TakeRemotePartyFromFrom(msg);
      m_Expires = GrantedExpires(msg->m_Expires);
      auto* evt = new CLineRegisterEvt();
      evt->pCall = this;
      evt->SetHeaders(msg->GetExtraHeaders());
      evt->Reserved1 = msg->m_FromExtra;
      evt->Reserved2 = msg->m_ToExtra;
      evt->SrcAddr = msg->GetSrcAddr();
      evt->SrcPort = msg->GetSrcPort();
      // A REGISTER that answers a challenge makes a call of its own (challenges keep no call).
      evt->TakeCredentials(*msg);
      m_bIncomingRegister = 1;
      PostLineEvt(evt);
      SetState(ST_INCOME_REGISTER);
      return 0;
    }
    case SIP_EVT_SUBSCRIBE: {
      TakeAnswerAddress(msg);
      AcceptRemoteCSeq(msg->m_CSeq);
      SetCallId(msg->m_CallId);
      LearnVias(msg);
      TakeLocalPartyFromTo(msg);
      NewLocalTag();
      TakeRemotePartyFromFrom(msg);
      m_SubscribedUser = msg->m_ToUser;
      if (const auto* sub = dynamic_cast<const CSipSubScribeEvt*>(msg)) {
        m_SubUri = sub->m_SubUri;
        m_SubEvent = sub->m_Event;
      }
      m_Expires = GrantedExpires(msg->m_Expires);
      auto* evt = new CLineSubScribeEvt();
      evt->pCall = this;
      evt->SetHeaders(msg->GetExtraHeaders());
      m_bIncomingSubscribe = 1;
      PostLineEvt(evt);
      SetState(SIP_ST_NOTIFY);
      return 0;
    }
    default:
      LogUnhandledEvent(msg);
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// ST_DIED and ST_INCOME_OPTIONS

int32_t CSipCall::OnDiedEvt(CSipEvt* msg, CSipCallManager*) {
  // The peer did not hear the answer to its BYE (or CANCEL) and sends it again: it is answered
  // again, as long as the ended call is known.
  if (msg->m_EvtCode == SIP_EVT_BYE || msg->m_EvtCode == SIP_EVT_CANCEL) AnswerOwnRequest(msg, 200);
  MarkCallDestroyed();
  return 0;
}

int32_t CSipCall::OnIncomeOptionsEvt(CSipEvt* msg, CSipCallManager*) {
  LogUnhandledEvent(msg);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ST_SEIZE

int32_t CSipCall::OnSeizeEvt(CSipEvt* msg, CSipCallManager*) {
  DetectPeerType(msg);
  const int32_t code = msg->m_EvtCode;
  const int method = MethodOf(msg);

  // The INVITE's 487 ends the CANCEL's repetition too.
  if (code == 487 && method == SIP_EVT_INVITE) CancelCancelTimer();

  // Once the owner released the call, an answer that crossed the CANCEL is hung up at once (RFC
  // 3261 9.1, 15): the owner has left the call and waits for nothing but its end.
  if ((m_bCancelSent != 0 || m_bCancelAnswered != 0) && method == SIP_EVT_INVITE && code >= 200 && code < 300) {
    HangUpLateAnswer(msg);
    return 0;
  }
  // After the peer answered the CANCEL only the INVITE's final answer is still awaited; the owner
  // has been told that the call ended.
  if (m_bCancelAnswered != 0 && method == SIP_EVT_INVITE && code >= 300 && code < 700 && code != 487) {
    CancelInviteTimer();
    AckFailureResponse(msg);
    MarkCallDestroyed();
    return 0;
  }

  switch (code) {
    case 100:
      CancelInviteTimer();
      m_bGot100 = 1;
      if (!m_DialDigits.IsEmpty()) Dial(nullptr);
      SetRemoteSdp(msg->GetSdp());
      PostPlainEvt(EV_PROCEEDING, msg);
      return 0;
    case 180:
      CancelInviteTimer();
      if (msg->GetSdp() != nullptr) {
        SetRemoteSdp(msg->GetSdp());
        PostPlainEvt(EV_ALERT_SESSION, msg);
      } else {
        PostPlainEvt(EV_ALERTING, msg);
      }
      return 0;
    case 183:
      CancelInviteTimer();
      SetRemoteSdp(msg->GetSdp());
      PostPlainEvt(EV_ALERT_SESSION, msg);
      return 0;
    case 200:
      CancelInviteTimer();
      SetRemoteSdp(msg->GetSdp());
      if (method == SIP_EVT_INVITE) {
        TakePeerAddress(msg);
        if (msg->m_AllowBits != 0) m_PeerAllowMethods = msg->m_AllowBits;
        m_Auth.m_AuthCount = 0;
        m_Auth.m_bProxyChallenged = 0;
        m_Auth.m_bWwwChallenged = 0;
        StoreRemoteContact(msg);
        m_RecordRoute = msg->m_RecordRoute;
        msg->BuildRouteSet(this);
        auto* evt = new CLineConnectEvt();
        evt->pCall = this;
        evt->bModifyConfirmed = 0;
        evt->SetHeaders(msg->GetExtraHeaders());
        PostLineEvt(evt);
        SetRemoteTag(msg->m_ToTag);
        SetState(ST_CONNECTED);
        ResolveRequestDest();
        GenSendAck(true);
      } else if (method == SIP_EVT_CANCEL) {
        // No ACK for the answer to a CANCEL. The INVITE's 487 still has to be acknowledged: the
        // call stays until it comes, or until the guard time has passed. A repeated answer (to a
        // repeated CANCEL) tells the owner nothing new.
        if (m_bCancelAnswered != 0) return 0;
        PostRespEvt(EV_CALL_TERMINATE, -1, msg);
        if (m_bGot487 != 0) {
          MarkCallDestroyed();
        } else {
          CancelAnswered();
        }
      } else {
        Log("Err! Response is not handled!!!");
      }
      return 0;
    case 302:
      CancelInviteTimer();
      if (method != SIP_EVT_INVITE) {
        LogUnhandledEvent(msg);
        return 0;
      }
      {
        AckFailureResponse(msg);
        auto* evt = new CLineRespRedirectedEvt();
        evt->pCall = this;
        evt->SetHeaders(msg->GetExtraHeaders());
        evt->contact.RemoteHost = msg->m_ContactHost;
        evt->contact.RemoteUser = msg->m_ContactUser;
        evt->contact.RemotePort = msg->m_ContactPort;
        evt->contact.Transport = msg->m_ContactIsTcp != 0 ? 1 : 0;
        evt->contact.DisplayName = msg->m_FromDisplayName;
        evt->contact.LocalDomain = msg->m_FromHost;
        evt->contact.LocalUser = msg->m_FromUser;
        evt->contact.UserSpecific = msg->m_UserSpecific;
        evt->contact.Contact = m_LocalContact;
        evt->contact.Diversion = m_Diversion;
        evt->allowMethods = m_AllowMethods;
        if (m_pLocalSdp != nullptr) {
          evt->pSdp = new CSipSdp();
          evt->pSdp->CopyFrom(*m_pLocalSdp);
        }
        SetState(ST_DIED);
        MarkCallDestroyed();
        PostLineEvt(evt);
      }
      return 0;
    case 400:
      CancelInviteTimer();
      if (m_bChkALiveDone != 0) {
        // The keep-alive probe: a live peer rejects it.
        m_bChkALiveResult = 1;
        SetState(ST_DIED);
        return 0;
      }
      AckFailureResponse(msg);
      PostRespEvt(EV_CALL_TERMINATE, 400, msg);
      SetState(ST_DIED);
      MarkCallDestroyed();
      return 0;
    case 401:
    case 407: {
      CancelInviteTimer();
      if (method != SIP_EVT_INVITE) {
        LogUnhandledEvent(msg);
        return 0;
      }
      const bool proxy = code == 407;
      if (!proxy) SetRemoteTag(msg->m_ToTag);
      if (!ChallengeStep(msg, proxy, "INVITE")) return 0;
      if (proxy) {
        AckFailureResponse(msg);
      } else {
        GenSendAck(false);
        ClearRemoteTag();
      }
      SetLocalSdpPending(true);
      auto* p = new sCallPacket();
      InternalPlaceCall(p, nullptr);
      delete p;
      return 0;
    }
    case 404:
    case 480:
    case 486:
      EndOnInviteFailure(msg, code);
      return 0;
    case 481:
      CancelInviteTimer();
      if (method == SIP_EVT_CANCEL) {
        // The peer has no INVITE left to cancel: its final answer went out already (and may
        // still come: a 2xx crossed the CANCEL), or the INVITE never reached it.
        if (m_bGot487 != 0) {
          SetState(ST_DIED);
          MarkCallDestroyed();
        } else if (m_bCancelAnswered == 0) {
          CancelAnswered();
        }
      } else if (method == SIP_EVT_INVITE) {
        AckFailureResponse(msg);
        PostRespEvt(EV_CALL_TERMINATE, code, msg);
        MarkCallDestroyed();
      } else {
        LogUnhandledEvent(msg);
      }
      return 0;
    case 487:
      CancelInviteTimer();
      AckFailureResponse(msg);
      m_bGot487 = 1;
      if (m_bCancelAnswered != 0) MarkCallDestroyed();
      return 0;
    case 603:
      CancelInviteTimer();
      AckFailureResponse(msg);
      PostPlainEvt(EV_CALL_DECLINED, msg);
      MarkCallDestroyed();
      return 0;
    case SIP_EVT_TIME_OUT:
      PostRespEvt(EV_CALL_TERMINATE, SIP_EVT_TIME_OUT, nullptr);
      return 0;
    default:
      // Any other final failure of the own INVITE ends the call as a busy or unknown party does.
      if (code >= 300 && code < 700 && method == SIP_EVT_INVITE) {
        EndOnInviteFailure(msg, code);
        return 0;
      }
      LogUnhandledEvent(msg);
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// ST_INCOME_PROCEED

int32_t CSipCall::OnIncomeProceedEvt(CSipEvt* msg, CSipCallManager* mgr) {
  const int32_t code = msg->m_EvtCode;
  if (code == SIP_EVT_INVITE) {
    if (m_bRemoteCSeqSet != 0 && msg->m_CSeq == rCSeq) {
      if (m_bRejected != 0 && m_RejectStatus != 0) {
        // The rejection was lost: send it again.
        GenSendResp(m_RejectStatus, SIP_EVT_INVITE, nullptr);
        return 0;
      }
      if (m_bAnswered != 0 || m_bRejected != 0) return 0;  // the answer timer repeats the 200
      CAString n;
      Decoded(msg->m_ToUser, n);
      const uint32_t have = m_LocalUser.GetLength();
      if (n.GetLength() == have) return 0;
      if (n.GetLength() < have || std::strncmp(n.GetBuffer(), m_LocalUser.GetBuffer(), have) != 0) {
        Trace("%s Rec invliad LocalUserInfo %s!!!", m_Name.GetBuffer(), n.GetBuffer());
        return 0;
      }
      const char* added = n.GetBuffer() + have;
      m_LocalUser = n;
      auto* evt = new CLineDigitEvt();
      evt->pCall = this;
      evt->SetDigits(added);
      evt->bLocal = 0;
      evt->bOverlap = 1;
      PostLineEvt(evt);
      return 0;
    }
    if (SipIsSoftphoneBuild() && m_bAnswered != 0 && m_bRejected == 0 &&
        (m_bRemoteCSeqSet == 0 || msg->m_CSeq > rCSeq)) {
      LogF("%s Got new re-invite in SIP_ST_INCOME_PROCEED, assume ack was sent but lost in network.",
           m_Name.GetBuffer());
      CancelAnswerCallTimer();
      SetOverlapReceiving(false);
      SetState(ST_CONNECTED);
      return OnConnectedEvt(msg, mgr);
    }
    Trace("%s Rec invliad SIP_EV_INVITE SeqId!!!", m_Name.GetBuffer());
    return 0;
  }

  SetOverlapReceiving(false);
  switch (code) {
    case SIP_EVT_ACK:
      CancelAnswerCallTimer();
      if (m_bRejected != 0) {
        SetRemoteSdp(msg->GetSdp());
        MarkCallDestroyed();
        return 0;
      }
      m_RecordRoute = msg->m_RecordRoute;
      msg->BuildRouteSet(this);
      SetState(ST_CONNECTED);
      TakeAckAnswer(msg);
      return 0;
    case SIP_EVT_BYE:
    case SIP_EVT_CANCEL: {
      // Once the INVITE has its final answer (the 200, or a rejection), a CANCEL is answered 200
      // and changes nothing; a BYE ends the call without a second answer to the INVITE.
      const bool finalSent = m_bAnswered != 0 || m_bRejected != 0;
      if (finalSent && code == SIP_EVT_CANCEL) {
        AnswerOwnRequest(msg, 200);
        return 0;
      }
      CancelAnswerCallTimer();
      SetRemoteSdp(msg->GetSdp());
      if (finalSent) {
        AnswerOwnRequest(msg, 200);
        PostRespEvt(EV_CALL_TERMINATE, -1, msg);
        SetState(ST_DIED);
        MarkCallDestroyed();
        return 0;
      }
      GenSendResp(487, SIP_EVT_INVITE, nullptr);
      AnswerOwnRequest(msg, 200);
      m_bRejected = 1;
      m_RejectStatus = 487;
      PostRespEvt(EV_CALL_TERMINATE, -1, msg);
      return 0;
    }
    case SIP_EVT_TIME_OUT:
      // The answer timer gave up: the 200 or the rejection was never acknowledged.
      if (m_bRejected != 0) {
        MarkCallDestroyed();
      } else if (m_bAnswered != 0) {
        PostRespEvt(EV_CALL_TERMINATE, SIP_EVT_TIME_OUT, nullptr);
      } else {
        LogUnhandledEvent(msg);
      }
      return 0;
    default:
      LogUnhandledEvent(msg);
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// ST_CONNECTED

int32_t CSipCall::OnConnectedEvt(CSipEvt* msg, CSipCallManager*) {
  const int32_t code = msg->m_EvtCode;
  const int method = MethodOf(msg);
  switch (code) {
    case SIP_EVT_INVITE:
      if (!AcceptRemoteCSeq(msg->m_CSeq)) return 0;
      Trace("%s Got a re-invite?!", m_Name.GetBuffer());
      TakeReinvite(msg);
      return 0;
    case SIP_EVT_ACK:
      SetRemoteSdp(msg->GetSdp());
      if (m_bRejected != 0) {
        SetState(ST_DIED);
        MarkCallDestroyed();
      }
      return 0;
    case SIP_EVT_BYE:
      if (!AcceptRemoteCSeq(msg->m_CSeq)) return 0;
      if (m_bByeSent != 0) {
        // The peer's BYE crossed the own one, which the owner's release sent: both end the dialog,
        // and the peer's is answered at once, as nobody releases the call again (RFC 3261 15.1.2).
        Trace("%s The peer's BYE crossed the own BYE", m_Name.GetBuffer());
        AnswerOwnRequest(msg, 200);
        EndOnByeAnswer();
        return 0;
      }
      CancelByeTimer();
      rCSeq = msg->m_CSeq;
      LearnVias(msg);
      m_bRemoteByeReceived = 1;
      PostRespEvt(EV_CALL_TERMINATE, -1, msg);
      return 0;
    case SIP_EVT_CANCEL:
      Log("Recv a Cacel on Connected... I should send back a invalid request?!\n");
      return 0;
    case SIP_EVT_INFO:
      HandleReceivedInfo(msg, true);
      return 0;
    case 100:
    case 180:
      return 0;
    case 200:
      SetRemoteSdp(msg->GetSdp());
      if (method == SIP_EVT_INVITE) {
        if (m_bRemoteTagSet == 0 || msg->m_ToTag == m_RemoteTag) {
          SetRemoteTag(msg->m_ToTag);
          GenSendAck(false);
        } else {
          GenSendAck(false);
          RejectForkingResponse(msg);
        }
      } else if (method == SIP_EVT_BYE) {
        if (m_bByeSent != 0) {
          EndOnByeAnswer();
        } else {
          CancelByeTimer();
          Trace("%s Rec invliad SIP_EV_BYE evt!!!", m_Name.GetBuffer());
        }
      } else if (method == SIP_EVT_INFO) {
        KeepInfoAnswer(200, msg);
      } else {
        Log("Invalid Resp!\n");
      }
      return 0;
    case 400:
      SetRemoteSdp(msg->GetSdp());
      if (method == SIP_EVT_BYE) {
        // A rejected BYE ends the call as an accepted one does.
        EndOnByeAnswer();
      } else if (method == SIP_EVT_INFO) {
        KeepInfoAnswer(400, msg);
      } else {
        Log("Invalid Resp!\n");
      }
      return 0;
    case 407:
      if (method != SIP_EVT_BYE) {
        LogUnhandledEvent(msg);
        return 0;
      }
      CancelByeTimer();
      if (ChallengeStep(msg, true, "BYE")) {
        CReleaseCallParam p;
        p.bNoWait = 1;
        ReleaseCall(&p);
      }
      return 0;
    case 408:
    case 481:
      if (method == SIP_EVT_BYE) {
        // The peer no longer knows the dialog, or the BYE found no way to it: the dialog has
        // ended all the same, and the BYE is not repeated.
        EndOnByeAnswer();
        return 0;
      }
      if (code == 408) {
        LogUnhandledEvent(msg);
        return 0;
      }
      CancelInviteTimer();
      if (method == SIP_EVT_CANCEL) {
        // The CANCEL crossed the answer, which was hung up: the BYE's answer ends the call.
        if (m_bByeSent != 0) return 0;
        SetState(ST_DIED);
        MarkCallDestroyed();
      } else {
        LogUnhandledEvent(msg);
      }
      return 0;
    case SIP_EVT_TIME_OUT:
      if (m_bByeSent != 0) {
        // The own BYE went unanswered to its end: the dialog has ended all the same.
        Trace("%s The BYE was not answered", m_Name.GetBuffer());
        EndOnByeAnswer();
        return 0;
      }
      LogUnhandledEvent(msg);
      return 0;
    default:
      // Any final answer to the own BYE ends the dialog (RFC 3261 15.1.1).
      if (method == SIP_EVT_BYE && code >= 200 && code < 700) {
        EndOnByeAnswer();
        return 0;
      }
      LogUnhandledEvent(msg);
      return 0;
  }
}

void CSipCall::EndOnByeAnswer() {
  CancelByeTimer();
  SetState(ST_DIED);
  MarkCallDestroyed();
}

// ---------------------------------------------------------------------------------------------
// ST_MODIFY_WAIT_FOR_RSP

int32_t CSipCall::OnModifyWaitForRspEvt(CSipEvt* msg, CSipCallManager*) {
  const int32_t code = msg->m_EvtCode;
  const int method = MethodOf(msg);
  switch (code) {
    case 100:
      if (method == SIP_EVT_INVITE) {
        CancelInviteTimer();
      } else {
        Log("Err! Trying Response is not handled!!!");
      }
      return 0;
    case 200:
      SetRemoteSdp(msg->GetSdp());
      if (method != SIP_EVT_INVITE) {
        Log("Err! Response is not handled!!!");
        return 0;
      }
      CancelInviteTimer();
      m_pOfferBefore.reset();
      m_bOfferBefore = 0;
      m_Auth.m_AuthCount = 0;
      m_Auth.m_bProxyChallenged = 0;
      m_Auth.m_bWwwChallenged = 0;
      {
        auto* evt = new CLineConnectEvt();
        evt->pCall = this;
        evt->bModifyConfirmed = 1;
        evt->SetHeaders(msg->GetExtraHeaders());
        PostLineEvt(evt);
      }
      SetRemoteTag(msg->m_ToTag);
      m_bLocalSdpPending = 0;
      GenSendAck(true);
      SetState(ST_CONNECTED);
      return 0;
    case 401:
    case 407: {
      CancelInviteTimer();
      if (method != SIP_EVT_INVITE) {
        LogUnhandledEvent(msg);
        return 0;
      }
      const bool proxy = code == 407;
      if (!ChallengeStep(msg, proxy, "INVITE")) return 0;
      GenSendAck(false);
      SetLocalSdpPending(true);
      if (proxy) {
        InternalModifyCall(true, nullptr);
      } else {
        auto* p = new sCallPacket();
        InternalPlaceCall(p, nullptr);
        delete p;
      }
      return 0;
    }
    case SIP_EVT_INVITE:
      if (m_CallDirection == 2) {
        // The own re-INVITE is pending: the peer's waits and tries again (RFC 3261 14.2).
        Trace("%s a re-invite, Glare Condtion.. Ingore the event!!", m_Name.GetBuffer());
        AnswerOwnRequest(msg, 491);
        return 0;
      }
      Trace("%s a re-invite, Glare Condtion.. Yeild to the Event!!", m_Name.GetBuffer());
      CancelInviteTimer();
      SetModifyCallPending(true);
      AcceptRemoteCSeq(msg->m_CSeq);
      LearnVias(msg);
      if (msg->GetSdp() != nullptr && msg->GetSdp()->m_RtpPort != 0) SetRemoteSdp(msg->GetSdp());
      GenSendResp(200, SIP_EVT_INVITE, nullptr);
      SetState(ST_INCOME_MODIFY_WAIT_FOR_ACK);
      {
        auto* evt = new CLineCallModifiedEvt();
        evt->pCall = this;
        evt->SetSdp(msg->GetSdp());
        evt->SetHeaders(msg->GetExtraHeaders());
        PostLineEvt(evt);
      }
      return 0;
    case SIP_EVT_BYE:
      CancelInviteTimer();
      if (!AcceptRemoteCSeq(msg->m_CSeq)) return 0;
      LearnVias(msg);
      GenSendResp(200, SIP_EVT_BYE, nullptr);
      PostRespEvt(EV_CALL_TERMINATE, -1, msg);
      SetState(ST_DIED);
      MarkCallDestroyed();
      return 0;
    case SIP_EVT_INFO:
      HandleReceivedInfo(msg, false);
      return 0;
    case SIP_EVT_TIME_OUT:
      CancelInviteTimer();
      ForgetRefusedOffer();
      SetState(ST_CONNECTED);
      return 0;
    default:
      // Every final failure ends the re-INVITE (RFC 3261 14.1, 17.1.1.3).
      if (method == SIP_EVT_INVITE && code >= 300 && code < 700 && msg->m_CSeq == m_InviteCSeq) {
        EndRefusedReinvite(code);
        return 0;
      }
      if (code == 488) {
        Log("Err! Response is not handled!!!");
        return 0;
      }
      LogUnhandledEvent(msg);
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// ST_INCOME_MODIFY_WAIT_FOR_ACK

int32_t CSipCall::OnIncomeModifyWaitForAckEvt(CSipEvt* msg, CSipCallManager*) {
  const int32_t code = msg->m_EvtCode;
  switch (code) {
    case SIP_EVT_ACK:
      CancelConfirmModifyTimer();
      TakeAckAnswer(msg);
      if (GetModifyCallPending()) {
        SetModifyCallPending(false);
        Trace("%s Resume Glare ModifyCall pending...\n", m_Name.GetBuffer());
        SetLocalSdpPending(true);
        InternalModifyCall(true, nullptr);
        SetState(ST_MODIFY_WAIT_FOR_RSP);
      } else {
        SetState(ST_CONNECTED);
      }
      return 0;
    case SIP_EVT_BYE:
      CancelConfirmModifyTimer();
      rCSeq = msg->m_CSeq;
      LearnVias(msg);
      m_bRemoteByeReceived = 1;
      PostRespEvt(EV_CALL_TERMINATE, -1, msg);
      SetState(ST_DIED);
      MarkCallDestroyed();
      return 0;
    case SIP_EVT_INVITE:
      // A new re-INVITE while the peer's last one still waits for its ACK: it waits and tries
      // again (RFC 3261 14.2). The last one sent again is answered by the answer's repetition.
      if (m_bRemoteCSeqSet != 0 && msg->m_CSeq > rCSeq) AnswerOwnRequest(msg, 491);
      return 0;
    case 200:
      SetRemoteSdp(msg->GetSdp());
      if (MethodOf(msg) == SIP_EVT_INFO) {
        KeepInfoAnswer(200, msg);
      } else {
        Log("Invalid Resp!\n");
      }
      return 0;
    case SIP_EVT_TIME_OUT:
      CancelConfirmModifyTimer();
      SetState(ST_CONNECTED);
      return 0;
    default:
      LogUnhandledEvent(msg);
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// ST_REGISTER and ST_INCOME_REGISTER

int32_t CSipCall::OnRegisterEvt(CSipEvt* msg, CSipCallManager*) {
  const int32_t code = msg->m_EvtCode;
  const int method = MethodOf(msg);
  switch (code) {
    case 200:
    case 406: {
      CancelRegisterTimer();
      if (method != SIP_EVT_REGISTER) {
        LogUnhandledEvent(msg);
        return 0;
      }
      EndRegistration(code, msg);
      return 0;
    }
    case 401:
    case 407:
      CancelRegisterTimer();
      if (method != SIP_EVT_REGISTER) {
        LogUnhandledEvent(msg);
        return 0;
      }
      // A refusal without a challenge to answer ends the registration as any other refusal.
      if ((code == 407 ? msg->m_bProxyAuthenticate : msg->m_bWwwAuthenticate) == 0) {
        EndRegistration(code, msg);
        return 0;
      }
      if (ChallengeStep(msg, code == 407, "REGISTER")) InternalRegister(nullptr);
      return 0;
    case SIP_EVT_TIME_OUT:
      PostRespEvt(EV_CALL_TERMINATE, -1, nullptr);
      return 0;
    default:
      // Any other final answer is final (RFC 3261 17.1.2): no resends, the result at once.
      if (method == SIP_EVT_REGISTER && code >= 300 && code < 700) {
        CancelRegisterTimer();
        EndRegistration(code, msg);
        return 0;
      }
      LogUnhandledEvent(msg);
      return 0;
  }
}

void CSipCall::EndRegistration(int32_t status, const CSipEvt* msg) {
  if (status == 200) m_Auth.m_AuthCount = 0;
  CLineRespEvt* evt = MakeRespEvt(EV_REGISTER_RESP, status, msg);
  if (m_bWaitRegister != 0) {
    if (m_pResultEvt != nullptr) {
      AAssert("OnRegisterEvt: a result is held already");
      delete m_pResultEvt;
    }
    m_pResultEvt = evt;
    m_bRegisterResult = 1;
  } else {
    PostLineEvt(evt);
  }
  SetState(ST_IDLE);
}

int32_t CSipCall::OnIncomeRegisterEvt(CSipEvt* msg, CSipCallManager*) {
  DetectPeerType(msg);
  if (msg->m_EvtCode != SIP_EVT_REGISTER) {
    LogUnhandledEvent(msg);
    return 0;
  }
  AcceptRemoteCSeq(msg->m_CSeq);
  if (m_RecvRequestUri.IsEmpty()) m_RecvRequestUri = msg->m_RequestUri;
  LearnVias(msg);
  StoreRemoteContact(msg);
  auto* evt = new CLineRegisterEvt();
  evt->pCall = this;
  evt->SetHeaders(msg->GetExtraHeaders());
  evt->SrcAddr = msg->GetSrcAddr();
  evt->SrcPort = msg->GetSrcPort();
  if (!evt->TakeCredentials(*msg)) {
    evt->Reserved1 = msg->m_FromExtra;
    evt->Reserved2 = msg->m_ToExtra;
  }
  PostLineEvt(evt);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ST_SUBSCRIBE and SIP_ST_NOTIFY

int32_t CSipCall::OnSubscribeEvt(CSipEvt* msg, CSipCallManager*) {
  const int32_t code = msg->m_EvtCode;
  if ((code == 200 || code == 406) && MethodOf(msg) == SIP_EVT_SUBSCRIBE) {
    delete m_pResultEvt;
    m_pResultEvt = MakeRespEvt(EV_SUBSCRIBE_RESP, code, msg);
    m_bSubscribeDone = 1;
    SetState(ST_DIED);
    return 0;
  }
  LogUnhandledEvent(msg);
  return 0;
}

int32_t CSipCall::OnNotifyEvt(CSipEvt* msg, CSipCallManager*) {
  if (IsDelPending()) {
    CancelNotifyTimer();
    SetState(ST_DIED);
    return 0;
  }
  const int32_t code = msg->m_EvtCode;
  if (code == 200 || code == 406) {
    if (MethodOf(msg) == SIP_EVT_NOTIFY) {
      CancelNotifyTimer();
    } else {
      LogUnhandledEvent(msg);
    }
    return 0;
  }
  if (code != SIP_EVT_SUBSCRIBE) {
    LogUnhandledEvent(msg);
    return 0;
  }
  TakeAnswerAddress(msg);
  AcceptRemoteCSeq(msg->m_CSeq);
  SetCallId(msg->m_CallId);
  LearnVias(msg);
  TakeLocalPartyFromTo(msg);
  SetLocalTag(msg->m_ToTag);
  TakeRemotePartyFromFrom(msg);
  m_SubscribedUser = msg->m_ToUser;
  if (const auto* sub = dynamic_cast<const CSipSubScribeEvt*>(msg)) {
    m_SubUri = sub->m_SubUri;
    m_SubEvent = sub->m_Event;
  }
  m_Expires = GrantedExpires(msg->m_Expires);
  auto* evt = new CLineSubScribeEvt();
  evt->pCall = this;
  evt->SetHeaders(msg->GetExtraHeaders());
  PostLineEvt(evt);
  SetState(SIP_ST_NOTIFY);
  return 0;
}
