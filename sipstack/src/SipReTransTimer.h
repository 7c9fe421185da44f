// Retransmission timers of a call: one one-shot timer of the tool library's timer manager per call
// and kind. Every 1000 ms it sends the stored message text again to the address captured when it
// was armed; after its kind's number of expiries it gives up, and most kinds then post the
// time-out event (code 6000) for the call to the call manager.
//
// Timers are only ever released through DoomATimer (the call's set-up and cancel hooks do it), so
// that the timer thread deletes them.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "AString.h"
#include "ATimer.h"

class CSipCall;

class CSipReTransTimer : public CATimer {
 public:
  static constexpr uint32_t kIntervalMs = 1000;

  explicit CSipReTransTimer(CSipCall* call) : pCall(call) {}

  // Stores what is resent and where, then starts the timer with IntervalMs.
  void Arm(int32_t cseq, const CAString& text, const sockaddr* dest);
  // The base only reports that a kind forgot its own.
  void OnTimeout() override;

  int32_t CSeq = 0;
  int32_t Count = 0;
  uint32_t IntervalMs = kIntervalMs;
  sockaddr_in Dest{};
  CAString Text;
  CSipCall* pCall;

 protected:
  // The family's expiry: resend while Count < limit, then the kind's end.
  void Expire(const char* name, int32_t limit);
  // What a kind does at its last expiry; the default posts the time-out event.
  virtual void AtEnd(const char* name);
  // Writes a resend line; REGISTER and NOTIFY differ.
  virtual void LogResend(const char* name);
};

#define VX_SIP_RETRANS_TIMER(Class, Name, Limit, Extra)        \
  class Class : public CSipReTransTimer {                      \
   public:                                                     \
    static constexpr int32_t kLimit = Limit;                   \
    static constexpr const char* kName = Name;                 \
    explicit Class(CSipCall* call) : CSipReTransTimer(call) {} \
    void OnTimeout() override { Expire(kName, kLimit); }       \
                                                               \
   protected:                                                  \
    Extra                                                      \
  };

VX_SIP_RETRANS_TIMER(CSipInviteTimer, "InviteTimer", 7, )
VX_SIP_RETRANS_TIMER(CSipAnswerCallTimer, "AnswerCallTimer", 10, )
VX_SIP_RETRANS_TIMER(CSipConfirmModifyTimer, "ConfirmModifyTimer", 5, )
VX_SIP_RETRANS_TIMER(CSipByeTimer, "ByeTimer", 5, )
// Only the softphone build resends a CANCEL; the provider sends it once.
VX_SIP_RETRANS_TIMER(CSipCancelTimer, "CancelTimer", 5, )
VX_SIP_RETRANS_TIMER(CSipInfoTimer, "InfoTimer", 5, void AtEnd(const char* name) override;)
VX_SIP_RETRANS_TIMER(CSipRegisterTimer, "RegisterTimer", 10, void LogResend(const char* name) override;)
VX_SIP_RETRANS_TIMER(CSipNotifyTimer, "NotifyTimer", 3, void AtEnd(const char* name) override;
                     void LogResend(const char* name) override;)
// The dialog probe's OPTIONS; at its end the owner hears 408.
VX_SIP_RETRANS_TIMER(CSipProbeTimer, "ProbeTimer", 5, void AtEnd(const char* name) override;)

#undef VX_SIP_RETRANS_TIMER

// Sends the call's re-INVITE once more a while after the peer answered it 491 Request Pending.
class CSipModifyRetryTimer : public CATimer {
 public:
  explicit CSipModifyRetryTimer(CSipCall* call) : pCall(call) {}
  void OnTimeout() override;

  CSipCall* pCall;
};

// Ends a subscription after its lifetime (the call's m_Expires in seconds).
class CSipSubScribeTimer : public CATimer {
 public:
  // Starts itself.
  explicit CSipSubScribeTimer(CSipCall* call);
  void OnTimeout() override;

  CSipCall* pCall;
};
