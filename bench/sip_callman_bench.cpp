// Messages per second through "RTMain" (take, parse, route to the call) and the time a message
// waits in the packet queue, with 100, 1,000 and 5,000 live calls (one burst, every message for
// the call allocated last); and the delay percentiles of messages offered at a steady rate of
// 1,000, 10,000 and 20,000 per second to 1,000 live calls (goal: p99 below 5 ms), beside the
// same offer to a bare queue in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SipCallManager.h"
#include "SipLog.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
  std::vector<Clock::time_point> put;
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> waitNs{0};
  std::vector<int64_t> delayNs;  // per message of a steady run, written on "RTMain"
};

class BenchCall : public CSipCall {
 public:
  explicit BenchCall(Timing& t) : CSipCall(nullptr), t_(t) {}
  int32_t HandleEvent(CSipEvt* msg, CSipCallManager*) override {
    const size_t i = msg->m_CSeq;
    if (i < t_.put.size()) {
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t_.put[i]).count();
      t_.waitNs += ns;
      if (i < t_.delayNs.size()) t_.delayNs[i] = ns;
    }
    ++t_.handled;
    return 0;
  }

 private:
  Timing& t_;
};

class BenchManager : public CSipCallManager {
 public:
  BenchManager(const SipServerSettings& s, Timing& t) : CSipCallManager(s), t_(t) {}
  ~BenchManager() override { Shutdown(); }
  CSipCall* CreateCall(CCallParam*) override { return new BenchCall(t_); }

 private:
  Timing& t_;
};

SipServerSettings LoopbackSettings() {
  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = 0;
  s.port1 = 0;
  return s;
}

// `calls` live calls "bench-0" .. with the remote tag "rt", as dialogs the stack knows.
void AddCalls(CSipCallManager& man, int calls) {
  for (int i = 0; i < calls; ++i) {
    CSipCall* call = nullptr;
    man.AllocateCall(&call, nullptr);
    CAAutoLock g(call);
    CAString id;
    id = ("bench-" + std::to_string(i)).c_str();
    CAString tag;
    tag = "rt";
    call->SetCallId(id);
    call->SetRemoteTag(tag);
  }
}

std::string InfoText(int call, int cseq) {
  return "INFO sip:200@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK-b\r\n"
         "From: <sip:100@192.0.2.5>;tag=rt\r\nTo: <sip:200@192.0.2.1>;tag=lt\r\nCall-ID: bench-" +
         std::to_string(call) + "\r\nCSeq: " + std::to_string(cseq) + " INFO\r\nContent-Length: 0\r\n\r\n";
}

// Puts one received datagram into the manager's packet queue, as the UDP receiver does.
void Offer(CSipCallManager& man, const std::string& text) {
  auto* pkt = new SipPacket;
  pkt->socketIndex = 0;
  pkt->peerAddr = inet_addr("192.0.2.5");
  pkt->peerPort = htons(5060);
  pkt->text = text;
  pkt->Stamp();
  if (man.PacketQueue().Put(pkt, 0) != 0) delete pkt;
}

void BM_RouteThroughRTMain(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  constexpr int kBatch = 2000;
  SetSipTraceFlag(0);
  const SipServerSettings s = LoopbackSettings();
  Timing timing;
  timing.put.resize(kBatch + 1);
  BenchManager man(s, timing);
  if (man.Init() != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  AddCalls(man, calls);
  std::vector<std::string> texts;
  for (int i = 1; i <= kBatch; ++i) texts.push_back(InfoText(calls - 1, i));
  int64_t messages = 0;
  for (auto _ : state) {
    timing.handled = 0;
    timing.waitNs = 0;
    for (int i = 1; i <= kBatch; ++i) {
      timing.put[static_cast<size_t>(i)] = Clock::now();
      Offer(man, texts[static_cast<size_t>(i - 1)]);
    }
    while (timing.handled.load() < kBatch) std::this_thread::yield();
    messages += kBatch;
    state.counters["queue_delay_us"] =
        benchmark::Counter(static_cast<double>(timing.waitNs.load()) / kBatch / 1000.0);
  }
  state.SetItemsProcessed(messages);
}

}  // namespace

BENCHMARK(BM_RouteThroughRTMain)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace {

void ReportDelays(benchmark::State& state, const char* who, int rate, std::vector<int64_t> d) {
  std::sort(d.begin(), d.end());
  auto at = [&](double q) { return static_cast<double>(d[static_cast<size_t>(q * (d.size() - 1))]) / 1e6; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["p999_ms"] = at(0.999);
  state.counters["max_ms"] = static_cast<double>(d.back()) / 1e6;
  std::printf("%s at %d messages/s: delay p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms\n", who, rate, at(0.50),
              at(0.99), at(0.999), static_cast<double>(d.back()) / 1e6);
}

// A steady offered rate (messages per second) for three seconds to 1,000 live calls, each message
// for a call picked at random, paced by the clock in steps of 1 ms: how long each message waited
// between being queued and reaching its call.
void BM_RTMainDelaySteady(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  constexpr int kCalls = 1000;
  constexpr int kSeconds = 3;
  const int total = rate * kSeconds;
  SetSipTraceFlag(0);
  const SipServerSettings s = LoopbackSettings();
  Timing timing;
  timing.put.resize(static_cast<size_t>(total) + 1);
  timing.delayNs.assign(static_cast<size_t>(total) + 1, 0);
  BenchManager man(s, timing);
  if (man.Init() != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  AddCalls(man, kCalls);
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(total));
  for (int i = 1; i <= total; ++i) texts.push_back(InfoText(static_cast<int>(rng() % kCalls), i));
  for (auto _ : state) {
    timing.handled = 0;
    const auto start = Clock::now();
    int sent = 0;
    for (int ms = 1; sent < total; ++ms) {
      const int due = std::min(total, static_cast<int>(static_cast<int64_t>(rate) * ms / 1000));
      for (; sent < due; ++sent) {
        timing.put[static_cast<size_t>(sent + 1)] = Clock::now();
        Offer(man, texts[static_cast<size_t>(sent)]);
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
    }
    while (timing.handled.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ReportDelays(state, "RTMain, 1,000 calls", rate, std::vector<int64_t>(timing.delayNs.begin() + 1, timing.delayNs.end()));
}

// The peer of the figures above: the same paced offer to a bare thread that takes each item from
// a mutex-and-condition queue and does nothing else. Its percentiles are the share of the machine
// (thread wake-ups, other load) in the delays.
void BM_BareQueueDelaySteady(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  constexpr int kSeconds = 3;
  const int total = rate * kSeconds;
  std::vector<Clock::time_point> put(static_cast<size_t>(total));
  std::vector<int64_t> delay(static_cast<size_t>(total));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> q;
    std::thread taker([&] {
      for (int taken = 0; taken < total; ++taken) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return !q.empty(); });
        const int i = q.front();
        q.pop_front();
        g.unlock();
        delay[static_cast<size_t>(i)] =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - put[static_cast<size_t>(i)]).count();
      }
    });
    const auto start = Clock::now();
    int sent = 0;
    for (int ms = 1; sent < total; ++ms) {
      const int due = std::min(total, static_cast<int>(static_cast<int64_t>(rate) * ms / 1000));
      for (; sent < due; ++sent) {
        put[static_cast<size_t>(sent)] = Clock::now();
        {
          std::lock_guard<std::mutex> g(mu);
          q.push_back(sent);
        }
        cv.notify_one();
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
    }
    taker.join();
  }
  ReportDelays(state, "bare queue", rate, delay);
}

}  // namespace

BENCHMARK(BM_RTMainDelaySteady)->Arg(1000)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareQueueDelaySteady)->Arg(1000)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
