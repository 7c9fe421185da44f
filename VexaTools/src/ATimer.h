// Timers of the tool library: one "TimerMan" thread runs every timer of the process.
//
// A timer derives from CATimer and overrides OnTimeout. Start(ms) arms it, Stop() disarms it, and
// the manager thread calls it when it is due. Owners never delete a timer: they hand it to
// DoomATimer and the manager thread deletes it between two passes, so a timer is never freed
// while the manager is firing it.
//
// Contract: Stop and DoomATimer do not interrupt an expiry the manager has already picked; its
// OnTimeout still runs once. An owner that frees what OnTimeout uses must let that call finish. A
// Start made while a picked expiry runs arms the timer again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "ASyncObj.h"
#include "AThread.h"

class CATimerMan;

class CATimer {
 public:
  CATimer() = default;
  CATimer(const CATimer&) = delete;
  CATimer& operator=(const CATimer&) = delete;

  // Called on the manager thread when the timer is due, its entry already taken off; runs
  // OnTimeout. (Called elsewhere, it removes the entry first.)
  virtual int32_t OnExpire(CATimerMan* man);
  virtual void OnTimeout() = 0;
  // Only the manager may delete a timer (through DoomATimer); anything else is reported.
  virtual ~CATimer();
  // Arms the timer `ms` from now (re-arms an armed one). -1 without a timer manager.
  virtual int32_t Start(uint32_t ms);
  // Disarms the timer. -1 without a timer manager.
  virtual int32_t Stop();

  uint32_t GetInterval() const { return intervalMs.load(std::memory_order_relaxed); }

 protected:
  friend class CATimerMan;
  std::atomic<bool> deletable{false};   // set by the manager just before it deletes the timer
  std::atomic<uint32_t> intervalMs{0};  // the time-out of the last Start

 private:
  static constexpr size_t kNotArmed = static_cast<size_t>(-1);
  size_t heapSlot_ = kNotArmed;  // the timer's place in the manager's heap, under its lock
  bool doomed_ = false;          // in the manager's doomed list, under its lock
};

// Re-arms itself with its last interval after each OnTimeout, so the next expiry comes
// intervalMs after the end of the previous OnTimeout. A Stop from inside its own OnTimeout is
// therefore undone; stop it from elsewhere, or doom it.
class CAPeriodicTimer : public CATimer {
 public:
  int32_t OnExpire(CATimerMan* man) override;
};

class CATimerMan : public CAThread {
 public:
  struct TimerEntry {
    uint32_t dueTick;  // a GetTick value
    CATimer* timer;
  };

  // Starts the "TimerMan" thread.
  CATimerMan();
  // Stops the thread (timers doomed before are deleted on its way out; armed ones are left alone).
  ~CATimerMan() override;

  int32_t AddTimer(const TimerEntry& entry);
  int32_t RemoveTimer(CATimer* timer);
  // AddTimer, waking the thread only when the entry became the earliest one.
  void Arm(const TimerEntry& entry);
  // RemoveTimer, waking the thread only when the earliest entry went.
  void Disarm(CATimer* timer);
  int32_t DoomTimer(CATimer* timer);
  void Wake();
  // Milliseconds until the earliest entry is due: INFINITE without entries, 0 when overdue.
  uint32_t GetWaitTime();
  // The wait time as seen at `tick`.
  uint32_t WaitTimeAt(uint32_t tick);
  bool DeleteDoomed();  // true when it deleted any
  void run() override;

  // Tick `a` is at or after tick `b` (right across the 32-bit wrap while they lie within
  // 0x70000000 ms of each other).
  static bool TickAtOrAfter(uint32_t a, uint32_t b) { return static_cast<uint32_t>(a - b) < 0x90000000u; }

  // Waits until the manager is not firing `timer` (a timer destroyed outside the manager).
  void WaitWhileFiring(CATimer* timer);
  bool IsManagerThread() const;
  // On the manager thread: `timer` is the expiry being fired.
  bool IsPicked(const CATimer* timer) const;

 private:
  // The lock of the heap and the doomed list. Any thread may take it; the manager thread goes
  // first: while it waits, threads about to arm or stop timers hold back, and it spins for the
  // lock rather than sleeping on it, so threads arming timers in a tight loop keep it from its due
  // timers for no longer than one heap operation each. Recursive: a timer's destructor, run under
  // it by DeleteDoomed, stops the timer.
  class HeapLock {
   public:
    void Lock(bool managerThread);
    void Unlock();

   private:
    std::mutex mu_;
    std::atomic<DWORD> owner_{0};
    int depth_ = 0;  // the owner's
    std::atomic<bool> managerWaiting_{false};
  };
  class HeapGuard {
   public:
    explicit HeapGuard(CATimerMan& man) : lock_(man.lock) { lock_.Lock(man.IsManagerThread()); }
    ~HeapGuard() { lock_.Unlock(); }
    HeapGuard(const HeapGuard&) = delete;
    HeapGuard& operator=(const HeapGuard&) = delete;

   private:
    HeapLock& lock_;
  };

  HeapLock lock;
  // The thread's wake-up: set by Wake, taken by the wait that it ends (several coalesce).
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wakeSet_ = false;
  // Waits for a wake-up or until the process clock reaches `deadlineMs` (kNoDeadline: for ever).
  void WaitForWake(uint64_t deadlineMs);
  std::atomic<bool> stop{false};
  // The armed timers as a binary heap, earliest due tick first (equal ticks in arrival order);
  // each timer knows its slot, so arming, re-arming and disarming cost O(log n).
  struct HeapEntry {
    uint32_t dueTick;
    uint64_t seq;  // arrival order
    CATimer* timer;
  };
  std::vector<HeapEntry> heap_;
  uint64_t nextSeq_ = 0;
  std::list<CATimer*> doomed;  // no duplicates
  std::atomic<bool> anyDoomed_{false};  // `doomed` is not empty (set and cleared under `lock`)
  // Under `lock`: when the thread looks again of its own accord, on the process clock (0 while it
  // runs, kNoDeadline when it waits for a wake-up only). A doomed timer wakes it only when that
  // is more than kDoomedDelayMs away, and the thread never waits longer than that while timers
  // are doomed: a busy process dooms thousands of timers a second and need not wake the thread
  // for each.
  uint64_t lookAgainMs_ = 0;
  static constexpr uint64_t kDoomedDelayMs = 20;
  // Under `lock`: the wait time as seen at `tick`.
  uint32_t WaitLocked(uint32_t tick) const;
  // Under `lock`: the earliest entry when it is due at `tick` (taken off the heap and marked as
  // being fired), else null with the time to wait in `wait`.
  CATimer* PickDueLocked(uint32_t tick, uint32_t& wait);

  static bool Before(const HeapEntry& a, const HeapEntry& b) {
    if (a.dueTick != b.dueTick) return !TickAtOrAfter(a.dueTick, b.dueTick);
    return a.seq < b.seq;
  }
  void Place(size_t slot, const HeapEntry& e);
  void SiftUp(size_t slot);
  void SiftDown(size_t slot);
  // Inserts or moves the timer's entry; true when it is now the earliest. Under `lock`.
  bool InsertLocked(const TimerEntry& entry);
  // Erases the timer's entry; -1 without one, 1 when it was the earliest, else 0. Under `lock`.
  int RemoveLocked(CATimer* timer);

  std::mutex firingMu_;
  std::condition_variable firingDone_;
  CATimer* firing_ = nullptr;  // picked in this pass; set and cleared under `lock` and firingMu_
};

// The process's one timer manager: null before InitATimerLib and after UninitATimerLib.
extern std::atomic<CATimerMan*> g_pTimerMan;

int32_t InitATimerLib();
void UninitATimerLib();
// Hands `timer` to the manager for deletion on its thread. -1 without a manager.
int32_t DoomATimer(CATimer* timer);
