#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "ccserver.h"
#include "standin.h"

namespace ccserver {
namespace {

// How long a connection thread or the accept loop blocks in one poll() before looking at the stop
// flag and the delayed acknowledgements again.
constexpr int kPollSliceMs = 10;

// What the server writes to one connection: sent at once as far as the socket takes it, the rest
// kept in order for the connection's thread to send when the socket has room. A write never
// waits, so no connection holds up the others under the server's lock; a reader that leaves more
// than TcpServer::kMaxUnsentBytes behind is cut.
class Outbox {
 public:
  explicit Outbox(int fd) : fd_(fd) {}

  void Write(const std::string& bytes) {
    std::lock_guard<std::mutex> g(mu_);
    if (cut_) return;
    if (unsent_ > TcpServer::kMaxUnsentBytes) {
      CutLocked();
      return;
    }
    queue_.push_back(bytes);
    unsent_ += bytes.size();
    if (queue_.size() == 1) SendLocked();  // else the connection's thread sends when there is room
  }
  void Flush() {
    std::lock_guard<std::mutex> g(mu_);
    SendLocked();
  }
  bool Waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return unsent_ > 0;
  }

 private:
  void SendLocked() {
    while (!queue_.empty()) {
      const std::string& head = queue_.front();
      const ssize_t n =
          ::send(fd_, head.data() + headSent_, head.size() - headSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        CutLocked();
        return;
      }
      headSent_ += static_cast<size_t>(n);
      unsent_ -= static_cast<size_t>(n);
      if (headSent_ == head.size()) {
        queue_.pop_front();
        headSent_ = 0;
      }
    }
  }
  void CutLocked() {
    cut_ = true;
    queue_.clear();
    unsent_ = headSent_ = 0;
    ::shutdown(fd_, SHUT_RDWR);  // the reader's loop sees the end and detaches
  }

  const int fd_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  size_t headSent_ = 0;  // of the first in the queue
  size_t unsent_ = 0;
  bool cut_ = false;
};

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
  Outbox out(fd);
  const uint32_t conn = server_.Attach([&out](const std::string& bytes) { out.Write(bytes); },
                                       [fd] { ::shutdown(fd, SHUT_RDWR); });
  char buf[65536];
  while (!stop_.load()) {
    pollfd p{fd, static_cast<short>(POLLIN | (out.Waiting() ? POLLOUT : 0)), 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    server_.Tick();
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p.revents & POLLOUT) out.Flush();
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
