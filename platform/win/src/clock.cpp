#include "platform/win/clock.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "platform/win/win32.h"

namespace platform::win {
namespace {

// Never destroyed: shared objects may still read the clock while their own statics are torn
// down at unload or exit, after this file's statics would be gone.
RealClock& TheRealClock() {
  alignas(RealClock) static unsigned char storage[sizeof(RealClock)];
  static RealClock* const clock = new (storage) RealClock();
  return *clock;
}
std::atomic<Clock*> g_clock{nullptr};
std::atomic<uint32_t> g_tickOffset{0};

// How often a waiter under virtual time looks at the clock again (real time).
constexpr auto kVirtualPoll = std::chrono::milliseconds(1);

}  // namespace

uint64_t RealClock::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void RealClock::SleepMs(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool RealClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          uint64_t deadlineMs, const std::function<bool()>& done) {
  if (deadlineMs == kNoDeadline) {
    cv.wait(lock, done);
    return true;
  }
  const uint64_t now = NowMs();
  if (deadlineMs <= now) return done();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs - now);
  return cv.wait_until(lock, until, done);
}

VirtualClock::VirtualClock(uint64_t startMs, bool autoAdvanceOnSleep)
    : now_(startMs), autoAdvance_(autoAdvanceOnSleep) {}

uint64_t VirtualClock::NowMs() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

void VirtualClock::SleepMs(uint32_t ms) {
  std::unique_lock<std::mutex> g(mu_);
  if (autoAdvance_) {
    now_ += ms;
    ++generation_;
    g.unlock();
    changed_.notify_all();
    std::this_thread::yield();
    return;
  }
  const uint64_t target = now_ + ms;
  Wait wait{};
  EnterWait(wait);
  while (now_ < target) {
    changed_.wait(g);
    Observe(wait);
  }
  LeaveWait(wait);
}

void VirtualClock::EnterWait(Wait& wait) {
  wait.threadId = GetCurrentThreadId();
  wait.seen = generation_;
  waits_.push_back(&wait);
  ++inWait_;
  ++settled_;
}

void VirtualClock::Observe(Wait& wait) {
  if (wait.seen == generation_) return;
  wait.seen = generation_;
  ++settled_;
}

void VirtualClock::LeaveWait(Wait& wait) {
  waits_.erase(std::find(waits_.begin(), waits_.end(), &wait));
  --inWait_;
  if (wait.seen == generation_) --settled_;
  ++departures_;
}

bool VirtualClock::Settled() {
  std::lock_guard<std::mutex> g(mu_);
  return settled_ >= inWait_;
}

uint64_t VirtualClock::Departures() {
  std::lock_guard<std::mutex> g(mu_);
  return departures_;
}

int32_t VirtualClock::Waiters() {
  std::lock_guard<std::mutex> g(mu_);
  return inWait_;
}

bool VirtualClock::Waiting(uint32_t threadId) {
  std::lock_guard<std::mutex> g(mu_);
  return std::any_of(waits_.begin(), waits_.end(),
                     [&](const Wait* w) { return w->threadId == threadId && w->seen == generation_; });
}

bool VirtualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             uint64_t deadlineMs, const std::function<bool()>& done) {
  if (deadlineMs == kNoDeadline) {
    cv.wait(lock, done);
    return true;
  }
  // The look at the time and the mark of having seen it are one step: a waiter whose deadline has
  // come leaves without ever counting as settled on the new time, so a test that steps the clock
  // while every waiter is settled cannot step past a deadline that has just ended a wait.
  Wait wait{};
  bool entered = false;
  bool result;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (now_ >= deadlineMs) {
        result = false;
        break;
      }
      if (entered) {
        Observe(wait);
      } else {
        EnterWait(wait);
        entered = true;
      }
    }
    cv.wait_for(lock, kVirtualPoll);
  }
  std::lock_guard<std::mutex> g(mu_);
  if (entered) {
    LeaveWait(wait);
  } else {
    ++departures_;  // a wait over at its first look is a departure all the same
  }
  return result;
}

uint64_t VirtualClock::OtherWait::Look(uint64_t deadlineMs) {
  std::lock_guard<std::mutex> g(clock_.mu_);
  if (clock_.now_ >= deadlineMs) return 0;
  if (entered_) {
    clock_.Observe(wait_);
  } else {
    clock_.EnterWait(wait_);
    entered_ = true;
  }
  return deadlineMs - clock_.now_;
}

VirtualClock::OtherWait::~OtherWait() {
  std::lock_guard<std::mutex> g(clock_.mu_);
  if (entered_) {
    clock_.LeaveWait(wait_);
  } else {
    ++clock_.departures_;  // a wait over at its first look is a departure all the same
  }
}

void VirtualClock::Advance(uint64_t ms) {
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += ms;
    ++generation_;
    settled_ = 0;
  }
  changed_.notify_all();
}

void VirtualClock::Set(uint64_t nowMs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (nowMs > now_) now_ = nowMs;
    ++generation_;
    settled_ = 0;
  }
  changed_.notify_all();
}

Clock& CurrentClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : TheRealClock();
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

bool IsRealClock(const Clock& clock) { return dynamic_cast<const RealClock*>(&clock) != nullptr; }

uint64_t DeadlineAfter(uint32_t timeoutMs) {
  if (timeoutMs == 0xFFFFFFFFu) return kNoDeadline;
  return CurrentClock().NowMs() + timeoutMs;
}

uint32_t TickCount() {
  return static_cast<uint32_t>(CurrentClock().NowMs()) + g_tickOffset.load(std::memory_order_relaxed);
}

void SetTickCountOffset(uint32_t offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }

uint32_t TickCountOffset() { return g_tickOffset.load(std::memory_order_relaxed); }

}  // namespace platform::win
