// The stack's network edge: received SIP messages, the bounded queue that carries them to the
// message thread, the UDP receiver and the TCP listener with its pool of connection readers.
//
// Threads: "PktReceiver" reads the two UDP server sockets; "SipTcpLayer" accepts TCP connections;
// each "SipTcpReceiver" reads up to 64 connections (accepted ones and the stack's own). All of
// them put SipPackets into one CSipPktQueue, which the message thread empties, the sources in turn.
//
// Sockets served by the receivers are non-blocking: every connection has its own reassembly
// buffer (CSipTcpFramer), so a peer that sends half a message, or nothing, never holds up
// another connection, the receiver's lock or a caller of AddConnection / RemoveConnection.
//
// A connection has carried a message once a SIP message has passed on it either way: one that the
// owner parsed (NoteMessage, told by the message thread; framed text that is no SIP counts for
// nothing) or one sent on it. A connection on which no message has passed for the idle time, or
// whose message has not arrived whole the message time after its first byte, is closed by its
// receiver (SetIdleTimes): a peer that holds connections open and silent, feeds them a byte at a
// time, or fills them with text that is no SIP, does not keep the places of the receivers from
// other peers. A bare CR LF (a keep-alive) counts as a message only on a connection that has
// carried one. A connection the owner keeps (SetKeptConnections: it carries a live registration
// or a call that is up) is never closed for its idleness: a phone behind NAT whose media are RTP
// may say nothing on it for longer than the idle time.
//
// The places are shared out by the address connections come from. One address holds at most
// half of them: its newcomer beyond that takes the place of its own oldest accepted connection
// that has never carried a message, or is closed when there is none. A newcomer that finds every
// place taken takes the place of an accepted connection of an address that holds more than its
// share (the places divided among the addresses that hold accepted ones, the newcomer's
// included): the oldest that has never carried a message, else the one idle longest, of those the
// owner does not keep. When no address holds more than its share, only a connection that has
// never carried a message gives way. A kept connection gives way last: only when neither kind is
// left, the one idle longest of an address beyond its share; when there is none, the newcomer is
// closed.
//
// A connect of the stack's own that fails (refused, unreachable, or not completed within the
// connect time-out) is told to the owner (SetConnectFailedHandler) as soon as it is known, so
// that what was sent on the connection fails at once rather than waits for its time-out.
//
// A TCP connection is named by an id that is never given to another connection, not by its
// socket number (which the system hands to the next connection once it is closed). Every send
// and close names the id; one for a connection that is gone fails or does nothing. What a
// connection cannot take at once waits in its output buffer, which its receiver writes out: a
// send never blocks its caller.
//
// Every thread here stops cooperatively: Stop clears its run flag and wakes its wait, and the
// destructors join. No thread is ever terminated.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AMsgQueue.h"
#include "AString.h"
#include "AThread.h"
#include "NetUtil.h"
#include "SipTcpFramer.h"

// One received SIP message. Made by a receiver, owned by the queue while queued, then by whoever
// takes it out.
struct SipPacket {
  int32_t socketIndex = 2;  // 0: the first UDP server socket (and every TCP packet), 1: the second
  uint32_t peerAddr = 0;    // source address, network order
  uint16_t peerPort = 0;    // source port, network order
  std::string text;         // the message, exactly the bytes received (of any size)
  int32_t rxSec = 0;        // receive time: seconds
  int32_t rxMs = 0;         // and milliseconds
  int32_t transport = 0;    // 0 UDP, 1 TCP
  SOCKET socket = INVALID_SOCKET;
  int32_t connId = -1;  // the TCP connection it came on; -1 for a datagram

  // Writes the packet to the dump channel: "Dump SIP packet data len = ..." and the text.
  void Dump() const;
  // Sets the receive time to now.
  void Stamp();
};

// The local port numbers (host order) that socket indexes 0 and 1 stand for in dumps; 5060 and
// 10060 unless the owner of the server sockets says otherwise.
void SetSipServerPorts(uint16_t port0, uint16_t port1);
uint16_t SipServerPortOf(int32_t socketIndex);

// "a.b.c.d:port" with the port in host order; address and port in network order.
std::string SipFormatAddr(uint32_t addr, uint16_t port);

// The received-packet queue, shared out by the address packets come from (UDP and TCP alike) and,
// within an address, by the port they come from, the same way: the programs behind one address
// (the phones of an office behind one NAT) share its part, each port its own share of it. Each
// port's packets are taken in their order. The addresses take turns, and at an address's turn its
// ports take turns: Get gives the oldest packet of the port whose turn it is at the address whose
// turn it is; an address, or a port of one, that had nothing queued gets its turn after one turn
// of each queued before it. The queue holds at most its capacity in all. A newcomer that finds it
// full takes the place of the oldest packet of the largest port of the address holding the most,
// when that address holds more than the newcomer's own; when the newcomer's address holds the
// most, of the oldest packet of its largest port, when that port holds more than the newcomer's
// own; otherwise it is refused. So a source (an address, or a port at one) that sends faster than
// the packets are taken holds up the others by one packet a turn at most, and fills no more of the
// queue than the others leave.
class CSipPktQueue : public CMsgRefQueue<SipPacket> {
 public:
  static constexpr uint32_t kDefaultCapacity = 5000;

  explicit CSipPktQueue(uint32_t capacity = kDefaultCapacity);
  // Deletes the packets still queued.
  ~CSipPktQueue() override;

  // 0 when the packet was queued (the queue owns it); -1 when it was refused (it stays the
  // caller's). A full queue writes the overflow warning, also when the newcomer took another
  // packet's place (that one is deleted). The time-out is not used.
  int32_t Put(SipPacket* pkt, uint32_t timeoutMs) override;
  // The oldest packet of the port whose turn it is at the address whose turn it is, or null when
  // none came within `timeoutMs`.
  SipPacket* Get(uint32_t timeoutMs) override;

  void SetCapacity(uint32_t n);
  uint32_t GetCapacity() const { return capacity_.load(std::memory_order_relaxed); }
  // The capacity, the length and every queued packet in the order they came, to the dump channel.
  void Dump();

 private:
  using Slot = std::list<SipPacket*>::iterator;  // a packet's place in the list, which keeps them as they came

  // The sources (addresses, or the ports of one address) that hold packets: what each holds, how
  // many packets that is, their turns and their loads.
  template <class Key, class Held>
  struct Sources {
    struct Source {
      Held held;
      size_t count = 0;  // packets held
      typename std::list<Key>::iterator turn;
    };
    std::unordered_map<Key, Source> byKey;
    std::list<Key> turns;                    // the next turn first
    std::set<std::pair<size_t, Key>> loads;  // (count, key) of each

    // The source `key` (made, with the last turn, when it holds nothing), its load taken out of
    // `loads` while its count changes; Settle puts it back.
    Source& Open(Key key) {
      auto [it, added] = byKey.try_emplace(key);
      if (added) {
        it->second.turn = turns.insert(turns.end(), key);
      } else {
        loads.erase({it->second.count, key});
      }
      return it->second;
    }
    // After Open: the source's load back in `loads`, or the source gone when it holds nothing.
    void Settle(Key key) {
      const auto it = byKey.find(key);
      if (it->second.count > 0) {
        loads.insert({it->second.count, key});
      } else {
        turns.erase(it->second.turn);
        byKey.erase(it);
      }
    }
    // The source whose turn it is (there is one); its next turn comes after those of all others.
    Key Next() {
      const Key key = turns.front();
      turns.splice(turns.end(), turns, turns.begin());
      return key;
    }
    size_t Count(Key key) const {
      const auto it = byKey.find(key);
      return it == byKey.end() ? 0 : it->second.count;
    }
    size_t Most() const { return loads.empty() ? 0 : loads.rbegin()->first; }
    Key Largest() const { return loads.rbegin()->second; }
  };
  using Ports = Sources<uint16_t, std::deque<Slot>>;  // a port's packets, oldest first

  // Under the queue's lock: appends a packet; takes out the oldest packet of a port of an address
  // that holds one.
  void Append(SipPacket* pkt);
  SipPacket* TakeOldest(uint32_t addr, uint16_t port);

  std::atomic<uint32_t> capacity_;
  Sources<uint32_t, Ports> addrs_;  // by address, and each address's by port (network order)
};

// Something another thread can wake out of its wait (an eventfd).
class CSipWakeFd {
 public:
  CSipWakeFd();
  ~CSipWakeFd();
  CSipWakeFd(const CSipWakeFd&) = delete;
  CSipWakeFd& operator=(const CSipWakeFd&) = delete;
  int Fd() const { return fd_; }
  void Wake();
  void Drain();

 private:
  int fd_;
};

// Base of the two transports.
class CSipTransportLayer {
 public:
  virtual ~CSipTransportLayer() = default;
  virtual int32_t Start() = 0;
  virtual void Stop() = 0;
};

// "PktReceiver": reads the two UDP server sockets of the owner. Every datagram is received whole
// (up to 65535 bytes).
class CSipUDPLayer : public CSipTransportLayer, public CAThread {
 public:
  static constexpr int32_t kMaxDatagram = 65535;
  // Datagrams taken by one receive call.
  static constexpr int32_t kBatch = 16;

  // `sockets` points at the owner's two server sockets (INVALID_SOCKET for one not open); they
  // stay the owner's, and must stay open until this layer has stopped.
  CSipUDPLayer(SOCKET* sockets, CSipPktQueue* queue);
  ~CSipUDPLayer() override;

  int32_t Start() override;
  // Asks the thread to end and waits until it has.
  void Stop() override;
  bool IsRunning() const { return bRunning.load(); }

  void run() override;

 private:
  void ReceiveOn(int32_t index);

  std::atomic<bool> bRunning{false};
  SOCKET* pSockets;
  CSipPktQueue* pQueue;
  CSipWakeFd wake_;
  std::vector<char> buf_;  // kBatch datagrams, each with room for its terminator
};

class CSipTCPLayer;
class CSipTCPRecvThread;

// One connection served by a receiver: its socket, its id, its peer, its reassembly buffer and
// what still waits to be written.
struct SipTcpConn {
  SipTcpConn(SOCKET s, int32_t connId, uint32_t maxMessage) : sock(s), id(connId), framer(maxMessage) {}
  SOCKET sock;
  int32_t id;
  CSipTcpFramer framer;
  SOCKADDR_IN peer{};  // read once, on the first receive (or given by a connect of our own)
  bool peerKnown = false;
  bool connecting = false;  // a connect of our own still under way
  uint64_t connectSinceMs = 0;  // clock time (ms) the connection was handed over; under the receiver's lock
  std::string out;          // bytes of sends not written yet
  // Clock times (ms): when the connection was handed over, or a message last passed either way;
  // when the first byte of the message still incomplete came (0: none is).
  std::atomic<uint64_t> lastMessageMs{0};
  uint64_t partialSinceMs = 0;  // the receiver's thread only
  bool accepted = false;               // came in through the listener
  uint64_t order = 0;                  // accepted connections: the order they came in
  std::atomic<bool> carried{false};    // a message has passed either way (own ones: from the start)
  std::atomic<bool> kept{false};       // the owner keeps it (SetKeptConnections)
};

// What the sharing rule looks at of an accepted connection.
struct SipTcpPlace {
  CSipTCPRecvThread* owner = nullptr;
  int32_t id = 0;
  SOCKADDR_IN peer{};
  bool carried = false;
  bool kept = false;
  uint64_t order = 0;
  uint64_t lastMessageMs = 0;
};

// "SipTcpReceiver": reads up to 64 connections, writes what their sends left over and closes
// them, all on its own thread.
class CSipTCPRecvThread : public CAThread {
 public:
  static constexpr int32_t kMaxSockets = 64;
  // The most bytes a connection holds unwritten; a send beyond it fails.
  static constexpr size_t kMaxPendingOut = 1024 * 1024;

  explicit CSipTCPRecvThread(CSipTCPLayer* owner);
  ~CSipTCPRecvThread() override;

  int32_t Start();
  // Asks the thread to end (it closes its sockets on the way out) and waits until it has.
  void Stop();
  // Asks the thread to end without waiting.
  void RequestStop();

  int32_t GetCount();
  // Connections served and not about to be closed.
  int32_t LiveCount();
  // Appends the accepted connections not about to be closed; gives the number of connections
  // served and not about to be closed (LiveCount).
  int32_t ListAccepted(std::vector<SipTcpPlace>& out);
  // 0 when the socket is now served under `id`; -1 when 64 are served. A served socket is made
  // non-blocking and belongs to this receiver, which closes it. `connecting`: a connect of our
  // own to `peer` is under way and completes on this thread. `order` > 0: a connection accepted
  // from `peer`, the order-th; 0: one of our own.
  int32_t AddSocket(SOCKET s, int32_t id, bool connecting = false, const SOCKADDR_IN* peer = nullptr,
                    uint64_t order = 0);
  // 0 when connection `id` is served: it is closed by the thread soon after; -1 otherwise.
  int32_t RemoveSocket(int32_t id);
  // Whether connection `id` is served here; `accepted` (when given) says whether it came in
  // through the listener.
  bool Serves(int32_t id, bool* accepted = nullptr);
  // A SIP message has come on connection `id`: it has carried one, and is not idle. False when
  // `id` is not served here.
  bool NoteMessage(int32_t id);
  // Marks the connections whose ids `sortedIds` holds as kept, and the others as not.
  void MarkKept(const std::vector<int32_t>& sortedIds);
  // Marks connection `id` as kept: false when it is not served here.
  bool Keep(int32_t id);
  // Sends on connection `id`: `len` when the bytes were written or wait to be; -1 when the
  // connection cannot take them (too much waiting, or the socket failed); -2 when `id` is not
  // served here.
  int32_t Send(int32_t id, const char* buf, int32_t len);

  void run() override;

 private:
  void Reset();
  void ProcessPendingCloses();
  // Closes a served connection and forgets it; on the receiver's thread only.
  void CloseConn(int32_t id);
  void WaitForWake(uint32_t ms);
  SipTcpConn* Find(int32_t id);  // under `lock`
  // Writes what waits in `c.out`; false when the socket failed. Under `lock`.
  bool Flush(SipTcpConn& c);
  // A connect of our own has completed or failed; false when it failed. Under `lock`.
  bool FinishConnect(SipTcpConn& c);
  // Closes the connections past their idle or message time, and connects of our own not
  // completed within the connect time-out; on the receiver's thread.
  void CloseExpired(uint64_t now);
  // Whether connection `id` waits on closeList; under `lock`.
  bool Closing(int32_t id) const;

  CSipTCPLayer* pOwner;
  std::atomic<bool> bRunning{false};
  CACritiSec lock;                                        // guards sockets, closeList, each conn's out
  std::map<SOCKET, std::unique_ptr<SipTcpConn>> sockets;  // erased only on the thread
  std::list<int32_t> closeList;
  CSipWakeFd wake_;
  uint64_t nextExpiryCheckMs_ = 0;  // the thread's own
};

// "SipTcpLayer": listens for TCP connections and hands them to the receiver pool; opens the
// stack's own connections.
class CSipTCPLayer : public CSipTransportLayer, public CAThread {
 public:
  static constexpr uint32_t kKeepAliveTimeMs = 20000;
  static constexpr uint32_t kKeepAliveIntervalMs = 1000;
  static constexpr uint32_t kDefaultConnectTimeoutMs = 3000;
  static constexpr uint32_t kDefaultSendTimeoutMs = 3000;
  static constexpr uint32_t kDefaultIdleMs = 180000;
  static constexpr uint32_t kDefaultMessageMs = 32000;

  // `port` in host order; the listener binds the any-address unless SetBindAddr says otherwise.
  CSipTCPLayer(CSipPktQueue* queue, uint16_t port);
  ~CSipTCPLayer() override;

  // Settings, before Start: the listening address (network order) and the longest wait of a
  // connect of the stack's own.
  void SetBindAddr(uint32_t addr);
  void SetConnectTimeout(uint32_t ms) { connectTimeoutMs_ = ms; }
  uint32_t GetConnectTimeout() const { return connectTimeoutMs_.load(); }
  // A connection is closed when no whole message has passed either way for `idleMs`, or when the
  // message it carries has not arrived whole `messageMs` after its first byte; 0 turns a rule
  // off. Takes effect at once, for the connections served already too.
  void SetIdleTimes(uint32_t idleMs, uint32_t messageMs) {
    idleMs_ = idleMs;
    messageMs_ = messageMs;
  }
  uint32_t GetIdleMs() const { return idleMs_.load(); }
  uint32_t GetMessageMs() const { return messageMs_.load(); }

  // Grows the receiver pool when needed, listens and starts the thread: 0, or -1 when the
  // listening socket could not be opened (or the layer is running already).
  int32_t Start() override;
  // Asks the thread to end and waits until it has; the listener is closed and the receivers
  // told to stop.
  void Stop() override;

  // Grows the receiver pool to `n` threads and starts the new ones: 0, or -1 when the pool is
  // larger already.
  int32_t GrowPool(uint32_t n);
  size_t PoolSize();
  // Connections served by all receivers.
  int32_t ConnectionCount();
  // The most accepted connections one address holds: half the places of the pool (at least 1).
  int32_t MaxPerSource();

  // Connects to `peer` (waiting at most the connect time-out) and hands the connection to a
  // receiver: the connection's id, or -1 with a log line.
  virtual int32_t AddConnection(const sockaddr* peer);
  // Starts a connect to `peer` and hands the connection to a receiver at once: its id, or -1
  // with a log line. Sends wait until the connect completes; a connect that fails closes it.
  virtual int32_t AddConnectionAsync(const sockaddr* peer);
  // Hands a served connection back to its receiver to be closed: 0, or -1 when none serves it.
  virtual int32_t RemoveConnection(int32_t id);
  // Sends on connection `id` without blocking: `len`, or -1 when it is gone or cannot take the
  // bytes.
  virtual int32_t Send(int32_t id, const char* buf, int32_t len);
  bool IsOpen(int32_t id);
  // Whether connection `id` is served and came in through the listener (a peer opened it).
  bool IsAccepted(int32_t id);
  // The owner parsed a SIP message that came on connection `id` (see the sharing rule above).
  void NoteMessage(int32_t id);
  // The connections the owner keeps from now on (any order); every other connection is not kept.
  void SetKeptConnections(std::vector<int32_t> ids);
  // Connection `id` is kept from now on, until the next SetKeptConnections leaves it out.
  void KeepConnection(int32_t id);
  // Who hears of a failed connect of the stack's own: called with the connection's id on the
  // receiver's thread, with no lock of the layer held, once the connection is gone. Set before
  // Start.
  void SetConnectFailedHandler(std::function<void(int32_t)> handler) {
    onConnectFailed_ = std::move(handler);
  }
  // Told by a receiver that a connect of our own has failed (the connection is closed).
  void ConnectFailed(int32_t id);

  // Reads what a connection has to give and queues every complete message. > 0 keeps the
  // connection; 0 (closed by the peer) or less (error, or a message that cannot be framed)
  // closes it. Called by the receivers, without their lock.
  int32_t ReadSipPacket(SipTcpConn& conn);

  // Sends all of `len` bytes on a socket, waiting at most `timeoutMs` for room: `len`, or -1.
  static int32_t SendAll(SOCKET s, const char* buf, int32_t len, uint32_t timeoutMs = kDefaultSendTimeoutMs);

  // The largest message a connection may carry (header lines and body), before Start.
  void SetMaxMessage(uint32_t bytes) { maxMessage_ = bytes; }
  uint32_t GetMaxMessage() const { return maxMessage_.load(); }

  // The listener's port in host order (useful after binding port 0); 0 when not listening.
  uint16_t GetListenPort();

  void run() override;

 private:
  void Reset();
  int32_t Listen();
  // Hands a socket to the receiver with the fewest connections under a new id: the id, or -1.
  // `order` > 0 marks an accepted connection (see CSipTCPRecvThread::AddSocket).
  int32_t AssignSocket(SOCKET s, bool connecting = false, const SOCKADDR_IN* peer = nullptr, uint64_t order = 0);
  // Serves a connection the listener accepted from `peer`, making room for it by the sharing
  // rule when its address holds half the places or every place is taken: its id, or -1 (with a
  // log line) when it is refused; the caller then closes it.
  int32_t AssignAccepted(SOCKET s, const SOCKADDR_IN& peer);
  int32_t NewId();
  SOCKET StartConnect(const sockaddr* peer, SOCKADDR_IN& to, bool& connecting);
  int32_t HandOver(SOCKET s, bool connecting, const SOCKADDR_IN& to);
  void CloseAll();

  std::atomic<bool> bRunning{false};
  CSipPktQueue* pQueue;
  SOCKET listenSock = INVALID_SOCKET;  // written before the thread starts and after it ends
  SOCKADDR_IN listenAddr{};
  std::vector<CSipTCPRecvThread*> pool;  // owned
  CACritiSec poolLock;                   // guards pool, the listener's closing, the choice of a receiver
  std::atomic<uint32_t> connectTimeoutMs_{kDefaultConnectTimeoutMs};
  std::atomic<uint32_t> maxMessage_{CSipTcpFramer::kDefaultSize};
  std::atomic<uint32_t> idleMs_{kDefaultIdleMs};
  std::atomic<uint32_t> messageMs_{kDefaultMessageMs};
  std::atomic<int32_t> nextId_{1};
  uint64_t nextOrder_ = 1;  // under poolLock
  CSipWakeFd wake_;
  std::function<void(int32_t)> onConnectFailed_;
};
