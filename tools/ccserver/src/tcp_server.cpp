/*
 * Runs a Server over sockets. Start binds a listener and starts an accept thread, which gives each
 * accepted socket a thread of its own, up to kMaxConnections. Each connection thread attaches to
 * the server with a writer that queues into an outbox and a cutter that shuts the socket down. It
 * then polls, flushes, ticks and feeds received bytes until the peer goes, an error occurs or Stop
 * is called. Finished threads mark themselves done and the accept loop reaps them; Stop joins the
 * accept thread and then every connection thread before closing the listener.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ccserver.h"
#include "standin.h"

namespace ccserver {
namespace {

// How long a connection thread or the accept loop blocks in one poll() before looking at the stop
// flag and the delayed acknowledgements again.
constexpr int kPollSliceMs = 10;

}  // namespace

bool TcpServer::Start(uint16_t port, const std::string& bindAddress) {
  // Stopping first lets Start be called on a running instance without leaving the old threads or
  // listener behind.
  Stop();
  stop_.store(false);
  listenFd_ = standin::ListenTcp(bindAddress, port, 16, &port_);
  if (listenFd_ < 0) return false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpServer::Stop() {
  stop_.store(true);
  if (acceptThread_.joinable()) acceptThread_.join();
  // Each connection thread leaves its loop within one poll slice of the stop flag and closes its
  // own socket, so joining them all here ends.
  Reap(true);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

// Threads are joined only after the lock is released, so a join that waits up to a poll slice
// never holds the list locked.
void TcpServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> g(threadsMu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done.load()) {
        ended.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) c->thread.join();
}

void TcpServer::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    Reap(false);  // a connection's thread is joined soon after it ends
    if (r <= 0) continue;
    // Accepted sockets are non-blocking, so the recv in the connection loop never stalls its
    // thread.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(threadsMu_);
    // At the limit the new socket is closed at once; threads that have ended but are not yet
    // reaped still count.
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    Connection& self = *c;
    connections_.push_back(std::move(c));
    // The reference stays valid because the unique_ptr keeps the Connection at one address until
    // Reap has joined its thread.
    self.thread = std::thread([this, fd, &self] { ConnLoop(fd, self); });
  }
}

void TcpServer::ConnLoop(int fd, Connection& self) {
  // The server's writes never wait for the peer: what its socket cannot take at once waits here.
  standin::Outbox out(fd, kMaxUnsentBytes);
  const uint32_t conn = server_.Attach([&out](const std::string& bytes) { out.Write(bytes); },
                                       [fd] { ::shutdown(fd, SHUT_RDWR); });
  char buf[65536];
  while (!stop_.load()) {
    // POLLOUT is asked for only while the outbox holds unsent bytes; otherwise a writable socket
    // would wake the loop every time.
    pollfd p{fd, static_cast<short>(POLLIN | (out.Waiting() ? POLLOUT : 0)), 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    // Ticks on every slice, idle ones too, so delayed acknowledgements go out within about
    // kPollSliceMs of being due.
    server_.Tick();
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p.revents & POLLOUT) out.Flush();
    // Also runs when only POLLOUT fired; MSG_DONTWAIT turns that case into EAGAIN and another
    // round.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      server_.OnBytes(conn, buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // n == 0 (the peer closed, or the cutter shut the socket down) or any other error ends the
    // connection.
    break;
  }
  server_.Detach(conn);
  ::close(fd);
  // Set last, after the socket is closed, so the reaper joins a thread with nothing left to do.
  self.done.store(true);
}

}  // namespace ccserver
