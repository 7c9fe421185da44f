// The telephony channels of the three spans: SIP extension channels (span 0), SIP trunk channels
// (span 1) and registering SIP PSTN trunk channels (span 2). The trunk classes derive from the
// extension channel.
//
// An extension channel turns the server's verbs into SIP dialogs toward its phone (the current
// call, and the phone's message-waiting subscription), turns the line events of its calls into
// event records, and owns the timers of ringing, registration, subscription, redirect and digit
// pacing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ASyncObj.h"
#include "selkar/vexasp.h"

class CVexaSPSpanControl;
class CVexaSPResourceControl;
class CSPSipCall;
class CSipCall;
class CLineEvt;
class CLineRespRedirectedEvt;
class CVexaSPTeleControl;
class CATimer;
class CRingCountTimer;
class CSpChannelTimer;
class CSipRedirectTimer;
class CDelayEvtLst;
class CSipSdp;

constexpr int32_t kSpChanStatusIdle = 2;
constexpr int32_t kSpChanStatusBusy = 3;
constexpr int32_t kSpChanStatusOutOfService = 4;
constexpr int32_t kSpChanStatusUnregistered = 5;  // PSTN trunks
constexpr size_t kSpMaxDigitBytes = 127;

// Digit code of a received digit: "1"-"9" 1-9, "0" 10, "*" 11, "#" 12, "A"-"D" 13-16, else 0.
int32_t SpDigitCode(char digit);
// Codec kinds of the server and the payload ids of the SIP stack.
int32_t SpCodecKindToPayload(int32_t kind);
int32_t SpPayloadToCodecKind(int32_t payload);
const char* SpCodecKindName(int32_t kind);
// The record of a line event's outcome: TELE REJECTED with cause 17 for 486, 18 for 404, 480 and
// the time-out 6000; otherwise RELEASE on a trunk span and ONHOOK on the extension span. Returns
// the value and sets `cause` (0 when none).
int32_t SpTerminateRecord(int32_t status, bool trunkSpan, int32_t* cause);

// The phone's tone id of a server tone id (0 for an unknown one).
int32_t SpMapToneId(int32_t serverToneId);
// A digit text as the channel dials it: at most 127 bytes, without commas and blanks.
std::string SpDigitText(const char* digits);
std::string SpDigitText(const char16_t* digits);
// Runs `f` while `channel` is alive (a destructor waits for it); false when the channel is gone.
bool SpWithLiveChannel(const CVexaSPTeleControl* channel, const std::function<void()>& f);
// The preferred codecs of a description into an RTP information record: each payload id as a codec
// kind (199 skipped, at most ten), and the RFC 2833 byte and payload type (0xFFFF without).
void SpFillPreferredCodecs(uint8_t* rtpInfo, const CSipSdp& sdp);
// Appends each 16-bit codec kind of `source` that the target list lacks, up to ten entries in
// the target; the target's 16-bit count is updated.
void SpMergeCodecList(const uint8_t* source, size_t count, uint8_t* target, uint8_t* targetCount);
// "[" then each codec kind's name and a blank, then "]".
std::string SpCodecListText(const uint8_t* kinds, size_t count);
// Zeroes a TELE record of board `boardId`, span and channel.
void InitChannelEvent(int32_t boardId, int32_t span, int32_t channel, sSPEvent* record);
// Sends a TELE CONFIG_MODIFIED record through the control: its result.
HRESULT SendConfigModified(int32_t boardId, int32_t span, int32_t channel);
// A registration's or subscription's expiry plus the channel's grace of `extra` seconds, held
// within the 32-bit range.
int32_t SpExpiryPeriod(int32_t expires, int32_t extra);

class CVexaSPTeleControl : public IVexaSPChannel {
 public:
  CVexaSPTeleControl(CVexaSPSpanControl* span, int32_t index);

  HRESULT GetStatus(int32_t* status) override;
  HRESULT GetSpan(IVexaSPSpan** span) override;
  HRESULT GetChannelId(int32_t* id) override;
  HRESULT GetConfig(void* config) override;
  HRESULT SetConfig(void* config) override;
  HRESULT GetInfo(void* info) override;
  HRESULT SetInfo(void* info) override;
  HRESULT GetAssociatedResource(IVexaSPResource** resource) override;
  HRESULT GetCallerId(void* a1, void* a2) override;
  HRESULT SetCallerId(void* a1) override;
  HRESULT GetPSNumber(void* a1) override;
  HRESULT SetPSNumber(void* a1) override;
  HRESULT AbortCommand(int32_t command) override;
  HRESULT Reset() override;
  HRESULT InService() override;
  HRESULT OutOfService(int32_t mode) override;
  HRESULT Ring(int32_t ringCount, int32_t ringType, void* callInfo) override;
  HRESULT StopRing() override;
  HRESULT MWIControl(int32_t ignored, int32_t value1, int32_t value2) override;
  HRESULT Alerted(void* a1) override;
  HRESULT ReleaseCall(int32_t ignored) override;
  HRESULT PlaceCall(void* callInfo) override;
  HRESULT AnswerCall(void* answerInfo) override;
  HRESULT RejectCall(int32_t cause) override;
  HRESULT ProceedCall(void* a1) override;
  HRESULT ConnectChannel(int32_t ignored, int32_t a, int32_t b) override;
  HRESULT DisconnectChannel(int32_t a, int32_t b) override;
  HRESULT SendCallProgressCode(void* a1, void* a2) override;
  HRESULT ConnectMVIPTDM(void* a1, void* a2) override;
  HRESULT DisconnectMVIPTDM(void* a1, void* a2) override;
  HRESULT DialDigits(const char16_t* digits) override;
  HRESULT GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) override;
  HRESULT SetDevSpecificData(uint32_t id, uint32_t length, void* data) override;
  HRESULT GetErrorString(uint32_t length, char16_t* buffer) override;
  HRESULT GetChannelRTPInfo(void* rtpInfo) override;
  HRESULT NotifyChannelEvent(void* a1, void* a2, void* a3) override;
  HRESULT RedundantSipCall(int32_t id, uint32_t length, void* data) override;

  // The operations the channel classes add, in this order.
  virtual void InitMembers();
  virtual ~CVexaSPTeleControl();
  virtual const char* GetName() const { return name_.c_str(); }
  virtual bool IsTrunk() const { return false; }
  // The resource channel's tone requests: 0 for a phone without INFO control messages.
  virtual HRESULT PlayTone(int32_t toneId, int32_t repeat);
  virtual HRESULT StopTone();

  // Every line event of a call of the channel (on the SIP thread): 0.
  virtual int32_t OnSipEvent(CLineEvt* evt);

  // Dials a narrow digit text (the resource channel's GenerateDigits); DialDigits converts the
  // wide text and comes here.
  HRESULT DialDigitText(const char* digits);
  // The board's message-waiting notice (device-specific id 0x474C64): 0.
  int32_t MWINotify(const void* record);
  // The INFO dialog toward the phone (phones with INFO control messages only).
  int32_t ReInitInfoCallObj();
  int32_t ReleaseInfoCall(bool destroy);
  // The phone's message-waiting subscription: -1 for a null call.
  int32_t SetNotifierCall(CSPSipCall* call);
  void ReleaseNotifierCall();

  // Media helpers. GetLocalSdp: the current call's local description, or the default offer when
  // it has none; -1 without a current call. GetRemoteCodecList: the far end's codec list
  // (payload ids), or one by its peer type; -1 without a current call.
  int32_t GetLocalSdp(CSipSdp& sdp);
  int32_t GetRemoteSdp(CSipSdp& sdp);
  int32_t GetRemoteCodecList(std::vector<int32_t>& list);
  // Keeps a copy of an RTP information record with a remote address and port: false (nothing
  // kept) when either is 0.
  bool SaveRtpInfo(const uint8_t* info);
  void ClearRtpInfo();
  bool IsOwnPhonePeer();
  // The state line to `file`, or to the standard error stream when it is null.
  void DumpState(FILE* file);
  // A provider result code as the server's HRESULT into `*out` (nothing for a null `out`); a code
  // without a translation is logged and gives E_FAIL.
  void TranslateResult(int32_t code, HRESULT* out);

  // The current call: -1 without a call or when one is present already.
  int32_t SetCurSipCall(CSPSipCall* call);
  CSPSipCall* GetCurSipCall();
  // Claims the idle channel for a server-side request (false) or a network call (true).
  bool TryOccupy(bool network);
  void ReleaseOccupy();
  int32_t SendDtmfsToHost(const char* text);
  int32_t OnSipRedirectCall(CLineRespRedirectedEvt* evt);
  // The channel's phone has registered (or refreshed) from `addr` (network order) with the
  // REGISTER's Call-ID `callId`, over TCP connection `connection` (-1: over UDP). A Call-ID other
  // than the last one from the same address means the phone may have restarted; so does a
  // registration over another connection than the call's own TCP connection (which the phone may
  // have lost). The connected call the channel holds then sends its later requests on the
  // connection the phone registered over while that is open, and is asked there whether the phone
  // still knows it (ProbeDialog): when the phone knows no such dialog (481) or does not
  // answer, the call ends and the server hears that it ended (ONHOOK); a call that answers is
  // kept, and so is one that could not be asked (its probe was not delivered).
  void OnPhoneRegistered(const std::string& callId, uint32_t addr, int32_t connection);
  // Whether a registration of the channel's extension under `callId` registers the phone anew
  // while the channel holds a call (another Call-ID than its registration's): such a registration
  // may end the call, so it is taken only with the server's word.
  bool RenewsDuringCall(const std::string& callId);

  // Timers (0, or -1 without the timer).
  int32_t StartSipRegExpireTimer(int32_t seconds);
  int32_t StopSipRegExpireTimer();
  int32_t StartSipRegCancelTimer(int32_t seconds);
  int32_t StopSipRegCancelTimer();
  int32_t StartSipSubscribeExpireTimer(int32_t seconds);
  int32_t StopSipSubscribeExpireTimer();
  int32_t StartKeepALiveTimer() { return 0; }
  int32_t StopKeepALiveTimer();
  // Expiries.
  void OnRingCountExpire();
  int32_t OnSipRegExpire();
  int32_t OnSipRegCancel();
  int32_t OnSipSubscribeExpire();
  void OnKeepAliveExpire();
  void OnSipRegExpireTimer();
  void OnSipRegCancelTimer();
  void OnSipSubscribeExpireTimer();
  int32_t DoKeepALive();
  // ReleaseCall without waiting for the phone (the timer thread's form).
  void ReleaseCallNoWait();
  // The ring-count time-out of the last Ring (-1 as unsigned for endless ringing).
  uint32_t GetRingCountTimeout();
  // Sends a record through the control.
  void SendRecord(sSPEvent* record);
  // Pending paced records (digits).
  size_t PendingDelayed();

  CVexaSPSpanControl* Span() const { return span_; }
  int32_t SpanNumber() const { return spanNo_; }
  int32_t ChannelIndex() const { return chanIndex_; }
  CVexaSPResourceControl* Resource() const { return rsrc_; }

 protected:
  // The bare construction the trunk channels build on: the members, the numbers of the span and
  // the name; no resource channel.
  struct Bare {};
  CVexaSPTeleControl(CVexaSPSpanControl* span, int32_t index, Bare);
  void MakeResource();
  // The timers: all of them for an extension channel, the delayed-event list and the redirect
  // timer for a trunk.
  void MakeTimers(bool extension);
  int32_t StartTimer(CATimer* timer, const char* name, int32_t seconds);
  int32_t StopTimer(CATimer* timer, const char* name);
  // The current call taken out of the channel (null when none, or when `only` is given and the
  // current call is another).
  CSPSipCall* TakeCurSipCall(CSPSipCall* only = nullptr);
  // A new call made the channel's current call (null when none can be made).
  CSPSipCall* NewCurrentCall();
  // Renames a released call "<x>(name)" + suffix and lets it go.
  void LetCallGo(CSPSipCall* call, const char* suffix);
  HRESULT ReleaseCallInternal(bool wait, CSPSipCall* only = nullptr);
  // A call that could not be placed: the call and the claim go.
  void ReleaseFailedCall();
  // Releases a call the channel let go: BYE/CANCEL, or 603 for an unanswered incoming call.
  void ReleaseSipCall(CSPSipCall* call, bool wait);
  // AnswerCall's 200, decided and sent under the call's lock; *sent tells whether it went.
  HRESULT SendAnswer(CSPSipCall* call, const uint8_t* answerInfo, bool* sent);
  void _ReleaseNotifierCall();
  // The local port and explicit destination of a dialog toward the phone.
  void AddressToPhone(CSPSipCall* call);
  int32_t EnsureInfoCall();
  void OnCallPresent(CSPSipCall* call, CLineEvt* evt);
  void OnDigits(CLineEvt* evt);
  void OnCallModified(CSPSipCall* call, CLineEvt* evt);
  // The answer to the dialog probe of OnPhoneRegistered: 481 (the phone knows no such dialog) or
  // 408 (no answer) report the call ended; any other answer keeps it, and so does a 503 of a
  // probe the transport could not deliver.
  void OnProbeAnswer(CLineEvt* evt);
  // Ends the channel's call `call` (when it is still the current call) and tells the server
  // (ONHOOK), with the reason in the provider log. The channel is free at once, so that the
  // phone's next call is taken; the release the server then asks for finds nothing left to do.
  void ReportCallGone(CSPSipCall* call, const char* why);
  void ConfirmModified(CSPSipCall* call);
  // Device-specific commands and the redundancy operations.
  HRESULT LoadCallContext(uint32_t length, uint32_t* size, uint8_t* data);
  HRESULT CheckAliveOfCall(uint32_t* size, uint8_t* data);
  HRESULT SetCallRtpInfo(const uint8_t* data, uint32_t length);
  HRESULT SetIntraBoardCodec(const uint8_t* data, uint32_t length);
  HRESULT SendOobDigits(const uint8_t* data, uint32_t length);
  HRESULT SendMonitor(const uint8_t* data, uint32_t length);
  void DumpStateToFile();
  HRESULT RedundSetup(const uint8_t* data, uint32_t length);
  HRESULT RedundClear();

  int32_t config_[4] = {1, 3, 2, 0};
  int32_t lastCommand_ = 0;
  int32_t boardNo_ = -1;
  int32_t spanNo_ = -1;
  int32_t chanIndex_ = -1;
  CVexaSPSpanControl* span_ = nullptr;
  CACritiSec callLock_;
  CACritiSec infoLock_;
  CACritiSec releaseLock_;
  CACritiSec mediaLock_;
  CACritiSec notifierLock_;
  char16_t errorText_[256] = {};
  std::atomic<int32_t> curTone_{0};
  std::atomic<int32_t> status_{kSpChanStatusIdle};
  int32_t timeCount_ = 0;
  std::atomic<int32_t> extFlag_{0};
  std::atomic<int32_t> codecKind_{199};
  std::string name_;
  CVexaSPResourceControl* rsrc_ = nullptr;
  int32_t claim_ = 0;
  uint16_t cadence_[4] = {};
  int32_t ringCount_ = 0;
  CRingCountTimer* ringTimer_ = nullptr;
  CSpChannelTimer* keepAliveTimer_ = nullptr;
  CSpChannelTimer* regExpireTimer_ = nullptr;
  CSpChannelTimer* regCancelTimer_ = nullptr;
  CSpChannelTimer* subExpireTimer_ = nullptr;
  CDelayEvtLst* delayList_ = nullptr;
  CSipRedirectTimer* redirectTimer_ = nullptr;
  CSPSipCall* curCall_ = nullptr;       // under callLock_
  std::atomic<int32_t> owedReleases_{0};  // ONHOOKs of calls the channel ended itself (ReportCallGone)
  std::string regCallId_;               // the phone's last registration Call-ID, under callLock_
  uint32_t regAddr_ = 0;                // and the address it came from, under callLock_
  CSPSipCall* infoCall_ = nullptr;      // under infoLock_
  CSPSipCall* notifierCall_ = nullptr;  // under notifierLock_
  uint8_t savedRtp_[120] = {};         // under callLock_
};

class CVexaSPSipTrkCtrl : public CVexaSPTeleControl {
 public:
  CVexaSPSipTrkCtrl(CVexaSPSpanControl* span, int32_t index);
  ~CVexaSPSipTrkCtrl() override;
  bool IsTrunk() const override { return true; }
  int32_t OnSipEvent(CLineEvt* evt) override;

 protected:
  // CALLPRESENT of a call from a SIP peer.
  void OnTrunkCallPresent(CSPSipCall* call, CLineEvt* evt);
};

class CSPPstnRegCall;
class CSipPstnTrkRegTimer;

// A PSTN trunk: one account at a SIP server, registered periodically (status 5 until the server
// accepts it, then 2; 3 while a call is placed).
class CVexaSPSipPstnTrkCtrl : public CVexaSPSipTrkCtrl {
 public:
  CVexaSPSipPstnTrkCtrl(CVexaSPSpanControl* span, int32_t index);
  ~CVexaSPSipPstnTrkCtrl() override;

  // Status 5 asks for a fresh registration and waits up to 5 s for it (call it off the event
  // thread).
  HRESULT GetStatus(int32_t* status) override;
  HRESULT PlaceCall(void* callInfo) override;
  HRESULT GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) override;
  int32_t OnSipEvent(CLineEvt* evt) override;

  // (Re)starts the account's registration: 0, or -1 when no registration call could be made.
  int32_t RestartPstnRegProc();
  // Stops the registration timer and drops the registration call.
  void ClearPstnReg();
  // The status moves 5 -> 2 and 2 -> 5 with a CONFIG_MODIFIED record; any other change is refused.
  void SetPstnStatus(int32_t newStatus);
  int32_t OnPstnRegTimer();
  // Re-arms the registration timer of a trunk that has a registration call (the board's address
  // range update); a trunk without one is left alone.
  void RestartPstnRegTimer(int32_t ms);

 private:
  // The local address the account's dialogs give as Contact (and bind to with a public address).
  std::string ContactAddress(CSipCall* call, bool setLocalIp);

  CSPPstnRegCall* regCall_ = nullptr;  // under releaseLock_
  CSipPstnTrkRegTimer* regTimer_ = nullptr;
  std::atomic<uint8_t> alerted_{0};
  std::atomic<uint8_t> earlyMedia_{0};
  sSipPstnTrkEntry record_{};  // under releaseLock_
};

// Number rewriting of the PSTN trunks.
// `in` without any '+'.
std::string StripPlus(const std::string& in);
// `in` without a leading "+1" when `countryCode` is 0 (at most 1000 characters), else `in`.
std::string StripUsPrefix(const std::string& in, int32_t countryCode);
// The first 64 characters of `text` (up to its NUL) without ','.
std::string StripCommas(const char* text);
