// The pbxhost program itself (a process of its own, with Selkar.so, as scripts/run.sh starts it)
// against sipp callers, beside sipp-to-sipp:
//
// BM_ProgramCallRate: the highest clean call rate of the program, its SIP trunk span taking every
// call (1,024 trunk channels, the user-agent check off, 4 MiB UDP buffers, every event record
// printed to a temporary file; trials begin once it says it is ready), beside the highest clean
// rate of the same sipp caller against a sipp callee, a trial of each in turn. Clean as in the other call-rate benches: every call succeeded,
// neither side resent anything (retransmissions on), the calls were placed at nine tenths of the
// rate or better. Trials last VX_CALLRATE_SECONDS (default 60), calls are held VX_HOLD_MS
// (default 100). Goal: 0.4 of sipp-to-sipp or more.
//
// BM_ProgramAfterOverload: VX_BURST_RATE calls/s (default four times the program's clean rate
// found above, or 4,000) for 10 s, then, from the moment the burst stops placing calls, trials of
// VX_RECOVERY_SECONDS (default 2) at VX_RECOVERY_RATE calls/s (default 100) one after the other
// for 30 s: the time from the burst's end to the first trial from which on every trial is clean
// (no failed call, no retransmission on either side). Goal: 10 s or less.
//
// Needs sipp (Debian package sip-tester); skipped without it.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pbxhost.h"
#include "selkar_host.h"
#include "sip_e2e_owner.h"
#include "sipp_callrate.h"
#include "spawn_program.h"

namespace {

using namespace e2e;
using namespace callrate;

constexpr int kTrunkChannels = 1024;
constexpr int kBurstSeconds = 10;
constexpr int kRecoveryWindowSeconds = 30;

pbxhost::HostOptions g_options;
selkarbench::RemoveAtExit g_removeData(g_options);
int g_cleanRate = 0;  // the program's clean rate, once BM_ProgramCallRate has found it

std::vector<std::string> HoldArgs() { return {"-d", std::to_string(EnvInt("VX_HOLD_MS", 100))}; }

// The program on free ports over the prepared data root and settings store, its output in a
// temporary file.
class Program {
 public:
  Program() : out_(TempName("pbxhostout")) {
    port_ = FreePort();
    pid_ = pbxtest::SpawnToFile({PBXHOST_PROGRAM, "--data-root", g_options.dataRoot, "--registry-dir",
                                 g_options.registryDir, "--port", std::to_string(port_), "--port2",
                                 std::to_string(FreePort())},
                                out_);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    std::remove(out_.c_str());
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // True once the program says it is ready: its SIP port is open before its board's channels are,
  // and calls that come in between are refused or left to be resent.
  bool Ready() {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::ifstream in(out_);
      const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (printed.find("pbxhost: ready") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string out_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// One trial of `seconds` at `rate` against `program`; `paced` asks for the pace check as well.
Outcome Trial(Program& program, int rate, int seconds, bool paced) {
  const std::string screen = TempName("pbxhost");
  const uint64_t cpu = CpuUs(program.Pid());
  const auto start = Clock::now();
  Sipp sipp(CallerArgs(program.Port(), rate, seconds, screen, selkarbench::BenchScenario("uac_hold_bye.xml"),
                       HoldArgs()));
  const int rc = sipp.Wait((seconds + 40) * 1000);
  Outcome o = Judge(rate, seconds, start, rc, ReadScreen(screen), paced);
  o.cpuUsPerCall = static_cast<double>(CpuUs(program.Pid()) - cpu) / (static_cast<double>(rate) * seconds);
  std::remove(screen.c_str());
  return o;
}

Outcome ProgramTrial(int rate) {
  Program program;
  if (!program.Ready()) return {false, "the program did not start"};
  return Trial(program, rate, TrialSeconds(), true);
}

bool Prepare(benchmark::State& state) {
  if (!HaveSipp()) {
    state.SkipWithError("sipp is not installed (Debian package sip-tester)");
    return false;
  }
  if (!g_options.dataRoot.empty()) return true;
  // The program reads the buffer size from its environment when its stack starts.
  ::setenv("VX_SELKAR_UDP_BUFFER_BYTES", std::to_string(kBufferBytes).c_str(), 1);
  std::string error;
  if (!selkarbench::PrepareHost(g_options, 2, kTrunkChannels, error)) {
    state.SkipWithError(("cannot prepare the program's data: " + error).c_str());
    return false;
  }
  return true;
}

void BM_ProgramCallRate(benchmark::State& state) {
  if (!Prepare(state)) return;
  Comparison c;
  for (auto _ : state)
    c = CompareWithSipp("the pbxhost program", ProgramTrial, selkarbench::BenchScenario("uac_hold_bye.xml"),
                        HoldArgs());
  g_cleanRate = c.rate;
  state.counters["pbxhost_cps"] = c.rate;
  state.counters["sipp_cps"] = c.sippRate;
  state.counters["ratio"] = c.Ratio();
  std::printf("clean call rate of the pbxhost program over %d s trials, a trial of each in turn: pbxhost %d calls/s "
              "(%.0f us CPU per call), sipp-to-sipp %d calls/s (the callee %.0f us CPU per call), ratio %.2f (goal "
              "0.40 or more)\n",
              TrialSeconds(), c.rate, c.cpuUsPerCall, c.sippRate, c.sippCpuUsPerCall, c.Ratio());
}
BENCHMARK(BM_ProgramCallRate)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ProgramAfterOverload(benchmark::State& state) {
  if (!Prepare(state)) return;
  const int burstRate = EnvInt("VX_BURST_RATE", g_cleanRate > 0 ? 4 * g_cleanRate : 4000);
  const int rate = EnvInt("VX_RECOVERY_RATE", 100);
  const int seconds = EnvInt("VX_RECOVERY_SECONDS", 2);
  double cleanAfter = -1;
  for (auto _ : state) {
    Program program;
    if (!program.Ready()) {
      state.SkipWithError("the program did not start");
      return;
    }
    const std::string screen = TempName("burst");
    const auto burstStart = Clock::now();
    Sipp burst(CallerArgs(program.Port(), burstRate, kBurstSeconds, screen,
                          selkarbench::BenchScenario("uac_hold_bye.xml"), HoldArgs()));
    const auto burstEnd = burstStart + std::chrono::seconds(kBurstSeconds);
    std::this_thread::sleep_until(burstEnd);
    // Trials one after the other; cleanAfter is where the unbroken run of clean ones began.
    while (Clock::now() - burstEnd < std::chrono::seconds(kRecoveryWindowSeconds)) {
      const double at = std::chrono::duration<double>(Clock::now() - burstEnd).count();
      const Outcome o = Trial(program, rate, seconds, false);
      std::fprintf(stderr, "%.1f s after the burst: %d calls/s for %d s: %s%s\n", at, rate, seconds,
                   o.clean ? "clean" : "not clean: ", o.why.c_str());
      if (!o.clean)
        cleanAfter = -1;
      else if (cleanAfter < 0)
        cleanAfter = at;
    }
    burst.Wait(1);
    const SippScreen seen = ReadScreen(screen);
    std::fprintf(stderr, "the burst: %d calls/s for %d s, %ld failed calls\n", burstRate, kBurstSeconds, seen.failed);
    std::remove(screen.c_str());
  }
  state.counters["clean_after_s"] = cleanAfter;
  if (cleanAfter < 0)
    std::printf("after a %d s burst at %d calls/s the pbxhost program was not clean at %d calls/s within %d s "
                "(goal 10 s)\n",
                kBurstSeconds, burstRate, rate, kRecoveryWindowSeconds);
  else
    std::printf("after a %d s burst at %d calls/s the pbxhost program was clean at %d calls/s %.1f s after the "
                "burst's end (goal 10 s or less)\n",
                kBurstSeconds, burstRate, rate, cleanAfter);
}
BENCHMARK(BM_ProgramAfterOverload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
