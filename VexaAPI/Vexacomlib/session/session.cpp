// The session: logon, Dispose, the service objects, connection recovery and the switch of
// real-time monitoring to TCP.
#include "session/session.h"
#include "voicemail/vm_manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "access.h"
#include "events/event_processor.h"
#include "link_protocol.h"
#include "link_switches.h"
#include "objects/apc_objects.h"
#include "objects/call_control.h"
#include "objects/info_objects.h"
#include "objects/line_objects.h"
#include "objects/routing_request.h"
#include "platform/com/apartment.h"
#include "platform/win/clock.h"
#include "platform/win/win32.h"
#include "rtm/rtm_events.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr HRESULT kPbxServiceOnThisComputer = static_cast<HRESULT>(0x8004B48Au);
constexpr HRESULT kInternalError = static_cast<HRESULT>(0x8004A00Du);
constexpr HRESULT kNoSuchService = static_cast<HRESULT>(0x8004A008u);
constexpr HRESULT kNoPrivilege = static_cast<HRESULT>(0x8004A009u);
constexpr HRESULT kReleaseTooOld = static_cast<HRESULT>(0x8004ACF1u);
// The results of RetryConnRecover and ProbeOnce: the connection is still lost, or the server
// answered again.
constexpr int32_t kCommunicationLost = 1001;
constexpr int32_t kCommunicationBack = 1002;

// Process-wide counters: g_sequence feeds NextSequenceId, and g_clientHandle feeds each new
// session's client handle.
std::atomic<uint32_t> g_sequence{0};
std::atomic<uint32_t> g_clientHandle{0};

std::mutex g_creatorsMu;
// Only the call-control slot starts filled; the other six stay null until SetServiceCreator fills
// them, and GetServiceObj answers E_NOTIMPL for a null slot.
CASession::ServiceCreator g_creators[7] = {
    &CreateCallControl,  // A_SERVICE_CALLCONTROL
};

// The logon result of a softphone start result.
HRESULT SoftphoneLogonResult(HRESULT start) {
  // Maps the softphone's start result to the logon's result. Zero is success, and every unlisted
  // value becomes E_FAIL.
  switch (start) {
    case 0:
      return S_OK;
    case 1:
      return static_cast<HRESULT>(0x8004B489u);
    case 2:
      return static_cast<HRESULT>(0x8004B48Cu);
    case 3:
      return static_cast<HRESULT>(0x8004B48Du);
    case E_NOTIMPL:
      return static_cast<HRESULT>(0x8004B48Bu);
    case E_HANDLE:
      return static_cast<HRESULT>(0x8004B490u);
    default:
      // A start that failed in another way (the core reports 5 for an exception) fails the logon.
      return E_FAIL;
  }
}

// The IPv4 address of a server name (dotted form first, then the first address of a lookup), as
// in_addr keeps it; 0 when it has none.
uint32_t ResolveIPv4(const std::string& name) {
  in_addr a{};
  // A dotted address is parsed directly, which avoids a name lookup. The result is in network byte
  // order, as in_addr keeps it.
  if (::inet_pton(AF_INET, name.c_str(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  // Only the first address of the lookup is used. The list is freed before returning.
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return address;
}

}  // namespace

SessionLink::~SessionLink() {
  // The link is destroyed before the socket is closed, so the socket stays open for as long as the
  // link exists.
  link.reset();
  if (socket) socket->Close();
}

// fetch_add returns the value before the increment, so the first id is 1. After 2^31 ids the cast
// to int32_t yields negative values.
int32_t NextSequenceId() { return static_cast<int32_t>(g_sequence.fetch_add(1) + 1u); }

void CASession::SetServiceCreator(int32_t serviceType, ServiceCreator creator) {
  // Types outside 0..6, the bounds of g_creators, are ignored without notice.
  if (serviceType < 0 || serviceType > 6) return;
  std::lock_guard<std::mutex> g(g_creatorsMu);
  g_creators[serviceType] = creator;
}

CASession::CASession()
    : dispatchPoint_(this, this), point2_(this, IID_IAEventNotification2), point2Ex_(this, IID_IAEventNotification2Ex) {
  RegisterVoiceMailService();
  // A process-unique 32-bit id stands for the session in VCEventEx.
  uint32_t handle;
  // Skips 0 when the counter wraps, so a session's handle is never 0.
  do {
    handle = g_clientHandle.fetch_add(1) + 1u;
  } while (handle == 0);
  clientHandle_ = static_cast<int32_t>(handle);
  timing_ = CurrentSessionTiming();
  platform_ = CurrentSessionPlatform();
  // Records the constructing thread as the owner of the dispatch connection point.
  dispatchPoint_.SetOwnerThread(GetCurrentThreadId());
  routingRequests_ = std::make_shared<RoutingRequestMap>();
  routingRequests_->session = this;
}

CASession::~CASession() = default;

// Installs the object makers the session's operations rely on before the conventions object is
// built over this object's IUnknown.
HRESULT CASession::FinalConstruct() {
  InstallLineObjectMakers();
  InstallInfoObjectMakers();
  InstallRtmEventMakers();
  InstallRoutingObjects();
  InstallApcObjects();
  return conventions_.Construct(GetUnknown(), this);
}

// Detaches the routing map and leaves the session list before Dispose runs. FinalRelease returns
// nothing, so any exception is logged and swallowed.
void CASession::FinalRelease() {
  try {
    routingRequests_->DetachSession();
    LeaveSessionList();
    Dispose();
    dispatchPoint_.Clear();
    accessRef_.Reset();
    conventions_.Release(this);
  } catch (...) {
    LogException("CASession", "FinalRelease");
  }
}

// Removes only the first entry that matches this session. Before a logon there is no list, and the
// call does nothing.
void CASession::LeaveSessionList() {
  if (sessions_ == nullptr) return;
  std::lock_guard<std::mutex> g(sessions_->lock);
  auto& v = sessions_->sessions;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (*it == this) {
      v.erase(it);
      break;
    }
  }
}

std::shared_ptr<SessionLink> CASession::Link() const {
  // Returns a copy taken under stateMu_, so the caller keeps the link alive even if Dispose resets
  // link_ meanwhile.
  std::lock_guard<std::mutex> g(stateMu_);
  return link_;
}

bool CASession::HasEventThread() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return evtProcessor_ != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Logon

HRESULT CASession::Logon(const char* extension, const char* password, int32_t logonType, SessionList* sessions,
                         CLineTable* lineTable, std::shared_ptr<SessionLink> link, CAAccess* access) {
  return Guarded("CASession", "Logon", [&]() -> HRESULT {
    // An extension or password that is null passes this check; strlen(extension) further down
    // assumes the extension is not null.
    if (sessions == nullptr || lineTable == nullptr || !link || !link->link || access == nullptr) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Logon() arguments error");
      return E_POINTER;
    }
    // The session mutex is created once and reused if Logon runs again.
    if (!mutex_) mutex_ = std::make_unique<platform::win::Mutex>(false);
    sessions_ = sessions;
    lineTable_ = lineTable;
    {
      std::lock_guard<std::mutex> g(stateMu_);
      link_ = link;
    }
    remoteExts_ = std::make_unique<RemoteExtMap>();
    accessPtr_ = access;

    // The server version is queried at most once per access object, under the access object's
    // lock. Later logons through the same access object reuse the stored version.
    access->Lock();
    HRESULT hr = S_OK;
    if (!access->VersionKnown()) hr = Cmd_GETSERVERVERSION(access);
    access->Unlock();
    if (FAILED(hr)) return hr;

    serverVersion_ = &access->Version();
    // Stores "name:port", which ProbeOnce later uses to open its probe sockets. snprintf cuts
    // anything beyond 127 characters.
    std::snprintf(serverAddress_, sizeof serverAddress_, "%s:%d", access->ServerName().c_str(),
                  access->PortNumber());

    // The asynchronous-response processor is started before the logon command is sent.
    StartAsyncProcessor();
    int32_t pad = 0;
    hr = Cmd_LOGON(logonType, extension, password, "", "", &pad);
    // The pad is stored even when the logon fails.
    ownPad_.store(pad);
    if (FAILED(hr)) return hr;
    logonType_.store(logonType);
    HRESULT result = hr;
    // An IP-extension logon also starts the softphone. Its result, not the logon command's, is
    // then what Logon returns.
    if (logonType == A_LOGON_TYPE_IPEXT) {
      result = LogonIpExtension(extension);
      if (FAILED(result)) return result;
    }

    CopyBoundedText(ownNumber_, sizeof ownNumber_, extension, std::strlen(extension));
    ownPassword_ = password ? password : "";
    {
      std::lock_guard<std::mutex> g(sessions_->lock);
      sessions_->sessions.push_back(this);
    }

    // The event processor is published under stateMu_ before its thread starts. If the thread
    // fails to start, the processor is removed again and error text 124 is reported with
    // kInternalError.
    auto processor = std::make_shared<CAEvtProcessor>(this, link);
    {
      std::lock_guard<std::mutex> g(stateMu_);
      evtProcessor_ = processor;
    }
    if (processor->BeginThread() == 0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to m_pEvtProcessor->BeginThread()");
      std::lock_guard<std::mutex> g(stateMu_);
      evtProcessor_.reset();
      return Report(124, kInternalError);
    }
    MakeRtmSide(link);

    // These start-up queries are sent without checking their results.
    Cmd_GET_SYSCONFIG(256, nullptr);
    Cmd_GET_LINEINFO(0, 1);
    Cmd_GET_REMOTEEXT("");

    // If the own line is not in the table, type stays 0, so no call information is requested.
    int32_t type = 0, state = -1;
    {
      LineTableLock lock(*lineTable_);
      if (CLineRecord* own = lineTable_->GetByPad(ownPad_.load())) {
        type = own->Type;
        state = own->State;
      }
    }
    if ((type == A_LINE_PHYSICALEXT || type == A_LINE_VIRTUALEXT) && state != 7 && state != 36)
      GetCallInfo(ownPad_.load());

    // Holds a COM reference to the access object; FinalRelease resets it.
    accessRef_ = access->GetUnknown();
    {
      LineTableLock lock(*lineTable_);
      int32_t index = 0;
      while (CLineRecord* line = lineTable_->Next(&index))
        VXTRACE(TRACE_DEBUG, kComTraceModule, "Pad:%d\t\t\t\tPort:%s\t\t\t\tNumber:%s", line->pad, line->PhysicalPort,
                line->Number);
    }
    return result;
  });
}

// Shuts down any softphone that is already started, refuses the logon when PBX services run on
// this computer, then starts the softphone, attaches the session and registers keep-alive with the
// server. Every failure resets logonType_ to 0.
HRESULT CASession::LogonIpExtension(const char* extension) {
  ISoftphoneWrapper* wrapper = platform_.softphone();
  // A softphone that an earlier logon started goes first.
  if (wrapper != nullptr && wrapper->Started()) wrapper->Uninitialize();
  if (platform_.pbxServicesRunning()) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "ZidoVizu or VexaGateway is on!");
    logonType_.store(0);
    return kPbxServiceOnThisComputer;
  }
  if (wrapper == nullptr) {
    logonType_.store(0);
    return E_FAIL;
  }
  // A start result other than 0 fails the logon. The softphone is uninitialized again but is not
  // kept in softphone_.
  const HRESULT result = SoftphoneLogonResult(wrapper->Initialize());
  if (result != S_OK) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Cantivo initialize failed!, Error code: %d", static_cast<int>(result));
    wrapper->Uninitialize();
    logonType_.store(0);
    return result;
  }
  softphone_ = wrapper;
  wrapper->Attach(this);
  softphoneStarted_ = true;
  const uint32_t server = ResolveIPv4(accessPtr_->ServerName());
  // Keep-alive registration is skipped only when the keep-alive flag is 0 and the server lies on a
  // local subnet. Registration uses an interval of 30.
  if (keepAlive_.load() == 0 && IsServerOnLocalSubnet(server)) return S_OK;
  const HRESULT registered =
      SIPKARegister(extension, static_cast<int32_t>(std::strlen(extension)), server, 30, keepAlive_.load());
  if (FAILED(registered)) {
    // A failed registration detaches and shuts down the softphone that was just started.
    DropSoftphone();
    logonType_.store(0);
  }
  return registered;
}

void CASession::DropSoftphone() {
  // Does nothing without a softphone. The session is detached before Uninitialize, and the flag is
  // cleared last.
  if (softphone_ == nullptr) return;
  softphone_->Attach(nullptr);
  softphone_->Uninitialize();
  softphone_ = nullptr;
  softphoneStarted_ = false;
}

HRESULT CASession::SIPKARegister(const char* extension, int32_t length, uint32_t serverAddress, int32_t interval,
                                 int32_t flag) {
  if (softphone_ == nullptr) return E_FAIL;
  return softphone_->KeepAliveRegister(extension, length, serverAddress, interval, flag);
}

bool CASession::IsServerOnLocalSubnet(uint32_t address) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (const auto& [local, mask] : platform_.interfaces()) {
    if (local == loopback) continue;
    if ((local & mask) == (address & mask)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Dispose

HRESULT CASession::Dispose() {
  return Guarded("CASession", "Dispose", [&]() -> HRESULT {
    // A second call, also one made while the first still runs, does nothing.
    if (disposing_.exchange(true)) return S_OK;
    // Objects kept past this point find no session any more.
    anchor_->Detach();
    // The own pad is read once here and used after the link is gone to reset the line's calls.
    const int32_t ownPad = ownPad_.load();
    DropSoftphone();
    // Logoff is sent while the link still exists.
    Cmd_LOGOFF();
    {
      // The manager's thread ends (and is joined) before the link goes.
      std::shared_ptr<RtmSide> side;
      {
        std::lock_guard<std::mutex> g(stateMu_);
        side = std::move(rtmSide_);
      }
      // The manager is destroyed outside stateMu_, so joining its thread never waits while the
      // lock is held.
      side.reset();
    }
    // Cancelling the socket ends pending waits on it, so the threads stopped next can finish.
    if (std::shared_ptr<SessionLink> l = Link(); l && l->socket) l->socket->Cancel();
    StopEventThread();
    StopAsyncProcessor();
    {
      // The link and its socket go once nothing uses them any more.
      std::lock_guard<std::mutex> g(stateMu_);
      link_.reset();
    }
    if (lineTable_ != nullptr) {
      LineTableLock lock(*lineTable_);
      if (CLineRecord* own = lineTable_->GetByPad(ownPad)) own->ResetCalls();
    }
    if (remoteExts_) {
      std::lock_guard<std::mutex> g(remoteExts_->lock);
      remoteExts_->records.clear();
    }
    {
      std::lock_guard<std::mutex> g(apcCalls_.lock);
      apcCalls_.calls.clear();
    }
    LeaveSessionList();
    conventions_.Release(this);
    // disposed_ is set only at the end, while disposing_ is set at the start, so IsDisposed stays
    // false while Dispose runs.
    disposed_.store(true);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Dispose CASession object 0X%0lX",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    return S_OK;
  });
}

void CASession::StopEventThread() {
  // The processor is moved out under the lock and stopped outside it. A second call finds null and
  // does nothing.
  std::shared_ptr<CAEvtProcessor> p;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    p = std::move(evtProcessor_);
  }
  if (p) StopSessionThread(*p, timing_.eventStopMs);
}

void CASession::StopSessionThread(CAThread& thread, uint32_t waitMs) {
  thread.RequestStop();
  // Asked for from within a call the thread waits for (a sink on the thread itself, or one it
  // called into this apartment, where a sink disposed or released the session), waiting would
  // never end: the thread ends once that call returns. Otherwise the thread may be calling into
  // this apartment, whose calls run while it waits.
  const uint32_t id = thread.ThreadId();
  if (!platform::com::WaitsOnThisThread(id)) {
    platform::win::Event* ended[] = {&thread.Ended()};
    platform::com::WaitPumping(ended, 1, waitMs);
  }
  // Joins a thread that has ended; one still busy is left to end by itself, holding its own
  // object and the session (SessionAnchor::Hold) until then.
  thread.StopThread(0);
}

// Returns at once when there is no event thread, when it is already in the requested state, or
// when called on the event thread itself, which would otherwise wait on itself.
HRESULT CASession::SwitchEventApartment(bool enter) {
  std::shared_ptr<CAEvtProcessor> p;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    p = evtProcessor_;
  }
  if (!p || p->InExtraApartment() == enter || p->ThreadId() == GetCurrentThreadId()) return S_OK;
  // The changed event is reset before the switch is signalled, so a stale signal is not taken for
  // this switch.
  p->ApartmentChanged().Reset();
  p->ApartmentSwitch().Set();
  p->ApartmentChanged().Wait(timing_.apartmentWaitMs);
  // A timeout is only traced; the method still returns S_OK.
  if (p->InExtraApartment() != enter)
    VXTRACE(TRACE_WARNING, kComTraceModule, "The event thread did not switch its apartment within %u ms",
            timing_.apartmentWaitMs);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Service objects

HRESULT CASession::GetServiceObj(A_SERVICE_TYPE ServiceType, IDispatch** ppServiceObj) {
  // The out pointer is checked and cleared before Guarded, so it is null on every failure path.
  if (ppServiceObj == nullptr) return E_POINTER;
  *ppServiceObj = nullptr;
  return Guarded("CASession", "GetServiceObj", [&]() -> HRESULT {
    const int32_t type = ServiceType;
    if (type < A_SERVICE_CALLCONTROL || type > A_SERVICE_QUEUE) return Report(122, kNoSuchService);
    int32_t lineType = A_LINE_UNDEFINED;
    if (lineTable_ != nullptr) {
      LineTableLock lock(*lineTable_);
      if (CLineRecord* own = lineTable_->GetByPad(ownPad_.load())) lineType = own->Type;
    }
    // Without a known server version the generation counts as 0.
    const int32_t generation = serverVersion_ ? serverVersion_->generation : 0;
    switch (type) {
      case A_SERVICE_CALLCONTROL:
        if (lineType != A_LINE_PHYSICALEXT && lineType != A_LINE_VIRTUALEXT) return Report(123, kNoPrivilege);
        // A softphone session on a server release below kMinCallControlRelease is refused with
        // kReleaseTooOld, which is returned without going through Report.
        if (softphoneStarted_ && serverVersion_ && serverVersion_->release < kMinCallControlRelease)
          return kReleaseTooOld;
        break;
      case A_SERVICE_DDR:
        // Routing needs a virtual extension, and is refused for IP-extension logons.
        if (lineType != A_LINE_VIRTUALEXT || logonType_.load() == A_LOGON_TYPE_IPEXT) return Report(123, kNoPrivilege);
        break;
      case A_SERVICE_APC:
        // On kGeneration2520 servers only application lines qualify; otherwise application lines
        // or virtual extensions do.
        if (generation == kGeneration2520 ? lineType != A_LINE_APP
                                          : (lineType != A_LINE_APP && lineType != A_LINE_VIRTUALEXT))
          return Report(123, kNoPrivilege);
        break;
      default:
        break;
    }
    ServiceCreator creator;
    {
      std::lock_guard<std::mutex> g(g_creatorsMu);
      // The creator is copied under the lock and called outside it.
      creator = g_creators[type];
    }
    // A service whose object this build does not make yet.
    if (creator == nullptr) return E_NOTIMPL;
    const HRESULT hr = creator(*this, ppServiceObj);
    // Counts the routing objects that were made; ReleaseDdrObject lowers the count again.
    if (SUCCEEDED(hr) && type == A_SERVICE_DDR) ddrObjects_.fetch_add(1);
    return hr;
  });
}

// ---------------------------------------------------------------------------------------------
// Connection recovery

int32_t CASession::ProbeOnce(platform::win::Event& quit, uint64_t deadlineMs) {
  // Each probe uses its own socket and link, apart from the session's own link. A failure to
  // create or open the socket counts as still lost.
  auto socket = std::make_unique<CASocket>(5000);
  CVexaLink link(0xFFFF, 0xFFFF, 256);
  if (socket->Create(AF_INET, serverAddress_, CASocket::kModeClient) != 0) return kCommunicationLost;
  link.Attach(socket.get());
  if (socket->Open() != 0) return kCommunicationLost;
  int32_t result = kCommunicationLost;
  if (link.Send(0, 0, 1048, nullptr) == 0) {
    // The server counts as back when a packet's magic arrives; the wait ends with the session's
    // quit event or the recovery window.
    platform::win::Event done(true, false);
    // If the quit event or the deadline comes before `done`, the watcher cancels the socket, which
    // ends WaitTag.
    std::thread watch([&] {
      platform::win::Event* events[] = {&quit, &done};
      if (platform::win::WaitAnyUntil(events, 2, deadlineMs) != WAIT_OBJECT_0 + 1) socket->Cancel();
    });
    std::vector<uint8_t> buffer(linkwire::kMaxTotalLength);
    int32_t stored = 0;
    if (socket->WaitTag(linkwire::kMagicLength, linkwire::kMagic, static_cast<int32_t>(buffer.size()),
                        buffer.data(), &stored) == 0)
      result = kCommunicationBack;
    // `done` is set before the join; without it, the watcher would keep waiting until quit or the
    // deadline.
    done.Set();
    watch.join();
  }
  socket->Close();
  return result;
}

// Each round first waits probeIntervalMs on the quit event, then probes. The loop ends at the
// deadline, on quit, or when the server is back. For example, a 60000 ms window with a 10000 ms
// interval allows at most six probes.
int32_t CASession::RetryConnRecover() {
  int32_t result = kCommunicationLost;
  try {
    std::shared_ptr<CAEvtProcessor> p;
    {
      std::lock_guard<std::mutex> g(stateMu_);
      p = evtProcessor_;
    }
    // Without an event thread there is nothing to recover, and the result is lost at once.
    if (!p) return result;
    auto& clock = platform::win::CurrentClock();
    const uint64_t start = clock.NowMs();
    const uint64_t deadline = start + timing_.recoveryWindowMs;
    for (;;) {
      if (clock.NowMs() >= deadline) break;
      if (p->QuitEvent().Wait(timing_.probeIntervalMs) == WAIT_OBJECT_0) break;
      result = ProbeOnce(p->QuitEvent(), deadline);
      if (result == kCommunicationBack) break;
    }
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "RetryConnRecover throws Exception. ");
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Real-time monitoring over TCP

std::shared_ptr<CASession::RtmSide> CASession::Rtm() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return rtmSide_;
}

// Builds the monitor manager with hooks that call back into this session's commands. Any exception
// is traced and leaves rtmSide_ null.
void CASession::MakeRtmSide(const std::shared_ptr<SessionLink>& link) {
  try {
    auto side = std::make_shared<RtmSide>();
    side->link = link;
    SessionRtmHooks hooks;
    hooks.realTimeMonitor = [this](int32_t count, const RtmMonitorEntry* entries, int16_t more) {
      // The assertion keeps the reinterpret_cast between the two entry types valid.
      static_assert(sizeof(RtmMonitorEntry) == sizeof(RtmEntry10));
      return Cmd_REALTIMEMONITOR(count, reinterpret_cast<const RtmEntry10*>(entries), static_cast<VARIANT_BOOL>(more));
    };
    hooks.multicastAddress = [this](MulticastAddressRecord* record) {
      static_assert(sizeof(MulticastAddressRecord) == kMulticastRecordSize);
      return GetSysMultiCastAddress(reinterpret_cast<uint8_t*>(record));
    };
    // Looked up again when the receivers are due, should the name not resolve now.
    hooks.serverAddress = [name = accessPtr_ ? accessPtr_->ServerName() : std::string()]() -> uint32_t {
      return name.empty() ? 0 : ResolveIPv4(name);
    };
    // Multicast data are taken from the PBX's own address only.
    char server[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = accessPtr_ ? ResolveIPv4(accessPtr_->ServerName()) : 0;
    // An unresolved name leaves `server` empty, and the receiver options then get null.
    if (address.s_addr != 0) ::inet_ntop(AF_INET, &address, server, sizeof server);
    const RtmManagerTiming timing{timing_.rtmTickMs, timing_.rtmSwitchAfterMs, timing_.rtmPauseAfterSwitchMs};
    side->rtm = std::make_unique<CSessionRtm>(lineTable_, serverVersion_, link ? link->link.get() : nullptr,
                                              rtmTcpMode_, rtmOverTcp_, std::move(hooks),
                                              RtmReceiverOptions(server[0] != 0 ? server : nullptr), timing);
    std::lock_guard<std::mutex> g(stateMu_);
    rtmSide_ = std::move(side);
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to m_pRtmDataMgr ");
  }
}

void CASession::StartTCPRTM() {
  // Does nothing once monitoring runs over TCP. The switch lock is held until the function
  // returns, including while the command is sent.
  if (rtmOverTcp_.load() != 0) return;
  // The manager's switch lock first, then the line table's: one order everywhere.
  const std::shared_ptr<RtmSide> side = Rtm();
  std::unique_lock<std::recursive_mutex> switching;
  if (side && side->rtm) switching = std::unique_lock<std::recursive_mutex>(side->rtm->Manager().SwitchLock());
  std::vector<RtmEntry10> entries;
  try {
    if (lineTable_ != nullptr) {
      LineTableLock lock(*lineTable_);
      int32_t index = 0;
      while (CLineRecord* line = lineTable_->Next(&index))
        if (line->RtmFlag != 0) entries.push_back(RtmEntry10{line->pad, 0, 1, 0});
    }
  } catch (const std::bad_alloc&) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to allocate memory to start TCP on CASession::StartTCPRTM");
    // After an allocation failure nothing is sent, yet the session still switches to TCP below.
    entries.clear();
  }
  // The command goes without the line table's lock: a command waits for the session mutex, which
  // other commands hold while they look lines up.
  if (!entries.empty())
    Cmd_REALTIMEMONITOR(static_cast<int32_t>(entries.size()), entries.data(), VARIANT_FALSE);
  // Both flags are set whether or not the command succeeded, and also when there was nothing to
  // send.
  rtmOverTcp_.store(1);
  rtmTcpMode_.store(1);
}

// ---------------------------------------------------------------------------------------------
// IASession members of the logon road

HRESULT CASession::GetCallInfo(LONG hPad) {
  // Pads of 0 or below are rejected before any query; the same pad serves as both the line and the
  // asked pad.
  if (hPad <= 0) return E_INVALIDARG;
  return Guarded("CASession", "GetCallInfo", [&] { return QueryCallInfo(hPad, hPad); });
}

HRESULT CASession::get_EnableCommandAsync(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = commandAsync_.load() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CASession::put_EnableCommandAsync(VARIANT_BOOL newVal) {
  // The setting is stored even without a link. It is passed on to the link only when one exists.
  commandAsync_.store(newVal != 0);
  if (std::shared_ptr<SessionLink> l = Link(); l && l->link) l->link->SetCommandAsync(newVal != 0);
  return S_OK;
}

CASession* SessionAnchor::Hold(SessionThreadRef& ref) {
  // Any earlier reference is dropped first. ref stays null if the anchor no longer reaches a
  // session or the session is no longer alive.
  ref.Reset();
  With([&](CASession& session) {
    if (!session.AddRefIfAlive()) return;
    // Between the two counts the reference passes for a client's, never the other way round.
    session.threadRefs_.fetch_add(1);
    ref.session_ = &session;
  });
  return ref.session_;
}

void SessionThreadRef::Reset() {
  // session_ is cleared, and the count of thread references lowered, before Release, because
  // Release may destroy the session.
  CASession* session = session_;
  if (session == nullptr) return;
  session_ = nullptr;
  session->threadRefs_.fetch_sub(1);
  session->GetUnknown()->Release();  // may be the last
}

}  // namespace vexacom
