// CAEvent tests; built once the platform layer has named objects (see ../CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ASyncObj.h"
#include "platform/win/clock.h"
#include "platform/win/win32.h"

TEST(CAEvent, UnnamedAutoAndManualReset) {
  CAEvent ev;
  EXPECT_EQ(ev.GetHandle(), nullptr);
  EXPECT_EQ(ev.Wait(0), WAIT_FAILED);
  EXPECT_FALSE(ev.Set());
  // Created auto-reset and already signalled, so one Wait(0) succeeds and the next times out.
  ASSERT_TRUE(ev.Create(false, nullptr, true));
  EXPECT_NE(ev.GetHandle(), nullptr);
  EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT);  // consumed

  CAEvent manual;
  // An empty name is taken like no name, giving an unnamed manual-reset event.
  ASSERT_TRUE(manual.Create(true, "", false));
  manual.Set();
  EXPECT_EQ(manual.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(manual.Wait(0), WAIT_OBJECT_0);
  manual.Reset();
  EXPECT_EQ(manual.Wait(0), WAIT_TIMEOUT);
  manual.Close();
  EXPECT_EQ(manual.GetHandle(), nullptr);
  EXPECT_EQ(manual.Wait(0), WAIT_FAILED);
}

TEST(CAEvent, TimedWaitRunsOnTheClock) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CAEvent ev;
  ASSERT_TRUE(ev.Create(false, nullptr, false));
  std::atomic<uint32_t> result{12345};
  std::thread t([&] { result = ev.Wait(5000); });
  while (result == 12345) clock.Advance(500);
  t.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST(CAEvent, NamedEventsWithTheSameNameAreOne) {
  // The process id in the name keeps separate test runs from sharing one event.
  const std::string name = "Global\\VxCAEventTest" + std::to_string(GetCurrentProcessId());
  CAEvent a, b;
  ASSERT_TRUE(a.Create(true, name.c_str(), false));
  ASSERT_TRUE(b.Create(true, name.c_str(), false));
  EXPECT_EQ(b.Wait(0), WAIT_TIMEOUT);
  a.Set();
  EXPECT_EQ(b.Wait(0), WAIT_OBJECT_0);
  b.Reset();
  // Reset through b is seen through a, so both handles reach one event.
  EXPECT_EQ(a.Wait(0), WAIT_TIMEOUT);
}
