/*
 * Tests the emulated Win32 Mutex: it is recursive, only its owner thread can unlock it, and Unlock
 * returns false when nobody owns it. A thread that ends while holding it leaves it abandoned, so
 * the next Lock returns WAIT_ABANDONED and takes ownership; timed Locks count on the installed
 * VirtualClock.
 */
#include "platform/win/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win/clock.h"
#include "platform/win/win32.h"

using platform::win::Mutex;

TEST(Mutex, RecursiveOwnedAndSafeToUnlockWhenNotOwned) {
  Mutex m;
  EXPECT_FALSE(m.Unlock());  // nobody owns it
  EXPECT_EQ(m.Lock(0), WAIT_OBJECT_0);
  EXPECT_EQ(m.Lock(0), WAIT_OBJECT_0);
  std::thread([&] {
    EXPECT_EQ(m.Lock(0), WAIT_TIMEOUT);
    EXPECT_FALSE(m.Unlock());
  }).join();
  EXPECT_TRUE(m.Unlock());
  EXPECT_EQ(m.Owner(), GetCurrentThreadId());
  EXPECT_TRUE(m.Unlock());
  EXPECT_EQ(m.Owner(), 0u);
  EXPECT_FALSE(m.Unlock());
}

TEST(Mutex, AbandonedByAnEndedThreadAndTimedOnTheClock) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  Mutex m;
  std::atomic<bool> held{false}, go{false};
  std::thread owner([&] {
    EXPECT_EQ(m.Lock(INFINITE), WAIT_OBJECT_0);
    held = true;
    while (!go) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  std::atomic<uint32_t> timed{12345};
  // The waiter's 60000 ms Lock times out only once the loop below has advanced virtual time by
  // about 60 steps of 1000.
  std::thread waiter([&] { timed = m.Lock(60000); });
  while (timed == 12345) clock.Advance(1000);  // virtual time only
  waiter.join();
  EXPECT_EQ(timed.load(), WAIT_TIMEOUT);
  go = true;
  owner.join();  // ends without releasing
  EXPECT_EQ(m.Lock(0), WAIT_ABANDONED);
  EXPECT_EQ(m.Owner(), GetCurrentThreadId());
  EXPECT_TRUE(m.Unlock());
  EXPECT_EQ(m.Lock(0), WAIT_OBJECT_0);
  EXPECT_TRUE(m.Unlock());
}
