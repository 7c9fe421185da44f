// CAAccess, the creatable AAccess object: the PBX server's name and port, the sessions logged on
// through it, the line table and server version record they share, and the process-wide switches
// of the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "VexaComLib.h"
#include "com_object.h"
#include "line_table.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "session/session.h"

namespace vexacom {

class CAAccess : public platform::com::ObjectRoot<platform::com::DispatchImpl<IAAccess>,
                                                  platform::com::SupportErrorInfo<IAAccess>> {
 public:
  static constexpr int32_t kDefaultPort = 10025;
  // Limit used by Connect and by a redirect when they store a server name.
  static constexpr size_t kMaxServerName = 63;

  // Sets up the free-threaded marshaler and the construct log line listed for "AAccess" in the
  // conventions table; a failure there fails the object's creation.
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease();
  // Extra interfaces, such as the marshaler, are answered by the conventions object.
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  HRESULT get_MajorVer(LONG* pVal) override;
  HRESULT get_MinorVer(LONG* pVal) override;
  HRESULT get_Server(BSTR* pVal) override;
  HRESULT get_Port(LONG* pVal) override;
  HRESULT put_Port(LONG newVal) override;
  HRESULT get_IsConnected(VARIANT_BOOL* pVal) override;
  HRESULT get_Sessions(VARIANT* pVal) override;
  HRESULT Connect(BSTR Server) override;
  HRESULT Disconnect() override;
  HRESULT Logon(BSTR ExtNum, BSTR Password, A_LOGON_TYPE LogonType, IASession** ppSession) override;
  HRESULT EnumSession(IEnumSession** ppEnum) override;
  HRESULT get_IsActive(VARIANT_BOOL* pVal) override;
  HRESULT Time2String(LONG nTm, BSTR* pVal) override;
  HRESULT TimeSpan2String(LONG nTm, BSTR* pVal) override;
  HRESULT get_SystemID(LONG* pVal) override;
  HRESULT EnableDirCon(VARIANT_BOOL Val) override;
  HRESULT SkipResponse(VARIANT_BOOL bSkipResponse, LONG lParam) override;
  HRESULT SetOption(VARIANT_BOOL bEnableOption, A_ACCESS_OPTION_TYPE nOption, LONG lParam) override;

  // ---- what the sessions use ----
  void Lock() { lock_.lock(); }
  // Lock and Unlock expose lock_ to the sessions; because the mutex is recursive, a holder can
  // still call ServerName, which takes it again.
  void Unlock() { lock_.unlock(); }
  std::string ServerName();
  int32_t PortNumber() const { return port_.load(); }
  bool VersionKnown() const { return versionKnown_.load(); }
  void SetVersionKnown() { versionKnown_.store(true); }
  CServerVersion& Version() { return version_; }
  void SetSystemId(int32_t id) { systemId_.store(id); }
  // Read by get_IsActive, which reports active only for 0.
  void SetRedundancy(int32_t state) { redundancy_.store(state); }
  // Set by EnableDirCon and by a followed redirect, and cleared by Disconnect.
  bool DirectConnection() const { return dirCon_.load(); }

 private:
  // One logon against the stored server; `follow` allows one redirect.
  HRESULT LogonOnce(const std::string& extension, const std::string& password, int32_t logonType, bool follow,
                    IASession** ppSession);

  Conventions conventions_{"AAccess"};
  std::recursive_mutex lock_;
  // Has its own mutex; code that holds both takes lock_ first.
  SessionList sessions_;
  CLineTable lineTable_;
  std::atomic<int32_t> port_{kDefaultPort};
  std::string server_;  // guarded by lock_
  // Atomic so Logon and get_IsConnected can read it without lock_; Connect and Disconnect change
  // it only while holding lock_.
  std::atomic<bool> connected_{false};
  std::atomic<bool> versionKnown_{false};
  CServerVersion version_;
  std::atomic<int32_t> redundancy_{0};
  std::atomic<int32_t> systemId_{0};
  std::atomic<bool> dirCon_{false};
};

}  // namespace vexacom
