/*
 * Drives the treswin C functions inside the test process: TCP pairs over loopback, UDP datagrams,
 * cancellation, close and extra-event wake-ups, handle-table limits, address parsing and lookups
 * through a replaceable resolver, free-port searches and the machine-wide accept mutex. Listener
 * and Pair build a listening handle and a connected client/server pair, then close every end when
 * they go out of scope. Waits under test run on a virtual clock where that matters, while kLong is
 * a real-time bound that only a failing test reaches. Hooks from treswin_internal.h expose the
 * live handle count and the running lookups, so tests can check that nothing stays behind.
 */
#include "treswin/treswin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "test_ports.h"
#include "virtual_time.h"
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/named_objects.h"
#include "platform/win/types.h"
#include "treswin/treswin_internal.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLong = 10000;  // real ms; only reached when a test fails

// A listening handle on a system-chosen port (a first accept with time-out 0 binds and listens).
struct Listener {
  TSWNHandle handle = 0;
  // Stays 0 if no attempt managed to bind, and a later connect to it then fails the test.
  uint16_t port = 0;
  Listener() {
    EXPECT_EQ(TSWNCreateHandle(&handle, TSWN_TCP), TSWN_OK);
    // The accept mutex is machine-wide: another test process may hold it for a moment.
    for (int i = 0; i < 1000 && port == 0; ++i) {
      TSWNHandle unused = 0;
      // No client is queued, so the wait times out and nothing is written to unused. The call is
      // made only so the handle binds and listens.
      EXPECT_EQ(TSWNWaitConnect(handle, &unused, 0, 0), TSWN_TIMEOUT);
      TSWNNetInfo info{};
      EXPECT_EQ(TSWNGetNetInfo(handle, &info), TSWN_OK);
      port = info.localPort;
      // A port of 0 means this attempt could not bind. Up to 1000 tries 5 ms apart give another
      // holder about five seconds to let go.
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Listener() { TSWNCloseHandle(handle, 1000); }
};

// A connected pair of TCP handles over loopback.
struct Pair {
  // Declared first, so the listener is already listening before Pair() runs and is destroyed only
  // after ~Pair has closed both ends.
  Listener listener;
  TSWNHandle client = 0;
  TSWNHandle server = 0;
  Pair() {
    // The accept runs on its own thread because TSWNConnect blocks until the connection is made.
    // accepted.get() then joins that thread and yields the server end.
    auto accepted = std::async(std::launch::async, [&] {
      TSWNHandle h = 0;
      EXPECT_EQ(TSWNWaitConnect(listener.handle, &h, 0, kLong), TSWN_OK);
      return h;
    });
    EXPECT_EQ(TSWNCreateHandle(&client, TSWN_TCP), TSWN_OK);
    EXPECT_EQ(TSWNConnect(client, kLoopback, listener.port, kLong), TSWN_OK);
    server = accepted.get();
  }
  ~Pair() {
    TSWNCloseHandle(client, 1000);
    TSWNCloseHandle(server, 1000);
  }
};

TEST(Treswin, ConnectAcceptSendAndReceiveLinesAndBuffers) {
  Pair p;
  EXPECT_EQ(TSWNIsConnected(p.client), TSWN_OK);
  TSWNNetInfo info{};
  ASSERT_EQ(TSWNGetNetInfo(p.server, &info), TSWN_OK);
  EXPECT_EQ(info.localPort, p.listener.port);
  EXPECT_EQ(info.remoteAddress, kLoopback);
  TSWNNetInfo clientInfo{};
  ASSERT_EQ(TSWNGetNetInfo(p.client, &clientInfo), TSWN_OK);
  EXPECT_EQ(clientInfo.remotePort, p.listener.port);
  // The ports cross-check: the server's remote port is the client's local port, and the client's
  // remote port is the listener's port.
  EXPECT_EQ(info.remotePort, clientInfo.localPort);

  ASSERT_EQ(TSWNSendString(p.client, "AB\rhello", kLong), TSWN_OK);
  char line[16];
  uint32_t n = 99;
  // With a zero-size buffer the call returns TSWN_OK and n = 0. The next call still reads "AB\r",
  // so nothing was consumed.
  ASSERT_EQ(TSWNRecvLine(p.server, line, 0, &n, kLong, nullptr, nullptr, nullptr, 0), TSWN_OK);
  EXPECT_EQ(n, 0u);
  // Filling with 'x' lets the check below show that exactly n bytes are written, with no
  // terminator after them.
  std::memset(line, 'x', sizeof(line));
  ASSERT_EQ(TSWNRecvLine(p.server, line, sizeof(line), &n, kLong, nullptr, nullptr, nullptr, 0), TSWN_OK);
  // n counts the CR: "AB\r" is 3 bytes, and "hello" is left for the buffer read that follows.
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::string(line, 4), std::string("AB\rx"));  // CR stored, nothing added

  char buf[5];
  uint32_t remaining = 0;
  ASSERT_EQ(TSWNRecvBuffer(p.server, buf, 5, &n, kLong, &remaining, nullptr, nullptr, 0, 1), TSWN_OK);
  EXPECT_EQ(std::string(buf, n), "hello");
  // All five bytes of "hello" were taken, so nothing is reported as still queued.
  EXPECT_EQ(remaining, 0u);

  ASSERT_EQ(TSWNSendByte(p.server, 'z', kLong), TSWN_OK);
  uint8_t b = 0;
  ASSERT_EQ(TSWNRecvByte(p.client, &b, kLong, nullptr, nullptr, nullptr, 0), TSWN_OK);
  EXPECT_EQ(b, 'z');
}

TEST(Treswin, PeerCloseAfterHalfTheDataReportsTheHalf) {
  Pair p;
  std::vector<uint8_t> half(50, 7);
  ASSERT_EQ(TSWNSendBuffer(p.server, half.data(), 50, kLong), TSWN_OK);
  ASSERT_EQ(TSWNCloseHandle(p.server, 1000), TSWN_OK);
  uint8_t buf[100];
  uint32_t n = 0;
  // The peer's close comes back as the status, yet n still reports the 50 bytes that arrived, so
  // the partial data is not lost with the error.
  EXPECT_EQ(TSWNRecvBuffer(p.client, buf, 100, &n, kLong, nullptr, nullptr, nullptr, 0, 1), TSWN_PEER_CLOSED);
  EXPECT_EQ(n, 50u);
}

TEST(Treswin, SecondReceiveIsBusyWhileSendProceedsAndCancelWakesTheFirst) {
  Pair p;
  auto first = std::async(std::launch::async, [&] {
    uint8_t buf[4];
    uint32_t n = 0;
    return TSWNRecvBuffer(p.client, buf, 4, &n, INFINITE, nullptr, nullptr, nullptr, 0, 1);
  });
  // Give the first receive time to take its mark (probing earlier could take it first).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint8_t b;
  // With time-out 0, a second receive on the same handle fails at once with TSWN_BUSY instead of
  // queuing behind the first.
  const uint32_t st = TSWNRecvByte(p.client, &b, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(st, TSWN_BUSY);
  // Sending on the handle still goes through while the receive is pending.
  EXPECT_EQ(TSWNSendString(p.client, "x", kLong), TSWN_OK);
  EXPECT_EQ(TSWNCancel(p.client, kLong), TSWN_OK);
  EXPECT_EQ(first.get(), TSWN_CANCELLED);
}

TEST(Treswin, CancelWithNoWaiterEndsTheNextWaitOnly) {
  Pair p;
  ASSERT_EQ(TSWNCancel(p.client, kLong), TSWN_OK);
  uint8_t b;
  // A cancel issued with nobody waiting is kept, so the next wait ends at once even with INFINITE.
  EXPECT_EQ(TSWNRecvByte(p.client, &b, INFINITE, nullptr, nullptr, nullptr, 0), TSWN_CANCELLED);
  // That kept cancel was used up by the previous wait, so this 20 ms wait simply times out.
  EXPECT_EQ(TSWNRecvByte(p.client, &b, 20, nullptr, nullptr, nullptr, 0), TSWN_TIMEOUT);
}

TEST(Treswin, CloseWakesAWaitingReceiveWithTheClosingStatus) {
  Pair p;
  std::atomic<bool> started{false};
  auto waiting = std::async(std::launch::async, [&] {
    started = true;
    uint8_t b;
    return TSWNRecvByte(p.client, &b, INFINITE, nullptr, nullptr, nullptr, 0);
  });
  while (!started) std::this_thread::yield();
  // started only shows that the thread has begun. The short sleep gives it time to enter the
  // receive before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(TSWNCloseHandle(p.client, kLong), TSWN_OK);
  // The close itself reports TSWN_OK, while the woken receive gets TSWN_CLOSING, not
  // TSWN_CANCELLED.
  EXPECT_EQ(waiting.get(), TSWN_CLOSING);
}

TEST(Treswin, ExtraEventEndsAReceiveWait) {
  Pair p;
  // The eventfd starts with a count of 1, so it is readable at once. Passed as the extra event, it
  // ends the receive long before kLong.
  const int ev = ::eventfd(1, EFD_NONBLOCK);
  ASSERT_GT(ev, 0);
  uint8_t b;
  EXPECT_EQ(TSWNRecvByte(p.client, &b, kLong, nullptr, nullptr, nullptr, static_cast<uint32_t>(ev)),
            TSWN_EXTRA_EVENT);
  ::close(ev);
}

TEST(Treswin, TimeOutsRunOnTheReplaceableClock) {
  Pair p;
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  auto waiting = std::async(std::launch::async, [&] {
    char line[8];
    uint32_t n;
    return TSWNRecvLine(p.client, line, sizeof(line), &n, 60000, nullptr, nullptr, nullptr, 0);
  });
  const uint64_t start = clock.NowMs();
  // The 60000 ms time-out passes on the virtual clock, which AdvanceUntil moves on until the
  // future is ready.
  vxtest::AdvanceUntil(clock, [&] {
    return waiting.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }, 1000);
  EXPECT_EQ(waiting.get(), TSWN_TIMEOUT);
  // At least 60000 virtual ms must have passed, so the wait did not end early.
  EXPECT_GE(clock.NowMs() - start, 60000u);
}

TEST(Treswin, ClosedAndStaleHandlesAreRefused) {
  TSWNHandle a = 0;
  ASSERT_EQ(TSWNCreateHandle(&a, TSWN_TCP), TSWN_OK);
  ASSERT_EQ(TSWNCloseHandle(a, 0), TSWN_OK);
  TSWNHandle b = 0;
  ASSERT_EQ(TSWNCreateHandle(&b, TSWN_TCP), TSWN_OK);
  EXPECT_NE(a, b);  // same slot, new generation
  // The low 11 bits hold the slot (0x7FF covers the 2048 slots) and the higher bits a generation,
  // so a reused slot yields a new value and a is refused.
  EXPECT_EQ(a & 0x7FFu, b & 0x7FFu);
  uint8_t byte;
  uint32_t n;
  char buf[4];
  TSWNNetInfo info;
  TSWNHandle out;
  uint32_t addr;
  const std::vector<uint32_t> results = {
      TSWNCloseHandle(a, 0),
      TSWNIsConnected(a),
      TSWNConnect(a, kLoopback, 1, 0),
      TSWNWaitConnect(a, &out, 0, 0),
      TSWNGetNetInfo(a, &info),
      TSWNGetDataSize(a, &n),
      TSWNRecvByte(a, &byte, 0, nullptr, nullptr, nullptr, 0),
      TSWNRecvBuffer(a, buf, 4, &n, 0, nullptr, nullptr, nullptr, 0, 0),
      TSWNRecvLine(a, buf, 4, &n, 0, nullptr, nullptr, nullptr, 0),
      TSWNSendBuffer(a, "x", 1, 0),
      TSWNCancel(a, 0),
  };
  // Every call on the stale handle returns TSWN_INVALID_HANDLE, including a second close of it.
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], TSWN_INVALID_HANDLE) << "call " << i;
  // With no bytes to send the call succeeds even on the stale handle, so a zero-length send cannot
  // be used to test a handle.
  EXPECT_EQ(TSWNSendBuffer(a, nullptr, 0, 0), TSWN_OK);  // nothing to send
  EXPECT_EQ(TSWNAddrtoDWORD(a, "10.1.2.3", &addr, 0), TSWN_OK);
  // A fresh handle is valid but not connected, which gives a different status from a stale one.
  EXPECT_EQ(TSWNIsConnected(b), TSWN_NOT_CONNECTED);
  EXPECT_EQ(TSWNCloseHandle(b, 0), TSWN_OK);
}

TEST(Treswin, InvalidArguments) {
  TSWNHandle h = 0;
  ASSERT_EQ(TSWNCreateHandle(&h, TSWN_TCP), TSWN_OK);
  uint32_t n;
  const std::vector<uint32_t> results = {
      TSWNCreateHandle(nullptr, TSWN_TCP),
      TSWNCreateHandle(&h, 2),
      TSWNWaitConnect(h, nullptr, 0, 0),
      TSWNGetNetInfo(h, nullptr),
      TSWNGetDataSize(h, nullptr),
      TSWNRecvByte(h, nullptr, 0, nullptr, nullptr, nullptr, 0),
      TSWNRecvBuffer(h, nullptr, 1, &n, 0, nullptr, nullptr, nullptr, 0, 0),
      TSWNRecvLine(h, nullptr, 1, &n, 0, nullptr, nullptr, nullptr, 0),
      TSWNSendBuffer(h, nullptr, 1, 0),
      TSWNSendString(h, nullptr, 0),
      TSWNAddrtoDWORD(0, nullptr, &n, 0),
      TSWNAddrtoDWORD(0, "x", nullptr, 0),
      TSWNDWORDtoAddr(1, nullptr),
      TSWNHtoNL(1, nullptr),
      TSWNGetFreePorts(nullptr, 1, TSWN_TCP, 0, 0),
      TSWNGetFreePorts(&h, 0, TSWN_TCP, 0, 0),
  };
  // The argument checks report TSWN_INVALID_ARG, even for calls made with handle 0 or with a count
  // of zero ports.
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], TSWN_INVALID_ARG) << "call " << i;
  // With valid arguments the same kind of call gets past the checks and reports
  // TSWN_NOT_CONNECTED.
  EXPECT_EQ(TSWNSendString(h, "x", 0), TSWN_NOT_CONNECTED);
  EXPECT_EQ(TSWNCloseHandle(h, 0), TSWN_OK);
}

TEST(Treswin, TableHolds2048HandlesAndReusesTheLowestSlot) {
  // Handles still open from earlier tests take slots as well, so the limit is checked as 2048 in
  // total.
  const size_t before = treswin::LiveHandleCount();
  std::vector<TSWNHandle> handles;
  TSWNHandle h = 0;
  while (handles.size() < 2100 && TSWNCreateHandle(&h, TSWN_UDP) == TSWN_OK) handles.push_back(h);
  EXPECT_EQ(handles.size() + before, 2048u);
  // Once all slots are taken, creation reports TSWN_TABLE_FULL.
  EXPECT_EQ(TSWNCreateHandle(&h, TSWN_UDP), TSWN_TABLE_FULL);
  const TSWNHandle freed = handles[10];
  ASSERT_EQ(TSWNCloseHandle(freed, 0), TSWN_OK);
  ASSERT_EQ(TSWNCreateHandle(&h, TSWN_UDP), TSWN_OK);
  // With every other slot taken, the freed slot is the only one left: its slot bits match, while
  // the generation makes the value differ.
  EXPECT_EQ(h & 0x7FFu, freed & 0x7FFu);
  EXPECT_NE(h, freed);
  handles[10] = h;
  for (TSWNHandle x : handles) EXPECT_EQ(TSWNCloseHandle(x, 0), TSWN_OK);
  // Closing every created handle brings the count back to where it started, so none leaked.
  EXPECT_EQ(treswin::LiveHandleCount(), before);
}

TEST(Treswin, UdpDatagramIsHandedOutInPiecesAndConnectRefusalIsReported) {
  TSWNHandle rx = 0, tx = 0;
  ASSERT_EQ(TSWNCreateHandle(&rx, TSWN_UDP), TSWN_OK);
  ASSERT_EQ(TSWNCreateHandle(&tx, TSWN_UDP), TSWN_OK);
  // A null output handle on UDP only binds the socket, so a local port can be read.
  ASSERT_EQ(TSWNWaitConnect(rx, nullptr, 0, 0), TSWN_OK);  // bind only
  TSWNNetInfo info{};
  ASSERT_EQ(TSWNGetNetInfo(rx, &info), TSWN_OK);
  ASSERT_NE(info.localPort, 0);
  ASSERT_EQ(TSWNConnect(tx, kLoopback, info.localPort, kLong), TSWN_OK);
  const char* datagram = "0123456789abcdefghijKLMNO";  // 25 bytes
  ASSERT_EQ(TSWNSendBuffer(tx, datagram, 25, kLong), TSWN_OK);
  char buf[10];
  uint32_t n = 0, size = 0;
  std::string got;
  uint16_t fromPort = 0;
  // The 25-byte datagram comes out of a 10-byte buffer as 10, 10 and 5 bytes. The rest is kept for
  // later reads, not dropped.
  for (uint32_t expect : {10u, 10u, 5u}) {
    ASSERT_EQ(TSWNRecvBuffer(rx, buf, 10, &n, kLong, nullptr, nullptr, &fromPort, 0, 1), TSWN_OK);
    EXPECT_EQ(n, expect);
    got.append(buf, n);
    if (expect == 10u) {
      ASSERT_EQ(TSWNGetDataSize(rx, &size), TSWN_OK);
      // After the first read 15 bytes remain, and after the second 5.
      EXPECT_EQ(size, 25u - got.size());
    }
  }
  EXPECT_EQ(got, datagram);
  TSWNNetInfo txInfo{};
  ASSERT_EQ(TSWNGetNetInfo(tx, &txInfo), TSWN_OK);
  // The from-port output gives the sender's local port.
  EXPECT_EQ(fromPort, txInfo.localPort);
  TSWNCloseHandle(rx, 0);
  TSWNCloseHandle(tx, 0);

  // A TCP connect to a port nobody listens on (the UDP port just released).
  TSWNHandle c = 0;
  ASSERT_EQ(TSWNCreateHandle(&c, TSWN_TCP), TSWN_OK);
  // The refusal is reported as TSWN_WINSOCK_BASE combined with a socket error code, not as a plain
  // TSWN status.
  EXPECT_EQ(TSWNConnect(c, kLoopback, info.localPort, kLong), TSWN_WINSOCK_BASE | 10061u);
  TSWNCloseHandle(c, 0);
}

bool NeverAnswers(const char*, uint32_t*) {
  static std::mutex mu;
  // Each stuck lookup takes 300 real ms and then fails.
  std::lock_guard<std::mutex> g(mu);  // serialises the stuck lookups
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return false;
}
bool KnowsOnlyPbx(const char* name, uint32_t* addr) {
  // Every other name fails, which the library reports as TSWN_HOST_NOT_FOUND.
  if (std::string(name) != "pbx") return false;
  *addr = 0x0A000001;
  return true;
}

TEST(Treswin, AddressTextsAndLookups) {
  uint32_t addr = 0;
  EXPECT_EQ(TSWNAddrtoDWORD(0, "10.1.2.3", &addr, 0), TSWN_OK);
  EXPECT_EQ(addr, 0x0A010203u);
  char text[16];
  ASSERT_EQ(TSWNDWORDtoAddr(0x0A010203, text), TSWN_OK);
  EXPECT_STREQ(text, "10.1.2.3");
  ASSERT_EQ(TSWNDWORDtoAddr(0xFFFFFFFF, text), TSWN_OK);
  EXPECT_STREQ(text, "255.255.255.255");
  // localhost is resolved before any resolver is swapped in.
  EXPECT_EQ(TSWNAddrtoDWORD(0, "localhost", &addr, kLong), TSWN_OK);
  EXPECT_EQ(addr, kLoopback);

  // The previous resolver is kept so it can be put back at the end and later tests use it.
  auto previous = treswin::SetResolver(&KnowsOnlyPbx);
  EXPECT_EQ(TSWNAddrtoDWORD(0, "pbx", &addr, kLong), TSWN_OK);
  EXPECT_EQ(addr, 0x0A000001u);
  EXPECT_EQ(TSWNAddrtoDWORD(0, "no.such.host", &addr, kLong), TSWN_HOST_NOT_FOUND);

  treswin::SetResolver(&NeverAnswers);
  {
    platform::win::VirtualClock clock;
    platform::win::ScopedClock scoped(&clock);
    // The marker value shows whether a lookup that finishes late writes to the caller's output.
    addr = 0xDEADBEEF;
    auto waiting = std::async(std::launch::async, [&] { return TSWNAddrtoDWORD(0, "slow", &addr, 5000); });
    vxtest::AdvanceUntil(clock, [&] {
      return waiting.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    });
    // The 5000 ms bound passes on the virtual clock before the lookup returns, so the caller gets
    // TSWN_TIMEOUT.
    EXPECT_EQ(waiting.get(), TSWN_TIMEOUT);
  }
  TSWNHandle h = 0;
  ASSERT_EQ(TSWNCreateHandle(&h, TSWN_TCP), TSWN_OK);
  auto cancelled =
      std::async(std::launch::async, [&] { return TSWNAddrtoDWORD(h, "slow", &addr, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(TSWNCancel(h, kLong), TSWN_OK);
  EXPECT_EQ(cancelled.get(), TSWN_CANCELLED);
  EXPECT_EQ(addr, 0xDEADBEEFu);  // workers that finish later never write the caller's output
  TSWNCloseHandle(h, 0);
  while (treswin::RunningLookups() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(addr, 0xDEADBEEFu);
  treswin::SetResolver(previous);
}

TEST(Treswin, ByteOrderHelpers) {
  uint32_t l = 0;
  uint16_t s = 0;
  ASSERT_EQ(TSWNHtoNL(0x01020304, &l), TSWN_OK);
  EXPECT_EQ(l, htonl(0x01020304));
  ASSERT_EQ(TSWNNtoHL(l, &l), TSWN_OK);
  EXPECT_EQ(l, 0x01020304u);
  ASSERT_EQ(TSWNHtoNS(0x0102, &s), TSWN_OK);
  EXPECT_EQ(s, htons(0x0102));
  ASSERT_EQ(TSWNNtoHS(s, &s), TSWN_OK);
  EXPECT_EQ(s, 0x0102);
}

TEST(Treswin, FreePortsSkipATakenPortKeepingParity) {
  // Four free ports base..base+3, then base+1 occupied.
  const uint16_t base = vxtest::ReservePorts(4);
  ASSERT_NE(base, 0);
  const int occupant = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(base + 1);
  ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

  TSWNHandle got[2] = {};
  // base+1 is taken, so a pair starting at base is impossible. The next start with base's parity
  // is base+2, giving base+2 and base+3.
  ASSERT_EQ(TSWNGetFreePorts(got, 2, TSWN_TCP, base, base + 4), TSWN_OK);
  TSWNNetInfo i0{}, i1{};
  TSWNGetNetInfo(got[0], &i0);
  TSWNGetNetInfo(got[1], &i1);
  EXPECT_EQ(i0.localPort, base + 2);
  EXPECT_EQ(i1.localPort, base + 3);
  TSWNCloseHandle(got[0], 0);
  TSWNCloseHandle(got[1], 0);

  // No two consecutive free ports fit in this range once base+1 is taken.
  EXPECT_EQ(TSWNGetFreePorts(got, 2, TSWN_TCP, base, base + 2), TSWN_NO_FREE_PORTS);
  ::close(occupant);
}

TEST(Treswin, CancelAndCloseRacesEndCleanly) {
  // Thirty rounds of a close racing a receive, a send and a cancel on the client. Their results
  // are ignored: each thread must return, and the handle must be invalid afterwards.
  for (int round = 0; round < 30; ++round) {
    Pair p;
    std::thread receiver([&] {
      uint8_t b;
      for (int i = 0; i < 3; ++i) TSWNRecvByte(p.client, &b, 200, nullptr, nullptr, nullptr, 0);
    });
    std::thread sender([&] {
      for (int i = 0; i < 3; ++i) TSWNSendString(p.client, "x", 200);
    });
    std::thread canceller([&] { TSWNCancel(p.client, 500); });
    TSWNCloseHandle(p.client, 500);
    receiver.join();
    sender.join();
    canceller.join();
    EXPECT_EQ(TSWNIsConnected(p.client), TSWN_INVALID_HANDLE);
  }
}

}  // namespace

namespace {

TEST(Treswin, ListeningIsSerialisedByTheAcceptMutexAndWaitsHoldTheAcceptEvent) {
  auto mutex = platform::win::NamedMutex::CreateOrOpen("TRESNET_ACCEPT_MUTEX");
  ASSERT_TRUE(mutex);
  // Taking the machine-wide mutex without waiting makes the library's listen step wait for it.
  ASSERT_EQ(mutex->Lock(0), WAIT_OBJECT_0);
  TSWNHandle h = 0, conn = 0;
  ASSERT_EQ(TSWNCreateHandle(&h, TSWN_TCP), TSWN_OK);
  // Another holder keeps binding and listening out until the time-out.
  auto blocked = std::async(std::launch::async, [&] { return TSWNWaitConnect(h, &conn, 0, 100); });
  EXPECT_EQ(blocked.get(), TSWN_TIMEOUT);
  TSWNNetInfo info{};
  ASSERT_EQ(TSWNGetNetInfo(h, &info), TSWN_OK);
  // Port 0 shows that the handle never bound while the mutex was held elsewhere.
  EXPECT_EQ(info.localPort, 0);
  ASSERT_TRUE(mutex->Unlock());

  auto waiting = std::async(std::launch::async, [&] { return TSWNWaitConnect(h, &conn, 0, kLong); });
  std::string name;
  // Polls up to 500 times, 2 ms apart, until the wait has bound and created its accept event.
  for (int i = 0; i < 500 && name.empty(); ++i) {
    TSWNGetNetInfo(h, &info);
    char text[40];
    // The name is the prefix plus the port padded to five digits, so port 8080 gives
    // TRESNET_ACCEPT_EVENT08080.
    std::snprintf(text, sizeof(text), "TRESNET_ACCEPT_EVENT%05d", info.localPort);
    if (info.localPort != 0 && platform::win::NamedEvent::Open(text)) name = text;
    if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(name.empty());
  // A set of the accept event only makes the wait look again.
  EXPECT_TRUE(platform::win::SetNamedEventByName(name));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // After 150 ms the wait is still pending, so a set with no queued connection does not end it.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  TSWNHandle client = 0;
  ASSERT_EQ(TSWNCreateHandle(&client, TSWN_TCP), TSWN_OK);
  ASSERT_EQ(TSWNConnect(client, kLoopback, info.localPort, kLong), TSWN_OK);
  EXPECT_EQ(waiting.get(), TSWN_OK);
  EXPECT_EQ(TSWNIsConnected(conn), TSWN_OK);
  EXPECT_EQ(platform::win::NamedEvent::Open(name), nullptr);  // closed with the accept loop
  for (TSWNHandle x : {client, conn, h}) TSWNCloseHandle(x, 0);
}

}  // namespace
