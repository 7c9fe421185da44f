// The real network of the process: non-blocking POSIX sockets, watched by the message loop.
#include "platform/ui/socket_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/ui/message_loop.h"

namespace platform::ui {
namespace {

// Any errno not listed maps to kSocketNetworkDown, and EACCES is reported as address in use.
int32_t MapErrno(int e) {
  switch (e) {
    case ECONNREFUSED:
      return kSocketConnectionRefused;
    case ETIMEDOUT:
      return kSocketTimedOut;
    case EADDRINUSE:
    case EACCES:
      return kSocketAddressInUse;
    case EADDRNOTAVAIL:
      return kSocketAddressNotAvailable;
    case ENETUNREACH:
      return kSocketNetworkUnreachable;
    case EHOSTUNREACH:
      return kSocketHostUnreachable;
    case ECONNRESET:
    case EPIPE:
      return kSocketConnectionReset;
    case ECONNABORTED:
      return kSocketConnectAborted;
    case ENOTCONN:
      return kSocketNotConnected;
    default:
      return kSocketNetworkDown;
  }
}

// Connections a listener took in and handed out by request id, until someone accepts them.
class PendingTable {
 public:
  // Shared by every socket under one mutex. Ids are positive, so 0 and negative values never name
  // a pending connection.
  int32_t Add(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    const int32_t id = next_++;
    if (next_ <= 0) next_ = 1;
    fds_[id] = fd;
    return id;
  }
  // Removes the entry, so each fd is handed out at most once; unknown or already taken ids give
  // -1.
  int Take(int32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = fds_.find(id);
    if (it == fds_.end()) return -1;
    const int fd = it->second;
    fds_.erase(it);
    return fd;
  }

 private:
  std::mutex mu_;
  std::map<int32_t, int> fds_;
  int32_t next_ = 1;
};

PendingTable& Pending() {
  // The table is allocated once and never deleted, so it stays usable during static destruction.
  static PendingTable* t = new PendingTable();
  return *t;
}

class PosixSocket final : public SocketBackend {
 public:
  PosixSocket(MessageLoop& loop, SocketLink& link) : loop_(loop), link_(link) {}
  // alive_ is cleared first, so tasks already posted see the socket as dead and do nothing.
  ~PosixSocket() override {
    *alive_ = false;
    Close();
  }

  // Only bad arguments are returned directly. Resolution, socket and connect failures return 0 and
  // reach the link later as a posted LinkError.
  int32_t Connect(const std::string& host, uint16_t port) override {
    if (host.empty() || port == 0) return kSocketInvalidArg;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
      PostError(kSocketHostNotFound);
      return 0;
    }
    sockaddr_in addr{};
    // Only the first IPv4 result is used.
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    ::freeaddrinfo(res);
    addr.sin_port = htons(port);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      PostError(MapErrno(errno));
      return 0;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      mode_ = Mode::Connected;
      watch_ = loop_.WatchFd(fd_, POLLIN, [this](short ready) { OnReady(ready); });
      std::weak_ptr<bool> alive = alive_;
      // An immediate connect still reports through a posted task, so LinkConnected always arrives
      // after Connect has returned.
      loop_.PostTask([this, alive] {
        if (alive.lock() && *alive.lock()) link_.LinkConnected();
      });
      return 0;
    }
    if (errno != EINPROGRESS) {
      const int e = errno;
      CloseFd();
      PostError(MapErrno(e));
      return 0;
    }
    // EINPROGRESS: the connect completes when the socket becomes writable.
    mode_ = Mode::Connecting;
    watch_ = loop_.WatchFd(fd_, POLLOUT, [this](short ready) { OnReady(ready); });
    return 0;
  }

  // Unlike Connect, Listen returns its errors directly. Port 0 lets the kernel pick a port, which
  // is reported through boundPort.
  int32_t Listen(const std::string& bindAddress, uint16_t port, uint16_t* boundPort) override {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (bindAddress.empty()) {
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) {
      return kSocketAddressNotAvailable;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return MapErrno(errno);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      const int e = errno;
      CloseFd();
      return MapErrno(e);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (boundPort != nullptr) *boundPort = ntohs(addr.sin_port);
    mode_ = Mode::Listening;
    watch_ = loop_.WatchFd(fd_, POLLIN, [this](short ready) { OnReady(ready); });
    return 0;
  }

  int32_t Accept(int32_t requestId) override {
    // Adopts a connection that AcceptAll parked. An id that is unknown or already taken fails with
    // kSocketInvalidArg.
    const int fd = Pending().Take(requestId);
    if (fd < 0) return kSocketInvalidArg;
    fd_ = fd;
    mode_ = Mode::Connected;
    watch_ = loop_.WatchFd(fd_, POLLIN, [this](short ready) { OnReady(ready); });
    return 0;
  }

  int32_t Send(std::string_view bytes) override {
    if (mode_ != Mode::Connected) return kSocketBadState;
    // While bytes are already buffered, new ones are appended behind them so order is kept.
    if (!out_.empty()) {
      out_.append(bytes);
      return 0;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; EPIPE maps to connection reset
      // instead.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return MapErrno(errno);
    }
    if (done < bytes.size()) {
      // The unsent tail is buffered and POLLOUT is added. Send still returns 0, and Flush finishes
      // the write later.
      out_.assign(bytes.substr(done));
      loop_.SetWatchEvents(watch_, POLLIN | POLLOUT);
    }
    return 0;
  }

  void Close() override {
    // Can be called twice: the watch and fd are reset so a second call does nothing.
    if (watch_ != 0) loop_.Unwatch(watch_);
    watch_ = 0;
    CloseFd();
    out_.clear();
    mode_ = Mode::None;
  }

  // Pulls up to max bytes without blocking and allows the PeerClosed state, so data that arrived
  // before the close can still be collected.
  std::string TakeUnreported(size_t max) override {
    std::string got;
    if (fd_ < 0 || (mode_ != Mode::Connected && mode_ != Mode::PeerClosed)) return got;
    char buf[65536];
    while (got.size() < max) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - got.size()), MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The end, nothing more now, or a failure: what the poll reports of it comes as before.
      break;
    }
    return got;
  }

  std::string PeerAddress() const override {
    // Returns empty with no socket or when the peer cannot be read.
    if (fd_ < 0) return {};
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    return buf;
  }

 private:
  enum class Mode { None, Connecting, Connected, Listening, PeerClosed };

  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void PostError(int32_t number) {
    // The error is delivered from a task after the caller returns, and dropped if the socket has
    // been destroyed by then.
    std::weak_ptr<bool> alive = alive_;
    loop_.PostTask([this, alive, number] {
      auto a = alive.lock();
      if (a && *a) link_.LinkError(number);
    });
  }

  // Stops polling and reports; `this` may be gone once the link has been told.
  void Fail(int32_t number) {
    if (watch_ != 0) loop_.Unwatch(watch_);
    watch_ = 0;
    CloseFd();
    mode_ = Mode::None;
    link_.LinkError(number);
  }

  void OnReady(short ready) {
    switch (mode_) {
      case Mode::Connecting: {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Fail(MapErrno(err));
          return;
        }
        // Hangup or error without writability counts as refused, even though SO_ERROR is 0.
        if ((ready & (POLLERR | POLLHUP)) != 0 && (ready & POLLOUT) == 0) {
          Fail(kSocketConnectionRefused);
          return;
        }
        mode_ = Mode::Connected;
        // POLLOUT is dropped so a connected, idle socket stops waking the loop.
        loop_.SetWatchEvents(watch_, POLLIN);
        link_.LinkConnected();
        return;
      }
      case Mode::Listening:
        AcceptAll();
        return;
      case Mode::Connected:
        if ((ready & POLLOUT) != 0 && !out_.empty()) Flush();
        if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) Read();
        return;
      default:
        return;
    }
  }

  // Sent bytes are erased from the front. Once the buffer is empty, POLLOUT is dropped again.
  void Flush() {
    while (!out_.empty()) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Fail(MapErrno(errno));
      return;
    }
    loop_.SetWatchEvents(watch_, POLLIN);
  }

  void Read() {
    std::string got;
    bool eof = false;
    int error = 0;
    char buf[65536];
    // At most 1 MiB per pass, so one busy peer cannot hold the loop.
    while (got.size() < (1u << 20)) {
      // Reads until EAGAIN, end of stream, an error, or the 1 MiB cap.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
      break;
    }
    std::weak_ptr<bool> alive = alive_;
    if (!got.empty()) {
      // The link may destroy this socket while handling the data, so members are touched only if
      // alive_ still holds.
      link_.LinkData(std::move(got));
      auto a = alive.lock();
      if (!a || !*a) return;
    }
    if (error != 0) {
      Fail(MapErrno(error));
    } else if (eof) {
      // On end of stream the watch is dropped but the fd is kept, so PeerAddress and
      // TakeUnreported still work in PeerClosed.
      if (watch_ != 0) loop_.Unwatch(watch_);
      watch_ = 0;
      mode_ = Mode::PeerClosed;
      link_.LinkPeerClosed();
    }
  }

  // Accepts until accept4 fails with anything other than EINTR. Each connection is parked in the
  // pending table and announced to the link by id; the link then calls Accept or Refuse.
  void AcceptAll() {
    std::weak_ptr<bool> alive = alive_;
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int32_t id = Pending().Add(fd);
      link_.LinkConnectionRequest(id);
      auto a = alive.lock();
      // The link may destroy this listener while handling the request, so the loop stops if alive_
      // was cleared.
      if (!a || !*a) return;
    }
  }

  MessageLoop& loop_;
  SocketLink& link_;
  int fd_ = -1;
  uint32_t watch_ = 0;
  Mode mode_ = Mode::None;
  std::string out_;
  // Callbacks and posted tasks hold weak copies and check this flag before touching the socket.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class PosixNetworkImpl final : public Network {
 public:
  std::unique_ptr<SocketBackend> NewSocket(MessageLoop& loop, SocketLink& link) override {
    return std::make_unique<PosixSocket>(loop, link);
  }
  // Closes a parked connection nobody will accept. Unknown ids are ignored.
  void Refuse(int32_t requestId) override {
    const int fd = Pending().Take(requestId);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Network& PosixNetwork() {
  // One process-wide instance, allocated once and never deleted.
  static PosixNetworkImpl* net = new PosixNetworkImpl();
  return *net;
}

}  // namespace platform::ui
