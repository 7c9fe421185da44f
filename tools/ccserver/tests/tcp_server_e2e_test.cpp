// The simulated server over loopback TCP with sessions that read slowly or not at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ccserver.h"
#include "untZrForm.h"
#include "untZrSocketConst.h"

namespace {

// A raw session: connects and takes the handshake; reads only when asked.
class Peer {
 public:
  Peer(uint16_t port, bool smallReceiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Little room on this side: the server's socket soon holds all the peer leaves unread.
    const int size = 4096;
    if (smallReceiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    Send(0, ZR_KIND_CONNECT, "");
    EXPECT_EQ(Read(1).at(0).Kind, ZR_KIND_HANDSHAKE);
  }
  ~Peer() { ::close(fd_); }

  void Send(int32_t id, int32_t kind, const std::string& body) {
    const std::string f = ZrEncodeFrame(id, kind, body);
    EXPECT_EQ(::send(fd_, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }
  void Ask(int32_t id, const std::string& name) {
    TZrForm f;
    f.SetValue("MessageName", name);
    Send(id, ZR_KIND_DATA, f.Encode());
  }
  // The next `count` frames: fewer when the connection ends or none comes for 10 s.
  std::vector<TSocketMessage> Read(size_t count) {
    std::vector<TSocketMessage> frames;
    TSocketMessage m;
    while (frames.size() < count) {
      if (decoder_.Next(m) == TZrFrameDecoder::kFrame) {
        frames.push_back(m);
        continue;
      }
      if (!Receive()) break;
    }
    return frames;
  }
  // The name of the next message: "" when none came.
  std::string Answer() {
    for (const TSocketMessage& m : Read(2)) {
      if (m.Kind != ZR_KIND_DATA) continue;
      TZrForm f;
      f.Decode(m.Text);
      return f.GetValue("MessageName");
    }
    return "";
  }
  // True when the server ends the connection, whatever came before.
  bool Ended() {
    while (Receive()) {
    }
    return ended_;
  }

 private:
  bool Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    decoder_.Append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ended_ = false;
  TZrFrameDecoder decoder_;
};

}  // namespace

// Frames to a session that does not read wait in its own queue: another session's request is
// answered meanwhile, and they reach the session whole once it reads. A session that falls further
// behind than the queue holds is closed; the others go on.
TEST(TcpServer, ASessionThatNeverReadsHoldsUpNoOther) {
  ccserver::Server server;
  ccserver::TcpServer tcp(server);
  ASSERT_TRUE(tcp.Start());
  Peer other(tcp.Port(), false);
  Peer stalled(tcp.Port(), true);  // the newest session: pushes go to it

  // 4 MiB: more than the sockets between hold, and no more than its queue may.
  const std::string body(1 << 20, 'p');
  const auto pushes = static_cast<int32_t>(ccserver::TcpServer::kMaxUnsentBytes / body.size());
  for (int32_t i = 1; i <= pushes; ++i) ASSERT_EQ(server.PushData(body), i);
  other.Ask(1, "Link.Ping");
  EXPECT_EQ(other.Answer(), "Link.PingReturn") << "the other session waited on the one that does not read";
  const std::vector<TSocketMessage> frames = stalled.Read(pushes);
  ASSERT_EQ(frames.size(), static_cast<size_t>(pushes)) << "the session was cut";
  for (int32_t i = 0; i < pushes; ++i) {
    EXPECT_EQ(frames[i].Id, i + 1);
    EXPECT_EQ(frames[i].Text, body);
  }

  Peer behind(tcp.Port(), true);
  for (int32_t i = 0; i < 3 * pushes; ++i) server.PushData(body);
  EXPECT_TRUE(behind.Ended()) << "a session more than 4 MiB behind was kept";
  other.Ask(2, "Link.Ping");
  EXPECT_EQ(other.Answer(), "Link.PingReturn");
  stalled.Ask(1, "Link.Ping");
  EXPECT_EQ(stalled.Answer(), "Link.PingReturn");
}
