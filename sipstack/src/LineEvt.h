// Line events: what a SIP call reports to its owner. The call builds an event, passes it through
// its filter (which may replace it) and hands the result to its owner, who then owns it and
// deletes it through the virtual destructor.
//
// A delivered event holds the call it names: the call manager does not delete that call (it may
// free it) until every event holding it has been deleted. An owner may therefore queue events and
// handle them on a thread of its own after it has let their call go (see CSipCallManager).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "AString.h"
#include "CallPacket.h"

class CSipCall;
class CSipEvt;
class CSipSdp;
class SipHeaderList;

enum : int32_t {
  EV_OFF_HOOK = 0,
  EV_ON_HOOK = 1,
  EV_CALL_PRESENT = 2,
  EV_CONNECT = 3,
  EV_PROCEEDING = 4,
  EV_ALERTING = 5,
  EV_DIGITS = 6,
  EV_ALERT_SESSION = 7,
  EV_CALL_TERMINATE = 8,
  EV_CALL_MODIFYED = 9,
  EV_INFO = 10,
  EV_INFO_RESP = 11,
  EV_SUBSCRIBE = 12,
  EV_SUBSCRIBE_RESP = 13,
  EV_OPTIONS = 16,
  // The final answer to the call's own in-dialog OPTIONS (CSipCall::ProbeDialog), or 408 when none
  // came; a CLineRespEvt.
  EV_OPTIONS_RESP = 17,
  EV_CALL_DECLINED = 20,
  EV_CALL_REDIRECTED = 25,
  EV_SIPLINE_RESET = 49,
  EV_REGISTER = 50,
  EV_REGISTER_RESP = 51,
  EV_AMSG_WAIT_LIGHT = 500,
  EV_AMSG_PLAY_TONE = 501,
  EV_AMSG_MONITOR = 502,
  EV_AMSG_STOP_TONE = 503,
  EV_AMSG_REGISTER = 600,
};

// The count of line events that hold a call, shared by the call and the holds: a hold released
// after the call has gone touches only the count.
struct SipCallHolds {
  std::atomic<int32_t> count{0};
};

// One event's hold on a call; copies hold the same call.
class SipCallHold {
 public:
  SipCallHold() = default;
  SipCallHold(const SipCallHold& other);
  SipCallHold& operator=(const SipCallHold& other);
  ~SipCallHold();

  // Holds `call` instead of what was held (null: nothing).
  void Set(CSipCall* call);
  const CSipCall* Held() const { return call_; }

 private:
  void Release();

  const CSipCall* call_ = nullptr;
  std::shared_ptr<SipCallHolds> holds_;
};

class CLineEvt {
 public:
  explicit CLineEvt(int32_t code);
  // Copies code, call, text, the hold on the call and its own copy of the headers.
  CLineEvt(const CLineEvt& other);
  CLineEvt& operator=(const CLineEvt&) = delete;
  virtual ~CLineEvt();

  // Copies code, call, text and the hold on the call; the headers only when `other` has some (a
  // copy of them), else the own headers stay as they are. Fields of subclasses are not copied.
  virtual void Assign(const CLineEvt& other);
  // The own list becomes a copy of `list`; null changes nothing.
  void SetHeaders(const SipHeaderList* list);
  SipHeaderList* GetParams() const { return pHeaders; }
  // Holds the call `pCall` names until this event is deleted (done by the delivery; a copy or an
  // Assign holds what the other event held).
  void HoldCall() {
    if (hold_.Held() != pCall) hold_.Set(pCall);
  }

  int32_t code;
  CSipCall* pCall = nullptr;
  CAString text;
  SipHeaderList* pHeaders = nullptr;  // owned

 private:
  SipCallHold hold_;
};

class CLineConnectEvt : public CLineEvt {
 public:
  CLineConnectEvt() : CLineEvt(EV_CONNECT) {}
  CLineConnectEvt(const CLineConnectEvt&) = default;

  int32_t bModifyConfirmed = 0;  // 1: the peer accepted the call's re-INVITE
};

class CLineCallModifiedEvt : public CLineEvt {
 public:
  CLineCallModifiedEvt() : CLineEvt(EV_CALL_MODIFYED) {}
  CLineCallModifiedEvt(const CLineCallModifiedEvt& other);
  ~CLineCallModifiedEvt() override;

  // The own SDP (made when absent) becomes a copy of `sdp`; null changes nothing.
  void SetSdp(const CSipSdp* sdp);

  CSipSdp* pSdp = nullptr;  // owned
  // 1: pSdp is the peer's answer to the session the call offered in its 200 (it came with the
  // ACK); there is nothing to confirm. 0: the peer's re-INVITE, which the owner answers.
  int32_t bAnswer = 0;
};

class CLineRespEvt : public CLineEvt {
 public:
  explicit CLineRespEvt(int32_t code) : CLineEvt(code) {}
  CLineRespEvt(const CLineRespEvt&) = default;

  int32_t status = -1;  // SIP status or internal event code that ended the transaction
};

class CLineRespRedirectedEvt : public CLineRespEvt {
 public:
  CLineRespRedirectedEvt() : CLineRespEvt(EV_CALL_REDIRECTED) {}
  CLineRespRedirectedEvt(const CLineRespRedirectedEvt& other);
  ~CLineRespRedirectedEvt() override;

  sCallPacket contact;
  CSipSdp* pSdp = nullptr;  // owned
  uint32_t allowMethods = 0;
};

class CLineCallPresentEvt : public CLineEvt {
 public:
  CLineCallPresentEvt() : CLineEvt(EV_CALL_PRESENT) {}
  CLineCallPresentEvt(const CLineCallPresentEvt&) = default;

  CAString SessionID;
  CAString KELDCallType;
  CAString remoteAddrText;
  int32_t transport = 0;
};

class CLineDigitEvt : public CLineEvt {
 public:
  CLineDigitEvt() : CLineEvt(EV_DIGITS) {}
  CLineDigitEvt(const CLineDigitEvt&) = default;

  // `digits` cut to the field.
  void SetDigits(const char* digits);

  char digits[64] = {};
  uint8_t bLocal = 1;
  int32_t reserved1 = 0;
  uint8_t reserved2 = 0;
  uint8_t bOverlap = 0;
};

class CLineRegisterEvt : public CLineEvt {
 public:
  CLineRegisterEvt() : CLineEvt(EV_REGISTER) {}
  CLineRegisterEvt(const CLineRegisterEvt&) = default;

  // Copies the digest fields of the REGISTER's Authorization or Proxy-Authorization: true when it
  // carries one, false (and nothing copied) otherwise.
  bool TakeCredentials(const CSipEvt& msg);

  CAString Reserved1;
  CAString Reserved2;
  uint32_t SrcAddr = 0;  // network order
  uint16_t SrcPort = 0;  // network order
  uint8_t bHasCredentials = 0;
  CAString UserName;
  CAString Realm;
  CAString Uri;
  CAString Nonce;
  CAString Response;
};

class CLineSubScribeEvt : public CLineEvt {
 public:
  CLineSubScribeEvt() : CLineEvt(EV_SUBSCRIBE) {}
  CLineSubScribeEvt(const CLineSubScribeEvt&) = default;
};

// Who receives a call's line events: FilterLineEvt may replace the event (deleting the first one)
// and OnLineEvtNotify takes ownership of what it is given.
class ILineEvtSink {
 public:
  virtual ~ILineEvtSink() = default;
  // The default only reports that nobody took the event, and deletes it.
  virtual void OnLineEvtNotify(CLineEvt* evt);
  virtual CLineEvt* FilterLineEvt(CLineEvt* evt) { return evt; }
};

// The delivery rule: filter, then notify. A filter that returns null swallows the event. While a
// batch is open on the calling thread, the event waits in it instead.
void SipDeliverLineEvt(ILineEvtSink& sink, CLineEvt* evt);

// Holds back the line events delivered on this thread while it is open, so that a call's handler
// can release its lock before its owner sees them. Only the outermost batch of a thread collects;
// Deliver hands the events on in the order they came (events delivered meanwhile go out at once).
// A batch closed without Deliver (an exception) deletes what it holds.
class SipLineEvtBatch {
 public:
  SipLineEvtBatch();
  ~SipLineEvtBatch();
  SipLineEvtBatch(const SipLineEvtBatch&) = delete;
  SipLineEvtBatch& operator=(const SipLineEvtBatch&) = delete;
  void Deliver();

 private:
  struct Item {
    ILineEvtSink* sink;
    CLineEvt* evt;
  };
  friend void SipDeliverLineEvt(ILineEvtSink& sink, CLineEvt* evt);
  std::vector<Item> items_;
  bool open_ = false;
};
