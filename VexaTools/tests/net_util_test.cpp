/*
 * Tests the NetUtil layer in several groups. The route-choice tests call ChooseLocalAddr directly,
 * parse kernel route-file text, and run lookups on cached tables installed through SetTableSource.
 * Other tests cover address and sockaddr helpers, the fixed-size fd set, and UDP/TCP socket
 * wrappers on loopback. FixtureTables swaps in fixture rows and counts how often the tables are
 * rebuilt. Tests that depend on time install a VirtualClock through ScopedClock, so table age and
 * select time-outs move only when Advance is called.
 */
#include "NetUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/win32.h"

namespace {

using vexa::net::ChooseLocalAddr;
using vexa::net::IfAddr;
using vexa::net::ParseRouteFile;

// inet_addr gives network byte order, so every expected value here is compared in stored order,
// not host order.
uint32_t A(const char* dotted) { return ::inet_addr(dotted); }

// The text is filled in as well, because lookups that return strings and the address list read it.
sIpEntry If(const char* addr, const char* mask) {
  sIpEntry e{};
  e.addr = A(addr);
  e.mask = A(mask);
  NetAddrToStr(e.addr, e.text);
  return e;
}

sIpEntry Route(const char* dest, const char* mask, const char* gw, uint32_t metric) {
  sIpEntry e{};
  e.addr = A(dest);
  e.mask = A(mask);
  e.gateway = A(gw);
  e.metric = metric;
  return e;
}

// Installs fixture tables for one test and puts the system's back afterwards.
class FixtureTables {
 public:
  // The lambda holds copies of both vectors, so every rebuild hands out the same rows. Because it
  // captures this, the destructor must remove the source before the object goes away.
  FixtureTables(std::vector<sIpEntry> ifs, std::vector<sIpEntry> routes) {
    vexa::net::SetTableSource([this, ifs, routes](std::vector<sIpEntry>& i, std::vector<sIpEntry>& r) {
      ++builds;
      i = ifs;
      r = routes;
      return true;
    });
  }
  // Both defaults are restored so later tests read the system tables, with no age limit left over
  // from this test.
  ~FixtureTables() {
    NetSetTableMaxAge(0);
    vexa::net::SetTableSource(nullptr);
  }
  std::atomic<int> builds{0};
};

TEST(RouteChoice, LongestStoredMaskThenMetricThenFirstRow) {
  const std::vector<sIpEntry> ifs = {If("192.168.1.10", "255.255.255.0"), If("10.0.0.5", "255.0.0.0")};
  struct Case {
    const char* what;
    std::vector<sIpEntry> routes;
    const char* dest;
    const char* expect;  // nullptr: no interface holds the target
  };
  const Case cases[] = {
      {"network route beats the default route",
       {Route("0.0.0.0", "0.0.0.0", "192.168.1.1", 20), Route("10.0.0.0", "255.0.0.0", "10.0.0.1", 1)},
       "10.20.30.40",
       "10.0.0.5"},
      {"anything else takes the default route",
       {Route("0.0.0.0", "0.0.0.0", "192.168.1.1", 20), Route("10.0.0.0", "255.0.0.0", "10.0.0.1", 1)},
       "8.8.8.8",
       "192.168.1.10"},
      {"the lower metric decides between default routes",
       {Route("0.0.0.0", "0.0.0.0", "192.168.1.1", 30), Route("0.0.0.0", "0.0.0.0", "10.0.0.1", 10)},
       "8.8.8.8",
       "10.0.0.5"},
      {"equal masks and metrics: the earlier row",
       {Route("0.0.0.0", "0.0.0.0", "10.0.0.1", 10), Route("0.0.0.0", "0.0.0.0", "192.168.1.1", 10)},
       "8.8.8.8",
       "10.0.0.5"},
      {"a /24 beats a /16 covering the same address",
       {Route("172.16.0.0", "255.255.0.0", "10.0.0.1", 1),
        Route("172.16.5.0", "255.255.255.0", "192.168.1.1", 50)},
       "172.16.5.9",
       "192.168.1.10"},
      {"no route: the interface that holds the destination", {}, "10.1.1.1", "10.0.0.5"},
      {"no route and no interface", {}, "8.8.8.8", nullptr},
  };
  // A case with no expected address must yield 0.
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseLocalAddr(ifs, c.routes, A(c.dest)), c.expect ? A(c.expect) : 0u) << c.what;
  }
}

TEST(RouteChoice, KernelRouteFileWithOnLinkRoutes) {
  // As the kernel writes it: hex words as stored, decimal metric.
  const char* text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wg0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
      "lo\t0000007F\t0100007F\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"      // through 127.0.0.1: left out
      "lo\t000016AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"      // on-link on lo: left out too
      "eth0\t000010AC\t0101A8C0\t0002\t0\t0\t0\t0000FFFF\t0\t0\t0\n"    // down: left out
      "eth0\t000011AC\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0\n"    // reject: left out
      "dummy0\t000014AC\t00000000\t0001\t0\t0\t4294967299\t0000FFFF\n"  // no address on dummy0
      "short line\n"
      "eth0\tXYZ\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::vector<IfAddr> addrs = {{"lo", A("127.0.0.1"), A("255.0.0.0")},
                                     {"eth0", A("192.168.1.10"), A("255.255.255.0")},
                                     {"wg0", A("10.9.9.9"), A("255.255.255.255")},
                                     {"wg0", A("10.0.0.2"), A("255.0.0.0")}};
  const auto routes = ParseRouteFile(text, addrs);
  // Only four rows are kept: default, the eth0 on-link row, the wg0 row and the dummy0 row. The
  // loopback, down and reject rows, the short line and the row with an unparsable destination are
  // all dropped.
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].gateway, A("192.168.1.1"));
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_EQ(routes[1].addr, A("192.168.1.0"));
  EXPECT_EQ(routes[1].gateway, A("192.168.1.10"));  // on-link: the interface's own address
  EXPECT_EQ(routes[2].gateway, A("10.0.0.2"));      // the interface address that holds the network
  EXPECT_EQ(routes[3].gateway, A("172.20.0.0"));    // no address: the destination
  // The metric in the text does not fit in 32 bits, so it is clamped to the largest value instead
  // of wrapping.
  EXPECT_EQ(routes[3].metric, 0xFFFFFFFFu);         // saturated

  // One entry per address, in the order given, with dotted text filled in.
  const auto ifs = vexa::net::MakeIfTable(addrs);
  ASSERT_EQ(ifs.size(), 4u);
  EXPECT_STREQ(ifs[1].text, "192.168.1.10");
  EXPECT_EQ(ChooseLocalAddr(ifs, routes, A("192.168.1.77")), A("192.168.1.10"));
  EXPECT_EQ(ChooseLocalAddr(ifs, routes, A("10.3.3.3")), A("10.0.0.2"));
  // Loopback routes are not in the table, so the default route decides even for 127.0.0.1.
  EXPECT_EQ(ChooseLocalAddr(ifs, routes, A("127.0.0.1")), A("192.168.1.10"));
  EXPECT_EQ(ChooseLocalAddr(ifs, routes, A("8.8.4.4")), A("192.168.1.10"));
}

TEST(RouteChoice, LookupsOnFixtureTablesAndTheLoopbackRule) {
  FixtureTables tables({If("127.0.0.1", "255.0.0.0"), If("192.168.1.10", "255.255.255.0")},
                       {Route("192.168.1.0", "255.255.255.0", "192.168.1.10", 0)});
  // Lookups from here on read the fixture rows, not the host.
  NetStartup();
  EXPECT_EQ(NetGetLocalAddrFor(A("192.168.1.20")), A("192.168.1.10"));
  // A loopback destination is answered by the loopback address, even though no route covers it.
  EXPECT_EQ(NetGetLocalAddrFor(A("127.0.0.1")), A("127.0.0.1"));
  EXPECT_EQ(NetGetLocalIpStrFor("192.168.1.99"), "192.168.1.10");
  // Nothing covers 8.8.8.8: the host's own address, which is never a loopback address when the
  // host has another interface.
  const uint32_t fallback = NetGetLocalAddrFor(A("8.8.8.8"));
  EXPECT_EQ(fallback, NetResolve(NetGetLocalIpStr()));
  EXPECT_NE(ntohl(fallback) >> 24, 127u);
  EXPECT_NE(std::string(NetGetLocalIpStr()).rfind("127.", 0), 0u);

  EXPECT_TRUE(NetIsLocalAddr(A("127.0.0.1")));
  EXPECT_TRUE(NetIsLocalAddr(A("192.168.1.10")));
  EXPECT_FALSE(NetIsLocalAddr(A("192.168.1.11")));
  EXPECT_FALSE(NetIsLocalAddr(0));
  EXPECT_EQ(NetGetLocalMaskFor(A("192.168.1.200")), A("255.255.255.0"));
  EXPECT_EQ(NetGetLocalMaskFor(A("10.0.0.1")), 0u);
  // The list starts with three entries but ends with two, one per fixture interface, so the call
  // replaces the list and does not append to it.
  std::vector<sIpEntry> list(3);
  NetGetLocalIpList(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[1].text, "192.168.1.10");
}

// With max age 0 the tables are built once and never age out. After max age is set to 30000, the
// next lookup rebuilds because the tables are 60000 ms old. At exactly 30000 ms of age no rebuild
// happens. At 30001 ms one does, so the limit is inclusive.
TEST(RouteChoice, TablesAreRebuiltOnlyWhenTheProfileAsksAndTheyAreOld) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  FixtureTables tables({If("192.168.1.10", "255.255.255.0")}, {});
  const int start = tables.builds;
  clock.Advance(60000);
  NetGetLocalAddrFor(A("192.168.1.1"));
  EXPECT_EQ(tables.builds, start);  // built once, as the service provider does
  NetSetTableMaxAge(30000);
  NetGetLocalAddrFor(A("192.168.1.1"));
  EXPECT_EQ(tables.builds, start + 1);
  clock.Advance(30000);
  NetIsLocalAddr(A("192.168.1.10"));
  EXPECT_EQ(tables.builds, start + 1);
  clock.Advance(1);
  NetGetLocalMaskFor(A("192.168.1.10"));
  EXPECT_EQ(tables.builds, start + 2);
}

// One thread rebuilds the tables without pause while three readers ask for text. A reader holding
// text that points into a replaced table would see a wrong string and bump the counter.
TEST(RouteChoice, LocalAddressTextIsACopyThatOutlivesRebuilds) {
  FixtureTables tables({If("192.168.1.10", "255.255.255.0"), If("10.0.0.5", "255.0.0.0")}, {});
  std::atomic<bool> stop{false};
  std::thread rebuilder([&] {
    while (!stop) NetRefreshTables();
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (NetGetLocalIpStrFor("10.1.2.3") != "10.0.0.5") ++wrong;
        std::vector<sIpEntry> list;
        NetGetLocalIpList(list);
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  rebuilder.join();
  EXPECT_EQ(wrong, 0);
}

// The range check is inclusive at both ends.
TEST(AddressHelpers, RangesTextAndByteOrder) {
  struct Case {
    const char *addr, *from, *to;
    bool in;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", "0.0.0.0", true},
      {"0.0.0.0", "10.0.0.1", "10.0.0.9", false},
      {"0.0.0.0", "0.0.0.0", "10.0.0.9", false},
      {"10.0.0.5", "10.0.0.5", "10.0.0.5", true},
      {"10.0.0.10", "10.0.0.1", "10.0.0.9", false},
      {"10.0.1.0", "10.0.0.250", "10.0.2.0", true},  // compared in host order
      {"9.255.255.255", "10.0.0.0", "10.255.255.255", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetIsAddrInRange(A(c.addr), A(c.from), A(c.to)), c.in)
        << c.addr << " in " << c.from << "-" << c.to;
  }
  char buf[16];
  EXPECT_STREQ(NetAddrToStr(A("200.1.255.10"), buf), "200.1.255.10");
  EXPECT_EQ(NetSwapBytes(0x11223344u), 0x44332211u);
  SOCKADDR_IN sa;
  // Filling with 0xAB shows that NetInitSockAddr clears the address and port, not just the family.
  std::memset(&sa, 0xAB, sizeof sa);
  NetInitSockAddr(&sa);
  EXPECT_EQ(sa.sin_family, AF_INET);
  EXPECT_EQ(NetGetAddr(&sa), 0u);
  EXPECT_EQ(NetGetPort(&sa), 0u);
  NetSetPort(&sa, NetHtons(5060));
  NetSetAddr(&sa, A("1.2.3.4"));
  EXPECT_EQ(NetNtohs(NetGetPort(&sa)), 5060u);
  EXPECT_EQ(NetGetAddr(&sa), A("1.2.3.4"));

  // NetResolve reports failure as 0xFFFFFFFF, covering empty, null and unknown names.
  // NetGetHostAddr reports failure as 0.
  EXPECT_EQ(NetResolve(""), 0xFFFFFFFFu);
  EXPECT_EQ(NetResolve(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(NetResolve("1.2.3.4"), A("1.2.3.4"));
  EXPECT_EQ(NetResolve("no-such-host.invalid"), 0xFFFFFFFFu);
  EXPECT_EQ(NetGetHostAddr("no-such-host.invalid"), 0u);
  EXPECT_EQ(NetResolve("localhost"), A("127.0.0.1"));
}

// Adding an entry already present changes nothing. Adding to a full set leaves it byte-for-byte
// unchanged, and the memcmp checks exactly that.
TEST(FdSets, SixtyFourAtMostNoDuplicatesAndClosedGaps) {
  sNetFdSet set;
  NetFdZero(&set);
  NetFdSet(7, &set);
  NetFdSet(7, &set);
  EXPECT_EQ(set.fd_count, 1u);
  for (int i = 100; set.fd_count < kNetFdSetSize; ++i) NetFdSet(i, &set);
  const sNetFdSet full = set;
  NetFdSet(5000, &set);
  EXPECT_EQ(std::memcmp(&full, &set, sizeof set), 0);
  EXPECT_FALSE(NetFdIsSet(5000, &set));
  // Clearing a slot closes the gap: 101 moves down into slot 1 and the count drops, which frees
  // room for 5000.
  NetFdClr(100, &set);
  EXPECT_EQ(set.fd_count, kNetFdSetSize - 1);
  EXPECT_EQ(set.fd_array[0], 7);
  EXPECT_EQ(set.fd_array[1], 101);
  EXPECT_FALSE(NetFdIsSet(100, &set));
  EXPECT_TRUE(NetFdIsSet(101, &set));
  NetFdSet(5000, &set);
  EXPECT_TRUE(NetFdIsSet(5000, &set));
}

// A UDP socket bound to 127.0.0.1 on a free port.
SOCKET BoundUdp(SOCKADDR_IN* where) {
  // NetInitSockAddr leaves port 0, so the kernel picks one. getsockname writes the chosen port
  // back so callers can send to it.
  SOCKET s = NetUdpSocket();
  NetInitSockAddr(where);
  NetSetAddr(where, A("127.0.0.1"));
  EXPECT_EQ(NetBind(s, where), 0);
  socklen_t len = sizeof *where;
  ::getsockname(s, reinterpret_cast<sockaddr*>(where), &len);
  return s;
}

TEST(Sockets, UdpLoopbackAndOverLongDatagramsAreDropped) {
  SOCKADDR_IN ra, sa;
  SOCKET rx = BoundUdp(&ra);
  SOCKET tx = BoundUdp(&sa);
  const std::string big(100, 'x');
  ASSERT_EQ(NetSendTo(tx, big.data(), 100, 0, &ra), 100);
  ASSERT_EQ(NetSendTo(tx, "hello", 5, 0, &ra), 5);
  char buf[50];
  SOCKADDR_IN from;
  NetZeroSockAddr(&from);
  // A 100-byte datagram does not fit in 50 bytes. The receive fails with EMSGSIZE and still
  // consumes the datagram, so the next receive gets "hello".
  EXPECT_EQ(NetRecvFrom(rx, buf, sizeof buf, 0, &from), SOCKET_ERROR);
  EXPECT_EQ(NetGetLastError(), EMSGSIZE);
  ASSERT_EQ(NetRecvFrom(rx, buf, sizeof buf, 0, &from), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(NetGetAddr(&from), A("127.0.0.1"));
  EXPECT_EQ(NetGetPort(&from), NetGetPort(&sa));
  ASSERT_EQ(NetSendTo(tx, big.data(), 100, 0, &ra), 100);
  EXPECT_EQ(NetRecv(rx, buf, sizeof buf, 0), SOCKET_ERROR);  // the plain receive drops it too
  EXPECT_EQ(NetGetLastError(), EMSGSIZE);
  NetCloseSocket(rx);
  NetCloseSocket(tx);
}

TEST(Sockets, TcpLoopbackKeepAliveAndNoSigpipe) {
  SOCKET ls = NetTcpSocket();
  SOCKADDR_IN la;
  NetInitSockAddr(&la);
  NetSetAddr(&la, A("127.0.0.1"));
  ASSERT_EQ(NetBind(ls, &la), 0);
  socklen_t len = sizeof la;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&la), &len);
  ASSERT_EQ(NetListen(ls, 5), 0);
  SOCKET cs = NetTcpSocket();
  ASSERT_EQ(NetConnect(cs, &la), 0);
  SOCKADDR_IN peer;
  SOCKET as = NetAccept(ls, &peer);
  ASSERT_TRUE(NetIsValidSocket(as));
  EXPECT_EQ(NetGetAddr(&peer), A("127.0.0.1"));
  SOCKADDR_IN named;
  ASSERT_EQ(NetGetPeerName(cs, &named), 0);
  EXPECT_EQ(NetGetPort(&named), NetGetPort(&la));

  ASSERT_EQ(NetSend(cs, "ping", 4, 0), 4);
  char buf[8];
  ASSERT_EQ(NetRecv(as, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  struct Case {
    uint32_t timeMs, intervalMs;
    int idle, interval;
  };
  // Times are given in ms and read back as whole seconds, rounded up with a minimum of 1. For
  // example, 1500 gives 2, 0 gives 1 and 5001 gives 6.
  for (const Case& c : {Case{1500, 1000, 2, 1}, Case{0, 1, 1, 1}, Case{60000, 5001, 60, 6}}) {
    ASSERT_EQ(NetSetKeepAlive(cs, c.timeMs, c.intervalMs), 0);
    int on = 0, idle = 0, interval = 0;
    socklen_t l = sizeof(int);
    ::getsockopt(cs, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
    ::getsockopt(cs, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
    ::getsockopt(cs, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &l);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, c.idle) << c.timeMs;
    EXPECT_EQ(interval, c.interval) << c.intervalMs;
  }

  NetCloseSocket(as);
  // Writing to a connection the peer closed fails with EPIPE instead of killing the process.
  int rc = 0;
  // The first sends after the peer closes can still succeed until the reset arrives, so the loop
  // tries up to 20 times. A SIGPIPE would end the process before the check.
  for (int i = 0; i < 20 && rc >= 0; ++i) rc = NetSend(cs, "x", 1, 0);
  EXPECT_EQ(rc, SOCKET_ERROR);
  NetCloseSocket(cs);
  NetCloseSocket(ls);
}

// As these asserts show, NetSelect returns 0 when something is ready, 1 on time-out and -1 on
// error. On time-out it empties the set.
TEST(Sockets, SelectTimesOutOnTheInjectedClockAndWaitsForeverWhenAsked) {
  SOCKADDR_IN ra, sa;
  SOCKET rx = BoundUdp(&ra);
  SOCKET tx = BoundUdp(&sa);
  {
    platform::win::VirtualClock clock;
    platform::win::ScopedClock scoped(&clock);
    std::atomic<int> result{-2};
    sNetFdSet set;
    NetFdZero(&set);
    NetFdSet(rx, &set);
    std::atomic<uint32_t> tid{0};
    std::thread waiter([&] {
      tid = GetCurrentThreadId();
      result = NetSelect(0, &set, nullptr, nullptr, 1500);
    });
    // The time moves only once the select waits on the clock and has seen the time so far.
    auto waits = [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(tid != 0 && clock.Waiting(tid)) && result == -2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      return tid != 0 && clock.Waiting(tid);
    };
    const bool waited = waits();
    EXPECT_TRUE(waited) << "the select is not waiting on the clock";
    clock.Advance(1499);
    const bool waitedOn = waits();
    EXPECT_TRUE(waitedOn) << "the select did not wait on after 1499 ms";
    EXPECT_EQ(result, -2);
    // This step brings the total to 1500 ms, the exact time-out.
    clock.Advance(1);
    // A select that was not waiting on the clock when it was stepped ends on more time.
    while (!(waited && waitedOn) && result == -2) {
      clock.Advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(set.fd_count, 0u);
  }
  std::atomic<int> result{-2};
  sNetFdSet set;
  NetFdZero(&set);
  NetFdSet(tx, &set);
  NetFdSet(rx, &set);
  // 0xFFFFFFFF means wait with no time limit. Only the datagram sent below ends it, and only rx
  // stays in the set.
  std::thread waiter([&] { result = NetSelect(0, &set, nullptr, nullptr, 0xFFFFFFFFu); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result, -2);
  ASSERT_EQ(NetSendTo(tx, "x", 1, 0, &ra), 1);
  waiter.join();
  EXPECT_EQ(result, 0);
  ASSERT_EQ(set.fd_count, 1u);
  EXPECT_EQ(set.fd_array[0], rx);

  sNetFdSet bad;
  NetFdZero(&bad);
  // 100000 is not an open descriptor, so the select fails at once.
  NetFdSet(100000, &bad);
  EXPECT_EQ(NetSelect(0, &bad, nullptr, nullptr, 0), -1);
  NetCloseSocket(rx);
  NetCloseSocket(tx);
}

}  // namespace

// A hang-up is reported by poll whatever was asked for. On a socket watched only for out-of-band
// data it is no answer to the wait, which must still end at its time-out, not spin for ever.
TEST(Sockets, SelectOnAHungUpSocketInTheExceptSetStillTimesOut) {
  // Held through shared_ptr, so a detached thread that outlives the test still has live fds and a
  // live mutex.
  struct Shared {
    int fds[2] = {-1, -1};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int32_t result = -2;
    uint32_t left = 99;
    ~Shared() {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  };
  auto shared = std::make_shared<Shared>();
  ASSERT_EQ(::pipe(shared->fds), 0);
  ::close(shared->fds[1]);  // the read end now reports POLLHUP
  shared->fds[1] = -1;
  // Detached, so that a wait that never ends fails this test instead of hanging the program.
  std::thread([shared] {
    sNetFdSet except;
    NetFdZero(&except);
    NetFdSet(shared->fds[0], &except);
    const int32_t r = NetSelect(0, nullptr, nullptr, &except, 100);
    std::lock_guard<std::mutex> g(shared->mu);
    shared->result = r;
    shared->left = except.fd_count;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(shared->mu);
  ASSERT_TRUE(shared->cv.wait_for(lk, std::chrono::seconds(10), [&] { return shared->done; }))
      << "NetSelect did not return";
  // The wait ends by time-out, and the hung-up fd is not reported as out-of-band data.
  EXPECT_EQ(shared->result, 1);
  EXPECT_EQ(shared->left, 0u);

  // Asked for reading, the same hang-up is an answer at once.
  sNetFdSet read;
  NetFdZero(&read);
  NetFdSet(shared->fds[0], &read);
  // For reading, the hang-up counts as ready: the result is 0 and the fd is kept.
  EXPECT_EQ(NetSelect(0, &read, nullptr, nullptr, 0xFFFFFFFFu), 0);
  EXPECT_EQ(read.fd_count, 1u);
}
