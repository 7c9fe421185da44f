/*
 * Moves SIP messages between the network and one shared packet queue. A UDP thread polls the two
 * server sockets and a wake descriptor, reads datagrams in batches and puts each into the queue as
 * a SipPacket. A TCP listener thread accepts connections and hands each to the least loaded
 * receiver thread of a pool, closing another connection first when a limit is reached. Each
 * receiver polls its sockets, finishes its own outgoing connects, flushes queued output, cuts
 * received bytes into messages with the connection's framer and closes expired connections; closes
 * asked for by other threads wait in its close list until its loop runs. The layer's calls into a
 * receiver take that receiver's lock while holding the pool lock.
 */
#include "SipTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "SipLog.h"
#include "platform/win/clock.h"
#include "platform/win/poll.h"
#include "platform/win/win32.h"

namespace {

// Server ports reported for socket index 0 and 1, in host order; atomic so that SetSipServerPorts
// may run while the receive thread dumps packets.
std::atomic<uint16_t> g_serverPorts[2] = {5060, 10060};

// printf-style line to the TCP log, bounded.
void TcpLogF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte line; vsnprintf cuts a longer text short but always terminates it, so
// the log never gets an unterminated string.
void TcpLogF(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  SipTcpLog(line);
}

// The socket-error codes after which a wait loop ends (the sockets are gone, or the network).
bool EndsWaitLoop(int err) { return err == EBADF || err == ENETDOWN; }

// Reads the flags and adds O_NONBLOCK to them; false when either fcntl call fails.
bool SetNonBlocking(SOCKET s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Callers treat a result of 0 as the timeout having passed with nothing ready and a negative
// result as an error with errno set.
int PollFor(std::vector<pollfd>& fds, uint32_t timeoutMs) {
  return platform::win::PollOnClock(fds.data(), fds.size(), timeoutMs);
}

// Hang-up and error count as readable so that a closed or failed socket reaches the read path,
// whose receive then reports the end or the error and the connection is closed.
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

}  // namespace

// ---------------------------------------------------------------------------------------------
// SipPacket

void SetSipServerPorts(uint16_t port0, uint16_t port1) {
  g_serverPorts[0] = port0;
  g_serverPorts[1] = port1;
}

// Any index other than 0 or 1 gives 0; TCP packets carry index 0, so their dumps show the port of
// server socket 0.
uint16_t SipServerPortOf(int32_t socketIndex) {
  if (socketIndex == 0 || socketIndex == 1) return g_serverPorts[socketIndex].load();
  return 0;
}

std::string SipFormatAddr(uint32_t addr, uint16_t port) {
  char dotted[16];
  NetAddrToStr(addr, dotted);
  char out[32];
  std::snprintf(out, sizeof out, "%s:%u", dotted, static_cast<unsigned>(NetNtohs(port)));
  return out;
}

void SipPacket::Dump() const {
  char dotted[16];
  NetAddrToStr(peerAddr, dotted);
  char line[160];
  // The peer port is converted to host order here; the destination port comes from the server-port
  // table by socket index.
  std::snprintf(line, sizeof line, "Dump SIP packet data len = %d, org %s:(%d) dest (%d) at %d.%03d\n",
                static_cast<int>(text.size()), dotted, static_cast<int>(NetNtohs(peerPort)),
                static_cast<int>(SipServerPortOf(socketIndex)), static_cast<int>(rxSec),
                static_cast<int>(rxMs));
  SipDumpLog(line);
  SipDumpLog(text.c_str());
}

// Wall-clock receive time, split into whole seconds and milliseconds 0 to 999 (nanoseconds divided
// by one million); both are cut to 32 bits.
void SipPacket::Stamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  rxSec = static_cast<int32_t>(ts.tv_sec);
  rxMs = static_cast<int32_t>(ts.tv_nsec / 1000000);
}

// ---------------------------------------------------------------------------------------------
// CSipPktQueue

CSipPktQueue::CSipPktQueue(uint32_t capacity) : capacity_(capacity) {}

CSipPktQueue::~CSipPktQueue() {
  // The queue owns every packet it holds, so each one left is deleted under the queue lock.
  CQueueLock<CMsgRefQueue<SipPacket>> guard(this, INFINITE);
  for (SipPacket* p : *this) delete p;
  this->clear();
}

// Returns 0 when the queue took `pkt` (it now owns it) and -1 when it refused it, in which case
// the caller still owns and deletes it. The timeout is not used. Example: capacity 4 holding three
// packets of address A and one of B; a packet from B displaces the oldest of A's busiest port,
// while a packet from A displaces only within A, and only if one of A's ports holds more than the
// newcomer's port.
int32_t CSipPktQueue::Put(SipPacket* pkt, uint32_t /*timeoutMs*/) {
  int32_t count = 0;
  const uint32_t capacity = GetCapacity();
  SipPacket* displaced = nullptr;
  {
    CQueueLock<CMsgRefQueue<SipPacket>> guard(this, INFINITE);
    count = static_cast<int32_t>(this->size());
    if (static_cast<uint32_t>(count) < capacity) {
      Append(pkt);
      return 0;
    }
    // The place of a packet of the address holding the most, when it holds more than the
    // newcomer's; else, within the newcomer's address (which then holds the most), of its port
    // holding the most, when that one holds more than the newcomer's port.
    const uint32_t addr = pkt->peerAddr;
    if (addrs_.Most() > addrs_.Count(addr)) {
      const uint32_t largest = addrs_.Largest();
      displaced = TakeOldest(largest, addrs_.byKey.at(largest).held.Largest());
    } else if (addrs_.Count(addr) > 0) {
      const Ports& own = addrs_.byKey.at(addr).held;
      if (own.Most() > own.Count(pkt->peerPort)) displaced = TakeOldest(addr, own.Largest());
    }
    // The newcomer is appended only when a packet was taken out, so the length stays at capacity.
    if (displaced != nullptr) Append(pkt);
  }
  // The warning is written on every overflow, whether the newcomer displaced a packet or was
  // refused; the displaced packet is deleted outside the lock.
  SipLogF("Warning: the package is overflowed, the queue length is %d more than %d!!!!", count,
          static_cast<int32_t>(capacity));
  if (displaced == nullptr) return -1;
  delete displaced;
  return 0;
}

SipPacket* CSipPktQueue::Get(uint32_t timeoutMs) {
  // The data lock waits up to `timeoutMs` for a packet; a nonzero result (nothing arrived, or the
  // wait failed) or no address with a turn gives null. The caller owns the packet returned.
  CQueueDataLock<CMsgRefQueue<SipPacket>> guard(this, timeoutMs);
  if (guard.GetResult() != 0 || addrs_.turns.empty()) return nullptr;
  // The address's next turn comes after those of all the others, and so does the port's among the
  // address's ports (TakeOldest ends the turns of what holds no more).
  const uint32_t addr = addrs_.Next();
  const uint16_t port = addrs_.byKey.at(addr).held.Next();
  return TakeOldest(addr, port);
}

// The packet goes to the end of the shared list and its list position is kept in its port's FIFO,
// so that TakeOldest can erase it without a search. Counts rise before Settle so that the ranking
// sees the new counts; every caller here holds the queue lock.
void CSipPktQueue::Append(SipPacket* pkt) {
  auto& a = addrs_.Open(pkt->peerAddr);
  auto& p = a.held.Open(pkt->peerPort);
  p.held.push_back(this->insert(this->end(), pkt));
  ++p.count;
  ++a.count;
  a.held.Settle(pkt->peerPort);
  addrs_.Settle(pkt->peerAddr);
}

// Expects at least one packet held for `addr` and `port`; it takes the front of that port's FIFO,
// which is its oldest packet, and lowers the counts before the ranking is settled. The caller then
// owns the packet.
SipPacket* CSipPktQueue::TakeOldest(uint32_t addr, uint16_t port) {
  auto& a = addrs_.Open(addr);
  auto& p = a.held.Open(port);
  const Slot slot = p.held.front();
  p.held.pop_front();
  --p.count;
  --a.count;
  a.held.Settle(port);
  addrs_.Settle(addr);
  SipPacket* pkt = *slot;
  this->erase(slot);
  return pkt;
}

void CSipPktQueue::SetCapacity(uint32_t n) {
  // Relaxed store: a Put already past reading the capacity uses the old one. A lower capacity
  // drops nothing already held; later Puts displace or refuse until the length falls below it.
  capacity_.store(n, std::memory_order_relaxed);
  SipLogF("Set the UDP PKG queue length is %d!!!!", static_cast<int32_t>(n));
}

void CSipPktQueue::Dump() {
  CQueueLock<CMsgRefQueue<SipPacket>> guard(this, INFINITE);
  char line[128];
  std::snprintf(line, sizeof line, "The Packet list capacity is %d and current length is %d.\n",
                static_cast<int>(GetCapacity()), static_cast<int>(this->size()));
  SipDumpLog(line);
  for (const SipPacket* p : *this) {
    p->Dump();
    SipDumpLog("\n\n");
  }
}

// ---------------------------------------------------------------------------------------------
// CSipWakeFd

CSipWakeFd::CSipWakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CSipWakeFd::~CSipWakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The eventfd counter adds one per Wake; several Wakes before one Drain collapse into a single
// readiness. When eventfd creation failed (fd_ negative), Wake and Drain do nothing.
void CSipWakeFd::Wake() {
  const uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

// One read returns and zeroes the whole counter; the descriptor is non-blocking, so draining an
// empty counter returns at once.
void CSipWakeFd::Drain() {
  uint64_t value = 0;
  if (fd_ >= 0) (void)!::read(fd_, &value, sizeof value);
}

// ---------------------------------------------------------------------------------------------
// CSipUDPLayer

CSipUDPLayer::CSipUDPLayer(SOCKET* sockets, CSipPktQueue* queue)
    : CAThread("PktReceiver", 25000), pSockets(sockets), pQueue(queue) {}

// Stopping first ends the thread before the wake descriptor and receive buffer it uses are
// destroyed.
CSipUDPLayer::~CSipUDPLayer() { Stop(); }

int32_t CSipUDPLayer::Start() {
  // The flag is set before the thread exists, so that a Stop right after Start is never lost.
  bRunning = true;
  const int32_t r = CAThread::Start();
  if (r != 0) bRunning = false;
  return r;
}

void CSipUDPLayer::Stop() {
  // Clearing the flag and then waking the poll lets the loop see the stop without waiting out its
  // 500 ms timeout.
  bRunning = false;
  wake_.Wake();
  WaitForStop(INFINITE);
}

void CSipUDPLayer::run() {
  while (bRunning) {
    // The set is rebuilt on every pass because either server socket may be INVALID_SOCKET; `index`
    // maps socket i to its slot in `fds`, or -1 when it is not polled.
    std::vector<pollfd> fds;
    fds.push_back({wake_.Fd(), POLLIN, 0});
    int32_t index[2] = {-1, -1};
    for (int32_t i = 0; i < 2; ++i) {
      if (pSockets[i] == INVALID_SOCKET) continue;
      index[i] = static_cast<int32_t>(fds.size());
      fds.push_back({pSockets[i], POLLIN, 0});
    }
    // A timeout or a failed wait only goes round again, so the running flag is checked at least
    // every 500 ms.
    if (PollFor(fds, 500) <= 0) continue;
    if (fds[0].revents != 0) wake_.Drain();
    // A server socket closed under the thread: the sockets are gone, as after a Stop.
    bool gone = false;
    for (int32_t i = 0; i < 2; ++i) gone = gone || (index[i] >= 0 && (fds[index[i]].revents & POLLNVAL));
    if (gone) break;
    for (int32_t i = 0; i < 2 && bRunning; ++i) {
      if (index[i] >= 0 && (fds[index[i]].revents & kReadable)) ReceiveOn(i);
    }
  }
}

// Reads up to kBatch datagrams from server socket `i` with one non-blocking recvmmsg and puts each
// one that is whole and non-empty into the queue. The batch buffer is allocated on the first call
// and reused.
void CSipUDPLayer::ReceiveOn(int32_t i) {
  // Up to kBatch datagrams per system call; each slot has one byte more than the longest
  // datagram, so that its text can always be terminated.
  constexpr size_t kSlot = kMaxDatagram + 1;
  if (buf_.empty()) buf_.resize(kSlot * kBatch);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  std::memset(msgs, 0, sizeof msgs);
  for (int32_t k = 0; k < kBatch; ++k) {
    iov[k].iov_base = buf_.data() + kSlot * static_cast<size_t>(k);
    iov[k].iov_len = kMaxDatagram;
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
    msgs[k].msg_hdr.msg_name = &from[k];
    // The address length is reset on every call because the kernel overwrites it with the length
    // it filled in.
    msgs[k].msg_hdr.msg_namelen = sizeof from[k];
  }
  int n = -1;
  do {
    n = recvmmsg(pSockets[i], msgs, kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // dropped after the wait (bad checksum)
    OutputDebugStringA("recvfrom error here?!\n");
    return;
  }
  for (int k = 0; k < n; ++k) {
    const uint32_t len = msgs[k].msg_len;
    // Each slot offers kMaxDatagram bytes, so a longer datagram comes back flagged as truncated
    // and is dropped.
    if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) {
      OutputDebugStringA("recvfrom error here?!\n");  // a datagram that did not fit is dropped
      continue;
    }
    if (len == 0) {
      OutputDebugStringA("recvfrom no data?!\n");
      continue;
    }
    const char* text = static_cast<const char*>(iov[k].iov_base);
    auto* pkt = new SipPacket;
    pkt->Stamp();
    pkt->socketIndex = i;
    // Address and port are kept in network order, as SipFormatAddr and Dump expect.
    pkt->peerAddr = from[k].sin_addr.s_addr;
    pkt->peerPort = from[k].sin_port;
    pkt->text.assign(text, std::min<size_t>(len, kMaxDatagram));
    pkt->transport = 0;
    pkt->socket = pSockets[i];
    // A refused packet is still owned here, so it is deleted.
    if (pQueue->Put(pkt, 0xFFFFFFFF) != 0) delete pkt;
  }
}

// ---------------------------------------------------------------------------------------------
// CSipTCPRecvThread

CSipTCPRecvThread::CSipTCPRecvThread(CSipTCPLayer* owner) : CAThread("SipTcpReceiver"), pOwner(owner) {}

// The destructor's Reset closes sockets handed over after the thread ended, since no loop is left
// to close them.
CSipTCPRecvThread::~CSipTCPRecvThread() {
  Stop();
  // Sockets handed over after the thread ended are still ours to close.
  Reset();
}

// Closes every socket held and forgets the pending closes, so that no close-list id outlives its
// connection; run calls it on the way out and Start before each start.
void CSipTCPRecvThread::Reset() {
  CAAutoLock guard(&lock);
  for (auto& [s, conn] : sockets) NetCloseSocket(s);
  sockets.clear();
  closeList.clear();
}

// Gives -1 while the thread runs; otherwise the thread starts with no connections.
int32_t CSipTCPRecvThread::Start() {
  if (IsRunning()) return -1;
  Reset();
  bRunning = true;
  const int32_t r = CAThread::Start();
  if (r != 0) bRunning = false;
  return r;
}

// Only asks the loop to end and wakes it; Stop also waits for it.
void CSipTCPRecvThread::RequestStop() {
  bRunning = false;
  wake_.Wake();
}

void CSipTCPRecvThread::Stop() {
  RequestStop();
  WaitForStop(INFINITE);
}

// Counts connections waiting to be closed as well; LiveCount leaves them out.
int32_t CSipTCPRecvThread::GetCount() {
  CAAutoLock guard(&lock);
  return static_cast<int32_t>(sockets.size());
}

// Linear search by id over the socket map; the caller holds `lock`.
SipTcpConn* CSipTCPRecvThread::Find(int32_t id) {
  for (auto& [s, conn] : sockets) {
    if (conn->id == id) return conn.get();
  }
  return nullptr;
}

bool CSipTCPRecvThread::Closing(int32_t id) const {
  return std::find(closeList.begin(), closeList.end(), id) != closeList.end();
}

// Example: five sockets held, two of them in the close list, give 3 places in use.
int32_t CSipTCPRecvThread::LiveCount() {
  CAAutoLock guard(&lock);
  // closeList names served connections only, each once.
  return static_cast<int32_t>(sockets.size() - closeList.size());
}

// Appends a snapshot of each accepted connection not waiting to close; connections of our own are
// not listed. The result is the receiver's live count of all its connections, accepted or not.
int32_t CSipTCPRecvThread::ListAccepted(std::vector<SipTcpPlace>& out) {
  CAAutoLock guard(&lock);
  for (const auto& [s, conn] : sockets) {
    if (!conn->accepted || Closing(conn->id)) continue;
    SipTcpPlace p;
    p.owner = this;
    p.id = conn->id;
    p.peer = conn->peer;
    p.carried = conn->carried.load();
    p.kept = conn->kept.load();
    p.order = conn->order;
    p.lastMessageMs = conn->lastMessageMs.load();
    out.push_back(p);
  }
  return static_cast<int32_t>(sockets.size() - closeList.size());
}

int32_t CSipTCPRecvThread::AddSocket(SOCKET s, int32_t id, bool connecting, const SOCKADDR_IN* peer, uint64_t order) {
  {
    CAAutoLock guard(&lock);
    // A place whose connection waits to be closed is free already.
    if (static_cast<int32_t>(sockets.size() - closeList.size()) >= kMaxSockets) return -1;
    SetNonBlocking(s);
    auto conn = std::make_unique<SipTcpConn>(s, id, pOwner->GetMaxMessage());
    conn->connecting = connecting;
    conn->lastMessageMs = platform::win::CurrentClock().NowMs();
    conn->connectSinceMs = conn->lastMessageMs.load();
    // Order 0 marks a connection of our own: not accepted, and counted as having carried a message
    // so the eviction picker never sees it as silent.
    conn->accepted = order != 0;
    conn->order = order;
    conn->carried = order == 0;
    if (peer != nullptr) {
      conn->peer = *peer;
      conn->peerKnown = true;
    }
    sockets[s] = std::move(conn);
  }
  // Woken after the lock is released, so the loop adds the socket to its next poll set.
  wake_.Wake();
  return 0;
}

// Closing is left to the receiver thread, so a socket is never closed while its loop may be
// polling it or reading it. -1 only when this receiver does not serve `id`; a second request for
// the same id is not listed again, which keeps each close-list id unique.
int32_t CSipTCPRecvThread::RemoveSocket(int32_t id) {
  {
    CAAutoLock guard(&lock);
    if (Find(id) == nullptr) return -1;
    if (!Closing(id)) closeList.push_back(id);
  }
  wake_.Wake();
  return 0;
}

bool CSipTCPRecvThread::Serves(int32_t id, bool* accepted) {
  CAAutoLock guard(&lock);
  const SipTcpConn* c = Find(id);
  if (c != nullptr && accepted != nullptr) *accepted = c->accepted;
  return c != nullptr;
}

// Called once the owner has parsed a message from `id`: the idle timer restarts and the connection
// stops being a silent eviction candidate.
bool CSipTCPRecvThread::NoteMessage(int32_t id) {
  CAAutoLock guard(&lock);
  SipTcpConn* c = Find(id);
  if (c == nullptr) return false;
  c->lastMessageMs = platform::win::CurrentClock().NowMs();
  c->carried = true;
  return true;
}

// Replaces the kept flag of every connection: ids missing from `sortedIds` lose it. The ids must
// be sorted for the binary search.
void CSipTCPRecvThread::MarkKept(const std::vector<int32_t>& sortedIds) {
  CAAutoLock guard(&lock);
  for (auto& [s, conn] : sockets)
    conn->kept = std::binary_search(sortedIds.begin(), sortedIds.end(), conn->id);
}

bool CSipTCPRecvThread::Keep(int32_t id) {
  CAAutoLock guard(&lock);
  SipTcpConn* c = Find(id);
  if (c == nullptr) return false;
  c->kept = true;
  return true;
}

// -2 means this receiver does not serve `id`, so the layer tries the next one. Bytes are sent
// directly only when the connection is up and nothing waits, so queued bytes are never overtaken.
// Example: len 1000, the socket takes 600 and then would block; 400 bytes are queued, the loop is
// woken to poll for writability, and 1000 is returned. Over kMaxPendingOut queued bytes gives -1
// with nothing sent.
int32_t CSipTCPRecvThread::Send(int32_t id, const char* buf, int32_t len) {
  bool wake = false;
  {
    CAAutoLock guard(&lock);
    SipTcpConn* c = Find(id);
    if (c == nullptr) return -2;
    if (len <= 0) return len == 0 ? 0 : -1;
    if (c->out.size() + static_cast<size_t>(len) > kMaxPendingOut) return -1;
    size_t sent = 0;
    if (!c->connecting && c->out.empty()) {
      // What the socket takes at once; the rest waits for the thread.
      while (sent < static_cast<size_t>(len)) {
        const int32_t n = NetSend(c->sock, buf + sent, len - static_cast<int32_t>(sent), MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
      }
    }
    if (sent < static_cast<size_t>(len)) {
      c->out.append(buf + sent, static_cast<size_t>(len) - sent);
      wake = true;
    }
    c->lastMessageMs = platform::win::CurrentClock().NowMs();
    c->carried = true;
  }
  if (wake) wake_.Wake();
  return len;
}

// Sends what the socket takes now and erases only those bytes; false on a hard send error. The
// caller holds `lock`, as Send may append at the same time.
bool CSipTCPRecvThread::Flush(SipTcpConn& c) {
  size_t sent = 0;
  while (sent < c.out.size()) {
    const int32_t n = NetSend(c.sock, c.out.data() + sent, static_cast<int32_t>(c.out.size() - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  c.out.erase(0, sent);
  return true;
}

// After writability, SO_ERROR tells whether the non-blocking connect succeeded. Keep-alive is set
// only here for connections handed over while still connecting.
bool CSipTCPRecvThread::FinishConnect(SipTcpConn& c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(c.sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    TcpLogF("TCP connect to %s failed(%d)", SipFormatAddr(NetGetAddr(&c.peer), NetGetPort(&c.peer)).c_str(), err);
    return false;
  }
  c.connecting = false;
  NetSetKeepAlive(c.sock, CSipTCPLayer::kKeepAliveTimeMs, CSipTCPLayer::kKeepAliveIntervalMs);
  return true;
}

void CSipTCPRecvThread::CloseConn(int32_t id) {
  CAAutoLock guard(&lock);
  for (auto it = sockets.begin(); it != sockets.end(); ++it) {
    if (it->second->id != id) continue;
    NetCloseSocket(it->first);
    sockets.erase(it);
    break;
  }
  // The id also leaves the close list, keeping each listed id matched by a held connection.
  closeList.remove(id);
}

// Runs only on the receiver thread at the top of its loop; a connection still connecting has
// nothing to flush.
void CSipTCPRecvThread::ProcessPendingCloses() {
  CAAutoLock guard(&lock);
  for (int32_t id : closeList) {
    for (auto it = sockets.begin(); it != sockets.end(); ++it) {
      if (it->second->id != id) continue;
      // What a send left waiting goes out first, as far as the socket takes it.
      if (!it->second->connecting) Flush(*it->second);
      NetCloseSocket(it->first);
      sockets.erase(it);
      break;
    }
  }
  closeList.clear();
}

// Closes connections whose connect has not finished within the connect timeout, idle connections
// that are not kept, and connections with a partial message older than the message time; a limit
// of 0 turns its check off. Example: idle limit 30000 ms, last message at 1000, now 31000: 30000 ≥
// 30000, so it is closed. The `now >= last` tests keep a clock that moved back from wrapping the
// unsigned difference.
void CSipTCPRecvThread::CloseExpired(uint64_t now) {
  // Looked at a few times a second, however busy the connections are.
  if (now < nextExpiryCheckMs_) return;
  nextExpiryCheckMs_ = now + 100;
  const uint32_t idleMs = pOwner->GetIdleMs();
  const uint32_t messageMs = pOwner->GetMessageMs();
  const uint32_t connectMs = pOwner->GetConnectTimeout();
  std::vector<int32_t> failed;
  {
    CAAutoLock guard(&lock);
    for (auto it = sockets.begin(); it != sockets.end();) {
      SipTcpConn& c = *it->second;
      const uint64_t last = c.lastMessageMs.load();
      const bool stuck =
          c.connecting && connectMs != 0 && now >= c.connectSinceMs && now - c.connectSinceMs >= connectMs;
      const bool idle = !c.kept.load() && idleMs != 0 && now >= last && now - last >= idleMs;
      const bool slow = messageMs != 0 && c.partialSinceMs != 0 && now - c.partialSinceMs >= messageMs;
      if (!stuck && !idle && !slow) {
        ++it;
        continue;
      }
      const std::string peer = SipFormatAddr(NetGetAddr(&c.peer), NetGetPort(&c.peer));
      // When several reasons hold, the log names a stuck connect first, then a slow message, then
      // idleness.
      if (stuck) {
        TcpLogF("TCP connect to %s failed(%d)", peer.c_str(), ETIMEDOUT);
        failed.push_back(c.id);
      } else if (slow) {
        TcpLogF("TCP connection with %s closed: its message did not arrive whole within %u ms", peer.c_str(),
                messageMs);
      } else {
        TcpLogF("TCP connection with %s closed: no message for %u ms", peer.c_str(), idleMs);
      }
      NetCloseSocket(it->first);
      closeList.remove(c.id);
      it = sockets.erase(it);
    }
  }
  // Only connects that timed out are reported to the owner, after the receiver lock is released.
  for (int32_t id : failed) pOwner->ConnectFailed(id);
}

void CSipTCPRecvThread::WaitForWake(uint32_t ms) {
  std::vector<pollfd> fds{{wake_.Fd(), POLLIN, 0}};
  if (PollFor(fds, ms) > 0) wake_.Drain();
}

// Each pass handles pending closes and expiries, snapshots the connections under the lock, then
// waits on the wake descriptor and those sockets until 200 ms past `now`.
void CSipTCPRecvThread::run() {
  std::vector<SipTcpConn*> conns;
  std::vector<pollfd> fds;
  while (bRunning) {
    ProcessPendingCloses();
    // The wait below counts from this look at the time, so a time that moves meanwhile is seen.
    const uint64_t now = platform::win::CurrentClock().NowMs();
    CloseExpired(now);
    conns.clear();
    fds.clear();
    fds.push_back({wake_.Fd(), POLLIN, 0});
    {
      CAAutoLock guard(&lock);
      for (auto& [s, conn] : sockets) {
        conns.push_back(conn.get());
        // Writability is asked for only while a connect is pending or output waits; otherwise poll
        // would report every idle socket as ready.
        const short events = (conn->connecting || !conn->out.empty()) ? (POLLIN | POLLOUT) : POLLIN;
        fds.push_back({conn->sock, events, 0});
      }
    }
    if (conns.empty()) {
      WaitForWake(200);
      continue;
    }
    // `fds[i + 1]` belongs to `conns[i]`, since slot 0 is the wake descriptor.
    const int n = platform::win::PollUntil(fds.data(), fds.size(), now + 200);
    if (n == 0) continue;
    if (n < 0) {
      const int err = errno;
      TcpLogF("TCP Thread waitForEvents(select) Error(%d)", err);
      if (EndsWaitLoop(err)) break;
      WaitForWake(200);
      continue;
    }
    if (fds[0].revents != 0) wake_.Drain();
    // Connections are erased only here, so the pointers stay good without the lock.
    for (size_t i = 0; i < conns.size() && bRunning; ++i) {
      SipTcpConn* c = conns[i];
      const short ev = fds[i + 1].revents;
      if (ev == 0) continue;
      bool ok = true;
      bool refused = false;
      if ((ev & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        // The lock is held because Send reads and appends the same output and connecting state
        // from other threads.
        CAAutoLock guard(&lock);
        if (c->connecting) {
          ok = FinishConnect(*c);
          refused = !ok;
        }
        if (ok && !c->connecting && !c->out.empty()) ok = Flush(*c);
      }
      // Reading needs no lock: only this thread touches the framer and the partial-message time. A
      // result of 0 (peer closed) or a negative one (error or framing error) closes the
      // connection.
      if (ok && !c->connecting && (ev & kReadable) != 0) ok = pOwner->ReadSipPacket(*c) > 0;
      if (!ok) {
        const int32_t id = c->id;
        CloseConn(id);
        // A refused connect is reported after the close, with the id the caller got from
        // AddConnectionAsync.
        if (refused) pOwner->ConnectFailed(id);
      }
    }
  }
  // Everything still held is closed once the loop ends.
  Reset();
}

// ---------------------------------------------------------------------------------------------
// CSipTCPLayer

CSipTCPLayer::CSipTCPLayer(CSipPktQueue* queue, uint16_t port) : CAThread("SipTcpLayer"), pQueue(queue) {
  // Listens on every local address by default; the port is kept in network order. SetBindAddr may
  // change the address before Start.
  NetInitSockAddr(&listenAddr);
  NetSetAddr(&listenAddr, htonl(INADDR_ANY));
  NetSetPort(&listenAddr, NetHtons(port));
}

CSipTCPLayer::~CSipTCPLayer() {
  Stop();
  std::vector<CSipTCPRecvThread*> threads;
  {
    CAAutoLock guard(&poolLock);
    // The pool is swapped out under the lock and the receivers deleted outside it; each destructor
    // stops its thread and closes its sockets.
    threads.swap(pool);
  }
  for (CSipTCPRecvThread* t : threads) delete t;
}

void CSipTCPLayer::SetBindAddr(uint32_t addr) { NetSetAddr(&listenAddr, addr); }

// Only forgets the listening socket; CloseAll closes it first.
void CSipTCPLayer::Reset() { listenSock = INVALID_SOCKET; }

// Gives -1 while running or when listening fails. Receivers are running before the listener
// exists, so the first accepted connection has a receiver to go to.
int32_t CSipTCPLayer::Start() {
  if (IsRunning()) return -1;
  {
    CAAutoLock guard(&poolLock);
    Reset();
    if (pool.empty()) GrowPool(1);
    // Receivers stopped by an earlier Stop serve again.
    for (CSipTCPRecvThread* t : pool) {
      if (!t->IsRunning()) t->Start();
    }
  }
  if (Listen() != 0) return -1;
  bRunning = true;
  const int32_t r = CAThread::Start();
  if (r != 0) {
    bRunning = false;
    // The thread did not start, so the listening socket is closed and the receivers are asked to
    // stop.
    CloseAll();
  }
  return r;
}

void CSipTCPLayer::Stop() {
  bRunning = false;
  wake_.Wake();
  WaitForStop(INFINITE);
  // The receivers were told to stop on the thread's way out (or never started); wait for them.
  std::vector<CSipTCPRecvThread*> threads;
  {
    CAAutoLock guard(&poolLock);
    // The pool is copied and each receiver is stopped and waited for without holding the pool
    // lock.
    threads = pool;
  }
  for (CSipTCPRecvThread* t : threads) t->Stop();
}

// Only grows: a smaller `n` gives -1 and an equal one changes nothing; each new receiver starts at
// once.
int32_t CSipTCPLayer::GrowPool(uint32_t n) {
  CAAutoLock guard(&poolLock);
  if (n < pool.size()) return -1;
  while (pool.size() < n) {
    auto* t = new CSipTCPRecvThread(this);
    pool.push_back(t);
    t->Start();
  }
  return 0;
}

size_t CSipTCPLayer::PoolSize() {
  CAAutoLock guard(&poolLock);
  return pool.size();
}

// Includes connections waiting to be closed.
int32_t CSipTCPLayer::ConnectionCount() {
  CAAutoLock guard(&poolLock);
  int32_t total = 0;
  for (CSipTCPRecvThread* t : pool) total += t->GetCount();
  return total;
}

// The port actually bound, in host order; with port 0 the system picked one. 0 when not listening
// or on failure.
uint16_t CSipTCPLayer::GetListenPort() {
  CAAutoLock guard(&poolLock);
  if (listenSock == INVALID_SOCKET) return 0;
  SOCKADDR_IN local{};
  socklen_t len = sizeof local;
  if (::getsockname(listenSock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return NetNtohs(NetGetPort(&local));
}

int32_t CSipTCPLayer::Listen() {
  const SOCKET s = NetTcpSocket();
  const std::string where = SipFormatAddr(NetGetAddr(&listenAddr), NetGetPort(&listenAddr));
  if (s == INVALID_SOCKET) {
    TcpLogF("TCP abind to local address %s failed(%d)", where.c_str(), NetGetLastError());
    return -1;
  }
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (NetBind(s, &listenAddr) != 0) {
    TcpLogF("TCP abind to local address %s failed(%d)", where.c_str(), NetGetLastError());
    NetCloseSocket(s);
    return -1;
  }
  if (NetListen(s, SOMAXCONN) != 0) {
    TcpLogF("TCP aListen on local address %s failed(%d)", where.c_str(), NetGetLastError());
    NetCloseSocket(s);
    return -1;
  }
  // A connection that goes away between the wait and the accept must not block the accept.
  SetNonBlocking(s);
  // Stored under the pool lock because GetListenPort and CloseAll read it under that lock.
  CAAutoLock guard(&poolLock);
  listenSock = s;
  return 0;
}

// The compare-exchange loop lets several threads take ids at once without two getting the same
// one. After INT32_MAX comes 1, so ids stay positive, and every public call here rejects ids of 0
// or less.
int32_t CSipTCPLayer::NewId() {
  // Ids count up from 1; one is given again only after 2^31 - 1 connections.
  int32_t id = nextId_.load();
  for (;;) {
    const int32_t next = id >= INT32_MAX ? 1 : id + 1;
    if (nextId_.compare_exchange_weak(id, next)) return id;
  }
}

// Picks the receiver with the fewest live connections, ties going to the earlier one; the search
// stops at the first empty receiver. Starting from kMaxSockets means a full receiver is never
// chosen. Example: live counts 3, 1, 2 pick the second.
int32_t CSipTCPLayer::AssignSocket(SOCKET s, bool connecting, const SOCKADDR_IN* peer, uint64_t order) {
  CAAutoLock guard(&poolLock);
  CSipTCPRecvThread* best = nullptr;
  int32_t bestCount = CSipTCPRecvThread::kMaxSockets;
  for (CSipTCPRecvThread* t : pool) {
    const int32_t count = t->LiveCount();
    if (count < bestCount) {
      best = t;
      bestCount = count;
      if (count == 0) break;
    }
  }
  if (best == nullptr) return -1;
  const int32_t id = NewId();
  return best->AddSocket(s, id, connecting, peer, order) == 0 ? id : -1;
}

// Half of all places, at least one. Example: 10 places allow 5 per address; 1 place gives 0, held
// at 1.
int32_t CSipTCPLayer::MaxPerSource() {
  CAAutoLock guard(&poolLock);
  const auto places = static_cast<int32_t>(pool.size()) * CSipTCPRecvThread::kMaxSockets;
  return places / 2 > 0 ? places / 2 : 1;
}

namespace {

// The oldest of `places` that has never carried a message; else, unless `silentOnly`, the one idle
// longest. Null when none qualifies.
const SipTcpPlace* Pick(const std::vector<const SipTcpPlace*>& places, bool silentOnly) {
  // Silent connections are ranked by arrival order; idle ones by last message time, ties by
  // arrival order.
  const SipTcpPlace* silent = nullptr;
  const SipTcpPlace* idle = nullptr;
  for (const SipTcpPlace* p : places) {
    if (!p->carried) {
      if (silent == nullptr || p->order < silent->order) silent = p;
    } else if (idle == nullptr || p->lastMessageMs < idle->lastMessageMs ||
               (p->lastMessageMs == idle->lastMessageMs && p->order < idle->order)) {
      idle = p;
    }
  }
  if (silent != nullptr || silentOnly) return silent;
  return idle;
}

}  // namespace

// An address at its limit can replace only one of its own silent, unkept connections, or is
// refused. When every place is taken, the victim is an unkept connection of an address above its
// share, else an unkept silent one, else a kept one above its share. Example: 8 places held by A
// with 7 and B with 1, newcomer C: three addresses give a share of 2, so one of A's connections
// gives way.
int32_t CSipTCPLayer::AssignAccepted(SOCKET s, const SOCKADDR_IN& peer) {
  CAAutoLock guard(&poolLock);
  const uint32_t addr = NetGetAddr(&peer);
  const std::string from = SipFormatAddr(addr, NetGetPort(&peer));
  std::vector<SipTcpPlace> accepted;
  int32_t live = 0;
  // `live` counts every connection of every receiver, connections of our own included and those
  // waiting to close left out.
  for (CSipTCPRecvThread* t : pool) live += t->ListAccepted(accepted);
  std::map<uint32_t, int32_t> held;  // accepted connections by address
  for (const SipTcpPlace& p : accepted) ++held[NetGetAddr(&p.peer)];
  const int32_t mine = held[addr];  // the newcomer's address is among them from here
  const int32_t places = static_cast<int32_t>(pool.size()) * CSipTCPRecvThread::kMaxSockets;
  const SipTcpPlace* victim = nullptr;
  std::string why;
  if (mine >= MaxPerSource()) {
    std::vector<const SipTcpPlace*> own;
    for (const SipTcpPlace& p : accepted) {
      if (NetGetAddr(&p.peer) == addr && !p.kept) own.push_back(&p);
    }
    victim = Pick(own, true);
    if (victim == nullptr) {
      TcpLogF("TCP connection from %s refused: its address holds %d connections", from.c_str(),
              static_cast<int>(mine));
      return -1;
    }
    why = "its address holds " + std::to_string(mine) + " connections";
  } else if (live >= places) {
    // The newcomer's address counts among those that share the places.
    const int32_t share = std::max<int32_t>(places / static_cast<int32_t>(held.size()), 1);
    // A kept connection (a registration's, an up call's) gives way last.
    std::vector<const SipTcpPlace*> over;
    std::vector<const SipTcpPlace*> overKept;
    std::vector<const SipTcpPlace*> all;
    for (const SipTcpPlace& p : accepted) {
      const bool beyond = held[NetGetAddr(&p.peer)] > share;
      if (p.kept) {
        if (beyond) overKept.push_back(&p);
        continue;
      }
      all.push_back(&p);
      if (beyond) over.push_back(&p);
    }
    const auto beyondShare = [&](const SipTcpPlace* v) {
      return "every receiver is full and its address holds " + std::to_string(held[NetGetAddr(&v->peer)]) +
             " connections, more than its share of " + std::to_string(share);
    };
    victim = Pick(over, false);
    if (victim != nullptr) {
      why = beyondShare(victim);
    } else if ((victim = Pick(all, true)) != nullptr) {
      why = "every receiver is full";
    } else if ((victim = Pick(overKept, false)) != nullptr) {
      why = beyondShare(victim) + ", and no other connection gives way";
    }
    if (victim == nullptr) {
      TcpLogF("TCP thread pool overflow for adding connection from %s", from.c_str());
      return -1;
    }
  }
  if (victim != nullptr) {
    // Said before the receiver closes it. One its receiver closed meanwhile has freed its place too.
    const std::string gone = SipFormatAddr(NetGetAddr(&victim->peer), NetGetPort(&victim->peer));
    if (victim->carried) {
      const uint64_t now = platform::win::CurrentClock().NowMs();
      TcpLogF("TCP connection with %s closed to make room: %s, and it has been idle longest (%llu ms)", gone.c_str(),
              why.c_str(),
              static_cast<unsigned long long>(now > victim->lastMessageMs ? now - victim->lastMessageMs : 0));
    } else {
      TcpLogF("TCP connection with %s closed to make room: %s, and it has carried no message", gone.c_str(),
              why.c_str());
    }
    // The close is only queued, but the victim leaves its receiver's live count at once, so
    // AssignSocket below already finds the place free.
    victim->owner->RemoveSocket(victim->id);
  }
  const int32_t id = AssignSocket(s, false, &peer, nextOrder_++);
  if (id < 0) TcpLogF("TCP thread pool overflow for adding connection from %s", from.c_str());
  return id;
}

// Closes the listener and asks the receivers to stop without waiting; Stop does the waiting.
void CSipTCPLayer::CloseAll() {
  CAAutoLock guard(&poolLock);
  if (listenSock != INVALID_SOCKET) NetCloseSocket(listenSock);
  Reset();
  for (CSipTCPRecvThread* t : pool) t->RequestStop();
}

void CSipTCPLayer::run() {
  SOCKET listener;
  {
    CAAutoLock guard(&poolLock);
    // The listener is read once: it changes only through Start, which never runs while this thread
    // does.
    listener = listenSock;
  }
  while (bRunning) {
    std::vector<pollfd> fds{{wake_.Fd(), POLLIN, 0}, {listener, POLLIN, 0}};
    const int n = PollFor(fds, 500);
    if (n == 0) continue;
    if (n < 0) {
      const int err = errno;
      TcpLogF("TCP waitForConnections(select) Error(%d)", err);
      if (EndsWaitLoop(err)) break;
      std::vector<pollfd> wake{{wake_.Fd(), POLLIN, 0}};
      // After a failed wait only a wake ends the pause early, so a lasting error cannot spin the
      // loop.
      PollFor(wake, 200);
      continue;
    }
    if (fds[0].revents != 0) wake_.Drain();
    // An invalid listener means the socket was closed under the thread; the loop ends as after a
    // stop.
    if (fds[1].revents & POLLNVAL) {
      TcpLogF("TCP waitForConnections(select) Error(%d)", EBADF);
      break;
    }
    if ((fds[1].revents & kReadable) == 0 || !bRunning) continue;
    SOCKADDR_IN peer{};
    const SOCKET s = NetAccept(listener, &peer);
    if (s == INVALID_SOCKET) {
      const int err = NetGetLastError();
      if (err == EAGAIN || err == EWOULDBLOCK) continue;  // the peer gave up meanwhile
      TcpLogF("TCP Accept connection from %s failed(%d)",
              SipFormatAddr(NetGetAddr(&peer), NetGetPort(&peer)).c_str(), err);
      continue;
    }
    if (AssignAccepted(s, peer) < 0) NetCloseSocket(s);
  }
  CloseAll();
}

// The start of a connect of our own: the socket, with `err` 0 when the connect has completed or
// is under way (`connecting`); INVALID_SOCKET with the failure logged otherwise.
SOCKET CSipTCPLayer::StartConnect(const sockaddr* peer, SOCKADDR_IN& to, bool& connecting) {
  to = SOCKADDR_IN{};
  if (peer != nullptr) std::memcpy(&to, peer, sizeof to);
  connecting = false;
  const SOCKET s = peer != nullptr ? NetTcpSocket() : INVALID_SOCKET;
  // A null peer fails with EINVAL and creates no socket.
  int err = peer == nullptr ? EINVAL : 0;
  if (s == INVALID_SOCKET && err == 0) err = NetGetLastError();
  if (s != INVALID_SOCKET) {
    SetNonBlocking(s);
    if (NetConnect(s, &to) != 0) {
      err = errno;
      // For a non-blocking connect EINPROGRESS means under way, not failed.
      if (err == EINPROGRESS) {
        err = 0;
        connecting = true;
      }
    }
  }
  if (err == 0) return s;
  TcpLogF("TCP connect to %s failed(%d)", SipFormatAddr(NetGetAddr(&to), NetGetPort(&to)).c_str(), err);
  if (s != INVALID_SOCKET) NetCloseSocket(s);
  return INVALID_SOCKET;
}

// Hands a connection of our own to a receiver: its id, or -1 (the socket closed) when every
// receiver is full.
int32_t CSipTCPLayer::HandOver(SOCKET s, bool connecting, const SOCKADDR_IN& to) {
  // Keep-alive is set now only for a completed connect; FinishConnect sets it for one still
  // pending.
  if (!connecting) NetSetKeepAlive(s, kKeepAliveTimeMs, kKeepAliveIntervalMs);
  const int32_t id = AssignSocket(s, connecting, &to);
  if (id >= 0) return id;
  TcpLogF("TCP thread pool overflow for adding connection to %s",
          SipFormatAddr(NetGetAddr(&to), NetGetPort(&to)).c_str());
  NetCloseSocket(s);
  return -1;
}

int32_t CSipTCPLayer::AddConnection(const sockaddr* peer) {
  SOCKADDR_IN to{};
  bool connecting = false;
  const SOCKET s = StartConnect(peer, to, connecting);
  if (s == INVALID_SOCKET) return -1;
  // The caller's thread waits for the connect, up to the connect timeout, so only a completed
  // connection is handed over.
  if (connecting) {
    // The connect waits a bounded time.
    int err = 0;
    std::vector<pollfd> fds{{s, POLLOUT, 0}};
    const int n = PollFor(fds, connectTimeoutMs_.load());
    if (n == 0) {
      err = ETIMEDOUT;
    } else if (n < 0) {
      err = errno;
    } else {
      socklen_t len = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      TcpLogF("TCP connect to %s failed(%d)", SipFormatAddr(NetGetAddr(&to), NetGetPort(&to)).c_str(), err);
      NetCloseSocket(s);
      return -1;
    }
  }
  return HandOver(s, false, to);
}

// Returns the id at once while the connect may still be under way; its later failure, refused or
// timed out, reaches the connect-failed callback with this id.
int32_t CSipTCPLayer::AddConnectionAsync(const sockaddr* peer) {
  SOCKADDR_IN to{};
  bool connecting = false;
  const SOCKET s = StartConnect(peer, to, connecting);
  if (s == INVALID_SOCKET) return -1;
  return HandOver(s, connecting, to);
}

// 0 once the serving receiver has queued the close; the socket is closed later on that receiver's
// thread.
int32_t CSipTCPLayer::RemoveConnection(int32_t id) {
  if (id <= 0) return -1;
  CAAutoLock guard(&poolLock);
  for (CSipTCPRecvThread* t : pool) {
    if (t->RemoveSocket(id) == 0) return 0;
  }
  return -1;
}

int32_t CSipTCPLayer::Send(int32_t id, const char* buf, int32_t len) {
  if (id <= 0) return -1;
  CAAutoLock guard(&poolLock);
  for (CSipTCPRecvThread* t : pool) {
    const int32_t r = t->Send(id, buf, len);
    // -2 only means not this receiver's; any other result is the connection's own answer.
    if (r != -2) return r;
  }
  return -1;
}

// A connection waiting to be closed still counts as open.
bool CSipTCPLayer::IsOpen(int32_t id) {
  if (id <= 0) return false;
  CAAutoLock guard(&poolLock);
  for (CSipTCPRecvThread* t : pool) {
    if (t->Serves(id)) return true;
  }
  return false;
}

bool CSipTCPLayer::IsAccepted(int32_t id) {
  if (id <= 0) return false;
  CAAutoLock guard(&poolLock);
  bool accepted = false;
  for (CSipTCPRecvThread* t : pool) {
    if (t->Serves(id, &accepted)) return accepted;
  }
  return false;
}

void CSipTCPLayer::SetKeptConnections(std::vector<int32_t> ids) {
  // Taken by value and sorted so that each receiver can use a binary search; the kept set of every
  // receiver is replaced.
  std::sort(ids.begin(), ids.end());
  CAAutoLock guard(&poolLock);
  for (CSipTCPRecvThread* t : pool) t->MarkKept(ids);
}

void CSipTCPLayer::KeepConnection(int32_t id) {
  if (id <= 0) return;
  CAAutoLock guard(&poolLock);
  for (CSipTCPRecvThread* t : pool) {
    if (t->Keep(id)) return;
  }
}

// Runs on a receiver thread; with no callback set the failure is dropped.
void CSipTCPLayer::ConnectFailed(int32_t id) {
  if (onConnectFailed_) onConnectFailed_(id);
}

void CSipTCPLayer::NoteMessage(int32_t id) {
  if (id <= 0) return;
  CAAutoLock guard(&poolLock);
  for (CSipTCPRecvThread* t : pool) {
    if (t->NoteMessage(id)) return;
  }
}

// Runs on the receiver thread without the receiver lock. One receive of at most 16384 bytes, then
// every complete message is queued. The result is positive to keep the connection, 0 when the peer
// closed, negative on a read or framing error; a read that would block gives 1.
int32_t CSipTCPLayer::ReadSipPacket(SipTcpConn& conn) {
  if (!conn.peerKnown) conn.peerKnown = NetGetPeerName(conn.sock, &conn.peer) == 0;
  const SOCKADDR_IN& peer = conn.peer;
  CSipTcpFramer& f = conn.framer;
  int32_t n = 0;
  const size_t room = f.Reserve(16384);
  // No room means the buffer holds a whole buffer's worth; Peek then yields a message or an error.
  if (room > 0) {
    n = NetRecv(conn.sock, f.WritePtr(), static_cast<int32_t>(room), 0);
    if (n < 0) {
      const int err = NetGetLastError();
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 1;
      TcpLogF("TCP Thread readSipPacket from %s failed(%d)",
              SipFormatAddr(NetGetAddr(&peer), NetGetPort(&peer)).c_str(), err);
      return n;
    }
    if (n == 0) {
      OutputDebugStringA("recvfrom no data?!\n");
      return 0;
    }
    f.Commit(static_cast<size_t>(n));
  }
  // Every complete message in the buffer, in order.
  const uint64_t now = platform::win::CurrentClock().NowMs();
  bool whole = false;
  for (;;) {
    const int32_t len = f.Peek();
    if (len == 0) break;
    if (len < 0) {
      TcpLogF("TCP Thread readSipPacket from %s failed(%d)",
              SipFormatAddr(NetGetAddr(&peer), NetGetPort(&peer)).c_str(), len);
      return len;
    }
    if (len == 2) {
      // A bare CR LF: a keep-alive, not a message. It keeps alive only a connection that has
      // carried one.
      f.Consume(2);
      if (conn.carried.load()) conn.lastMessageMs = now;
      continue;
    }
    // Whether it is a message at all the owner says, once it has parsed it (NoteMessage).
    auto* pkt = new SipPacket;
    pkt->Stamp();
    pkt->socketIndex = 0;
    pkt->peerAddr = NetGetAddr(&peer);
    pkt->peerPort = NetGetPort(&peer);
    pkt->text.assign(f.Data(), static_cast<size_t>(len));
    pkt->transport = 1;
    pkt->socket = conn.sock;
    pkt->connId = conn.id;
    if (pQueue->Put(pkt, 0xFFFFFFFF) != 0) delete pkt;
    // The bytes are consumed whether or not the queue took the packet.
    f.Consume(static_cast<size_t>(len));
    whole = true;
  }
  // The time of a message counts from its first byte.
  if (f.Buffered() == 0) {
    conn.partialSinceMs = 0;
  } else if (whole || conn.partialSinceMs == 0) {
    // A restart after a whole message times the leftover bytes as a new message. Example: bytes of
    // one message arrive at 1000 and 1500 without completing it; the time stays 1000, and with a
    // 2000 ms message limit the connection is closed from 3000.
    conn.partialSinceMs = now;
  }
  // Nothing read (no room) still reports success.
  return n > 0 ? n : 1;
}

// Sends straight on socket `s` until all `len` bytes go out or the deadline passes; -1 on failure,
// when part may already have been sent. With no deadline each wait is capped at 0xFFFFFFFE ms. A
// length of 0 gives 0.
int32_t CSipTCPLayer::SendAll(SOCKET s, const char* buf, int32_t len, uint32_t timeoutMs) {
  if (len < 0 || (buf == nullptr && len > 0)) return -1;
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  int32_t sent = 0;
  while (sent < len) {
    const int32_t n = NetSend(s, buf + sent, len - sent, MSG_DONTWAIT);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const uint64_t now = platform::win::CurrentClock().NowMs();
      if (deadline != platform::win::kNoDeadline && now >= deadline) return -1;
      const uint64_t left = deadline == platform::win::kNoDeadline ? 0xFFFFFFFFu : deadline - now;
      std::vector<pollfd> fds{{s, POLLOUT, 0}};
      if (PollFor(fds, static_cast<uint32_t>(left > 0xFFFFFFFEu ? 0xFFFFFFFEu : left)) <= 0) return -1;
      continue;
    }
    return -1;
  }
  return sent;
}
