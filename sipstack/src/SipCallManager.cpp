#include "SipCallManager.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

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

std::atomic<CSipCallManager*> g_pSipCallMan{nullptr};

namespace {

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
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  LoadRegisterMode();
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
  if (m_bOwnTimerLib) UninitATimerLib();
  for (CSipDeadCallRecord* r : m_DeadRecLst) delete r;
  m_DeadRecLst.clear();
  for (CSipEvt* e : m_EvtQueue) delete e;
  m_EvtQueue.clear();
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
void CSipCallManager::DeleteCallNow(CSipCall* call) {
  CATimer* timers[] = {call->m_pInviteTimer, call->m_pAnswerCallTimer, call->m_pConfirmModifyTimer,
                       call->m_pByeTimer,    call->m_pInfoTimer,       call->m_pSubscriptionTimer,
                       call->m_pNotifyTimer, call->m_pRegisterTimer,   call->m_pCancelTimer};
  call->CancelAllTimers();
  if (CATimerMan* man = g_pTimerMan.load()) {
    for (CATimer* t : timers) {
      if (t != nullptr) man->WaitWhileFiring(t);
    }
  }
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
    for (CSipCall* c : m_CallLst) DeleteCallNow(c);
    m_CallLst.clear();
  }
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
  call->m_Uid = NextUid();
  m_CallLst.push_back(call);
  if (SipTraceOn()) {
    char line[64];
    std::snprintf(line, sizeof line, "AllocateCall (UId=%d)", call->m_Uid);
    call->Log(line);
  }
  return 0;
}

int32_t CSipCallManager::FreeCall(CSipCall* call) {
  CAAutoLock g(this);
  if (call == nullptr) return -1;
  auto it = m_CallLst.begin();
  while (it != m_CallLst.end() && (*it)->m_Uid != call->m_Uid) ++it;
  if (it == m_CallLst.end()) return -1;
  call = *it;
  if (SipTraceOn()) {
    char line[512];
    std::snprintf(line, sizeof line, "%s FreeCall (UId=%d), mark it as deleted pending..",
                  call->m_Name.GetBuffer(), call->m_Uid);
    call->Log(line);
  }
  call->CancelAllTimers();
  call->SetFreeTime(kFreeDelayMs);
  m_DeadCallLst.push_back(call);
  if (call->m_Expires == -1 && call->m_RegExpires == -1 && call->m_bIncomingRegister == 0 &&
      call->m_bIncomingSubscribe == 0) {
    auto* rec = new CSipDeadCallRecord;
    CAString id, tag;
    call->GetCallId(id);
    call->GetRemoteTag(tag);
    rec->SetCallId(id);
    rec->SetRemoteTag(tag);
    m_DeadRecLst.push_back(rec);
  }
  {
    CAAutoLock s(&m_StackLock);
    call->m_bDelPending = 1;
  }
  m_CallLst.erase(it);
  return 0;
}

CSipCall* CSipCallManager::FindCall(int32_t uid) {
  CAAutoLock g(this);
  for (CSipCall* c : m_CallLst) {
    if (c->m_Uid == uid) return c;
  }
  return nullptr;
}

CSipCall* CSipCallManager::FindDeadCall(int32_t uid) {
  CAAutoLock g(this);
  for (CSipCall* c : m_DeadCallLst) {
    if (c->m_Uid == uid && c->IsAppLocked()) return c;
  }
  return nullptr;
}

size_t CSipCallManager::LiveCallCount() {
  CAAutoLock g(this);
  return m_CallLst.size();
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
  // Owner threads fix a call's identifiers (PlaceCall, Register ...) under the call's lock while
  // the call is already listed, so each call is read under its lock. The order manager lock,
  // then call lock, is the one FreeCall keeps too.
  CAAutoLock g(this);
  for (CSipCall* c : m_CallLst) {
    CAAutoLock cl(c);
    if (msg->BelongsToCall(c)) return c;
  }
  // A response without a From tag (the answer to a keep-alive probe or to a SUBSCRIBE sent
  // before the local tag was fixed) belongs to the call of its Call-ID whose local tag is unset.
  const bool request = msg->m_EvtCode >= SIP_EVT_INVITE && msg->m_EvtCode <= SIP_EVT_NOTIFY;
  if (!request && msg->m_EvtCode != SIP_EVT_TIME_OUT && msg->m_FromTag.IsEmpty()) {
    for (CSipCall* c : m_CallLst) {
      CAAutoLock cl(c);
      if (!c->LinkLocalTagSet() && msg->m_CallId == c->LinkCallId()) return c;
    }
  }
  return nullptr;
}

int32_t CSipCallManager::RouteEvent(CSipEvt* msg) {
  if (msg == nullptr) return 0;
  CSipCall* call = nullptr;
  if (msg->m_pCall != nullptr) {
    // An internal event names its call; it is only taken while the call is still known here.
    auto* named = dynamic_cast<CSipCall*>(msg->m_pCall);
    CAAutoLock g(this);
    for (CSipCall* c : m_CallLst) {
      if (c == named) call = c;
    }
    for (CSipCall* c : m_DeadCallLst) {
      if (c == named) call = c;
    }
  }
  if (call == nullptr) call = MatchCall(msg);
  CSipDeadCallRecord* dead = nullptr;
  if (call == nullptr) {
    CAAutoLock g(this);
    for (CSipDeadCallRecord* r : m_DeadRecLst) {
      if (msg->MatchesDeadCall(r)) {
        dead = r;
        break;
      }
    }
  }
  const int32_t code = msg->m_EvtCode;
  if (call == nullptr && dead == nullptr && MakesNewCall(code)) {
    CNewCallParam param;
    param.flags &= static_cast<uint8_t>(~CNewCallParam::kOutgoing);
    param.pMsg = msg;
    if (AllocateCall(&call, &param) != 0 || call == nullptr) {
      SipLog("Allocated Call Failed!");
      return 0;
    }
    if (msg->GetDstPort() != 0) call->SetLocalPort(msg->GetDstPort());
    if (m_pCurPkt != nullptr) {
      call->m_Transport = m_pCurPkt->transport;
      call->m_TcpSocket = m_pCurPkt->socket;
    } else {
      call->m_Transport = 0;
      call->m_TcpSocket = ServerSocketFor(msg->GetDstPort());
    }
    call->m_bLoopbackMaster = msg->m_LoopbackMaster != 0 ? 0 : 1;
  }
  if (SipTraceOn()) {
    std::string text = m_PktTrace;
    text += "\r\n";
    if (m_pCurPkt != nullptr) text += m_pCurPkt->text.GetBuffer();
    char line[512];
    if (call != nullptr) {
      if (code != SIP_EVT_TIME_OUT) call->Log(text.c_str());
      std::snprintf(line, sizeof line, "%s Recv Evt=%s (%d) under %s(%d)", call->m_Name.GetBuffer(),
                    SipEvtName(code), code, SipStateName(call->GetState()), call->GetState());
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
    return 0;
  }
  if (call != nullptr) {
    int32_t r;
    {
      CAAutoLock held(call);
      r = call->HandleEvent(msg, this);
    }
    if (call->IsDelPending()) FreeCall(call);
    return r;
  }
  SendStatelessReject(msg);
  return 0;
}

int32_t CSipCallManager::SendDatagram(SOCKET s, const char* text, int32_t len, const sockaddr_in& dest) {
  if (s == INVALID_SOCKET) return -1;
  return static_cast<int32_t>(
      sendto(s, text, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest));
}

int32_t CSipCallManager::SendStatelessReject(CSipEvt* msg) {
  CAAutoLock g(this);
  const int32_t code = msg->m_EvtCode;
  // An ACK is never answered; neither are SUBSCRIBE, NOTIFY, responses and internal events.
  if (code < SIP_EVT_INVITE || code > SIP_EVT_INFO || code == SIP_EVT_ACK) return 0;
  CSipRespEvt resp(400, code);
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
  const uint16_t port = msg->GetDstPort() != 0 ? msg->GetDstPort() : htons(m_BoundPort[0]);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = msg->GetSrcAddr();
  to.sin_port = port;
  SendDatagram(ServerSocketFor(port), text.GetBuffer(), static_cast<int32_t>(text.GetLength()), to);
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
  m_EvtQueue.push_back(msg);
  return 0;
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
    CSipEvt* msg;
    {
      CAAutoLock g(this);
      if (m_EvtQueue.empty()) return;
      msg = m_EvtQueue.front();
      m_EvtQueue.pop_front();
    }
    RouteEvent(msg);
    delete msg;
  }
}

void CSipCallManager::PurgeCalls() {
  CAAutoLock g(this);
  for (auto it = m_DeadCallLst.begin(); it != m_DeadCallLst.end();) {
    CSipCall* c = *it;
    if (!c->IsAppLocked() && c->IsFreeTimeDue()) {
      if (SipTraceOn()) {
        char line[512];
        std::snprintf(line, sizeof line, "%s Delete Call (UId=%d) 0x%08" PRIXPTR, c->m_Name.GetBuffer(),
                      c->m_Uid, reinterpret_cast<uintptr_t>(c));
        c->Log(line);
      }
      it = m_DeadCallLst.erase(it);
      delete c;
    } else {
      ++it;
    }
  }
  std::list<CSipCall*> pending;
  for (CSipCall* c : m_CallLst) {
    if (!c->IsAppLocked() && c->IsDelPending()) pending.push_back(c);
  }
  for (CSipCall* c : pending) FreeCall(c);
}

void CSipCallManager::PurgeDeadRecs() {
  CAAutoLock g(this);
  for (auto it = m_DeadRecLst.begin(); it != m_DeadRecLst.end();) {
    CSipDeadCallRecord* r = *it;
    if (r->IsExpired()) {
      if (SipTraceOn()) {
        SipLogF("Delete Call (CallId=%s remotetag=%s)", r->m_CallId.GetBuffer(), r->m_Tag.GetBuffer());
      }
      it = m_DeadRecLst.erase(it);
      delete r;
    } else {
      ++it;
    }
  }
}

void CSipCallManager::CheckCalls() {
  CAAutoLock g(this);
  std::list<CSipCall*> due;
  for (CSipCall* c : m_CallLst) {
    if (c->IsExpired()) due.push_back(c);
  }
  for (CSipCall* c : due) c->MarkCallDestroyed();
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

int32_t CSipCallManager::Register(sCallPacket* pkt, CSipCallParam* extra, sRegisterResult* out) {
  if (pkt == nullptr) return -1;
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
    call->SetRemotePort(htons(10060));
    call->SetLocalPort(SecondPort(*man));
  }
  {
    CAAutoLock lock(call);
    call->m_bWaitRegister = 1;
  }
  call->Register(pkt, extra);
  Pause(25);
  bool done = false;
  for (int i = 0; i < 100; ++i) {
    if (call->GetRegisterResult() != 0) {
      done = true;
      break;
    }
    Pause(100);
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
  return done ? 0 : -2;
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

int32_t CSipCallManager::TakePacket(SipPacket** out) {
  SipPacket* pkt = m_PktQueue.Get(kTakeWaitMs);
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
                left, pkt->transport == 1 ? "TCP" : "UDP", static_cast<int>(pkt->text.GetLength()),
                SipDottedAddr(pkt->peerAddr).c_str(), ntohs(pkt->peerPort), LocalPortOf(pkt->socketIndex),
                sec, ms);
  *out = pkt;
  return left;
}

void CSipCallManager::HandlePacket(SipPacket* pkt) {
  m_pCurPkt = pkt;
  m_CurPeerAddr = pkt->peerAddr;
  CSipEvt* msg = g_pSipParser != nullptr ? g_pSipParser->Parse(pkt->text.GetBuffer()) : nullptr;
  if (msg == nullptr) {
    if (SipTraceOn()) {
      SipLog("Parse failed.. Receving...");
      SipLog(pkt->text.GetBuffer());
    }
  } else {
    msg->SetSrcAddr(pkt->peerAddr);
    msg->SetSrcPort(pkt->peerPort);
    msg->SetDstPort(htons(LocalPortOf(pkt->socketIndex)));
    RouteEvent(msg);
    delete msg;
  }
  m_pCurPkt = nullptr;
  delete pkt;
}

void CSipCallManager::run() {
  m_CurPeerAddr = 0;
  if (m_SipHostAddr.load() == 0) m_LocalAddr = NetResolve(NetGetLocalIpStr());
  uint32_t last = GetTick();
  m_bExited = false;
  while (!m_bStop) {
    try {
      if (static_cast<uint32_t>(GetTick() - last) > kHousekeepingMs) {
        if (m_bStop) break;
        DrainEvents();
        ClearDeadLists();
        CheckCalls();
        last = GetTick();
      }
      if (m_bStop) break;
      // The packet loop; left when the queue is empty, and at least once a second so that
      // time-outs and frees run under sustained traffic too.
      for (;;) {
        SipPacket* pkt = nullptr;
        const int32_t rc = TakePacket(&pkt);
        if (rc < 0 || pkt == nullptr) break;
        if (m_bStop) {
          delete pkt;
          break;
        }
        HandlePacket(pkt);
        if (rc == 0 || static_cast<uint32_t>(GetTick() - last) >= kHousekeepingMs) break;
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

uint32_t CSipCallManager::GetLocalAddrFor(uint32_t remote) {
  const uint32_t host = m_SipHostAddr.load();
  return host != 0 ? host : NetGetLocalAddrFor(remote);
}

const char* CSipCallManager::GetLocalIpFor(const char* destHost, std::string& buf) {
  if (m_SipHostAddr.load() != 0) {
    buf = m_SipHostText;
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

SOCKET CSipCallManager::OpenCallTransport(CSipCall* call, const sockaddr* peer) {
  if (call->m_Transport == 1) {
    // A connection of the call that is still open is used again rather than opened anew.
    if (call->m_TcpSocket != INVALID_SOCKET) return call->m_TcpSocket;
    return m_TcpLayer.AddConnection(peer);
  }
  return ServerSocketFor(call->m_LocalPort);
}

int32_t CSipCallManager::CloseCallTransport(CSipCall* call) {
  if (call->m_Transport == 1 && call->m_TcpSocket != INVALID_SOCKET)
    return m_TcpLayer.RemoveConnection(call->m_TcpSocket);
  return 0;
}

int32_t CSipCallManager::SendForCall(CSipCall* call, const char* text, int32_t len, const sockaddr_in& dest) {
  if (call->m_Transport == 1) return CSipTCPLayer::SendAll(call->m_TcpSocket, text, len);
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
