/*
 * Implements the AAccess object. Connect stores the server name and resets the shared line table,
 * Logon opens a socket and a link for each session and hands them to a new CASession, and
 * Disconnect clears everything once no session is left. server_ is guarded by the recursive lock_
 * and the session list by its own mutex; the other fields are atomics that are read without lock_.
 * Where both locks are held, lock_ is always taken before sessions_.lock. A logon that the server
 * answers with kNeedRedirect is retried once against the target the server names, and that target
 * then replaces the stored server, port and direct-connection flag.
 */
#include "access.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "collection.h"
#include "link_switches.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "platform/win/clock.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr HRESULT kAlreadyConnected = static_cast<HRESULT>(0x7004A001u);
constexpr HRESULT kSessionsAlive = static_cast<HRESULT>(0x8004A006u);
constexpr HRESULT kNotConnected = static_cast<HRESULT>(0x8004A007u);
constexpr HRESULT kNeedRedirect = ResultHResult(3127);

// Reports under the class name "AAccess" and IID_IAAccess; textId picks the message from the
// library's string table.
HRESULT Report(int textId, HRESULT hr) { return ReportError("AAccess", IID_IAAccess, textId, hr); }

// Overwrites a text that held a password.
void Wipe(std::string& s) {
  // clear alone only shortens the string, so the bytes are overwritten first while they are still
  // in the buffer.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

void CAAccess::FinalRelease() { conventions_.Release(this); }

// Together with get_MinorVer this reports the fixed version 5.1.
HRESULT CAAccess::get_MajorVer(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 5;
  return S_OK;
}

HRESULT CAAccess::get_MinorVer(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 1;
  return S_OK;
}

std::string CAAccess::ServerName() {
  // Returns a copy, so the caller can keep the name without holding lock_.
  std::lock_guard<std::recursive_mutex> g(lock_);
  return server_;
}

HRESULT CAAccess::get_Server(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Guarded("CAAccess", "get_Server", [&] {
    *pVal = platform::com::BstrFromAnsi(ServerName());
    return S_OK;
  });
}

HRESULT CAAccess::get_Port(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = port_.load();
  return S_OK;
}

HRESULT CAAccess::put_Port(LONG newVal) {
  // Only ports 1024 to 65535 are accepted; for example 80 gives E_INVALIDARG and the stored port
  // stays as it was.
  if (newVal < 1024 || newVal > 65535) return E_INVALIDARG;
  port_.store(newVal);
  return S_OK;
}

HRESULT CAAccess::get_IsConnected(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = connected_.load() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CAAccess::get_Sessions(VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Each session is AddRef'd under the list lock so it stays alive after the lock is dropped;
  // MakeCollection takes its own reference, the local ones are then released, and this object is
  // passed in as the collection's owner.
  return Guarded("CAAccess", "get_Sessions", [&] {
    std::vector<IUnknown*> items;
    {
      std::lock_guard<std::mutex> g(sessions_.lock);
      for (CASession* s : sessions_.sessions) {
        IASession* p = s;
        p->AddRef();
        items.push_back(p);
      }
    }
    const HRESULT hr = MakeCollection(items, GetUnknown(), pVal);
    for (IUnknown* p : items) p->Release();
    return hr;
  });
}

HRESULT CAAccess::Connect(BSTR Server) {
  return Guarded("CAAccess", "Connect", [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A second Connect while connected is refused with text 112, and nothing is reset.
    if (connected_.load()) return Report(112, kAlreadyConnected);
    const std::string name = platform::com::BstrToAnsi(Server);
    // An empty name is rejected before the line table is touched, so a failed call leaves the old
    // state.
    if (name.empty()) return E_INVALIDARG;
    lineTable_.Free();
    lineTable_.Init();
    // Sockets need no start-up here; the lines keep the trace as it was.
    VXTRACE(TRACE_GENERAL, kComTraceModule, "WSAStartup successful");
    // The stored name is the prefix AnsiPrefixLength allows within kMaxServerName (63).
    server_ = name.substr(0, platform::win::AnsiPrefixLength(name, kMaxServerName));
    connected_.store(true);
    return S_OK;
  });
}

HRESULT CAAccess::Disconnect() {
  return Guarded("CAAccess", "Disconnect", [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Disconnecting when not connected is a no-op that succeeds.
    if (!connected_.load()) return S_OK;
    {
      std::lock_guard<std::mutex> s(sessions_.lock);
      // While any session is still in the list the call fails with text 115 and no state changes.
      if (!sessions_.sessions.empty()) return Report(115, kSessionsAlive);
    }
    lineTable_.Free();
    // The port goes back to kDefaultPort (10025) and direct connection is switched off, so the
    // next Connect starts from the defaults.
    port_.store(kDefaultPort);
    server_.clear();
    connected_.store(false);
    dirCon_.store(false);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "WSACleanup successful.");
    return S_OK;
  });
}

HRESULT CAAccess::Logon(BSTR ExtNum, BSTR Password, A_LOGON_TYPE LogonType, IASession** ppSession) {
  if (ppSession == nullptr) return E_POINTER;
  *ppSession = nullptr;
  const int32_t type = LogonType;
  // Type 6 has no name of its own; it logs on like a plain extension.
  if (type != A_LOGON_TYPE_EXT && type != A_LOGON_TYPE_IPEXT && type != A_LOGON_TYPE_ADMIN && type != 6)
    return E_NOTIMPL;
  if (!connected_.load()) return Report(116, kNotConnected);
  const std::string extension = platform::com::BstrToAnsi(ExtNum);
  if (extension.empty()) return E_INVALIDARG;
  // A non-const copy, so Wipe can overwrite it once Guarded has returned, whatever the logon's
  // result.
  std::string password = platform::com::BstrToAnsi(Password);
  const HRESULT hr = Guarded("CAAccess", "Logon",
                             [&] { return LogonOnce(extension, password, type, true, ppSession); });
  Wipe(password);
  return hr;
}

HRESULT CAAccess::LogonOnce(const std::string& extension, const std::string& password, int32_t logonType,
                            bool follow, IASession** ppSession) {
  // The timing settings are read once per attempt, so one snapshot decides both the settle delay
  // and whether a redirect is refused.
  const SessionTiming timing = CurrentSessionTiming();
  auto link = std::make_shared<SessionLink>();
  link->socket = std::make_unique<CASocket>(5000);
  char address[128];
  // Builds "server:port", for example "pbx1:10025"; snprintf cuts anything past 127 characters.
  std::snprintf(address, sizeof address, "%s:%d", ServerName().c_str(), port_.load());
  // A socket that cannot be created or opened is reported as not connected, with text 116.
  if (link->socket->Create(AF_INET, address, CASocket::kModeClient) != 0 || link->socket->Open() != 0)
    return Report(116, kNotConnected);
  link->link = std::make_unique<CVexaLink>(65535, 65535, 256);
  if (link->link->Start(link->socket.get()) != 0) return E_OUTOFMEMORY;
  // Waits connectSettleMs on the current clock after the link starts and before the logon command
  // is sent.
  platform::win::CurrentClock().SleepMs(timing.connectSettleMs);

  platform::com::ComPtr<platform::com::ComObject<CASession>> session;
  HRESULT hr = platform::com::CreateObject(&session);
  if (FAILED(hr)) return hr;
  hr = session->Logon(extension.c_str(), password.c_str(), logonType, &sessions_, &lineTable_, link, this);
  // The local share is dropped so the link's lifetime follows the session that now holds it.
  link.reset();
  if (SUCCEEDED(hr)) return session->QueryInterface(IID_IASession, reinterpret_cast<void**>(ppSession));
  // Only kNeedRedirect on the first attempt goes further; the retry passes follow as false, so a
  // second redirect comes back to the caller as kNeedRedirect.
  if (hr != kNeedRedirect || !follow) return hr;
  if (timing.refuseRedirect) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Redirect of extension %s refused by the settings", extension.c_str());
    return hr;
  }
  std::string server;
  int32_t port = 0, flag = 0;
  // The target is asked of the refused session before that session is released.
  HRESULT query = session->Cmd_GET_REDIRECTINFO(extension.c_str(), &server, &port, &flag);
  session.Reset();  // the session, its link and socket go
  if (FAILED(query)) return query;
  // The target comes from the server: it must name a host and a port a socket can take.
  if (server.empty() || port < 1 || port > 65535) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Redirect of extension %s to an unusable target refused",
            extension.c_str());
    return static_cast<HRESULT>(0x8004A003u);
  }
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The redirect target overwrites the object's stored server, so every later Logon on this
    // object also goes there.
    server_ = server.substr(0, platform::win::AnsiPrefixLength(server, kMaxServerName));
  }
  port_.store(port);
  dirCon_.store(flag != 0);
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Logon of extension %s redirected to %s:%d", extension.c_str(),
          ServerName().c_str(), port);
  // Recursion with follow false, which bounds the chain at two attempts.
  return LogonOnce(extension, password, logonType, false, ppSession);
}

HRESULT CAAccess::EnumSession(IEnumSession** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  return Guarded("CAAccess", "EnumSession", [&] {
    // Takes lock_ and then sessions_.lock, the same order Disconnect uses; the sessions go to the
    // enumerator without an AddRef here.
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<IASession*> items;
    {
      std::lock_guard<std::mutex> s(sessions_.lock);
      for (CASession* session : sessions_.sessions) items.push_back(session);
    }
    const HRESULT hr = platform::com::CreateEnumerator(items.data(), items.size(), ppEnum, GetUnknown());
    if (FAILED(hr))
      VXTRACE(TRACE_FAIL, kComTraceModule, "CAAccess::EnumSession(): Init method of CComEnum failed. hr = 0X%0X",
              static_cast<unsigned>(hr));
    return hr;
  });
}

HRESULT CAAccess::get_IsActive(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = redundancy_.load() == 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CAAccess::Time2String(LONG nTm, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (nTm < 0) return E_INVALIDARG;
  const time_t t = nTm;
  char text[64] = {};
  // ctime_r needs at least 26 bytes, so 64 is enough; the newline ctime's format ends with is kept
  // in the BSTR.
  if (ctime_r(&t, text) == nullptr) return E_FAIL;
  *pVal = platform::com::BstrFromAnsi(text);
  return S_OK;
}

HRESULT CAAccess::TimeSpan2String(LONG nTm, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (nTm < 0) return E_INVALIDARG;
  char text[32];
  // Hours are not wrapped: 3725 gives "1:02:05" (3725/3600 = 1, 3725/60 = 62 and 62 % 60 = 2, 3725
  // % 60 = 5).
  std::snprintf(text, sizeof text, "%d:%02d:%02d", nTm / 3600, nTm / 60 % 60, nTm % 60);
  *pVal = platform::com::BstrFromAnsi(text);
  return S_OK;
}

HRESULT CAAccess::get_SystemID(LONG* pVal) {
  if (pVal == nullptr) return E_FAIL;
  *pVal = systemId_.load();
  return S_OK;
}

HRESULT CAAccess::EnableDirCon(VARIANT_BOOL Val) {
  dirCon_.store(Val != 0);
  return S_OK;
}

// Any nonzero value turns the switch on; the LONG is ignored.
HRESULT CAAccess::SkipResponse(VARIANT_BOOL bSkipResponse, LONG) {
  SetSkipResponseSwitch(bSkipResponse != 0);
  return S_OK;
}

HRESULT CAAccess::SetOption(VARIANT_BOOL bEnableOption, A_ACCESS_OPTION_TYPE nOption, LONG) {
  const int32_t option = nOption;
  // Only VARIANT_TRUE enables the option; any other nonzero value counts as false, unlike in
  // SkipResponse.
  const bool enable = bEnableOption == VARIANT_TRUE;
  ChangeAccessOptions(option, enable);
  // This option also sets the process-wide skip-response switch to the same value.
  if (option == A_OPT_FOR_PELLUXIVR) SetSkipResponseSwitch(enable);
  return S_OK;
}

}  // namespace vexacom
