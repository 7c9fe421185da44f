// The call-centre server stand-in stopping half-way through a frame, for the tests of a close, a
// release or a disconnection at that moment.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "ccserver.h"
#include "return_guard.h"
#include "untZrSocketConst.h"

namespace cctest {

// The first bytes of a data frame that announces `length` body bytes: its header and `body` bytes.
inline std::string FrameStart(int32_t length, size_t body) {
  std::string f = ZrEncodeFrame(7, ZR_KIND_DATA, std::string(body, 'b'));
  ZrPutInt32(reinterpret_cast<uint8_t*>(f.data() + 8), length);
  return f;
}

// Sends the current session an empty data frame with `tail` behind it in the same write, and
// waits until the client acknowledges the frame: the tail is in the client's hands by then. Gives
// the client's connection, 0 when no acknowledgement came within `ms`.
inline uint32_t SendThenStall(ccserver::Server& server, const std::string& tail, uint32_t ms = 10000) {
  static std::atomic<int32_t> nextId{1000000000};  // above anything the server numbers
  const int32_t id = nextId++;
  server.SendRaw(ZrEncodeFrame(id, ZR_KIND_DATA, std::string()) + tail);
  uint32_t conn = 0;
  server.WaitFor(
      [&] {
        for (const auto& f : server.Frames()) {
          if (f.FromClient && f.Kind == ZR_KIND_ACK && f.Id == id) conn = f.Conn;
        }
        return conn != 0;
      },
      ms);
  return conn;
}

// Waits until the client's close (kind 4) has come over connection `conn`.
inline bool ClosedOn(const ccserver::Server& server, uint32_t conn, uint32_t ms = 10000) {
  return server.WaitFor(
      [&] {
        for (const auto& f : server.Frames()) {
          if (f.FromClient && f.Kind == ZR_KIND_CLOSE && f.Conn == conn) return true;
        }
        return false;
      },
      ms);
}

// Stalls the server with `tail` (SendThenStall), then runs `end` (a close, release or
// disconnection) and expects the close on the stalled connection. `end` must return of itself:
// after 10 s the test fails and the server is stopped to free it, and the result is false (the
// server is gone by then).
inline bool EndWhileStalled(ccserver::Server& server, ccserver::TcpServer& tcp, const std::string& tail,
                            const std::string& what, const std::function<void()>& end) {
  const uint32_t conn = SendThenStall(server, tail);
  EXPECT_NE(conn, 0u) << "the frame before the stall was not acknowledged";
  vxtest::ReturnGuard guard(what, 10000, [&] { tcp.Stop(); });
  end();
  if (!guard.Done()) return false;
  EXPECT_TRUE(ClosedOn(server, conn)) << "no close on the stalled connection";
  return true;
}

// A server on a plain loopback socket that opens the session and then stops reading: whatever the
// client sends after the opening piles up in the two sockets' buffers. Both buffers are made
// small (the client's socket is one of this process), so that a modest request fills them.
class DeafServer {
 public:
  // Far more than the two small buffers hold: a send of that many cannot end before the server
  // reads.
  static constexpr size_t kMoreThanTheSocketsHold = 256 * 1024;

  DeafServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // passed on to the accepted one
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listen_, 1) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~DeafServer() {
    Cut();
    ::close(listen_);
  }
  DeafServer(const DeafServer&) = delete;
  DeafServer& operator=(const DeafServer&) = delete;

  uint16_t Port() const { return port_; }

  // Accepts the client, makes its send buffer small and answers its opening (kind 1) with a
  // session key. False when that did not come within 10 s; the connection is closed then, so that
  // the client's opening fails.
  bool Open() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string opening;
    if (conn_ >= 0 && ShrinkClientSendBuffer() && ReadExactly(ZR_FRAME_HEADER_SIZE, opening) &&
        ZrGetInt32(reinterpret_cast<const uint8_t*>(opening.data() + 4)) == ZR_KIND_CONNECT) {
      const std::string key = ZrEncodeFrame(0, ZR_KIND_HANDSHAKE, "deaf-key");
      if (::send(conn_, key.data(), key.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(key.size())) return true;
    }
    Cut();
    return false;
  }
  // Reads the client's next frame (a request), acknowledges it and answers with a data frame of
  // `reply`, and reads the client's acknowledgement of that. False when this did not come within
  // 10 s.
  bool Answer(const std::string& reply) {
    std::string head, body, ack;
    if (!ReadExactly(ZR_FRAME_HEADER_SIZE, head)) return false;
    const auto* h = reinterpret_cast<const uint8_t*>(head.data());
    const int32_t length = ZrGetInt32(h + 8);
    if (length < 0 || length > (1 << 20) || !ReadExactly(static_cast<size_t>(length), body)) return false;
    return Write(ZrEncodeFrame(ZrGetInt32(h), ZR_KIND_ACK, std::string()) + ZrEncodeFrame(1, ZR_KIND_DATA, reply)) &&
           ReadExactly(ZR_FRAME_HEADER_SIZE, ack);
  }
  // Waits until bytes the client sent after what was read lie unread.
  bool WaitUnread() const {
    pollfd p{conn_, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  bool Write(const std::string& bytes) const {
    return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Closes the connection (frees a client stuck on it).
  void Cut() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  // Finds the client's end of the connection among this process's sockets by its address.
  bool ShrinkClientSendBuffer() const {
    sockaddr_in client{};
    socklen_t len = sizeof client;
    if (::getpeername(conn_, reinterpret_cast<sockaddr*>(&client), &len) != 0) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{};
      socklen_t l = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 || l != sizeof local ||
          local.sin_family != AF_INET || local.sin_port != client.sin_port ||
          local.sin_addr.s_addr != client.sin_addr.s_addr) {
        continue;
      }
      const int small = 4096;
      return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
    }
    return false;
  }

  bool ReadExactly(size_t n, std::string& out) {
    while (out.size() < n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      char buf[64];
      const ssize_t r = ::recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) return false;
      out.append(buf, static_cast<size_t>(r));
    }
    return true;
  }

  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

}  // namespace cctest
