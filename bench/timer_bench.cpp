// Timer lateness with 10,000 armed timers: how late OnTimeout runs after the due tick.
// Results are printed as counters (milliseconds), not checked. The goal is a p99 below 2 ms
// while other threads keep arming timers at full rate. BM_BareThreadLateness is the machine's own
// share: one thread sleeping to the same kind of deadlines, read with the same tick.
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

// 10,000 timers armed an hour ahead; 1,000 probes among them fire within one second. With
// armers, that many threads re-arm the parked timers at full rate meanwhile (each Start moves one
// entry).
void BM_TimerLatenessProbesAmongArmed(benchmark::State& state) {
  InitATimerLib();
  constexpr int kProbes = 1000;
  const int armerCount = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Results idle;
    idle.lateness.assign(kArmed, 0);
    idle.expected = -1;
    std::vector<LatenessTimer*> parked;
    for (int i = 0; i < kArmed; ++i) {
      parked.push_back(new LatenessTimer(idle, i));
      parked.back()->Arm(3600 * 1000 + i);
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> starts{0};
    std::vector<std::thread> armers;
    for (int a = 0; a < armerCount; ++a) {
      armers.emplace_back([&, a] {
        std::mt19937 rng(100 + a);
        std::uniform_int_distribution<int> pick(0, kArmed - 1);
        int64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          parked[pick(rng)]->Arm(3600 * 1000 + (rng() % 100000));
          ++n;
        }
        starts.fetch_add(n);
      });
    }
    Results results;
    results.lateness.assign(kProbes, 0);
    results.expected = kProbes;
    std::mt19937 rng(9);
    std::uniform_int_distribution<uint32_t> interval(100, 1100);
    std::vector<LatenessTimer*> probes;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kProbes; ++i) {
      probes.push_back(new LatenessTimer(results, i));
      probes.back()->Arm(interval(rng));
    }
    {
      std::unique_lock<std::mutex> g(results.mu);
      results.allFired.wait(g, [&] { return results.fired.load() == kProbes; });
    }
    stop = true;
    for (std::thread& t : armers) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["starts/s"] = static_cast<double>(starts.load()) / secs;
    Percentiles(state, results.lateness);
    for (LatenessTimer* t : probes) DoomATimer(t);
    for (LatenessTimer* t : parked) DoomATimer(t);
  }
  UninitATimerLib();
}
BENCHMARK(BM_TimerLatenessProbesAmongArmed)
    ->ArgName("armers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The peer of the figures above: a bare thread that sleeps until each of 1,000 deadlines within
// one second, measured with the same tick, shows how late the machine wakes any thread.
void BM_BareThreadLateness(benchmark::State& state) {
  constexpr int kDeadlines = 1000;
  std::mt19937 rng(9);
  std::uniform_int_distribution<uint32_t> interval(100, 1100);
  for (auto _ : state) {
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
    Percentiles(state, lateness);
  }
}
BENCHMARK(BM_BareThreadLateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
