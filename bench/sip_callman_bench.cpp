// Messages per second through "RTMain" (take, parse, route to the call) and the time a message
// waits in the packet queue, with 100, 1,000 and 5,000 live calls. Every message belongs to the
// call allocated last, so each lookup walks the whole call list.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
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
};

class BenchCall : public CSipCall {
 public:
  explicit BenchCall(Timing& t) : CSipCall(nullptr), t_(t) {}
  int32_t HandleEvent(CSipEvt* msg, CSipCallManager*) override {
    const size_t i = msg->m_CSeq;
    if (i < t_.put.size()) {
      t_.waitNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t_.put[i]).count();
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

void BM_RouteThroughRTMain(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  constexpr int kBatch = 2000;
  SetSipTraceFlag(0);
  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = 0;
  s.port1 = 0;
  Timing timing;
  timing.put.resize(kBatch + 1);
  BenchManager man(s, timing);
  if (man.Init() != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  CSipCall* last = nullptr;
  for (int i = 0; i < calls; ++i) {
    man.AllocateCall(&last, nullptr);
    CAAutoLock g(last);
    last->m_Call_ID = ("bench-" + std::to_string(i)).c_str();
    last->m_RemoteTag = "rt";
    last->m_bRemoteTagSet = 1;
    last->PublishIds();
  }
  std::vector<std::string> texts;
  for (int i = 1; i <= kBatch; ++i) {
    texts.push_back(
        "INFO sip:200@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK-b\r\n"
        "From: <sip:100@192.0.2.5>;tag=rt\r\nTo: <sip:200@192.0.2.1>;tag=lt\r\nCall-ID: bench-" +
        std::to_string(calls - 1) + "\r\nCSeq: " + std::to_string(i) + " INFO\r\nContent-Length: 0\r\n\r\n");
  }
  int64_t messages = 0;
  for (auto _ : state) {
    timing.handled = 0;
    timing.waitNs = 0;
    for (int i = 1; i <= kBatch; ++i) {
      auto* pkt = new SipPacket;
      pkt->socketIndex = 0;
      pkt->peerAddr = inet_addr("192.0.2.5");
      pkt->peerPort = htons(5060);
      pkt->text = texts[static_cast<size_t>(i - 1)].c_str();
      pkt->Stamp();
      timing.put[static_cast<size_t>(i)] = Clock::now();
      if (man.PacketQueue().Put(pkt, 0) != 0) delete pkt;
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
