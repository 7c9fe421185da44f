/*
 * Tests the in-process Event and WaitAny: auto-reset events release one wait per signalled state
 * and coalesce repeated Sets, and manual-reset events stay set until Reset. WaitAny picks the
 * lowest signalled index and consumes only that one. Timeouts are measured on a VirtualClock
 * installed through ScopedClock, and a Clock whose WaitUntil throws checks that a failed WaitAny
 * leaves nothing registered on the events.
 */
#include "platform/win/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/types.h"

using platform::win::Event;
using platform::win::VirtualClock;
using platform::win::WaitAny;

TEST(Event, AutoResetCoalescesAndIsConsumedOnce) {
  Event ev(false, false);
  ev.Set();
  ev.Set();
  EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, ManualResetStaysSetUntilReset) {
  Event ev(true, true);
  EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
  ev.Reset();
  EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetWakesExactlyOneWaiter) {
  Event ev(false, false);
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (ev.Wait(INFINITE) == WAIT_OBJECT_0) ++woke;
    });
  ev.Set();
  while (woke.load() < 1) std::this_thread::yield();
  // The pause gives any wrongly woken second waiter time to increment the count before it is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 1);
  // Sets made while nobody waits coalesce, so hand out one wake at a time.
  for (int expected = 2; expected <= 4; ++expected) {
    ev.Set();
    while (woke.load() < expected) std::this_thread::yield();
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
}

TEST(Event, ManualResetWakesAll) {
  Event ev(true, false);
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (ev.Wait(INFINITE) == WAIT_OBJECT_0) ++woke;
    });
  ev.Set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
}

TEST(WaitAny, LowestIndexWinsAndOnlyItIsConsumed) {
  Event stop(true, false), channel(false, false);
  Event* both[] = {&stop, &channel};
  channel.Set();
  stop.Set();
  // stop is manual-reset and channel auto-reset; with both set, index 0 is returned even though
  // channel was set first.
  EXPECT_EQ(WaitAny(both, 2, 0), WAIT_OBJECT_0 + 0);
  EXPECT_TRUE(channel.IsSet());  // not chosen, so not consumed
  stop.Reset();
  EXPECT_EQ(WaitAny(both, 2, 0), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(channel.IsSet());
}

TEST(WaitAny, RejectsBadArguments) {
  Event ev(false, true);
  Event* withNull[] = {&ev, nullptr};
  EXPECT_EQ(WaitAny(withNull, 2, 0), WAIT_FAILED);
  // A count of zero fails, and so does a count one above kMaximumWaitObjects even when every entry
  // is valid.
  EXPECT_EQ(WaitAny(withNull, 0, 0), WAIT_FAILED);
  std::vector<Event*> tooMany(platform::win::kMaximumWaitObjects + 1, &ev);
  EXPECT_EQ(WaitAny(tooMany.data(), tooMany.size(), 0), WAIT_FAILED);
}

TEST(Event, TimeOutFollowsVirtualClock) {
  VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  Event ev(false, false);
  std::atomic<bool> done{false};
  uint64_t startedAt = 0, endedAt = 0;
  uint32_t result = 1;
  std::thread t([&] {
    startedAt = clock.NowMs();
    // The 60000 ms are virtual: about 60 Advance calls of 1000 each end the wait after roughly 60
    // ms of real sleeping.
    result = ev.Wait(60000);
    endedAt = clock.NowMs();
    done = true;
  });
  // Virtual time moves only here; the wait must last 60 s of it, however slowly the thread runs.
  while (!done) {
    clock.Advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_EQ(result, WAIT_TIMEOUT);
  EXPECT_GE(endedAt - startedAt, 60000u);
}

TEST(Event, WaitForSignalReturnsOnSetWithoutConsuming) {
  Event ev(false, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ev.Set();
  });
  const auto start = std::chrono::steady_clock::now();
  // WaitForSignal only waits for the signalled state; IsSet and TryConsume below show the
  // auto-reset signal is still there afterwards.
  ev.WaitForSignal(60000);
  // The 30 s bound only tells a return on Set from a return at timeout, since the Set comes after
  // about 10 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  setter.join();
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.TryConsume());
  EXPECT_FALSE(ev.TryConsume());
}

// A clock that fails every wait, as one that is going away under its waiters might.
class FailingClock final : public platform::win::Clock {
 public:
  // NowMs stays at 0 and SleepMs does nothing, so only WaitUntil decides how a wait ends.
  uint64_t NowMs() override { return 0; }
  void SleepMs(uint32_t) override {}
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, uint64_t,
                 const std::function<bool()>&) override {
    throw std::runtime_error("the clock is gone");
  }
};

// Overwrites the stack below the caller with ones.
__attribute__((noinline)) void Scribble() {
  volatile unsigned char junk[16384];
  std::memset(const_cast<unsigned char*>(junk), 0xFF, sizeof junk);
}

TEST(WaitAny, AWaitThatFailsLeavesNoWaiterBehind) {
  Event ev(false, false);
  Event other(true, false);
  {
    FailingClock clock;
    platform::win::ScopedClock scoped(&clock);
    std::thread([&] {
      Event* both[] = {&ev, &other};
      // FailingClock throws from WaitUntil, and WaitAny lets the exception reach its caller.
      EXPECT_THROW(WaitAny(both, 2, 1000), std::runtime_error);
      Scribble();  // what the failed wait kept on this stack is gone
    }).join();
  }
  // Setting the events reaches no waiter of the failed wait.
  ev.Set();
  other.Set();
  // Each event is still set after its Set, which shows no leftover waiter took the signal.
  EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(other.Wait(0), WAIT_OBJECT_0);
}
