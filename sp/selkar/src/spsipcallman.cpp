/*
 * Builds and holds the process's single SIP call manager and picks the call class that handles
 * each new SIP call. CreateSPSipCallMan builds the manager once under g_manMu, with ports,
 * buffers, timeouts and the call limit taken from VX_SELKAR_* environment variables. It drops the
 * manager again if the ports cannot be opened, and each call reapplies the route-set flag and the
 * call limit. CreateCall chooses by the call's direction, the provider's call kind and the first
 * SIP message. Dump sends the manager's dump lines to a file while it runs, and SpStopSipStack
 * tears the stack down.
 */
#include "spsipcallman.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "AAssert.h"
#include "ATimer.h"
#include "LineEvt.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "platform/win/int_text.h"
#include "spbgthread.h"
#include "spcalls.h"
#include "splog.h"
#include "sppaths.h"
#include "spsettings.h"
#include "sptables.h"

namespace {

constexpr uint32_t kTcpReceivers = 4;
constexpr uint32_t kAllowInviteAckByeCancel = 31;

std::mutex g_manMu;  // making and stopping the manager
std::atomic<CSPSipCallMan*> g_man{nullptr};

// The call dump's file: open only while a dump runs.
std::mutex g_dumpMu;
FILE* g_dumpFile = nullptr;

// Lines that arrive while no dump file is open are dropped. The result is always 0.
int32_t DumpLine(const char* line) {
  std::lock_guard<std::mutex> g(g_dumpMu);
  if (g_dumpFile != nullptr && line != nullptr) std::fputs(line, g_dumpFile);
  return 0;
}

// Leaves the port unchanged when the variable is missing, not an integer, or outside 0 to 65535.
void PortFromEnv(const char* name, uint16_t& port) {
  const char* text = std::getenv(name);
  int32_t value = 0;
  if (text != nullptr && platform::win::ParseInt32(text, value) == platform::win::IntParse::kOk && value >= 0 &&
      value <= 65535)
    port = static_cast<uint16_t>(value);
}

// A count of `unit` from the environment, within the 32-bit range.
void CountFromEnv(const char* name, uint32_t unit, uint32_t& out) {
  const char* text = std::getenv(name);
  int32_t value = 0;
  // The product is checked in 64 bits. VX_SELKAR_TCP_IDLE_SECONDS=5000000 would give 5000000000
  // ms, above UINT32_MAX, so the default stays.
  if (text != nullptr && platform::win::ParseInt32(text, value) == platform::win::IntParse::kOk &&
      value >= 0 && static_cast<uint64_t>(value) * unit <= UINT32_MAX)
    out = static_cast<uint32_t>(value) * unit;
}

}  // namespace

// Starts from SipServerSettings' defaults; each variable that is absent or rejected leaves its
// field unchanged.
SipServerSettings SpSipServerSettings() {
  SipServerSettings s;
  PortFromEnv("VX_SELKAR_SIP_PORT", s.port0);
  PortFromEnv("VX_SELKAR_SIP_PORT2", s.port1);
  CountFromEnv("VX_SELKAR_UDP_BUFFER_BYTES", 1, s.udpBufferBytes);
  CountFromEnv("VX_SELKAR_TCP_IDLE_SECONDS", 1000, s.tcpIdleMs);
  CountFromEnv("VX_SELKAR_TCP_MESSAGE_SECONDS", 1000, s.tcpMessageMs);
  CountFromEnv("VX_SELKAR_MAX_CALLS", 1, s.maxLiveCalls);
  const char* addr = std::getenv("VX_SELKAR_SIP_ADDR");
  in_addr a{};
  // Only a dotted IPv4 address is taken, and it is stored in network byte order as inet_pton gives
  // it. Anything else keeps the default bindAddr.
  if (addr != nullptr && addr[0] != '\0' && inet_pton(AF_INET, addr, &a) == 1) s.bindAddr = a.s_addr;
  return s;
}

// ---- CSPSipCallMan ----

CSPSipCallMan::CSPSipCallMan(const SipServerSettings& settings) : CSipCallManager(settings) {}

CSPSipCallMan::~CSPSipCallMan() { Shutdown(); }

// A parameter that is not a CNewCallParam gets a plain CSPSipCall with no parameter. Outgoing
// calls choose by CSPNewCallParam's kind, which counts as 0 for other parameter types. Incoming
// calls choose by the event code of their first message, and any other code or no message gives
// CSPSipCall. A failed allocation yields null.
CSipCall* CSPSipCallMan::CreateCall(CCallParam* param) {
  auto* p = dynamic_cast<CNewCallParam*>(param);
  if (p == nullptr) return new (std::nothrow) CSPSipCall(nullptr);
  if ((p->flags & CNewCallParam::kOutgoing) != 0) {
    const auto* sp = dynamic_cast<CSPNewCallParam*>(p);
    const int32_t kind = sp != nullptr ? sp->kind : 0;
    if (kind == CSPNewCallParam::kInfoCall) return new (std::nothrow) CSPInfoCall(p);
    if (kind == CSPNewCallParam::kPstnRegCall) return new (std::nothrow) CSPPstnRegCall(p);
    return new (std::nothrow) CSPSipCall(p);
  }
  if (p->pMsg == nullptr) return new (std::nothrow) CSPSipCall(p);
  switch (p->pMsg->m_EvtCode) {
    case SIP_EVT_OPTIONS:
      return new (std::nothrow) CSPOptionsCall(p);
    case SIP_EVT_REGISTER:
      return new (std::nothrow) CSPRegisterCall(p);
    case SIP_EVT_SUBSCRIBE:
      return new (std::nothrow) CSPNotifierCall(p);
    default:
      return new (std::nothrow) CSPSipCall(p);
  }
}

// The file is opened under g_dumpMu before the hook is set and closed under it afterwards, so
// DumpLine never writes to a closed file. When the path cannot be mapped or opened, the dump still
// runs and its lines are dropped.
void CSPSipCallMan::Dump() {
  const std::string path = SpPath(std::string(kSpLogFolder) + "SIPCallDump.txt");
  {
    std::lock_guard<std::mutex> g(g_dumpMu);
    g_dumpFile = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
  }
  SetSipDumpHook(DumpLine);
  CSipCallManager::Dump();
  std::lock_guard<std::mutex> g(g_dumpMu);
  if (g_dumpFile != nullptr) std::fclose(g_dumpFile);
  g_dumpFile = nullptr;
}

void CSPSipCallMan::AddKeptConnections(std::vector<int32_t>& ids) { SipExtChanTbl().AddConnections(ids); }

// ---- CSPOptionsCall ----

CSPOptionsCall::CSPOptionsCall(CNewCallParam* param) : CASipCall(param) { SetLogHook(SpPstnLogHook); }

CSPOptionsCall::~CSPOptionsCall() = default;

// Each event is deleted here after it is handled, so the caller gives up ownership. An OPTIONS
// request gets a 200 that lists kAllowInviteAckByeCancel as the allowed methods, and the call is
// then marked destroyed. A call-present event asserts.
void CSPOptionsCall::OnLineEvtNotify(CLineEvt* evt) {
  if (evt == nullptr) return;
  switch (evt->code) {
    case EV_CALL_PRESENT:
      SpPstnLog("COptionsCall EV_CALL_PRESENT Err!! ..\n");
      AAssert("COptionsCall EV_CALL_PRESENT");
      break;
    case EV_CONNECT:
      SpPstnLog("COptionsCall EV_CONNECT:\n");
      break;
    case EV_CALL_TERMINATE:
      SpPstnLog("COptionsCall EV_CALL_TERMINATE\n");
      MarkCallDestroyed();
      break;
    case EV_OPTIONS:
      SpPstnLog("COptionsCall EV_EV_OPTIONS\n");
      SetAllowMethods(kAllowInviteAckByeCancel);
      RespondInfo(200, SIP_EVT_OPTIONS, nullptr);
      MarkCallDestroyed();
      break;
    default:
      SpPstnLog("COptionsCall unknown event! %d\n", evt->code);
      break;
  }
  delete evt;
}

// ---- Process-wide manager ----

CSPSipCallMan* CreateSPSipCallMan(std::string* error) {
  // The lock keeps two concurrent starts from both building a manager.
  std::lock_guard<std::mutex> g(g_manMu);
  CSPSipCallMan* man = g_man.load();
  if (man == nullptr) {
    const SipServerSettings settings = SpSipServerSettings();
    man = new CSPSipCallMan(settings);
    man->SetTcpThreadPool(kTcpReceivers);
    const int32_t rc = man->Init();
    if (rc != 0 || !man->TcpLayer().IsRunning()) {
      // Its ports are taken (or not ours): the stack goes, so that a later start tries anew.
      char text[200];
      // text holds at most 199 characters; snprintf cuts a longer message.
      std::snprintf(text, sizeof text, "the SIP ports %u (UDP and TCP) and %u (UDP) on %s cannot be opened",
                    static_cast<unsigned>(settings.port0), static_cast<unsigned>(settings.port1),
                    settings.bindAddr != 0 ? SipDottedAddr(settings.bindAddr).c_str() : "all addresses");
      SpLog("SP: %s (rc=%d)", text, rc);
      SpErrorLog("SP: %s", text);
      if (error != nullptr) *error = text;
      delete man;
      return nullptr;
    }
    g_man.store(man);
  }
  // This runs for an existing manager too, so each call picks up the current setting. A limit of 0
  // below means unset and gives the manager's default.
  man->SetStdRouteSet(ReadEnableStdRouteSet() != 0);
  // The size of the call table, read again with each control.
  const uint32_t most = SpSipServerSettings().maxLiveCalls;
  man->SetMaxLiveCalls(most != 0 ? most : CSipCallManager::kDefaultMaxLiveCalls);
  return man;
}

CSPSipCallMan* GetSPSipCallMan() { return g_man.load(); }

// The background thread stops before the manager is deleted, and the timer library is shut down
// last. exchange clears g_man first, so a second call finds it null and deletes nothing.
void SpStopSipStack() {
  std::lock_guard<std::mutex> g(g_manMu);
  SpStopBgThread();
  delete g_man.exchange(nullptr);
  UninitATimerLib();
}
