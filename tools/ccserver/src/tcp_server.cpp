#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ccserver.h"
#include "platform/win/clock.h"
#include "standin.h"

namespace ccserver {
namespace {

// How long a connection thread or the accept loop blocks in one poll() before looking at the stop
// flag and the delayed acknowledgements again.
constexpr int kPollSliceMs = 10;
// Longest wait for a slow reader while writing to it.
constexpr uint64_t kWriteTimeoutMs = 5000;

void WriteAll(int fd, const std::string& bytes) {
  auto& clock = platform::win::CurrentClock();
  const uint64_t deadline = clock.NowMs() + kWriteTimeoutMs;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && clock.NowMs() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kPollSliceMs);
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);  // the reader's loop sees the end and detaches
    return;
  }
}

}  // namespace

bool TcpServer::Start(uint16_t port, const std::string& bindAddress) {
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
  Reap(true);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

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
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(threadsMu_);
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    Connection& self = *c;
    connections_.push_back(std::move(c));
    self.thread = std::thread([this, fd, &self] { ConnLoop(fd, self); });
  }
}

void TcpServer::ConnLoop(int fd, Connection& self) {
  const uint32_t conn = server_.Attach([fd](const std::string& bytes) { WriteAll(fd, bytes); },
                                       [fd] { ::shutdown(fd, SHUT_RDWR); });
  char buf[65536];
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    server_.Tick();
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      server_.OnBytes(conn, buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    break;
  }
  server_.Detach(conn);
  ::close(fd);
  self.done.store(true);
}

}  // namespace ccserver
