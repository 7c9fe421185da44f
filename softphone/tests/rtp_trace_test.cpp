// The RTP statistics trace on a virtual clock against fake figures: the start line and the zero
// statistics, the period (RtpTrace, 0 meaning 5000), deltas that restart with each start, the
// codec name without terminator, and nothing at all with the trace flag off.
#include "RtpTrace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "ARegistry.h"
#include "CantivoSettings.h"
#include "media_testlib.h"
#include "softphone_fakes.h"
#include "temp_registry.h"
#include "virtual_time.h"

namespace {

using mediatest::WaitFor;

// Stands in for the statistics source. It reports nothing until Set supplies counters. A mutex
// guards its state because the trace's timer thread reads it while the test thread sets and checks
// it.
class FakeFigures final : public cantivo::IRtpStatsSource {
 public:
  bool ReadStats(RtpCounters* out) override {
    std::lock_guard<std::mutex> lock(mu);
    ++reads;
    // The read is counted before the availability check, so a tick that finds no figures still
    // shows up in Reads.
    if (!available) return false;
    *out = counters;
    return true;
  }
  void Set(const RtpCounters& c) {
    std::lock_guard<std::mutex> lock(mu);
    counters = c;
    available = true;
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(mu);
    return reads;
  }
  std::mutex mu;
  RtpCounters counters;
  bool available = false;
  int reads = 0;  // ticks that looked at the figures
};

// Only lost, discarded and jitter vary between ticks. The traffic counts stay fixed, so the
// expected log lines can spell them out.
RtpCounters Figures(uint32_t lost, uint32_t discarded, uint32_t jitter = 0) {
  RtpCounters c;
  c.packetsSent = 100;
  c.octetsSent = 24000;
  c.packetsReceived = 90;
  c.octetsReceived = 21600;
  c.jitter = jitter;
  c.lost = lost;
  c.discarded = discarded;
  return c;
}

cantivo::RtpTraceRecord Record(cantivo::IRtpStatsSource* source, const char* codec) {
  cantivo::RtpTraceRecord r;
  r.source = source;
  r.codecName = codec;
  r.localAddr = inet_addr("127.0.0.1");
  r.remoteAddr = inet_addr("10.1.2.3");
  r.localRtpPort = 30000;
  r.remoteRtpPort = 6000;
  return r;
}

// Copies sizeof p bytes out of the notification's payload into the typed struct instead of casting
// the buffer.
cantivo::RtpStatsPayload PayloadOf(const sCantivoNotify& n) {
  cantivo::RtpStatsPayload p;
  std::memcpy(&p, n.payload, sizeof p);
  return p;
}

class RtpTrace : public ::testing::Test {
 protected:
  // Every test starts with tracing on and a 1000 ms period in the temporary registry, so a tick
  // falls every 1000 virtual ms.
  RtpTrace() {
    cantivo::SetTraceFlag(1);
    RegSetDwordAt(HKEY_CURRENT_USER, cantivo::kSettingsKey, cantivo::kRtpTrace, 1000);
  }
  ~RtpTrace() override {
    // The trace is shut down in the body because the body runs before the members are destroyed.
    // No timer thread is left touching the clock or figures as they go away.
    cantivo::RtpTraceShutdown();
    cantivo::SetTraceFlag(0);
  }
  // Moves the clock until the host has `n` statistics.
  std::vector<sCantivoNotify> Until(size_t n) {
    // Moves only the virtual clock and returns every statistics notification so far, including the
    // start's.
    vxtest::AdvanceUntil(clock, [&] { return notes.OfCode(CANTIVO_NOTIFY_RTP).size() >= n; }, 100);
    return notes.OfCode(CANTIVO_NOTIFY_RTP);
  }
  std::string TraceLog() {
    std::ifstream f(cantivo::TraceFile(cantivo::kRtpTraceLogName));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  vxtest::TempRegistry registry;
  sptest::TempDataRoot data;
  platform::win::VirtualClock clock;
  // Declared after clock, so it is destroyed first and stops pointing at the clock before the
  // clock ends.
  platform::win::ScopedClock scoped{&clock};
  mediatest::Notifications notes;
  FakeFigures figures;
};

TEST_F(RtpTrace, StartsWithZeroStatisticsThenTicksWithDeltasThatRestartAtTheNextStart) {
  cantivo::RtpTraceStart(Record(&figures, "G711"));
  auto stats = notes.OfCode(CANTIVO_NOTIFY_RTP);
  ASSERT_EQ(stats.size(), 1u);
  cantivo::RtpStatsPayload p = PayloadOf(stats[0]);
  EXPECT_EQ(p.peerAddr, inet_addr("10.1.2.3"));
  // Apart from payload[0], the start notification's first ten payload elements are all zero.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(stats[0].payload[i], 0) << i;
  // The codec field is 8 chars: "G711" followed by four NULs.
  EXPECT_EQ(std::string(p.codec, 8), std::string("G711\0\0\0\0", 8));

  // The start set the baseline to zero. The first tick's deltas therefore equal the totals: lost
  // 5/5 and discarded 2/2. The test passes jitter 8 << 7 = 1024 and expects 8 ms.
  figures.Set(Figures(5, 2, 8 << 7));
  stats = Until(2);
  p = PayloadOf(stats[1]);
  EXPECT_EQ(p.lostDelta, 5u);
  EXPECT_EQ(p.lostTotal, 5u);
  EXPECT_EQ(p.discardedDelta, 2u);
  EXPECT_EQ(p.discardedTotal, 2u);
  EXPECT_EQ(p.packetsReceived, 90u);
  EXPECT_EQ(p.packetsSent, 100u);
  EXPECT_EQ(p.bytesSent, 24000u);
  EXPECT_EQ(p.bytesReceived, 21600u);
  EXPECT_EQ(p.jitterMs, 8.0f);
  // Lost goes 5 to 7, so the delta is 2 and the total 7. Discarded stays at 2, so its delta is 0.
  figures.Set(Figures(7, 2));
  stats = Until(3);
  EXPECT_EQ(PayloadOf(stats[2]).lostDelta, 2u);
  EXPECT_EQ(PayloadOf(stats[2]).lostTotal, 7u);
  EXPECT_EQ(PayloadOf(stats[2]).discardedDelta, 0u);

  cantivo::RtpTraceStop();
  EXPECT_FALSE(cantivo::RtpTraceRunning());
  // A new start sends zeros again (stats[3]). Its first tick then reports all 7 lost as the delta.
  cantivo::RtpTraceStart(Record(&figures, "G711"));
  stats = Until(5);
  EXPECT_EQ(PayloadOf(stats[3]).lostTotal, 0u);  // the start's zero statistics
  EXPECT_EQ(PayloadOf(stats[4]).lostDelta, 7u);  // counted from 0 again
  cantivo::RtpTraceStop();

  const std::string log = TraceLog();
  // The start line has a timestamp prefix and ends in CRLF.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d### Codec is G711, 127\.0\.0\.1:30000 <=> 10\.1\.2\.3:6000\r\n)")));
  EXPECT_NE(log.find("### Packet sent/recv[    0/    0], Byte sent/recv[     0/     0], Packet lost[ 0/  0], "
                     "Packet discarded[ 0/  0], Avg.Jitter[0]\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("### Packet sent/recv[  100/   90], Byte sent/recv[ 24000/ 21600], Packet lost[ 5/  5], "
                     "Packet discarded[ 2/  2], Avg.Jitter[8]\r\n"),
            std::string::npos);
}

TEST_F(RtpTrace, APeriodOf0Means5000AndTicksWithoutFiguresSayNothing) {
  // Written before the start, which is when the trace reads the period.
  RegSetDwordAt(HKEY_CURRENT_USER, cantivo::kSettingsKey, cantivo::kRtpTrace, 0);
  cantivo::RtpTraceStart(Record(&figures, "G729"));
  ASSERT_EQ(notes.OfCode(CANTIVO_NOTIFY_RTP).size(), 1u);
  clock.Advance(5000);  // a tick, but no jitter buffer yet: nothing is written or sent
  // The 5000 ms tick looks at the figures once, but with none available it sends nothing.
  ASSERT_TRUE(WaitFor([&] { return figures.Reads() == 1; })) << "the tick at 5000 ms";
  figures.Set(Figures(0, 0));
  clock.Advance(4999);
  // The clock is at 9999 ms here. Waiting until the timer thread is parked keeps the next two
  // checks from racing a tick.
  ASSERT_TRUE(WaitFor([&] { return clock.Waiters() > 0 && clock.Settled(); })) << "the timer waiting at 9999 ms";
  EXPECT_EQ(figures.Reads(), 1);
  EXPECT_EQ(notes.OfCode(CANTIVO_NOTIFY_RTP).size(), 1u);
  // Reaching 10000 ms fires the second tick, which now finds figures and sends.
  clock.Advance(1);
  EXPECT_TRUE(WaitFor([&] { return notes.OfCode(CANTIVO_NOTIFY_RTP).size() == 2; }));
}

TEST_F(RtpTrace, ACodecNameOfEightOrMoreReachesTheHostWithoutTerminator) {
  // The name has 13 chars, and only its first 8, "Unknown ", reach the payload.
  cantivo::RtpTraceStart(Record(&figures, "Unknown Codec"));
  const auto stats = notes.OfCode(CANTIVO_NOTIFY_RTP);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(std::string(PayloadOf(stats[0]).codec, 8), "Unknown ");
}

TEST_F(RtpTrace, WithTheTraceFlagOffThereIsNoLineAndNoNotification) {
  cantivo::SetTraceFlag(0);
  figures.Set(Figures(1, 1));
  cantivo::RtpTraceStart(Record(&figures, "G711"));
  EXPECT_FALSE(cantivo::RtpTraceRunning());
  clock.Advance(10000);
  // A real sleep gives any stray thread time to act before the checks for absence.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(notes.All().empty());
  EXPECT_FALSE(std::filesystem::exists(cantivo::TraceFile(cantivo::kRtpTraceLogName)));
}

}  // namespace
