// The highest clean call rate through Selkar.so into its SIP trunk span, with the host (pbxhost in
// this process) answering every call, beside the rate of the same sipp caller against a sipp
// callee in the same run. A trial is clean as in the stack's call-rate bench: every call
// succeeded, neither side resent anything (sipp resends as SIP's timers say), the calls were
// placed at nine tenths of the rate or better. Each trial lasts VX_CALLRATE_SECONDS seconds
// (default 60); sipp holds each call VX_HOLD_MS ms (default 100) before its BYE, on both sides.
// The provider's UDP sockets get the same buffers as sipp's.
//
// Needs sipp (Debian package sip-tester); skipped without it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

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

constexpr int kTrunkChannels = 480;

pbxhost::HostOptions g_options;

// Calls are held for VX_HOLD_MS ms (default 100) before sipp hangs up.
std::vector<std::string> HoldArgs() { return {"-d", std::to_string(EnvInt("VX_HOLD_MS", 100))}; }

Outcome ProviderTrial(int rate) {
  const int seconds = TrialSeconds();
  pbxhost::PbxHost host;
  std::string error;
  if (!selkarbench::StartQuiet(host, g_options, error)) return {false, "host did not start: " + error};
  const std::string screen = TempName("selkar");
  const auto start = Clock::now();
  Sipp sipp(CallerArgs(g_options.port, rate, seconds, screen, selkarbench::BenchScenario("uac_hold_bye.xml"),
                       HoldArgs()));
  const int rc = sipp.Wait((seconds + 40) * 1000);
  const Outcome o = Judge(rate, seconds, start, rc, ReadScreen(screen));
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
  if (!selkarbench::PrepareHost(g_options, 2, kTrunkChannels, error)) {
    state.SkipWithError(("cannot prepare the host: " + error).c_str());
    return;
  }
  int provider = 0;
  int sipp = 0;
  for (auto _ : state) {
    provider = HighestRate("Selkar.so with the host answering", ProviderTrial);
    sipp = HighestRate("sipp-to-sipp", [](int rate) {
      return SippTrial(rate, selkarbench::BenchScenario("uac_hold_bye.xml"), HoldArgs());
    });
  }
  const double ratio = sipp > 0 ? static_cast<double>(provider) / sipp : 0.0;
  state.counters["selkar_cps"] = provider;
  state.counters["sipp_cps"] = sipp;
  state.counters["ratio"] = ratio;
  std::printf("clean call rate into the SIP trunk span over %d s trials: Selkar.so with the host answering %d "
              "calls/s, sipp-to-sipp %d calls/s, ratio %.2f\n",
              TrialSeconds(), provider, sipp, ratio);
  selkarbench::RemoveHostData(g_options);
}
BENCHMARK(BM_TrunkCallRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
