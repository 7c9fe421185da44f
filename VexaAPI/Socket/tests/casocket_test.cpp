/*
 * Exercises CASocket against a plain loopback listener: address parsing in Create, exact-length
 * receives, tag search, cancel and close from another thread, send time-outs on a virtual process
 * clock, the empty-receive break, peer resets, server mode and whole-buffer sends from two
 * threads. Tests that depend on time install a VirtualClock through ScopedClock, so the socket's
 * waits and sleeps follow that clock.
 */
#include "casocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link_status.h"
#include "platform/win/clock.h"

using namespace vexacom;

namespace {

// A plain loopback listener standing in for the server side.
class Peer {
 public:
  // Binds to port 0 so the kernel picks a free loopback port; getsockname then reads which one was
  // chosen.
  Peer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Peer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Called after the client's Open: connect completes against the listen backlog, so the accept
  // finds the connection already queued.
  void Accept() { conn_ = ::accept(listen_, nullptr, nullptr); }
  void Write(const std::string& s) {
    ASSERT_EQ(::send(conn_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  void CloseConn() {
    ::close(conn_);
    conn_ = -1;
  }
  // Stops early when the peer closes or fails, returning only what arrived.
  std::string ReadSome(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(conn_, &s[got], n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
  }
  uint16_t port_ = 0;

 private:
  int listen_ = -1;
  int conn_ = -1;
};

// The family 2 passed to Create is AF_INET.
std::unique_ptr<CASocket> Connect(Peer& peer) {
  auto s = std::make_unique<CASocket>(5000);
  EXPECT_EQ(s->Create(2, peer.Address().c_str(), CASocket::kModeClient), 0);
  EXPECT_EQ(s->Open(), 0);
  peer.Accept();
  return s;
}

}  // namespace

TEST(CASocketCreate, RefusesBadAddresses) {
  struct Case {
    int16_t family;
    std::string address;
    int16_t mode;
    int expected;
  } cases[] = {
      {2, "127.0.0.1", 2, LINK_ERR_ADDRESS},
      {2, ":10025", 2, LINK_ERR_ADDRESS},
      {2, "127.0.0.1:0", 2, LINK_ERR_ADDRESS},
      {2, "127.0.0.1:65536", 2, LINK_ERR_ADDRESS},
      {2, "127.0.0.1:x1", 2, LINK_ERR_ADDRESS},
      {2, "127.0.0.1:", 2, LINK_ERR_ADDRESS},
      {2, std::string(250, 'a') + ":10025", 2, LINK_ERR_ARGUMENT},
      {2, "", 2, LINK_ERR_ARGUMENT},
      {2, "127.0.0.1:10025", 3, LINK_ERR_ARGUMENT},
      {23, "127.0.0.1:10025", 2, LINK_ERR_FAMILY},
      {2, "127.0.0.1:10025", 2, 0},
      {2, ":10025", 1, 0},
      {2, "127.0.0.1:65537", 2, 0},
  };
  for (const Case& c : cases) {
    CASocket s;
    EXPECT_EQ(s.Create(c.family, c.address.c_str(), c.mode), c.expected) << c.address;
    if (c.expected == 0) {
      EXPECT_EQ(s.State(), CASocket::kStateCreated);
      EXPECT_EQ(s.Create(c.family, c.address.c_str(), c.mode), LINK_ERR_STATE);
    }
  }
  CASocket s;
  // A socket that was never created fails the family check before the state check.
  EXPECT_EQ(s.Open(), LINK_ERR_FAMILY);
  int32_t n;
  EXPECT_EQ(s.Send(1, "x", &n), LINK_ERR_STATE);
  EXPECT_EQ(s.Cancel(), LINK_ERR_STATE);
  EXPECT_EQ(s.Close(), LINK_ERR_STATE);
}

TEST(CASocket, RecvExactLengthAcrossFragments) {
  Peer peer;
  auto s = Connect(peer);
  std::thread writer([&] {
    // The 5 ms gaps make the pieces arrive separately, so Recv must wait between them to gather
    // all 10 bytes.
    for (const char* piece : {"ab", "cde", "fghij"}) {
      peer.Write(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char buf[10];
  int32_t got = 0;
  EXPECT_EQ(s->Recv(10, buf, &got), 0);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
  writer.join();

  int32_t sent = 0;
  EXPECT_EQ(s->Send(5, "hello", &sent), 0);
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(peer.ReadSome(5), "hello");
  EXPECT_EQ(s->Send(0, "x", &sent), LINK_ERR_ARGUMENT);
}

TEST(CASocket, WaitTagCases) {
  struct Case {
    const char* name;
    std::string stream;
    int32_t capacity;
    int32_t stored;
    std::string keptBytes;
  } cases[] = {
      {"one stray byte", "xVXK2HEAD", 64, 1, "x"},
      {"repeated first byte", "VVXK2HEAD", 64, 1, "V"},
      {"broken match", "VXVXK2HEAD", 64, 2, "VX"},
      {"capacity 0", "junkVXK2HEAD", 0, 0, ""},
      {"capacity short of the junk", "junkVXK2HEAD", 2, 2, "ju"},
      {"magic first", "VXK2HEAD", 64, 0, ""},
  };
  for (const Case& c : cases) {
    Peer peer;
    auto s = Connect(peer);
    peer.Write(c.stream);
    char store[64] = {0};
    int32_t stored = -1;
    EXPECT_EQ(s->WaitTag(4, "VXK2", c.capacity, store, &stored), 0) << c.name;
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_EQ(std::string(store, static_cast<size_t>(stored)), c.keptBytes) << c.name;
    // Nothing behind the magic was consumed.
    char head[4];
    // Recv reading exactly "HEAD" shows WaitTag stopped at the tag's last byte.
    EXPECT_EQ(s->Recv(4, head, nullptr), 0);
    EXPECT_EQ(std::string(head, 4), "HEAD") << c.name;
  }
  Peer peer;
  auto s = Connect(peer);
  // A zero tag length is refused before anything is read.
  EXPECT_EQ(s->WaitTag(0, "VXK2", 0, nullptr, nullptr), LINK_ERR_ARGUMENT);
}

TEST(CASocket, CancelFreesBlockedCallsAndStaysSet) {
  Peer peer;
  auto s = Connect(peer);
  std::atomic<int> recvResult{1}, tagResult{1};
  std::thread receiver([&] {
    char buf[4];
    recvResult = s->Recv(4, buf, nullptr);
    // Starts after the cancel and ends at once, because the cancel event stays readable.
    tagResult = s->WaitTag(4, "VXK2", 0, nullptr, nullptr);
  });
  // Gives the receiver time to block in the first Recv before Cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s->Cancel(), 0);
  receiver.join();
  EXPECT_EQ(recvResult.load(), LINK_ERR_CANCELLED);
  EXPECT_EQ(tagResult.load(), LINK_ERR_CANCELLED);

  // A send that has to wait after the cancel ends with -9 at once.
  std::vector<uint8_t> big(32 << 20);
  int32_t sent = 0;
  EXPECT_EQ(s->Send(static_cast<int32_t>(big.size()), big.data(), &sent), LINK_ERR_CANCELLED);
  EXPECT_LT(sent, static_cast<int32_t>(big.size()));

  // The socket was created as a client, so Close sets the cancel event itself before shutting the
  // socket down.
  EXPECT_EQ(s->Close(), LINK_CLOSED);
  EXPECT_EQ(s->State(), CASocket::kStateCreated);
  EXPECT_EQ(s->Close(), LINK_ERR_STATE);
}

TEST(CASocket, CloseFromAnotherThreadEndsABlockedReceive) {
  Peer peer;
  auto s = Connect(peer);
  std::atomic<int> result{1};
  // With no data sent, WaitTag blocks in WaitFor until Close cancels it.
  std::thread receiver([&] { result = s->WaitTag(4, "VXK2", 0, nullptr, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s->Close(), LINK_CLOSED);
  receiver.join();
  EXPECT_EQ(result.load(), LINK_ERR_CANCELLED);
}

TEST(CASocket, SendTimesOutOnTheProcessClock) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  Peer peer;
  auto s = Connect(peer);
  std::atomic<bool> done{false};
  std::thread advancer([&] {
    while (!done) {
      // Each 2 ms of real time moves the clock 500 ms, so the 5000 ms send time-out passes within
      // a few of WaitFor's 20 ms poll slices.
      clock.Advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<uint8_t> big(32 << 20);  // the peer never reads: the send must wait
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(s->Send(static_cast<int32_t>(big.size()), big.data(), nullptr), LINK_ERR_SEND);
  EXPECT_GE(clock.NowMs() - start, 5000u);
  // The clock must keep moving until the socket is gone, so done is set only after the reset.
  s.reset();  // its close sleeps on the virtual clock too
  done = true;
  advancer.join();
}

TEST(CASocket, PeerCloseIsABreakAfterFiftyEmptyReceives) {
  platform::win::VirtualClock clock(1000000, true);
  platform::win::ScopedClock scoped(&clock);
  for (bool tag : {false, true}) {
    Peer peer;
    auto s = Connect(peer);
    // Closing the peer's side makes every later recv return 0, the empty receive counted by Recv
    // and WaitTag.
    peer.CloseConn();
    const uint64_t start = clock.NowMs();
    char buf[4];
    const int r = tag ? s->WaitTag(4, "VXK2", 4, buf, nullptr) : s->Recv(4, buf, nullptr);
    EXPECT_EQ(r, LINK_ERR_BROKEN);
    // 50 empty receives with 49 sleeps of 30 ms take at least 1470 ms on the clock; the upper
    // bound leaves room for the rest of the loop.
    EXPECT_GE(clock.NowMs() - start, 49u * 30u);
    EXPECT_LE(clock.NowMs() - start, 1600u);
  }
}

TEST(CASocket, ResetByPeerIsABreak) {
  Peer peer;
  auto s = Connect(peer);
  peer.Write("x");
  // Unread data at close makes the kernel send a reset.
  char one;
  ASSERT_EQ(s->Recv(1, &one, nullptr), 0);
  s->Send(1, "y", nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  peer.CloseConn();  // "y" unread: reset
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  char buf[4];
  // The reset makes recv fail with ECONNRESET, which MapBroken turns into LINK_ERR_BROKEN.
  EXPECT_EQ(s->Recv(4, buf, nullptr), LINK_ERR_BROKEN);
}

TEST(CASocket, ServerModeHandsOutConnections) {
  // Find a free loopback port, then listen on it.
  uint16_t port;
  {
    // The probe's listener closes at the end of the block, leaving its port free for the CASocket
    // listener.
    Peer probe;
    port = probe.port_;
  }
  CASocket listener;
  ASSERT_EQ(listener.Create(2, ("127.0.0.1:" + std::to_string(port)).c_str(), CASocket::kModeServer), 0);
  ASSERT_EQ(listener.Open(), 0);
  CASocket accepted;
  std::atomic<int> result{1};
  // Runs on its own thread because WaitConn blocks until the client below connects.
  std::thread t([&] { result = listener.WaitConn(&accepted); });
  CASocket client;
  ASSERT_EQ(client.Create(2, ("127.0.0.1:" + std::to_string(port)).c_str(), CASocket::kModeClient), 0);
  ASSERT_EQ(client.Open(), 0);
  t.join();
  ASSERT_EQ(result.load(), 0);
  ASSERT_EQ(client.Send(3, "abc", nullptr), 0);
  char buf[3];
  ASSERT_EQ(accepted.Recv(3, buf, nullptr), 0);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // The accepted socket already holds a descriptor, so a second hand-out into it is refused.
  EXPECT_EQ(listener.WaitConn(&accepted), LINK_ERR_ARGUMENT);  // already has a socket

  // Cancelling the listener ends a wait for the next connection.
  CASocket next;
  std::thread w([&] { result = listener.WaitConn(&next); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The listener is not handed out, so its Cancel sets the event the waiting WaitConn polls.
  listener.Cancel();
  w.join();
  EXPECT_EQ(result.load(), LINK_ERR_CANCELLED);
}

// Two threads sending large buffers at once: each goes out whole, one after the other, although
// the socket takes them in pieces.
TEST(CASocket, SendsFromTwoThreadsDoNotInterleave) {
  Peer peer;
  // A send time-out a loaded machine cannot reach while the reader is merely slow.
  auto s = std::make_unique<CASocket>(120000);
  ASSERT_EQ(s->Create(2, peer.Address().c_str(), CASocket::kModeClient), 0);
  ASSERT_EQ(s->Open(), 0);
  peer.Accept();
  // 16 MiB per sender is far more than one send call takes at once, so each Send goes out in
  // several pieces.
  constexpr size_t kEach = 16 << 20;
  std::string received;
  std::thread reader([&] {
    // Late, so that both senders fill the socket's buffers and wait for room together.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    received = peer.ReadSome(2 * kEach);
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (char c : {'A', 'B'}) {
    senders.emplace_back([&s, &failed, c] {
      const std::vector<uint8_t> data(kEach, static_cast<uint8_t>(c));
      if (s->Send(static_cast<int32_t>(data.size()), data.data(), nullptr) != 0) ++failed;
    });
  }
  for (auto& t : senders) t.join();
  if (failed > 0) s->Close();  // the reader would wait for ever for what never went out
  reader.join();
  ASSERT_EQ(failed.load(), 0);
  ASSERT_EQ(received.size(), 2 * kEach);
  size_t runs = 1;
  // Counts runs of equal bytes: "AAA…BBB…" has 2, while any interleaving of the two buffers makes
  // more.
  for (size_t i = 1; i < received.size(); ++i) runs += received[i] != received[i - 1];
  EXPECT_EQ(runs, 2u);
}
