// The highest clean call rate through Selkar.so into its SIP trunk span, with the host (pbxhost in
// this process) answering every call, beside the rate of the same sipp caller against a sipp
// callee in the same run. A trial is clean as in the stack's call-rate bench: every call
// succeeded, neither side resent anything (sipp resends as SIP's timers say), the calls were
// placed at nine tenths of the rate or better. Each trial lasts VX_CALLRATE_SECONDS seconds
// (default 60); sipp holds each call VX_HOLD_MS ms (default 100) before its BYE, on both sides.
// The provider's UDP sockets get the same buffers as sipp's.
//
// The host decides as pbxhost's default policy does, but acts as a server with many channels
// does: side by side. pbxhost's worker takes the provider's records in turn, and an answer there
// waits for the caller's ACK before the next record is looked at, so the figure would be that one
// thread's waits. Here each trunk channel's answers and releases go, in their order, to a thread
// of the channel's own, so that a channel's wait holds up no other channel.
//
// Needs sipp (Debian package sip-tester); skipped without it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Calls are held for VX_HOLD_MS ms (default 100) before sipp hangs up.
std::vector<std::string> HoldArgs() { return {"-d", std::to_string(EnvInt("VX_HOLD_MS", 100))}; }

// Threads that each run their jobs in the order they were posted.
class Lanes {
 public:
  explicit Lanes(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      lanes_.push_back(std::make_unique<Lane>());
      Lane* lane = lanes_.back().get();
      lane->thread = std::thread([lane] { Run(*lane); });
    }
  }
  ~Lanes() { Stop(); }

  void Post(size_t key, std::function<void()> job) {
    Lane& lane = *lanes_[key % lanes_.size()];
    std::lock_guard<std::mutex> g(lane.mu);
    if (lane.stop) return;
    lane.jobs.push_back(std::move(job));
    lane.cv.notify_one();
  }
  // Runs what is posted already, then ends the threads; later posts are dropped.
  void Stop() {
    for (auto& lane : lanes_) {
      std::lock_guard<std::mutex> g(lane->mu);
      lane->stop = true;
      lane->cv.notify_one();
    }
    for (auto& lane : lanes_) {
      if (lane->thread.joinable()) lane->thread.join();
    }
  }

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stop = false;
    std::thread thread;
  };
  static void Run(Lane& lane) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> g(lane.mu);
        lane.cv.wait(g, [&] { return lane.stop || !lane.jobs.empty(); });
        if (lane.jobs.empty()) return;
        job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
      }
      job();
    }
  }
  std::vector<std::unique_ptr<Lane>> lanes_;
};

// pbxhost's default decisions, with each answer and release run on its channel's lane.
class LanePolicy : public pbxhost::Policy {
 public:
  explicit LanePolicy(std::shared_ptr<Lanes> lanes) : lanes_(std::move(lanes)) {}
  void OnEvent(const uint8_t* record, pbxhost::Actions& host) override {
    OnLanes actions(*lanes_, host);
    decide_.OnEvent(record, actions);
  }

 private:
  class OnLanes : public pbxhost::Actions {
   public:
    OnLanes(Lanes& lanes, pbxhost::Actions& host) : lanes_(lanes), host_(host) {}
    void AckRegistration(int32_t callId, bool accept) override { host_.AckRegistration(callId, accept); }
    void Answer(int32_t span, int32_t channel) override {
      pbxhost::Actions* host = &host_;
      lanes_.Post(Key(span, channel), [host, span, channel] { host->Answer(span, channel); });
    }
    void Release(int32_t span, int32_t channel) override {
      pbxhost::Actions* host = &host_;
      lanes_.Post(Key(span, channel), [host, span, channel] { host->Release(span, channel); });
    }
    void Print(const std::string& line) override { host_.Print(line); }

   private:
    // Channels of one span have lanes of their own.
    static size_t Key(int32_t span, int32_t channel) {
      return static_cast<size_t>(span) * kTrunkChannels + static_cast<size_t>(channel);
    }
    Lanes& lanes_;
    pbxhost::Actions& host_;
  };

  std::shared_ptr<Lanes> lanes_;
  pbxhost::DefaultPolicy decide_{{}, {}};
};

Outcome ProviderTrial(int rate) {
  const int seconds = TrialSeconds();
  pbxhost::PbxHost host;
  auto lanes = std::make_shared<Lanes>(kTrunkChannels);
  host.SetPolicy(std::make_unique<LanePolicy>(lanes));
  std::string error;
  if (!selkarbench::StartQuiet(host, g_options, error)) return {false, "host did not start: " + error};
  const std::string screen = TempName("selkar");
  const auto start = Clock::now();
  Sipp sipp(CallerArgs(g_options.port, rate, seconds, screen, selkarbench::BenchScenario("uac_hold_bye.xml"),
                       HoldArgs()));
  const int rc = sipp.Wait((seconds + 40) * 1000);
  const Outcome o = Judge(rate, seconds, start, rc, ReadScreen(screen));
  std::remove(screen.c_str());
  // No channel is acted on once the provider is released.
  lanes->Stop();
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
