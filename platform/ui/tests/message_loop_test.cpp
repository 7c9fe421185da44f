/*
 * Tests the message loop: posts from other threads, window and closure timers, nested pumping,
 * single passes, get-message hooks, teardown and thread checks. Most tests use a fixture whose
 * virtual clock lets RunFor advance time exactly instead of waiting. The fixture also provides a
 * FnWindow whose messages go to a lambda that each test sets. Expected tick counts follow from the
 * interval arithmetic given with each test.
 */
#include "platform/ui/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ui/window.h"
#include "platform/win/clock.h"

namespace platform::ui {
namespace {

WindowSpec TopSpec() {
  WindowSpec s;
  s.className = "Test";
  s.style = WS_POPUP;
  s.rect = {0, 0, 100, 50};
  return s;
}

// A window whose messages go to a function.
class FnWindow : public Window {
 public:
  // While this is empty, messages go to the default Window::WindowProc, including those sent
  // during Create in SetUp.
  std::function<LRESULT(uint32_t, WPARAM, LPARAM)> fn;

 protected:
  LRESULT WindowProc(uint32_t m, WPARAM w, LPARAM l) override {
    if (fn) return fn(m, w, l);
    return Window::WindowProc(m, w, l);
  }
};

// The clock starts at 1,000,000 ms and is installed before the loop is built. The window is
// created in SetUp, so each test only sets win_.fn.
class VirtualTimeTest : public ::testing::Test {
 protected:
  win::VirtualClock clock_{1'000'000};
  win::ScopedClock scoped_{&clock_};
  MessageLoop loop_;
  FnWindow win_;
  void SetUp() override { ASSERT_TRUE(win_.Create(nullptr, TopSpec())); }
};

// Each of three threads posts 2000 messages, with its index in WPARAM and a sequence number in
// LPARAM. Each thread's order must survive, and the handler must only run on the loop thread.
// RunUntil stops once all 6000 have arrived or after 20000 ms.
TEST(MessageLoopTest, PostsFromThreeThreadsArriveInOrderOnTheLoopThread) {
  MessageLoop loop;
  FnWindow win;
  ASSERT_TRUE(win.Create(nullptr, TopSpec()));
  constexpr int kPerThread = 2000;
  std::vector<std::vector<LPARAM>> seen(3);
  bool offThread = false;
  win.fn = [&](uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER + 1) {
      seen[w].push_back(l);
      offThread = offThread || !loop.IsOwnerThread();
    }
    return 0;
  };
  const HWND h = win.hwnd();
  std::vector<std::thread> posters;
  for (WPARAM t = 0; t < 3; ++t) {
    posters.emplace_back([h, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(PostMessage(h, WM_USER + 1, t, i));
    });
  }
  const bool all = loop.RunUntil(
      [&] { return seen[0].size() + seen[1].size() + seen[2].size() == 3u * kPerThread; }, 20000);
  // The posters are joined before checking, so none is still running when the vectors are read or
  // destroyed.
  for (auto& p : posters) p.join();
  ASSERT_TRUE(all);
  EXPECT_FALSE(offThread);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(s[static_cast<size_t>(i)], i);
  }
}

// Ticks fall at 100, 200, and so on up to 1000 ms, ten for each timer, and virtual time ends
// exactly 1000 ms later. Over an hour, the 30-minute timer ticks at 30 and 60 minutes with no real
// wait.
TEST_F(VirtualTimeTest, HundredMillisecondTimersTickTenTimesInOneSecond) {
  int windowTicks = 0;
  int closureTicks = 0;
  win_.fn = [&](uint32_t m, WPARAM w, LPARAM) -> LRESULT {
    if (m == WM_TIMER && w == 7) ++windowTicks;
    return 0;
  };
  // SetTimer returns the id it was given.
  ASSERT_EQ(win_.SetTimer(7, 100), 7u);
  const uint32_t closure = loop_.StartTimer(100, [&] { ++closureTicks; });
  ASSERT_NE(closure, 0u);
  const uint64_t start = clock_.NowMs();
  loop_.RunFor(1000);
  EXPECT_EQ(windowTicks, 10);
  EXPECT_EQ(closureTicks, 10);
  EXPECT_EQ(clock_.NowMs(), start + 1000);
  // A 30-minute timer costs nothing either.
  win_.KillTimer(7);
  EXPECT_TRUE(loop_.StopTimer(closure));
  int longTicks = 0;
  loop_.StartTimer(30 * 60 * 1000, [&] { ++longTicks; });
  loop_.RunFor(2 * 30 * 60 * 1000);
  EXPECT_EQ(longTicks, 2);
}

// Tick 1 at 100 ms pumps for 250 ms inside its handler, so the ticks at 200 and 300 arrive at
// depth 1. Back at depth 0, tick 4 at 400 kills the timer, and the rest of the second brings no
// more ticks.
TEST_F(VirtualTimeTest, NestedPumpReentersTheTimerAndKillStopsIt) {
  std::vector<int> depths;  // the nesting depth of each tick
  int depth = 0;
  win_.fn = [&](uint32_t m, WPARAM, LPARAM) -> LRESULT {
    if (m != WM_TIMER) return 0;
    depths.push_back(depth);
    if (depths.size() == 1) {
      ++depth;
      loop_.RunFor(250);  // two more ticks fall due in here
      --depth;
    }
    if (depths.size() == 4) win_.KillTimer(1);
    return 0;
  };
  win_.SetTimer(1, 100);
  loop_.RunFor(1000);
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(loop_.TimerCount(), 0u);
}

// The handler reposts until got reaches 3. Pass takes only the message queued when it began, so
// the repost waits. PumpUntilIdle runs until the queue is empty, and the third message posts
// nothing, so the last Pass finds no work.
TEST_F(VirtualTimeTest, PassDispatchesOnlyWhatWasQueuedWhenItStarted) {
  int got = 0;
  win_.fn = [&](uint32_t m, WPARAM, LPARAM) -> LRESULT {
    if (m == WM_USER && ++got < 3) win_.Post(WM_USER);
    return 0;
  };
  win_.Post(WM_USER);
  EXPECT_TRUE(loop_.Pass());
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(loop_.PumpUntilIdle());
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(loop_.Pass());
}

// Newer hooks run first. A hook that swaps in an empty Msg hides the message from later hooks and
// from the window, so the older hook sees 0 for the nulled key. The numbers are WM_KEYDOWN 256,
// WM_USER 1024 and WM_TIMER 275.
TEST_F(VirtualTimeTest, HooksSeePostedMessagesAndTimersNewestFirstAndCanNullThem) {
  std::vector<std::string> order;
  std::vector<uint32_t> reached;
  win_.fn = [&](uint32_t m, WPARAM, LPARAM) -> LRESULT {
    reached.push_back(m);
    return 0;
  };
  const uint32_t older =
      loop_.AddGetMessageHook([&](Msg& m) { order.push_back("older " + std::to_string(m.message)); });
  loop_.AddGetMessageHook([&](Msg& m) {
    order.push_back("newer " + std::to_string(m.message));
    if (m.message == WM_KEYDOWN) m = Msg{};
  });
  win_.Post(WM_KEYDOWN, VK_TAB);
  win_.Post(WM_USER);
  win_.SetTimer(1, 100);
  loop_.RunFor(100);
  EXPECT_EQ(reached, (std::vector<uint32_t>{WM_USER, WM_TIMER}));
  EXPECT_EQ(order, (std::vector<std::string>{"newer 256", "older 0", "newer 1024", "older 1024", "newer 275",
                                             "older 275"}));
  loop_.RemoveGetMessageHook(older);
  order.clear();
  win_.Post(WM_USER);
  loop_.PumpUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"newer 1024"}));
}

// A timer set at 0 ticks at 100. Setting id 1 again at 150 moves the next tick to 250, so there is
// one tick at 240 and two at 250. Destroying the window drops its timers and makes its handle
// refuse posts.
TEST_F(VirtualTimeTest, TimersFollowTheirWindow) {
  int ticks = 0;
  win_.fn = [&](uint32_t m, WPARAM, LPARAM) -> LRESULT {
    ticks += m == WM_TIMER;
    return 0;
  };
  win_.SetTimer(1, 100);
  loop_.RunFor(150);
  win_.SetTimer(1, 100);  // restarts from now: next tick at +100
  loop_.RunFor(90);
  EXPECT_EQ(ticks, 1);
  loop_.RunFor(10);
  EXPECT_EQ(ticks, 2);
  EXPECT_TRUE(win_.KillTimer(1));
  EXPECT_FALSE(win_.KillTimer(1));
  win_.SetTimer(2, 5);  // at least 10 ms
  loop_.RunFor(9);
  EXPECT_EQ(ticks, 2);
  const HWND h = win_.hwnd();
  win_.Destroy();
  EXPECT_EQ(loop_.TimerCount(), 0u);
  EXPECT_FALSE(PostMessage(h, WM_USER));
  EXPECT_FALSE(IsWindow(h));
}

// A second scoped clock replaces the fixture's for this test. With nothing queued, Pass(1000)
// sleeps only until the 300 ms timer is due, so the clock reads 5,000 + 300. Pass(0) then finds
// nothing ready.
TEST_F(VirtualTimeTest, IdlePassSleepsOnTheClockUntilTheNextTimer) {
  win::VirtualClock autoClock(5'000, true);
  win::ScopedClock scoped(&autoClock);
  int ticks = 0;
  loop_.StartTimer(300, [&] { ++ticks; });
  EXPECT_TRUE(loop_.Pass(1000));  // nothing ready: sleeps 300 ms of virtual time, then ticks
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(autoClock.NowMs(), 5'300u);
  EXPECT_FALSE(loop_.Pass(0));
}

// A worker posts through the loop's queue after a real 20 ms, and RunUntil must see it before
// spending its 60,000 virtual ms. A predicate that never holds returns false after at least the
// 500 ms given.
TEST(MessageLoopTest, RunUntilSeesWorkOfOtherThreadsUnderVirtualTime) {
  win::VirtualClock clock(1'000);
  win::ScopedClock scoped(&clock);
  MessageLoop loop;
  std::atomic<bool> done{false};
  auto queue = loop.Queue();
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue->PostTask([&] { done = true; });
  });
  EXPECT_TRUE(loop.RunUntil([&] { return done.load(); }, 60'000));
  worker.join();
  EXPECT_LT(clock.NowMs(), 61'000u);
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 500));
  EXPECT_GE(clock.NowMs(), 1'500u);
}

// PostQuit(3) makes Run return 3, and a second loop on the same thread throws. The queue handle
// outlives the loop, but posts to it then fail, and no loop is current any more.
TEST(MessageLoopTest, QuitEndsRunAndLatePostsFail) {
  std::shared_ptr<LoopQueue> queue;
  {
    MessageLoop loop;
    queue = loop.Queue();
    loop.PostTask([&] { loop.PostQuit(3); });
    EXPECT_EQ(loop.Run(), 3);
    EXPECT_THROW(MessageLoop second, std::logic_error);
  }
  EXPECT_FALSE(queue->PostTask([] {}));
  EXPECT_EQ(MessageLoop::Current(), nullptr);
}

// A window call from a thread other than the loop's is reported with its name and window handle.
// The handler is cleared after the join, so nothing reports to these locals afterwards.
TEST(MessageLoopTest, CallsFromAnotherThreadAreReported) {
  MessageLoop loop;
  FnWindow win;
  ASSERT_TRUE(win.Create(nullptr, TopSpec()));
  std::vector<std::string> reports;
  SetThreadViolationHandler([&](const char* what, HWND h) {
    EXPECT_EQ(h, win.hwnd());
    reports.push_back(what);
  });
  std::thread other([&] {
    win.SetText("x");
    EXPECT_TRUE(win.Post(WM_USER));  // posting is allowed from anywhere
  });
  other.join();
  SetThreadViolationHandler(nullptr);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "SetText");
}

}  // namespace
}  // namespace platform::ui
