/*
 * Implements what the call's timers do when they expire, and the call's hooks that create and
 * cancel them. A resending timer is armed with a CSeq, the message text and a destination, then
 * started for IntervalMs. Expire counts each expiry, resends and restarts until the count reaches
 * its limit, then calls AtEnd. By default AtEnd posts a time-out event; the INFO, NOTIFY and probe
 * timers replace it, and the REGISTER and NOTIFY timers log differently. Each Setup and Cancel
 * hook holds the call lock and hands any timer it replaces or removes to DoomATimer, so each field
 * holds at most one live timer.
 */
#include "SipReTransTimer.h"

#include <cinttypes>
#include <cstring>

#include "LogManager.h"
#include "SipCall.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "SipProfile.h"

namespace {

// The timer's address as an integer, for the PRIXPTR field of the log lines.
uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Posts the time-out event of `call` to the call manager (through the call's host).
void PostTimeout(CSipCall* call) {
  // Without a call host the event is deleted at once, so no time-out reaches the call manager.
  auto* evt = new CSipEvt();
  evt->m_EvtCode = SIP_EVT_TIME_OUT;
  evt->m_pCall = call;
  if (ISipCallHost* host = GetSipCallHost()) {
    host->PostEvent(evt);
  } else {
    delete evt;
  }
}

}  // namespace

// A null dest keeps the earlier Dest. Start uses IntervalMs as already set, so the caller must set
// the interval before arming.
void CSipReTransTimer::Arm(int32_t cseq, const CAString& text, const sockaddr* dest) {
  CSeq = cseq;
  Text = text;
  if (dest != nullptr) std::memcpy(&Dest, dest, sizeof Dest);
  Start(IntervalMs);
}

// This base version only prints an error line; a timer that acts on expiry supplies its own
// OnTimeout.
void CSipReTransTimer::OnTimeout() { DebugPrintf("Err! Please override CSipReTransTimer\n"); }

void CSipReTransTimer::LogResend(const char* name) {
  if (!SipTraceOn()) return;
  SipLogF("%s %s %08" PRIXPTR " Resent %d times(CSeq:%d)...", pCall->m_Name.GetBuffer(), name, Addr(this),
          Count, CSeq);
}

void CSipReTransTimer::AtEnd(const char* name) {
  if (SipTraceOn()) {
    SipLogF("%s %s %08" PRIXPTR " Timeout(CSeq:%d)...", pCall->m_Name.GetBuffer(), name, Addr(this), CSeq);
  }
  PostTimeout(pCall);
}

// If Count starts at 0 and limit is 7, expiries 1 to 6 resend and restart the timer, and the
// seventh calls AtEnd without restarting it.
void CSipReTransTimer::Expire(const char* name, int32_t limit) {
  ++Count;
  if (Count < limit) {
    LogResend(name);
    // A failed send is not retried sooner: the next expiry sends again.
    pCall->SendPacket(Text.GetBuffer(), static_cast<int32_t>(Text.GetLength()), &Dest);
    // Each round uses the same interval; nothing lengthens it between resends.
    Start(IntervalMs);
    return;
  }
  AtEnd(name);
}

// Only logs: running out of INFO resends posts no time-out event, so the call goes on.
void CSipInfoTimer::AtEnd(const char* name) {
  if (SipTraceOn()) {
    SipLogF("%s %s %08" PRIXPTR " Timeout(CSeq:%d)...", pCall->m_Name.GetBuffer(), name, Addr(this), CSeq);
  }
}

// Logs through the call's own Log; snprintf cuts a line longer than the 512-byte buffer.
void CSipRegisterTimer::LogResend(const char* name) {
  if (!SipTraceOn()) return;
  char line[512];
  std::snprintf(line, sizeof line, "%s %s %08" PRIXPTR " Resent %d times(CSeq:%d)...",
                pCall->m_Name.GetBuffer(), name, Addr(this), Count, CSeq);
  pCall->Log(line);
}

// Leaves the CSeq out of the line, since the NOTIFY timer is always armed with CSeq 0.
void CSipNotifyTimer::LogResend(const char* name) {
  if (!SipTraceOn()) return;
  SipLogF("%s %s %08" PRIXPTR " Resent %d times...", pCall->m_Name.GetBuffer(), name, Addr(this), Count);
}

// Running out of NOTIFY resends ends the subscription instead of posting a time-out.
void CSipNotifyTimer::AtEnd(const char*) { pCall->EndSubscription(); }

// Running out of probe resends ends the probe instead of posting a time-out.
void CSipProbeTimer::AtEnd(const char* name) {
  if (SipTraceOn()) {
    SipLogF("%s %s %08" PRIXPTR " Timeout(CSeq:%d)...", pCall->m_Name.GetBuffer(), name, Addr(this), CSeq);
  }
  pCall->EndProbe();
}

// Passes itself to the call, which decides how the refused re-INVITE is retried.
void CSipModifyRetryTimer::OnTimeout() { pCall->RetryRefusedReinvite(this); }

// Starts as soon as it is built. An m_Expires of 3600 gives 3,600,000 ms; zero or a negative value
// gives 0 ms.
CSipSubScribeTimer::CSipSubScribeTimer(CSipCall* call) : pCall(call) {
  const int32_t secs = call->m_Expires > 0 ? call->m_Expires : 0;
  Start(static_cast<uint32_t>(secs) * 1000u);
}

void CSipSubScribeTimer::OnTimeout() {
  if (SipTraceOn()) SipLogF("%s SubScription timeout ...", pCall->m_Name.GetBuffer());
  pCall->EndSubscription();
}

// ---------------------------------------------------------------------------------------------
// The call's hooks. Each runs under the call lock; the timer fields are only touched here.

namespace {

// The old timer of this kind is doomed before the new one is stored. IntervalMs is set before Arm
// because Arm starts the timer with it. Always returns 0.
template <class T>
int32_t Setup(CSipCall* call, CATimer*& field, const char* kind, int32_t cseq, const CAString& text,
              const sockaddr* dest, uint32_t intervalMs = CSipReTransTimer::kIntervalMs) {
  CAAutoLock lock(call);
  if (SipTraceOn()) {
    char line[512];
    std::snprintf(line, sizeof line, "%s Setup%s!", call->m_Name.GetBuffer(), kind);
    call->Log(line);
  }
  if (field != nullptr) DoomATimer(field);
  auto* timer = new T(call);
  field = timer;
  timer->IntervalMs = intervalMs;
  timer->Arm(cseq, text, dest);
  return 0;
}

// Returns 0 whether or not a timer was there, and logs only when one was.
int32_t Cancel(CSipCall* call, CATimer*& field, const char* kind) {
  CAAutoLock lock(call);
  if (field == nullptr) return 0;
  if (SipTraceOn()) {
    char line[512];
    std::snprintf(line, sizeof line, "%s Cancel%s!", call->m_Name.GetBuffer(), kind);
    call->Log(line);
  }
  DoomATimer(field);
  field = nullptr;
  return 0;
}

}  // namespace

int32_t CSipCall::SetupInviteTimer(int32_t cseq, const CAString& text, const sockaddr* dest) {
  return Setup<CSipInviteTimer>(this, m_pInviteTimer, "InviteTimer", cseq, text, dest);
}
int32_t CSipCall::SetupAnswerCallTimer(int32_t cseq, const CAString& text, const sockaddr* dest) {
  return Setup<CSipAnswerCallTimer>(this, m_pAnswerCallTimer, "AnswerCallTimer", cseq, text, dest);
}
int32_t CSipCall::SetupConfirmModifyTimer(int32_t cseq, const CAString& text, const sockaddr* dest) {
  return Setup<CSipConfirmModifyTimer>(this, m_pConfirmModifyTimer, "ConfirmModifyTimer", cseq, text, dest);
}
int32_t CSipCall::SetupByeTimer(int32_t cseq, const CAString& text, const sockaddr* dest) {
  return Setup<CSipByeTimer>(this, m_pByeTimer, "ByeTimer", cseq, text, dest);
}
int32_t CSipCall::SetupCancelTimer(int32_t cseq, const CAString& text, const sockaddr* dest) {
  // On the provider build no CANCEL timer is made, so m_pCancelTimer keeps whatever it held.
  if (!SipIsSoftphoneBuild()) return 0;
  return Setup<CSipCancelTimer>(this, m_pCancelTimer, "CancelTimer", cseq, text, dest);
}
int32_t CSipCall::SetupInfoTimer(int32_t cseq, const CAString& text, const sockaddr* dest) {
  return Setup<CSipInfoTimer>(this, m_pInfoTimer, "InfoTimer", cseq, text, dest);
}
int32_t CSipCall::SetupRegisterTimer(int32_t cseq, const CAString& text, const sockaddr* dest) {
  // The REGISTER interval comes from the host, or the default interval when there is no host.
  ISipCallHost* host = GetSipCallHost();
  return Setup<CSipRegisterTimer>(this, m_pRegisterTimer, "RegisterTimer", cseq, text, dest,
                                  host != nullptr ? host->RegisterResendMs() : CSipReTransTimer::kIntervalMs);
}
int32_t CSipCall::SetupNotifyTimer(const CAString& text, const sockaddr* dest) {
  return Setup<CSipNotifyTimer>(this, m_pNotifyTimer, "NotifyTimer", 0, text, dest);
}
int32_t CSipCall::SetupProbeTimer(int32_t cseq, const CAString& text, const sockaddr* dest) {
  return Setup<CSipProbeTimer>(this, m_pProbeTimer, "ProbeTimer", cseq, text, dest);
}

int32_t CSipCall::SetupSubscriptionTimer() {
  CAAutoLock lock(this);
  if (SipTraceOn()) {
    char line[512];
    std::snprintf(line, sizeof line, "%s SetupSubscriptionTimer!", m_Name.GetBuffer());
    Log(line);
  }
  if (m_pSubscriptionTimer != nullptr) DoomATimer(m_pSubscriptionTimer);
  // The subscription timer starts itself from m_Expires in its constructor, so nothing here starts
  // it.
  m_pSubscriptionTimer = new CSipSubScribeTimer(this);
  return 0;
}

int32_t CSipCall::SetupModifyRetryTimer(uint32_t ms) {
  CAAutoLock lock(this);
  if (SipTraceOn()) {
    char line[512];
    std::snprintf(line, sizeof line, "%s SetupModifyRetryTimer!", m_Name.GetBuffer());
    Log(line);
  }
  if (m_pModifyRetryTimer != nullptr) DoomATimer(m_pModifyRetryTimer);
  m_pModifyRetryTimer = new CSipModifyRetryTimer(this);
  // The caller chooses the delay; this timer has no text to resend.
  m_pModifyRetryTimer->Start(ms);
  return 0;
}

int32_t CSipCall::CancelInviteTimer() { return Cancel(this, m_pInviteTimer, "InviteTimer"); }
int32_t CSipCall::CancelAnswerCallTimer() { return Cancel(this, m_pAnswerCallTimer, "AnswerCallTimer"); }
int32_t CSipCall::CancelConfirmModifyTimer() {
  return Cancel(this, m_pConfirmModifyTimer, "ConfirmModifyTimer");
}
int32_t CSipCall::CancelByeTimer() { return Cancel(this, m_pByeTimer, "ByeTimer"); }
int32_t CSipCall::CancelCancelTimer() { return Cancel(this, m_pCancelTimer, "CancelTimer"); }
int32_t CSipCall::CancelInfoTimer() { return Cancel(this, m_pInfoTimer, "InfoTimer"); }
int32_t CSipCall::CancelRegisterTimer() { return Cancel(this, m_pRegisterTimer, "RegisterTimer"); }
int32_t CSipCall::CancelNotifyTimer() { return Cancel(this, m_pNotifyTimer, "NotifyTimer"); }
int32_t CSipCall::CancelSubscriptionTimer() {
  return Cancel(this, m_pSubscriptionTimer, "SubscriptionTimer");
}
int32_t CSipCall::CancelProbeTimer() { return Cancel(this, m_pProbeTimer, "ProbeTimer"); }
int32_t CSipCall::CancelModifyRetryTimer() { return Cancel(this, m_pModifyRetryTimer, "ModifyRetryTimer"); }

// Each Cancel takes the call lock on its own and skips empty fields, so this is safe to call when
// only some timers are set.
void CSipCall::CancelAllTimers() {
  CancelInviteTimer();
  CancelAnswerCallTimer();
  CancelConfirmModifyTimer();
  CancelByeTimer();
  CancelCancelTimer();
  CancelInfoTimer();
  CancelSubscriptionTimer();
  CancelNotifyTimer();
  CancelRegisterTimer();
  CancelProbeTimer();
  CancelModifyRetryTimer();
}

void CSipCall::EndSubscription() {
  {
    CAAutoLock lock(this);
    // Once m_Expires is 0, a later SetupSubscriptionTimer would start its timer with 0 ms.
    m_Expires = 0;
  }
  // Delivered without the call lock, as every line event is.
  auto* evt = new CLineSubScribeEvt();
  evt->pCall = this;
  SipDeliverLineEvt(*this, evt);
}
