/*
 * Drop retires a channel timer at once when no timer manager exists, otherwise through the manager
 * once any firing on another thread has ended. CDelayEvtLst keeps its records in due order under
 * its lock, sends one record per expiry and re-arms for the new front. CSipRedirectTimer holds one
 * copied redirect until a zero-delay expiry hands it to the channel.
 */
#include "sptimers.h"

#include "LineEvt.h"
#include "spchannel.h"

void CSpTimer::Drop() {
  Stop();
  CATimerMan* man = g_pTimerMan.load();
  if (man == nullptr) {
    deletable.store(true, std::memory_order_release);
    delete this;
    return;
  }
  // Off the manager thread an expiry may be running on this object, so this waits for it before
  // DoomATimer takes the object.
  if (!man->IsManagerThread()) man->WaitWhileFiring(this);
  DoomATimer(this);
}

// ---- CDelayEvtLst ----

int32_t CDelayEvtLst::Insert(const sDelayEvt* element) {
  if (element == nullptr) return 0;
  CAAutoLock g(&lock_);
  auto at = list_.begin();
  while (at != list_.end() && !SpTickAfter(at->due, element->due)) ++at;
  list_.insert(at, *element);
  return 0;
}

int32_t CDelayEvtLst::Rearm() {
  CAAutoLock g(&lock_);
  if (list_.empty()) return 0;
  const uint32_t now = GetTick();
  const uint32_t due = list_.front().due;
  // Due 1500 at now 1200 gives 300 ms; a due tick already reached gives 0, so overdue records fire
  // at once.
  Start(SpTickAfter(due, now) ? due - now : 0);
  return 0;
}

void CDelayEvtLst::Clear() {
  CAAutoLock g(&lock_);
  list_.clear();
  Stop();
}

void CDelayEvtLst::OnTimeout() {
  CAAutoLock g(&lock_);
  if (list_.empty()) return;
  sDelayEvt front = list_.front();
  list_.pop_front();
  if (sender_) sender_(&front.event);
  Rearm();
}

size_t CDelayEvtLst::Size() {
  CAAutoLock g(&lock_);
  return list_.size();
}

std::list<uint32_t> CDelayEvtLst::DueTicks() {
  CAAutoLock g(&lock_);
  std::list<uint32_t> out;
  for (const sDelayEvt& e : list_) out.push_back(e.due);
  return out;
}

// ---- CRingCountTimer ----

CRingCountTimer::CRingCountTimer(CVexaSPTeleControl* channel)
    : CSpChannelTimer(channel, &CVexaSPTeleControl::OnRingCountExpire) {}

void CRingCountTimer::Restart(uint32_t ms, int32_t ringCount) {
  Stop();
  Start(ringCount == -1 ? 3600000u : ms);
}

uint32_t SpRingCountTimeout(const uint16_t cadence[4], int32_t ringCount) {
  if (ringCount == -1) return 0xFFFFFFFFu;
  const int64_t sum = int64_t{cadence[0]} + cadence[1] + cadence[2] + cadence[3];
  // Cadence {1000, 2000, 1000, 2000} with 2 rings gives (6000 - 1) x 2 - 2500 = 9498 ms; 0 rings
  // gives -2500 and so 180000.
  const int64_t ms = (sum - 1) * ringCount - 2500;
  return ms < 0 || ms > 180000 ? 180000u : static_cast<uint32_t>(ms);
}

// ---- CSipRedirectTimer ----

CSipRedirectTimer::~CSipRedirectTimer() { delete kept_; }

int32_t CSipRedirectTimer::OnRedirect(const CLineRespRedirectedEvt* evt) {
  Stop();
  auto* copy = evt != nullptr ? new CLineRespRedirectedEvt(*evt) : nullptr;
  {
    CAAutoLock g(&lock_);
    delete kept_;
    kept_ = copy;
  }
  Start(0);
  return 0;
}

void CSipRedirectTimer::OnTimeout() {
  CLineRespRedirectedEvt* evt;
  {
    CAAutoLock g(&lock_);
    // Taking the event out under the lock means a later OnRedirect cannot delete it while the
    // channel is using it.
    evt = kept_;
    kept_ = nullptr;
  }
  if (evt == nullptr) return;
  channel_->OnSipRedirectCall(evt);
  delete evt;
}
