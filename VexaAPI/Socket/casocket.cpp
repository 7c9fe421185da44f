/*
 * Implements a TCP link socket on POSIX calls. Create parses and resolves "host:port" and makes an
 * eventfd cancel event. Open makes the descriptor: it connects as a client, or binds and listens
 * as a server, then switches to non-blocking mode. WaitConn hands each accepted connection to
 * another CASocket that shares the listener's cancel event. Send, Recv and WaitTag loop on
 * non-blocking calls and, on EAGAIN, wait in WaitFor on both the descriptor and the cancel event.
 * BeginOp and EndOp count them, so Close can refuse new calls and release the descriptor only once
 * none is running.
 */
#include "casocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "link_status.h"
#include "platform/win/clock.h"
#include "trace.h"

namespace vexacom {
namespace {

// Module number passed to every VXTRACE call in this file.
constexpr int32_t kModuleSocket = 100;
constexpr int kPollSliceMs = 20;  // how often a bounded wait looks at the process clock

// Returns false when either fcntl fails; Open then closes the descriptor and reports a socket
// error.
bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Port text: decimal digits only, saturating at INT32_MAX; -1 when it is not such a text.
int64_t ParsePort(const std::string& text) {
  if (text.empty()) return -1;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    // Saturating keeps v from overflowing on long digit strings: "99999999999" ends at INT32_MAX
    // instead of wrapping.
    v = std::min<int64_t>(v * 10 + (c - '0'), INT32_MAX);
  }
  return v;
}

// Asks only for IPv4 stream addresses and copies the address of the first result into *address.
bool SystemResolver(const char* host, in_addr* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A zero return with no result list is treated as failure too, so the cast below never reads a
  // null pointer.
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

// Atomic so that SetHostResolver may swap the resolver while another thread's Create is loading
// it.
std::atomic<CASocket::HostResolver> g_resolver{&SystemResolver};

}  // namespace

// A null argument installs SystemResolver, so g_resolver never holds a null pointer that Create
// would call.
CASocket::HostResolver CASocket::SetHostResolver(HostResolver resolver) {
  return g_resolver.exchange(resolver != nullptr ? resolver : &SystemResolver);
}

// The cancel event: an eventfd that, once written, stays readable; shared by a listener and the
// sockets it hands out.
struct CASocket::CancelEvent {
  // An eventfd descriptor, or -1 until Create has made one; closed when the last socket sharing
  // the event goes.
  int fd = -1;
  // Checked before each poll and on empty receives, so a cancel is seen even without reading the
  // eventfd.
  std::atomic<bool> set{false};
  ~CancelEvent() {
    if (fd >= 0) ::close(fd);
  }
  // The eventfd counter is never read back, so it stays readable and every later poll on it
  // returns at once. Nothing in this file clears the flag.
  void Set() {
    set.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

// The send time-out bounds each wait for room in Send, not the whole send.
CASocket::CASocket(uint32_t sendTimeoutMs) : sendTimeoutMs_(sendTimeoutMs) {}

// Close runs only for a connected socket; the descriptor is closed afterwards if it is still open.
CASocket::~CASocket() {
  if (state_.load() == kStateConnected) Close();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_.store(kStateIdle);
}

// Returns LINK_ERR_BROKEN for errors that mean the connection is gone and 0 otherwise, so callers
// use the result as a boolean.
int CASocket::MapBroken(int error) {
  switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ENETDOWN:
    case ENETRESET:
    case ESHUTDOWN:
    case EBADF:
    case ETIMEDOUT:  // keep-alive gave up on the peer
      return LINK_ERR_BROKEN;
    default:
      return 0;
  }
}

// On any refusal nothing is stored and the state stays Idle, so Create may be called again. Once
// it succeeds, a second call gets LINK_ERR_STATE.
int CASocket::Create(int16_t family, const char* address, int16_t mode) {
  if (state_.load() > kStateIdle) return LINK_ERR_STATE;
  if (family != AF_INET) return LINK_ERR_FAMILY;
  // The length limit counts the whole "host:port" text, so 250 characters of host plus ":10025"
  // (256 in total) is refused.
  if (address == nullptr || address[0] == '\0' || std::strlen(address) >= 256 ||
      (mode != kModeServer && mode != kModeClient))
    return LINK_ERR_ARGUMENT;
  const std::string text(address);
  const size_t colon = text.find(':');
  // Only the first colon splits the text, so a host part containing a colon reaches the address
  // lookup whole.
  if (colon == std::string::npos) return LINK_ERR_ADDRESS;
  const std::string host = text.substr(0, colon);
  const int64_t port = ParsePort(text.substr(colon + 1));
  // Only the low 16 bits become the port: 65536 gives 0 and is refused, 65537 gives port 1 and is
  // accepted.
  if (port < 0 || (port & 0xFFFF) == 0) return LINK_ERR_ADDRESS;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  // An empty host means every local interface, which only a listener can use; a client has nothing
  // to connect to.
  if (host.empty()) {
    if (mode == kModeClient) return LINK_ERR_ADDRESS;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 &&
             !g_resolver.load()(host.c_str(), &sa.sin_addr)) {
    return LINK_ERR_ADDRESS;
  }
  // The event is made before any member changes, so a failed eventfd leaves the object exactly as
  // it was.
  auto cancel = std::make_shared<CancelEvent>();
  cancel->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancel->fd < 0) {
    VXTRACE(TRACE_FAIL, kModuleSocket, "WSACreateEvent() failed. WSAGetLastError() = %d ", errno);
    return LINK_ERR_CREATE_SYNC;
  }
  address_ = text;
  family_ = family;
  sockAddr_ = sa;
  mode_ = mode;
  cancel_ = std::move(cancel);
  state_.store(kStateCreated);
  return LINK_OK;
}

// Requires a successful Create; the family check comes first, so a never-created socket reports
// LINK_ERR_FAMILY rather than LINK_ERR_STATE.
int CASocket::Open() {
  if (family_ != AF_INET) return LINK_ERR_FAMILY;
  if (state_.load() != kStateCreated) return LINK_ERR_STATE;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    VXTRACE(TRACE_FAIL, kModuleSocket, "WSASocket() failed. WSAGetLastError() = %d", errno);
    return LINK_ERR_SOCKET;
  }
  auto fail = [fd] {
    ::close(fd);
    return LINK_ERR_SOCKET;
  };
  // Keep-alive probes start after 5 s of silence and repeat every 1 s; after 10 unanswered probes
  // (about 15 s) the kernel fails the socket with ETIMEDOUT, which MapBroken counts as broken.
  const int on = 1, idle = 5, interval = 1, count = 10;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    VXTRACE(TRACE_FAIL, kModuleSocket, "Falied to set keeplive. WSAGetLastError() = %d", errno);
    return fail();
  }
  if (mode_ == kModeClient) {
    // The socket is still blocking here, so connect returns only when the connection is made or
    // refused.
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sockAddr_), sizeof sockAddr_);
    if (rc != 0 && errno == EINTR) {
      // A signal does not stop the connection: it goes on by itself, and its end is waited for.
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, -1);
      } while (r < 0 && errno == EINTR);
      int error = 0;
      socklen_t len = sizeof error;
      // SO_ERROR holds the outcome of the connection that went on after the signal. A non-zero
      // value is copied into errno so that the trace below shows it.
      if (r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
        rc = 0;
      } else if (error != 0) {
        errno = error;
      }
    }
    if (rc != 0) {
      VXTRACE(TRACE_FAIL, kModuleSocket, "connect() failed. WSAGetLastError() = %d", errno);
      return fail();
    }
  } else if (mode_ == kModeServer) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sockAddr_), sizeof sockAddr_) != 0) {
      VXTRACE(TRACE_FAIL, kModuleSocket, "bind() failed. WSAGetLastError() = %d", errno);
      return fail();
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      VXTRACE(TRACE_FAIL, kModuleSocket, "listen() failed. WSAGetLastError() = %d", errno);
      return fail();
    }
  } else {
    VXTRACE(TRACE_FAIL, kModuleSocket, "Invalid mode!");
    return fail();
  }
  // Non-blocking mode is set only after connect or listen, so every later call can wait in WaitFor
  // where the cancel event can interrupt it.
  if (!SetNonBlocking(fd)) return fail();
  {
    // fd_ and closing_ are set under the same lock BeginOp takes, before the state becomes
    // Connected, so no operation can pass BeginOp without seeing the descriptor.
    std::lock_guard<std::mutex> g(opMu_);
    fd_ = fd;
    closing_ = false;
  }
  state_.store(kStateConnected);
  return LINK_OK;
}

uint16_t CASocket::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

uint32_t CASocket::LocalAddress() const {
  if (fd_ < 0) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
  return sa.sin_addr.s_addr;
}

// Fails once Close has set closing_ or the descriptor is gone; each true return must be matched by
// one EndOp, or Close waits for ever.
bool CASocket::BeginOp() {
  std::lock_guard<std::mutex> g(opMu_);
  if (closing_ || fd_ < 0) return false;
  ++ops_;
  return true;
}

// The lock is released before notify_all, so Close's waiter can take it as soon as it wakes.
void CASocket::EndOp() {
  {
    std::lock_guard<std::mutex> g(opMu_);
    --ops_;
  }
  opCv_.notify_all();
}

// Polls the descriptor and the cancel eventfd together. With a deadline, each poll lasts at most
// kPollSliceMs, so a clock that moves other than with real time is seen: with 5000 ms left the
// wait is cut into 20 ms polls, each followed by a clock check. Without a deadline, poll blocks
// until an event.
CASocket::Wait CASocket::WaitFor(int fd, bool forWrite, uint64_t deadlineMs) {
  pollfd p[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {cancel_->fd, POLLIN, 0}};
  auto& clock = platform::win::CurrentClock();
  for (;;) {
    if (cancel_->set.load()) return Wait::kCancelled;
    int timeout = -1;
    if (deadlineMs != platform::win::kNoDeadline) {
      const uint64_t now = clock.NowMs();
      if (now >= deadlineMs) return Wait::kTimeout;
      timeout = static_cast<int>(std::min<uint64_t>(deadlineMs - now, kPollSliceMs));
    }
    const int r = ::poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    // The cancel event wins when both descriptors are ready in the same poll.
    if (p[1].revents != 0) return Wait::kCancelled;
    // Any revents on the socket, including POLLHUP or POLLERR, counts as ready; the next call then
    // reports the actual error.
    if (p[0].revents != 0) return Wait::kReady;
  }
}

// Blocks until a connection arrives and installs it in socket, which must be a CASocket without a
// descriptor.
int CASocket::WaitConn(IASocket* socket) {
  auto* target = dynamic_cast<CASocket*>(socket);
  if (mode_ != kModeServer || state_.load() != kStateConnected || target == nullptr) return LINK_ERR_ARGUMENT;
  if (target->fd_ >= 0) {
    VXTRACE(TRACE_FAIL, kModuleSocket, "WaitConn() failed because already has socket.");
    return LINK_ERR_ARGUMENT;
  }
  target->sendTimeoutMs_ = sendTimeoutMs_;
  target->family_ = family_;
  target->mode_ = mode_;
  // The accepted socket shares the listener's cancel event, so a Cancel on the listener also ends
  // waits on every socket it handed out.
  target->cancel_ = cancel_;
  // Marks the socket so that its Close does not set the shared event and cancel the listener and
  // its siblings.
  target->handedOut_ = true;
  if (!BeginOp()) return LINK_ERR_STATE;
  int result = LINK_ERR_ACCEPT;
  for (;;) {
    const Wait w = WaitFor(fd_, false, platform::win::kNoDeadline);
    if (w == Wait::kCancelled) {
      VXTRACE(TRACE_GENERAL, kModuleSocket, "the server socket is shutdown.");
      result = LINK_ERR_CANCELLED;
      break;
    }
    if (w != Wait::kReady) {
      VXTRACE(TRACE_FAIL, kModuleSocket, "WSAWaitForMultipleEvents() failed. WSAGetLastError() = %d", errno);
      break;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection reported ready may be gone by the time accept4 runs; the loop then goes back
      // to waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      VXTRACE(TRACE_FAIL, kModuleSocket, "accept() failed. WSAGetLastError() = %d", errno);
      break;
    }
    // The address bytes are in network order, so printing them in memory order gives the usual
    // dotted form.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr);
    VXTRACE(TRACE_GENERAL, kModuleSocket, "Accept the connection from %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    {
      // The accepted descriptor is set under the target's own lock, like Open does, before its
      // state becomes Connected.
      std::lock_guard<std::mutex> g(target->opMu_);
      target->fd_ = fd;
      target->closing_ = false;
    }
    target->sockAddr_ = peer;
    target->state_.store(kStateConnected);
    result = LINK_OK;
    break;
  }
  EndOp();
  return result;
}

// Loops until all length bytes are sent. Each wait for room gets a fresh deadline of
// sendTimeoutMs_, so a slow but steady reader never times out. On failure *sent holds how many
// bytes did go out.
int CASocket::Send(int32_t length, const void* bytes, int32_t* sent) {
  if (sent) *sent = 0;
  if (length <= 0 || bytes == nullptr) return LINK_ERR_ARGUMENT;
  // One sender at a time: a send that goes out in pieces must not have another's bytes between
  // them.
  std::lock_guard<std::mutex> oneSender(sendMu_);
  // sendMu_ is taken before BeginOp, so a second sender waits here without counting as an
  // operation in flight.
  if (state_.load() != kStateConnected || !BeginOp()) return LINK_ERR_STATE;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  int32_t done = 0;
  int result = LINK_OK;
  while (done < length) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, p + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait w = WaitFor(fd_, true, platform::win::DeadlineAfter(sendTimeoutMs_));
      if (w == Wait::kReady) continue;
      if (w == Wait::kCancelled) {
        VXTRACE(TRACE_GENERAL, kModuleSocket, "Client cancel CASocket::Send() operation");
        result = LINK_ERR_CANCELLED;
      } else if (w == Wait::kTimeout) {
        VXTRACE(TRACE_GENERAL, kModuleSocket,
                "CASocket::Send() WSAWaitForMultipleEvents() = WSA_WAIT_TIMEOUT");
        result = LINK_ERR_SEND;
      } else {
        VXTRACE(TRACE_FAIL, kModuleSocket, "CASocket::Send() WSAWaitForMultipleEvents() = WSA_WAIT_FAILED");
        result = LINK_ERR_SEND;
      }
      break;
    }
    VXTRACE(TRACE_FAIL, kModuleSocket, "CASocket::Send() pending, but WSAGetLastError() = %d",
            n < 0 ? errno : 0);
    result = LINK_ERR_SEND;
    break;
  }
  EndOp();
  if (sent) *sent = done;
  return result;
}

// Returns only when exactly length bytes have arrived, or on cancel or error; partial reads are
// collected across calls to recv.
int CASocket::Recv(int32_t length, void* buffer, int32_t* received) {
  if (received) *received = 0;
  if (length <= 0 || buffer == nullptr) return LINK_ERR_ARGUMENT;
  if (state_.load() != kStateConnected || !BeginOp()) return LINK_ERR_STATE;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  int32_t empties = 0;
  int result = LINK_OK;
  while (done < length) {
    const ssize_t n = ::recv(fd_, p + done, static_cast<size_t>(length - done), 0);
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    // A zero-length read also occurs after a local shutdown from Close; the cancel check lets a
    // cancelled socket end at once instead of retrying.
    if (n == 0) {
      // The peer has closed its side: retried a while before it counts as a broken link.
      if (cancel_->set.load()) {
        result = LINK_ERR_CANCELLED;
        break;
      }
      // Fifty empty reads with a 30 ms sleep after each of the first 49 take about 1.5 s before
      // the link counts as broken.
      if (++empties >= kEmptyReceiveLimit) {
        VXTRACE(TRACE_FAIL, kModuleSocket, "CASocket::Recv() The communication socket is unvariable");
        result = LINK_ERR_BROKEN;
        break;
      }
      platform::win::CurrentClock().SleepMs(kEmptyReceiveSleepMs);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // No deadline applies: a receive waits until data arrives, the cancel event is set, or poll
      // fails.
      const Wait w = WaitFor(fd_, false, platform::win::kNoDeadline);
      if (w == Wait::kReady) continue;
      if (w == Wait::kCancelled) {
        VXTRACE(TRACE_GENERAL, kModuleSocket, "Client cancel CASocket::Recv() operation");
        result = LINK_ERR_CANCELLED;
      } else {
        VXTRACE(TRACE_FAIL, kModuleSocket, "CASocket::Recv() WSAWaitForMultipleEvents() = WSA_WAIT_FAILED");
        result = LINK_ERR_RECV;
      }
      break;
    }
    const int error = errno;
    VXTRACE(TRACE_FAIL, kModuleSocket, "CASocket::Recv() pending, but WSAGetLastError() = %d", error);
    result = MapBroken(error) ? LINK_ERR_BROKEN : LINK_ERR_RECV;
    break;
  }
  EndOp();
  if (received) *received = done;
  return result;
}

// Reads byte by byte through the stream until the tag's bytes have come in a row, copying up to
// capacity bytes into store. On success *stored counts only the bytes before the tag, so the tag
// itself is not reported.
int CASocket::WaitTag(int32_t tagLength, const void* tag, int32_t capacity, void* store, int32_t* stored) {
  if (stored) *stored = 0;
  if (state_.load() != kStateConnected) return LINK_ERR_STATE;
  if (tagLength <= 0 || tag == nullptr) return LINK_ERR_ARGUMENT;
  // A null store is treated as capacity 0, so nothing is ever written through it.
  if (capacity < 0 || store == nullptr) capacity = 0;
  if (!BeginOp()) return LINK_ERR_STATE;
  const uint8_t* t = static_cast<const uint8_t*>(tag);
  uint8_t* out = static_cast<uint8_t*>(store);
  std::vector<uint8_t> chunk(static_cast<size_t>(tagLength));
  int32_t matched = 0;
  int64_t consumed = 0;
  int32_t kept = 0;
  int32_t empties = 0;
  int result = LINK_OK;
  for (;;) {
    // Never ask for more than the rest of the tag, so that no byte behind it is consumed.
    const ssize_t n = ::recv(fd_, chunk.data(), static_cast<size_t>(tagLength - matched), 0);
    if (n > 0) {
      bool found = false;
      for (ssize_t i = 0; i < n; ++i) {
        const uint8_t b = chunk[static_cast<size_t>(i)];
        ++consumed;
        if (kept < capacity) out[kept++] = b;
        // On a mismatch the match restarts at 1 when the byte equals the tag's first byte: in
        // "VVXK2" with tag "VXK2" the second V restarts the match and X continues it.
        if (b == t[matched]) {
          ++matched;
        } else {
          matched = (b == t[0]) ? 1 : 0;
        }
        if (matched == tagLength) {
          found = true;
          break;
        }
      }
      if (found) {
        // Drops the tag from the kept count: "junkVXK2" consumes 8 bytes, so 8 - 4 = 4 bytes
        // before the tag, capped at capacity (2 when capacity is 2).
        kept = static_cast<int32_t>(std::min<int64_t>(consumed - tagLength, capacity));
        break;
      }
      continue;
    }
    if (n == 0) {
      if (cancel_->set.load()) {
        result = LINK_ERR_CANCELLED;
        break;
      }
      if (++empties >= kEmptyReceiveLimit) {
        VXTRACE(TRACE_FAIL, kModuleSocket,
                "CASocket::WaitTag() receives zero length packet for DEFAULT_RETRYCOUNT times");
        result = LINK_ERR_BROKEN;
        break;
      }
      platform::win::CurrentClock().SleepMs(kEmptyReceiveSleepMs);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const Wait w = WaitFor(fd_, false, platform::win::kNoDeadline);
      if (w == Wait::kReady) continue;
      if (w == Wait::kCancelled) {
        VXTRACE(TRACE_GENERAL, kModuleSocket, "Client cancel CASocket::WaitTag() operation");
        result = LINK_ERR_CANCELLED;
      } else {
        VXTRACE(TRACE_FAIL, kModuleSocket,
                "CASocket::WaitTag() WSAWaitForMultipleEvents() = WSA_WAIT_FAILED, WSAGetLastError = %d",
                errno);
        // A failed wait here reports a broken link, whereas Recv reports a receive error for the
        // same case.
        result = LINK_ERR_BROKEN;
      }
      break;
    }
    const int error = errno;
    VXTRACE(TRACE_FAIL, kModuleSocket, "CASocket::WaitTag() pending, but WSAGetLastError() = %d", error);
    result = MapBroken(error) ? LINK_ERR_BROKEN : LINK_ERR_RECV_TAG;
    break;
  }
  EndOp();
  if (stored) *stored = kept;
  return result;
}

// The 30 ms sleep uses the process clock, so under a virtual clock it only returns once that clock
// moves.
int CASocket::Cancel() {
  if (state_.load() != kStateConnected) return LINK_ERR_STATE;
  cancel_->Set();
  platform::win::CurrentClock().SleepMs(30);
  return LINK_OK;
}

int CASocket::Close() {
  if (state_.load() != kStateConnected) return LINK_ERR_STATE;
  try {
    // A socket handed out by WaitConn shares the listener's event, so its Close relies on the
    // shutdown alone to wake its own operations.
    if (!handedOut_) Cancel();
    int fd;
    {
      std::unique_lock<std::mutex> g(opMu_);
      // Once closing_ is set, BeginOp refuses new operations; those already counted finish before
      // the descriptor is closed.
      closing_ = true;
      fd = fd_;
    }
    // ENOTCONN is expected when the peer is already gone, and is not traced.
    if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
      VXTRACE(TRACE_FAIL, kModuleSocket, "shutdown() failed. WSAGetLastError() = %d", errno);
    {
      // Operations in flight have been woken by the cancel event or the shutdown; the
      // descriptor is released only when none uses it any more.
      std::unique_lock<std::mutex> g(opMu_);
      opCv_.wait(g, [this] { return ops_ == 0; });
      if (fd_ >= 0 && ::close(fd_) != 0)
        VXTRACE(TRACE_FAIL, kModuleSocket, "closesocket() failed. WSAGetLastError() = %d", errno);
      fd_ = -1;
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kModuleSocket, "Exception in CASocket::Close()");
    state_.store(kStateCreated);
    return LINK_ERR_CLOSE_EXCEPTION;
  }
  // The state returns to Created rather than Idle, so Create is refused afterwards and the cancel
  // event stays set.
  state_.store(kStateCreated);
  VXTRACE(TRACE_GENERAL, kModuleSocket, "CASocket::Close end close Socket state: 0X%0X", kStateCreated);
  return LINK_CLOSED;
}

}  // namespace vexacom
