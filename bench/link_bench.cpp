// Link packets encoded and decoded per second, and events per second through a loopback link to
// the simulated server, with the trace writing its general file and with it off.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "casocket.h"
#include "link_packet.h"
#include "link_sim_server.h"
#include "trace.h"
#include "vexa_link.h"

using namespace vexacom;

namespace {

// One parameter of each kind the list holds here (an int, two strings and a 508-byte block of
// 0x42), shared by the encode and decode benchmarks so both handle the same payload.
CLinkParamList SampleParams() {
  CLinkParamList l;
  l.AddInt(0, 3);
  l.AddString(1, "201");
  l.AddString(2, "a typical text parameter");
  std::vector<uint8_t> block(508, 0x42);
  l.AddBlock(3, static_cast<int32_t>(block.size()), block.data());
  return l;
}

void BM_EncodePacket(benchmark::State& state) {
  const CLinkParamList params = SampleParams();
  std::vector<uint8_t> out(65500);
  // A fresh parser each iteration, so the figure covers building the payload as well as dumping it
  // into the reused 65500-byte buffer.
  for (auto _ : state) {
    CALinkParser parser;
    parser.AddPayload(1, 0, 1, 1016, &params);
    benchmark::DoNotOptimize(parser.DumpPacket(static_cast<int32_t>(out.size()), out.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePacket);

void BM_DecodePacket(benchmark::State& state) {
  const CLinkParamList params = SampleParams();
  CALinkParser builder;
  builder.AddPayload(1, 0, 3, 5001, &params);
  // The packet is built and dumped once before the loop, so each iteration times only LoadPacket,
  // GetPayload and Parse.
  std::vector<uint8_t> bytes(builder.UsedLength() + 4);
  builder.DumpPacket(static_cast<int32_t>(bytes.size()), bytes.data());
  CLinkParamList out;
  for (auto _ : state) {
    CALinkParser parser;
    parser.LoadPacket(static_cast<int32_t>(bytes.size()), bytes.data());
    LinkPayload p;
    parser.GetPayload(&p);
    benchmark::DoNotOptimize(out.Parse(p.DataLength(), p.data.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePacket);

void BM_EventsThroughTheLink(benchmark::State& state) {
  // Arg(0) runs with the trace off and Arg(1) with it writing, at level 2, into a per-process
  // directory that is removed at the end.
  const bool traceOn = state.range(0) != 0;
  const auto dir = std::filesystem::temp_directory_path() / ("vx_link_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  TheTrace().Init(nullptr, 0);
  TheTrace().SetTraceProperty(0xFF, traceOn ? 2 : 0, dir.c_str(), "VexaComLib", 1 << 30, 16);

  linksim::LinkSimServer server;
  server.Start();
  CASocket socket(5000);
  socket.Create(2, ("127.0.0.1:" + std::to_string(server.Port())).c_str(), CASocket::kModeClient);
  socket.Open();
  CVexaLink link(65535, 65535, 256);
  link.Start(&socket);
  // Waits for the link's connection so the first batch is not sent before anyone listens.
  server.WaitForConnections(1, 5000);
  std::vector<linksim::SimRecord> batch;
  for (int i = 0; i < 20; ++i)
    batch.push_back(
        linksim::MakeEvent(5003, i, {linksim::SimParam::Int(1, 2), linksim::SimParam::Text(3, "301")}));
  CLinkParamList params;
  int32_t location, seq, code;
  // Each iteration sends the 20 events and takes all 20 back, waiting on the semaphore before each
  // GetEvent, so one iteration is a full round trip of 20 items.
  for (auto _ : state) {
    server.SendRecords(batch);
    for (int i = 0; i < 20; ++i) {
      link.EventSemaphore().Wait(5000);
      link.GetEvent(&location, &seq, &code, &params);
    }
  }
  state.SetItemsProcessed(state.iterations() * 20);
  socket.Close();
  // The trace is turned off before its directory is removed.
  TheTrace().SetTraceProperty(0xFF, 0, "", "VexaComLib", 1048576, 16);
  std::filesystem::remove_all(dir);
}
// The loop mostly waits on the semaphore, so wall time is measured rather than this thread's CPU
// time.
BENCHMARK(BM_EventsThroughTheLink)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
