// Call rates against sipp, in one run:
//
// BM_SustainedCallRate: the highest call rate the stack sustains against a sipp caller, beside the
// highest rate of the same sipp caller against a sipp callee. Both sides of both pairs get the same
// socket buffers (kBufferBytes), sipp resends as SIP's timers say, and the stack's owner answers
// every call, releases it after sipp's BYE and then lets it go, as a real owner does. A trial is
// clean when every call succeeded, no message was resent by either side (sipp neither received
// nor sent a retransmission, and saw no message of an ended call) and the calls were placed at
// nine tenths of the rate or better. Rates climb by
// doubling from 100 calls per second and are then narrowed by bisection, a trial of the stack and
// one of sipp-to-sipp in turn. Each trial lasts
// VX_CALLRATE_SECONDS seconds (default 60, so that the dead-call records of a long run build up).
//
// BM_SteadyLoad: VX_STEADY_RATE calls per second (default 1,000) for VX_STEADY_SECONDS seconds
// (default 600) against the stack, with sipp's response time (INVITE to 200), failed calls, open
// calls and messages of ended calls printed for every 10 seconds, so that a load that degrades shows.
//
// Needs sipp (Debian package sip-tester); skipped without it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sip_e2e_owner.h"
#include "sipp_callrate.h"

namespace {

using namespace e2e;
using namespace callrate;

SipServerSettings StackSettings() {
  SipServerSettings s = E2eOwner::Settings();
  s.udpBufferBytes = kBufferBytes;
  return s;
}

Outcome StackTrial(int rate) {
  const int seconds = TrialSeconds();
  E2eOwner owner(StackSettings());
  if (owner.Init() != 0) return {false, "stack did not start"};
  const std::string screen = TempName("stack");
  const auto start = Clock::now();
  Sipp sipp(CallerArgs(owner.UdpPort(), rate, seconds, screen));
  AnswerAndRelease(owner, [&] { return sipp.Done(); }, true);
  const Outcome o = Judge(rate, seconds, start, sipp.Result(), ReadScreen(screen));
  std::remove(screen.c_str());
  return o;
}

void BM_SustainedCallRate(benchmark::State& state) {
  if (!HaveSipp()) {
    state.SkipWithError("sipp is not installed (Debian package sip-tester)");
    return;
  }
  Comparison c;
  for (auto _ : state) c = CompareWithSipp("stack", StackTrial);
  state.counters["stack_cps"] = c.rate;
  state.counters["sipp_cps"] = c.sippRate;
  state.counters["ratio"] = c.Ratio();
  std::printf("clean call rate over %d s trials, %u-byte buffers on both sides: stack %d calls/s, "
              "sipp-to-sipp %d calls/s, ratio %.2f (goal 0.50 or more)\n",
              TrialSeconds(), kBufferBytes, c.rate, c.sippRate, c.Ratio());
}
BENCHMARK(BM_SustainedCallRate)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SteadyLoad(benchmark::State& state) {
  if (!HaveSipp()) {
    state.SkipWithError("sipp is not installed (Debian package sip-tester)");
    return;
  }
  const int rate = EnvInt("VX_STEADY_RATE", 1000);
  const int seconds = EnvInt("VX_STEADY_SECONDS", 600);
  const std::string stats = TempName("steady") + ".csv";
  const std::string screen = TempName("steadyscreen");
  for (auto _ : state) {
    E2eOwner owner(StackSettings());
    if (owner.Init() != 0) {
      state.SkipWithError("stack did not start");
      return;
    }
    std::vector<std::string> args = CallerArgs(owner.UdpPort(), rate, seconds, screen);
    args.insert(args.end(), {"-trace_stat", "-stf", stats, "-fd", "10"});
    const auto start = Clock::now();
    Sipp sipp(args);
    AnswerAndRelease(owner, [&] { return sipp.Done(); }, true);
    const Outcome o = Judge(rate, seconds, start, sipp.Result(), ReadScreen(screen));
    std::printf("steady load of %d calls/s for %d s: %s%s\n", rate, seconds, o.clean ? "clean" : "not clean: ",
                o.why.c_str());
    std::printf("%10s %10s %8s %8s %10s %20s\n", "elapsed s", "calls", "failed", "open", "late msgs",
                "response time");
    for (const Period& p : ReadPeriods(stats)) {
      std::printf("%10.0f %10ld %8ld %8ld %10ld %20s\n", p.elapsed, p.calls, p.failed, p.open, p.deadMsgs,
                  p.responseTime.c_str());
    }
    state.counters["clean"] = o.clean ? 1 : 0;
  }
  std::remove(stats.c_str());
  std::remove(screen.c_str());
}
BENCHMARK(BM_SteadyLoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
