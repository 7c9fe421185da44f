#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "AThread.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/win32.h"

namespace {

using platform::win::VirtualClock;

std::string Fmt(const char* format, uint32_t tid, int err = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, tid, err);
  return buf;
}

// Body under the test's control: it runs until the gate opens, then throws if asked to.
class GatedThread : public CAThread {
 public:
  GatedThread() : CAThread("GatedThread", 1000) {}
  ~GatedThread() override {
    gate.Set();
    WaitForStop(INFINITE);
  }
  void run() override {
    ++runs;
    gate.Wait(INFINITE);
    if (throwInt) throw 7;
    if (throwStd) throw std::runtime_error("body failed");
  }
  bool ExitEventSet() { return exitEvent.Wait(0) == WAIT_OBJECT_0; }

  platform::win::Event gate{true, false};
  std::atomic<int> runs{0};
  bool throwInt = false;
  bool throwStd = false;
};

// Drives virtual time forward while `busy` holds (a waiter elsewhere needs it).
template <class Pred>
void AdvanceWhile(VirtualClock& clock, Pred busy) {
  while (busy()) {
    clock.Advance(1);
    std::this_thread::yield();
  }
}

}  // namespace

TEST(CAThread, BodyThatReturnsAtOnceLeavesNothingToWaitFor) {
  testing::internal::CaptureStdout();
  {
    auto t = std::make_unique<GatedThread>();
    EXPECT_FALSE(t->IsRunning());
    EXPECT_EQ(t->GetTid(), 0u);
    EXPECT_EQ(t->WaitForStop(0), 0u);  // never started
    t->gate.Set();
    ASSERT_EQ(t->Start(), 0);
    ASSERT_EQ(t->WaitForStop(INFINITE), 0u);
    EXPECT_FALSE(t->IsRunning());
    EXPECT_TRUE(t->ExitEventSet());
    EXPECT_NE(t->GetTid(), 0u);
    EXPECT_NE(t->GetTid(), GetCurrentThreadId());
    EXPECT_EQ(t->WaitForStop(0), 0u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the destructor had nothing to report
}

TEST(CAThread, ExceptionEscapingTheBodyIsReportedAndEndsTheThread) {
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    GatedThread t;
    t.throwInt = kind == 0;
    t.throwStd = kind == 1;
    t.gate.Set();
    testing::internal::CaptureStdout();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_EQ(t.WaitForStop(INFINITE), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              Fmt("Error!Thread running Failed! Tid=0x%x, errno=%d\n", t.GetTid(), 94539));
    EXPECT_TRUE(t.ExitEventSet());
    EXPECT_FALSE(t.IsRunning());
  }
}

TEST(CAThread, WaitForStopTimesOutOnTheClockAndTellsTheDebugger) {
  VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  platform::win::DebugOutputCapture debug;
  GatedThread t;
  ASSERT_EQ(t.Start(), 0);
  EXPECT_FALSE(t.ExitEventSet());

  std::atomic<bool> waiting{true};
  std::thread driver([&] { AdvanceWhile(clock, [&] { return waiting.load(); }); });
  const uint64_t from = clock.NowMs();
  const uint32_t result = t.WaitForStop(100);
  const uint64_t waited = clock.NowMs() - from;
  waiting = false;
  driver.join();

  EXPECT_EQ(result, 0x102u);
  EXPECT_GE(waited, 100u);
  EXPECT_EQ(debug.Lines(), std::vector<std::string>{"Time out! for the Thread!\n"});
  EXPECT_TRUE(t.IsRunning());

  t.gate.Set();
  EXPECT_EQ(t.WaitForStop(INFINITE), 0u);
  EXPECT_EQ(debug.Lines().size(), 1u);
}

TEST(CAThread, BaseBodyPrintsItsReminderAndEnds) {
  CAThread t("Base");
  testing::internal::CaptureStdout();
  ASSERT_EQ(t.Start(), 0);
  ASSERT_EQ(t.WaitForStop(INFINITE), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please Overide this function!\n");
}

TEST(CAThread, RestartsAfterTheEndButNotWhileRunning) {
  GatedThread t;
  ASSERT_EQ(t.Start(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(t.Start(), -1);  // one body at a time
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error!Thread Start Failed! Tid=0x", 0), 0u) << out;
  t.gate.Set();
  ASSERT_EQ(t.WaitForStop(INFINITE), 0u);
  EXPECT_EQ(t.runs.load(), 1);

  t.gate.Reset();
  ASSERT_EQ(t.Start(), 0);
  EXPECT_FALSE(t.ExitEventSet());  // each start resets the exit event
  t.gate.Set();
  ASSERT_EQ(t.WaitForStop(INFINITE), 0u);
  EXPECT_EQ(t.runs.load(), 2);
  EXPECT_TRUE(t.ExitEventSet());
}

namespace {
// A subclass that breaks the contract: its destructor leaves its body running. Once started, the
// body touches nothing of its object (the base must stay alive until it ends). It runs until
// virtual time reaches the end given.
std::atomic<uint64_t> g_leftRunningEnd{0};

class LeftRunning : public CAThread {
 public:
  explicit LeftRunning(uint64_t endMs) { g_leftRunningEnd = endMs; }
  void run() override {
    started = true;
    auto& clock = platform::win::CurrentClock();
    while (clock.NowMs() < g_leftRunningEnd.load()) clock.SleepMs(1);
  }
  std::atomic<bool> started{false};
};
}  // namespace

TEST(CAThread, DestructorReportsABodyStillRunningAndWaitsForIt) {
  VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  vexa::AssertCapture asserts;
  const uint64_t end = clock.NowMs() + 1000000;
  auto t = std::make_unique<LeftRunning>(end);
  ASSERT_EQ(t->Start(), 0);
  while (!t->started) std::this_thread::yield();
  const uint32_t tid = t->GetTid();

  // Time runs until the destructor's 1000 ms wait has failed; then the body is let go.
  std::thread driver([&] {
    AdvanceWhile(clock, [&] { return asserts.Traps() == 0; });
    // Never backwards: a sleeping body would wait for a time that no longer comes.
    clock.Set(std::max<uint64_t>(end, clock.NowMs() + 1));
  });
  testing::internal::CaptureStdout();
  t.reset();  // returns only once the body has ended (ASan would see a freed object otherwise)
  const std::string out = testing::internal::GetCapturedStdout();
  driver.join();

  EXPECT_EQ(out, Fmt("Error!Thread Terminate Failed! (Handle leak!) Tid=0x%x\n", tid));
  EXPECT_EQ(asserts.Traps(), 1u);
}

namespace {
// Its body waits for a gate that only the test opens; its destructor leaves the body running.
class GateLeftOpen : public CAThread {
 public:
  GateLeftOpen(platform::win::Event& gate, std::atomic<bool>& destroying)
      : gate_(gate), destroying_(destroying) {}
  ~GateLeftOpen() override { destroying_ = true; }
  void run() override {
    // The gate is taken before the test may go on to destroy the object.
    platform::win::Event& gate = gate_;
    entered = true;
    gate.Wait(INFINITE);
  }
  std::atomic<bool> entered{false};
  platform::win::Event& gate_;
  std::atomic<bool>& destroying_;
};
}  // namespace

TEST(CAThread, DestructorSaysOkWhenTheBodyEndsWithinItsWait) {
  VirtualClock clock;  // frozen: the destructor's 1000 ms never run out
  platform::win::ScopedClock scoped(&clock);
  vexa::AssertCapture asserts;
  platform::win::Event gate(true, false);
  std::atomic<bool> destroying{false};
  auto t = std::make_unique<GateLeftOpen>(gate, destroying);
  ASSERT_EQ(t->Start(), 0);
  while (!t->entered) std::this_thread::yield();
  const uint32_t tid = t->GetTid();
  std::thread opener([&] {
    while (!destroying) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the base is waiting by now
    gate.Set();
  });
  testing::internal::CaptureStdout();
  t.reset();
  const std::string out = testing::internal::GetCapturedStdout();
  opener.join();
  EXPECT_EQ(out, Fmt("CAThread destruct Ok! Tid=0x%x\n", tid));
  EXPECT_EQ(asserts.Count(), 0u);
}

namespace {
// A fire-and-forget body: it deletes its own object, at once or after a throw.
class SelfDeleting : public CAThread {
 public:
  SelfDeleting(std::atomic<int>& destroyed, bool throwAfter)
      : destroyed_(destroyed), throwAfter_(throwAfter) {}
  ~SelfDeleting() override { ++destroyed_; }
  void run() override {
    const bool throwAfter = throwAfter_;
    delete this;
    if (throwAfter) throw 1;
  }

 private:
  std::atomic<int>& destroyed_;
  bool throwAfter_;
};
}  // namespace

// Neither Start nor the thread procedure touches an object its body has deleted (ASan sees it).
TEST(CAThread, ABodyMayDeleteItsOwnObject) {
  vexa::AssertCapture asserts;  // the destructor on its own thread reports itself
  std::atomic<int> destroyed{0};
  constexpr int kRuns = 200;
  testing::internal::CaptureStdout();
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ((new SelfDeleting(destroyed, i % 2 == 1))->Start(), 0);
  while (destroyed.load() < kRuns) std::this_thread::yield();
  // The detached threads end on their own; give them the moment they need to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(asserts.Traps(), static_cast<size_t>(kRuns));
}

TEST(GetTick, FollowsTheClockAndWrapsWithTheOffset) {
  VirtualClock clock(5000);
  platform::win::ScopedClock scoped(&clock);
  const uint32_t saved = platform::win::TickCountOffset();
  platform::win::SetTickCountOffset(0xFFFFFFFFu - 5000u - 9u);  // 10 ms before the wrap
  const uint32_t before = GetTick();
  EXPECT_EQ(before, 0xFFFFFFF6u);
  clock.Advance(25);
  const uint32_t after = GetTick();
  EXPECT_EQ(after, 15u);
  EXPECT_EQ(after - before, 25u);
  platform::win::SetTickCountOffset(saved);
}

TEST(TimeZoneBias, IsTheSecondsToSubtractFromUtc) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int32_t bias;
  } cases[] = {{"UTC0", 0}, {"EST5", 5 * 3600}, {"IST-5:30", -(5 * 3600 + 1800)}, {"CST-8", -8 * 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    StoreTimeZoneBias();
    EXPECT_EQ(g_timeZoneBias.load(), c.bias);
    g_timeZoneBias = 1;
    UpdateTimeZoneBias();
    EXPECT_EQ(g_timeZoneBias.load(), c.bias);
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  g_timeZoneBias = 0;
}
