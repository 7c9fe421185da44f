#include "ATimer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "AAssert.h"
#include "LogManager.h"
#include "platform/win/clock.h"
#include "platform/win/win32.h"

std::atomic<CATimerMan*> g_pTimerMan{nullptr};

namespace {
std::mutex& InitMutex() {
  static std::mutex mu;
  return mu;
}

// One step of a wait for the heap lock: a pause at first, then giving the CPU away.
inline void BackOff(int step) {
  if (step >= 2000) {
    std::this_thread::yield();
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}
}  // namespace

// ---- CATimer ----

int32_t CATimer::OnExpire(CATimerMan* man) {
  // The manager took the entry off as it picked this expiry: a Start made since then stands.
  if (!man->IsPicked(this)) man->RemoveTimer(this);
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
  man->Arm({GetTick() + ms, this});
  return 0;
}

int32_t CATimer::Stop() {
  CATimerMan* man = g_pTimerMan.load(std::memory_order_acquire);
  if (man == nullptr) return -1;
  man->Disarm(this);
  return 0;
}

int32_t CAPeriodicTimer::OnExpire(CATimerMan* man) {
  const int32_t result = CATimer::OnExpire(man);
  Start(intervalMs.load(std::memory_order_relaxed));
  return result;
}

// ---- CATimerMan ----

CATimerMan::CATimerMan() : CAThread("TimerMan", 20000) {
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

void CATimerMan::Place(size_t slot, const HeapEntry& e) {
  heap_[slot] = e;
  e.timer->heapSlot_ = slot;
}

void CATimerMan::SiftUp(size_t slot) {
  const HeapEntry e = heap_[slot];
  while (slot > 0) {
    const size_t parent = (slot - 1) / 2;
    if (!Before(e, heap_[parent])) break;
    Place(slot, heap_[parent]);
    slot = parent;
  }
  Place(slot, e);
}

void CATimerMan::SiftDown(size_t slot) {
  const HeapEntry e = heap_[slot];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= n) break;
    if (child + 1 < n && Before(heap_[child + 1], heap_[child])) ++child;
    if (!Before(heap_[child], e)) break;
    Place(slot, heap_[child]);
    slot = child;
  }
  Place(slot, e);
}

bool CATimerMan::InsertLocked(const TimerEntry& entry) {
  const HeapEntry e{entry.dueTick, nextSeq_++, entry.timer};
  size_t slot = entry.timer->heapSlot_;
  // A slot left from a manager that is gone names no entry here.
  if (slot == CATimer::kNotArmed || slot >= heap_.size() || heap_[slot].timer != entry.timer) {
    heap_.push_back(e);
    slot = heap_.size() - 1;
    Place(slot, e);
    SiftUp(slot);
  } else {
    // Re-armed: its entry moves (later arrival than every entry of the same tick).
    Place(slot, e);
    SiftUp(slot);
    SiftDown(entry.timer->heapSlot_);
  }
  return entry.timer->heapSlot_ == 0;
}

int CATimerMan::RemoveLocked(CATimer* timer) {
  const size_t slot = timer->heapSlot_;
  if (slot == CATimer::kNotArmed || slot >= heap_.size() || heap_[slot].timer != timer) return -1;
  timer->heapSlot_ = CATimer::kNotArmed;
  const HeapEntry last = heap_.back();
  heap_.pop_back();
  if (slot < heap_.size()) {
    Place(slot, last);
    SiftUp(slot);
    SiftDown(last.timer->heapSlot_);
  }
  return slot == 0 ? 1 : 0;
}

void CATimerMan::HeapLock::Lock(bool managerThread) {
  const DWORD me = GetCurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  if (managerThread) {
    managerWaiting_.store(true, std::memory_order_release);
    // Each holder keeps the lock for one heap operation: spinning takes it as soon as it is
    // free, ahead of threads that sleep on it. Past a while the holder must have been put off
    // its CPU, and sleeping on the lock is the better wait.
    for (int i = 0; !mu_.try_lock(); ++i) {
      if (i == 4000) {
        mu_.lock();
        break;
      }
      BackOff(i);
    }
    managerWaiting_.store(false, std::memory_order_release);
  } else {
    // A courtesy, bounded: the manager is a spin away from the lock.
    for (int i = 0; i < 4000 && managerWaiting_.load(std::memory_order_acquire); ++i) BackOff(i);
    mu_.lock();
  }
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

void CATimerMan::HeapLock::Unlock() {
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  mu_.unlock();
}

int32_t CATimerMan::AddTimer(const TimerEntry& entry) {
  HeapGuard guard(*this);
  InsertLocked(entry);
  return 0;
}

int32_t CATimerMan::RemoveTimer(CATimer* timer) {
  HeapGuard guard(*this);
  return RemoveLocked(timer) < 0 ? -1 : 0;
}

void CATimerMan::Arm(const TimerEntry& entry) {
  bool earliest = false;
  {
    HeapGuard guard(*this);
    earliest = InsertLocked(entry);
  }
  // The thread waits for the earliest entry; a later one changes nothing it waits for.
  if (earliest) Wake();
}

void CATimerMan::Disarm(CATimer* timer) {
  int removed = -1;
  {
    HeapGuard guard(*this);
    removed = RemoveLocked(timer);
  }
  if (removed == 1) Wake();
}

int32_t CATimerMan::DoomTimer(CATimer* timer) {
  if (timer == nullptr) return 0;
  bool wake;
  {
    HeapGuard guard(*this);
    if (timer->doomed_) {
      DebugPrintf("CATimerMan::DoomTimer Dup entries!\n");
      return -1;
    }
    timer->doomed_ = true;
    doomed.push_back(timer);
    anyDoomed_.store(true, std::memory_order_release);
    // On a test's clock the thread is woken every time.
    platform::win::Clock& clock = platform::win::CurrentClock();
    wake = !platform::win::IsRealClock(clock) || lookAgainMs_ == platform::win::kNoDeadline ||
           lookAgainMs_ > clock.NowMs() + kDoomedDelayMs;
  }
  if (wake) Wake();
  return 0;
}

void CATimerMan::Wake() {
  {
    std::lock_guard<std::mutex> g(wakeMu_);
    wakeSet_ = true;
  }
  wakeCv_.notify_one();
}

void CATimerMan::WaitForWake(uint64_t deadlineMs) {
  std::unique_lock<std::mutex> g(wakeMu_);
  const auto woken = [this] { return wakeSet_; };
  platform::win::Clock& clock = platform::win::CurrentClock();
  if (deadlineMs != platform::win::kNoDeadline && platform::win::IsRealClock(clock)) {
    // The real clock's milliseconds are those of the steady clock: wake as the due millisecond
    // begins, not a fraction of one later.
    wakeCv_.wait_until(g, std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs)), woken);
  } else {
    clock.WaitUntil(wakeCv_, g, deadlineMs, woken);
  }
  wakeSet_ = false;
}

uint32_t CATimerMan::GetWaitTime() { return WaitTimeAt(GetTick()); }

uint32_t CATimerMan::WaitTimeAt(uint32_t tick) {
  HeapGuard guard(*this);
  return WaitLocked(tick);
}

uint32_t CATimerMan::WaitLocked(uint32_t tick) const {
  if (heap_.empty()) return INFINITE;
  const uint32_t wait = heap_.front().dueTick - tick;
  return wait > 0x8FFFFFFFu ? 0 : wait;
}

CATimer* CATimerMan::PickDueLocked(uint32_t tick, uint32_t& wait) {
  wait = WaitLocked(tick);
  if (wait != 0) return nullptr;
  CATimer* picked = heap_.front().timer;
  RemoveLocked(picked);
  std::lock_guard<std::mutex> g(firingMu_);
  firing_ = picked;
  return picked;
}

bool CATimerMan::DeleteDoomed() {
  // Most passes have nothing to delete: they leave the lock to those arming timers. A timer
  // doomed after this look is deleted by the next pass (see DoomTimer).
  if (!anyDoomed_.load(std::memory_order_acquire)) return false;
  HeapGuard guard(*this);
  anyDoomed_.store(false, std::memory_order_relaxed);
  // A destructor may doom further timers; they join the end of the list and go in this pass.
  for (CATimer* timer : doomed) {
    timer->deletable.store(true, std::memory_order_release);
    delete timer;
  }
  doomed.clear();
  return true;
}

void CATimerMan::run() {
  for (;;) {
    // The end is read before the doomed timers are deleted: every timer doomed before the end was
    // asked for is then deleted by this pass, whenever its doom fell against the previous one.
    const bool stopping = stop.load(std::memory_order_acquire);
    // Timers doomed now are often followed by more: the thread looks again soon of its own accord
    // rather than being woken for each.
    const bool deleted = DeleteDoomed();
    if (stopping) break;
    // One look under the lock either picks the due entry or gives the wait. Due entries are fired
    // one after another without waiting in between; the wait ends at an absolute time taken from
    // the same clock reading as the tick, so a clock that moves between the two cannot stretch it.
    const uint64_t now = platform::win::CurrentClock().NowMs();
    uint32_t wait = INFINITE;
    CATimer* picked = nullptr;
    {
      HeapGuard guard(*this);
      picked = PickDueLocked(static_cast<uint32_t>(now) + platform::win::TickCountOffset(), wait);
      if (picked == nullptr && (deleted || !doomed.empty()) && wait > kDoomedDelayMs)
        wait = static_cast<uint32_t>(kDoomedDelayMs);
      lookAgainMs_ = picked != nullptr ? 0 : wait == INFINITE ? platform::win::kNoDeadline : now + wait;
    }
    if (picked != nullptr) {
      picked->OnExpire(this);
      {
        std::lock_guard<std::mutex> g(firingMu_);
        firing_ = nullptr;
      }
      firingDone_.notify_all();
      continue;
    }
    // A wake-up (an earlier entry, a doomed timer, the end) only makes the loop look again.
    WaitForWake(wait == INFINITE ? platform::win::kNoDeadline : now + wait);
  }
}

void CATimerMan::WaitWhileFiring(CATimer* timer) {
  std::unique_lock<std::mutex> g(firingMu_);
  firingDone_.wait(g, [&] { return firing_ != timer; });
}

bool CATimerMan::IsPicked(const CATimer* timer) const {
  // firing_ changes only on the manager thread: there it is read without firingMu_.
  return IsManagerThread() && firing_ == timer;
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
