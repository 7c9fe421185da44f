#include "platform/win/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win/win32.h"

using namespace platform::win;

TEST(TickCount, WrapsAt32BitsWithOffset) {
  VirtualClock clock(1000);
  ScopedClock scoped(&clock);
  SetTickCountOffset(0xFFFFFFFFu - 1000 - 5);
  const uint32_t before = GetTickCount();
  EXPECT_EQ(before, 0xFFFFFFFAu);
  clock.Advance(10);
  const uint32_t after = GetTickCount();
  EXPECT_EQ(after, 4u);
  EXPECT_EQ(static_cast<uint32_t>(after - before), 10u);  // wrap-safe difference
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
    while (!done) {
      manual.Advance(50);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    EXPECT_GE(manual.NowMs() - start, 500u);
  }
  VirtualClock autoClock(0, true);
  ScopedClock scoped(&autoClock);
  Sleep(15000);
  EXPECT_EQ(autoClock.NowMs(), 15000u);
}

TEST(RealClock, InfiniteDeadlineNeverExpires) {
  EXPECT_EQ(DeadlineAfter(INFINITE), kNoDeadline);
  EXPECT_GE(DeadlineAfter(5), CurrentClock().NowMs());
}
