// The one clock behind every timer, time-out and sleep of the system.
//
// Production code uses the real monotonic clock. Tests install a VirtualClock so that long waits
// (5 s, 15 s, 60 s) cost nothing: virtual time moves only when the test advances it (or, in
// auto-advance mode, when a thread sleeps).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace platform::win {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds since an arbitrary origin.
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // Waits on `cv` (with `lock` held) until `done()` is true or the clock reaches `deadlineMs`.
  // Returns done(). Spurious wake-ups are handled here.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         uint64_t deadlineMs, const std::function<bool()>& done) = 0;
};

class RealClock final : public Clock {
 public:
  uint64_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
                 const std::function<bool()>& done) override;
};

// Virtual time for tests. Waiters re-check their deadline whenever the time is advanced.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint64_t startMs = 1000000, bool autoAdvanceOnSleep = false);
  uint64_t NowMs() override;
  // With auto-advance a sleep moves virtual time forward by its length and returns at once;
  // otherwise it blocks until other threads advance the clock far enough.
  void SleepMs(uint32_t ms) override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
                 const std::function<bool()>& done) override;
  void Advance(uint64_t ms);
  void Set(uint64_t nowMs);
  // True when a sleep moves the time (fixed at construction).
  bool AutoAdvance() const { return autoAdvance_; }

  // For tests that move the time in steps: true when every thread waiting on this clock has looked
  // at the time since it last changed (and waits on); a thread whose wait ended with the change
  // counts once in Departures().
  bool Settled();
  uint64_t Departures();
  int32_t Waiters();
  // True when the thread `threadId` (GetCurrentThreadId's id) waits on this clock and has looked at
  // the time since it last changed. Unlike Settled(), false while that thread is between two waits:
  // a test that steps the time again only once the thread it drives is back in its wait never moves
  // the time under a wait the thread is about to start.
  bool Waiting(uint32_t threadId);

 private:
  // One wait in progress.
  struct Wait {
    uint32_t threadId;
    uint64_t seen;  // the generation_ it last looked at
  };
  // Bookkeeping of one wait, under mu_.
  void EnterWait(Wait& wait);
  void Observe(Wait& wait);
  void LeaveWait(Wait& wait);

  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t now_;
  uint64_t generation_ = 0;
  const bool autoAdvance_;
  int32_t inWait_ = 0;    // threads inside SleepMs or WaitUntil
  int32_t settled_ = 0;   // of them, those that have seen generation_
  uint64_t departures_ = 0;
  std::vector<const Wait*> waits_;

 public:
  // A wait of another kind on this clock (a poll of sockets, in slices of real time), counted
  // among the waiters as those of SleepMs and WaitUntil are, from its first look at the time that
  // leaves time to wait until it ends.
  class OtherWait {
   public:
    explicit OtherWait(VirtualClock& clock) : clock_(clock) {}
    ~OtherWait();
    OtherWait(const OtherWait&) = delete;
    OtherWait& operator=(const OtherWait&) = delete;
    // Milliseconds left until `deadlineMs` (a real deadline), 0 once it has come. The look at the
    // time and the mark of having seen it are one step, as in WaitUntil: a wait whose deadline has
    // come never counts as settled on the new time.
    uint64_t Look(uint64_t deadlineMs);

   private:
    VirtualClock& clock_;
    Wait wait_{};
    bool entered_ = false;
  };
};

// The process's clock: the real clock unless a test installed another one.
Clock& CurrentClock();
// Installs `clock` (nullptr restores the real clock). The caller keeps ownership.
void SetClock(Clock* clock);
// True for the real clock, the only one that moves of itself (a test's clock moves when the test
// says): waits on another clock look at it in short slices.
bool IsRealClock(const Clock& clock);

// Deadline helper: INFINITE (0xFFFFFFFF) never expires.
uint64_t DeadlineAfter(uint32_t timeoutMs);
constexpr uint64_t kNoDeadline = UINT64_MAX;

// The 32-bit millisecond tick count: wraps after about 49.7 days. Tests may add an offset to
// exercise the wrap.
uint32_t TickCount();
void SetTickCountOffset(uint32_t offset);
uint32_t TickCountOffset();

// Installs a clock for the lifetime of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) { SetClock(clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform::win
