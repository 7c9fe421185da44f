#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SipLog.h"
#include "SipScan.h"
#include "SipTransport.h"
#include "sip_log_record.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"

namespace {

using Clock = std::chrono::steady_clock;

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { SipKeywordsCreate(); }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  bool LogHas(const std::string& line) const { return log_.Has(line); }

  // A plain socket of the test, closed at the end.
  int Keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  void Forget(int fd) {
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
      if (*it == fd) {
        fds_.erase(it);
        break;
      }
    }
    ::close(fd);
  }

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int UdpBound() {
    const int fd = Keep(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // A connection to the listener's `port`, from 127.0.0.1 or from another loopback address.
  int TcpConnect(uint16_t port, const char* from = nullptr) {
    const int fd = Keep(::socket(AF_INET, SOCK_STREAM, 0));
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = inet_addr(from);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static void Send(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // True when the peer closed the connection within `ms` (anything it sent first is skipped).
  static bool SeesClose(int fd, int ms = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  static bool WaitUntil(const std::function<bool()>& done, int ms = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The next packet within `ms` of real time (whatever clock the stack runs on), owned by the
  // caller.
  static std::unique_ptr<SipPacket> Take(CSipPktQueue& q, int ms = 3000) {
    SipPacket* p = nullptr;
    WaitUntil([&] { return (p = q.Get(0)) != nullptr; }, ms);
    return std::unique_ptr<SipPacket>(p);
  }
  // The next packet, taken as the owner takes a message it has parsed as SIP: its connection has
  // carried one.
  static std::unique_ptr<SipPacket> TakeSip(CSipPktQueue& q, CSipTCPLayer& tcp, int ms = 3000) {
    std::unique_ptr<SipPacket> p = Take(q, ms);
    if (p != nullptr) tcp.NoteMessage(p->connId);
    return p;
  }
  static std::string Text(const SipPacket& p) { return p.text; }

  // A connection of the stack's own to a listener here: its id, and in `far` the listener's side.
  int32_t OwnConnection(CSipTCPLayer& tcp, int* far) {
    const int listener = Keep(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in la = Loopback(0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 || ::listen(listener, 4) != 0) return -1;
    sockaddr_in peer = Loopback(LocalPort(listener));
    const int32_t own = tcp.AddConnection(reinterpret_cast<sockaddr*>(&peer));
    *far = Keep(::accept(listener, nullptr, nullptr));
    return own;
  }

  std::unique_ptr<CSipTCPLayer> StartTcp(CSipPktQueue& q, uint32_t pool = 1) {
    auto tcp = std::make_unique<CSipTCPLayer>(&q, 0);
    tcp->SetBindAddr(htonl(INADDR_LOOPBACK));
    if (pool > 1) {
      EXPECT_EQ(tcp->GrowPool(pool), 0);
    }
    EXPECT_EQ(tcp->Start(), 0);
    EXPECT_NE(tcp->GetListenPort(), 0);
    return tcp;
  }

  SipLogRecord log_;
  std::vector<int> fds_;
};

std::string Invite(const std::string& callId, const std::string& body = "") {
  return "INVITE sip:100@192.0.2.10 SIP/2.0\r\nCall-ID: " + callId +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST_F(Transport, QueueIsBoundedAndDropsWithTheWarning) {
  CSipPktQueue q;
  EXPECT_EQ(q.GetCapacity(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    auto* p = new SipPacket;
    p->rxSec = i;
    ASSERT_EQ(q.Put(p, 0xFFFFFFFF), 0);
  }
  SipPacket extra;
  EXPECT_EQ(q.Put(&extra, 0xFFFFFFFF), -1);  // refused: still ours
  EXPECT_TRUE(LogHas("Warning: the package is overflowed, the queue length is 5000 more than 5000!!!!"));
  EXPECT_EQ(q.GetCount(), 5000);
  // First in, first out; room again after one is taken.
  std::unique_ptr<SipPacket> first(q.Get(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->rxSec, 0);
  auto* again = new SipPacket;
  EXPECT_EQ(q.Put(again, 0xFFFFFFFF), 0);

  q.SetCapacity(2);
  EXPECT_TRUE(LogHas("Set the UDP PKG queue length is 2!!!!"));
  EXPECT_EQ(q.Put(&extra, 0xFFFFFFFF), -1);
  EXPECT_TRUE(LogHas("Warning: the package is overflowed, the queue length is 5000 more than 2!!!!"));
  // The packets still queued go with the queue (the leak checker watches).
}

// Packets are taken by address in turn, and at an address's turns by port in turn; a full queue
// gives a newcomer the place of the oldest packet of the largest port of the address holding the
// most, when that address holds more than the newcomer's; else, within the newcomer's address
// when it holds the most, of the oldest of its largest port, when that port holds more than the
// newcomer's. A packet is named by its address's letter, its port's letter and its number.
TEST_F(Transport, QueueServesSourcesInTurnAndMakesRoomFromTheLargest) {
  struct Row {
    const char* what;
    uint32_t capacity;
    std::vector<std::string> queued;
    std::string newcomer;
    bool refused;
    std::vector<std::string> out;
  };
  const Row rows[] = {
      {"a newcomer after one packet of each other address", 10,
       {"Aa1", "Aa2", "Aa3", "Ba1", "Ca1", "Ca2"}, "Da1", false,
       {"Aa1", "Ba1", "Ca1", "Da1", "Aa2", "Ca2", "Aa3"}},
      {"an address with packets queued keeps its turn", 10, {"Aa1", "Aa2", "Aa3", "Ba1"}, "Ba2", false,
       {"Aa1", "Ba1", "Aa2", "Ba2", "Aa3"}},
      {"the ports of an address take turns at its turns", 10,
       {"Aa1", "Aa2", "Aa3", "Ab1", "Ba1", "Ba2", "Ba3"}, "Ab2", false,
       {"Aa1", "Ba1", "Ab1", "Ba2", "Aa2", "Ba3", "Ab2", "Aa3"}},
      {"full: a new address takes the place of the largest one's oldest", 6,
       {"Aa1", "Aa2", "Aa3", "Aa4", "Ba1", "Ca1"}, "Da1", false,
       {"Aa2", "Ba1", "Ca1", "Da1", "Aa3", "Aa4"}},
      {"full: an address holding fewer takes a place", 5, {"Aa1", "Aa2", "Aa3", "Ba1", "Ba2"}, "Ba3", false,
       {"Aa2", "Ba1", "Aa3", "Ba2", "Ba3"}},
      {"full: the place taken is that of the largest port's oldest", 6,
       {"Aa1", "Ab1", "Ab2", "Ab3", "Ba1", "Ca1"}, "Da1", false,
       {"Aa1", "Ba1", "Ca1", "Da1", "Ab2", "Ab3"}},
      {"full: a port holding fewer at the largest address takes a place", 6,
       {"Aa1", "Aa2", "Aa3", "Aa4", "Ba1", "Ba2"}, "Ab1", false,
       {"Aa2", "Ba1", "Ab1", "Ba2", "Aa3", "Aa4"}},
      {"full: the largest port of the largest address is refused", 4,
       {"Aa1", "Aa2", "Ab1", "Ba1"}, "Aa3", true,
       {"Aa1", "Ba1", "Ab1", "Aa2"}},
      {"full: a port holding as many as the largest of the largest address is refused", 4,
       {"Aa1", "Ab1", "Ba1", "Ba2"}, "Ab2", true,
       {"Aa1", "Ba1", "Ab1", "Ba2"}},
      {"full: an address holding as many as the largest is refused", 4,
       {"Aa1", "Aa2", "Ba1", "Ba2"}, "Ba3", true,
       {"Aa1", "Ba1", "Aa2", "Ba2"}},
  };
  auto make = [](const std::string& name) {
    auto* p = new SipPacket;
    p->peerAddr = htonl(0xC0000200u + static_cast<uint32_t>(name[0] - 'A' + 1));  // 192.0.2.1 for A
    p->peerPort = htons(static_cast<uint16_t>(5060 + name[1] - 'a'));               // 5060 for a
    p->text = name;
    return p;
  };
  const std::string warning = "Warning: the package is overflowed, the queue length is ";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CSipPktQueue q(row.capacity);
    for (const std::string& name : row.queued) ASSERT_EQ(q.Put(make(name), 0xFFFFFFFF), 0) << name;
    const std::string full = warning + std::to_string(row.capacity) + " more than " + std::to_string(row.capacity) + "!!!!";
    const int warned = log_.Count(full);
    std::unique_ptr<SipPacket> newcomer(make(row.newcomer));
    const int32_t put = q.Put(newcomer.get(), 0xFFFFFFFF);
    EXPECT_EQ(put, row.refused ? -1 : 0);
    if (put == 0) (void)newcomer.release();  // the queue's now
    EXPECT_EQ(log_.Count(full), warned + (row.queued.size() == row.capacity ? 1 : 0));
    std::vector<std::string> out;
    while (std::unique_ptr<SipPacket> p{q.Get(0)}) out.push_back(p->text);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(q.GetCount(), 0);
  }
}

TEST_F(Transport, PacketDumpNamesTheSourceAndTheLocalPort) {
  static std::vector<std::string> dumped;
  dumped.clear();
  SetSipDumpHook([](const char* line) -> int32_t {
    dumped.emplace_back(line);
    return 0;
  });
  CSipPktQueue q(10);
  auto* p = new SipPacket;
  p->socketIndex = 1;
  p->peerAddr = inet_addr("192.0.2.7");
  p->peerPort = htons(5070);
  p->text = "OPTIONS sip:a SIP/2.0\r\n\r\n";
  p->rxSec = 12;
  p->rxMs = 7;
  ASSERT_EQ(q.Put(p, 0xFFFFFFFF), 0);
  q.Dump();
  SetSipDumpHook(nullptr);
  ASSERT_EQ(dumped.size(), 4u);
  EXPECT_EQ(dumped[0], "The Packet list capacity is 10 and current length is 1.\n");
  EXPECT_EQ(dumped[1], "Dump SIP packet data len = 25, org 192.0.2.7:(5070) dest (10060) at 12.007\n");
  EXPECT_EQ(dumped[2], "OPTIONS sip:a SIP/2.0\r\n\r\n");
  EXPECT_EQ(dumped[3], "\n\n");
}

TEST_F(Transport, UdpDatagramsOnBothSocketsArriveWholeAtAnySize) {
  platform::win::DebugOutputCapture debug;
  CSipPktQueue q;
  SOCKET servers[2] = {UdpBound(), UdpBound()};
  CSipUDPLayer udp(servers, &q);
  ASSERT_EQ(udp.Start(), 0);
  const int peer = UdpBound();
  auto sendTo = [&](int index, const std::string& text) {
    sockaddr_in to = Loopback(LocalPort(servers[index]));
    ASSERT_EQ(::sendto(peer, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
  };

  sendTo(0, Invite("u0"));
  auto p0 = Take(q);
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(p0->socketIndex, 0);
  EXPECT_EQ(p0->transport, 0);
  EXPECT_EQ(p0->socket, servers[0]);
  EXPECT_EQ(p0->peerAddr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(p0->peerPort, htons(LocalPort(peer)));
  EXPECT_EQ(Text(*p0), Invite("u0"));
  EXPECT_GT(p0->rxSec, 0);

  // A message with a long body (an INVITE with a large session description) arrives whole, up
  // to the largest datagram there is.
  for (size_t size : {size_t{2049}, size_t{65507}}) {
    std::string big = Invite("u1");
    big += std::string(size - big.size(), 'b');
    sendTo(1, big);
    auto p1 = Take(q);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->socketIndex, 1);
    EXPECT_EQ(p1->socket, servers[1]);
    EXPECT_EQ(Text(*p1), big);
  }
  EXPECT_FALSE(debug.Contains("recvfrom error here?!\n"));
  EXPECT_EQ(q.GetCount(), 0);

  const auto before = Clock::now();
  udp.Stop();
  EXPECT_FALSE(udp.IsRunning());
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(400)) << "the stop wakes the wait";
}

// Datagrams that wait in the socket are taken several per receive: each keeps its own text,
// length and sender, in arrival order.
TEST_F(Transport, UdpBurstKeepsEachDatagramWithItsSender) {
  CSipPktQueue q;
  SOCKET servers[2] = {UdpBound(), INVALID_SOCKET};
  const int peers[2] = {UdpBound(), UdpBound()};
  constexpr int kEach = CSipUDPLayer::kBatch + 4;  // more than two batches in all, well within the buffer
  std::vector<std::pair<uint16_t, std::string>> sent;
  for (int i = 0; i < kEach; ++i) {
    for (int p = 0; p < 2; ++p) {
      std::string text = Invite("burst" + std::to_string(p) + "-" + std::to_string(i));
      text += std::string(static_cast<size_t>((i * 37 + p * 11) % 300), 'x');
      sockaddr_in to = Loopback(LocalPort(servers[0]));
      ASSERT_EQ(::sendto(peers[p], text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(text.size()));
      sent.emplace_back(htons(LocalPort(peers[p])), text);
    }
  }
  CSipUDPLayer udp(servers, &q);
  ASSERT_EQ(udp.Start(), 0);
  for (const auto& [port, text] : sent) {
    auto pkt = Take(q);
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->peerPort, port);
    EXPECT_EQ(pkt->peerAddr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(pkt->socket, servers[0]);
    EXPECT_EQ(Text(*pkt), text);
  }
  EXPECT_EQ(q.GetCount(), 0);
  udp.Stop();
}

TEST_F(Transport, TcpMessagesFramedAcrossSplitAndMergedReads) {
  CSipPktQueue q;
  auto tcp = StartTcp(q);
  const int c = TcpConnect(tcp->GetListenPort());
  const std::string a = Invite("t1", "v=0\r\n");
  const std::string b = "OPTIONS sip:100@192.0.2.10 SIP/2.0\r\nl: 3\r\n\r\nxyz";
  const std::string stream = a + b + a;
  // Pieces that cut the header block, the body and the boundary between messages.
  const size_t cuts[] = {7, a.size() - 2, a.size() + 10, stream.size()};
  size_t at = 0;
  for (size_t cut : cuts) {
    Send(c, stream.substr(at, cut - at));
    at = cut;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const std::string& want : {a, b, a}) {
    auto p = Take(q);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Text(*p), want);
    EXPECT_EQ(p->transport, 1);
    EXPECT_EQ(p->socketIndex, 0);
    EXPECT_EQ(p->peerAddr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(p->peerPort, htons(LocalPort(c)));
    EXPECT_NE(p->socket, INVALID_SOCKET);
  }
  EXPECT_EQ(tcp->ConnectionCount(), 1);

  // A Content-Length beyond the largest message closes the connection; nothing is queued for it.
  Send(c, Invite("big").substr(0, Invite("big").size() - 4) + "\r\nl: 70000\r\n\r\n");
  EXPECT_TRUE(SeesClose(c));
  EXPECT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 0; }));
  EXPECT_TRUE(
      LogHas("TCP Thread readSipPacket from 127.0.0.1:" + std::to_string(LocalPort(c)) + " failed(-1000)"));
  EXPECT_EQ(q.GetCount(), 0);
}

TEST_F(Transport, SilentAndSlowPeersStallNothing) {
  CSipPktQueue q;
  auto tcp = StartTcp(q);  // one receiver serves every connection
  const uint16_t port = tcp->GetListenPort();
  const int slow = TcpConnect(port);
  Send(slow, "INVITE sip:100@192.0.2.10 SIP/2.0\r\nCall-");  // half a header, then nothing
  TcpConnect(port);                                          // connects and never sends
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 2; }));

  // Another connection's message goes through at once.
  const int fast = TcpConnect(port);
  const auto before = Clock::now();
  Send(fast, Invite("fast"));
  auto p = Take(q);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("fast"));
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));

  // The stack's own connection, and its removal, do not wait for the receiver either.
  int far = -1;
  const int32_t own = OwnConnection(*tcp, &far);
  ASSERT_GT(own, 0);
  ASSERT_GE(far, 0);
  const std::string msg = "SIP/2.0 200 OK\r\nCall-ID: own\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(tcp->Send(own, msg.data(), static_cast<int32_t>(msg.size())), static_cast<int32_t>(msg.size()));
  char got[128] = {};
  ASSERT_EQ(::recv(far, got, sizeof got, 0), static_cast<ssize_t>(msg.size()));
  Send(far, msg);
  auto r = Take(q);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->connId, own);
  EXPECT_EQ(Text(*r), msg);
  EXPECT_EQ(tcp->RemoveConnection(own), 0);
  EXPECT_TRUE(SeesClose(far));
  EXPECT_EQ(tcp->RemoveConnection(own), -1) << "no longer served";

  // The slow peer finishes its message: it arrives whole.
  Send(slow, "ID: s1\r\nContent-Length: 0\r\n\r\n");
  auto s = Take(q);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Text(*s), "INVITE sip:100@192.0.2.10 SIP/2.0\r\nCall-ID: s1\r\nContent-Length: 0\r\n\r\n");
}

// A connection is named by an id that no later connection gets, even when the system hands the
// closed connection's socket number to the next one: a send or close for the old id touches
// nothing of the new connection.
TEST_F(Transport, AClosedConnectionsIdNeverReachesTheNextConnection) {
  CSipPktQueue q;
  auto tcp = StartTcp(q);
  const uint16_t port = tcp->GetListenPort();
  const int a = Keep(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to = Loopback(port);
  ASSERT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Send(a, Invite("a"));
  auto pa = Take(q);
  ASSERT_NE(pa, nullptr);
  const int32_t idA = pa->connId;
  ASSERT_GT(idA, 0);
  // B's own socket exists before A's connection goes, and A's own socket keeps its number, so
  // that the number the layer frees is the next one an accepted connection gets.
  const int b = Keep(::socket(AF_INET, SOCK_STREAM, 0));
  ::shutdown(a, SHUT_WR);
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 0; }));
  ASSERT_EQ(::connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Send(b, Invite("b"));
  auto pb = Take(q);
  ASSERT_NE(pb, nullptr);
  SCOPED_TRACE(pb->socket == pa->socket ? "the socket number was given again" : "a new socket number");
  EXPECT_NE(pb->connId, idA);
  EXPECT_FALSE(tcp->IsOpen(idA));
  EXPECT_EQ(tcp->Send(idA, "stray", 5), -1);
  EXPECT_EQ(tcp->RemoveConnection(idA), -1);
  // B's connection carries on, and heard nothing meant for A.
  pollfd p{b, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  Send(b, Invite("b2"));
  auto pb2 = Take(q);
  ASSERT_NE(pb2, nullptr);
  EXPECT_EQ(pb2->connId, pb->connId);
}

// A send never waits for the peer: what the socket cannot take at once waits on the connection
// and goes out as the peer reads; a message larger than the old 2048-byte limit arrives whole.
TEST_F(Transport, SendsDoNotBlockAndLargeMessagesArriveWhole) {
  CSipPktQueue q;
  auto tcp = StartTcp(q);
  int far = -1;
  const int32_t own = OwnConnection(*tcp, &far);
  ASSERT_GT(own, 0);
  ASSERT_GE(far, 0);
  // Far more than the socket buffers hold, while the peer reads nothing.
  const std::string big = Invite("big", std::string(60000, 'b'));
  const auto before = Clock::now();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(tcp->Send(own, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
  }
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
  std::string got;
  char buf[65536];
  while (got.size() < 12 * big.size()) {
    pollfd p{far, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 3000), 0);
    const ssize_t n = ::recv(far, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.substr(0, big.size()), big);
  // The same message the other way arrives as one packet.
  Send(far, big);
  auto p = Take(q);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), big);
  EXPECT_EQ(p->connId, own);
}

TEST_F(Transport, RefusedAndUnansweredConnectsFailWithTheirLine) {
  CSipPktQueue q;
  auto tcp = StartTcp(q);
  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint16_t port = LocalPort(probe);
  ::close(probe);
  sockaddr_in to = Loopback(port);
  EXPECT_EQ(tcp->AddConnection(reinterpret_cast<sockaddr*>(&to)), -1);
  EXPECT_TRUE(LogHas("TCP connect to 127.0.0.1:" + std::to_string(port) + " failed(" +
                     std::to_string(ECONNREFUSED) + ")"));
  EXPECT_EQ(tcp->ConnectionCount(), 0);

  // A peer whose accept queue is full never answers the connect: the wait is bounded.
  const int full = Keep(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in fa = Loopback(0);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&fa), sizeof fa), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  const uint16_t fullPort = LocalPort(full);
  TcpConnect(fullPort);  // takes the one place of the queue
  tcp->SetConnectTimeout(300);
  sockaddr_in unanswered = Loopback(fullPort);
  const auto before = Clock::now();
  EXPECT_EQ(tcp->AddConnection(reinterpret_cast<sockaddr*>(&unanswered)), -1);
  const auto took = Clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_TRUE(LogHas("TCP connect to 127.0.0.1:" + std::to_string(fullPort) + " failed(" +
                     std::to_string(ETIMEDOUT) + ")"));
}

// A receiver serves 64 connections. When no address holds more than its share of them, a
// newcomer takes the place of one that has never carried a message; when every place holds one
// that has, the newcomer is closed with the overflow line.
TEST_F(Transport, SixtyFourConnectionsPerReceiverThenOverflow) {
  CSipPktQueue q;
  auto tcp = StartTcp(q);
  const uint16_t port = tcp->GetListenPort();
  std::vector<int> clients;
  // One place each of 64 addresses; the first says nothing.
  for (int i = 0; i < 64; ++i) {
    clients.push_back(TcpConnect(port, ("127.0.1." + std::to_string(i + 1)).c_str()));
    if (i == 0) continue;
    Send(clients.back(), Invite("c" + std::to_string(i)));
    ASSERT_NE(TakeSip(q, *tcp), nullptr) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 64; }));
  const int taker = TcpConnect(port, "127.0.0.3");
  EXPECT_TRUE(SeesClose(clients[0]));
  EXPECT_TRUE(LogHas("TCP connection with 127.0.1.1:" + std::to_string(LocalPort(clients[0])) +
                     " closed to make room: every receiver is full, and it has carried no message"));
  Send(taker, Invite("taker"));
  ASSERT_NE(TakeSip(q, *tcp), nullptr);
  const int extra = TcpConnect(port, "127.0.0.4");
  EXPECT_TRUE(SeesClose(extra));
  EXPECT_TRUE(LogHas("TCP thread pool overflow for adding connection from 127.0.0.4:" +
                     std::to_string(LocalPort(extra))));
  EXPECT_EQ(tcp->ConnectionCount(), 64);
  // Every served connection still works.
  Send(clients[63], Invite("last"));
  auto p = Take(q);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("last"));

  // A grown pool takes more; the pool never shrinks.
  EXPECT_EQ(tcp->GrowPool(2), 0);
  EXPECT_EQ(tcp->GrowPool(1), -1);
  EXPECT_EQ(tcp->PoolSize(), 2u);
  const int more = TcpConnect(port, "127.0.0.3");
  EXPECT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 65; }));
  Send(more, Invite("more"));
  auto m = Take(q);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(*m), Invite("more"));
}

// One address holds at most half the places: beyond that its oldest connection that has carried
// no message makes room for its newcomer (never one that has carried a message; with none, the
// newcomer is refused). When every place is taken, the oldest silent connection of any address
// makes room. A phone that connects and talks is served however many silent connections another
// address holds.
TEST_F(Transport, PlacesAreSharedOutByAddress) {
  CSipPktQueue q;
  auto tcp = StartTcp(q);  // one receiver: 64 places, 32 an address
  const uint16_t port = tcp->GetListenPort();
  const int talker = TcpConnect(port, "127.0.0.2");
  Send(talker, Invite("talker"));
  ASSERT_NE(TakeSip(q, *tcp), nullptr);
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(TcpConnect(port, "127.0.0.2"));
  // The newest 31 silent ones and the talker stay; the first nine made room for the others.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(SeesClose(silent[static_cast<size_t>(i)])) << i;
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 32; }));
  EXPECT_TRUE(LogHas("TCP connection with 127.0.0.2:" + std::to_string(LocalPort(silent[0])) +
                     " closed to make room: its address holds 32 connections, and it has carried no message"));
  Send(talker, Invite("still"));
  auto p = Take(q);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("still"));

  const int phone = TcpConnect(port, "127.0.0.1");
  Send(phone, Invite("phone"));
  p = TakeSip(q, *tcp);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("phone"));

  // The other 31 places fill; the next newcomer takes the place of the oldest silent one of an
  // address that holds more than its share (64 places among four addresses).
  std::vector<int> third;
  for (int i = 0; i < 31; ++i) third.push_back(TcpConnect(port, "127.0.0.3"));
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 64; }));
  const int late = TcpConnect(port, "127.0.0.4");
  EXPECT_TRUE(SeesClose(silent[9]));
  EXPECT_TRUE(LogHas("TCP connection with 127.0.0.2:" + std::to_string(LocalPort(silent[9])) +
                     " closed to make room: every receiver is full and its address holds 32 connections, more than"
                     " its share of 16, and it has carried no message"));
  Send(late, Invite("late"));
  p = Take(q);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("late"));

  // An address whose connections have all carried messages gets no more than its share.
  CSipPktQueue q2;
  auto busy = StartTcp(q2);
  std::vector<int> talkers;
  for (int i = 0; i < 32; ++i) {
    talkers.push_back(TcpConnect(busy->GetListenPort(), "127.0.0.5"));
    Send(talkers.back(), Invite("t" + std::to_string(i)));
    ASSERT_NE(TakeSip(q2, *busy), nullptr) << i;
  }
  const int refused = TcpConnect(busy->GetListenPort(), "127.0.0.5");
  EXPECT_TRUE(SeesClose(refused));
  EXPECT_TRUE(LogHas("TCP connection from 127.0.0.5:" + std::to_string(LocalPort(refused)) +
                     " refused: its address holds 32 connections"));
}

// Text that is no SIP, and keep-alives after it, keep no place from a phone: two addresses fill
// every place with connections that said "HELLO" and keep them alive, and a phone is served; two
// more addresses doing the same take places of the first two, never the phone's. When every place
// has carried SIP, a newcomer of a third address takes the place of the connection idle longest
// of an address that holds more than its share.
TEST_F(Transport, TextThatIsNoSipKeepsNoPlaceFromAPhone) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CSipPktQueue q;
  auto tcp = StartTcp(q);  // one receiver: 64 places, 32 an address
  const uint16_t port = tcp->GetListenPort();
  std::vector<int> junk;
  const auto hello = [&](const char* from) {
    junk.push_back(TcpConnect(port, from));
    Send(junk.back(), "HELLO\r\n\r\n");
    auto p = Take(q);  // the owner finds no SIP in it
    ASSERT_NE(p, nullptr) << from << " " << junk.size();
    Send(junk.back(), "\r\n");
  };
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 32; ++i) ASSERT_NO_FATAL_FAILURE(hello(from));
  }
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 64; }));
  const int phone = TcpConnect(port, "127.0.0.1");
  Send(phone, Invite("phone"));
  auto p = TakeSip(q, *tcp);
  ASSERT_NE(p, nullptr) << "the phone was refused";
  EXPECT_EQ(Text(*p), Invite("phone"));
  EXPECT_TRUE(LogHas("TCP connection with 127.0.0.2:" + std::to_string(LocalPort(junk[0])) +
                     " closed to make room: every receiver is full and its address holds 32 connections, more than"
                     " its share of 21, and it has carried no message"));
  for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 32; ++i) ASSERT_NO_FATAL_FAILURE(hello(from));
  }
  Send(phone, Invite("phone again"));
  p = TakeSip(q, *tcp);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("phone again"));
  EXPECT_EQ(tcp->ConnectionCount(), 64);

  CSipPktQueue q2;
  auto talked = StartTcp(q2);
  std::vector<int> talkers;
  for (int i = 0; i < 64; ++i) {
    talkers.push_back(TcpConnect(talked->GetListenPort(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    Send(talkers.back(), Invite("t" + std::to_string(i)));
    ASSERT_NE(TakeSip(q2, *talked), nullptr) << i;
    clock.Advance(10);
  }
  // Talked since: no longer idle longest.
  Send(talkers[0], Invite("t0 again"));
  ASSERT_NE(TakeSip(q2, *talked), nullptr);
  const int newcomer = TcpConnect(talked->GetListenPort(), "127.0.0.9");
  EXPECT_TRUE(SeesClose(talkers[1]));
  EXPECT_TRUE(LogHas("TCP connection with 127.0.0.3:" + std::to_string(LocalPort(talkers[1])) +
                     " closed to make room: every receiver is full and its address holds 32 connections, more than"
                     " its share of 21, and it has been idle longest (630 ms)"));
  Send(newcomer, Invite("newcomer"));
  p = TakeSip(q2, *talked);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("newcomer"));
  Send(talkers[0], Invite("t0 still"));
  p = TakeSip(q2, *talked);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("t0 still"));
}

// A peer that holds connections open and silent keeps them only for the idle time: then they
// are closed and the receiver serves new clients again. A connection that carries messages
// stays, its idle time counted from its last message; text that is no SIP is no message, and bare
// CR LF keep-alives keep alive only a connection that has carried a message.
TEST_F(Transport, IdleConnectionsAreClosedAndTheirPlacesServeOthers) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CSipPktQueue q;
  auto tcp = StartTcp(q);  // one receiver: 64 places
  tcp->SetIdleTimes(60000, 0);
  const uint16_t port = tcp->GetListenPort();
  std::vector<int> idle;
  for (int i = 0; i < 62; ++i) idle.push_back(TcpConnect(port, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
  const int busy = TcpConnect(port);
  const int kept = TcpConnect(port);
  Send(kept, Invite("kept"));
  ASSERT_NE(TakeSip(q, *tcp), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 64; }));

  clock.Advance(30000);
  Send(busy, Invite("busy"));
  ASSERT_NE(TakeSip(q, *tcp), nullptr);
  Send(idle[2], "HELLO\r\n\r\n");
  auto junk = Take(q);  // the owner finds no SIP in it, and says nothing
  ASSERT_NE(junk, nullptr);
  EXPECT_EQ(Text(*junk), "HELLO\r\n\r\n");
  for (int fd : {idle[0], idle[1], idle[2], kept}) Send(fd, "\r\n");
  // Two messages after them, read in two passes of the receiver: the keep-alives, ready at the
  // first, have been read by the end of it.
  for (const char* id : {"sync1", "sync2"}) {
    Send(busy, Invite(id));
    ASSERT_NE(TakeSip(q, *tcp), nullptr) << id;
  }
  clock.Advance(30000);
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 2; }));
  for (int fd : idle) EXPECT_TRUE(SeesClose(fd, 1000));
  EXPECT_TRUE(LogHas("TCP connection with 127.0.0.2:" + std::to_string(LocalPort(idle[0])) +
                     " closed: no message for 60000 ms"));
  EXPECT_EQ(q.GetCount(), 0) << "a keep-alive is no message";
  const int next = TcpConnect(port);
  Send(next, Invite("next"));
  auto p = Take(q);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("next"));
  for (const char* id : {"still", "kept again"}) {
    Send(std::string(id) == "still" ? busy : kept, Invite(id));
    p = Take(q);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Text(*p), Invite(id));
  }
}

// The connections the owner keeps (a live registration's, an up call's) outlast the idle time
// and give way last when every place is taken: a newcomer takes the place of the connection idle
// longest that is not kept; when all of an address beyond its share are kept, the one idle
// longest of them. One the owner no longer keeps is closed for its idleness again.
TEST_F(Transport, KeptConnectionsOutlastTheIdleTimeAndGiveWayLast) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CSipPktQueue q;
  auto tcp = StartTcp(q);  // one receiver: 64 places, 32 an address
  tcp->SetIdleTimes(60000, 0);
  const uint16_t port = tcp->GetListenPort();
  std::vector<int> fds;
  std::vector<int32_t> ids;
  for (int i = 0; i < 64; ++i) {
    fds.push_back(TcpConnect(port, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    Send(fds.back(), Invite("c" + std::to_string(i)));
    auto p = TakeSip(q, *tcp);
    ASSERT_NE(p, nullptr) << i;
    ids.push_back(p->connId);
    clock.Advance(10);
  }
  // The first is idle longest, and kept.
  tcp->SetKeptConnections({ids[0]});
  const int first = TcpConnect(port, "127.0.0.9");
  EXPECT_TRUE(SeesClose(fds[1]));
  EXPECT_TRUE(
      LogHas("TCP connection with 127.0.0.3:" + std::to_string(LocalPort(fds[1])) +
             " closed to make room: every receiver is full and its address holds 32 connections, more than"
             " its share of 21, and it has been idle longest (630 ms)"));
  Send(first, Invite("first newcomer"));
  auto p = TakeSip(q, *tcp);
  ASSERT_NE(p, nullptr);
  // Every connection of the two addresses kept: the one idle longest of them gives way.
  std::vector<int32_t> all(ids.begin(), ids.end());
  all.erase(all.begin() + 1);
  tcp->SetKeptConnections(all);
  const int second = TcpConnect(port, "127.0.0.10");
  EXPECT_TRUE(SeesClose(fds[0]));
  EXPECT_TRUE(
      LogHas("TCP connection with 127.0.0.2:" + std::to_string(LocalPort(fds[0])) +
             " closed to make room: every receiver is full and its address holds 32 connections, more than"
             " its share of 16, and no other connection gives way, and it has been idle longest (640 ms)"));
  Send(second, Invite("second newcomer"));
  ASSERT_NE(TakeSip(q, *tcp), nullptr);

  // Long past the idle time the kept ones are open; the two newcomers, not kept, are closed.
  clock.Advance(60000);
  EXPECT_TRUE(SeesClose(first));
  EXPECT_TRUE(SeesClose(second));
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 62; }));
  for (size_t i = 2; i < fds.size(); ++i) {
    Send(fds[i], Invite("kept " + std::to_string(i)));
    p = Take(q);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(Text(*p), Invite("kept " + std::to_string(i)));
  }
  // No longer kept: closed once idle.
  tcp->SetKeptConnections({});
  clock.Advance(60000);
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 0; }));
}

// A connect of the stack's own begun without waiting that is refused, or that does not complete
// within the connect time-out, is told to the owner with the connection's id at once.
TEST_F(Transport, FailedConnectsOfOurOwnAreToldAtOnce) {
  CSipPktQueue q;
  CSipTCPLayer tcp(&q, 0);
  tcp.SetBindAddr(htonl(INADDR_LOOPBACK));
  std::mutex mu;
  std::vector<int32_t> failed;
  tcp.SetConnectFailedHandler([&](int32_t id) {
    std::lock_guard<std::mutex> g(mu);
    failed.push_back(id);
  });
  ASSERT_EQ(tcp.Start(), 0);
  const auto told = [&](int32_t id) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(failed.begin(), failed.end(), id) != failed.end();
  };
  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint16_t port = LocalPort(probe);
  ::close(probe);
  sockaddr_in to = Loopback(port);
  const int32_t refused = tcp.AddConnectionAsync(reinterpret_cast<sockaddr*>(&to));
  if (refused > 0) {
    EXPECT_TRUE(WaitUntil([&] { return told(refused); }, 1000)) << "a refused connect";
    EXPECT_FALSE(tcp.IsOpen(refused));
  }
  // A peer whose accept queue is full never answers the connect.
  const int full = Keep(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in fa = Loopback(0);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&fa), sizeof fa), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  const uint16_t fullPort = LocalPort(full);
  TcpConnect(fullPort);  // takes the one place of the queue
  tcp.SetConnectTimeout(300);
  sockaddr_in unanswered = Loopback(fullPort);
  const auto before = Clock::now();
  const int32_t stuck = tcp.AddConnectionAsync(reinterpret_cast<sockaddr*>(&unanswered));
  ASSERT_GT(stuck, 0);
  EXPECT_TRUE(WaitUntil([&] { return told(stuck); }, 2000)) << "a connect that does not complete";
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(250));
  EXPECT_FALSE(tcp.IsOpen(stuck));
  EXPECT_TRUE(LogHas("TCP connect to 127.0.0.1:" + std::to_string(fullPort) + " failed(" +
                     std::to_string(ETIMEDOUT) + ")"));
  tcp.Stop();
}

// A message that trickles in a byte at a time must arrive whole within the message time of its
// first byte, however often bytes come.
TEST_F(Transport, AMessageTooSlowToArriveClosesItsConnection) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CSipPktQueue q;
  auto tcp = StartTcp(q);
  tcp->SetIdleTimes(0, 10000);
  const int slow = TcpConnect(tcp->GetListenPort());
  const std::string text = Invite("slow");
  size_t sent = 0;
  bool closed = false;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!closed && sent < text.size() && Clock::now() < end) {
    ::send(slow, text.data() + sent++, 1, MSG_NOSIGNAL);
    clock.Advance(1000);
    closed = SeesClose(slow, 20);
  }
  EXPECT_TRUE(closed) << sent << " bytes sent";
  EXPECT_LT(sent, text.size());
  EXPECT_TRUE(LogHas("TCP connection with 127.0.0.1:" + std::to_string(LocalPort(slow)) +
                     " closed: its message did not arrive whole within 10000 ms"));
  EXPECT_EQ(Take(q, 100), nullptr);
}

TEST_F(Transport, ShutdownWithConnectionsOpenJoinsPromptlyAndClosesThem) {
  CSipPktQueue q;
  SOCKET servers[2] = {UdpBound(), INVALID_SOCKET};
  auto udp = std::make_unique<CSipUDPLayer>(servers, &q);
  ASSERT_EQ(udp->Start(), 0);
  auto tcp = StartTcp(q, 3);
  const uint16_t port = tcp->GetListenPort();
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(TcpConnect(port));
  Send(clients[0], "INVITE sip:100@192.0.2.10 SIP/2.0\r\n");  // mid-message
  ASSERT_TRUE(WaitUntil([&] { return tcp->ConnectionCount() == 5; }));

  const auto before = Clock::now();
  tcp.reset();
  udp.reset();
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
  for (int c : clients) EXPECT_TRUE(SeesClose(c, 1000));
  // The listener is gone.
  const int late = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(late);

  // A stop right after the start is never lost, and a layer can start again after a stop.
  CSipTCPLayer again(&q, 0);
  again.SetBindAddr(htonl(INADDR_LOOPBACK));
  ASSERT_EQ(again.Start(), 0);
  again.Stop();
  ASSERT_EQ(again.Start(), 0);
  const int c = TcpConnect(again.GetListenPort());
  Send(c, Invite("restarted"));
  auto p = Take(q);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Text(*p), Invite("restarted"));
}

TEST_F(Transport, PortTakenFailsTheStartWithTheBindLine) {
  CSipPktQueue q;
  auto first = StartTcp(q);
  CSipTCPLayer second(&q, first->GetListenPort());
  second.SetBindAddr(htonl(INADDR_LOOPBACK));
  EXPECT_EQ(second.Start(), -1);
  EXPECT_TRUE(LogHas("TCP abind to local address 127.0.0.1:" + std::to_string(first->GetListenPort()) +
                     " failed(" + std::to_string(EADDRINUSE) + ")"));
  EXPECT_FALSE(second.IsRunning());
}

TEST_F(Transport, ManyClientsInParallelEachStreamArrivesWholeAndInOrder) {
  CSipPktQueue q;
  auto tcp = StartTcp(q, 4);
  const uint16_t port = tcp->GetListenPort();
  constexpr int kClients = 16;
  constexpr int kMessages = 40;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(TcpConnect(port));
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([fd = clients[i], i] {
      std::string stream;
      for (int m = 0; m < kMessages; ++m) {
        stream += Invite("c" + std::to_string(i) + "-" + std::to_string(m),
                         std::string(static_cast<size_t>(m * 7 % 300), 'x'));
      }
      // Reads of the receiver see every kind of cut: pieces of 1 to 700 bytes.
      size_t at = 0;
      for (size_t k = 1; at < stream.size(); ++k) {
        const size_t piece = std::min(stream.size() - at, (k * 131 + static_cast<size_t>(i)) % 700 + 1);
        if (::send(fd, stream.data() + at, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) return;
        at += piece;
      }
    });
  }
  std::map<uint16_t, int> port2client;
  for (int i = 0; i < kClients; ++i) port2client[htons(LocalPort(clients[i]))] = i;
  std::vector<int> next(kClients, 0);
  for (int n = 0; n < kClients * kMessages; ++n) {
    auto p = Take(q, 5000);
    ASSERT_NE(p, nullptr) << "after " << n << " packets";
    ASSERT_EQ(port2client.count(p->peerPort), 1u);
    const int i = port2client[p->peerPort];
    const int m = next[i]++;
    ASSERT_EQ(Text(*p), Invite("c" + std::to_string(i) + "-" + std::to_string(m),
                               std::string(static_cast<size_t>(m * 7 % 300), 'x')));
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(tcp->ConnectionCount(), kClients);
}
