// The highest clean call rate through Selkar.so into its SIP trunk span, with the host (pbxhost in
// this process, its default policy: every call answered, each channel's answers and releases run
// in that channel's turn beside those of other channels) answering every call, beside the rate
// of the same sipp caller against a sipp callee, a trial of each in turn. A trial is clean as in
// the stack's call-rate bench: every call succeeded, neither side resent anything (sipp resends as
// SIP's timers say), the calls were placed at nine tenths of the rate or better. Each trial lasts
// VX_CALLRATE_SECONDS seconds (default 60); sipp holds each call VX_HOLD_MS ms (default 100)
// before its BYE, on both sides. The provider's UDP sockets get the same buffers as sipp's. Each
// trial's line gives the CPU time per call of the answering side: this process (provider and
// host) or the sipp callee.
//
// BM_TrunkSteadyMemory: VX_STEADY_RATE calls/s (default 1,000) into the trunk span for
// VX_STEADY_SECONDS (default 3,600), with the process's resident memory and its heap (in use, free,
// mapped) printed every VX_STEADY_REPORT seconds (default 60) beside the calls sipp completed and
// failed in that time, so that memory that grows with the calls shows.
//
// Needs sipp (Debian package sip-tester); skipped without it.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include <cstdio>
#include <string>
#include <vector>

#include "pbxhost.h"
#include "selkar_host.h"
#include "sip_e2e_owner.h"
#include "sipp_callrate.h"

namespace {

using namespace e2e;
using namespace callrate;

// The SIP trunk span holds as many calls at once as it has channels: at a rate R, with calls held
// VX_HOLD_MS and answered and released through the host, about R x 0.15 s of them. The span gets
// the most channels the provider takes (1024; VX_TRUNK_CHANNELS sets fewer), so that the figure
// is the provider's per-call cost rather than the span's size.
const int kTrunkChannels = EnvInt("VX_TRUNK_CHANNELS", 1024);

pbxhost::HostOptions g_options;
selkarbench::RemoveAtExit g_removeData(g_options);

// Calls are held for VX_HOLD_MS ms (default 100) before sipp hangs up.
std::vector<std::string> HoldArgs() { return {"-d", std::to_string(EnvInt("VX_HOLD_MS", 100))}; }

Outcome ProviderTrial(int rate) {
  const int seconds = TrialSeconds();
  pbxhost::PbxHost host;
  std::string error;
  if (!selkarbench::StartQuiet(host, g_options, error)) return {false, "host did not start: " + error};
  const std::string screen = TempName("selkar");
  const uint64_t cpu = CpuUs();
  const uint64_t switches = ContextSwitches();
  const auto start = Clock::now();
  Sipp sipp(CallerArgs(g_options.port, rate, seconds, screen, selkarbench::BenchScenario("uac_hold_bye.xml"),
                       HoldArgs()));
  // This thread's looks at sipp would count as the provider's CPU time: none before the trial's end.
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  const int rc = sipp.Wait((seconds + 40) * 1000);
  Outcome o = Judge(rate, seconds, start, rc, ReadScreen(screen));
  o.cpuUsPerCall = static_cast<double>(CpuUs() - cpu) / (static_cast<double>(rate) * seconds);
  o.switchesPerCall = static_cast<double>(ContextSwitches() - switches) / (static_cast<double>(rate) * seconds);
  std::remove(screen.c_str());
  host.Stop();
  return o;
}

void BM_TrunkCallRate(benchmark::State& state) {
  if (!HaveSipp()) {
    state.SkipWithError("sipp is not installed (Debian package sip-tester)");
    return;
  }
  std::string error;
  // Read when the provider's stack is made, at the first trial.
  ::setenv("VX_SELKAR_UDP_BUFFER_BYTES", std::to_string(kBufferBytes).c_str(), 1);
  if (g_options.dataRoot.empty() && !selkarbench::PrepareHost(g_options, 2, kTrunkChannels, error)) {
    state.SkipWithError(("cannot prepare the host: " + error).c_str());
    return;
  }
  Comparison c;
  for (auto _ : state)
    c = CompareWithSipp("Selkar.so with the host answering", ProviderTrial,
                        selkarbench::BenchScenario("uac_hold_bye.xml"), HoldArgs());
  state.counters["selkar_cps"] = c.rate;
  state.counters["sipp_cps"] = c.sippRate;
  state.counters["ratio"] = c.Ratio();
  std::printf("clean call rate into the SIP trunk span over %d s trials, a trial of each in turn: Selkar.so with "
              "the host answering %d calls/s (%.0f us CPU per call), sipp-to-sipp %d calls/s (the callee %.0f us "
              "CPU per call), ratio %.2f (goal 0.50 or more)\n",
              TrialSeconds(), c.rate, c.cpuUsPerCall, c.sippRate, c.sippCpuUsPerCall, c.Ratio());
}
BENCHMARK(BM_TrunkCallRate)->Iterations(1)->Unit(benchmark::kSecond);

// The process's resident memory in kB (VmRSS).
long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void BM_TrunkSteadyMemory(benchmark::State& state) {
  if (!HaveSipp()) {
    state.SkipWithError("sipp is not installed (Debian package sip-tester)");
    return;
  }
  const int rate = EnvInt("VX_STEADY_RATE", 1000);
  const int seconds = EnvInt("VX_STEADY_SECONDS", 3600);
  const int report = EnvInt("VX_STEADY_REPORT", 60);
  std::string error;
  ::setenv("VX_SELKAR_UDP_BUFFER_BYTES", std::to_string(kBufferBytes).c_str(), 1);
  if (g_options.dataRoot.empty() && !selkarbench::PrepareHost(g_options, 2, kTrunkChannels, error)) {
    state.SkipWithError(("cannot prepare the host: " + error).c_str());
    return;
  }
  const std::string stats = TempName("steady") + ".csv";
  const std::string screen = TempName("steadyscreen");
  for (auto _ : state) {
    pbxhost::PbxHost host;
    if (!selkarbench::StartQuiet(host, g_options, error)) {
      state.SkipWithError(("host did not start: " + error).c_str());
      return;
    }
    std::vector<std::string> args = CallerArgs(g_options.port, rate, seconds, screen,
                                               selkarbench::BenchScenario("uac_hold_bye.xml"), HoldArgs());
    args.insert(args.end(), {"-trace_stat", "-stf", stats, "-fd", std::to_string(report)});
    const auto start = Clock::now();
    Sipp sipp(args);
    std::printf("%10s %12s %12s %10s %12s %12s %12s\n", "elapsed s", "calls", "failed", "RSS kB", "heap in use",
                "heap free", "mmapped");
    for (int at = report; !sipp.Done(); at += report) {
      std::this_thread::sleep_until(start + std::chrono::seconds(at));
      long calls = 0, failed = 0;
      for (const Period& p : ReadPeriods(stats)) {
        calls += p.calls;
        failed += p.failed;
      }
      const struct mallinfo2 heap = mallinfo2();
      std::printf("%10d %12ld %12ld %10ld %12zu %12zu %12zu\n", at, calls, failed, ResidentKb(), heap.uordblks,
                  heap.fordblks, heap.hblkhd);
      std::fflush(stdout);
    }
    const Outcome o = Judge(rate, seconds, start, sipp.Wait(1), ReadScreen(screen));
    std::printf("steady load of %d calls/s for %d s into the trunk span: %s%s\n", rate, seconds,
                o.clean ? "clean" : "not clean: ", o.why.c_str());
    host.Stop();
  }
  std::remove(stats.c_str());
  std::remove(screen.c_str());
}
BENCHMARK(BM_TrunkSteadyMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
