// Real-time-monitor frames per second: decoded by the frame tracker and delivered as link events
// to a sink that drains the event queue, in process (in order, and with 5 % loss and reordering)
// and over loopback multicast through the link's receivers.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "casocket.h"
#include "link_sim_server.h"
#include "pkt_seq_id_mgr.h"
#include "sim_rtm.h"
#include "trace.h"
#include "udp_socket.h"
#include "vexa_link.h"

using namespace vexacom;

namespace {

// Two workgroup records of 112 bytes each, as a typical frame carries them.
std::vector<uint8_t> FrameData() {
  std::vector<uint8_t> d = linksim::RtmRecord(2, std::vector<uint8_t>(112, 7), 1, 5);
  const auto b = linksim::RtmRecord(2, std::vector<uint8_t>(112, 8), 2, 5);
  d.insert(d.end(), b.begin(), b.end());
  return d;
}

// Takes every queued event off the link, as the session's event thread does.
int64_t Drain(CVexaLink& link) {
  int64_t n = 0;
  CLinkParamList params;
  int32_t location, sequence, code;
  while (link.GetEvent(&location, &sequence, &code, &params) == LINK_OK) {
    link.EventSemaphore().TryTake();
    ++n;
  }
  return n;
}

void InProcess(benchmark::State& state, bool lossy) {
  const linksim::SimGuid guid{};
  const std::vector<uint8_t> data = FrameData();
  CVexaLink link(65535, 65535, 256);
  CPktSeqIDMgr tracker;
  std::vector<uint8_t> out(kUdpDatagramMax);
  std::mt19937 rng(7);
  int32_t id = 16;
  int64_t frames = 0, events = 0;
  std::vector<std::vector<uint8_t>> window;
  for (auto _ : state) {
    // 20 frames per round: in order, or with one of them late (5 % reordering) and the held
    // frames delivered when it comes.
    window.clear();
    for (int k = 0; k < 20; ++k) {
      window.push_back(linksim::RtmFrame(id, guid, data));
      id = CPktSeqIDMgr::NextId(id);
    }
    if (lossy) std::swap(window[rng() % 19], window[19]);
    for (const auto& f : window) {
      int32_t room = static_cast<int32_t>(out.size());
      tracker.Process(out.data(), f.data(), &room, static_cast<int32_t>(f.size()));
      int32_t ids[64], count = 64;
      tracker.GetLostIds(ids, &count);
      link.QueueRtmRecords(out.data(), room);
    }
    frames += 20;
    events += Drain(link);
  }
  state.SetItemsProcessed(frames);
  state.counters["events"] = static_cast<double>(events);
}

void BM_RtmFramesInOrder(benchmark::State& state) { InProcess(state, false); }
BENCHMARK(BM_RtmFramesInOrder);
void BM_RtmFramesReordered(benchmark::State& state) { InProcess(state, true); }
BENCHMARK(BM_RtmFramesReordered);

// Frames sent by the simulated server over loopback multicast, received, ordered and queued by the
// link's receiver, and drained; the sender waits for each batch so that nothing overruns the
// socket's buffer.
void BM_RtmMulticastLoopback(benchmark::State& state) {
  linksim::LinkSimServer server;
  server.Start();
  CASocket socket(5000);
  socket.Create(2, ("127.0.0.1:" + std::to_string(server.Port())).c_str(), CASocket::kModeClient);
  socket.Open();
  auto link = std::make_unique<CVexaLink>(65535, 65535, 256);
  link->Start(&socket);
  const uint16_t port = linksim::FreeUdpPort();
  linksim::SimRtmMulticast sender("239.255.42.97", port);
  MulticastAddressRecord r{};
  r.nWorkgroupPort = port;
  r.nWorkgroupQueuePort = linksim::FreeUdpPort();
  r.nAgentPort = linksim::FreeUdpPort();
  std::strcpy(r.szGroup, "239.255.42.97");
  std::strcpy(r.szGuid, sender.GuidText().c_str());
  link->SetMulticastAddress(r);
  UdpRtmOptions o;
  o.interfaceAddress = "127.0.0.1";
  o.acceptedSender = htonl(INADDR_LOOPBACK);  // the sender's address
  link->SetUdpOptions(o);
  link->StartUdpReceivers();
  ::usleep(200000);
  const std::vector<uint8_t> data = FrameData();
  constexpr int kBatch = 64;
  int64_t frames = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) sender.SendData(data);
    int64_t got = 0;
    while (got < 2 * kBatch) {
      if (link->EventSemaphore().Wait(2000) != 0) break;
      CLinkParamList params;
      int32_t location, sequence, code;
      if (link->GetEvent(&location, &sequence, &code, &params) == LINK_OK) ++got;
    }
    if (got < 2 * kBatch) {
      state.SkipWithError("events lost");
      break;
    }
    frames += kBatch;
  }
  state.SetItemsProcessed(frames);
  link.reset();
  server.Stop();
}
BENCHMARK(BM_RtmMulticastLoopback)->UseRealTime();

}  // namespace
