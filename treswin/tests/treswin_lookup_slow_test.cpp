// The library's unload waits for every host-name lookup, however long it takes: the lookups run
// the library's own code. Real time, since the unload happens where no test clock can reach.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "treswin/treswin.h"
#include "treswin/treswin_internal.h"

namespace {

std::atomic<bool> g_release{false};
std::atomic<bool> g_resolverReturned{false};

bool HeldUntilReleased(const char*, uint32_t*) {
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_resolverReturned = true;
  return false;
}

}  // namespace

TEST(TreswinUnload, WaitsForALookupThatOutlastsAnyBound) {
  auto previous = treswin::SetResolver(&HeldUntilReleased);
  uint32_t addr = 0;
  EXPECT_EQ(TSWNAddrtoDWORD(0, "held.example", &addr, 0), TSWN_TIMEOUT);  // the caller gave up
  ASSERT_EQ(treswin::RunningLookups(), 1u);
  std::atomic<bool> unloaded{false};
  std::thread unload([&] {
    treswin::WaitForLookups();
    unloaded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  EXPECT_FALSE(unloaded.load()) << "the unload stopped waiting for a running lookup";
  g_release = true;
  unload.join();
  EXPECT_TRUE(g_resolverReturned.load());
  EXPECT_EQ(treswin::RunningLookups(), 0u);
  treswin::SetResolver(previous);
}
