/*
 * Maps a Winsock-style socket API (SOCKET, SOCKADDR_IN, fd sets, select) onto POSIX sockets and
 * keeps cached tables of the host's IPv4 interface addresses and routes to pick the local address
 * that reaches a peer. The tables are process-wide and guarded by NetLock. They are built by
 * NetStartup or on first need, rebuilt by NetRefreshTables and SetTableSource, and rebuilt by
 * RefreshIfOld once a maximum age is set. ReadSystemTables fills them from getifaddrs and
 * /proc/net/route through MakeIfTable and ParseRouteFile, unless a TableSource was installed.
 * Addresses stay in network byte order throughout, and NetSelect emulates select with poll.
 */
#include "NetUtil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "AAssert.h"
#include "ASyncObj.h"
#include "HttpGet.h"
#include "platform/win/clock.h"
#include "platform/win/poll.h"
#include "platform/win/win32.h"


namespace {

constexpr uint32_t kLoopbackHop = 0x0100007Fu;  // 127.0.0.1 as stored (network order)

CACritiSec& NetLock() {
  // A function-local static is constructed on first use, whatever the order of static
  // initialisation.
  static CACritiSec lock;
  return lock;
}

// Tables and their state; guarded by NetLock().
std::vector<sIpEntry> g_ifTable;
std::vector<sIpEntry> g_routeTable;
uint32_t g_loopbackAddr = 0;
uint64_t g_builtAtMs = 0;
bool g_built = false;
vexa::net::TableSource g_source;

// 0 means the tables are never rebuilt automatically. The value is atomic so it can be read and
// set without NetLock.
std::atomic<uint32_t> g_maxAgeMs{0};

// The host's first address as text, worked out once.
std::once_flag g_hostOnce;
// 16 bytes holds the longest dotted address plus its NUL.
char g_hostText[16] = "";

bool IsLoopback(uint32_t addr) { return (ntohl(addr) >> 24) == 127; }

void FillText(sIpEntry& e) { NetAddrToStr(e.addr, e.text); }

// Builds both tables; caller holds the lock.
void BuildTables() {
  g_ifTable.clear();
  g_routeTable.clear();
  // Tables are cleared first, so a failed source leaves only what it filled in. g_built is set
  // even after a failure, so nothing retries until a refresh or the age check.
  const bool ok =
      g_source ? g_source(g_ifTable, g_routeTable) : vexa::net::ReadSystemTables(g_ifTable, g_routeTable);
  if (!ok) OutputDebugStringA("Err!!! to call GetIpAddrTable!!!\n");
  g_builtAtMs = platform::win::CurrentClock().NowMs();
  g_built = true;
}

// Rebuilds the tables when the profile asks for it and they are too old; caller holds the lock.
void RefreshIfOld() {
  const uint32_t maxAge = g_maxAgeMs.load();
  if (maxAge == 0) return;
  // Example: max age 5000, built at 10000, now 15001. The age 5001 exceeds 5000, so the tables are
  // rebuilt.
  if (!g_built || platform::win::CurrentClock().NowMs() - g_builtAtMs > maxAge) BuildTables();
}

bool ReadAll(const char* path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// First IPv4 address of `host` by a name lookup; false when there is none.
bool LookUp(const char* host, uint32_t* addr) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Restricting the socket type keeps getaddrinfo from listing the same address once per socket
  // type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool found = false;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      *addr = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(res);
  return found;
}

uint32_t FirstNonLoopbackInterface() {
  // This takes NetLock itself, so it is called from WorkOutHostText, which holds no lock.
  CAAutoLock lock(&NetLock());
  if (!g_built) BuildTables();
  for (const sIpEntry& e : g_ifTable) {
    if (!IsLoopback(e.addr)) return e.addr;
  }
  return 0;
}

void WorkOutHostText() {
  char name[32] = {};
  uint32_t addr = 0;
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator if the name
  // is cut.
  if (::gethostname(name, sizeof name - 1) != 0 || !LookUp(name, &addr)) {
    AAssert("NetGetLocalIpStr: host name lookup failed");
    // call_once runs this only once, so after a failure the empty text is returned for the life of
    // the process.
    g_hostText[0] = '\0';
    return;
  }
  // Debian maps the host name to 127.0.1.1: a peer must be given an interface address.
  if (IsLoopback(addr)) {
    const uint32_t ifAddr = FirstNonLoopbackInterface();
    if (ifAddr != 0) addr = ifAddr;
  }
  NetAddrToStr(addr, g_hostText);
}

int32_t RecvChecked(SOCKET s, char* buf, int32_t len, int32_t flags, SOCKADDR_IN* from) {
  // A negative length, or a null buffer with a positive length, fails with EINVAL before any
  // receive.
  if (len < 0 || (buf == nullptr && len > 0)) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  iovec iov{buf, static_cast<size_t>(len)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (from != nullptr) {
    msg.msg_name = from;
    msg.msg_namelen = sizeof(SOCKADDR_IN);
  }
  const ssize_t n = ::recvmsg(s, &msg, flags);
  if (n < 0) return SOCKET_ERROR;
  // For example, a 1500-byte datagram read into a 512-byte buffer returns SOCKET_ERROR with
  // EMSGSIZE instead of 512.
  if (msg.msg_flags & MSG_TRUNC) {
    // The datagram did not fit: it is gone, and the receive fails as it would on Windows.
    errno = EMSGSIZE;
    return SOCKET_ERROR;
  }
  return static_cast<int32_t>(n);
}

// Keeps in `set` the sockets whose poll entries show `events`.
// True when a socket of `set` reported one of `events`.
bool AnyReady(const sNetFdSet* set, const std::vector<pollfd>& fds, short events) {
  if (set == nullptr) return false;
  for (uint32_t i = 0; i < set->fd_count; ++i) {
    for (const pollfd& p : fds) {
      if (p.fd == set->fd_array[i] && (p.revents & events)) return true;
    }
  }
  return false;
}

// The set is compacted in place and keeps its order. For example, {5, 7, 9} with only 7 ready
// becomes {7} with fd_count 1.
void KeepReady(sNetFdSet* set, const std::vector<pollfd>& fds, short events) {
  if (set == nullptr) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < set->fd_count; ++i) {
    for (const pollfd& p : fds) {
      if (p.fd == set->fd_array[i] && (p.revents & events)) {
        set->fd_array[kept++] = set->fd_array[i];
        break;
      }
    }
  }
  set->fd_count = kept;
}

// A socket that is in several sets gets one pollfd with the events combined, for example POLLIN |
// POLLOUT.
void AddPoll(std::vector<pollfd>& fds, const sNetFdSet* set, short events) {
  if (set == nullptr) return;
  const uint32_t count = set->fd_count < kNetFdSetSize ? set->fd_count : kNetFdSetSize;
  for (uint32_t i = 0; i < count; ++i) {
    bool merged = false;
    for (pollfd& p : fds) {
      if (p.fd == set->fd_array[i]) {
        p.events |= events;
        merged = true;
      }
    }
    if (!merged) fds.push_back(pollfd{set->fd_array[i], events, 0});
  }
}

uint32_t KeepAliveSeconds(uint32_t ms) {
  // The value is rounded up to whole seconds, with at least 1. For example, 1500 ms gives 2 and 0
  // ms gives 1.
  const uint32_t s = ms / 1000 + (ms % 1000 ? 1 : 0);
  return s == 0 ? 1 : s;
}

}  // namespace

void NetStartup() {
  CAAutoLock lock(&NetLock());
  // The tables are built only if nothing has built them yet; NetRefreshTables always rebuilds
  // them.
  g_loopbackAddr = NetResolve("127.0.0.1");
  if (!g_built) BuildTables();
  HttpInit();
}

void NetRefreshTables() {
  CAAutoLock lock(&NetLock());
  g_loopbackAddr = NetResolve("127.0.0.1");
  BuildTables();
}

void NetCleanup() {
  HttpTerm();
}

void NetSetTableMaxAge(uint32_t ms) { g_maxAgeMs.store(ms); }
uint32_t NetGetTableMaxAge() { return g_maxAgeMs.load(); }

SOCKET NetTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
SOCKET NetUdpSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
bool NetIsValidSocket(SOCKET s) { return s != INVALID_SOCKET; }

int32_t NetCloseSocket(SOCKET s) {
  ::shutdown(s, SHUT_RDWR);
  return ::close(s);
}

int32_t NetConnect(SOCKET s, const SOCKADDR_IN* addr) {
  return ::connect(s, reinterpret_cast<const sockaddr*>(addr), sizeof(SOCKADDR_IN));
}

int32_t NetBind(SOCKET s, const SOCKADDR_IN* addr) {
  return ::bind(s, reinterpret_cast<const sockaddr*>(addr), sizeof(SOCKADDR_IN));
}

int32_t NetListen(SOCKET s, int32_t backlog) { return ::listen(s, backlog); }

SOCKET NetAccept(SOCKET s, SOCKADDR_IN* addr) {
  socklen_t len = sizeof(SOCKADDR_IN);
  // With a null `addr`, no length is passed and the peer's address is not stored.
  return ::accept4(s, reinterpret_cast<sockaddr*>(addr), addr ? &len : nullptr, SOCK_CLOEXEC);
}

int32_t NetSend(SOCKET s, const char* buf, int32_t len, int32_t flags) {
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
  return static_cast<int32_t>(::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL));
}

int32_t NetRecv(SOCKET s, char* buf, int32_t len, int32_t flags) {
  return RecvChecked(s, buf, len, flags, nullptr);
}

int32_t NetSendTo(SOCKET s, const char* buf, int32_t len, int32_t flags, const SOCKADDR_IN* addr) {
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  return static_cast<int32_t>(::sendto(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(addr), sizeof(SOCKADDR_IN)));
}

int32_t NetRecvFrom(SOCKET s, char* buf, int32_t len, int32_t flags, SOCKADDR_IN* addr) {
  return RecvChecked(s, buf, len, flags, addr);
}

// The result is a POSIX errno value, not a Winsock error code.
int32_t NetGetLastError() { return errno; }

int32_t NetGetPeerName(SOCKET s, SOCKADDR_IN* addr) {
  socklen_t len = sizeof(SOCKADDR_IN);
  return ::getpeername(s, reinterpret_cast<sockaddr*>(addr), &len);
}

int32_t NetSetKeepAlive(SOCKET s, uint32_t timeMs, uint32_t intervalMs) {
  const int on = 1;
  // For example, timeMs 30000 with intervalMs 1000 sets idle 30 s and interval 1 s. The first
  // failing option stops the sequence.
  const int idle = static_cast<int>(KeepAliveSeconds(timeMs));
  const int interval = static_cast<int>(KeepAliveSeconds(intervalMs));
  if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
    return SOCKET_ERROR;
  return 0;
}

// The first parameter is ignored, as Winsock ignores nfds.
int32_t NetSelect(int32_t, sNetFdSet* readSet, sNetFdSet* writeSet, sNetFdSet* exceptSet,
                  uint32_t timeoutMs) {
  // A hang-up or error counts as readable, and an error also counts as an exception.
  constexpr short kRead = POLLIN | POLLHUP | POLLERR;
  constexpr short kWrite = POLLOUT;
  constexpr short kExcept = POLLPRI | POLLERR;
  std::vector<pollfd> fds;
  AddPoll(fds, readSet, POLLIN);
  AddPoll(fds, writeSet, POLLOUT);
  AddPoll(fds, exceptSet, POLLPRI);
  // The deadline is computed once, so retries after a `continue` do not lengthen the wait.
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  for (;;) {
    const int n = platform::win::PollUntil(fds.data(), fds.size(), deadline);
    if (n < 0) return -1;
    for (const pollfd& p : fds) {
      // A single invalid descriptor fails the whole call with EBADF.
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
    }
    if (n > 0) {
      if (AnyReady(readSet, fds, kRead) || AnyReady(writeSet, fds, kWrite) ||
          AnyReady(exceptSet, fds, kExcept)) {
        KeepReady(readSet, fds, kRead);
        KeepReady(writeSet, fds, kWrite);
        KeepReady(exceptSet, fds, kExcept);
        // Unlike select, the result is 0 when sockets are ready and 1 on timeout, with the sets
        // trimmed to the ready sockets.
        return 0;
      }
      // Only events nobody asked for (a hang-up on a socket watched for out-of-band data): poll
      // reports them again at once, so such sockets are left out of the rest of the wait.
      for (pollfd& p : fds) {
        // poll skips entries with a negative descriptor.
        if (p.revents != 0) p.fd = -1;
      }
      continue;
    }
    if (readSet) readSet->fd_count = 0;
    if (writeSet) writeSet->fd_count = 0;
    if (exceptSet) exceptSet->fd_count = 0;
    return 1;
  }
}

void NetFdZero(sNetFdSet* set) { set->fd_count = 0; }

void NetFdSet(SOCKET s, sNetFdSet* set) {
  // A socket added to a full set, or one already in the set, is silently ignored.
  if (set->fd_count >= kNetFdSetSize) return;
  for (uint32_t i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) return;
  }
  set->fd_array[set->fd_count++] = s;
}

void NetFdClr(SOCKET s, sNetFdSet* set) {
  const uint32_t count = set->fd_count < kNetFdSetSize ? set->fd_count : kNetFdSetSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (set->fd_array[i] == s) {
      // The later entries shift down one place, so order is kept.
      for (uint32_t j = i + 1; j < count; ++j) set->fd_array[j - 1] = set->fd_array[j];
      set->fd_count = count - 1;
      return;
    }
  }
}

bool NetFdIsSet(SOCKET s, const sNetFdSet* set) {
  const uint32_t count = set->fd_count < kNetFdSetSize ? set->fd_count : kNetFdSetSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (set->fd_array[i] == s) return true;
  }
  return false;
}

void NetInitSockAddr(SOCKADDR_IN* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
}

void NetZeroSockAddr(SOCKADDR_IN* addr) { NetInitSockAddr(addr); }
uint32_t NetGetAddr(const SOCKADDR_IN* addr) { return addr->sin_addr.s_addr; }
void NetSetAddr(SOCKADDR_IN* addr, uint32_t ip) { addr->sin_addr.s_addr = ip; }
// The port is returned exactly as stored, in network order; NetNtohs converts it.
uint16_t NetGetPort(const SOCKADDR_IN* addr) { return addr->sin_port; }
void NetSetPort(SOCKADDR_IN* addr, uint16_t port) { addr->sin_port = port; }
uint16_t NetHtons(uint16_t v) { return htons(v); }
uint16_t NetNtohs(uint16_t v) { return ntohs(v); }
uint32_t NetHtonl(uint32_t v) { return htonl(v); }
uint32_t NetNtohl(uint32_t v) { return ntohl(v); }
// The byte order is always reversed, whatever the host order. For example, 0x01020304 becomes
// 0x04030201.
uint32_t NetSwapBytes(uint32_t v) { return __builtin_bswap32(v); }

char* NetAddrToStr(uint32_t addr, char* buf) {
  // Bytes are read in memory order, and a network-order address stores its first octet first.
  // `buf` needs at least 16 bytes.
  const auto* b = reinterpret_cast<const uint8_t*>(&addr);
  std::snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

std::string NetAddrToString(uint32_t addr) {
  char buf[16];
  return NetAddrToStr(addr, buf);
}

uint32_t NetResolve(const char* host) {
  // 0xFFFFFFFF is the failure value here, while NetGetHostAddr returns 0 on failure and always
  // does a name lookup.
  if (host == nullptr || host[0] == '\0') return 0xFFFFFFFFu;
  const in_addr_t direct = ::inet_addr(host);
  if (direct != INADDR_NONE) return direct;
  uint32_t addr = 0;
  return LookUp(host, &addr) ? addr : 0xFFFFFFFFu;
}

uint32_t NetGetHostAddr(const char* host) {
  uint32_t addr = 0;
  return host != nullptr && LookUp(host, &addr) ? addr : 0;
}

const char* NetGetLocalIpStr() {
  // The text is worked out on the first call and never refreshed.
  std::call_once(g_hostOnce, WorkOutHostText);
  return g_hostText;
}

uint32_t NetGetLoopbackAddr() {
  CAAutoLock lock(&NetLock());
  return g_loopbackAddr;
}

bool NetIsLocalAddr(uint32_t addr) {
  CAAutoLock lock(&NetLock());
  if (addr == g_loopbackAddr) return true;
  // With max age 0, RefreshIfOld builds nothing. Until NetStartup, NetRefreshTables or
  // SetTableSource has run, the interface table may be empty.
  if (addr == 0) return false;
  RefreshIfOld();
  for (const sIpEntry& e : g_ifTable) {
    if (e.addr == addr) return true;
  }
  return false;
}

uint32_t NetGetLocalAddrFor(uint32_t dest) {
  {
    // The lock is scoped so it is released before NetResolve and NetGetLocalIpStr, which may do
    // name lookups and take NetLock again.
    CAAutoLock lock(&NetLock());
    RefreshIfOld();
    const uint32_t found = vexa::net::ChooseLocalAddr(g_ifTable, g_routeTable, dest);
    // A peer that is not on this host is never given a loopback address.
    if (found != 0 && (!IsLoopback(found) || IsLoopback(dest))) return found;
  }
  return NetResolve(NetGetLocalIpStr());
}

uint32_t NetGetLocalMaskFor(uint32_t addr) {
  CAAutoLock lock(&NetLock());
  RefreshIfOld();
  for (const sIpEntry& e : g_ifTable) {
    // The first interface, in table order, whose subnet holds `addr` supplies the mask. The result
    // is 0 when none does.
    if (e.mask != 0 && (addr & e.mask) == (e.addr & e.mask)) return e.mask;
  }
  return 0;
}

std::string NetGetLocalIpStrFor(const char* host) {
  // The name lookup may block: it is done before the tables are locked.
  const uint32_t dest = NetResolve(host);
  const uint32_t local = NetGetLocalAddrFor(dest);
  {
    // NetGetLocalAddrFor locks on its own, so the lock is taken again here just for the text
    // lookup.
    CAAutoLock lock(&NetLock());
    for (const sIpEntry& e : g_ifTable) {
      if (e.addr == local) return e.text;
    }
  }
  return NetGetLocalIpStr();
}

bool NetIsAddrInRange(uint32_t addr, uint32_t from, uint32_t to) {
  const uint32_t a = ntohl(addr), f = ntohl(from), t = ntohl(to);
  if (a == 0) return f == 0 && t == 0;
  return f <= a && a <= t;
}

void NetGetLocalIpList(std::vector<sIpEntry>& out) {
  CAAutoLock lock(&NetLock());
  RefreshIfOld();
  out = g_ifTable;
}

namespace vexa::net {

uint32_t ChooseLocalAddr(const std::vector<sIpEntry>& ifTable, const std::vector<sIpEntry>& routeTable,
                         uint32_t dest) {
  const sIpEntry* best = nullptr;
  for (const sIpEntry& r : routeTable) {
    if ((dest & r.mask) != (r.addr & r.mask)) continue;
    // The larger mask value wins; for contiguous masks that is the longer prefix. On equal masks
    // the lower metric wins, and on a full tie the earlier route stays. A default route (mask 0)
    // matches any destination.
    if (best == nullptr || r.mask > best->mask || (r.mask == best->mask && r.metric < best->metric))
      best = &r;
  }
  const uint32_t target = best ? best->gateway : dest;
  for (const sIpEntry& e : ifTable) {
    if ((target & e.mask) == (e.addr & e.mask)) return e.addr;
  }
  return 0;
}

std::vector<sIpEntry> MakeIfTable(const std::vector<IfAddr>& addrs) {
  std::vector<sIpEntry> out;
  for (const IfAddr& a : addrs) {
    // Entries with a zero address or zero mask are left out.
    if (a.addr == 0 || a.mask == 0) continue;
    sIpEntry e{};
    e.addr = a.addr;
    e.mask = a.mask;
    FillText(e);
    out.push_back(e);
  }
  return out;
}

namespace {

bool ParseHexWord(std::string_view s, uint32_t* out) {
  // Up to 8 hex digits with no prefix are accepted, so the value fits in 32 bits without overflow.
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// Decimal, saturating at 0xFFFFFFFF.
bool ParseDecimal(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // For example, "4294967296" gives 0xFFFFFFFF.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<sIpEntry> ParseRouteFile(std::string_view text, const std::vector<IfAddr>& addrs) {
  std::vector<sIpEntry> out;
  bool header = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed, and a trailing newline ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    const auto f = Fields(line);
    // Fields 0 to 7 are needed, up to the mask.
    if (f.size() < 8) continue;
    uint32_t dest = 0, gateway = 0, flags = 0, metric = 0, mask = 0;
    if (!ParseHexWord(f[1], &dest) || !ParseHexWord(f[2], &gateway) || !ParseHexWord(f[3], &flags) ||
        !ParseDecimal(f[6], &metric) || !ParseHexWord(f[7], &mask))
      continue;
    // Routes that are not up, and reject routes, are dropped.
    if ((flags & RTF_UP) == 0 || (flags & RTF_REJECT) != 0) continue;
    if (gateway == 0) {
      // On-link: the next hop is the interface itself.
      uint32_t first = 0;
      uint32_t holding = 0;
      for (const IfAddr& a : addrs) {
        if (a.name != f[0] || a.addr == 0) continue;
        if (first == 0) first = a.addr;
        if (holding == 0 && a.mask != 0 && (dest & a.mask) == (a.addr & a.mask)) holding = a.addr;
      }
      gateway = holding ? holding : first ? first : dest;
    }
    // Routes through loopback (also an on-link route on the loopback device) stay out.
    if (gateway == kLoopbackHop) continue;
    sIpEntry e{};
    e.addr = dest;
    e.mask = mask;
    e.gateway = gateway;
    e.metric = metric;
    out.push_back(e);
  }
  return out;
}

void SetTableSource(TableSource source) {
  CAAutoLock lock(&NetLock());
  // An empty function object brings back ReadSystemTables. The source runs at once, with NetLock
  // held.
  g_source = std::move(source);
  BuildTables();
}

bool ReadSystemTables(std::vector<sIpEntry>& ifTable, std::vector<sIpEntry>& routeTable) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::vector<IfAddr> addrs;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    IfAddr a;
    a.name = p->ifa_name ? p->ifa_name : "";
    a.addr = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    // Entries without a netmask get mask 0. MakeIfTable drops them, but ParseRouteFile can still
    // use their address as an on-link next hop.
    a.mask = p->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr : 0;
    addrs.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  ifTable = MakeIfTable(addrs);
  std::string text;
  // An unreadable route file leaves the route table as BuildTables cleared it, and the result is
  // still true.
  if (ReadAll("/proc/net/route", &text)) routeTable = ParseRouteFile(text, addrs);
  return true;
}

}  // namespace vexa::net
