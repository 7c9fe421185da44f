// The socket handle library: a table of socket states behind 32-bit handles, blocking calls
// built from non-blocking sockets and poll() over {socket, the handle's cancel eventfd, the
// caller's extra event}.
#include "treswin/treswin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "accept_objects.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "treswin/treswin_internal.h"

namespace treswin {
namespace {

using platform::win::CurrentClock;
using platform::win::kNoDeadline;

constexpr size_t kSlots = 2048;
// A handle keeps the slot index in its low 11 bits (2048 slots) and the slot's generation in the
// other 21 bits, so kMaxGeneration is 2^21 - 1 = 2097151.
constexpr uint32_t kSlotBits = 11;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kMaxGeneration = (1u << (32 - kSlotBits)) - 1;
constexpr size_t kRecvBufferSize = 32768;
constexpr int kLingerSeconds = 3;
// Passed to listen() as the backlog; the kernel caps it at its own limit.
constexpr int kBacklog = 0x7FFFFFFF;
// Default port range of TSWNGetFreePorts when the caller passes 0; the end port itself is never
// tried.
constexpr uint16_t kDefaultFirstPort = 1024;
constexpr uint16_t kDefaultEndPort = 5000;
// Longest real-time slice of a wait while a test clock is installed.
constexpr int kVirtualSliceMs = 5;
// How often an accept wait looks at its named accept event.
constexpr int kAcceptEventSliceMs = 100;

// Linux errno to the Windows Sockets number the status word carries.
uint32_t WinsockError(int e) {
  // Any errno not listed falls through to 10107.
  switch (e) {
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
      return 10024;
    case EAGAIN:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case EOPNOTSUPP:
      return 10045;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    case ENOBUFS:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case EPIPE:
      return 10058;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    default:
      return 10107;  // a system call failed
  }
}

// The Winsock number is ORed into the Winsock base, so callers see a single status word.
uint32_t SocketStatus(int e) { return TSWN_WINSOCK_BASE | WinsockError(e); }
// Win32 numbers for the few failures that are not socket errors.
uint32_t SystemStatus(int e) { return TSWN_WIN32_BASE | (e == EMFILE || e == ENFILE ? 4u : 8u); }

// Each kind has its own busy flag, so one handle can run, say, a receive and a send together but
// never two receives.
enum class Mark { kCancel, kAccept, kConnect, kRecv, kSend };

struct SocketState {
  // Atomic because TSWNWaitConnect may swap in a duplicated listening socket while other calls
  // read it.
  std::atomic<int> fd{-1};
  uint8_t type = TSWN_TCP;
  // Eventfd that TSWNCancel and TSWNCloseHandle write to wake a waiting poll().
  int cancelFd = -1;
  std::atomic<bool> bound{false};
  std::atomic<bool> listening{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> closing{false};
  std::atomic<uint16_t> localPort{0};

  // Busy marks, one per kind of operation; released marks wake TSWNCancel and TSWNCloseHandle.
  std::mutex markMu;
  std::condition_variable markCv;
  bool cancelBusy = false;
  bool acceptBusy = false;
  bool connectBusy = false;
  bool recvBusy = false;
  bool sendBusy = false;

  std::mutex addrMu;
  // Guarded by addrMu; set by connect, accept and each UDP datagram received, and read by UDP
  // sends as their target.
  sockaddr_in remote{};

  // Owned by whoever holds the receive mark.
  std::unique_ptr<uint8_t[]> buffer;
  // Unread data is buffer[readPos, endPos); readPos never passes endPos, so Buffered() cannot
  // wrap.
  size_t readPos = 0;
  size_t endPos = 0;

  // Runs only when the last shared owner lets go, so an operation still holding the state keeps
  // both descriptors open after the handle is gone.
  ~SocketState() {
    const int f = fd.load();
    if (f >= 0) ::close(f);
    if (cancelFd >= 0) ::close(cancelFd);
  }

  // The final return only covers values outside the enum.
  bool& Flag(Mark m) {
    switch (m) {
      case Mark::kCancel:
        return cancelBusy;
      case Mark::kAccept:
        return acceptBusy;
      case Mark::kConnect:
        return connectBusy;
      case Mark::kRecv:
        return recvBusy;
      case Mark::kSend:
        return sendBusy;
    }
    return cancelBusy;
  }
  // A second caller of the same kind gets false, which FindAndMark reports as TSWN_BUSY.
  bool TryMark(Mark m) {
    std::lock_guard<std::mutex> g(markMu);
    bool& f = Flag(m);
    if (f) return false;
    f = true;
    return true;
  }
  // The notify comes after the lock is dropped; WaitIdle and WaitNoCancel recheck their condition
  // under markMu.
  void Unmark(Mark m) {
    {
      std::lock_guard<std::mutex> g(markMu);
      Flag(m) = false;
    }
    markCv.notify_all();
  }
  // Cancel is left out, so a TSWNCancel waiting for idle does not wait on itself; callers hold
  // markMu.
  bool OperationsRunning() const { return acceptBusy || connectBusy || recvBusy || sendBusy; }
  // Waits until no accept, connect, receive or send runs; false when the deadline came first.
  bool WaitIdle(uint64_t deadline) {
    std::unique_lock<std::mutex> lk(markMu);
    // The wait goes through the current clock, so a test clock decides when the deadline has
    // passed.
    return CurrentClock().WaitUntil(markCv, lk, deadline, [&] { return !OperationsRunning(); });
  }
  bool WaitNoCancel(uint64_t deadline) {
    std::unique_lock<std::mutex> lk(markMu);
    return CurrentClock().WaitUntil(markCv, lk, deadline, [&] { return !cancelBusy; });
  }
  // Adds 1 to the eventfd counter, which makes the cancel descriptor readable for every poll() on
  // it.
  bool SignalCancel() {
    const uint64_t one = 1;
    return ::write(cancelFd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
  }
  // Consumes a pending cancel (auto-reset); false when another waiter took it first.
  bool TakeCancel() {
    // A read of a non-semaphore eventfd returns the whole count and resets it to 0, so several
    // signals are taken as one; on a zero count the non-blocking read fails and this returns
    // false.
    uint64_t v = 0;
    return ::read(cancelFd, &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v));
  }
  void SetRemote(const sockaddr_in& a) {
    std::lock_guard<std::mutex> g(addrMu);
    remote = a;
  }
  sockaddr_in Remote() {
    std::lock_guard<std::mutex> g(addrMu);
    return remote;
  }
  size_t Buffered() const { return endPos - readPos; }
};

using StatePtr = std::shared_ptr<SocketState>;

// Holds a StatePtr so the state lives until its mark is released on every return path of the
// calling function.
class MarkGuard {
 public:
  MarkGuard(StatePtr s, Mark m) : s_(std::move(s)), m_(m) {}
  ~MarkGuard() { s_->Unmark(m_); }
  MarkGuard(const MarkGuard&) = delete;
  MarkGuard& operator=(const MarkGuard&) = delete;

 private:
  StatePtr s_;
  Mark m_;
};

// Turns SO_LINGER on with kLingerSeconds; the setsockopt result is not checked.
void SetLinger(int fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = kLingerSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

class Table {
 public:
  // A table destroyed with handles still in it shuts their sockets down through Unload.
  ~Table() { Unload(); }

  // Linear scan for the first free slot. Example: slot 5 with generation 3 gives (3 << 11) | 5 =
  // 6149. Generations start at 1 and never become 0, so no handle is 0, which TSWNGetNetInfo and
  // TSWNAddrtoDWORD use to mean no handle.
  uint32_t Insert(StatePtr s, TSWNHandle* out) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < kSlots; ++i) {
      if (!slots_[i].state) {
        slots_[i].state = std::move(s);
        ++live_;
        *out = (slots_[i].generation << kSlotBits) | static_cast<uint32_t>(i);
        return TSWN_OK;
      }
    }
    // The state passed in is dropped on return, which closes its socket and eventfd.
    return TSWN_TABLE_FULL;
  }

  StatePtr Find(TSWNHandle h) {
    std::lock_guard<std::mutex> g(mu_);
    Slot* s = SlotOf(h);
    return s ? s->state : nullptr;
  }

  // Looks the handle up and takes the mark of its kind; *status tells why it failed.
  StatePtr FindAndMark(TSWNHandle h, Mark m, uint32_t* status) {
    std::lock_guard<std::mutex> g(mu_);
    Slot* s = SlotOf(h);
    if (!s) {
      *status = TSWN_INVALID_HANDLE;
      return nullptr;
    }
    if (!s->state->TryMark(m)) {
      *status = TSWN_BUSY;
      return nullptr;
    }
    *status = TSWN_OK;
    return s->state;
  }

  // Bumping the generation makes the old handle stale: after removing 6149 (slot 5, generation 3),
  // slot 5 is at generation 4 and 6149 no longer matches. After kMaxGeneration the count restarts
  // at 1.
  StatePtr Remove(TSWNHandle h) {
    std::lock_guard<std::mutex> g(mu_);
    Slot* s = SlotOf(h);
    if (!s) return nullptr;
    StatePtr st = std::move(s->state);
    s->state.reset();
    s->generation = s->generation >= kMaxGeneration ? 1 : s->generation + 1;
    --live_;
    return st;
  }

  // A listening socket of another handle on `port`, duplicated; -1 when there is none.
  int DuplicateListener(uint16_t port, const SocketState* except) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& s : slots_) {
      if (s.state && s.state.get() != except && s.state->type == TSWN_TCP && s.state->listening &&
          s.state->localPort == port) {
        return ::fcntl(s.state->fd.load(), F_DUPFD_CLOEXEC, 0);
      }
    }
    return -1;
  }

  size_t Live() {
    std::lock_guard<std::mutex> g(mu_);
    return live_;
  }

  // Unload: every socket still in the table is shut down and closed with its state.
  void Unload() {
    std::vector<StatePtr> left;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& s : slots_) {
        if (s.state) left.push_back(std::move(s.state));
        s.state.reset();
      }
      live_ = 0;
    }
    for (auto& s : left) {
      s->closing = true;
      s->SignalCancel();
      ::shutdown(s->fd.load(), SHUT_RDWR);
    }
  }

 private:
  struct Slot {
    StatePtr state;
    uint32_t generation = 1;
  };
  // The mask keeps the index below 2048; an empty slot or a generation mismatch gives nullptr.
  // Callers hold mu_.
  Slot* SlotOf(TSWNHandle h) {
    const uint32_t index = h & kSlotMask;
    Slot& s = slots_[index];
    if (!s.state || (h >> kSlotBits) != s.generation) return nullptr;
    return &s;
  }

  std::mutex mu_;
  std::array<Slot, kSlots> slots_{};
  size_t live_ = 0;
};

// Host-name lookups. Their threads run code of this library, so unload joins every one of them
// (a lookup always ends: the system resolver has time-outs of its own); finished ones are joined
// when the next lookup starts.
struct Lookups {
  struct Worker {
    std::thread thread;
    // Set by the worker as its last step, so a finished worker can be joined without waiting for
    // the lookup.
    bool done = false;  // guarded by mu
  };
  std::mutex mu;
  // Counts workers whose lookup body has not ended yet, as reported by RunningLookups.
  size_t running = 0;
  std::vector<std::shared_ptr<Worker>> workers;
};
// Declared here because the storage lives in Library, which is defined further down.
Lookups& RunningLookupSet();

// Returns the first IPv4 result in host order; the SOCK_STREAM hint keeps getaddrinfo from
// repeating each address once per socket type.
bool SystemResolver(const char* name, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
  bool found = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      *address = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      found = true;
      break;
    }
  }
  ::freeaddrinfo(res);
  return found;
}

// Atomic so SetResolver can swap it while lookups start on other threads.
std::atomic<Resolver> g_resolver{&SystemResolver};

// The destructor body runs before any member is destroyed, so workers can still reach lookups
// while they are joined; the table is then destroyed and unloaded before lookups.
struct Library {
  Lookups lookups;
  Table table;
  // The code the lookups run goes away with the library: wait for all of them.
  ~Library() { WaitForLookups(); }
};
Library g_library;
Table& Handles() { return g_library.table; }
Lookups& RunningLookupSet() { return g_library.lookups; }

// Milliseconds for the next poll(): the rest of the time under the real clock, short slices under
// a test clock (whose time moves independently of poll).
int PollSlice(uint64_t deadline) {
  auto& clock = CurrentClock();
  const bool real = platform::win::IsRealClock(clock);
  if (deadline == kNoDeadline) return real ? -1 : kVirtualSliceMs;
  const uint64_t now = clock.NowMs();
  if (now >= deadline) return 0;
  uint64_t rest = deadline - now;
  if (!real) rest = std::min<uint64_t>(rest, kVirtualSliceMs);
  return static_cast<int>(std::min<uint64_t>(rest, INT_MAX));
}

// kNoDeadline never expires.
bool Expired(uint64_t deadline) { return deadline != kNoDeadline && CurrentClock().NowMs() >= deadline; }

// A finite wait is capped at INFINITE - 1 so it is never mistaken for an endless one.
uint32_t Remaining(uint64_t deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  const uint64_t now = CurrentClock().NowMs();
  return now >= deadline ? 0 : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, INFINITE - 1));
}

// Waits until `fd` is ready for `events`, the handle is cancelled, or the extra event is set.
uint32_t WaitReady(SocketState& s, int fd, short events, uint64_t deadline, uint32_t extraEvent,
                   AcceptEventHold* acceptEvent = nullptr) {
  // Loops until one of the three sources fires or the deadline passes; EINTR just polls again.
  for (;;) {
    pollfd p[3] = {{fd, events, 0}, {s.cancelFd, POLLIN, 0}, {static_cast<int>(extraEvent), POLLIN, 0}};
    // An extraEvent of 0 means none, so only the socket and the cancel eventfd are polled.
    const nfds_t n = extraEvent != 0 ? 3 : 2;
    int slice = PollSlice(deadline);
    // The named accept event cannot be polled: look at it between short slices.
    if (acceptEvent && (slice < 0 || slice > kAcceptEventSliceMs)) slice = kAcceptEventSliceMs;
    const int r = ::poll(p, n, slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SocketStatus(errno);
    }
    // Any revents on the socket, error or hang-up included, counts as ready, so the following
    // system call reports the actual failure.
    if (p[0].revents != 0) return TSWN_OK;
    // If another waiter consumed the cancel first, TakeCancel is false and the loop polls again.
    if ((p[1].revents & POLLIN) && s.TakeCancel()) return s.closing ? TSWN_CLOSING : TSWN_CANCELLED;
    // POLLNVAL means extraEvent is not an open descriptor.
    if (n == 3 && p[2].revents != 0) return (p[2].revents & POLLNVAL) ? TSWN_INVALID_ARG : TSWN_EXTRA_EVENT;
    if (acceptEvent && acceptEvent->TakeSignal()) return TSWN_OK;
    if (Expired(deadline)) return TSWN_TIMEOUT;
  }
}

// Refills the receive buffer (which is empty) from the socket.
uint32_t Fill(SocketState& s, uint64_t deadline, uint32_t extraEvent) {
  if (!s.connected) return TSWN_NOT_CONNECTED;
  if (!s.buffer) {
    // The 32 KB buffer is allocated on the first receive and kept for the life of the state.
    s.buffer.reset(new (std::nothrow) uint8_t[kRecvBufferSize]);
    if (!s.buffer) return TSWN_NO_MEMORY;
  }
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // With MSG_TRUNC a UDP recvfrom returns the datagram's full length even when it did not fit.
    const int flags = MSG_DONTWAIT | (s.type == TSWN_UDP ? MSG_TRUNC : 0);
    const ssize_t n = ::recvfrom(s.fd.load(), s.buffer.get(), kRecvBufferSize, flags,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      if (s.type == TSWN_UDP) {
        // Example: a 40000-byte datagram gives n = 40000 > 32768, so it is discarded and the next
        // one is read.
        if (static_cast<size_t>(n) > kRecvBufferSize) continue;  // over-long datagram: dropped
        // The sender of the latest datagram becomes the remote, so UDP sends reply to it.
        s.SetRemote(from);
      }
      s.readPos = 0;
      s.endPos = static_cast<size_t>(n);
      // For TCP 0 means the peer closed; a zero-length UDP datagram takes the same path.
      return n == 0 ? TSWN_PEER_CLOSED : TSWN_OK;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketStatus(errno);
    // Waits for readability, then retries the recvfrom.
    const uint32_t st = WaitReady(s, s.fd.load(), POLLIN, deadline, extraEvent);
    if (st != TSWN_OK) return st;
  }
}

// Each output pointer is optional; remote values are taken under addrMu.
void FillOutputs(SocketState& s, uint32_t* remaining, uint32_t* remoteAddress, uint16_t* remotePort) {
  if (remaining) *remaining = static_cast<uint32_t>(s.Buffered());
  if (remoteAddress || remotePort) {
    const sockaddr_in r = s.Remote();
    if (remoteAddress) *remoteAddress = ntohl(r.sin_addr.s_addr);
    if (remotePort) *remotePort = ntohs(r.sin_port);
  }
}

uint32_t LocalMachineAddress() {
  ifaddrs* list = nullptr;
  uint32_t result = INADDR_LOOPBACK;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      result = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      break;
    }
    ::freeifaddrs(list);
  }
  return result;
}

// When fd is given it is owned from the start: on success it belongs to *out, on every failure it
// has been closed, directly or by the state's destructor.
uint32_t NewState(uint8_t type, int fd, StatePtr* out) {
  StatePtr s(new (std::nothrow) SocketState());
  if (!s) {
    if (fd >= 0) ::close(fd);
    return TSWN_NO_MEMORY;
  }
  s->type = type;
  if (fd < 0) {
    // Non-blocking, since every blocking call waits in poll() instead.
    fd = ::socket(AF_INET, (type == TSWN_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return SocketStatus(errno);
  }
  s->fd = fd;
  SetLinger(fd);
  s->cancelFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->cancelFd < 0) return SystemStatus(errno);
  *out = std::move(s);
  return TSWN_OK;
}

sockaddr_in AnyAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return a;
}

// 0 when getsockname fails.
uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

// A lookup already started keeps the resolver it captured.
Resolver SetResolver(Resolver resolver) { return g_resolver.exchange(resolver ? resolver : &SystemResolver); }

size_t LiveHandleCount() { return Handles().Live(); }

// The list is swapped out under the lock and joined outside it, because each worker takes l.mu as
// its last step and would block on a held lock.
void WaitForLookups() {
  Lookups& l = RunningLookupSet();
  std::vector<std::shared_ptr<Lookups::Worker>> all;
  {
    std::lock_guard<std::mutex> g(l.mu);
    all.swap(l.workers);
  }
  for (auto& w : all) w->thread.join();
}

size_t RunningLookups() {
  Lookups& l = RunningLookupSet();
  std::lock_guard<std::mutex> g(l.mu);
  return l.running;
}

}  // namespace treswin

using namespace treswin;

// Types above TSWN_UDP are rejected before any socket is made.
TSWN_API uint32_t TSWNCreateHandle(TSWNHandle* handle, uint8_t type) {
  if (!handle || type > TSWN_UDP) return TSWN_INVALID_ARG;
  StatePtr s;
  uint32_t st = NewState(type, -1, &s);
  if (st != TSWN_OK) return st;
  return Handles().Insert(std::move(s), handle);
}

// Remove comes first, so no new operation can mark the handle; closing is set before the signal so
// waiters return TSWN_CLOSING. The handle is gone even when TSWN_TIMEOUT is returned.
TSWN_API uint32_t TSWNCloseHandle(TSWNHandle handle, uint32_t timeoutMs) {
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  StatePtr s = Handles().Remove(handle);
  if (!s) return TSWN_INVALID_HANDLE;
  // Shares the one deadline with WaitIdle below; its result is not checked.
  s->WaitNoCancel(deadline);  // a running TSWNCancel finishes first
  s->closing = true;
  s->SignalCancel();
  const bool idle = s->WaitIdle(deadline);
  // Operations that did not end in time are woken by the shutdown; the descriptor itself is
  // closed when the last of them lets go of the state.
  ::shutdown(s->fd.load(), SHUT_RDWR);
  return idle ? TSWN_OK : TSWN_TIMEOUT;
}

// One cancel runs per handle at a time. If no operation is waiting, the signal stays pending and
// ends the next wait on the handle.
TSWN_API uint32_t TSWNCancel(TSWNHandle handle, uint32_t timeoutMs) {
  uint32_t st;
  StatePtr s = Handles().FindAndMark(handle, Mark::kCancel, &st);
  if (!s) return st;
  MarkGuard mark(s, Mark::kCancel);
  if (!s->SignalCancel()) return SystemStatus(errno);
  return s->WaitIdle(platform::win::DeadlineAfter(timeoutMs)) ? TSWN_OK : TSWN_TIMEOUT;
}

// UDP binds once and counts as connected; TCP binds and listens once under the named mutex, then
// accepts one connection into a new handle.
TSWN_API uint32_t TSWNWaitConnect(TSWNHandle handle, TSWNHandle* accepted, uint16_t port,
                                  uint32_t timeoutMs) {
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  {
    // The type check needs the state before marking, as TCP requires an output for the accepted
    // handle.
    StatePtr probe = Handles().Find(handle);
    if (!probe) return TSWN_INVALID_HANDLE;
    if (probe->type == TSWN_TCP && !accepted) return TSWN_INVALID_ARG;
  }
  uint32_t st;
  StatePtr s = Handles().FindAndMark(handle, Mark::kAccept, &st);
  if (!s) return st;
  MarkGuard mark(s, Mark::kAccept);

  // Port 0 binds an ephemeral port, which BoundPort reads back.
  if (s->type == TSWN_UDP) {
    if (!s->bound) {
      sockaddr_in a = AnyAddress(port);
      if (::bind(s->fd.load(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return SocketStatus(errno);
      s->localPort = BoundPort(s->fd.load());
      s->bound = true;
    }
    s->connected = true;
    return TSWN_OK;
  }

  if (!s->listening) {
    AcceptMutexHold hold;
    // The mutex wait uses the rest of the time-out; failing to open the mutex also gives
    // TSWN_TIMEOUT.
    if (!hold.Acquire(Remaining(deadline))) return TSWN_TIMEOUT;
    if (port != 0 && !s->bound) {
      // Another handle of this process already listens on the port: share its socket.
      const int dup = Handles().DuplicateListener(port, s.get());
      if (dup >= 0) {
        ::close(s->fd.exchange(dup));
        s->localPort = port;
        s->bound = true;
        s->listening = true;
        // The steps below are skipped because bound and listening are set; on the other paths the
        // hold is released by its destructor on return.
        hold.Release();
      }
    }
    if (!s->bound) {
      const int one = 1;
      ::setsockopt(s->fd.load(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in a = AnyAddress(port);
      if (::bind(s->fd.load(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return SocketStatus(errno);
      s->localPort = BoundPort(s->fd.load());
      s->bound = true;
    }
    if (!s->listening) {
      if (::listen(s->fd.load(), kBacklog) != 0) return SocketStatus(errno);
      s->listening = true;
    }
  }

  // Named after the bound port, so handles sharing one listener wait on the same event; a signal
  // only makes the loop retry accept4, which may find nothing and wait again.
  AcceptEventHold acceptEvent(s->localPort);
  int fd = -1;
  sockaddr_in from{};
  for (;;) {
    socklen_t len = sizeof(from);
    fd = ::accept4(s->fd.load(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) break;
    // A connection that aborted before it was accepted is skipped.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketStatus(errno);
    st = WaitReady(*s, s->fd.load(), POLLIN, deadline, 0, &acceptEvent);
    if (st != TSWN_OK) return st;
  }
  StatePtr conn;
  // NewState owns the accepted descriptor from here, including on failure.
  st = NewState(TSWN_TCP, fd, &conn);
  if (st != TSWN_OK) return st;
  conn->bound = true;
  conn->connected = true;
  conn->localPort = s->localPort.load();
  conn->SetRemote(from);
  // If the table is full, the new state is dropped and the accepted connection closed.
  return Handles().Insert(std::move(conn), accepted);
}

// Address and port come in host order.
TSWN_API uint32_t TSWNConnect(TSWNHandle handle, uint32_t address, uint16_t port, uint32_t timeoutMs) {
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  uint32_t st;
  StatePtr s = Handles().FindAndMark(handle, Mark::kConnect, &st);
  if (!s) return st;
  MarkGuard mark(s, Mark::kConnect);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  const int fd = s->fd.load();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // A non-blocking TCP connect reports EINPROGRESS; it finishes once writable and SO_ERROR says
    // whether it succeeded.
    if (errno != EINPROGRESS && errno != EAGAIN) return SocketStatus(errno);
    st = WaitReady(*s, fd, POLLOUT, deadline, 0);
    if (st != TSWN_OK) return st;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return SocketStatus(errno);
    if (err != 0) return SocketStatus(err);
  }
  // The remote is what later UDP sends target.
  s->SetRemote(a);
  s->localPort = BoundPort(fd);
  s->bound = true;
  s->connected = true;
  return TSWN_OK;
}

TSWN_API uint32_t TSWNIsConnected(TSWNHandle handle) {
  StatePtr s = Handles().Find(handle);
  if (!s) return TSWN_INVALID_HANDLE;
  return s->connected ? TSWN_OK : TSWN_NOT_CONNECTED;
}

// With handle 0 only localAddress is written; the other fields are left as they were.
TSWN_API uint32_t TSWNGetNetInfo(TSWNHandle handle, TSWNNetInfo* info) {
  if (!info) return TSWN_INVALID_ARG;
  StatePtr s;
  if (handle != 0) {
    s = Handles().Find(handle);
    if (!s) return TSWN_INVALID_HANDLE;
  }
  info->localAddress = LocalMachineAddress();
  if (s) {
    info->localPort = s->localPort;
    const sockaddr_in r = s->Remote();
    info->remoteAddress = ntohl(r.sin_addr.s_addr);
    info->remotePort = ntohs(r.sin_port);
  }
  return TSWN_OK;
}

// For TCP the count is the kernel's pending bytes; bytes already moved into the handle's buffer
// are not included.
TSWN_API uint32_t TSWNGetDataSize(TSWNHandle handle, uint32_t* count) {
  if (!count) return TSWN_INVALID_ARG;
  StatePtr s = Handles().Find(handle);
  if (!s) return TSWN_INVALID_HANDLE;
  if (s->type == TSWN_TCP) {
    int n = 0;
    if (::ioctl(s->fd.load(), FIONREAD, &n) != 0) return SocketStatus(errno);
    *count = static_cast<uint32_t>(n);
    return TSWN_OK;
  }
  // UDP: the buffered rest of a datagram, after one attempt without waiting. This touches the
  // receive buffer, so it runs under the receive mark.
  uint32_t st;
  // Looked up again to take the mark; a receive in progress makes this TSWN_BUSY.
  s = Handles().FindAndMark(handle, Mark::kRecv, &st);
  if (!s) return st;
  MarkGuard mark(s, Mark::kRecv);
  if (s->Buffered() == 0 && s->connected) {
    // A deadline of now lets a wait poll once and end, so at most one quick attempt is made.
    st = Fill(*s, platform::win::CurrentClock().NowMs(), 0);
    if (TSWNFailed(st)) return st;
  }
  *count = static_cast<uint32_t>(s->Buffered());
  return TSWN_OK;
}

TSWN_API uint32_t TSWNRecvByte(TSWNHandle handle, uint8_t* byte, uint32_t timeoutMs, uint32_t* remaining,
                               uint32_t* remoteAddress, uint16_t* remotePort, uint32_t extraEvent) {
  if (!byte) return TSWN_INVALID_ARG;
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  uint32_t st;
  StatePtr s = Handles().FindAndMark(handle, Mark::kRecv, &st);
  if (!s) return st;
  MarkGuard mark(s, Mark::kRecv);
  // Example: with 3 bytes buffered no socket read happens; the fourth call triggers Fill.
  if (s->Buffered() == 0) {
    st = Fill(*s, deadline, extraEvent);
    if (st != TSWN_OK) return st;
  }
  *byte = s->buffer[s->readPos++];
  FillOutputs(*s, remaining, remoteAddress, remotePort);
  return TSWN_OK;
}

// Returns as soon as anything is copied unless `all` is set; UDP never joins datagrams. Example:
// size 100 with 30 buffered and all set copies 30, refills, and goes on until 70 more arrive.
TSWN_API uint32_t TSWNRecvBuffer(TSWNHandle handle, void* buffer, uint32_t size, uint32_t* received,
                                 uint32_t timeoutMs, uint32_t* remaining, uint32_t* remoteAddress,
                                 uint16_t* remotePort, uint32_t extraEvent, int32_t all) {
  if (!buffer || !received) return TSWN_INVALID_ARG;
  *received = 0;
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  uint32_t st;
  StatePtr s = Handles().FindAndMark(handle, Mark::kRecv, &st);
  if (!s) return st;
  MarkGuard mark(s, Mark::kRecv);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t want = size;
  st = TSWN_OK;
  while (want > 0) {
    const size_t avail = s->Buffered();
    if (avail >= want) {
      std::memcpy(out + *received, s->buffer.get() + s->readPos, want);
      s->readPos += want;
      *received += static_cast<uint32_t>(want);
      break;
    }
    if (avail == 0) {
      // A zero timeoutMs skips this check, so at least one Fill is tried.
      if (Expired(deadline) && timeoutMs != 0) {
        st = TSWN_TIMEOUT;
        break;
      }
      st = Fill(*s, deadline, extraEvent);
      // On failure the bytes copied so far stay in *received alongside the status.
      if (st != TSWN_OK) break;
      continue;
    }
    std::memcpy(out + *received, s->buffer.get() + s->readPos, avail);
    s->readPos += avail;
    *received += static_cast<uint32_t>(avail);
    want -= avail;
    if (s->type == TSWN_UDP || !all) break;
  }
  FillOutputs(*s, remaining, remoteAddress, remotePort);
  return st;
}

// Reads through TSWNRecvByte, taking and releasing the receive mark per byte. Stops after byte 13,
// which is stored; a full buffer also returns TSWN_OK. No terminator is written.
TSWN_API uint32_t TSWNRecvLine(TSWNHandle handle, char* buffer, uint32_t size, uint32_t* received,
                               uint32_t timeoutMs, uint32_t* remaining, uint32_t* remoteAddress,
                               uint16_t* remotePort, uint32_t extraEvent) {
  if (!buffer || !received) return TSWN_INVALID_ARG;
  *received = 0;
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  while (*received < size) {
    if (Expired(deadline) && timeoutMs != 0) return TSWN_TIMEOUT;
    uint8_t b = 0;
    const uint32_t st =
        TSWNRecvByte(handle, &b, Remaining(deadline), remaining, remoteAddress, remotePort, extraEvent);
    if (st != TSWN_OK) return st;
    buffer[(*received)++] = static_cast<char>(b);
    if (b == 13) return TSWN_OK;
  }
  return TSWN_OK;
}

TSWN_API uint32_t TSWNSendBuffer(TSWNHandle handle, const void* buffer, uint32_t length, uint32_t timeoutMs) {
  // Zero length succeeds before the handle is even looked up.
  if (length == 0) return TSWN_OK;
  if (!buffer) return TSWN_INVALID_ARG;
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  uint32_t st;
  StatePtr s = Handles().FindAndMark(handle, Mark::kSend, &st);
  if (!s) return st;
  MarkGuard mark(s, Mark::kSend);
  if (!s->connected) return TSWN_NOT_CONNECTED;
  const auto* data = static_cast<const uint8_t*>(buffer);
  const int fd = s->fd.load();
  size_t sent = 0;
  while (sent < length) {
    ssize_t n;
    if (s->type == TSWN_UDP) {
      const sockaddr_in to = s->Remote();
      // A UDP handle with no remote set yet cannot send.
      if (to.sin_family != AF_INET) return SocketStatus(ENOTCONN);
      // The whole buffer goes out as one datagram, so sent is never advanced.
      n = ::sendto(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to));
      if (n >= 0) break;  // one datagram
    } else {
      // A partial send advances `sent` and the rest is tried again.
      n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketStatus(errno);
    // Waits for writability, then retries with the same remaining data.
    st = WaitReady(*s, fd, POLLOUT, deadline, 0);
    if (st != TSWN_OK) return st;
  }
  return TSWN_OK;
}

TSWN_API uint32_t TSWNSendByte(TSWNHandle handle, uint8_t byte, uint32_t timeoutMs) {
  return TSWNSendBuffer(handle, &byte, 1, timeoutMs);
}

TSWN_API uint32_t TSWNSendString(TSWNHandle handle, const char* text, uint32_t timeoutMs) {
  if (!text) return TSWN_INVALID_ARG;
  const size_t len = std::strlen(text);
  // Lengths beyond 32 bits cannot be passed to TSWNSendBuffer.
  if (len > UINT32_MAX) return TSWN_INVALID_ARG;
  return TSWNSendBuffer(handle, text, static_cast<uint32_t>(len), timeoutMs);
}

// A dotted IPv4 literal is parsed at once; a name goes to a worker thread. A handle only adds
// cancellation: 0 or an unknown handle leaves it out.
TSWN_API uint32_t TSWNAddrtoDWORD(TSWNHandle handle, const char* text, uint32_t* address,
                                  uint32_t timeoutMs) {
  if (!text || !address) return TSWN_INVALID_ARG;
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) == 1) {
    *address = ntohl(a.s_addr);
    return TSWN_OK;
  }
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  StatePtr s = handle != 0 ? Handles().Find(handle) : nullptr;

  // Shared with the worker, which may outlive this call; it never touches the caller's output.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool found = false;
    uint32_t address = 0;
    std::string name;
  };
  auto lookup = std::make_shared<Lookup>();
  lookup->name = text;
  Lookups& running = RunningLookupSet();
  {
    // Finished workers are joined here so the list does not grow; done is set under this lock as
    // the worker's last step.
    std::vector<std::shared_ptr<Lookups::Worker>> finished;
    std::lock_guard<std::mutex> g(running.mu);
    auto& ws = running.workers;
    for (auto it = ws.begin(); it != ws.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = ws.erase(it);
      } else {
        ++it;
      }
    }
    // Their bodies are over: joining only collects the thread's exit.
    for (auto& w : finished) w->thread.join();
    try {
      auto worker = std::make_shared<Lookups::Worker>();
      // The resolver is captured now, so a later SetResolver does not affect this lookup.
      worker->thread = std::thread([lookup, worker, resolver = g_resolver.load()] {
        uint32_t addr = 0;
        const bool found = resolver(lookup->name.c_str(), &addr);
        {
          std::lock_guard<std::mutex> g(lookup->mu);
          lookup->found = found;
          lookup->address = addr;
          lookup->done = true;
        }
        lookup->cv.notify_all();
        Lookups& r = RunningLookupSet();
        std::lock_guard<std::mutex> g(r.mu);
        --r.running;
        worker->done = true;
      });
      ws.push_back(std::move(worker));
      ++running.running;
    } catch (...) {
      return TSWN_WIN32_BASE | 8u;
    }
  }

  // Polls in slices of at most 10 ms to check cancel and deadline; on return the worker keeps
  // running and its result is discarded.
  std::unique_lock<std::mutex> lk(lookup->mu);
  for (;;) {
    if (lookup->done) {
      if (!lookup->found) return TSWN_HOST_NOT_FOUND;
      *address = lookup->address;
      return TSWN_OK;
    }
    // This consumes the handle's cancel signal, as any other waiter would.
    if (s && s->TakeCancel()) return TSWN_CANCELLED;
    if (Expired(deadline)) return TSWN_TIMEOUT;
    const uint64_t slice = std::min<uint64_t>(Remaining(deadline), 10);
    // At least 1 ms, so a rest of 0 does not spin.
    lookup->cv.wait_for(lk, std::chrono::milliseconds(std::max<uint64_t>(slice, 1)));
  }
}

TSWN_API uint32_t TSWNDWORDtoAddr(uint32_t address, char* text) {
  if (!text) return TSWN_INVALID_ARG;
  std::snprintf(text, 16, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return TSWN_OK;
}

TSWN_API uint32_t TSWNHtoNL(uint32_t value, uint32_t* out) {
  if (!out) return TSWN_INVALID_ARG;
  *out = htonl(value);
  return TSWN_OK;
}

TSWN_API uint32_t TSWNNtoHL(uint32_t value, uint32_t* out) {
  if (!out) return TSWN_INVALID_ARG;
  *out = ntohl(value);
  return TSWN_OK;
}

TSWN_API uint32_t TSWNHtoNS(uint16_t value, uint16_t* out) {
  if (!out) return TSWN_INVALID_ARG;
  *out = htons(value);
  return TSWN_OK;
}

TSWN_API uint32_t TSWNNtoHS(uint16_t value, uint16_t* out) {
  if (!out) return TSWN_INVALID_ARG;
  *out = ntohs(value);
  return TSWN_OK;
}

// Looks for `count` consecutive free ports below the end port, each run starting on the first
// port's parity. Example: first 1024, count 2, 1025 taken: 1024 is dropped and the search restarts
// at 1026.
TSWN_API uint32_t TSWNGetFreePorts(TSWNHandle* handles, uint32_t count, uint8_t type, uint16_t firstPort,
                                   uint16_t endPort) {
  if (!handles || count == 0 || type > TSWN_UDP) return TSWN_INVALID_ARG;
  const uint32_t first = firstPort ? firstPort : kDefaultFirstPort;
  const uint32_t end = endPort ? endPort : kDefaultEndPort;
  const int sockType = (type == TSWN_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  std::vector<TSWNHandle> collected;
  auto dropCollected = [&] {
    for (TSWNHandle h : collected) TSWNCloseHandle(h, 0);
    collected.clear();
  };
  int fd = ::socket(AF_INET, sockType, 0);
  if (fd < 0) return SocketStatus(errno);
  uint32_t port = first;
  while (port < end) {
    sockaddr_in a = AnyAddress(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      StatePtr s;
      // NewState owns the bound descriptor now, so fd is cleared before any return.
      uint32_t st = NewState(type, fd, &s);
      fd = -1;
      TSWNHandle h = 0;
      if (st == TSWN_OK) {
        s->bound = true;
        s->localPort = static_cast<uint16_t>(port);
        // UDP handles count as connected so receives can run at once.
        if (type == TSWN_UDP) s->connected = true;
        st = Handles().Insert(std::move(s), &h);
      }
      if (st != TSWN_OK) {
        dropCollected();
        return st;
      }
      collected.push_back(h);
      if (collected.size() == count) {
        // The caller's array is written only when every handle was found.
        std::copy(collected.begin(), collected.end(), handles);
        return TSWN_OK;
      }
      fd = ::socket(AF_INET, sockType, 0);
      if (fd < 0) {
        const int e = errno;
        dropCollected();
        return SocketStatus(e);
      }
      ++port;
      continue;
    }
    // Taken: start again from the next port with the first port's parity.
    ::close(fd);
    dropCollected();
    fd = ::socket(AF_INET, sockType, 0);
    if (fd < 0) return SocketStatus(errno);
    ++port;
    // Example: first 1024, a failure at 1024 moves port to 1025, which has the other parity, so it
    // goes on to 1026.
    if ((port ^ first) & 1u) ++port;
  }
  ::close(fd);
  dropCollected();
  // Every handle of a partial run has been closed by now.
  return TSWN_NO_FREE_PORTS;
}
