/*
 * Tests the multimedia timer against a virtual clock installed for each test. Callbacks record the
 * virtual time at which they fire into a shared Ticks. The tests advance the clock by hand and
 * then wait in real time for each tick to land. One test checks periodic firing, and that a kill
 * stops ticks and makes the id invalid. The other checks a one-shot timer, a periodic timer that
 * kills itself from its own callback, and the refusal of a zero delay and of a null callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/mmsystem.h"
#include "platform/win/clock.h"
#include "virtual_time.h"

namespace {

// Shared between the test thread and the timer callbacks. The mutex guards at, while count and
// killOwnId are atomics read without the lock.
struct Ticks {
  std::mutex mu;
  std::vector<uint64_t> at;
  std::atomic<int> count{0};
  std::atomic<UINT> killOwnId{0};
};

// The user value carries the Ticks pointer. The time is pushed before count rises, so a test that
// sees count reach k finds at least k entries in at.
void Record(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* t = reinterpret_cast<Ticks*>(user);
  {
    std::lock_guard<std::mutex> lock(t->mu);
    t->at.push_back(platform::win::CurrentClock().NowMs());
  }
  if (t->killOwnId.load() == id) {
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  }
  t->count++;
}

TEST(MultimediaTimer, PeriodicTicksOnTheClockUntilKilled) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  Ticks ticks;
  const uint64_t start = clock.NowMs();
  const UINT id = timeSetEvent(100, 1000, &Record, reinterpret_cast<DWORD_PTR>(&ticks), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  // Step exactly to each due time and let the tick land before moving on, so a slow scheduler
  // cannot make the virtual clock run past a tick.
  for (int k = 1; k <= 3; ++k) {
    clock.Advance(100);
    for (int spin = 0; spin < 5000 && ticks.count.load() < k; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ticks.count.load(), k);
  }
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  const int after = ticks.count.load();
  clock.Advance(1000);
  EXPECT_EQ(ticks.count.load(), after);
  std::lock_guard<std::mutex> lock(ticks.mu);
  ASSERT_GE(ticks.at.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    // Each tick lands within the 100 ms after its due time, e.g. the second tick falls in
    // [start+200, start+300).
    EXPECT_GE(ticks.at[k], start + 100 * (k + 1));
    EXPECT_LT(ticks.at[k], start + 100 * (k + 1) + 100);
  }
  // A killed id is refused when it is killed a second time.
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST(MultimediaTimer, OneShotFiresOnceAndATimerMayKillItself) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  Ticks once;
  ASSERT_NE(timeSetEvent(50, 0, &Record, reinterpret_cast<DWORD_PTR>(&once), TIME_ONESHOT), 0u);
  Ticks self;
  const UINT id = timeSetEvent(20, 0, &Record, reinterpret_cast<DWORD_PTR>(&self), TIME_PERIODIC);
  self.killOwnId = id;
  vxtest::AdvanceUntil(clock, [&] { return once.count.load() == 1 && self.count.load() == 1; }, 10);
  // Another 500 ms past both due times shows that neither timer fires again: the one-shot is spent
  // and the periodic timer killed itself on its first tick.
  clock.Advance(500);
  EXPECT_EQ(once.count.load(), 1);
  EXPECT_EQ(self.count.load(), 1);
  // A zero delay and a null callback are each refused with id 0.
  EXPECT_EQ(timeSetEvent(0, 0, &Record, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC), 0u);
}

}  // namespace
