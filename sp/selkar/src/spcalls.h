// The provider's call classes: what happens with the line events of each kind of SIP dialog.
// - CSPSipCall: INVITE dialogs; bound to the channel that owns the call, which gets every event.
// - CSPInfoCall: the INFO dialogs channels open toward phones; only traced.
// - CSPRegisterCall: a phone's REGISTER, handed to the background request thread.
// - CSPNotifierCall: a phone's SUBSCRIBE, handed to the background request thread.
// - CSPPstnRegCall: a PSTN trunk account's own REGISTER dialog.
// (CSPOptionsCall, which answers OPTIONS, is with the call manager.)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "ASipCall.h"
#include "CallPacket.h"

class CVexaSPTeleControl;
class CVexaSPSipPstnTrkCtrl;
struct SpReqRegister;

// The factory's parameter: kind 1 asks for an INFO call, 3 for a PSTN registration call.
class CSPNewCallParam : public CNewCallParam {
 public:
  static constexpr int32_t kInfoCall = 1;
  static constexpr int32_t kPstnRegCall = 3;
  int32_t kind = 0;
};

// The first PSTN trunk whose enabled account names this server (network order) and whose channel
// takes a network call; null when none.
CVexaSPTeleControl* SpFindPstnTrunkChannel(uint32_t server);

// True for the peer types of the vendor's own devices and partners.
bool IsVendorPeer(int32_t peerType);

class CSPSipCall : public CASipCall {
 public:
  explicit CSPSipCall(CNewCallParam* param);
  ~CSPSipCall() override;

  void OnLineEvtNotify(CLineEvt* evt) override;
  // The bound channel; binds the call on the first use (null when no channel takes it).
  CVexaSPTeleControl* GetChannel();
  // Binds the call to `channel` (null: the call is bound to no channel from now on).
  void SetChannel(CVexaSPTeleControl* channel);
  virtual void OnNoChannel(CLineEvt* evt);
  // The channel has let the call go: its later events are reported but never make it the
  // channel's call again.
  void LetGo() { letGo_.store(true); }
  bool IsLetGo() const { return letGo_.load(); }
  // The source address (network order) of the request that made an incoming call; 0 otherwise.
  uint32_t SourceAddr() const { return m_OriginSrcAddr; }

 protected:
  // Looks the channel up, as GetChannel does for a call not bound yet, and makes the call its
  // current call. Null with *refused set when the call's channel already has a call.
  CVexaSPTeleControl* FindChannel(bool* refused);

 private:
  std::atomic<CVexaSPTeleControl*> channel_{nullptr};
  std::atomic<bool> bound_{false};
  std::atomic<bool> letGo_{false};
};

class CSPInfoCall : public CSPSipCall {
 public:
  explicit CSPInfoCall(CNewCallParam* param) : CSPSipCall(param) {}
  void OnLineEvtNotify(CLineEvt* evt) override;
};

// A phone's REGISTER. Credentials are passed on only when they answer a challenge of this host's
// (its realm, and a fresh nonce the stack sealed to the REGISTER's source); others are dropped, and
// the phone is challenged again when the registration needs them. A REGISTER that needs
// credentials and has none is challenged at once, on the stack's thread: its call ends with the
// 401 and nothing of it is kept, so that unanswered challenges hold no place in the call table.
class CSPRegisterCall : public CSPSipCall {
 public:
  explicit CSPRegisterCall(CNewCallParam* param);
  void OnLineEvtNotify(CLineEvt* evt) override;
  // Answers 401 with a fresh challenge (stale=true when the credentials judged last carried an
  // expired nonce of ours) and ends the call.
  void Challenge();
  // Clears the request's credentials unless they answer a challenge of ours.
  void DropForeignCredentials(SpReqRegister& request);
};

class CSPNotifierCall : public CSPSipCall {
 public:
  explicit CSPNotifierCall(CNewCallParam* param);
  void OnLineEvtNotify(CLineEvt* evt) override;
};

// Reports the answers to its trunk's REGISTER: 200 makes the trunk usable, any other final answer
// and the end of the dialog unusable.
class CSPPstnRegCall : public CASipCall {
 public:
  explicit CSPPstnRegCall(CNewCallParam* param);
  void OnLineEvtNotify(CLineEvt* evt) override;
  int32_t RegState() const { return state_; }
  // The trunk the answers go to (null: none any more).
  void SetOwner(CVexaSPSipPstnTrkCtrl* owner) { owner_.store(owner); }

 private:
  // Runs `f` with the owner while it is set and alive.
  void WithOwner(const std::function<void(CVexaSPSipPstnTrkCtrl*)>& f);

  std::atomic<int32_t> state_{0};
  std::atomic<CVexaSPSipPstnTrkCtrl*> owner_{nullptr};
};
