#include "SipCallManager.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ATimer.h"
#include "LogManager.h"
#include "NetUtil.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipProfile.h"
#include "SipScan.h"
#include "SipSelfCheck.h"
#include "SipUtil.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/registry.h"
#include "platform/win/win32.h"
#include "SipHeaderList.h"

std::atomic<CSipCallManager*> g_pSipCallMan{nullptr};

namespace {

bool IsRequestCode(int32_t code) { return code >= SIP_EVT_INVITE && code <= SIP_EVT_NOTIFY; }

// Whether a received request carries what its answer repeats to be matched: a Call-ID, and a To
// that was read (from the text, or from the call it matched).
bool AnswerCanBeMatched(const CSipEvt* msg) {
  if (msg->m_CallId.IsEmpty() || msg->m_bToSeen == 0) return false;
  return msg->m_pCall != nullptr || !msg->m_ToUri.IsEmpty();
}

bool MakesNewCall(int32_t code) {
  return code == SIP_EVT_INVITE || code == SIP_EVT_OPTIONS || code == SIP_EVT_REGISTER ||
         code == SIP_EVT_SUBSCRIBE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dead-call records

CSipDeadCallRecord::CSipDeadCallRecord() : ExpireTick(GetTick() + kLifeMs) {}

void CSipDeadCallRecord::SetCallId(const CAString& id) {
  if (!id.IsEmpty()) m_CallId = id;
}

void CSipDeadCallRecord::SetRemoteTag(const CAString& tag) {
  if (tag.IsEmpty()) return;
  m_Tag = tag;
  m_bHasTag = true;
}

bool CSipDeadCallRecord::IsExpired() const {
  return static_cast<uint32_t>(GetTick() - ExpireTick) < CSipCall::kTickWindowMs;
}

// ---------------------------------------------------------------------------------------------
// "SipBgTrd"

CSipCallManBgTrd::CSipCallManBgTrd() : CAThread("SipBgTrd", 15000) {}

CSipCallManBgTrd::~CSipCallManBgTrd() {
  bStop = true;
  queue.Put(nullptr, 0);  // wakes the wait
  WaitForStop(INFINITE);
  for (sSipBgBaseReq* r : queue) delete r;
  queue.clear();
}

void CSipCallManBgTrd::run() {
  DebugPrintf("CSipCallManBgTrd is running!\n");
  while (!bStop) {
    sSipBgBaseReq* req = queue.Get(5000);
    if (req == nullptr) continue;
    try {
      if (req->kind == 1) {
        if (req->call != nullptr) req->call->ReleaseCall(nullptr);
        DebugPrintf("BackGround Release the Call!!\n");
      } else {
        DebugPrintf("Unkonw Req %d\n", req->kind);
      }
    } catch (...) {
      DebugPrintf("SipBgTrd: exception while handling a request\n");
    }
    delete req;
  }
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

CSipCallManager::CSipCallManager(const SipServerSettings& settings)
    : CAThread("RTMain", 25000),
      m_PktQueue(CSipPktQueue::kDefaultCapacity),
      m_UdpLayer(m_Sock, &m_PktQueue),
      m_TcpLayer(&m_PktQueue, settings.port0),
      m_Settings(settings),
      m_StartTime(SipTime()),
      m_pBgThread(new CSipCallManBgTrd) {
  m_TcpLayer.SetBindAddr(settings.bindAddr);
  m_TcpLayer.SetMaxMessage(settings.tcpMaxMessage);
  m_TcpLayer.SetIdleTimes(settings.tcpIdleMs, settings.tcpMessageMs);
  m_TcpLayer.SetConnectFailedHandler([this](int32_t id) { PostConnectionFailure(id); });
  if (settings.maxLiveCalls != 0) m_MaxLiveCalls = settings.maxLiveCalls;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  CSipCallManager* none = nullptr;
  if (g_pSipCallMan.compare_exchange_strong(none, this)) {
    SetSipCallHost(&m_Services);
    SetSipCallDirectory(&m_Services);
  }
}

void CSipCallManager::Shutdown() {
  m_UdpLayer.Stop();
  m_TcpLayer.Stop();
  m_bStop = true;
  // "RTMain" ends within one wait of the packet queue.
  if (IsRunning()) WaitForStop(INFINITE);
  if (m_pBgThread != nullptr) {
    m_pBgThread->RequestStop();
    m_pBgThread->queue.Put(nullptr, 0);
    m_pBgThread->WaitForStop(INFINITE);
  }
  // A timer's expiry calls into the manager (sends, events): none may still run when the
  // destructors begin. An expiry may set up another timer while it runs; the next pass stops it.
  for (int pass = 0; pass < 8; ++pass) {
    std::vector<CSipCall*> calls;
    {
      CAAutoLock g(this);
      calls.assign(m_CallLst.begin(), m_CallLst.end());
      calls.insert(calls.end(), m_DeadCallLst.begin(), m_DeadCallLst.end());
    }
    bool any = false;
    for (CSipCall* c : calls) any = StopTimersOf(c) || any;
    if (!any) break;
  }
}

CSipCallManager::~CSipCallManager() {
  // Every thread of the stack has ended before the calls go.
  Shutdown();
  DebugPrintf("Warning ...rch need to delete m_pBgThread prpoply..\n");
  for (SOCKET& s : m_Sock) {
    if (s != INVALID_SOCKET) close(s);
    s = INVALID_SOCKET;
  }
  if (m_bPortsSet) SetSipServerPorts(5060, 10060);
  // The calls go while the timer manager still runs: it deletes the timers they doom (a timer
  // doomed after the manager has gone would never be freed).
  for (CSipCall* c : m_CallLst) DeleteCallNow(c);
  m_CallLst.clear();
  for (CSipCall* c : m_DeadCallLst) DeleteCallNow(c);
  m_DeadCallLst.clear();
  m_LiveByUid.clear();
  m_DeadByUid.clear();
  m_Known.clear();
  m_Index.clear();
  m_ByCallId.clear();
  if (m_bOwnTimerLib) UninitATimerLib();
  for (CSipDeadCallRecord* r : m_DeadRecLst) delete r;
  m_DeadRecLst.clear();
  for (const QueuedEvent& e : m_EvtQueue) delete e.msg;
  m_EvtQueue.clear();
  for (const ParkedPacket& p : m_Parked) delete p.pkt;
  m_Parked.clear();
  if (m_bOwnParser) {
    delete g_pSipParser;
    g_pSipParser = nullptr;
  }
  if (m_bOwnLogLock) SipLogLockDestroy();
  m_pBgThread->RequestStop();
  delete m_pBgThread;
  m_pBgThread = nullptr;
  CSipCallManager* self = this;
  if (g_pSipCallMan.compare_exchange_strong(self, nullptr)) {
    if (GetSipCallHost() == &m_Services) SetSipCallHost(nullptr);
    if (GetSipCallDirectory() == &m_Services) SetSipCallDirectory(nullptr);
  }
}

// Deletes a call whose retransmission timers may still be firing on the timer thread (the timer
// library can outlive this manager): its timers are doomed and any expiry already picked has
// ended before the call goes.
bool CSipCallManager::StopTimersOf(CSipCall* call) {
  CATimer* timers[10];
  {
    CAAutoLock lock(call);
    CATimer* const fields[] = {call->m_pInviteTimer, call->m_pAnswerCallTimer, call->m_pConfirmModifyTimer,
                               call->m_pByeTimer,    call->m_pInfoTimer,       call->m_pSubscriptionTimer,
                               call->m_pNotifyTimer, call->m_pRegisterTimer,   call->m_pCancelTimer,
                               call->m_pProbeTimer};
    std::copy(std::begin(fields), std::end(fields), timers);
  }
  const bool any = std::any_of(std::begin(timers), std::end(timers), [](CATimer* t) { return t != nullptr; });
  if (!any) return false;
  call->CancelAllTimers();
  if (CATimerMan* man = g_pTimerMan.load()) {
    for (CATimer* t : timers) {
      if (t != nullptr) man->WaitWhileFiring(t);
    }
  }
  return true;
}

int32_t CSipCallManager::KeptConnectionOf(CSipCall* call) {
  // A call that is up (or a subscription) keeps the connection it sends on, however long its peer
  // says nothing: a phone's media are RTP, and a phone behind NAT takes no new connection.
  CAAutoLock lock(call);
  const int32_t state = call->GetState();
  const bool up = state == ST_CONNECTED || state == ST_MODIFY_WAIT_FOR_RSP ||
                  state == ST_INCOME_MODIFY_WAIT_FOR_ACK || state == SIP_ST_NOTIFY;
  const int32_t id = call->m_TcpSocket.load();
  return call->m_Transport == 1 && id > 0 && up ? id : -1;
}

void CSipCallManager::DeleteCallNow(CSipCall* call) {
  StopTimersOf(call);
  delete call;
}

// ---------------------------------------------------------------------------------------------
// Start

int32_t CSipCallManager::Init() {
  if (m_bInited) {
    DebugPrintf("Err! CSipCallManager inited twice!!\n");
    return -1;
  }
  m_bInited = true;
  if (g_pTimerMan.load() == nullptr) {
    InitATimerLib();
    m_bOwnTimerLib = true;
  }
  {
    CAAutoLock g(this);
    for (CSipCall* c : m_CallLst) {
      UnindexCall(c);
      m_LiveByUid.erase(c->m_Uid);
      m_Known.erase(c);
      DeleteCallNow(c);
    }
    m_CallLst.clear();
    m_SourceOf.clear();
    m_BySource.clear();
  }
  // The build profile is set before Init: the register mode follows it.
  LoadRegisterMode();
  if (!SipLogLockExists()) {
    SipLogLockCreate();
    m_bOwnLogLock = true;
  }
  if (g_pSipParser == nullptr) {
    g_pSipParser = new CSipParser();
    m_bOwnParser = true;
  }
  SipKeywordsCreate();
  NetStartup();
  SipSelfCheck();
  const int32_t result = OpenUdpServers(true);
  m_pBgThread->Start();
  return result;
}

int32_t CSipCallManager::OpenUdpServers(bool startTransports) {
  const uint16_t ports[2] = {m_Settings.port0, m_Settings.port1};
  static const char* const kSocketErr[2] = {"Err Server Socket(Port 5060)! in CSipCallManager..\n",
                                            "Err Server Socket(Port 10060)! in CSipCallManager..\n"};
  // A SIP port that cannot be opened or bound: the softphone's start reports it apart (-3).
  const int32_t portErr = SipIsSoftphoneBuild() ? -3 : -1;
  for (int i = 0; i < 2; ++i) {
    m_Sock[i] = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_Sock[i] == INVALID_SOCKET) {
      DebugPrintf("%s", kSocketErr[i]);
      return portErr;
    }
    if (m_Settings.udpBufferBytes != 0) {
      const int size = static_cast<int>(std::min<uint32_t>(m_Settings.udpBufferBytes, 0x7FFFFFFFu));
      setsockopt(m_Sock[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      setsockopt(m_Sock[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = m_Settings.bindAddr;
    a.sin_port = htons(ports[i]);
    if (bind(m_Sock[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      DebugPrintf("Server bind Err!\n");
      return portErr;
    }
    socklen_t len = sizeof a;
    if (getsockname(m_Sock[i], reinterpret_cast<sockaddr*>(&a), &len) == 0)
      m_BoundPort[i] = ntohs(a.sin_port);
  }
  SetSipServerPorts(m_BoundPort[0], m_BoundPort[1]);
  m_bPortsSet = true;
  m_bStop = false;
  m_bExited = false;
  if (Start() != 0) {
    m_bExited = true;
    return -1;
  }
  if (startTransports) {
    m_UdpLayer.Start();
    m_TcpLayer.Start();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Identifiers: every counter under m_IdLock, so NewCallId and AllocateCall never race.

int32_t CSipCallManager::NextUid() {
  CAAutoLock g(&m_IdLock);
  const int32_t uid = m_NextUid;
  if (m_NextUid >= kMaxUid) {
    m_NextUid = kFirstUid;
  } else {
    ++m_NextUid;
  }
  return uid;
}

void CSipCallManager::NewCallId(CAString& out) {
  CAAutoLock g(&m_IdLock);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%d_%d@%s", NextUid(), m_StartTime, NetGetLocalIpStr());
  out = buf;
}

void CSipCallManager::NewTag(CAString& out) {
  CAAutoLock g(&m_IdLock);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d_%d", m_NextTag++, m_StartTime);
  out = buf;
}

void CSipCallManager::NewBranch(CAString& out) {
  CAAutoLock g(&m_IdLock);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d_%d", m_NextBranch++, m_StartTime);
  out = buf;
}

// ---------------------------------------------------------------------------------------------
// Calls

CSipCall* CSipCallManager::CreateCall(CCallParam*) { return new CSipCall(nullptr); }

int32_t CSipCallManager::AllocateCall(CSipCall** out, CCallParam* param) {
  CAAutoLock g(this);
  CSipCall* call = CreateCall(param);
  if (out != nullptr) *out = call;
  if (call == nullptr) return -1;
  // A number still in use (after the counter has wrapped) is passed over.
  do {
    call->m_Uid = NextUid();
  } while (m_LiveByUid.count(call->m_Uid) != 0 || m_DeadByUid.count(call->m_Uid) != 0);
  m_CallLst.push_back(call);
  m_LiveByUid[call->m_Uid] = std::prev(m_CallLst.end());
  m_Known[call] = call;
  {
    CAAutoLock ix(&m_IndexLock);
    m_Index[call].seq = ++m_NextSeq;
  }
  // A call nobody else knows yet: its identifiers are read without its lock.
  IndexCall(call, SipCallIds{call->m_Call_ID, call->m_bLocalTagSet != 0, call->m_LocalTag,
                             call->m_bRemoteTagSet != 0, call->m_RemoteTag});
  if (SipTraceOn()) {
    char line[64];
    std::snprintf(line, sizeof line, "AllocateCall (UId=%d)", call->m_Uid);
    call->Log(line);
  }
  return 0;
}

// The call's identifiers as the index holds them; only calls of this manager's live list are
// indexed.
void CSipCallManager::IndexCall(CSipCall* call, const SipCallIds& ids) {
  CAAutoLock ix(&m_IndexLock);
  auto it = m_Index.find(call);
  if (it == m_Index.end()) return;
  IndexEntry& e = it->second;
  const std::string callId = ids.callId.GetBuffer();
  if (!e.listed || e.callId != callId) {
    if (e.listed) {
      auto range = m_ByCallId.equal_range(e.callId);
      for (auto r = range.first; r != range.second; ++r) {
        if (r->second == call) {
          m_ByCallId.erase(r);
          break;
        }
      }
    }
    m_ByCallId.emplace(callId, call);
    e.listed = true;
  }
  e.callId = callId;
  e.localTagSet = ids.localTagSet;
  e.localTag = ids.localTag.GetBuffer();
  e.remoteTagSet = ids.remoteTagSet;
  e.remoteTag = ids.remoteTag.GetBuffer();
}

void CSipCallManager::UnindexCall(CSipCall* call) {
  CAAutoLock ix(&m_IndexLock);
  auto it = m_Index.find(call);
  if (it == m_Index.end()) return;
  auto range = m_ByCallId.equal_range(it->second.callId);
  for (auto r = range.first; r != range.second; ++r) {
    if (r->second == call) {
      m_ByCallId.erase(r);
      break;
    }
  }
  m_Index.erase(it);
}

// Frees a live call: off the live list and the index at once, so that no message finds it any
// more; its timers are cancelled and its record kept without the manager lock held, since they
// need the call's lock.
int32_t CSipCallManager::FreeCall(CSipCall* call) {
  if (call == nullptr) return -1;
  {
    CAAutoLock g(this);
    auto live = m_LiveByUid.find(call->m_Uid);
    if (live == m_LiveByUid.end()) return -1;
    call = *live->second;
    m_CallLst.erase(live->second);
    m_LiveByUid.erase(live);
    UncountSource(call);
    UnindexCall(call);
    m_DeadCallLst.push_back(call);
    m_DeadByUid[call->m_Uid] = std::prev(m_DeadCallLst.end());
    m_Freeing.insert(call);
    CAAutoLock st(&m_StackLock);
    call->m_bDelPending = 1;
  }
  if (SipTraceOn()) {
    // The owner may rename the call meanwhile: its name is read under the call's lock.
    CAString name;
    {
      CAAutoLock cl(call);
      name = call->m_Name;
    }
    char line[512];
    std::snprintf(line, sizeof line, "%s FreeCall (UId=%d), mark it as deleted pending..", name.GetBuffer(),
                  call->m_Uid);
    call->Log(line);
  }
  call->CancelAllTimers();
  call->SetFreeTime(kFreeDelayMs);
  CAString id;
  CAString tag;
  bool record;
  {
    CAAutoLock cl(call);
    // A registration or subscription leaves no record; nor does a call that never took a
    // Call-ID (a request it could not take made no dialog).
    record = call->m_Expires == -1 && call->m_RegExpires == -1 && call->m_bIncomingRegister == 0 &&
             call->m_bIncomingSubscribe == 0 && !call->m_Call_ID.IsEmpty();
    id = call->m_Call_ID;
    tag = call->m_RemoteTag;
  }
  CAAutoLock g(this);
  if (record) KeepDeadRecord(id, tag);
  m_Freeing.erase(call);
  return 0;
}

std::string CSipCallManager::DeadKey(const CAString& callId, const CAString& tag) {
  std::string key = callId.GetBuffer();
  key += '\x01';
  key += tag.GetBuffer();
  return key;
}

void CSipCallManager::KeepDeadRecord(const CAString& callId, const CAString& remoteTag) {
  const std::string key = DeadKey(callId, remoteTag);
  auto found = m_DeadRecIndex.find(key);
  if (found != m_DeadRecIndex.end()) {
    // One record per dialog: a second end renews it.
    CSipDeadCallRecord* rec = *found->second;
    rec->ExpireTick = GetTick() + CSipDeadCallRecord::kLifeMs;
    m_DeadRecLst.splice(m_DeadRecLst.end(), m_DeadRecLst, found->second);
    return;
  }
  const uint32_t most = m_MaxDeadRecords.load();
  while (!m_DeadRecLst.empty() && m_DeadRecLst.size() >= most) {
    CSipDeadCallRecord* oldest = m_DeadRecLst.front();
    m_DeadRecIndex.erase(DeadKey(oldest->m_CallId, oldest->m_Tag));
    m_DeadRecLst.pop_front();
    delete oldest;
  }
  if (most == 0) return;
  auto* rec = new CSipDeadCallRecord;
  rec->SetCallId(callId);
  rec->SetRemoteTag(remoteTag);
  m_DeadRecLst.push_back(rec);
  m_DeadRecIndex[key] = std::prev(m_DeadRecLst.end());
}

CSipDeadCallRecord* CSipCallManager::FindDeadRecord(CSipEvt* msg) {
  CAAutoLock g(this);
  auto found = m_DeadRecIndex.find(DeadKey(msg->m_CallId, msg->m_FromTag));
  if (found == m_DeadRecIndex.end()) return nullptr;
  CSipDeadCallRecord* rec = *found->second;
  return msg->MatchesDeadCall(rec) ? rec : nullptr;
}

CSipCall* CSipCallManager::FindCall(int32_t uid) {
  CAAutoLock g(this);
  auto it = m_LiveByUid.find(uid);
  return it != m_LiveByUid.end() ? *it->second : nullptr;
}

CSipCall* CSipCallManager::FindDeadCall(int32_t uid) {
  CAAutoLock g(this);
  auto it = m_DeadByUid.find(uid);
  if (it == m_DeadByUid.end() || !(*it->second)->IsAppLocked()) return nullptr;
  return *it->second;
}

CSipCall* CSipCallManager::KnownCall(const CSipCallLink* link, int32_t uid) {
  auto it = m_Known.find(link);
  if (it == m_Known.end()) return nullptr;
  if (uid != 0 && it->second->m_Uid != uid) return nullptr;
  return it->second;
}

size_t CSipCallManager::LiveCallCount() {
  CAAutoLock g(this);
  return m_CallLst.size();
}

size_t CSipCallManager::CallsFromSource(uint32_t addr) {
  CAAutoLock g(this);
  auto it = m_BySource.find(addr);
  return it != m_BySource.end() ? it->second.calls : 0;
}

bool CSipCallManager::SourceMayAdd(uint32_t addr) {
  const uint32_t share = std::max<uint32_t>(m_MaxLiveCalls.load() / 4, 1);
  CAAutoLock g(this);
  auto it = m_BySource.find(addr);
  if (it == m_BySource.end() || it->second.calls < share) return true;
  if (!it->second.logged) {
    it->second.logged = true;
    SipLogF("Too many calls from %s (%u), its new requests are answered 503", SipDottedAddr(addr).c_str(),
            static_cast<unsigned>(it->second.calls));
  }
  return false;
}

void CSipCallManager::CountSource(CSipCall* call, uint32_t addr) {
  m_SourceOf[call] = addr;
  ++m_BySource[addr].calls;
}

void CSipCallManager::UncountSource(CSipCall* call) {
  auto it = m_SourceOf.find(call);
  if (it == m_SourceOf.end()) return;
  auto src = m_BySource.find(it->second);
  m_SourceOf.erase(it);
  if (src == m_BySource.end()) return;
  if (--src->second.calls == 0) {
    m_BySource.erase(src);
  } else if (src->second.calls < std::max<uint32_t>(m_MaxLiveCalls.load() / 4, 1) * 3 / 4) {
    // Well below its share again: the next time it reaches it is logged anew.
    src->second.logged = false;
  }
}

size_t CSipCallManager::FreedCallCount() {
  CAAutoLock g(this);
  return m_DeadCallLst.size();
}

size_t CSipCallManager::DeadRecordCount() {
  CAAutoLock g(this);
  return m_DeadRecLst.size();
}

// ---------------------------------------------------------------------------------------------
// Routing

CSipCall* CSipCallManager::MatchCall(CSipEvt* msg) {
  // Only the index is read: a call that an owner thread holds locked never holds up the search.
  const std::string callId = msg->m_CallId.GetBuffer();
  const std::string fromTag = msg->m_FromTag.GetBuffer();
  const bool response = msg->IsResponse();
  CAAutoLock ix(&m_IndexLock);
  CSipCall* best = nullptr;
  uint64_t bestSeq = 0;
  CSipCall* untagged = nullptr;
  uint64_t untaggedSeq = 0;
  auto range = m_ByCallId.equal_range(callId);
  for (auto r = range.first; r != range.second; ++r) {
    const IndexEntry& e = m_Index[r->second];
    const bool hit = response ? (e.localTagSet && e.localTag == fromTag) : (e.remoteTagSet && e.remoteTag == fromTag);
    if (hit && (best == nullptr || e.seq < bestSeq)) {
      best = r->second;
      bestSeq = e.seq;
    }
    // A response without a From tag (the answer to a keep-alive probe or to a SUBSCRIBE sent
    // before the local tag was fixed) belongs to the call of its Call-ID whose local tag is unset.
    if (response && fromTag.empty() && !e.localTagSet && (untagged == nullptr || e.seq < untaggedSeq)) {
      untagged = r->second;
      untaggedSeq = e.seq;
    }
  }
  if (best != nullptr) return best;
  if (response && msg->m_EvtCode != SIP_EVT_TIME_OUT) return untagged;
  return nullptr;
}

int32_t CSipCallManager::RouteEvent(CSipEvt* msg) { return RouteEventTo(msg, 0); }

int32_t CSipCallManager::RouteEventTo(CSipEvt* msg, int32_t uid) {
  if (msg == nullptr) return 0;
  if (uid == 0 && IsRequestCode(msg->m_EvtCode) && !AnswerCanBeMatched(msg)) {
    // Its answer would carry no To or no Call-ID: it reaches no call and makes none, and gets a
    // 400 (an ACK gets nothing).
    SipLog("A request without a Call-ID or a readable To header is answered 400");
    SendStatelessResponse(msg, 400);
    return 0;
  }
  if (uid == 0 && (msg->m_EvtCode == SIP_EVT_REGISTER || msg->m_EvtCode == SIP_EVT_SUBSCRIBE) &&
      msg->m_bBadExpires != 0) {
    // A negative or unreadable Expires asks for nothing that can be granted.
    SipLog("A REGISTER or SUBSCRIBE whose Expires is no number of seconds is answered 400");
    SendStatelessResponse(msg, 400);
    return 0;
  }
  CSipCall* call = nullptr;
  if (msg->m_pCall != nullptr) {
    // A message that names its call (an internal event, or one matched while it was parsed) is
    // taken only while the call is still known here; the address is compared, not followed.
    CAAutoLock g(this);
    call = KnownCall(msg->m_pCall, uid);
  }
  if (call == nullptr && uid == 0) call = MatchCall(msg);
  CSipDeadCallRecord* dead = nullptr;
  if (call == nullptr && uid == 0) dead = FindDeadRecord(msg);
  const int32_t code = msg->m_EvtCode;
  if (call == nullptr && dead == nullptr && uid == 0 && code == SIP_EVT_INVITE && !msg->m_ToTag.IsEmpty()) {
    // A re-INVITE of a dialog this side does not have (RFC 3261 12.2.2) makes no call.
    SendStatelessResponse(msg, 481);
    return 0;
  }
  if (call == nullptr && dead == nullptr && uid == 0 && MakesNewCall(code)) {
    if (LiveCallCount() >= m_MaxLiveCalls.load()) {
      // As many calls as the stack takes: the peer may try again later.
      SipLog("Too many calls, a new request is answered 503");
      SendStatelessResponse(msg, 503);
      return 0;
    }
    // One source may not take the table every call needs.
    const uint32_t source = msg->GetSrcAddr();
    if (!SourceMayAdd(source)) {
      SendStatelessResponse(msg, 503);
      return 0;
    }
    CNewCallParam param;
    param.flags &= static_cast<uint8_t>(~CNewCallParam::kOutgoing);
    param.pMsg = msg;
    if (AllocateCall(&call, &param) != 0 || call == nullptr) {
      SipLog("Allocated Call Failed!");
      return 0;
    }
    {
      CAAutoLock g(this);
      if (m_LiveByUid.count(call->m_Uid) != 0) CountSource(call, source);
    }
    if (msg->GetDstPort() != 0) call->SetLocalPort(msg->GetDstPort());
    if (m_pCurPkt != nullptr) {
      call->m_Transport = m_pCurPkt->transport;
      call->m_TcpSocket = m_pCurPkt->transport == 1 ? m_pCurPkt->connId : static_cast<int32_t>(m_pCurPkt->socket);
    } else {
      call->m_Transport = 0;
      call->m_TcpSocket = ServerSocketFor(msg->GetDstPort());
    }
    call->m_bLoopbackMaster = msg->m_LoopbackMaster != 0 ? 0 : 1;
  }
  if (SipTraceOn()) {
    std::string text = m_PktTrace;
    text += "\r\n";
    if (m_pCurPkt != nullptr) text += m_pCurPkt->text;
    char line[512];
    if (call != nullptr) {
      if (code != SIP_EVT_TIME_OUT) call->Log(text.c_str());
      {
        // The owner may rename the call (as it lets it go) on a thread of its own.
        CAAutoLock named(call);
        std::snprintf(line, sizeof line, "%s Recv Evt=%s (%d) under %s(%d)", call->GetName(), SipEvtName(code), code,
                      SipStateName(call->GetState()), call->GetState());
      }
      call->Log(line);
    } else if (dead == nullptr) {
      if (code != SIP_EVT_TIME_OUT) SipLog(text.c_str());
      std::snprintf(line, sizeof line, "Recv Invalid Evt=%s (%d)", SipEvtName(code), code);
      SipLog(line);
    }
  }
  if (dead != nullptr) {
    if (SipTraceOn()) {
      CAAutoLock g(this);
      SipLogF("Call Ignored,already dead with Callid %s (RemoteSipTag %s)", dead->m_CallId.GetBuffer(),
              dead->m_Tag.GetBuffer());
    }
    // The peer did not hear the answer to its BYE (or CANCEL): it gets it again. Any other
    // request within the ended dialog finds none (RFC 3261 12.2.2); an ACK gets nothing, nor does
    // a NOTIFY (an answer names no such method).
    if (code == SIP_EVT_BYE || code == SIP_EVT_CANCEL) {
      SendStatelessResponse(msg, 200);
    } else if (!msg->m_ToTag.IsEmpty() && code != SIP_EVT_NOTIFY) {
      SendStatelessResponse(msg, 481);
    }
    return 0;
  }
  if (call != nullptr) {
    if (m_pCurPkt != nullptr && m_pCurPkt->transport == 1 && call->m_Transport == 1 && IsRequestCode(code)) {
      // Answers go back on the connection their request came on, and so do the call's later
      // requests: a peer that lost its connection and came back on a new one is reached on that.
      call->m_TcpSocket = m_pCurPkt->connId;
    }
    const int32_t r = call->HandleEvent(msg, this);
    if (call->IsDelPending()) {
      FreeCall(call);
    } else if (const int32_t kept = KeptConnectionOf(call); kept > 0) {
      // Kept from the message that made the dialog on, not only from the next housekeeping round.
      m_TcpLayer.KeepConnection(kept);
    }
    return r;
  }
  if (uid == 0) SendStatelessReject(msg);
  return 0;
}

int32_t CSipCallManager::SendDatagram(SOCKET s, const char* text, int32_t len, const sockaddr_in& dest) {
  if (s == INVALID_SOCKET) return -1;
  return static_cast<int32_t>(
      sendto(s, text, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest));
}

int32_t CSipCallManager::SendStatelessReject(CSipEvt* msg) {
  const int32_t code = msg->m_EvtCode;
  // An ACK is never answered; neither are SUBSCRIBE, NOTIFY, responses and internal events.
  if (code < SIP_EVT_INVITE || code > SIP_EVT_INFO || code == SIP_EVT_ACK) return 0;
  // A BYE or INFO belongs to a dialog, and this side has none of its kind (RFC 3261 12.2.2).
  if (code == SIP_EVT_BYE || code == SIP_EVT_INFO) return SendStatelessResponse(msg, 481);
  return SendStatelessResponse(msg, 400);
}

int32_t CSipCallManager::SendStatelessResponse(CSipEvt* msg, int32_t status) {
  const int32_t code = msg->m_EvtCode;
  if (code < SIP_EVT_INVITE || code > SIP_EVT_NOTIFY || code == SIP_EVT_ACK) return 0;
  CSipRespEvt resp(status, code);
  resp.m_CSeq = msg->m_CSeq;
  resp.m_ToDisplayName = msg->m_ToDisplayName;
  resp.m_ToUri = msg->m_ToUri;
  resp.m_ToUser = msg->m_ToUser;
  resp.m_ToHost = msg->m_ToHost;
  resp.m_ToUriParam = msg->m_ToUriParam;
  resp.m_ToTag = msg->m_ToTag;
  resp.m_FromDisplayName = msg->m_FromDisplayName;
  resp.m_FromUri = msg->m_FromUri;
  resp.m_FromUser = msg->m_FromUser;
  resp.m_FromHost = msg->m_FromHost;
  resp.m_FromUriParam = msg->m_FromUriParam;
  resp.m_FromTag = msg->m_FromTag;
  resp.m_CallId = msg->m_CallId;
  resp.m_ViaList = msg->m_ViaList;
  resp.m_UserAgent = msg->m_UserAgent;
  resp.SetSrcAddr(msg->GetDstAddr());
  resp.SetDstAddr(msg->GetSrcAddr());
  resp.SetSrcPort(msg->GetDstPort());
  resp.SetDstPort(msg->GetSrcPort());
  CAString text;
  resp.BuildText(text);
  if (m_pCurPkt != nullptr && m_pCurPkt->transport == 1) {
    // Back on the connection the request came on.
    m_TcpLayer.Send(m_pCurPkt->connId, text.GetBuffer(), static_cast<int32_t>(text.GetLength()));
  } else {
    // To the sender: its source address, at the port its top Via names (its source port when
    // the Via names none, or asks for it with "rport").
    uint16_t port = msg->GetSrcPort();
    if (!msg->m_ViaList.IsEmpty()) {
      std::string host;
      uint16_t viaPort = 0;
      bool rport = false;
      if (SipViaSentBy(msg->m_ViaList.Front().GetBuffer(), host, &viaPort, &rport) && !rport && viaPort != 0) {
        port = viaPort;
      }
    }
    if (port == 0) port = htons(5060);
    const uint16_t local = msg->GetDstPort() != 0 ? msg->GetDstPort() : htons(m_BoundPort[0]);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = msg->GetSrcAddr();
    to.sin_port = port;
    SendDatagram(ServerSocketFor(local), text.GetBuffer(), static_cast<int32_t>(text.GetLength()), to);
  }
  if (SipTraceOn()) {
    std::string line = "<!!SipMan!!> Sending\r\n";
    line += text.GetBuffer();
    SipLog(line.c_str());
  }
  return 0;
}

int32_t CSipCallManager::PostEvent(CSipEvt* msg) {
  if (msg == nullptr) return 0;
  CAAutoLock g(this);
  // The call it names, by number: an event for a call that has gone is dropped, whatever may
  // since live at the same address.
  CSipCall* call = msg->m_pCall != nullptr ? KnownCall(msg->m_pCall, 0) : nullptr;
  m_EvtQueue.push_back({msg, call != nullptr ? call->m_Uid : 0});
  return 0;
}

void CSipCallManager::PostTransportFailure(CSipCall* call) {
  if (call == nullptr) return;
  {
    CAAutoLock g(this);
    m_FailedCalls.push_back(call->m_Uid);
  }
  m_bFailuresPending = true;
  WakeLoop();
}

void CSipCallManager::PostConnectionFailure(int32_t connection) {
  {
    CAAutoLock g(this);
    m_FailedConns.push_back(connection);
  }
  m_bFailuresPending = true;
  WakeLoop();
}

void CSipCallManager::WakeLoop() {
  // The queue's data event set without data: its waiter wakes, finds nothing and goes round.
  CAQueueSync* sync = m_PktQueue.GetSync();
  if (sync->Lock(INFINITE) != 0) return;
  sync->SetEmpty(false);
  sync->Unlock();
}

void CSipCallManager::FailTransports() {
  std::vector<int32_t> uids;
  std::vector<int32_t> conns;
  std::vector<CSipCall*> live;
  {
    CAAutoLock g(this);
    uids.swap(m_FailedCalls);
    conns.swap(m_FailedConns);
    if (!conns.empty()) live.assign(m_CallLst.begin(), m_CallLst.end());
  }
  // The calls sending on a connection that failed. Each is looked at under its lock: a send that
  // opened the connection has stored it by then.
  for (CSipCall* c : live) {
    CAAutoLock lock(c);
    if (std::find(conns.begin(), conns.end(), c->m_TcpSocket.load()) != conns.end()) uids.push_back(c->m_Uid);
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // Only this thread deletes calls: one found live stays valid here.
  for (int32_t uid : uids) {
    if (CSipCall* call = FindCall(uid)) FailPendingRequests(call);
  }
}

void CSipCallManager::FailPendingRequests(CSipCall* call) {
  struct Pending {
    int32_t method;
    uint32_t cseq;
  };
  std::vector<Pending> pending;
  CAString callId;
  CAString name;
  {
    CAAutoLock lock(call);
    // A UDP call's socket number may equal a connection's id: only TCP calls have connections.
    if (call->m_Transport != 1) return;
    const std::pair<CATimer*, int32_t> timers[] = {{call->m_pInviteTimer, SIP_EVT_INVITE},
                                                   {call->m_pByeTimer, SIP_EVT_BYE},
                                                   {call->m_pProbeTimer, SIP_EVT_OPTIONS},
                                                   {call->m_pInfoTimer, SIP_EVT_INFO},
                                                   {call->m_pRegisterTimer, SIP_EVT_REGISTER}};
    for (const auto& [timer, method] : timers) {
      if (const auto* t = dynamic_cast<const CSipReTransTimer*>(timer))
        pending.push_back({method, static_cast<uint32_t>(t->CSeq)});
    }
    callId = call->m_Call_ID;
    name = call->m_Name;
  }
  for (const Pending& p : pending) {
    if (call->IsDelPending()) break;
    SipLogF("%s: the transport failed, its %s (CSeq %u) is answered 503", name.GetBuffer(),
            SipEvtName(p.method), p.cseq);
    CSipRespEvt failed(503, p.method);
    failed.m_CSeq = p.cseq;
    failed.m_CallId = callId;
    failed.m_pCall = call;
    failed.m_bTransportError = 1;
    call->HandleEvent(&failed, this);
  }
  if (call->IsDelPending()) FreeCall(call);
}

int32_t CSipCallManager::PostBgRelease(CSipCall* call) {
  if (call == nullptr) return -1;
  auto* req = new sSipBgBaseReq;
  req->kind = 1;
  req->call = call;
  m_pBgThread->queue.Put(req, 30000);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Housekeeping

void CSipCallManager::DrainEvents() {
  for (;;) {
    QueuedEvent e;
    {
      CAAutoLock g(this);
      if (m_EvtQueue.empty()) return;
      e = m_EvtQueue.front();
      m_EvtQueue.pop_front();
    }
    if (e.uid != 0) RouteEventTo(e.msg, e.uid);
    delete e.msg;
  }
}

void CSipCallManager::PurgeCalls() {
  // Calls are deleted only here, on the message thread. A call that its owner app-locks, or that
  // a line event not yet deleted by its owner holds, waits without holding up the others. Freed
  // calls wait the same time in the order they were freed: the first that is not due yet ends
  // the round, so that a round looks at the calls it deletes and little further. A round deletes
  // at most kPurgeBatch calls: when many fall due together (an owner let all its calls go at
  // once) the next rounds take the rest, kPurgeBehindMs apart, with messages handled in between.
  std::vector<CSipCall*> due;
  {
    CAAutoLock g(this);
    m_PurgeBehind = false;
    for (CSipCall* c : m_DeadCallLst) {
      if (m_Freeing.count(c) != 0 || c->IsAppLocked() || c->IsHeldByEvents()) continue;
      if (!c->IsFreeTimeDue()) break;
      if (due.size() == kPurgeBatch) {
        m_PurgeBehind = true;
        break;
      }
      due.push_back(c);
    }
  }
  for (CSipCall* c : due) {
    {
      CAAutoLock g(this);
      if (m_Freeing.count(c) != 0 || c->IsAppLocked() || c->IsHeldByEvents()) continue;
      auto it = m_DeadByUid.find(c->m_Uid);
      if (it == m_DeadByUid.end() || *it->second != c) continue;
      m_DeadCallLst.erase(it->second);
      m_DeadByUid.erase(it);
      m_Known.erase(c);
    }
    if (SipTraceOn()) {
      char line[512];
      std::snprintf(line, sizeof line, "%s Delete Call (UId=%d) 0x%08" PRIXPTR, c->GetName(), c->m_Uid,
                    reinterpret_cast<uintptr_t>(c));
      c->Log(line);
    }
    delete c;
  }
  std::vector<CSipCall*> pending;
  {
    CAAutoLock g(this);
    for (CSipCall* c : m_CallLst) {
      if (!c->IsAppLocked() && c->IsDelPending()) pending.push_back(c);
    }
  }
  for (CSipCall* c : pending) FreeCall(c);
}

void CSipCallManager::PurgeDeadRecs() {
  CAAutoLock g(this);
  // Oldest first: the first that has not expired ends the round.
  while (!m_DeadRecLst.empty() && m_DeadRecLst.front()->IsExpired()) {
    CSipDeadCallRecord* r = m_DeadRecLst.front();
    if (SipTraceOn()) {
      SipLogF("Delete Call (CallId=%s remotetag=%s)", r->m_CallId.GetBuffer(), r->m_Tag.GetBuffer());
    }
    m_DeadRecIndex.erase(DeadKey(r->m_CallId, r->m_Tag));
    m_DeadRecLst.pop_front();
    delete r;
  }
}

void CSipCallManager::CheckCalls() {
  std::vector<CSipCall*> live;
  {
    CAAutoLock g(this);
    live.assign(m_CallLst.begin(), m_CallLst.end());
  }
  // Looked at without the manager lock (a call's expiry takes the call's lock); only this
  // thread deletes calls.
  std::vector<int32_t> kept;
  for (CSipCall* c : live) {
    if (c->IsExpired()) {
      c->MarkCallDestroyed();
      continue;
    }
    if (const int32_t id = KeptConnectionOf(c); id > 0) kept.push_back(id);
  }
  AddKeptConnections(kept);
  m_TcpLayer.SetKeptConnections(std::move(kept));
}

// The softphone build guards this step on its own, so that a fault in it costs neither the
// expiry checks nor the packets of this round.
void CSipCallManager::ClearDeadLists() {
  if (!SipIsSoftphoneBuild()) {
    PurgeCalls();
    PurgeDeadRecs();
    return;
  }
  try {
    PurgeCalls();
    PurgeDeadRecs();
  } catch (...) {
    SipLog("Exception when clearing dead lists.");
  }
}

// ---------------------------------------------------------------------------------------------
// Register mode

void CSipCallManager::LoadRegisterMode() {
  m_RegisterMode = 0;
  if (!SipIsSoftphoneBuild()) return;
  try {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SOFTWARE\\Norvane Zirozididereri, Inc.\\VexaWare\\Service Providers\\Selkar", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
      return;
    }
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExA(key, "RegisterMode", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value) {
      m_RegisterMode = value > 1 ? 1 : static_cast<int32_t>(value);
    }
    RegCloseKey(key);
  } catch (...) {
    platform::win::WriteDebugOutput("Exception in LoadPrackLevel");
  }
}

// ---------------------------------------------------------------------------------------------
// Synchronous operations

namespace {

void Pause(uint32_t ms) { platform::win::CurrentClock().SleepMs(ms); }

// The second server port (network order): where registrations and subscriptions are sent from.
uint16_t SecondPort(const CSipCallManager& man) {
  const uint16_t port = man.LocalPortOf(1);
  return htons(port != 0 ? port : 10060);
}

}  // namespace

int32_t CSipCallManager::ChkALive(sCallPacket* pkt, uint16_t localPort, uint32_t remoteAddr,
                                  uint16_t remotePort, int32_t) {
  CSipCallManager* man = g_pSipCallMan.load();
  if (man == nullptr) man = this;
  CSipCall* call = nullptr;
  if (man->AllocateCall(&call, nullptr) != 0 || call == nullptr) {
    SipLog("ChkALive: AllocateCall Failed!\n");
    return -1;
  }
  call->LockByApp();
  call->SetLocalPort(localPort);
  call->SetRemoteIp(remoteAddr);
  call->SetRemotePort(remotePort);
  call->ChkALive(pkt);
  Pause(25);
  bool alive = false;
  for (int i = 0; i < 20; ++i) {
    if (call->GetChkALiveResult() != 0) {
      alive = true;
      break;
    }
    Pause(100);
  }
  call->MarkCallDestroyed();
  call->UnlockByApp();
  return alive ? 0 : -1;
}

int32_t CSipCallManager::Register(sCallPacket* pkt, CSipCallParam* extra, sRegisterResult* out,
                                  platform::win::Event* stop) {
  if (pkt == nullptr) return -1;
  if (stop != nullptr && stop->IsSet()) return kRegisterStopped;
  CSipCallManager* man = g_pSipCallMan.load();
  if (man == nullptr) man = this;
  CNewCallParam param;
  param.flags = static_cast<uint8_t>((param.flags & ~CNewCallParam::kStdRegistrar) |
                                     (pkt->flags & sCallPacket::kStdRegistrar));
  CSipCall* call = nullptr;
  if (man->AllocateCall(&call, &param) != 0 || call == nullptr) {
    SipLog("Register: AllocateCall Failed!\n");
    return -1;
  }
  call->LockByApp();
  if ((pkt->flags & sCallPacket::kStdRegistrar) == 0) {
    call->SetRemoteIp(NetResolve(pkt->RemoteHost.GetBuffer()));
    call->SetRemotePort(htons(man->m_Settings.registrarPort));
    call->SetLocalPort(SecondPort(*man));
  }
  {
    CAAutoLock lock(call);
    call->m_bWaitRegister = 1;
  }
  // A packet with a password answers the registrar's challenge as its local user.
  if (!pkt->Password.IsEmpty()) {
    call->SetAuthInfo(pkt->LocalUser.IsEmpty() ? "guest" : pkt->LocalUser.GetBuffer(),
                      pkt->Password.GetBuffer());
  }
  call->Register(pkt, extra);
  // A pause of `ms`, cut short by the stop: true once stopped.
  auto stopped = [stop](uint32_t ms) {
    if (stop == nullptr) {
      Pause(ms);
      return false;
    }
    return stop->Wait(ms) == WAIT_OBJECT_0;
  };
  bool done = false;
  bool halted = stopped(25);
  // As long as the REGISTER is resent (10000 ms by default), in steps of a tenth of its resend
  // wait.
  const uint32_t step = std::max<uint32_t>(man->m_Settings.registerResendMs / 10, 1);
  for (int i = 0; !halted && i < 10 * CSipRegisterTimer::kLimit; ++i) {
    if (call->GetRegisterResult() != 0) {
      done = true;
      break;
    }
    // The registration ended without a result (challenged once too often): nothing more comes.
    if (call->IsDelPending()) break;
    halted = stopped(step);
  }
  if (done && out != nullptr) {
    CAAutoLock lock(call);
    if (CLineRespEvt* result = call->m_pResultEvt) {
      out->pHeaders = result->pHeaders;
      result->pHeaders = nullptr;
      out->status = result->status;
    }
  }
  call->MarkCallDestroyed();
  call->UnlockByApp();
  return done ? 0 : halted ? kRegisterStopped : -2;
}

int32_t CSipCallManager::SubScribe(sCallPacket* pkt, CSipCallParam* extra, int32_t) {
  CSipCallManager* man = g_pSipCallMan.load();
  if (man == nullptr) man = this;
  CSipCall* call = nullptr;
  if (man->AllocateCall(&call, nullptr) != 0 || call == nullptr) {
    SipLog("Register: AllocateCall Failed!\n");
    return -1;
  }
  call->LockByApp();
  call->SetLocalPort(SecondPort(*man));
  call->SetRemotePort(htons(10060));
  call->SubScribe(pkt, extra);
  Pause(25);
  bool done = false;
  for (int i = 0; i < 30; ++i) {
    if (call->GetSubscribeResult() != 0) {
      done = true;
      break;
    }
    Pause(100);
  }
  call->MarkCallDestroyed();
  call->UnlockByApp();
  return done ? 0 : -2;
}

// ---------------------------------------------------------------------------------------------
// The run loop

int32_t CSipCallManager::TakePacket(SipPacket** out, uint32_t waitMs) {
  SipPacket* pkt = m_PktQueue.Get(waitMs);
  if (pkt == nullptr) return -1;
  const int32_t left = m_PktQueue.GetCount();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int32_t sec = static_cast<int32_t>(now.tv_sec) - pkt->rxSec;
  int32_t ms = static_cast<int32_t>(now.tv_nsec / 1000000) - pkt->rxMs;
  if (ms < 0) {
    ms += 1000;
    sec -= 1;
  }
  std::snprintf(m_PktTrace, sizeof m_PktTrace,
                "SipCallMan (%d) recv %s data len = %d,org %s:(%d) dest (%d) after recv %d.%03d seconds",
                left, pkt->transport == 1 ? "TCP" : "UDP", static_cast<int>(pkt->text.size()),
                SipDottedAddr(pkt->peerAddr).c_str(), ntohs(pkt->peerPort), LocalPortOf(pkt->socketIndex),
                sec, ms);
  *out = pkt;
  return left;
}

namespace {

void AddName(std::vector<std::string>& names, const char* host) {
  if (host == nullptr || *host == '\0') return;
  uint32_t addr = 0;
  if (SipParseIpLiteral(host, &addr)) return;
  names.emplace_back(host);
}

// The host of a route entry, as the route head is resolved.
void AddRouteHost(std::vector<std::string>& names, const CAString& entry) {
  char host[CSipParser::kTokenSize];
  uint16_t port = 0;
  if (SipParseUri(entry.GetBuffer(), nullptr, 0, host, sizeof host, &port) != 0) return;
  if (char* semi = std::strchr(host, ';')) *semi = '\0';
  AddName(names, host);
}

}  // namespace

// The names a handler may resolve for the message: where answers go (its reply host and top Via),
// the ends of its Record-Route list (the head of the route set built from it), and the hosts of a
// monitoring request.
std::vector<std::string> CSipCallManager::PendingNames(CSipEvt* msg) {
  std::vector<std::string> names;
  AddName(names, msg->GetReplyHost());
  if (!msg->m_ViaList.IsEmpty()) {
    std::string host;
    if (SipViaSentBy(msg->m_ViaList.Front().GetBuffer(), host, nullptr, nullptr)) AddName(names, host.c_str());
  }
  if (!msg->m_RecordRoute.IsEmpty()) {
    AddRouteHost(names, msg->m_RecordRoute.Front());
    AddRouteHost(names, *std::prev(msg->m_RecordRoute.end()));
  }
  if (const SipHeaderList* extra = msg->GetExtraHeaders()) {
    for (const char* name : {"TargetIP", "OtherIP"}) {
      const char* v = extra->FindValue(name);
      if (v == nullptr) continue;
      const std::string value = v;
      AddName(names, value.substr(0, value.find(' ')).c_str());
    }
  }
  std::vector<std::string> pending;
  for (const std::string& n : names) {
    if (!SipResolveHostNoWait(n.c_str(), nullptr)) pending.push_back(n);
  }
  return pending;
}

bool CSipCallManager::IsParked(const CAString& callId) const {
  for (const ParkedPacket& p : m_Parked) {
    if (p.callId == callId.GetBuffer()) return true;
  }
  return false;
}

void CSipCallManager::HandlePacket(SipPacket* pkt, bool resumed) {
  m_pCurPkt = pkt;
  m_CurPeerAddr = pkt->peerAddr;
  CSipEvt* msg = g_pSipParser != nullptr ? g_pSipParser->Parse(pkt->text.c_str()) : nullptr;
  if (msg == nullptr) {
    if (SipTraceOn()) {
      SipLog("Parse failed.. Receving...");
      SipLog(pkt->text.c_str());
    }
    m_pCurPkt = nullptr;
    delete pkt;
    return;
  }
  // Only SIP counts as traffic that keeps a TCP connection's place.
  if (pkt->transport == 1 && !resumed) m_TcpLayer.NoteMessage(pkt->connId);
  // The message's call, and its From, To and Contact (from the call when it knows them).
  msg->ResolveAddressHeaders();
  msg->SetSrcAddr(pkt->peerAddr);
  msg->SetSrcPort(pkt->peerPort);
  msg->SetDstPort(htons(LocalPortOf(pkt->socketIndex)));
  if (!resumed) {
    // A host name that is not known yet is looked up in the background; the message waits for
    // it (at most the resolver's deadline), and so do the later messages of its Call-ID, so that
    // the message thread never waits on a name server.
    std::vector<std::string> names = PendingNames(msg);
    if (!names.empty() || IsParked(msg->m_CallId)) {
      m_Parked.push_back({pkt, msg->m_CallId.GetBuffer(), platform::win::CurrentClock().NowMs() + SipResolveDeadline(),
                          std::move(names)});
      delete msg;
      m_pCurPkt = nullptr;
      return;
    }
  }
  RouteEvent(msg);
  delete msg;
  m_pCurPkt = nullptr;
  delete pkt;
}

void CSipCallManager::ResumeParked() {
  if (m_Parked.empty()) return;
  const uint64_t now = platform::win::CurrentClock().NowMs();
  std::unordered_set<std::string> waiting;  // Call-IDs with an earlier message still parked
  for (auto it = m_Parked.begin(); it != m_Parked.end();) {
    bool ready = waiting.count(it->callId) == 0;
    if (ready && now < it->untilMs) {
      for (const std::string& n : it->names) {
        if (!SipResolveHostNoWait(n.c_str(), nullptr)) ready = false;
      }
    }
    if (!ready) {
      waiting.insert(it->callId);
      ++it;
      continue;
    }
    SipPacket* pkt = it->pkt;
    it = m_Parked.erase(it);
    HandlePacket(pkt, true);
  }
}

void CSipCallManager::run() {
  // Host names are never waited for on this thread.
  SipSetResolveNoWait(true);
  m_CurPeerAddr = 0;
  if (m_SipHostAddr.load() == 0) m_LocalAddr = NetResolve(NetGetLocalIpStr());
  uint32_t last = GetTick();
  uint32_t lastPurge = last;
  m_bExited = false;
  while (!m_bStop) {
    try {
      if (static_cast<uint32_t>(GetTick() - last) > kHousekeepingMs) {
        if (m_bStop) break;
        DrainEvents();
        ClearDeadLists();
        CheckCalls();
        last = GetTick();
        lastPurge = last;
      } else if (static_cast<uint32_t>(GetTick() - lastPurge) >= PurgeInterval()) {
        // Between the rounds the calls due are deleted in smaller batches: a second's worth at
        // once would hold the messages behind it for as long as the deletes take.
        ClearDeadLists();
        lastPurge = GetTick();
      }
      if (m_bStop) break;
      if (m_bFailuresPending.exchange(false)) FailTransports();
      ResumeParked();
      // The packet loop; left when the queue is empty, and at least once a second so that
      // time-outs and frees run under sustained traffic too.
      for (;;) {
        SipPacket* pkt = nullptr;
        const int32_t rc = TakePacket(&pkt, m_Parked.empty() ? kTakeWaitMs : kParkedWaitMs);
        if (rc < 0 || pkt == nullptr) break;
        if (m_bStop) {
          delete pkt;
          break;
        }
        HandlePacket(pkt);
        if (rc == 0 || static_cast<uint32_t>(GetTick() - last) >= kHousekeepingMs ||
            static_cast<uint32_t>(GetTick() - lastPurge) >= PurgeInterval())
          break;
      }
    } catch (...) {
      m_pCurPkt = nullptr;
      SipLog("RTMain: exception while handling a message");
    }
  }
  m_bExited = true;
  DebugPrintf("CSipCallManager::run() exit!\n");
}

// ---------------------------------------------------------------------------------------------
// Addresses and transports

void CSipCallManager::SetSipHostAddr(uint32_t addr) {
  m_SipHostAddr = addr;
  m_SipHostText[0] = 0;
  if (addr != 0) {
    m_LocalAddr = addr;
    std::snprintf(m_SipHostText, sizeof m_SipHostText, "%s", SipDottedAddr(addr).c_str());
  }
}

// The own address: the SIP host address when one is set; else the address the server sockets
// are bound to, the only one they send from; else the one the route toward the peer leaves by.
uint32_t CSipCallManager::GetLocalAddrFor(uint32_t remote) {
  const uint32_t host = m_SipHostAddr.load();
  if (host != 0) return host;
  return m_Settings.bindAddr != 0 ? m_Settings.bindAddr : NetGetLocalAddrFor(remote);
}

const char* CSipCallManager::GetLocalIpFor(const char* destHost, std::string& buf) {
  if (m_SipHostAddr.load() != 0) {
    buf = m_SipHostText;
  } else if (m_Settings.bindAddr != 0) {
    buf = SipDottedAddr(m_Settings.bindAddr);
  } else {
    buf = NetGetLocalIpStrFor(destHost);
  }
  return buf.c_str();
}

uint16_t CSipCallManager::LocalPortOf(int32_t socketIndex) const {
  if (socketIndex == 0 || socketIndex == 1) return m_BoundPort[socketIndex];
  return 0;
}

SOCKET CSipCallManager::ServerSocketFor(uint16_t localPortNet) const {
  return ntohs(localPortNet) == m_BoundPort[1] ? m_Sock[1] : m_Sock[0];
}

int32_t CSipCallManager::OpenCallTransport(CSipCall* call, const sockaddr* peer) {
  if (call->m_Transport == 1) {
    // A connection of the call that is still open is used again rather than opened anew.
    const int32_t id = call->m_TcpSocket;
    if (m_TcpLayer.IsOpen(id)) return id;
    // A caller that holds the call's lock does not wait for the connect: another thread could
    // be waiting on the call meanwhile. What the call sends waits until the connection is up.
    const bool locked = call->GetOwnerThreadId() == GetCurrentThreadId();
    return locked ? m_TcpLayer.AddConnectionAsync(peer) : m_TcpLayer.AddConnection(peer);
  }
  const SOCKET s = ServerSocketFor(call->m_LocalPort);
  return s == INVALID_SOCKET ? -1 : static_cast<int32_t>(s);
}

int32_t CSipCallManager::CloseCallTransport(CSipCall* call) {
  // Only a connection the stack opened goes with its call. One a peer opened is the peer's: its
  // registration and its other calls use it too; it stays until the peer closes it, it is idle
  // for the idle time, or it makes room for another.
  const int32_t id = call->m_TcpSocket;
  if (call->m_Transport == 1 && id > 0 && !m_TcpLayer.IsAccepted(id)) return m_TcpLayer.RemoveConnection(id);
  return 0;
}

int32_t CSipCallManager::SendForCall(CSipCall* call, const char* text, int32_t len, const sockaddr_in& dest) {
  if (call->m_Transport == 1) {
    // A call whose connection has gone sends on a new one to where the message goes: a request to
    // the dialog's next hop, a response to its request's Via. The bytes are handed to the
    // connection's receiver when the socket cannot take them at once (or the connect is still
    // under way): the send never blocks the call's lock.
    // A send that fails, or a connect that cannot even begin, fails what the call waits for at
    // once, as a connect that fails later does (PostConnectionFailure).
    int32_t id = call->m_TcpSocket;
    if (!m_TcpLayer.IsOpen(id)) {
      const uint32_t to = dest.sin_addr.s_addr;
      id = to == 0 || to == kSipAddrNone || dest.sin_port == 0
               ? -1
               : OpenCallTransport(call, reinterpret_cast<const sockaddr*>(&dest));
      if (id < 0) {
        PostTransportFailure(call);
        return -1;
      }
      call->m_TcpSocket = id;
    }
    const int32_t sent = m_TcpLayer.Send(id, text, len);
    if (sent < 0) PostTransportFailure(call);
    return sent;
  }
  return SendDatagram(ServerSocketFor(call->m_LocalPort), text, len, dest);
}

// ---------------------------------------------------------------------------------------------
// Dump

void CSipCallManager::Dump() {
  CAAutoLock g(this);
  char line[128];
  std::snprintf(line, sizeof line, "The m_CallLst size is %d,m_DeadCallLst size is %d\n",
                static_cast<int>(m_CallLst.size()), static_cast<int>(m_DeadCallLst.size()));
  SipDumpLog(line);
  SipDumpLog("For m_CallLst....\n");
  for (CSipCall* c : m_CallLst) {
    SipDumpLog("------------------------------\n");
    c->Dump();
  }
  SipDumpLog("*********************************************\n");
  SipDumpLog("For m_DeadCallLst....\n");
  for (CSipCall* c : m_DeadCallLst) {
    SipDumpLog("------------------------------\n");
    c->Dump();
  }
  SipDumpLog("**********************************************\n");
  SipDumpLog("For Packets in Queue....\n");
  m_PktQueue.Dump();
}
