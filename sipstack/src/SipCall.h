// One SIP dialog or transaction context: identifiers, parties, addresses and destinations, Via and
// Request-URI, route sets, the session descriptions it holds, authentication data, and the
// forming and sending of its acknowledgements and responses. The call is its own recursive lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "AString.h"
#include "ASyncObj.h"
#include "CallPacket.h"
#include "LineEvt.h"
#include "SipDigest.h"
#include "SipEvt.h"
#include "SipReTransTimer.h"

class CReleaseCallParam;
class SipHeaderList;
struct sCallPacket;
struct sSipDtmfDigit;

class CATimer;
class CSipCall;
class CSipCallManager;
class CSipCallParam;
class CSipPayloadMap;
class CSipSdp;

// The identifiers by which received messages find their call: Call-ID and the two tags with the
// marks that they are fixed.
struct SipCallIds {
  CAString callId;
  bool localTagSet = false;
  CAString localTag;
  bool remoteTagSet = false;
  CAString remoteTag;
};

// What a call needs of the call manager: identifiers, local addresses, the send path, the stack
// lock and the freeing of calls. The call manager installs itself; tests install a fake.
class ISipCallHost {
 public:
  virtual void NewCallId(CAString& out) = 0;
  virtual void NewTag(CAString& out) = 0;
  virtual void NewBranch(CAString& out) = 0;
  // The local address (network order) toward `remote` (0: the default).
  virtual uint32_t GetLocalAddrFor(uint32_t remote) = 0;
  // Sends a message text for the call (TCP on its socket, else UDP from its local port).
  virtual int32_t SendForCall(CSipCall* call, const char* text, int32_t len, const sockaddr_in& dest) = 0;
  virtual void CloseCallTransport(CSipCall* call) = 0;
  virtual void FreeCall(CSipCall* call) = 0;
  virtual bool GetStdRouteSet() = 0;
  // The process-wide stack lock that guards the app-lock and delete-pending marks.
  virtual CACritiSec& StackLock() = 0;
  // The one-shot simulated packet loss: true once after it was asked for.
  virtual bool TakePacketLoss() = 0;
  // A fresh 32-hex token (nonces, client nonces).
  virtual void MakeToken(char* out33, int32_t number, const char* text) {
    SipMakeRandomToken(out33, number, text);
  }
  // A host name or dotted address; 0xFFFFFFFF when it cannot be resolved.
  virtual uint32_t ResolveHost(const char* host);
  // Opens the transport of a call toward `dest`: a TCP connection when the call's transport is
  // TCP, else the UDP socket of its local port. -1 when none can be had.
  virtual int32_t OpenCallTransport(CSipCall* call, const sockaddr_in& dest) {
    (void)call;
    (void)dest;
    return 0;
  }
  // The dotted local address through which `destHost` is reached.
  virtual void GetLocalIpFor(const char* destHost, CAString& out);
  // The REGISTER form (0: standard, 1: Request-URI with the registrar's host alone).
  virtual int32_t GetRegisterMode() { return 0; }
  // How long an unanswered REGISTER waits before each resend.
  virtual uint32_t RegisterResendMs() { return CSipReTransTimer::kIntervalMs; }
  // Takes an internal event for a call (a retransmission time-out) to be handled on the message
  // thread. The host owns it from here; the default has no message thread and drops it.
  virtual void PostEvent(CSipEvt* evt) { delete evt; }
  // A call's Call-ID or tags have changed (the call holds its lock): the host finds the call by
  // the new ones from now on. The default keeps no index.
  virtual void CallIdsChanged(CSipCall* call, const SipCallIds& ids) {
    (void)call;
    (void)ids;
  }

 protected:
  ~ISipCallHost() = default;
};

void SetSipCallHost(ISipCallHost* host);
ISipCallHost* GetSipCallHost();

// Call states.
enum : int32_t {
  ST_IDLE = 0,
  ST_CONNECTED = 1,
  ST_DIED = 2,
  ST_SEIZE = 3,
  ST_INCOME_PROCEED = 4,
  ST_REGISTER = 5,
  ST_INCOME_REGISTER = 6,
  ST_MODIFY_WAIT_FOR_RSP = 7,
  ST_INCOME_MODIFY_WAIT_FOR_ACK = 8,
  ST_SUBSCRIBE = 9,
  SIP_ST_NOTIFY = 10,
  ST_OPTIONS = 11,
  ST_INCOME_OPTIONS = 12,
};

// Peer device types learned from the User-Agent.
enum : int32_t {
  SIP_PEER_UNKNOWN = 0,
  SIP_PEER_OTHER = 1,
  SIP_PEER_OWN_PHONE = 10,
  SIP_PEER_WINDOWS_RTC = 1001,
  SIP_PEER_MEDIATION_SERVER = 1100,
  SIP_PEER_AMERITEC = 1500,
  SIP_PEER_NGAV = 1600,
  SIP_PEER_CHAINSEA = 1601,
  SIP_PEER_MAINSEQUENCE = 1605,
  SIP_PEER_GRANDSTREAM = 1701,
  SIP_PEER_AASTRA = 1702,
  SIP_PEER_QUINTUM = 1703,
  SIP_PEER_POLYCOM = 1750,
  SIP_PEER_LINKSYS = 1800,
};

// What SendInfo and the call manager's Register hand back: a leading word left untouched, the
// header list of the answer (the caller owns it) and its status.
struct sRegisterResult {
  int32_t reserved = 0;
  SipHeaderList* pHeaders = nullptr;
  int32_t status = 0;
};

class CSipCall : public CACritiSec, public CSipCallLink, public ILineEvtSink {
 public:
  static constexpr uint32_t kTickWindowMs = 432000000;  // five days
  // The longest registration or subscription granted to a peer, in seconds: a received REGISTER
  // or SUBSCRIBE asking for longer is given this, and the answer's Expires says so.
  static constexpr int32_t kMaxGrantedExpires = 86400;
  // The expiry granted for a requested one: at most kMaxGrantedExpires; other values as they are.
  static int32_t GrantedExpires(int32_t requested) {
    return requested > kMaxGrantedExpires ? kMaxGrantedExpires : requested;
  }

  explicit CSipCall(CNewCallParam* param);
  ~CSipCall() override;
  CSipCall(const CSipCall&) = delete;
  CSipCall& operator=(const CSipCall&) = delete;

  // Line events (owner side).
  // The base reports that the owner forgot to take the event, and deletes it.
  void OnLineEvtNotify(CLineEvt* evt) override;
  CLineEvt* FilterLineEvt(CLineEvt* evt) override;

  // Application lock and delete-pending mark (guarded by the stack lock).
  virtual int32_t LockByApp();
  virtual int32_t UnlockByApp();
  virtual bool IsAppLocked();
  virtual bool IsDelPending();
  virtual void MarkCallDestroyed();
  // The line events delivered for the call that their owner has not deleted yet hold it: the
  // call manager deletes a freed call only when none does.
  const std::shared_ptr<SipCallHolds>& EventHolds() const { return m_pEvtHolds; }
  bool IsHeldByEvents() const { return m_pEvtHolds->count.load(std::memory_order_acquire) > 0; }

  virtual int32_t GetCallDirection();
  virtual void SetCallDirection(int32_t direction);

  // Accessors. Every one that copies or reads a field takes the call lock, since the message
  // thread may change the field at the same time.
  uint32_t GetDestination(uint16_t* port);
  void GetRequestUri(CAString& out);
  void GetCallId(CAString& out);
  uint32_t GetLocalCSeq();
  void GetLocalTag(CAString& out);
  void GetLocalUriParams(CAString& out);
  void GetLocalSipUrl(CAString& out);
  void GetLocalContact(CAString& out);
  uint32_t GetRemoteCSeq();
  void GetRemoteTag(CAString& out);
  void GetRemoteUriParams(CAString& out);
  void GetRemoteSipUrl(CAString& out);
  void GetLocalUser(CAString& out);
  void GetLocalDisplayName(CAString& out);
  void GetRemoteUser(CAString& out);
  void GetRemoteDisplayName(CAString& out);
  void GetRemoteAddrText(CAString& out);
  void GetLocalAddrText(CAString& out);
  uint32_t GetRemoteIp();
  uint16_t GetRemotePort();
  uint32_t GetLocalIp();
  void SetLocalIp(uint32_t addr);
  uint32_t GetBoundLocalIp();
  void SetRemoteIp(uint32_t addr);
  void SetRemotePort(uint16_t port);
  void SetLocalPort(uint16_t port);
  void SetOutboundProxy(uint32_t addr);
  void SetLocalContact(const char* contact);
  // -1 when no request has been received; else SipParseUri's result, the user part into `user`
  // (`userSize` bytes).
  int32_t GetRequestUriUser(char* user, size_t userSize);
  uint32_t GetDestIp();
  int32_t GetState();
  int32_t SetLogHook(int32_t (*hook)(const char*));

  // Session descriptions.
  void SetRemoteSdp(const CSipSdp* sdp);
  int32_t GetRemoteSdp(CSipSdp& out);
  void SetLastOfferSdp(const CSipSdp* sdp);
  bool IsLocalSdpUnchanged();
  CSipPayloadMap* GetPayloadMap();
  void AdoptPeerPayloadTypes(const CSipEvt* msg);

  // Times (32-bit ticks, wrap-safe within five days).
  void SetFreeTime(uint32_t ms);
  bool IsFreeTimeDue();
  void SetExpireTime(uint32_t ms);
  bool IsExpired();

  // Building blocks of the operations and state handlers.
  void BuildVia(CAString& out);
  const CAString& GetTopVia();
  // The Request-URI of every request of the call, fixed the first time it can be formed.
  // False (and `out` unchanged) when the route head cannot be read.
  bool GetRequestUriText(CAString& out);
  void ResolveRequestDest();
  void ResolveResponseDest();
  void ResolveRouteHead();
  void ParseTopVia();
  void FillRequestParties(CSipEvt* msg);
  // CSeq, Request-URI, parties, Call-ID, one Via (new or repeated), User-Agent, loopback values.
  void FillRequestFields(CSipEvt* msg, uint32_t cseq, bool newVia);
  void FillResponseParties(CSipEvt* msg);
  void FillResponseCommon(CSipEvt* msg);
  void CopyRouteSet(CSipEvt* msg);
  void StoreRemoteContact(const CSipEvt* msg);
  void EnsureLocalContact();
  // `toTag` (when given) goes into the ACK's To instead of the call's remote tag: the ACK of a
  // failure response carries that response's To tag.
  int32_t GenSendAck(bool newBranch, const CAString* toTag = nullptr);
  int32_t GenSendResp(int32_t status, int32_t method, CSipCallParam* extra);
  // `dest` null: m_DestAddr.
  int32_t SendPacket(const char* text, int32_t len, const sockaddr_in* dest);
  bool AcceptRemoteCSeq(uint32_t cseq);
  void SetState(int32_t newState);
  // Wakes WaitForState's waiters after a change of the state or of the delete-pending mark.
  void StateChanged();
  void SetOverlapReceiving(bool on);
  void LogUnhandledEvent(const CSipEvt* msg);
  void Log(const char* text);
  void Dump();

  // Retransmission timers: a set-up hook replaces the running timer of its kind, a cancel hook
  // dooms it. `dest` is copied when the timer is armed.
  int32_t SetupInviteTimer(int32_t cseq, const CAString& text, const sockaddr* dest);
  int32_t SetupAnswerCallTimer(int32_t cseq, const CAString& text, const sockaddr* dest);
  int32_t SetupConfirmModifyTimer(int32_t cseq, const CAString& text, const sockaddr* dest);
  int32_t SetupByeTimer(int32_t cseq, const CAString& text, const sockaddr* dest);
  // Arms the CANCEL resends in the softphone build; the provider build sends a CANCEL once and
  // arms nothing.
  int32_t SetupCancelTimer(int32_t cseq, const CAString& text, const sockaddr* dest);
  int32_t SetupInfoTimer(int32_t cseq, const CAString& text, const sockaddr* dest);
  int32_t SetupRegisterTimer(int32_t cseq, const CAString& text, const sockaddr* dest);
  int32_t SetupNotifyTimer(const CAString& text, const sockaddr* dest);
  int32_t SetupSubscriptionTimer();
  int32_t SetupProbeTimer(int32_t cseq, const CAString& text, const sockaddr* dest);
  // Arms the one try again of the own re-INVITE after its 491, `ms` from now.
  int32_t SetupModifyRetryTimer(uint32_t ms);
  int32_t CancelInviteTimer();
  int32_t CancelAnswerCallTimer();
  int32_t CancelConfirmModifyTimer();
  int32_t CancelByeTimer();
  int32_t CancelCancelTimer();
  int32_t CancelInfoTimer();
  int32_t CancelRegisterTimer();
  int32_t CancelNotifyTimer();
  int32_t CancelSubscriptionTimer();
  int32_t CancelProbeTimer();
  int32_t CancelModifyRetryTimer();
  void CancelAllTimers();
  // The state dispatcher: the call manager hands it every message and time-out of the call, on
  // the message thread. The handler runs with the call lock held; the line events it posts are
  // delivered after the lock is released, in the order they were posted.
  virtual int32_t HandleEvent(CSipEvt* msg, CSipCallManager* mgr);
  // Tells the host the call's current Call-ID and tags, so that received messages find the call
  // by them. Every change the stack makes does it; an owner that changes m_Call_ID, m_LocalTag,
  // m_RemoteTag or their marks directly calls it afterwards.
  void PublishIds();
  void SetCallId(const CAString& id);
  // Ends a subscription: m_Expires 0 and an EV_SUBSCRIBE line event to the owner.
  void EndSubscription();

  // ---- State machine (runs on the message thread with the call lock held) ----
  virtual int32_t OnIdleEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnConnectedEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnDiedEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnSeizeEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnIncomeProceedEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnRegisterEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnIncomeRegisterEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnModifyWaitForRspEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnIncomeModifyWaitForAckEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnSubscribeEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnNotifyEvt(CSipEvt* msg, CSipCallManager* mgr);
  virtual int32_t OnIncomeOptionsEvt(CSipEvt* msg, CSipCallManager* mgr);
  void SetLocalTag(const CAString& tag);
  void SetRemoteTag(const CAString& tag);
  void ClearRemoteTag();
  // FilterLineEvt, then OnLineEvtNotify; the owner owns the event from then on. Inside
  // HandleEvent the delivery waits until the handler has released the call lock.
  void PostLineEvt(CLineEvt* evt);
  // Steps the state handlers share.
  void TakePeerAddress(CSipEvt* msg);
  void TakeAnswerAddress(CSipEvt* msg);
  void LearnVias(const CSipEvt* msg);
  void TakeLocalPartyFromTo(const CSipEvt* msg);
  void TakeRemotePartyFromFrom(const CSipEvt* msg);
  void NewLocalTag();
  // Answers a 401 (proxy false) or 407 challenge; false when the request is not to be resent.
  bool ChallengeStep(const CSipEvt* msg, bool proxy, const char* method);
  // A CLineRespEvt with `status`, carrying the headers of `from` when given.
  CLineRespEvt* MakeRespEvt(int32_t code, int32_t status, const CSipEvt* from);
  void PostRespEvt(int32_t code, int32_t status, const CSipEvt* from);
  void PostPlainEvt(int32_t code, const CSipEvt* from);
  // A received INFO in an established dialog; `digits` allows the DTMF body to become EV_DIGITS.
  void HandleReceivedInfo(CSipEvt* msg, bool digits);
  // A re-INVITE in the connected state: its offer, or without one the session as it stands, goes
  // to the owner as EV_CALL_MODIFYED; the session before it is kept for a refusal.
  void TakeReinvite(CSipEvt* msg);
  // The ACK of the call's answer to an INVITE: when that answer carried the call's offer, the
  // ACK's SDP is the peer's answer; it becomes the remote SDP and, when it says something new,
  // goes to the owner as EV_CALL_MODIFYED marked as an answer.
  void TakeAckAnswer(CSipEvt* msg);
  // The final failure of the own INVITE: ACK, EV_CALL_TERMINATE with the status, destroyed.
  void AckFailureResponse(const CSipEvt* msg);
  void KeepInfoAnswer(int32_t status, const CSipEvt* msg);
  void AnswerOwnRequest(const CSipEvt* msg, int32_t status);
  // Every response to the peer's INVITE asks first: false when that transaction already has a
  // final response other than `status` (a server transaction sends one final response; the same
  // one may be sent again), and for a provisional response once the call has answered an INVITE
  // finally. A final `status` is taken as the transaction's answer. Under the call lock.
  bool TakeInviteResponse(int32_t status);
  void EndOnInviteFailure(CSipEvt* msg, int32_t status);
  // The own BYE has its final answer (or its time-out, or the peer's BYE crossed it): the dialog
  // has ended.
  void EndOnByeAnswer();
  // A 2xx to the own INVITE after the owner released the call (its CANCEL went out): the answer
  // is acknowledged and the dialog it made ended with a BYE at once; the owner hears nothing more.
  void HangUpLateAnswer(CSipEvt* msg);
  // The peer answered the CANCEL while the INVITE's final answer is still due: the call waits
  // for it (at most kCancelGuardMs), and the owner's ReleaseCall returns.
  void CancelAnswered();
  // A final failure of the own re-INVITE: acknowledged, and the session stays as it was before
  // the offer. After a 491 the re-INVITE goes out once more after a random wait (RFC 3261 14.1).
  void EndRefusedReinvite(int32_t status);
  // The re-INVITE's offer is no longer the last one offered: the offer before it is again.
  void ForgetRefusedOffer();
  // The wait before the own re-INVITE goes out again after a 491: 2.1 to 4 s for the side that
  // made the Call-ID (placed the call), else up to 2 s, in steps of 10 ms.
  uint32_t ModifyRetryDelayMs();
  // The modify-retry timer's end (timer thread): the re-INVITE refused with 491 goes out again
  // when the call is connected, or after the peer's re-INVITE that is being answered.
  void RetryRefusedReinvite(CATimer* timer);
  // The final answer to the own REGISTER: EV_REGISTER_RESP with `status`, kept for the call
  // manager's Register when it waits, else posted; the call is idle again.
  void EndRegistration(int32_t status, const CSipEvt* msg);
  // The time the call waits for the INVITE's 487 after the peer answered the CANCEL.
  static constexpr uint32_t kCancelGuardMs = 32000;
  // The longest a call the owner released stays: the time of a non-INVITE transaction (64 x T1).
  static constexpr uint32_t kReleaseGuardMs = 32000;

  // ---- Call operations (owner threads) ----
  virtual int32_t PlaceCall(sCallPacket* pkt, CSipCallParam* extra);
  virtual int32_t Proceeding(CSipCallParam* extra);
  virtual int32_t Alerting(CSipCallParam* extra);
  virtual int32_t AnswerCall(CSipCallParam* extra);
  virtual uint8_t IsAnswered();
  // The status of the final response sent to the peer's INVITE (the transaction of rCSeq), or 0
  // when none has gone yet.
  int32_t GetInviteFinalStatus();
  // Ends the dialog (a BYE, or a CANCEL of the own INVITE). The call leaves the call table once
  // the BYE has its answer, times out or is crossed by the peer's, and within kReleaseGuardMs
  // whatever happens.
  virtual int32_t ReleaseCall(CReleaseCallParam* p);
  virtual int32_t RejectCall(int32_t cause, CCallParam* param);
  virtual int32_t ModifyCall(CSipCallParam* extra);
  virtual int32_t ConfirmCall(CSipCallParam* extra);
  // Refuses the peer's re-INVITE that waits for its answer with the failure `status` (400 to
  // 699, 488 Not Acceptable Here for an offer the owner cannot take): the session stays as it was
  // before the offer, and the response is repeated until the peer's ACK. 0, or negative when the
  // call has no re-INVITE to answer.
  virtual int32_t RefuseModifyCall(int32_t status, CSipCallParam* extra);
  virtual int32_t InternalPlaceCall(sCallPacket* pkt, CSipCallParam* extra);
  virtual int32_t Dial(const char* digits);
  // PlaceCall's set-up of the dialog from the packet, under the call lock.
  void SetUpPlacedCall(sCallPacket* pkt);
  void LookUpHost(const CAString& host);
  int32_t InternalModifyCall(bool force, CSipCallParam* extra);
  int32_t WaitToSendModifyCall();
  int32_t WaitForState(int32_t state, uint32_t timeoutMs);
  // Waits without the call lock until `done` (which reads only atomics) holds: 0; -4 when the call
  // is destroyed meanwhile, -2 after `timeoutMs`. `done` is asked again at each change of the state
  // or of the delete-pending mark (StateChanged).
  int32_t WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs);
  void SetModifyCallPending(bool on);
  bool GetModifyCallPending();
  void RejectForkingResponse(CSipEvt* resp);
  void RestoreCallContext(int32_t direction, uint32_t localAddr, uint32_t explicitAddr, uint16_t explicitPort,
                          const char* requestUri, const char* callId, uint32_t localCSeq,
                          const char* localTag, const char* localDisplayName, const char* localUriParams,
                          const char* localSipUrl, const char* localContact, uint32_t remoteCSeq,
                          const char* remoteTag, const char* remoteDisplayName, const char* remoteUriParams,
                          const char* remoteSipUrl);
  void SetLocalSdpPending(bool on);
  int32_t GetLocalSdp(CSipSdp* out);
  void SetLocalSdp(const CSipSdp* sdp);
  bool HasLocalSdp();
  void SetName(const char* name);
  const char* GetName();

  // ---- Registration, subscription, INFO and keep-alive ----
  virtual int32_t SendOBDtmf(const char* digits, uint16_t durationMs, CSipCallParam* extra);
  virtual int32_t SendInfo(CSipCallParam* extra, sSipDtmfDigit* dtmf, sRegisterResult* out);
  virtual int32_t RespondInfo(int32_t status, CSipCallParam* extra);
  virtual uint8_t IsInfoRespReceived();
  virtual uint8_t GetInfoResult();
  virtual int32_t ChkALive(sCallPacket* pkt);
  virtual uint8_t IsChkALiveDone();
  virtual uint8_t GetChkALiveResult();
  // Asks the peer whether it still knows the dialog: an OPTIONS in the dialog of a connected call,
  // resent until answered. Its final answer comes as EV_OPTIONS_RESP (481: the peer knows no such
  // dialog), 408 when none came, or 503 when its transport could not deliver it. -1 when the call
  // is not connected or being released: then no event follows.
  int32_t ProbeDialog();
  // The answer to the probe (on the message thread, whatever the state): true when `msg` is one.
  bool TakeProbeAnswer(const CSipEvt* msg);
  // The probe's timer gave up: EV_OPTIONS_RESP with 408.
  void EndProbe();
  virtual int32_t Register(sCallPacket* pkt, CSipCallParam* extra);
  virtual int32_t InternalRegister(CSipCallParam* extra);
  virtual int32_t RespondRegister(int32_t status);
  virtual uint8_t IsRegisterDone();
  virtual uint8_t GetRegisterResult();
  virtual int32_t SubScribe(sCallPacket* pkt, CSipCallParam* extra);
  virtual int32_t RespondSubscribe(int32_t status);
  virtual uint8_t GetSubscribeResult();
  virtual int32_t Notify();
  virtual void SetAppFlag(uint8_t v);
  virtual uint8_t GetAppFlag();
  void SetAuthInfo(const char* user, const char* password);
  void SetAllowMethods(uint32_t bits);
  uint32_t GetAllowMethods();
  uint32_t GetPeerAllowMethods();
  void DetectPeerType(CSipEvt* msg);
  int32_t GetPeerType();
  void SetLoopbackMark(uint8_t v);
  uint8_t GetLoopbackMark();
  uint8_t IsLoopbackMarkSet();
  bool IsSelfAddressed();
  void SetMwiValues(int32_t newMessages, int32_t oldMessages);

  // Authentication.
  void MakeNonceToken(CAString& out);
  void NewCnonce();
  void MakeDigestResponse(const char* method);
  void FillProxyAuthorization(CSipEvt* msg);
  void FillAuthorization(CSipEvt* msg);
  // Judges the nonce of a received request's credentials against the challenges this stack sent
  // to the peer. A stale verdict makes the next 401 of the call say stale=true.
  SipNonceTable::Verdict CheckCredentialsNonce(const CSipEvt* msg);
  SipNonceTable::Verdict CheckNonce(const char* nonce);
  // The peer the call's challenges are sealed to: the source of the request that made the call,
  // else its remote address.
  uint32_t ChallengePeer();

  // CSipCallLink: what the message code reads of the call (under the call lock held by the
  // message thread).
  CASyncObj* LinkLock() override { return this; }
  const CAString& LinkCallId() const override { return m_Call_ID; }
  bool LinkRemoteTagSet() const override { return m_bRemoteTagSet != 0; }
  const CAString& LinkRemoteTag() const override { return m_RemoteTag; }
  bool LinkLocalTagSet() const override { return m_bLocalTagSet != 0; }
  const CAString& LinkLocalTag() const override { return m_LocalTag; }
  SipPartyView LinkRemoteParty() const override;
  SipPartyView LinkLocalParty() const override;
  bool IsOverlapReceiving() const override { return m_bOverlapRec != 0; }
  bool LinkContactCached() const override { return m_bContactCached != 0; }
  SipPartyView LinkContact(uint16_t* port) const override;
  const SipStrList& LinkRecordRoute() const override { return m_RecordRoute; }
  SipStrList& LinkRouteSet() override { return m_RouteSet; }

  // Fields, by concern.

  // -- The call and its dialog: identity, parties, tags, CSeq, the route set. --
  int32_t m_Uid = 0;
  CAString m_Name;
  CAString m_Call_ID;
  int32_t m_CallDirection = 0;
  CAString m_LocalDisplayName;
  CAString m_LocalUser;
  CAString m_LocalSipUrl;
  CAString m_LocalUriParams;
  CAString m_LocalTag;
  uint8_t m_bLocalTagSet = 0;
  CAString m_LocalContact;
  CAString m_RemoteDisplayName;
  CAString m_RemoteSipUrl;
  CAString m_RemoteUser;
  CAString m_RemoteHost;
  CAString m_RemoteUriParams;
  CAString m_RemoteTag;
  uint8_t m_bRemoteTagSet = 0;
  CAString m_ContactDisplayName;
  CAString m_ContactUri;
  CAString m_ContactUser;
  uint8_t m_bContactCached = 0;
  CAString m_RequestUri;
  CAString m_RecvRequestUri;
  CAString m_DialDigits;
  uint8_t m_bOverlapRec = 0;
  uint32_t lCSeq = 1;
  uint32_t rCSeq = 0xFFFFFFFF;
  // A CSeq has been accepted from the peer (rCSeq holds it).
  uint8_t m_bRemoteCSeqSet = 0;
  // The CSeq number of the last request the call sent (REGISTER sends lCSeq before raising it).
  uint32_t m_LastReqCSeq = 0;
  SipStrList m_ViaList;
  SipStrList m_RouteSet;
  SipStrList m_RecordRoute;

  // -- Where messages go and come from: addresses, ports, Via, route head, transport. --
  sockaddr_in m_DestAddr{};
  uint32_t m_ProxyAddr = 0;
  CAString m_TopVia;
  uint32_t m_ViaAddr = 0;
  uint16_t m_ViaPort = 0;
  uint32_t m_ViaSource = 0;  // where the request of m_ViaList came from (its Via's "received")
  uint32_t m_RouteAddr = 0;
  uint16_t m_RoutePort = 0;
  CAString m_RouteHeadText;  // the route entry m_RouteAddr was resolved from
  // Host names from a peer can be long: both texts are growable strings.
  CAString m_RemoteAddrText;
  CAString m_LocalAddrText;
  uint32_t m_RemoteAddr = 0;
  uint16_t m_RemotePort;
  uint32_t m_LocalAddr = 0;
  uint16_t m_LocalPort;
  uint32_t m_ExplicitAddr = 0;
  uint16_t m_ExplicitPort = 0;
  uint32_t m_BoundLocalAddr = 0;
  int32_t m_Transport = 0;
  // The TCP connection the call sends on: its own, or the one its peer's latest request came on.
  std::atomic<int32_t> m_TcpSocket{-1};
  // Source (network order) of the received request that made the call; 0 for a call this side
  // began.
  uint32_t m_OriginSrcAddr = 0;
  // Source (network order) of the last request the call received; the vendor call class hands
  // it with the events of a received INFO.
  uint32_t m_LastReqSrcAddr = 0;
  uint16_t m_LastReqSrcPort = 0;
  uint8_t m_bLoopbackSet = 0;
  uint8_t m_bLoopbackMaster = 0;

  // -- The state machine and its transactions: state, what was sent and answered, timers, methods. --
  // Written under the call lock; WaitForState reads it without the lock, so that a waiter woken
  // by a change does not wait again for the thread that made it to leave the call.
  std::atomic<int32_t> m_State{ST_IDLE};
  uint8_t m_bGot100 = 0;
  uint8_t m_bAnswered = 0;
  uint8_t m_bRejected = 0;
  // The status of the rejection sent to the INVITE (486, 603, or 487 after the peer's BYE or
  // CANCEL); a repeated INVITE gets it again.
  int32_t m_RejectStatus = 0;
  // The final response sent to the peer's INVITE of CSeq m_InviteFinalCSeq (0: none).
  int32_t m_InviteFinalStatus = 0;
  uint32_t m_InviteFinalCSeq = 0;
  uint8_t m_bByeSent = 0;
  uint8_t m_bRemoteByeReceived = 0;
  // The CSeq of the call's latest own INVITE or re-INVITE: a final answer to an earlier one does
  // not end the re-INVITE waiting for its own.
  uint32_t m_InviteCSeq = 0;
  // The owner released the call while its INVITE waited: a CANCEL went out. A 2xx that comes
  // after it is acknowledged and hung up (HangUpLateAnswer).
  uint8_t m_bCancelSent = 0;
  // The peer answered the CANCEL of the INVITE (200, or 481 when its final answer to the INVITE
  // had gone already); the call waits for the INVITE's final answer. ReleaseCall reads it
  // without the call lock.
  std::atomic<uint8_t> m_bCancelAnswered{0};
  // The INVITE's 487 has been acknowledged.
  uint8_t m_bGot487 = 0;
  uint8_t m_bModifyPending = 0;
  CATimer* m_pInviteTimer = nullptr;
  CATimer* m_pAnswerCallTimer = nullptr;
  CATimer* m_pConfirmModifyTimer = nullptr;
  CATimer* m_pByeTimer = nullptr;
  CATimer* m_pCancelTimer = nullptr;
  CATimer* m_pInfoTimer = nullptr;
  CATimer* m_pRegisterTimer = nullptr;
  CATimer* m_pSubscriptionTimer = nullptr;
  CATimer* m_pNotifyTimer = nullptr;
  CATimer* m_pProbeTimer = nullptr;
  CATimer* m_pModifyRetryTimer = nullptr;
  // The CSeq of the dialog probe waiting for its answer (0: none).
  uint32_t m_ProbeCSeq = 0;
  uint32_t m_AllowMethods = 0;
  uint32_t m_PeerAllowMethods = 0;

  // -- Media: the session descriptions and the payload map. --
  CSipSdp* m_pRemoteSdp = nullptr;
  CSipSdp* m_pLocalSdp = nullptr;
  uint8_t m_bLocalSdpPending = 0;
  CSipSdp* m_pOfferedSdp = nullptr;
  // The last offer before the own re-INVITE waiting for its answer (null: there was none), put
  // back when that re-INVITE is refused; m_bOfferBefore says whether one is kept.
  std::unique_ptr<CSipSdp> m_pOfferBefore;
  uint8_t m_bOfferBefore = 0;
  // The INVITE being answered came without an offer: the answer offers the call's session and
  // the ACK carries the peer's answer (RFC 3264).
  uint8_t m_bOfferInAnswer = 0;
  // The remote SDP before the re-INVITE being answered (null: there was none), put back when the
  // owner refuses the re-INVITE.
  std::unique_ptr<CSipSdp> m_pSdpBeforeModify;
  uint8_t m_bSdpBeforeModify = 0;
  CSipPayloadMap* m_pPayloadMap = nullptr;

  // -- Authentication. --
  sSipAuthBlock m_Auth;
  // The last credentials the call judged carried a nonce that had expired.
  uint8_t m_bNonceStale = 0;

  // -- Registration, subscription, message waiting, INFO and keep-alive, and their results for the owner. --
  int32_t m_Expires = -1;
  int32_t m_RegExpires = -1;
  uint8_t m_bIncomingRegister = 0;
  uint8_t m_bRegisterDone = 0;
  uint8_t m_bRegisterResult = 0;
  uint8_t m_bWaitRegister = 0;
  uint8_t m_bIncomingSubscribe = 0;
  CAString m_SubUri;
  CAString m_SubEvent;
  CAString m_SubscribedUser;
  uint8_t m_bSubscribeDone = 0;
  uint8_t m_bNotifySent = 0;
  uint8_t m_bFirstNotifySent = 0;
  int32_t m_MwiValue1 = 0;
  int32_t m_MwiValue2 = 0;
  uint8_t m_bInfoRespReceived = 0;
  uint8_t m_InfoResult = 0;
  CLineRespEvt* m_pInfoResp = nullptr;  // EV_INFO_RESP, owned until SendInfo takes it
  // The answer to the call's own INFO has arrived (a received INFO does not set it).
  uint8_t m_bOwnInfoAnswered = 0;
  uint8_t m_bChkALiveDone = 0;
  uint8_t m_bChkALiveResult = 0;
  CLineRespEvt* m_pResultEvt = nullptr;  // EV_REGISTER_RESP or EV_SUBSCRIBE_RESP, owned until taken

  // -- Owner and vendor data, and the call's lifetime. --
  int32_t m_PeerType = 0;
  CAString m_Diversion;
  uint8_t m_AppFlag = 0;
  int32_t (*m_pLogHook)(const char*) = nullptr;
  uint8_t m_bAppLocked = 0;
  uint8_t m_bDelPending = 0;
  uint8_t m_bReleasing = 0;
  // Set once the call is freed, read by the purge under the manager lock: no call lock.
  std::atomic<uint32_t> m_FreeTime{0};
  // WaitForState's waiters sleep until the state or the delete-pending mark changes: each change
  // counts m_StateChanges up and, when someone waits, wakes them (m_StateMu is taken only for that,
  // never with the call lock held by a waiter).
  std::atomic<uint32_t> m_StateChanges{0};
  std::atomic<int32_t> m_StateWaiters{0};
  std::mutex m_StateMu;
  std::condition_variable m_StateCv;
  uint32_t m_ExpireTime = 0;
  uint8_t m_bExpireSet = 0;

 private:
  const std::shared_ptr<SipCallHolds> m_pEvtHolds = std::make_shared<SipCallHolds>();

  int32_t Dispatch(CSipEvt* msg, CSipCallManager* mgr);
  uint32_t RequestDest(uint16_t* port);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  static CSipSdp* CopySdp(const CSipSdp* sdp);
};
