// The call manager: owns the UDP server sockets, the transports and the received-packet queue, the
// live calls, the freed calls waiting to be deleted and the records of dead calls. Its thread
// "RTMain" parses every received packet, finds the call it belongs to and runs that call's
// dispatcher; new INVITE, OPTIONS, REGISTER and SUBSCRIBE requests get a call from the factory
// (CreateCall), which the owner replaces; other stray requests get a stateless answer: 481 for a
// request of a dialog the stack does not have (a BYE, an INFO, an INVITE with a To tag), else 400.
//
// Locks: the manager lock (the object itself) guards the lists, the maps by call number and the
// internal event queue, and is never held while a call's lock is taken (the factory aside, which
// runs under it on a call nobody else knows yet); the index lock guards the index of calls by
// Call-ID and tags and is taken last, under nothing but the manager lock or a call's lock;
// m_IdLock guards every identifier counter; the stack lock guards the app-lock and delete-pending
// marks of every call. Finding the call of a received message takes only the index lock, so it
// never waits on a call.
//
// The owner's rule for the lifetime of a call:
// - A call the owner holds with LockByApp is never deleted. UnlockByApp lets it go: once it is
//   freed (MarkCallDestroyed, or the end of its dialog) the manager deletes it at a housekeeping
//   round at least kFreeDelayMs later, on "RTMain".
// - A line event holds the call its pCall names from its delivery until the owner deletes the
//   event (or a copy of it, which holds the call too): a freed call is not deleted while such an
//   event lives. An owner that queues events and handles them on a thread of its own may thus
//   unlock a call while events for it are still queued, and read the call through each of them
//   when it gets to them; the call's operations then answer as a freed call's do. An owner that
//   keeps an event (or its copy) keeps its call: it deletes what it no longer needs.
// - A bare CSipCall pointer the owner keeps elsewhere guards nothing: once the call is unlocked
//   and freed it may be deleted. The owner keeps the app lock, or an event, for as long as it
//   uses the call; by the call's m_Uid FindCall still finds a live one.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AMsgQueue.h"
#include "AString.h"
#include "ASyncObj.h"
#include "AThread.h"
#include "CallPacket.h"
#include "SipCall.h"
#include "SipEvt.h"
#include "SipReTransTimer.h"
#include "SipTransport.h"
#include "platform/win/event.h"

class CSipCallManager;

// The process's call manager: set by the first manager made, cleared when it is destroyed.
extern std::atomic<CSipCallManager*> g_pSipCallMan;

// A call that ended recently; received messages that match it are ignored for 20 minutes (a
// repeated BYE or CANCEL is answered 200 again).
struct CSipDeadCallRecord : public CSipDeadCallRec {
  static constexpr uint32_t kLifeMs = 1200000;

  CSipDeadCallRecord();
  virtual ~CSipDeadCallRecord() = default;
  void SetCallId(const CAString& id);
  void SetRemoteTag(const CAString& tag);
  bool IsExpired() const;

  uint32_t ExpireTick;
};

struct sSipBgBaseReq {
  int32_t kind = 0;  // 1: release the call
  CSipCall* call = nullptr;
};

// "SipBgTrd": releases calls handed to it (PostBgRelease).
class CSipCallManBgTrd : public CAThread {
 public:
  CSipCallManBgTrd();
  // Asks the thread to end and waits for it.
  ~CSipCallManBgTrd() override;
  void run() override;
  void RequestStop() { bStop = true; }

  CMsgRefQueue<sSipBgBaseReq> queue;
  std::atomic<bool> bStop{false};
};

// The settings of the server sockets: bind address (network order, 0 = any) and ports (host order,
// 0 = any free port).
struct SipServerSettings {
  uint32_t bindAddr = 0;
  uint16_t port0 = 5060;   // UDP and TCP
  uint16_t port1 = 10060;  // UDP
  // Where Register sends a registration of the vendor's form (the registrar's second port).
  uint16_t registrarPort = 10060;
  // How long an unanswered REGISTER waits before each resend: the registration times out after
  // CSipRegisterTimer::kLimit of these waits, and Register waits as long for its result.
  uint32_t registerResendMs = CSipReTransTimer::kIntervalMs;
  // The largest message a TCP connection may carry (header lines and body).
  uint32_t tcpMaxMessage = 65535;
  // A TCP connection on which no whole message has passed either way for this long is closed;
  // so is one whose message has not arrived whole this long after its first byte. 0: never.
  uint32_t tcpIdleMs = CSipTCPLayer::kDefaultIdleMs;
  uint32_t tcpMessageMs = CSipTCPLayer::kDefaultMessageMs;
  // The receive and send buffer size of the UDP server sockets in bytes; 0 keeps the system's.
  uint32_t udpBufferBytes = 0;
  // The most live calls (see CSipCallManager::SetMaxLiveCalls); 0 keeps the default.
  uint32_t maxLiveCalls = 0;
};

class CSipCallManager : public CACritiSec, public CAThread {
 public:
  static constexpr int32_t kFirstUid = 5000;
  static constexpr int32_t kMaxUid = 0x3FFFFFFF;
  static constexpr uint32_t kFreeDelayMs = 5000;
  static constexpr uint32_t kHousekeepingMs = 1000;
  // Deleting the freed calls that are due also runs this often between the rounds, at most
  // kPurgeBatch of them at a time; while more are due, kPurgeBehindMs apart.
  static constexpr uint32_t kPurgeMs = 100;
  static constexpr size_t kPurgeBatch = 1000;
  static constexpr uint32_t kPurgeBehindMs = 10;
  static constexpr uint32_t kTakeWaitMs = 500;
  // While messages wait for a host name, the packet queue is looked at this often.
  static constexpr uint32_t kParkedWaitMs = 10;
  static constexpr uint32_t kDefaultMaxLiveCalls = 10000;
  static constexpr uint32_t kDefaultMaxDeadRecords = 100000;

  explicit CSipCallManager(const SipServerSettings& settings = {});
  ~CSipCallManager() override;
  CSipCallManager(const CSipCallManager&) = delete;
  CSipCallManager& operator=(const CSipCallManager&) = delete;

  virtual int32_t Init();
  // Stops the transports, "RTMain" and "SipBgTrd" and waits until they have ended, then stops
  // the calls' timers and waits for any of their expiries that is running. A derived manager
  // whose slots those threads or timers call must run it first in its own destructor.
  void Shutdown();
  // The factory: a new call on no list, or null. `param` is null or a CNewCallParam.
  virtual CSipCall* CreateCall(CCallParam* param);
  // 0 with the call on the live list, or -1 when the factory made none.
  virtual int32_t AllocateCall(CSipCall** out, CCallParam* param);
  virtual int32_t FreeCall(CSipCall* call);
  virtual CSipCall* FindCall(int32_t uid);
  virtual CSipCall* FindDeadCall(int32_t uid);
  // Synchronous operations on a temporary call, on the caller's thread. ChkALive: 0 when the
  // peer answered the probe, else -1. Register and SubScribe: 0, -1 when no call could be made,
  // -2 when no answer came in time (or, for Register, the registration ended without one: it was
  // challenged once too often); Register hands the answer's headers and status to `out`, and
  // answers a challenge with the packet's local user and password when it carries a password.
  // Register's wait ends at once when `stop` (a manual-reset event, may be null) is set: -3, and
  // the REGISTER already sent is left to end on its own; with `stop` set before, nothing is sent.
  virtual int32_t ChkALive(sCallPacket* pkt, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort,
                           int32_t reserved);
  virtual int32_t Register(sCallPacket* pkt, CSipCallParam* extra, sRegisterResult* out,
                           platform::win::Event* stop = nullptr);
  static constexpr int32_t kRegisterStopped = -3;
  virtual int32_t SubScribe(sCallPacket* pkt, CSipCallParam* extra, int32_t reserved);
  virtual int32_t SendStatelessReject(CSipEvt* msg);
  virtual void Dump();
  // Answers a received request without a call: the answer repeats its Vias, From, To (and tags),
  // Call-ID and CSeq, and goes back to the sender (over its TCP connection, or to its source
  // address at the port its top Via names, else at its source port).
  int32_t SendStatelessResponse(CSipEvt* msg, int32_t status);

  // Identifiers.
  int32_t NextUid();
  void NewCallId(CAString& out);
  void NewTag(CAString& out);
  void NewBranch(CAString& out);

  // Routing of a received message or an internal event (on "RTMain").
  int32_t RouteEvent(CSipEvt* msg);
  // Queues an internal event (a time-out) for "RTMain", which routes and deletes it.
  int32_t PostEvent(CSipEvt* msg);
  int32_t PostBgRelease(CSipCall* call);

  // A call's request could not be sent, or the connect of the TCP connection it was sent on has
  // failed: the call's requests still waiting for their answer get a 503 at once, on "RTMain"
  // (RFC 3261 8.1.3.1). Any thread, also with the call's lock held.
  void PostTransportFailure(CSipCall* call);
  void PostConnectionFailure(int32_t connection);

  // Housekeeping steps, each under the manager lock.
  void DrainEvents();
  void PurgeCalls();
  // The time between deletes of due calls on the message thread.
  uint32_t PurgeInterval() const { return m_PurgeBehind.load() ? kPurgeBehindMs : kPurgeMs; }
  void PurgeDeadRecs();
  // Ends the calls past their expiry, and tells the TCP layer which connections are kept: those
  // of the calls that are up (and subscriptions) and those the owner adds (AddKeptConnections).
  void CheckCalls();
  // The 503s of the transport failures posted since the last time.
  void FailTransports();

  // The most live calls: a new request from the network that finds this many is answered 503 and
  // makes no call. Calls the owner allocates itself count among them but are never refused. One
  // source address may have made at most a quarter of them (at least one): a request from a
  // source that has is answered 503 too, with one log line each time the source reaches its share.
  void SetMaxLiveCalls(uint32_t n) { m_MaxLiveCalls = n; }
  uint32_t GetMaxLiveCalls() const { return m_MaxLiveCalls.load(); }
  // The most dead-call records kept; beyond it the oldest go first.
  void SetMaxDeadRecords(uint32_t n) { m_MaxDeadRecords = n; }
  void SetPktQueueLength(uint32_t n) { m_PktQueue.SetCapacity(n); }
  uint32_t GetPktQueueLength() const { return m_PktQueue.GetCapacity(); }
  int32_t SetTcpThreadPool(uint32_t n) { return m_TcpLayer.GrowPool(n); }
  void SetStdRouteSet(bool on) { m_bStdRouteSet = on; }
  void SetSipHostAddr(uint32_t addr);
  uint32_t GetSipHostAddr() const { return m_SipHostAddr.load(); }
  const char* GetLocalIpFor(const char* destHost, std::string& buf);
  void SimulatePacketLoss() { m_bPacketLoss = true; }

  // The bound port (host order) of a server socket index: 0 and 1; 0 for any other.
  uint16_t LocalPortOf(int32_t socketIndex) const;
  // The UDP server socket of a local port (network order).
  SOCKET ServerSocketFor(uint16_t localPortNet) const;
  CSipPktQueue& PacketQueue() { return m_PktQueue; }
  CSipTCPLayer& TcpLayer() { return m_TcpLayer; }
  size_t LiveCallCount();
  // Live calls made by requests from `addr` (network order).
  size_t CallsFromSource(uint32_t addr);
  size_t FreedCallCount();
  size_t DeadRecordCount();
  bool IsLoopRunning() const { return !m_bExited.load(); }
  bool IsBgRunning() const { return m_pBgThread != nullptr && m_pBgThread->IsRunning(); }

  // Services of the calls.
  uint32_t GetLocalAddrFor(uint32_t remote);
  // The transport of a call toward `peer`: for TCP the id of its connection (the open one, else
  // a new one; not waited for when the calling thread holds the call's lock), else the UDP
  // server socket of its local port; -1 when none can be had.
  int32_t OpenCallTransport(CSipCall* call, const sockaddr* peer);
  int32_t SendForCall(CSipCall* call, const char* text, int32_t len, const sockaddr_in& dest);
  int32_t CloseCallTransport(CSipCall* call);
  bool GetStdRouteSet() const { return m_bStdRouteSet.load(); }
  CACritiSec& StackLock() { return m_StackLock; }
  bool TakePacketLoss() { return m_bPacketLoss.exchange(false); }
  uint32_t LocalAddr() const { return m_LocalAddr.load(); }
  // The REGISTER form, read once by Init (softphone build only; 0 otherwise).
  int32_t GetRegisterMode() const { return m_RegisterMode.load(); }

  void run() override;

 protected:
  // Takes the next packet (waiting at most `waitMs`): the number still queued, or -1 for none.
  int32_t TakePacket(SipPacket** out, uint32_t waitMs = kTakeWaitMs);
  // Parses and routes a packet, or parks it while a host name it needs is being looked up
  // (`resumed`: it has waited its time and is routed whatever the names give).
  void HandlePacket(SipPacket* pkt, bool resumed = false);
  // Routes the parked packets whose names are known or whose wait is over, in their order.
  void ResumeParked();
  int32_t OpenUdpServers(bool startTransports);
  // Reads RegisterMode from the softphone's settings key: 0, or 1 for any value above 0.
  void LoadRegisterMode();
  // The freeing of calls and dead-call records of the run loop.
  void ClearDeadLists();
  // Routes a message to `call` (null: find it) — with `uid` the call named by an internal event.
  int32_t RouteEventTo(CSipEvt* msg, int32_t uid);
  // Sends a datagram from a server socket (stateless answers and UDP calls).
  virtual int32_t SendDatagram(SOCKET s, const char* text, int32_t len, const sockaddr_in& dest);
  // The TCP connections the owner keeps open beside those of its calls (a live registration's),
  // added to `ids`; asked on "RTMain" once a housekeeping round.
  virtual void AddKeptConnections(std::vector<int32_t>& /*ids*/) {}
  // For the test seam of the counters.
  void SetNextUid(int32_t uid) {
    CAAutoLock g(&m_IdLock);
    m_NextUid = uid;
  }

 private:
  // What the calls and the message code see of the manager.
  class Services : public ISipCallHost, public ISipCallDirectory {
   public:
    explicit Services(CSipCallManager* m) : m_(m) {}
    void NewCallId(CAString& out) override { m_->NewCallId(out); }
    void NewTag(CAString& out) override { m_->NewTag(out); }
    void NewBranch(CAString& out) override { m_->NewBranch(out); }
    uint32_t GetLocalAddrFor(uint32_t remote) override { return m_->GetLocalAddrFor(remote); }
    int32_t SendForCall(CSipCall* call, const char* text, int32_t len, const sockaddr_in& dest) override {
      return m_->SendForCall(call, text, len, dest);
    }
    void CloseCallTransport(CSipCall* call) override { m_->CloseCallTransport(call); }
    void FreeCall(CSipCall* call) override { m_->FreeCall(call); }
    bool GetStdRouteSet() override { return m_->GetStdRouteSet(); }
    CACritiSec& StackLock() override { return m_->StackLock(); }
    bool TakePacketLoss() override { return m_->TakePacketLoss(); }
    void PostEvent(CSipEvt* evt) override { m_->PostEvent(evt); }
    int32_t OpenCallTransport(CSipCall* call, const sockaddr_in& dest) override {
      return m_->OpenCallTransport(call, reinterpret_cast<const sockaddr*>(&dest));
    }
    void GetLocalIpFor(const char* destHost, CAString& out) override {
      std::string buf;
      out = m_->GetLocalIpFor(destHost, buf);
    }
    int32_t GetRegisterMode() override { return m_->GetRegisterMode(); }
    uint32_t RegisterResendMs() override { return m_->m_Settings.registerResendMs; }
    uint32_t LocalAddr() override { return m_->LocalAddr(); }
    CSipCallLink* FindCall(CSipEvt* msg) override { return m_->MatchCall(msg); }
    void CallIdsChanged(CSipCall* call, const SipCallIds& ids) override { m_->IndexCall(call, ids); }

   private:
    CSipCallManager* m_;
  };

  // What the index holds of a live call: its place in allocation order and its identifiers.
  struct IndexEntry {
    uint64_t seq = 0;
    bool listed = false;  // on m_ByCallId under callId
    std::string callId;
    bool localTagSet = false;
    std::string localTag;
    bool remoteTagSet = false;
    std::string remoteTag;
  };
  struct QueuedEvent {
    CSipEvt* msg;
    int32_t uid;  // the number of the call it names (0: none known)
  };
  struct ParkedPacket {
    SipPacket* pkt;
    std::string callId;
    uint64_t untilMs;
    std::vector<std::string> names;
  };

  void DeleteCallNow(CSipCall* call);
  // The TCP connection a call keeps open (see CheckCalls), or -1.
  static int32_t KeptConnectionOf(CSipCall* call);
  // Answers each request of the call that waits for its answer with a 503 of the stack's own.
  void FailPendingRequests(CSipCall* call);
  // Wakes "RTMain" out of its wait for a packet.
  void WakeLoop();
  // Dooms the call's timers and waits while the timer manager fires any of them; true when the
  // call had a timer.
  static bool StopTimersOf(CSipCall* call);
  // The live call a message belongs to, or null (under the index lock only).
  CSipCall* MatchCall(CSipEvt* msg);
  // A call this manager knows (live or freed) by its address, with `uid` when not 0; null
  // otherwise. The address is only compared, never followed. Under the manager lock.
  CSipCall* KnownCall(const CSipCallLink* link, int32_t uid);
  void IndexCall(CSipCall* call, const SipCallIds& ids);
  void UnindexCall(CSipCall* call);
  // Whether a new call may be made for a request from `addr`; logs when the source has reached its
  // share (once, until it is below its share again).
  bool SourceMayAdd(uint32_t addr);
  // Counts a live call against the source of the request that made it, and stops counting it when
  // it is freed; under the manager lock.
  void CountSource(CSipCall* call, uint32_t addr);
  void UncountSource(CSipCall* call);
  // Keeps (or renews) the dead-call record of a freed call; under the manager lock.
  void KeepDeadRecord(const CAString& callId, const CAString& remoteTag);
  CSipDeadCallRecord* FindDeadRecord(CSipEvt* msg);
  static std::string DeadKey(const CAString& callId, const CAString& tag);
  // The host names a message's handling may look up; those not known yet.
  std::vector<std::string> PendingNames(CSipEvt* msg);
  bool IsParked(const CAString& callId) const;

  Services m_Services{this};

  SOCKET m_Sock[2] = {INVALID_SOCKET, INVALID_SOCKET};  // UDP server sockets: 5060 and 10060
  uint16_t m_BoundPort[2] = {5060, 10060};
  CSipPktQueue m_PktQueue;
  CSipUDPLayer m_UdpLayer;
  CSipTCPLayer m_TcpLayer;
  SipServerSettings m_Settings;
  bool m_bInited = false;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bExited{true};
  std::list<CSipCall*> m_CallLst;
  std::list<CSipCall*> m_DeadCallLst;
  std::list<CSipDeadCallRecord*> m_DeadRecLst;  // oldest first
  std::unordered_map<int32_t, std::list<CSipCall*>::iterator> m_LiveByUid;
  std::unordered_map<int32_t, std::list<CSipCall*>::iterator> m_DeadByUid;
  std::unordered_map<const CSipCallLink*, CSipCall*> m_Known;  // live and freed calls
  std::unordered_set<CSipCall*> m_Freeing;                     // freed, not yet done with
  std::unordered_map<std::string, std::list<CSipDeadCallRecord*>::iterator> m_DeadRecIndex;
  CACritiSec m_IndexLock;
  std::unordered_map<const CSipCall*, IndexEntry> m_Index;
  std::unordered_multimap<std::string, CSipCall*> m_ByCallId;
  uint64_t m_NextSeq = 0;
  std::atomic<uint32_t> m_MaxLiveCalls{kDefaultMaxLiveCalls};
  // Live calls by the source address of the request that made them, under the manager lock.
  struct SourceCount {
    size_t calls = 0;
    bool logged = false;  // the source has been logged at its share
  };
  std::unordered_map<uint32_t, SourceCount> m_BySource;
  std::unordered_map<const CSipCall*, uint32_t> m_SourceOf;
  std::atomic<uint32_t> m_MaxDeadRecords{kDefaultMaxDeadRecords};
  // The last purge stopped at kPurgeBatch with more calls due.
  std::atomic<bool> m_PurgeBehind{false};
  std::deque<ParkedPacket> m_Parked;  // "RTMain" only
  CACritiSec m_IdLock;
  int32_t m_NextUid = kFirstUid;
  int32_t m_NextTag = 100;
  int32_t m_NextBranch = 50;
  std::atomic<uint32_t> m_CurPeerAddr{0};
  std::atomic<uint32_t> m_LocalAddr{0};
  std::atomic<uint32_t> m_SipHostAddr{0};
  char m_SipHostText[64] = {};
  int32_t m_StartTime;
  char m_PktTrace[256] = {};
  SipPacket* m_pCurPkt = nullptr;
  CSipCallManBgTrd* m_pBgThread;
  std::atomic<bool> m_bStdRouteSet{false};
  std::deque<QueuedEvent> m_EvtQueue;
  // Transport failures not handled yet: calls by number, connections by id (under the manager lock).
  std::vector<int32_t> m_FailedCalls;
  std::vector<int32_t> m_FailedConns;
  std::atomic<bool> m_bFailuresPending{false};
  CACritiSec m_StackLock;
  std::atomic<bool> m_bPacketLoss{false};
  bool m_bOwnTimerLib = false;
  bool m_bOwnParser = false;
  bool m_bOwnLogLock = false;
  bool m_bPortsSet = false;
  std::atomic<int32_t> m_RegisterMode{0};
};
