// The RTP session on 127.0.0.1: crafted datagrams against its receive checks (source, version,
// size, SSRC, order, both wraps), the peer's RTCP decoded within its bounds, and what it sends
// (sequence from 1, one SSRC, the sender report every 2.5 s with the CNAME, the report block once
// something was received).
#include "RtpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "JitterBuffer.h"
#include "media_testlib.h"
#include "platform/win/clock.h"

namespace {

using mediatest::Bytes;
using mediatest::Loopback;
using mediatest::RtpBytes;
using mediatest::RtpFields;
using mediatest::UdpPeer;
using mediatest::WaitFor;

// Records the reports the session decodes.
class RecordingSession : public CRTPSession {
 public:
  struct Report {
    bool sender;
    uint32_t ssrc;
    std::vector<RtcpReportBlock> blocks;
  };
  void OnRxSenderReport(const RtcpSenderInfo& info, const RtcpReportBlock* blocks, int32_t count) override {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back({true, info.ssrc, std::vector<RtcpReportBlock>(blocks, blocks + count)});
  }
  void OnRxReceiverReport(uint32_t ssrc, const RtcpReportBlock* blocks, int32_t count) override {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back({false, ssrc, std::vector<RtcpReportBlock>(blocks, blocks + count)});
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<Report> reports;
};

// A session on its own two sockets, its peer on two more, all on 127.0.0.1.
struct Loopback4 {
  Loopback4() {
    session.SetAddresses(Loopback(), rtp.port(), rtcp.port(), Loopback(), peerRtp.port(), peerRtcp.port());
    session.SetSockets(rtp.fd(), rtcp.fd());
  }
  UdpPeer rtp, rtcp, peerRtp, peerRtcp;
  RecordingSession session;
};

// Receives on the session until stopped, keeping the sequence numbers of what it accepts.
class Collector {
 public:
  explicit Collector(CRTPSession& s) : session_(s) {
    thread_ = std::thread([this] {
      CRTPPacket p(2048);
      while (session_.ReceivePacket(p)) {
        std::lock_guard<std::mutex> lock(mu_);
        seqs_.push_back(p.GetSequenceNumber());
      }
    });
  }
  ~Collector() {
    session_.Stop();
    thread_.join();
  }
  std::vector<uint16_t> WaitFor(size_t n) {
    mediatest::WaitFor([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return seqs_.size() >= n;
    });
    std::lock_guard<std::mutex> lock(mu_);
    return seqs_;
  }

 private:
  CRTPSession& session_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint16_t> seqs_;
};

RtpFields Seq(int seq, uint32_t ssrc = 0x11223344) {
  RtpFields f;
  f.seq = static_cast<uint16_t>(seq);
  f.ts = 160u * static_cast<uint32_t>(seq);
  f.ssrc = ssrc;
  return f;
}

enum Sender { kPeer, kOtherHost, kOtherPort };  // the peer; 127.0.0.3; 127.0.0.1 from another port
struct Datagram {
  Bytes bytes;
  Sender from = kPeer;
};
Datagram D(const RtpFields& f, Sender from = kPeer) { return {RtpBytes(f), from}; }

TEST(RtpSession, CraftedDatagramTable) {
  RtpFields v1 = Seq(5);
  v1.version = 1;
  RtpFields cc15 = Seq(5);
  cc15.cc = 15;
  Bytes headerPastEnd = RtpBytes(cc15);
  headerPastEnd.resize(40);
  const uint32_t other = 0x55667788;
  struct Row {
    const char* name;
    std::vector<Datagram> in;
    std::vector<uint16_t> accepted;
    uint32_t outOfOrder;
    int32_t check = CRTPSession::kFromPeer;
  };
  const Row rows[] = {
      {"version 1 is skipped", {D(v1), D(Seq(1))}, {1}, 0},
      {"11 bytes are too small", {{Bytes(11, 0x80)}, D(Seq(1))}, {1}, 0},
      {"a CSRC count past the datagram's end", {{headerPastEnd}, D(Seq(1))}, {1}, 0},
      {"another SSRC is ignored for the whole session",
       {D(Seq(1)), D(Seq(2, other)), D(Seq(3, other)), D(Seq(2))}, {1, 2}, 0},
      {"a new SSRC in sequence from the peer while the old one stopped replaces it",
       {D(Seq(1)), D(Seq(2)), D(Seq(500, other)), D(Seq(501, other)), D(Seq(502, other)), D(Seq(503, other)),
        D(Seq(3))},
       {1, 2, 502, 503}, 0},
      {"a second stream interleaved with the first never replaces it",
       {D(Seq(1)), D(Seq(500, other)), D(Seq(2)), D(Seq(501, other)), D(Seq(3)), D(Seq(502, other)), D(Seq(4)),
        D(Seq(503, other))},
       {1, 2, 3, 4}, 0},
      {"a new SSRC out of sequence does not replace the stream",
       {D(Seq(1)), D(Seq(500, other)), D(Seq(502, other)), D(Seq(504, other)), D(Seq(2))}, {1, 2}, 0},
      {"relaxed to anyone (NAT): another host's run does not replace the stream",
       {D(Seq(1)), D(Seq(500, other), kOtherHost), D(Seq(501, other), kOtherHost), D(Seq(502, other), kOtherHost),
        D(Seq(2))},
       {1, 2}, 0, CRTPSession::kFromAnyone},
      {"a foreign sender neither injects nor takes the SSRC",
       {D(Seq(1, other), kOtherHost), D(Seq(7)), D(Seq(8, other), kOtherHost), D(Seq(8))}, {7, 8}, 0},
      {"the peer's address from another port is refused", {D(Seq(1, other), kOtherPort), D(Seq(7))}, {7}, 0},
      {"relaxed to the address: another port is taken", {D(Seq(1), kOtherPort), D(Seq(2))}, {1, 2}, 0,
       CRTPSession::kFromPeerAddress},
      {"relaxed to anyone (NAT): another host is taken", {D(Seq(1), kOtherHost), D(Seq(2))}, {1, 2}, 0,
       CRTPSession::kFromAnyone},
      {"in order, a gap, a late packet", {D(Seq(1)), D(Seq(2)), D(Seq(5)), D(Seq(4)), D(Seq(6))}, {1, 2, 5, 6}, 1},
      {"a duplicate is dropped as late", {D(Seq(1)), D(Seq(2)), D(Seq(2)), D(Seq(3))}, {1, 2, 3}, 1},
      {"a run of more than 10 late packets takes their numbering",
       {D(Seq(100)), D(Seq(50)), D(Seq(51)), D(Seq(52)), D(Seq(53)), D(Seq(54)), D(Seq(55)), D(Seq(56)),
        D(Seq(57)), D(Seq(58)), D(Seq(59)), D(Seq(60)), D(Seq(61))},
       {100, 61}, 11},
      {"65535 is followed by 0", {D(Seq(65534)), D(Seq(65535)), D(Seq(0)), D(Seq(1))}, {65534, 65535, 0, 1}, 0},
      {"a loss across the wrap is a gap", {D(Seq(65534)), D(Seq(1)), D(Seq(2))}, {65534, 1, 2}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Loopback4 net;
    net.session.SetSourceCheck(row.check);
    UdpPeer otherHost("127.0.0.3");
    UdpPeer otherPort;
    Collector collector(net.session);
    for (const Datagram& d : row.in) {
      UdpPeer& from = d.from == kOtherHost ? otherHost : d.from == kOtherPort ? otherPort : net.peerRtp;
      from.SendTo(d.bytes, net.rtp.port());
    }
    EXPECT_EQ(collector.WaitFor(row.accepted.size()), row.accepted);
    const RtpCounters c = net.session.Counters();
    EXPECT_EQ(c.packetsReceived, row.accepted.size());
    EXPECT_EQ(c.octetsReceived, 160u * row.accepted.size());
    EXPECT_EQ(net.session.OutOfOrderTotal(), row.outOfOrder);
  }
}

// Packets that arrive as their timestamps say have no interarrival jitter, across a step of the
// sender's timestamps too, back or forward: the packet that starts the new timeline restarts the
// reference. A packet held up on the way still counts, and so does the one right behind it.
TEST(RtpSession, ATimestampStepDoesNotFeedTheJitter) {
  using Gaps = std::vector<uint64_t>;
  const Gaps onTime{20, 20, 20, 20, 20};
  const struct {
    const char* name;
    uint32_t step;  // added to the timestamps from the fourth packet on
    Gaps gaps;      // ms between the arrivals
    uint32_t jitter;
  } rows[] = {
      {"three seconds back", 0u - 24000u, onTime, 0},
      {"one second forward", 8000u, onTime, 0},
      {"2^30 forward", 1u << 30, onTime, 0},
      {"2^31 forward", 1u << 31, onTime, 0},
      // |D| of 800 then 160 (in 1/8 ms), each taken in as jitter += |D| - (jitter + 8) / 16.
      {"the fourth packet 100 ms late, the fifth right behind it", 0, {20, 20, 120, 0, 20}, 853},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::win::VirtualClock clock;
    platform::win::ScopedClock scoped(&clock);
    Loopback4 net;
    Collector collector(net.session);
    for (int k = 1; k <= 6; ++k) {
      RtpFields f = Seq(k);
      if (k > 3) f.ts += row.step;
      net.peerRtp.SendTo(RtpBytes(f), net.rtp.port());
      ASSERT_EQ(collector.WaitFor(static_cast<size_t>(k)).size(), static_cast<size_t>(k));
      if (k < 6) clock.Advance(row.gaps[static_cast<size_t>(k - 1)]);
    }
    EXPECT_EQ(net.session.Counters().jitter, row.jitter);
  }
}

// With a jitter buffer the session passes packets that arrive out of order on to it, which puts
// them back in order: every packet is played. The virtual clock stands still, so only arrivals
// move the playout on, however the threads are scheduled.
TEST(RtpSession, OutOfOrderPacketsReachTheJitterBufferAndPlayInOrder) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  Loopback4 net;
  net.session.SetJitterBuffer(240, 3);
  for (int k = 1; k < 21; k += 2) {
    net.peerRtp.SendTo(RtpBytes(Seq(k + 1)), net.rtp.port());
    net.peerRtp.SendTo(RtpBytes(Seq(k)), net.rtp.port());
  }
  net.peerRtp.SendTo(RtpBytes(Seq(21)), net.rtp.port());
  std::vector<uint16_t> played;
  CRTPPacket p(2048);
  while (played.empty() || played.back() != 21) {
    ASSERT_TRUE(net.session.Receive(0, p));
    if (p.GetPayloadLength() > 0) played.push_back(p.GetSequenceNumber());
    ASSERT_LE(played.size(), 21u);
  }
  std::vector<uint16_t> all(21);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i + 1);
  EXPECT_EQ(played, all);
  EXPECT_EQ(net.session.OutOfOrderTotal(), 10u);
  EXPECT_EQ(net.session.JitterBuffer()->Lost(), 0u);
  EXPECT_EQ(net.session.JitterBuffer()->DiscardedTotal(), 0u);
  net.session.Stop();
  net.session.SetJitterBuffer(0, 0);  // its thread ends before the session is taken apart
}

TEST(RtpSession, ReceptionOutlivesAnUnreachablePortAndEndsAtStop) {
  Loopback4 net;
  {
    UdpPeer gone;
    net.session.SetAddresses(Loopback(), net.rtp.port(), net.rtcp.port(), Loopback(), gone.port(),
                             net.peerRtcp.port());
  }
  // The peer's RTP now comes from another port than the one sent to: its address is enough.
  net.session.SetSourceCheck(CRTPSession::kFromPeerAddress);
  // The send finds no listener (the port is closed by now); the session keeps receiving.
  CRTPPacket out(160);
  EXPECT_TRUE(net.session.SendData(out));
  Collector collector(net.session);
  net.peerRtp.SendTo(RtpBytes(Seq(1)), net.rtp.port());
  EXPECT_EQ(collector.WaitFor(1), std::vector<uint16_t>{1});
}

// ---------------------------------------------------------------------------------------------
// RTCP received

Bytes Rtcp(int type, int count, const Bytes& body, int lengthWords = -1) {
  Bytes b(4 + body.size(), 0);
  b[0] = static_cast<uint8_t>(0x80 | count);
  b[1] = static_cast<uint8_t>(type);
  WriteBe16(&b[2], static_cast<uint16_t>(lengthWords >= 0 ? lengthWords : static_cast<int>(body.size() / 4)));
  std::copy(body.begin(), body.end(), b.begin() + 4);
  return b;
}
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    b.resize(b.size() + 4);
    WriteBe32(&b[b.size() - 4], w);
  }
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RtpSession, ControlPacketsAreDecodedWithinTheirBounds) {
  const Bytes info = Words({0xAAAA0001, 3900000000u, 0, 1234, 10, 1600});
  const Bytes block = Words({0xBBBB0002, 0x05FFFFFE, 0x00010203, 77, 0, 0});
  const Bytes sdes = Rtcp(202, 1, Cat(Words({0xAAAA0001}), Bytes{1, 3, 'a', 'b', 'c', 0, 0, 0}));
  struct Row {
    const char* name;
    Bytes datagram;
    Sender from;
    std::vector<std::pair<bool, int>> reports;  // sender?, blocks
  };
  const Row rows[] = {
      {"a sender report with one block", Rtcp(200, 1, Cat(info, block)), kPeer, {{true, 1}}},
      {"a sender report without blocks logs nothing", Rtcp(200, 0, info), kPeer, {}},
      {"a sender report shorter than its sender information", Rtcp(200, 1, Words({1, 2, 3})), kPeer, {}},
      {"more report blocks counted than there are", Rtcp(200, 3, Cat(info, block)), kPeer, {{true, 1}}},
      {"a receiver report with one of two blocks", Rtcp(201, 2, Cat(Words({0xAAAA0001}), block)), kPeer,
       {{false, 1}}},
      {"a receiver report with count 0", Rtcp(201, 0, Words({0xAAAA0001})), kPeer, {}},
      {"a compound of report and description, then a receiver report",
       Cat(Cat(Rtcp(200, 1, Cat(info, block)), sdes), Rtcp(201, 1, Cat(Words({1}), block))), kPeer,
       {{true, 1}, {false, 1}}},
      {"a length past the datagram ends the walk", Rtcp(200, 1, Cat(info, block), 40), kPeer, {}},
      {"a report from another host is ignored", Rtcp(200, 1, Cat(info, block)), kOtherHost, {}},
      {"a report from another port of the peer is ignored", Rtcp(200, 1, Cat(info, block)), kOtherPort, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSession s;
    s.SetAddresses(Loopback(), 30000, 30001, Loopback(), 40000, 40001);
    s.HandleControl(row.datagram.data(), static_cast<int32_t>(row.datagram.size()),
                    row.from == kOtherHost ? Loopback("127.0.0.3") : Loopback(),
                    htons(row.from == kOtherPort ? 40003 : 40001));
    std::vector<std::pair<bool, int>> got;
    for (const auto& r : s.Reports()) got.emplace_back(r.sender, static_cast<int>(r.blocks.size()));
    EXPECT_EQ(got, row.reports);
  }
  RecordingSession s;
  s.SetAddresses(Loopback(), 30000, 30001, Loopback(), 40000, 40001);
  const Bytes one = Rtcp(200, 1, Cat(info, block));
  s.HandleControl(one.data(), static_cast<int32_t>(one.size()), Loopback(), htons(40001));
  const auto reports = s.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const RtcpReportBlock& b = reports[0].blocks[0];
  EXPECT_EQ(b.ssrc, 0xBBBB0002u);
  EXPECT_EQ(b.fractionLost, 5);
  EXPECT_EQ(b.cumulativeLost, -2);
  EXPECT_EQ(b.highestSequence, 0x00010203u);
  EXPECT_EQ(b.jitter, 77u);
}

TEST(RtpSession, ControlPacketsArriveThroughTheReceiveLoop) {
  Loopback4 net;
  Collector collector(net.session);
  const Bytes sr = Rtcp(200, 1, Cat(Words({1, 3900000000u, 0, 1, 1, 1}), Words({2, 0, 5, 0, 0, 0})));
  net.peerRtcp.SendTo(sr, net.rtcp.port());
  EXPECT_TRUE(WaitFor([&] { return net.session.Reports().size() == 1; }));
}

// ---------------------------------------------------------------------------------------------
// Sending

TEST(RtpSession, SendsFromSequenceOneWithOneSsrcAndAReportEvery2500Ms) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CRTPSession::ForgetLastReport();
  Loopback4 net;
  CRTPPacket packet(160);
  packet.SetPayloadType(0);
  auto sendOne = [&](uint32_t ts) {
    packet.SetTimestamp(ts);
    packet.SetPayloadLength(160);
    EXPECT_TRUE(net.session.SendData(packet));
    return net.peerRtp.Receive();
  };
  // The first packet: sequence 1, and a report goes with it (none was sent before), without a
  // report block since nothing was received.
  Bytes first = sendOne(240);
  ASSERT_EQ(first.size(), 172u);
  EXPECT_EQ(first[0], 0x80);
  EXPECT_EQ(first[1], 0);
  EXPECT_EQ(ReadBe16(&first[2]), 1);
  EXPECT_EQ(ReadBe32(&first[4]), 240u);
  const uint32_t ssrc = ReadBe32(&first[8]);
  EXPECT_EQ(ssrc, net.session.Ssrc());
  Bytes report = net.peerRtcp.Receive();
  ASSERT_EQ(report.size(), 28u + 28u);
  EXPECT_EQ(report[0], 0x80);  // count 0
  EXPECT_EQ(report[1], 200);
  EXPECT_EQ(ReadBe16(&report[2]), 6);
  EXPECT_EQ(ReadBe32(&report[4]), ssrc);
  EXPECT_EQ(ReadBe32(&report[16]), 240u);  // the RTP timestamp of the last packet
  EXPECT_EQ(ReadBe32(&report[20]), 1u);    // packets
  EXPECT_EQ(ReadBe32(&report[24]), 160u);  // octets
  EXPECT_EQ(report[28], 0x81);
  EXPECT_EQ(report[29], 202);
  EXPECT_EQ(ReadBe16(&report[30]), 6);
  EXPECT_EQ(ReadBe32(&report[32]), ssrc);
  EXPECT_EQ(report[36], 1);
  EXPECT_EQ(report[37], 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&report[38]), 16), "Norvane CANTIVO6");
  EXPECT_EQ(report[54], 0);

  // Something arrives: the next report has a block for it.
  CRTPPacket in(2048);
  for (int seq : {7, 8, 9}) {
    const Bytes b = RtpBytes(Seq(seq, 0xCAFE0001));
    std::memcpy(in.Buffer(), b.data(), b.size());
    ASSERT_TRUE(net.session.AcceptData(in, static_cast<int32_t>(b.size()), Loopback(), htons(net.peerRtp.port())));
  }
  clock.Advance(2499);
  Bytes second = sendOne(480);
  EXPECT_EQ(ReadBe16(&second[2]), 2);
  EXPECT_EQ(ReadBe32(&second[8]), ssrc);
  EXPECT_TRUE(net.peerRtcp.Receive(100).empty());
  clock.Advance(1);
  Bytes third = sendOne(720);
  EXPECT_EQ(ReadBe16(&third[2]), 3);
  report = net.peerRtcp.Receive();
  ASSERT_EQ(report.size(), 52u + 28u);
  EXPECT_EQ(report[0], 0x81);
  EXPECT_EQ(ReadBe16(&report[2]), 12);
  EXPECT_EQ(ReadBe32(&report[28]), 0xCAFE0001u);
  EXPECT_EQ(ReadBe32(&report[32]), 0u);  // fraction and cumulative lost: always 0
  EXPECT_EQ(ReadBe32(&report[36]), 9u);  // the highest sequence received
  EXPECT_EQ(report[53], 202);
}

}  // namespace
