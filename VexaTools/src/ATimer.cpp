#include "ATimer.h"

#include "platform/win/clock.h"
#include "platform/win/event.h"

#include <algorithm>
#include <thread>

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

int32_t CATimerMan::AddTimer(const TimerEntry& entry) {
  CAAutoLock guard(&lock);
  InsertLocked(entry);
  return 0;
}

int32_t CATimerMan::RemoveTimer(CATimer* timer) {
  CAAutoLock guard(&lock);
  return RemoveLocked(timer) < 0 ? -1 : 0;
}

void CATimerMan::LetThreadFirst() const {
  // Only the manager thread sets the mark, and only while it waits for the lock; on the manager
  // thread itself there is nothing to wait for. The wait is a courtesy, bounded, so that a caller
  // that does hold the lock (a timer's destructor run by DeleteDoomed) only pauses.
  if (!threadWaiting_.load(std::memory_order_acquire) || IsManagerThread()) return;
  for (int i = 0; i < 1000 && threadWaiting_.load(std::memory_order_acquire); ++i) std::this_thread::yield();
}

void CATimerMan::Arm(const TimerEntry& entry) {
  LetThreadFirst();
  bool earliest = false;
  {
    CAAutoLock guard(&lock);
    earliest = InsertLocked(entry);
  }
  // The thread waits for the earliest entry; a later one changes nothing it waits for.
  if (earliest) Wake();
}

void CATimerMan::Disarm(CATimer* timer) {
  LetThreadFirst();
  int removed = -1;
  {
    CAAutoLock guard(&lock);
    removed = RemoveLocked(timer);
  }
  if (removed == 1) Wake();
}

int32_t CATimerMan::DoomTimer(CATimer* timer) {
  if (timer == nullptr) return 0;
  CAAutoLock guard(&lock);
  if (std::find(doomed.begin(), doomed.end(), timer) != doomed.end()) {
    DebugPrintf("CATimerMan::DoomTimer Dup entries!\n");
    return -1;
  }
  doomed.push_back(timer);
  anyDoomed_.store(true, std::memory_order_release);
  Wake();
  return 0;
}

void CATimerMan::Wake() { wakeEvent.Set(); }

uint32_t CATimerMan::GetWaitTime() { return WaitTimeAt(GetTick()); }

uint32_t CATimerMan::WaitTimeAt(uint32_t tick) {
  CAAutoLock guard(&lock);
  if (IsManagerThread()) threadWaiting_.store(false, std::memory_order_release);
  if (heap_.empty()) return INFINITE;
  const uint32_t wait = heap_.front().dueTick - tick;
  return wait > 0x8FFFFFFFu ? 0 : wait;
}

void CATimerMan::DeleteDoomed() {
  // Most passes have nothing to delete: they leave the lock to those arming timers. A timer
  // doomed after this look wakes the thread, so the next pass deletes it.
  if (!anyDoomed_.load(std::memory_order_acquire)) return;
  CAAutoLock guard(&lock);
  anyDoomed_.store(false, std::memory_order_relaxed);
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
    threadWaiting_.store(true, std::memory_order_release);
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
      threadWaiting_.store(true, std::memory_order_release);
      CAAutoLock guard(&lock);
      threadWaiting_.store(false, std::memory_order_release);
      if (heap_.empty()) {
        DebugPrintf("Entry disappear?!\n");
      } else if (TickAtOrAfter(GetTick(), heap_.front().dueTick)) {
        picked = heap_.front().timer;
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
