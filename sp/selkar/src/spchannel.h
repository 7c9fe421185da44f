// The telephony channels of the three spans: SIP extension channels (span 0), SIP trunk channels
// (span 1) and registering SIP PSTN trunk channels (span 2). The trunk classes derive from the
// extension channel.
//
// Here a channel is made with its resource channel and answers the server's queries (status,
// span, id, configuration, information record, error text); the verbs that need a SIP call answer
// E_NOTIMPL until the call classes exist.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ASyncObj.h"
#include "selkar/vexasp.h"

class CVexaSPSpanControl;
class CVexaSPResourceControl;

constexpr int32_t kSpChanStatusIdle = 2;
constexpr int32_t kSpChanStatusBusy = 3;
constexpr int32_t kSpChanStatusOutOfService = 4;
constexpr int32_t kSpChanStatusUnregistered = 5;  // PSTN trunks
constexpr size_t kSpMaxDigitBytes = 127;

// The phone's tone id of a server tone id (0 for an unknown one).
int32_t SpMapToneId(int32_t serverToneId);
// A digit text as the channel dials it: at most 127 bytes, without commas and blanks.
std::string SpDigitText(const char* digits);
std::string SpDigitText(const char16_t* digits);
// Zeroes a TELE record of board `boardId`, span and channel.
void InitChannelEvent(int32_t boardId, int32_t span, int32_t channel, sSPEvent* record);
// Sends a TELE CONFIG_MODIFIED record through the control: its result.
HRESULT SendConfigModified(int32_t boardId, int32_t span, int32_t channel);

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

  // Dials a narrow digit text (the resource channel's GenerateDigits); DialDigits converts the
  // wide text and comes here.
  HRESULT DialDigitText(const char* digits);
  // The board's message-waiting notice (device-specific id 0x474C64): 0.
  int32_t MWINotify(const void* record);
  // The INFO and subscription dialogs the board ends for a disabled extension: 0.
  int32_t ReleaseInfoCall(bool destroy);
  void ReleaseNotifierCall();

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

  int32_t config_[4] = {1, 3, 2, 0};
  [[maybe_unused]] int32_t lastCommand_ = 0;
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
  [[maybe_unused]] int32_t timeCount_ = 0;
  [[maybe_unused]] int32_t extFlag_ = 0;
  int32_t codecKind_ = 199;
  std::string name_;
  CVexaSPResourceControl* rsrc_ = nullptr;
  int32_t claim_ = 0;
};

class CVexaSPSipTrkCtrl : public CVexaSPTeleControl {
 public:
  CVexaSPSipTrkCtrl(CVexaSPSpanControl* span, int32_t index);
  ~CVexaSPSipTrkCtrl() override;
  bool IsTrunk() const override { return true; }
};

class CVexaSPSipPstnTrkCtrl : public CVexaSPSipTrkCtrl {
 public:
  CVexaSPSipPstnTrkCtrl(CVexaSPSpanControl* span, int32_t index);
  ~CVexaSPSipPstnTrkCtrl() override;

  HRESULT GetStatus(int32_t* status) override;
  // Re-arms the registration timer of a trunk that has a registration call (the board's address
  // range update); a trunk without one is left alone.
  void RestartPstnRegTimer(int32_t ms);
};
