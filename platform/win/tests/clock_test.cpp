/*
 * Tests the clock layer. The tick count wraps at 32 bits with a global offset, and a manual
 * VirtualClock makes Sleep wait for Advance while an auto-advancing one jumps ahead. The clock
 * reports a thread as waiting only while it is inside a wait that has seen the current time, and
 * an INFINITE timeout maps to kNoDeadline.
 */
#include "platform/win/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/win/win32.h"

using namespace platform::win;

TEST(TickCount, WrapsAt32BitsWithOffset) {
  VirtualClock clock(1000);
  ScopedClock scoped(&clock);
  // The clock reads 1000, so the tick is 1000 + 0xFFFFFFFF - 1005 = 0xFFFFFFFA, and ten more
  // milliseconds wrap it to 4.
  SetTickCountOffset(0xFFFFFFFFu - 1000 - 5);
  const uint32_t before = GetTickCount();
  EXPECT_EQ(before, 0xFFFFFFFAu);
  clock.Advance(10);
  const uint32_t after = GetTickCount();
  EXPECT_EQ(after, 4u);
  EXPECT_EQ(static_cast<uint32_t>(after - before), 10u);  // wrap-safe difference
  // The offset is global, so it is reset for the tests that follow.
  SetTickCountOffset(0);
}

TEST(VirtualClock, SleepWaitsForAdvanceUnlessAutoAdvancing) {
  VirtualClock manual(0, false);
  {
    ScopedClock scoped(&manual);
    std::atomic<bool> done{false};
    const uint64_t start = manual.NowMs();
    std::thread t([&] {
      Sleep(500);
      done = true;
    });
    // Time moves only by these steps; the sleeper returns once at least 500 ms have been added.
    while (!done) {
      manual.Advance(50);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    EXPECT_GE(manual.NowMs() - start, 500u);
  }
  VirtualClock autoClock(0, true);
  ScopedClock scoped(&autoClock);
  // The auto-advancing clock jumps to the deadline instead of waiting, so this returns at exactly
  // 15000.
  Sleep(15000);
  EXPECT_EQ(autoClock.NowMs(), 15000u);
}

// A thread between two waits is settled for Settled() (nobody waits), but not Waiting() until it
// waits again and has seen the time.
TEST(VirtualClock, AThreadIsWaitingOnlyInsideAWaitThatSawTheTime) {
  VirtualClock clock(0, false);
  ScopedClock scoped(&clock);
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> goOn{false};
  std::thread t([&] {
    tid = GetCurrentThreadId();
    Sleep(100);
    while (!goOn) std::this_thread::yield();  // between the waits, not on the clock
    Sleep(1000);
  });
  auto eventually = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
  };
  // tid stays 0 until the thread has started and recorded its id.
  auto waiting = [&] { return tid != 0 && clock.Waiting(tid); };
  ASSERT_TRUE(eventually(waiting)) << "the thread in its first sleep";
  clock.Advance(100);
  ASSERT_TRUE(eventually([&] { return clock.Waiters() == 0; })) << "the first sleep over";
  EXPECT_TRUE(clock.Settled());
  EXPECT_FALSE(clock.Waiting(tid));
  goOn = true;
  ASSERT_TRUE(eventually(waiting)) << "the thread in its second sleep";
  clock.Advance(10);  // not the end of the sleep: waiting again once the thread has looked
  EXPECT_TRUE(eventually(waiting)) << "the thread in its second sleep, having seen the step";
  clock.Advance(990);
  t.join();
  EXPECT_FALSE(clock.Waiting(tid));
}

TEST(RealClock, InfiniteDeadlineNeverExpires) {
  EXPECT_EQ(DeadlineAfter(INFINITE), kNoDeadline);
  // A finite deadline lies at or after the current time.
  EXPECT_GE(DeadlineAfter(5), CurrentClock().NowMs());
}
