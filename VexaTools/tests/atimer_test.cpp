#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "ATimer.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/win32.h"
#include "virtual_time.h"

namespace {

using platform::win::VirtualClock;

// Waits (real time, bounded) until `done` holds; false when it never did.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// What the timers of one test did.
class Journal {
 public:
  void Fired(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    fired_.push_back(name);
  }
  void Deleted(const std::string& name, uint32_t tid) {
    std::lock_guard<std::mutex> g(mu_);
    deleted_.push_back(name);
    deletedOn_.push_back(tid);
  }
  std::vector<std::string> FiredNames() {
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
  }
  size_t FireCount() {
    std::lock_guard<std::mutex> g(mu_);
    return fired_.size();
  }
  std::vector<std::string> DeletedNames() {
    std::lock_guard<std::mutex> g(mu_);
    return deleted_;
  }
  std::vector<uint32_t> DeletedOn() {
    std::lock_guard<std::mutex> g(mu_);
    return deletedOn_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> fired_;
  std::vector<std::string> deleted_;
  std::vector<uint32_t> deletedOn_;
};

template <class Base>
class Recorded : public Base {
 public:
  Recorded(std::string name, Journal& journal, std::function<void(Recorded&)> body = {})
      : name_(std::move(name)), journal_(journal), body_(std::move(body)) {}
  ~Recorded() override { journal_.Deleted(name_, GetCurrentThreadId()); }
  void OnTimeout() override {
    journal_.Fired(name_);
    if (body_) body_(*this);
  }

 private:
  std::string name_;
  Journal& journal_;
  std::function<void(Recorded&)> body_;
};
using TestTimer = Recorded<CATimer>;
using TestPeriodic = Recorded<CAPeriodicTimer>;

class TimerManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOffset_ = platform::win::TickCountOffset();
    ASSERT_EQ(InitATimerLib(), 0);
    man_ = g_pTimerMan.load();
    ASSERT_NE(man_, nullptr);
  }
  void TearDown() override {
    UninitATimerLib();
    platform::win::SetTickCountOffset(savedOffset_);
  }
  // A timer that fires at once and holds the manager thread until the gate opens.
  TestTimer* HoldManager() {
    auto* t = new TestTimer("hold", journal_, [this](TestTimer&) { gate_.Wait(INFINITE); });
    t->Start(0);
    EXPECT_TRUE(Eventually([&] { return journal_.FireCount() > 0; }));
    return t;
  }
  // Sets the tick count so that it reads `tick` now.
  void SetTickNow(uint32_t tick) {
    platform::win::SetTickCountOffset(tick - static_cast<uint32_t>(clock_.NowMs()));
  }

  VirtualClock clock_;
  platform::win::ScopedClock scoped_{&clock_};
  uint32_t savedOffset_ = 0;
  CATimerMan* man_ = nullptr;
  Journal journal_;
  platform::win::Event gate_{true, false};
};

}  // namespace

TEST(TickComparison, IsWrapSafeWithinItsWindow) {
  struct Case {
    uint32_t a, b;
    bool atOrAfter;
  } cases[] = {
      {5, 5, true},
      {6, 5, true},
      {5, 6, false},
      {0x00000004u, 0xFFFFFFF5u, true},  // just after the wrap is later than just before it
      {0xFFFFFFF5u, 0x00000004u, false},
      {0x8FFFFFFFu, 0, true},  // the edge of the window
      {0x90000000u, 0, false},
      {0, 0x70000001u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " vs " << c.b);
    EXPECT_EQ(CATimerMan::TickAtOrAfter(c.a, c.b), c.atOrAfter);
  }
}

TEST_F(TimerManTest, WaitTimeOfTheFrontEntryAndOverdueEntries) {
  vexa::AssertCapture quiet;        // the probe lives on the stack and goes the owner's way
  TestTimer* hold = HoldManager();  // nothing is picked while the table runs
  TestTimer probe("probe", journal_);
  SetTickNow(0xFFFFFF00u);
  EXPECT_EQ(man_->GetWaitTime(), INFINITE);
  struct Case {
    uint32_t ahead;
    uint32_t wait;
  } cases[] = {{0, 0},           {1, 1},          {0x200, 0x200}, {0x8FFFFFFFu, 0x8FFFFFFFu},
               {0x90000000u, 0}, {0xFFFFFFFFu, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    man_->AddTimer({GetTick() + c.ahead, &probe});
    EXPECT_EQ(man_->GetWaitTime(), c.wait);
  }
  EXPECT_EQ(man_->RemoveTimer(&probe), 0);
  EXPECT_EQ(man_->RemoveTimer(&probe), -1);
  DoomATimer(hold);
  gate_.Set();
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 1; }));
}

TEST_F(TimerManTest, FiresInDueOrderAcrossTheTickWrap) {
  SetTickNow(0xFFFFFFF0u);
  TestTimer* hold = HoldManager();  // arm everything before the manager looks again
  auto* after = new TestTimer("after", journal_);
  auto* later = new TestTimer("later", journal_);
  auto* before = new TestTimer("before", journal_);
  auto* beforeToo = new TestTimer("beforeToo", journal_);
  after->Start(0x14);   // due 0x00000004
  later->Start(0x40);   // due 0x00000030
  before->Start(5);     // due 0xFFFFFFF5
  beforeToo->Start(5);  // same due tick: after "before"
  EXPECT_EQ(man_->GetWaitTime(), 5u);
  const uint64_t start = clock_.NowMs();
  gate_.Set();

  // The manager may only start its wait after the clock moved; small steps let it see its due
  // time pass whenever it starts waiting.
  vxtest::AdvanceUntil(
      clock_, [&] { return journal_.FireCount() >= 3; }, 1);
  const uint32_t tick = 0xFFFFFFF0u + static_cast<uint32_t>(clock_.NowMs() - start);
  clock_.Advance(0u - tick);  // tick 0xFFFFFFFF + 1 = 0: "after" is 4 ms away, not overdue
  EXPECT_EQ(man_->GetWaitTime(), 4u);
  vxtest::AdvanceUntil(
      clock_, [&] { return journal_.FireCount() >= 5; }, 0x40);
  EXPECT_EQ(journal_.FiredNames(),
            (std::vector<std::string>{"hold", "before", "beforeToo", "after", "later"}));
  for (CATimer* t : std::vector<CATimer*>{hold, after, later, before, beforeToo}) EXPECT_EQ(DoomATimer(t), 0);
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 5; }));
}

TEST_F(TimerManTest, SameIntervalKeepsStartOrderAndZeroFiresOnTheNextPass) {
  auto* a = new TestTimer("a", journal_);
  auto* b = new TestTimer("b", journal_);
  auto* zero = new TestTimer("zero", journal_);
  a->Start(100);
  b->Start(100);
  zero->Start(0);
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 1; }));  // time stands still
  clock_.Advance(100);
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 3; }));
  EXPECT_EQ(journal_.FiredNames(), (std::vector<std::string>{"zero", "a", "b"}));
  EXPECT_EQ(a->GetInterval(), 100u);
  for (CATimer* t : {a, b, zero}) DoomATimer(t);
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 3; }));
}

TEST_F(TimerManTest, RestartMovesTheSingleEntry) {
  auto* t = new TestTimer("t", journal_);
  auto* sentinel = new TestTimer("sentinel", journal_);
  t->Start(100);
  clock_.Advance(50);
  t->Start(100);  // due 150 ms after the first start
  EXPECT_EQ(man_->GetWaitTime(), 100u);
  clock_.Advance(60);
  sentinel->Start(0);  // an entry left at 100 would fire before this one
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 1; }));
  clock_.Advance(40);
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 2; }));
  sentinel->Start(1000);
  clock_.Advance(1000);
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 3; }));
  EXPECT_EQ(journal_.FiredNames(), (std::vector<std::string>{"sentinel", "t", "sentinel"}));
  EXPECT_EQ(t->Stop(), 0);
  DoomATimer(t);
  DoomATimer(sentinel);
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 2; }));
}

// Many timers with few distinct due ticks, re-started and stopped in a random order while the
// manager is held: once all are overdue they fire by due tick, ties in the order of their last
// start, and a stopped timer never fires.
TEST_F(TimerManTest, ManyTimersFireInDueOrderAfterRestartsAndStops) {
  TestTimer* hold = HoldManager();
  constexpr int kTimers = 400;
  std::mt19937 rng(1234);
  std::uniform_int_distribution<uint32_t> interval(0, 40);
  std::vector<TestTimer*> timers;
  struct Armed {
    uint32_t due;
    uint64_t order;  // of the last start
    bool stopped = false;
  };
  std::vector<Armed> armed(kTimers);
  uint64_t order = 0;
  for (int i = 0; i < kTimers; ++i) timers.push_back(new TestTimer(std::to_string(i), journal_));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kTimers; ++i) {
      const uint32_t r = rng() % 4;
      if (round > 0 && r == 0) {
        EXPECT_EQ(timers[i]->Stop(), 0);
        armed[i].stopped = true;
      } else if (round == 0 || r == 1) {
        const uint32_t ms = interval(rng);
        timers[i]->Start(ms);
        armed[i] = {GetTick() + ms, order++, false};
      }
    }
    clock_.Advance(3);
  }
  std::vector<int> want;
  for (int i = 0; i < kTimers; ++i)
    if (!armed[i].stopped) want.push_back(i);
  std::sort(want.begin(), want.end(), [&](int a, int b) {
    if (armed[a].due != armed[b].due) return !CATimerMan::TickAtOrAfter(armed[a].due, armed[b].due);
    return armed[a].order < armed[b].order;
  });
  clock_.Advance(100);
  gate_.Set();
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == want.size() + 1; }));
  std::vector<std::string> wantNames{"hold"};
  for (int i : want) wantNames.push_back(std::to_string(i));
  EXPECT_EQ(journal_.FiredNames(), wantNames);
  EXPECT_EQ(man_->GetWaitTime(), INFINITE);
  DoomATimer(hold);
  for (TestTimer* t : timers) DoomATimer(t);
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == kTimers + 1; }));
}

TEST_F(TimerManTest, DoomedTwiceIsDeletedOnceOnTheManagerThreadAndNeverFires) {
  platform::win::DebugOutputCapture debug;
  TestTimer* hold = HoldManager();
  auto* t = new TestTimer("doomed", journal_);
  t->Start(10);
  EXPECT_EQ(DoomATimer(t), 0);
  EXPECT_EQ(DoomATimer(t), -1);
  EXPECT_TRUE(debug.Contains("CATimerMan::DoomTimer Dup entries!\n"));
  EXPECT_EQ(DoomATimer(nullptr), 0);
  gate_.Set();
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 1; }));
  auto* sentinel = new TestTimer("sentinel", journal_);
  sentinel->Start(20);
  clock_.Advance(20);
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 2; }));
  EXPECT_EQ(journal_.FiredNames(), (std::vector<std::string>{"hold", "sentinel"}));
  EXPECT_EQ(journal_.DeletedNames(), std::vector<std::string>{"doomed"});
  EXPECT_EQ(journal_.DeletedOn()[0], man_->GetTid());
  DoomATimer(hold);
  DoomATimer(sentinel);
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 3; }));
}

TEST_F(TimerManTest, DoomedWhilePickedFiresOnceThenIsDeleted) {
  std::atomic<bool> inside{false};
  auto* t = new TestTimer("picked", journal_, [&](TestTimer&) {
    inside = true;
    gate_.Wait(INFINITE);
  });
  t->Start(5);
  clock_.Advance(5);
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  EXPECT_EQ(t->Stop(), 0);
  EXPECT_EQ(DoomATimer(t), 0);
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_TRUE(journal_.DeletedNames().empty());  // not while its expiry runs
  gate_.Set();
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 1; }));
  EXPECT_EQ(journal_.FiredNames(), std::vector<std::string>{"picked"});
  EXPECT_EQ(journal_.DeletedOn()[0], man_->GetTid());
}

// A Start from another thread after the manager picked an expiry, before its OnTimeout ran, arms
// the timer again: the expiry does not take the new entry off with its own.
TEST_F(TimerManTest, StartWhileAnExpiryIsPickedArmsTheTimerAgain) {
  class SlowToExpire : public TestTimer {
   public:
    SlowToExpire(Journal& journal, platform::win::Event& gate) : TestTimer("rearmed", journal), gate_(gate) {}
    int32_t OnExpire(CATimerMan* man) override {
      picked = true;
      gate_.Wait(INFINITE);
      return TestTimer::OnExpire(man);
    }
    std::atomic<bool> picked{false};

   private:
    platform::win::Event& gate_;
  };
  auto* t = new SlowToExpire(journal_, gate_);
  t->Start(5);
  clock_.Advance(5);
  ASSERT_TRUE(Eventually([&] { return t->picked.load(); }));
  EXPECT_EQ(t->Start(10), 0);
  gate_.Set();
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 1; }));
  EXPECT_EQ(man_->GetWaitTime(), 10u);
  clock_.Advance(10);
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 2; }));
  DoomATimer(t);
}

// Threads start, re-start and stop their timers in tight loops while the manager fires those
// that fall due: nothing is lost or left behind, and every timer armed once more at the end fires.
TEST_F(TimerManTest, ArmingStormFromSeveralThreadsLeavesTheHeapConsistent) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::unique_ptr<std::atomic<bool>>> fired;
  std::vector<TestTimer*> timers;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    fired.push_back(std::make_unique<std::atomic<bool>>(false));
    std::atomic<bool>* flag = fired.back().get();
    timers.push_back(new TestTimer("storm", journal_, [flag](TestTimer&) { flag->store(true); }));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int n = 0; n < 20000; ++n) {
        TestTimer* timer = timers[t * kPerThread + rng() % kPerThread];
        if (rng() % 4 == 0) {
          timer->Stop();
        } else {
          timer->Start(rng() % 4);
        }
      }
    });
  }
  std::thread mover([&] {
    while (!stop.load()) {
      clock_.Advance(1);
      std::this_thread::yield();
    }
  });
  for (std::thread& th : threads) th.join();
  stop = true;
  mover.join();

  for (TestTimer* timer : timers) timer->Stop();
  for (auto& flag : fired) flag->store(false);
  for (TestTimer* timer : timers) timer->Start(1);
  clock_.Advance(1);
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(fired.begin(), fired.end(), [](const auto& f) { return f->load(); });
  }));
  ASSERT_TRUE(Eventually([&] { return man_->GetWaitTime() == INFINITE; }));
  for (TestTimer* timer : timers) DoomATimer(timer);
}

// Timers doomed just before the library ends are deleted by its end, however the manager thread's
// last pass falls against the dooming.
TEST_F(TimerManTest, TimersDoomedJustBeforeTheEndAreDeletedByIt) {
  for (int round = 0; round < 500; ++round) {
    Journal journal;
    constexpr int kTimers = 4;
    for (int i = 0; i < kTimers; ++i) {
      auto* timer = new TestTimer("doomed", journal);
      DoomATimer(timer);
    }
    UninitATimerLib();
    ASSERT_EQ(journal.DeletedNames().size(), static_cast<size_t>(kTimers)) << "round " << round;
    ASSERT_EQ(InitATimerLib(), 0);
    man_ = g_pTimerMan.load();
  }
}

TEST_F(TimerManTest, PeriodicTimerReArmsFromTheEndOfItsTimeOutAndUndoesItsOwnStop) {
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // tick at the start and at the end of OnTimeout
  auto* p = new TestPeriodic("tick", journal_, [&](TestPeriodic& self) {
    const uint32_t start = GetTick();
    self.Stop();          // undone by the re-arm that follows
    clock_.Advance(200);  // a slow body
    std::lock_guard<std::mutex> g(mu);
    spans.emplace_back(start, GetTick());
  });
  auto fires = [&] {
    std::lock_guard<std::mutex> g(mu);
    return spans.size();
  };
  const uint32_t armed = GetTick();
  ASSERT_EQ(p->Start(1000), 0);
  for (size_t n = 1; n <= 3; ++n) {
    // Move time exactly to the next due tick.
    uint32_t wait = INFINITE;
    ASSERT_TRUE(Eventually([&] { return (wait = man_->GetWaitTime()) != INFINITE; }));
    clock_.Advance(wait);
    ASSERT_TRUE(Eventually([&] { return fires() == n; }));
  }
  ASSERT_TRUE(Eventually([&] { return man_->GetWaitTime() != INFINITE; }));  // re-armed
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(spans[0].first - armed, 1000u);
  for (size_t i = 1; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].first - spans[i - 1].second, 1000u);
    EXPECT_EQ(spans[i].first - spans[i - 1].first, 1200u);
  }
  EXPECT_EQ(p->Stop(), 0);  // from elsewhere it holds
  EXPECT_EQ(man_->GetWaitTime(), INFINITE);
  DoomATimer(p);
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 1; }));
}

TEST_F(TimerManTest, InitTwiceKeepsOneManager) {
  platform::win::DebugOutputCapture debug;
  const uint32_t tid = man_->GetTid();
  EXPECT_EQ(InitATimerLib(), 0);
  EXPECT_EQ(g_pTimerMan.load(), man_);
  EXPECT_EQ(man_->GetTid(), tid);
  EXPECT_EQ(debug.Lines(), std::vector<std::string>{"InitATimerLib is inited already!\n\r\n"});
}

TEST_F(TimerManTest, TimerDestroyedByItsOwnerIsReportedAndDisarmed) {
  platform::win::DebugOutputCapture debug;
  vexa::AssertCapture asserts;
  {
    TestTimer owned("owned", journal_);
    owned.Start(10);
  }
  EXPECT_EQ(asserts.Asserts(), 1u);
  EXPECT_TRUE(debug.Contains("Err!! ~CATimer.. Only TimerMan can delete the timer!\n"));
  auto* sentinel = new TestTimer("sentinel", journal_);
  sentinel->Start(20);
  clock_.Advance(20);
  ASSERT_TRUE(Eventually([&] { return journal_.FireCount() == 1; }));
  EXPECT_EQ(journal_.FiredNames(), std::vector<std::string>{"sentinel"});
  DoomATimer(sentinel);
  ASSERT_TRUE(Eventually([&] { return journal_.DeletedNames().size() == 2; }));
}

TEST_F(TimerManTest, DoomedBeforeShutdownAreDeletedArmedOnesLeftAlone) {
  vexa::AssertCapture quiet;  // the stack timer goes the owner's way
  TestTimer* hold = HoldManager();
  auto* doomed = new TestTimer("doomed", journal_);
  TestTimer armed("armed", journal_);
  armed.Start(10);
  DoomATimer(doomed);
  DoomATimer(hold);
  gate_.Set();
  UninitATimerLib();
  EXPECT_EQ(g_pTimerMan.load(), nullptr);
  const auto deleted = journal_.DeletedNames();
  EXPECT_EQ(deleted, (std::vector<std::string>{"doomed", "hold"}));

  // Without a manager nothing can be armed or doomed.
  EXPECT_EQ(armed.Start(10), -1);
  EXPECT_EQ(armed.Stop(), -1);
  EXPECT_EQ(DoomATimer(&armed), -1);
}

// On the real clock the manager is not woken for every doomed timer while it is to look again
// soon; every doomed timer is still deleted, whether the manager sleeps for ever (nothing armed),
// until a far entry, or between doomed timers coming from several threads at once.
TEST(TimerManRealClock, EveryDoomedTimerIsDeletedWithoutAWakeForEach) {
  ASSERT_EQ(InitATimerLib(), 0);
  Journal journal;
  auto* alone = new TestTimer("alone", journal);
  EXPECT_EQ(DoomATimer(alone), 0);
  EXPECT_TRUE(Eventually([&] { return journal.DeletedNames().size() == 1; }));

  auto* far = new TestTimer("far", journal);
  far->Start(600000);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> dooming;
  for (int t = 0; t < kThreads; ++t)
    dooming.emplace_back([&journal] {
      for (int i = 0; i < kEach; ++i) {
        auto* timer = new TestTimer("many", journal);
        timer->Start(300000);
        EXPECT_EQ(DoomATimer(timer), 0);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  for (auto& t : dooming) t.join();
  EXPECT_TRUE(Eventually([&] { return journal.DeletedNames().size() == 1 + kThreads * kEach; }));
  EXPECT_EQ(journal.FireCount(), 0u);
  DoomATimer(far);
  EXPECT_TRUE(Eventually([&] { return journal.DeletedNames().size() == 2 + kThreads * kEach; }));
  UninitATimerLib();
}
