// The multicast real-time-monitor receivers against the simulated PBX: its link server answers the
// lost-frame requests, its multicast sender sends on the loopback interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "casocket.h"
#include "link_sim_server.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "sim_rtm.h"
#include "udp_socket.h"
#include "vexa_link.h"

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::RtmRecord;
using linksim::SimRecord;
using linksim::SimRtmMulticast;

namespace {

// Multicast group used both by the simulated sender and in the address record handed to the link;
// 239/8 is the administratively scoped IPv4 multicast range.
const char kGroup[] = "239.255.42.99";

// inet_pton stores the address in network byte order, which is how acceptedSender keeps it. Text
// that does not parse leaves `a` zeroed, so acceptedSender becomes 0, and the socket test below
// shows that such a socket refuses every sender unless anySender is set.
UdpRtmOptions LoopbackOptions(const char* sender = "127.0.0.1") {
  UdpRtmOptions o;
  o.interfaceAddress = "127.0.0.1";
  in_addr a{};
  ::inet_pton(AF_INET, sender, &a);
  o.acceptedSender = a.s_addr;
  return o;
}

// A record whose body is `n` bytes of `fill`, sequence id `seq`.
std::vector<uint8_t> Record(int32_t seq, int32_t dataType = 2, size_t n = 12, uint8_t fill = 0x5A) {
  // The trailing 7 becomes the event location that NextEvent expects on every event.
  return RtmRecord(dataType, std::vector<uint8_t>(n, fill), seq, 7);
}

// Sends `datagram` from 127.0.0.1 to 127.0.0.1:`port`; false when it did not go whole.
bool SendDatagram(uint16_t port, const std::vector<uint8_t>& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A UDP sendto either sends the whole datagram or fails with -1, and both kinds of short result
  // make this return false.
  const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  return sent == static_cast<ssize_t>(datagram.size());
}

// Fixture: a simulated link server whose script answers lost-frame requests through the multicast
// sender, a client CASocket connected to it, and a CVexaLink started on that socket. The server
// and its script exist before the link connects, so the link's first request is already answered.
class UdpRtmE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start reports success with a nonzero value, and its port is read back for the client address
    // below.
    ASSERT_NE(server_.Start(), 0);
    // The multicast sender sends to port_, and each test decides which receiver gets the stream by
    // putting port_ in one of the three port slots of the address record.
    port_ = linksim::FreeUdpPort();
    sender_ = std::make_unique<SimRtmMulticast>(kGroup, port_);
    ASSERT_TRUE(sender_->Ok());
    // For each lost-frame request the sender resends and returns the frame ids it answered; they
    // are stored under mu_ because the test reads requested_ under the same lock. The empty vector
    // means the server sends no reply records.
    server_.SetScript([this](const SimRecord& c) {
      if (c.code == linksim::kSimReqMcPacket) {
        std::lock_guard<std::mutex> g(mu_);
        requested_.push_back(sender_->AnswerRequest(c));
      }
      return std::vector<SimRecord>{};
    });
    socket_ = std::make_unique<CASocket>(5000);
    ASSERT_EQ(socket_->Create(2, ("127.0.0.1:" + std::to_string(server_.Port())).c_str(), CASocket::kModeClient), 0);
    ASSERT_EQ(socket_->Open(), 0);
    // The link keeps a raw pointer to the socket, so TearDown resets the link before the socket.
    link_ = std::make_unique<CVexaLink>(65535, 65535, 256);
    ASSERT_EQ(link_->Start(socket_.get()), 0);
    // Waits for the link's TCP connection so that the lost-frame requests have somewhere to go
    // before any frame is sent.
    ASSERT_TRUE(server_.WaitForConnections(1, 5000));
  }
  void TearDown() override {
    // Order matters: the link is destroyed first because it uses socket_; the server stops last
    // because the socket is connected to it.
    link_.reset();
    socket_.reset();
    server_.Stop();
  }
  // The group and the sender's GUID text are copied in, so the receivers join the group and take
  // that sender's stream; the three ports choose which receiver listens where.
  MulticastAddressRecord Address(uint16_t wg, uint16_t q, uint16_t agent) {
    MulticastAddressRecord r{};
    r.nWorkgroupPort = wg;
    r.nWorkgroupQueuePort = q;
    r.nAgentPort = agent;
    std::strcpy(r.szGroup, kGroup);
    std::strcpy(r.szGuid, sender_->GuidText().c_str());
    return r;
  }
  // Waits until the three receivers have joined the group, before a frame is sent to them.
  void WaitUntilJoined() {
    // Polls every millisecond on the platform clock, for at most 10 s.
    const uint64_t deadline = platform::win::DeadlineAfter(10000);
    while (link_->JoinedUdpReceivers() < 3 && platform::win::CurrentClock().NowMs() < deadline)
      platform::win::CurrentClock().SleepMs(1);
    // A failure here is fatal, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the
    // test.
    ASSERT_EQ(3, link_->JoinedUdpReceivers()) << "the three receivers joined the group";
  }
  // Takes the next event within `ms`; its sequence id, or -1.
  int32_t NextEvent(uint32_t ms, int32_t* dataType = nullptr, std::vector<uint8_t>* body = nullptr) {
    // Each event released the semaphore once; Wait takes that count and GetEvent then removes the
    // event itself.
    if (link_->EventSemaphore().Wait(ms) != WAIT_OBJECT_0) return -1;
    int32_t location = 0, seq = 0, code = 0;
    CLinkParamList params;
    if (link_->GetEvent(&location, &seq, &code, &params) != 0) return -1;
    // Every monitor record arrives as event code 5016, with the location carried in the record (7
    // from Record).
    EXPECT_EQ(5016, code);
    EXPECT_EQ(7, location);
    params.Rewind();
    int32_t id, type, size;
    const uint8_t* d;
    // Parameter 0 holds the 4-byte data type and parameter 1 the body. A body is copied only when
    // it has at least its 8-byte prefix, {int32 0, int32 n}, which the first test checks.
    while (params.Next(&id, &type, &size, &d) == 0) {
      if (id == 0 && dataType) std::memcpy(dataType, d, 4);
      if (id == 1 && body && size >= 8) body->assign(d, d + size);
    }
    return seq;
  }

  LinkSimServer server_;
  uint16_t port_ = 0;
  std::unique_ptr<SimRtmMulticast> sender_;
  std::unique_ptr<CASocket> socket_;
  std::unique_ptr<CVexaLink> link_;
  std::mutex mu_;
  // One vector of resent frame ids for each lost-frame request the server received.
  std::vector<std::vector<int32_t>> requested_;
};

TEST_F(UdpRtmE2E, LostFrameIsRequestedAndDeliveredInOrder) {
  // The workgroup port gets port_, so the workgroup receiver takes the stream; the other two ports
  // are unused free ports.
  link_->SetMulticastAddress(Address(port_, linksim::FreeUdpPort(), linksim::FreeUdpPort()));
  link_->SetUdpOptions(LoopbackOptions());
  ASSERT_EQ(1, link_->StartUdpReceivers());
  ASSERT_NO_FATAL_FAILURE(WaitUntilJoined());
  // The sender numbers frames from 16 here: frame 16 carries records 1 and 2, frame 17 (dropped)
  // carries record 3, frame 18 carries record 4.
  sender_->Lose({17});
  // Two records in the first frame, one in each of the next two.
  std::vector<uint8_t> first = Record(1);
  const auto second = Record(2, 2, 30, 0x11);
  first.insert(first.end(), second.begin(), second.end());
  // SendData returns the frame id it used, which is why 16, 17 and 18 are expected.
  EXPECT_EQ(16, sender_->SendData(first));
  EXPECT_EQ(17, sender_->SendData(Record(3)));
  EXPECT_EQ(18, sender_->SendData(Record(4)));
  int32_t type = 0;
  std::vector<uint8_t> body;
  // Record 1 has a 12-byte body, so the event body is 8 + 12 = 20 bytes and byte 4 is the low byte
  // of n, which is 12.
  EXPECT_EQ(1, NextEvent(5000, &type, &body));
  EXPECT_EQ(2, type);
  ASSERT_EQ(20u, body.size());  // {int32 0, int32 n, body}
  EXPECT_EQ(12, body[4]);
  EXPECT_EQ(2, NextEvent(5000, nullptr, &body));
  // Byte 8 is the first body byte of record 2, which was filled with 0x11.
  EXPECT_EQ(0x11, body[8]);
  // Record 3 comes before record 4 even though frame 18 arrived first, because frame 18 is held
  // until frame 17 is recovered.
  EXPECT_EQ(3, NextEvent(5000));  // asked for again and recovered
  EXPECT_EQ(4, NextEvent(5000));
  std::lock_guard<std::mutex> g(mu_);
  ASSERT_EQ(1u, requested_.size());
  // Exactly one request was made, and it asked only for frame 17.
  EXPECT_EQ(std::vector<int32_t>{17}, requested_[0]);
  SimRecord request;
  ASSERT_TRUE(server_.WaitForCommand(linksim::kSimReqMcPacket, 1000, &request));
  ASSERT_EQ(2u, request.params.size());
  // The request the link sent has two parameters: the receiver's port, then the missing frame id.
  EXPECT_EQ(port_, request.params[0].AsInt());  // {0 port, 1 id}
}

TEST_F(UdpRtmE2E, ReorderedFramesAreDeliveredInOrder) {
  link_->SetMulticastAddress(Address(port_, linksim::FreeUdpPort(), linksim::FreeUdpPort()));
  link_->SetUdpOptions(LoopbackOptions());
  ASSERT_EQ(1, link_->StartUdpReceivers());
  ASSERT_NO_FATAL_FAILURE(WaitUntilJoined());
  sender_->SendData(Record(1));
  // Records 2 to 4 go out as separate frames in the order given by the index list, and the
  // receiver holds each early frame until its gap is filled.
  sender_->SendDataReordered({Record(2), Record(3), Record(4)}, {2, 0, 1});
  for (int32_t seq = 1; seq <= 4; ++seq) EXPECT_EQ(seq, NextEvent(5000));
}

TEST_F(UdpRtmE2E, QueuedCallsAreUnpackedBeforeTheyAreQueued) {
  // Putting port_ in the queue slot makes the workgroup-queue receiver take the stream, and that
  // receiver unpacks queued-call blocks.
  const uint16_t queuePort = port_;
  link_->SetMulticastAddress(Address(linksim::FreeUdpPort(), queuePort, linksim::FreeUdpPort()));
  link_->SetUdpOptions(LoopbackOptions());
  ASSERT_EQ(1, link_->StartUdpReceivers());
  ASSERT_NO_FATAL_FAILURE(WaitUntilJoined());
  // Block of two compact calls; the second has an empty last field.
  const auto block = linksim::CompactQueueBlock(55, {{901, "5551234", "Ann", "800"}, {902, "5559876", "Bob", ""}});
  sender_->SendData(RtmRecord(64, block, 1, 7));
  int32_t type = 0;
  std::vector<uint8_t> body;
  ASSERT_EQ(1, NextEvent(5000, &type, &body));
  EXPECT_EQ(64, type);
  // After unpacking, the body is the 8-byte prefix, a 20-byte block head, and two fixed 163-byte
  // entries, so the second entry starts at 8 + 20 + 163.
  ASSERT_EQ(8u + 20 + 2 * 163, body.size());
  QueuedCallEntry e;
  std::memcpy(&e, body.data() + 8 + 20 + 163, sizeof e);
  EXPECT_EQ(902, e.nCallSession);
  EXPECT_STREQ("5559876", e.szCallerId);
  EXPECT_STREQ("Bob", e.szCallerName);
}

TEST_F(UdpRtmE2E, ReceiversEndAfterOneSilentWait) {
  link_->SetMulticastAddress(Address(port_, linksim::FreeUdpPort(), linksim::FreeUdpPort()));
  link_->SetUdpOptions(LoopbackOptions());
  // With a 300 ms wait and no frames at all, each receiver ends after its first silent wait; no
  // join wait is needed.
  link_->SetUdpWaitMs(300);
  ASSERT_EQ(1, link_->StartUdpReceivers());
  EXPECT_EQ(WAIT_OBJECT_0, link_->UdpStoppedEvent().Wait(5000));
  // Polls every 20 ms, up to 250 times (about 5 s), for the receiver threads to finish after the
  // stop event.
  for (int i = 0; i < 250 && link_->RunningUdpReceivers() > 0; ++i) platform::win::CurrentClock().SleepMs(20);
  EXPECT_EQ(0, link_->RunningUdpReceivers());
  EXPECT_EQ(0, link_->QueuedEvents());
}

TEST_F(UdpRtmE2E, FramesFromAnotherSenderAreRefused) {
  link_->SetMulticastAddress(Address(port_, linksim::FreeUdpPort(), linksim::FreeUdpPort()));
  link_->SetUdpOptions(LoopbackOptions("127.0.0.2"));  // the server is elsewhere
  ASSERT_EQ(1, link_->StartUdpReceivers());
  ASSERT_NO_FATAL_FAILURE(WaitUntilJoined());
  sender_->SendData(Record(1));
  // A refused frame queues nothing, so the 500 ms event wait times out.
  EXPECT_EQ(-1, NextEvent(500));
}

// Whose datagrams a socket takes: the server's only, nobody's while the server's address is not
// known, everybody's when asked. The frame comes from 127.0.0.1 to the socket's port.
TEST(UdpSocket, TakesDatagramsOnlyFromTheServer) {
  const auto address = [](const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
  };
  // The table pairs each sender or anySender setting with whether the loopback datagram is taken.
  struct Case {
    const char* what;
    uint32_t sender;
    bool any;
    bool taken;
  } cases[] = {
      {"the server", address("127.0.0.1"), false, true},
      {"another sender", address("127.0.0.2"), false, false},
      {"the server's address not known", 0, false, false},
      {"any sender", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdpRtmOptions o;
    o.interfaceAddress = "127.0.0.1";
    o.acceptedSender = c.sender;
    o.anySender = c.any;
    CAUdpSocket s(nullptr, o);
    const uint16_t port = linksim::FreeUdpPort();
    // An empty GUID of length 0 is passed, and the frame below uses the all-zero SimGuid.
    ASSERT_EQ(0, s.Init(port, kGroup, 13, 5, "", 0));
    // Frame 16 holds a single record, Record(1).
    const std::vector<uint8_t> frame = linksim::RtmFrame(16, linksim::SimGuid{}, Record(1));
    ASSERT_TRUE(SendDatagram(port, frame));
    std::vector<uint8_t> buffer(kUdpDatagramMax);
    int32_t length = kUdpDatagramMax;
    int32_t error = 0;
    // A refused datagram is already waiting when Receive starts: it ends the wait without data.
    const int result = s.Receive(buffer.data(), &length, c.taken ? 5000 : 300, &error, nullptr);
    if (c.taken) {
      EXPECT_EQ(0, result);
      // Receive strips a 24-byte frame header and returns only the record bytes.
      EXPECT_EQ(static_cast<int32_t>(frame.size()) - 24, length);
      EXPECT_EQ(0u, s.ForeignDatagrams());
    } else {
      EXPECT_EQ(UDP_ERR_TIMEOUT, result);
      EXPECT_EQ(0, length);
      // The refused datagram is counted as foreign, and Receive reports a timeout with length 0.
      EXPECT_EQ(1u, s.ForeignDatagrams());
    }
  }
}

// A record cut short at the end of its frame (it claims 68 bytes, the frame holds 36 of them) is
// dropped alone: the next frame's records are taken whole and in order, whether that frame comes
// in the same datagram or was held back waiting for the cut one. Plain and queued-call records.
TEST(UdpSocket, ARecordCutShortAtTheEndOfItsFrameIsDroppedAlone) {
  // Runs once for plain records of type 2 and once for queued-call records.
  for (const int32_t dataType : {2, kRtmKindQueuedCalls}) {
    SCOPED_TRACE(dataType);
    // A plain record is 28 + 40 = 68 bytes, its body filled with its seq; a queued-call record
    // carries one call whose session is the seq.
    const auto record = [dataType](int32_t seq) {
      return dataType == 2 ? Record(seq, 2, 40, static_cast<uint8_t>(seq))
                           : RtmRecord(dataType, linksim::CompactQueueBlock(9, {{seq, "5550", "N", ""}}), seq, 7);
    };
    const auto cut = [&](int32_t seq) {
      std::vector<uint8_t> r = record(seq);
      // Only the first 36 bytes are kept, and the length field still claims the whole record.
      r.resize(36);
      return r;
    };
    const auto frame = [](int32_t id, std::initializer_list<std::vector<uint8_t>> records) {
      std::vector<uint8_t> data;
      for (const auto& r : records) data.insert(data.end(), r.begin(), r.end());
      return linksim::RtmFrame(id, linksim::SimGuid{}, data);
    };
    // Frames 100 and 101 share one datagram.
    std::vector<uint8_t> both = frame(100, {record(1), cut(2)});
    const auto next = frame(101, {record(3), record(4)});
    both.insert(both.end(), next.begin(), next.end());
    const std::vector<uint8_t> datagrams[] = {
        both,                                 // [1, cut 2] [3, 4]
        frame(103, {record(7), record(8)}),  // held: 102 is missing
        frame(102, {record(5), cut(6)}),     // [5, cut 6], then the held [7, 8]
    };

    // The socket is never joined to a running link; each received buffer goes straight to a
    // separately built link's QueueRtmRecords, and the events are read back from it.
    CAUdpSocket s(nullptr, LoopbackOptions());
    const uint16_t port = linksim::FreeUdpPort();
    ASSERT_EQ(0, s.Init(port, kGroup, 13, 5, "", 0));
    CVexaLink link(64, 64, 64);
    std::vector<uint8_t> buffer(kUdpDatagramMax);
    for (const auto& d : datagrams) {
      ASSERT_TRUE(SendDatagram(port, d));
      int32_t length = kUdpDatagramMax;
      int32_t error = 0;
      // Every Receive must succeed, including the one for frame 103 that is held; the third
      // Receive returns frame 102's records followed by the held frame 103's records.
      ASSERT_EQ(0, s.Receive(buffer.data(), &length, 5000, &error, nullptr));
      link.QueueRtmRecords(buffer.data(), length);
    }
    std::vector<int32_t> taken;
    int32_t location = 0, seq = 0, code = 0;
    CLinkParamList params;
    while (link.GetEvent(&location, &seq, &code, &params) == 0) taken.push_back(seq);
    // Records 2 and 6 are gone; the records after each cut one still arrive, in frame order.
    EXPECT_EQ((std::vector<int32_t>{1, 3, 4, 5, 7, 8}), taken);
    // Frames 100 and 102 each had a cut record.
    EXPECT_EQ(2u, s.Tracker().CutFrames());
  }
}

TEST(UdpSocket, InitRefusesBadArguments) {
  CAUdpSocket s(nullptr, LoopbackOptions());
  const char guid[] = "00112233-4455-6677-8899-aabbccddeeff";
  // Each of these calls returns 1: port 1023, a zero third argument, 33 as the fourth, a group
  // that is not an address, and a malformed GUID.
  EXPECT_EQ(1, s.Init(1023, kGroup, 13, 5, guid, 36));
  EXPECT_EQ(1, s.Init(40000, kGroup, 0, 5, guid, 36));
  EXPECT_EQ(1, s.Init(40000, kGroup, 13, 33, guid, 36));
  EXPECT_EQ(1, s.Init(40000, "not-an-address", 14, 5, guid, 36));
  EXPECT_EQ(1, s.Init(40000, kGroup, 13, 5, "0011-bad", 8));
  EXPECT_EQ(0, s.Init(linksim::FreeUdpPort(), kGroup, 13, 5, guid, 36));
  uint8_t bytes[16];
  ASSERT_TRUE(ParseStreamGuid(guid, 36, bytes));
  // GUID binary order: the first three groups are stored byte-reversed (4, 2 and 2 bytes) and the
  // last eight bytes as written, so "00112233" becomes 33 22 11 00.
  const uint8_t expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(0, std::memcmp(expected, bytes, 16));
  EXPECT_EQ(0, s.Close());
}

}  // namespace
