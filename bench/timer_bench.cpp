// Timer lateness with 10,000 armed timers: how late OnTimeout runs after the due tick.
// Results are printed as counters (milliseconds), not checked. The goal is a p99 below 2 ms
// while other threads keep arming timers at full rate. BM_BareThreadLateness is the machine's own
// share: one thread sleeping to the same kind of deadlines, read with the same tick, under the same
// arming load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ATimer.h"

namespace {

constexpr int kArmed = 10000;

struct Results {
  std::vector<uint32_t> lateness;  // one slot per timer
  std::atomic<int> fired{0};
  std::mutex mu;
  std::condition_variable allFired;
  int expected = 0;
};

class LatenessTimer : public CATimer {
 public:
  LatenessTimer(Results& results, int slot) : results_(results), slot_(slot) {}
  void Arm(uint32_t ms) {
    due_ = GetTick() + ms;
    Start(ms);
  }
  void OnTimeout() override {
    results_.lateness[slot_] = GetTick() - due_;
    if (results_.fired.fetch_add(1) + 1 == results_.expected) {
      std::lock_guard<std::mutex> g(results_.mu);
      results_.allFired.notify_all();
    }
  }

 private:
  Results& results_;
  int slot_;
  uint32_t due_ = 0;
};

void Percentiles(benchmark::State& state, std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return static_cast<double>(v[static_cast<size_t>(q * (v.size() - 1))]); };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = static_cast<double>(v.back());
}

// 10,000 timers armed at random intervals within one second; every one fires.
void BM_TimerLatenessAllFire(benchmark::State& state) {
  InitATimerLib();
  std::mt19937 rng(42);
  std::uniform_int_distribution<uint32_t> interval(100, 1100);
  for (auto _ : state) {
    Results results;
    results.lateness.assign(kArmed, 0);
    results.expected = kArmed;
    std::vector<LatenessTimer*> timers;
    for (int i = 0; i < kArmed; ++i) timers.push_back(new LatenessTimer(results, i));
    const auto armStart = std::chrono::steady_clock::now();
    for (LatenessTimer* t : timers) t->Arm(interval(rng));
    const auto armEnd = std::chrono::steady_clock::now();
    {
      std::unique_lock<std::mutex> g(results.mu);
      results.allFired.wait(g, [&] { return results.fired.load() == kArmed; });
    }
    state.counters["arm_us_each"] =
        std::chrono::duration<double, std::micro>(armEnd - armStart).count() / kArmed;
    Percentiles(state, results.lateness);
    for (LatenessTimer* t : timers) DoomATimer(t);
  }
  UninitATimerLib();
}
BENCHMARK(BM_TimerLatenessAllFire)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 timers parked an hour ahead, and `armers` threads that re-arm them at full rate (each
// Start moves one entry) until Stop.
class ArmingLoad {
 public:
  explicit ArmingLoad(int armers) {
    idle_.lateness.assign(kArmed, 0);
    idle_.expected = -1;
    for (int i = 0; i < kArmed; ++i) {
      parked_.push_back(new LatenessTimer(idle_, i));
      parked_.back()->Arm(3600 * 1000 + i);
    }
    t0_ = std::chrono::steady_clock::now();
    for (int a = 0; a < armers; ++a) {
      threads_.emplace_back([this, a] {
        std::mt19937 rng(100 + a);
        std::uniform_int_distribution<int> pick(0, kArmed - 1);
        int64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          parked_[pick(rng)]->Arm(3600 * 1000 + (rng() % 100000));
          ++n;
        }
        starts_.fetch_add(n);
      });
    }
  }
  // Stops the armers; the starts per second they made.
  double Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    return static_cast<double>(starts_.load()) / secs;
  }
  ~ArmingLoad() {
    Stop();
    for (LatenessTimer* t : parked_) DoomATimer(t);
  }

 private:
  Results idle_;
  std::vector<LatenessTimer*> parked_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> starts_{0};
  std::chrono::steady_clock::time_point t0_;
};

// Each figure under arming load runs once with 0, 1 and 2 threads arming.
void UnderArmers(benchmark::internal::Benchmark* b) {
  b->ArgName("armers")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// 1,000 probes among 10,000 armed timers fire within one second while `armers` threads re-arm
// the parked ones at full rate.
void BM_TimerLatenessProbesAmongArmed(benchmark::State& state) {
  InitATimerLib();
  constexpr int kProbes = 1000;
  for (auto _ : state) {
    ArmingLoad load(static_cast<int>(state.range(0)));
    Results results;
    results.lateness.assign(kProbes, 0);
    results.expected = kProbes;
    std::mt19937 rng(9);
    std::uniform_int_distribution<uint32_t> interval(100, 1100);
    std::vector<LatenessTimer*> probes;
    for (int i = 0; i < kProbes; ++i) {
      probes.push_back(new LatenessTimer(results, i));
      probes.back()->Arm(interval(rng));
    }
    {
      std::unique_lock<std::mutex> g(results.mu);
      results.allFired.wait(g, [&] { return results.fired.load() == kProbes; });
    }
    state.counters["starts/s"] = load.Stop();
    Percentiles(state, results.lateness);
    for (LatenessTimer* t : probes) DoomATimer(t);
  }
  UninitATimerLib();
}
BENCHMARK(BM_TimerLatenessProbesAmongArmed)->Apply(UnderArmers);

// The peer of the figures above: a bare thread that sleeps until each of 1,000 deadlines within
// one second, measured with the same tick, shows how late the machine wakes any thread; with
// armers, under the same arming load as the probes (the machine's CPUs as busy as theirs).
void BM_BareThreadLateness(benchmark::State& state) {
  InitATimerLib();
  constexpr int kDeadlines = 1000;
  std::mt19937 rng(9);
  std::uniform_int_distribution<uint32_t> interval(100, 1100);
  for (auto _ : state) {
    ArmingLoad load(static_cast<int>(state.range(0)));
    std::vector<uint32_t> ahead;
    for (int i = 0; i < kDeadlines; ++i) ahead.push_back(interval(rng));
    std::sort(ahead.begin(), ahead.end());
    std::vector<uint32_t> lateness;
    const uint32_t t0 = GetTick();
    const auto start = std::chrono::steady_clock::now();
    std::thread sleeper([&] {
      for (uint32_t ms : ahead) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        lateness.push_back(GetTick() - (t0 + ms));
      }
    });
    sleeper.join();
    state.counters["starts/s"] = load.Stop();
    Percentiles(state, lateness);
  }
  UninitATimerLib();
}
BENCHMARK(BM_BareThreadLateness)->Apply(UnderArmers);

}  // namespace
