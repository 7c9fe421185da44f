#include "ATimer.h"

#include "platform/win/clock.h"
#include "platform/win/event.h"

#include <algorithm>

#include "AAssert.h"
#include "LogManager.h"
#include "platform/win/win32.h"

std::atomic<CATimerMan*> g_pTimerMan{nullptr};

namespace {
std::mutex& InitMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

// ---- CATimer ----

int32_t CATimer::OnExpire(CATimerMan* man) {
  man->RemoveTimer(this);
  OnTimeout();
  return 0;
}

CATimer::~CATimer() {
  Stop();
  if (deletable.load(std::memory_order_acquire)) return;
  DebugPrintf("Err!! ~CATimer.. Only TimerMan can delete the timer!\n");
  AAssert("Only TimerMan can delete the timer");
  // The manager may have picked this timer just before Stop removed its entry: do not let the
  // memory go while that expiry runs.
  CATimerMan* man = g_pTimerMan.load(std::memory_order_acquire);
  if (man != nullptr && !man->IsManagerThread()) man->WaitWhileFiring(this);
}

int32_t CATimer::Start(uint32_t ms) {
  intervalMs.store(ms, std::memory_order_relaxed);
  CATimerMan* man = g_pTimerMan.load(std::memory_order_acquire);
  if (man == nullptr) return -1;
  man->AddTimer({GetTick() + ms, this});
  man->Wake();
  return 0;
}

int32_t CATimer::Stop() {
  CATimerMan* man = g_pTimerMan.load(std::memory_order_acquire);
  if (man == nullptr) return -1;
  man->RemoveTimer(this);
  man->Wake();
  return 0;
}

int32_t CAPeriodicTimer::OnExpire(CATimerMan* man) {
  const int32_t result = CATimer::OnExpire(man);
  Start(intervalMs.load(std::memory_order_relaxed));
  return result;
}

// ---- CATimerMan ----

CATimerMan::CATimerMan() : CAThread("TimerMan", 20000) {
  wakeEvent.Create(false, nullptr, false);
  Start();
}

CATimerMan::~CATimerMan() {
  stop.store(true, std::memory_order_release);
  Wake();
  if (WaitForStop(10000) != 0) {
    DebugPrintf("~CATimerMan() Time out!!!\n");
    // A long OnTimeout is still running on the thread; the lists must outlive it.
    WaitForStop(INFINITE);
  }
}

int32_t CATimerMan::AddTimer(const TimerEntry& entry) {
  CAAutoLock guard(&lock);
  if (!timers.empty()) {
    auto old = std::find_if(timers.begin(), timers.end(),
                            [&](const TimerEntry& e) { return e.timer == entry.timer; });
    if (old != timers.end()) timers.erase(old);
  }
  auto later = std::find_if(timers.begin(), timers.end(),
                            [&](const TimerEntry& e) { return !TickAtOrAfter(entry.dueTick, e.dueTick); });
  timers.insert(later, entry);
  return 0;
}

int32_t CATimerMan::RemoveTimer(CATimer* timer) {
  CAAutoLock guard(&lock);
  auto it = std::find_if(timers.begin(), timers.end(), [&](const TimerEntry& e) { return e.timer == timer; });
  if (it == timers.end()) return -1;
  timers.erase(it);
  return 0;
}

int32_t CATimerMan::DoomTimer(CATimer* timer) {
  if (timer == nullptr) return 0;
  CAAutoLock guard(&lock);
  if (std::find(doomed.begin(), doomed.end(), timer) != doomed.end()) {
    DebugPrintf("CATimerMan::DoomTimer Dup entries!\n");
    return -1;
  }
  doomed.push_back(timer);
  Wake();
  return 0;
}

void CATimerMan::Wake() { wakeEvent.Set(); }

uint32_t CATimerMan::GetWaitTime() { return WaitTimeAt(GetTick()); }

uint32_t CATimerMan::WaitTimeAt(uint32_t tick) {
  CAAutoLock guard(&lock);
  if (timers.empty()) return INFINITE;
  const uint32_t wait = timers.front().dueTick - tick;
  return wait > 0x8FFFFFFFu ? 0 : wait;
}

void CATimerMan::DeleteDoomed() {
  CAAutoLock guard(&lock);
  // A destructor may doom further timers; they join the end of the list and go in this pass.
  for (CATimer* timer : doomed) {
    timer->deletable.store(true, std::memory_order_release);
    delete timer;
  }
  doomed.clear();
}

void CATimerMan::run() {
  for (;;) {
    // The wait ends at an absolute time taken from the same clock reading as the tick, so a
    // clock that moves between the two cannot stretch it.
    const uint64_t now = platform::win::CurrentClock().NowMs();
    const uint32_t wait = WaitTimeAt(static_cast<uint32_t>(now) + platform::win::TickCountOffset());
    const uint64_t deadline = wait == INFINITE ? platform::win::kNoDeadline : now + wait;
    const uint32_t result = wakeEvent.GetEvent()->WaitUntil(deadline);
    DeleteDoomed();
    if (result == WAIT_OBJECT_0) {
      if (stop.load(std::memory_order_acquire)) break;
      continue;  // a wake-up only makes the wait be computed again
    }
    CATimer* picked = nullptr;
    {
      CAAutoLock guard(&lock);
      if (timers.empty()) {
        DebugPrintf("Entry disappear?!\n");
      } else if (TickAtOrAfter(GetTick(), timers.front().dueTick)) {
        picked = timers.front().timer;
        std::lock_guard<std::mutex> g(firingMu_);
        firing_ = picked;
      }
    }
    if (picked != nullptr) {
      picked->OnExpire(this);  // removes the entry itself
      {
        std::lock_guard<std::mutex> g(firingMu_);
        firing_ = nullptr;
      }
      firingDone_.notify_all();
    }
  }
}

void CATimerMan::WaitWhileFiring(CATimer* timer) {
  std::unique_lock<std::mutex> g(firingMu_);
  firingDone_.wait(g, [&] { return firing_ != timer; });
}

bool CATimerMan::IsManagerThread() const { return GetTid() == GetCurrentThreadId(); }

// ---- library functions ----

int32_t InitATimerLib() {
  std::lock_guard<std::mutex> g(InitMutex());
  if (g_pTimerMan.load(std::memory_order_acquire) != nullptr) {
    DebugPrintf("InitATimerLib is inited already!\n");
    return 0;
  }
  g_pTimerMan.store(new CATimerMan, std::memory_order_release);
  return 0;
}

void UninitATimerLib() {
  std::lock_guard<std::mutex> g(InitMutex());
  delete g_pTimerMan.exchange(nullptr, std::memory_order_acq_rel);
}

int32_t DoomATimer(CATimer* timer) {
  CATimerMan* man = g_pTimerMan.load(std::memory_order_acquire);
  if (man == nullptr) return -1;
  return man->DoomTimer(timer);
}
