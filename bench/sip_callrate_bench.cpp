// The highest call rate the stack sustains against a sipp caller, with the test owner answering
// every call and releasing it after sipp's BYE, and the same machine's rate for a sipp caller
// against a sipp callee. A rate is sustained when every call of a three-second run succeeds and the
// run's calls were placed and ended at nine tenths of the rate or better (sipp falls behind a rate
// it cannot keep). The rates climb by doubling from 50 calls per second and are then narrowed by
// bisection.
// Needs sipp (Debian package sip-tester); skipped without it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sip_e2e_owner.h"

namespace {

using namespace e2e;

constexpr int kSeconds = 3;
constexpr int kMaxRate = 25600;

// One run of `rate` calls per second for kSeconds: true when sipp reports no failed call.
using Trial = std::function<bool(int rate)>;

std::vector<std::string> CallerArgs(uint16_t target, int rate) {
  std::vector<std::string> args = SippArgs("uac_bye.xml", FreePort());
  args.insert(args.begin(), "127.0.0.1:" + std::to_string(target));
  const int calls = rate * kSeconds;
  args.insert(args.end(), {"-m", std::to_string(calls), "-r", std::to_string(rate), "-l",
                           std::to_string(rate * 4), "-timeout", std::to_string(kSeconds + 20)});
  return args;
}

using Clock = std::chrono::steady_clock;

// Every call succeeded, and fast enough.
bool InTime(int rate, Clock::time_point start) {
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return rate * kSeconds / secs >= 0.9 * rate;
}

bool StackTrial(int rate) {
  E2eOwner owner;
  if (owner.Init() != 0) return false;
  const auto start = Clock::now();
  Sipp sipp(CallerArgs(owner.UdpPort(), rate));
  const int released = AnswerAndRelease(owner, [&] { return sipp.Done(); });
  const bool ok = sipp.Result() == 0 && released == rate * kSeconds && InTime(rate, start);
  if (!ok) {
    std::fprintf(stderr, "  %d of %d calls released, sipp exit %d: %.300s\n", released, rate * kSeconds,
                 sipp.Result(), sipp.Output().c_str());
  }
  return ok;
}

bool SippTrial(int rate) {
  const uint16_t port = FreePort();
  Sipp callee({"-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(port), "-nostdin", "-nd", "-timeout",
               std::to_string(kSeconds + 20)});
  if (!WaitUdpBound(port)) return false;
  const auto start = Clock::now();
  Sipp caller(CallerArgs(port, rate));
  return caller.Wait((kSeconds + 25) * 1000) == 0 && InTime(rate, start);
}

bool Report(const char* who, const Trial& trial, int rate) {
  const bool ok = trial(rate);
  std::fprintf(stderr, "%s %d calls/s: %s\n", who, rate, ok ? "sustained" : "not sustained");
  return ok;
}

// The highest sustained rate: doubling, then bisection between the last good and the first bad.
int HighestRate(const char* who, const Trial& trial) {
  int good = 0;
  int bad = 0;
  for (int r = 50; r <= kMaxRate; r *= 2) {
    if (!Report(who, trial, r)) {
      bad = r;
      break;
    }
    good = r;
  }
  if (bad == 0) return good;
  while (bad - good > good / 8 && bad - good > 10) {
    const int mid = (good + bad) / 2;
    (Report(who, trial, mid) ? good : bad) = mid;
  }
  return good;
}

void BM_SustainedCallRate(benchmark::State& state) {
  if (!HaveSipp()) {
    state.SkipWithError("sipp is not installed (Debian package sip-tester)");
    return;
  }
  int stack = 0;
  int sipp = 0;
  for (auto _ : state) {
    stack = HighestRate("stack", StackTrial);
    sipp = HighestRate("sipp-to-sipp", SippTrial);
  }
  state.counters["stack_cps"] = stack;
  state.counters["sipp_cps"] = sipp;
  state.counters["ratio"] = sipp > 0 ? static_cast<double>(stack) / sipp : 0.0;
  std::printf("stack %d calls/s, sipp-to-sipp %d calls/s, ratio %.2f\n", stack, sipp,
              sipp > 0 ? static_cast<double>(stack) / sipp : 0.0);
}
BENCHMARK(BM_SustainedCallRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
