// CMonitor: the toolbar's live picture of the workgroups the user is logged on to and, for a
// supervisor, of their member agents, fed by the SDK's directory real-time-monitor events; and the
// supervisor's silent monitoring and barge-in on an agent's call.
//
// Each toolbar dialog owns its own model (made at every workgroup logon). Window thread only:
// the dialog hands it the directory events it drained, and the model posts its window
// notifications. Texts are 8-bit in the ANSI code page, as the SDK gives them.
//
// Monitor windows get WM_USER+0x2000 with 2048 and the changed record's handle, never a pointer:
// a window looks the record up again with FindRecord, which gives nothing for a record that a
// later workgroup logon deleted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DlgMain.h"
#include "VexaComLib.h"
#include "platform/ui/types.h"

namespace agentcontrol {

constexpr uint32_t kMsgMonitorUpdate = 0x0400 + 0x2000;  // WM_USER+0x2000
constexpr platform::ui::WPARAM kMonitorAgentChange = 2048;
constexpr int32_t kEventWorkgroupDir = 0x4000000;  // A_WKGDIR_RTM_EVENT
constexpr int32_t kEventAgentDir = 0x10000000;     // A_AGENTDIR_RTM_EVENT
constexpr int32_t kMonitorFilterBits = kEventWorkgroupDir | kEventAgentDir;

// Monitoring types (A_CALLMONITORING_TYPE).
constexpr int32_t kMonitorListen = 0;
constexpr int32_t kMonitorBargeIn = 1;
constexpr int32_t kMonitorNone = 2;

// The messages of a refused or failed monitoring (UTF-8; "%s" is the action).
namespace monitor_text {
inline constexpr char kNotTalking[] = "请选择正在通话的分机！";
inline constexpr char kWorkgroupCallsOnly[] = "对不起，您只能对工作组电话进行%s！";
inline constexpr char kBadWorkgroup[] = "对不起，工作组号无效！";
inline constexpr char kNoRight[] = "对不起，您不具有对该工作组电话进行%s的权限！";
inline constexpr char kFailed[] = "对不起，%s失败！！";
inline constexpr char kResourceHint[] = "请检查系统中的资源板卡及设置情况。";
}  // namespace monitor_text

// The status text of an agent status value (UTF-8).
const char* AgentStatusText(int32_t status);
// " (就绪,免打扰,自动转接)" and the like for a readiness mask (UTF-8).
std::string ReadinessText(int32_t mask);

class CAgentMonitorData {
 public:
  // Finds the agent's line through `session` for its pad and name.
  CAgentMonitorData(IASession* session, const std::string& number, const std::string& workgroup);
  virtual ~CAgentMonitorData() = default;

  // Reads the agent's current call: direction, other party and workgroup, and its start.
  void RefreshCallInfo(IASession* session);

  // What monitor windows and list rows know the record by; never reused in the process.
  uintptr_t Handle() const { return handle_; }

  bool busy = false;
  std::string workgroup;
  int32_t pad = 0;
  std::string number;
  std::string name;
  std::string statusText;
  std::string readyText;
  int32_t callStart = 0;
  int32_t previousStatus = 0;
  std::string otherNumber;
  std::string callText;
  // The workgroup of the current call, as the call text shows it in brackets.
  std::string callWorkgroup;
  std::string reasonText;

 private:
  uintptr_t handle_;
};

class CWgpMonitorData {
 public:
  // With `supervisor` the workgroup's members are read from the server.
  CWgpMonitorData(IASession* session, const std::string& number, bool supervisor, const std::string& ownExtension);
  virtual ~CWgpMonitorData() = default;

  CAgentMonitorData* FindAgent(const std::string& number) const;

  int32_t pad = 0;
  std::string number;
  std::map<std::string, std::unique_ptr<CAgentMonitorData>> agents;
  std::string statusText;
  CAgentMonitorData* own = nullptr;
};

class CMonitor : public WorkgroupMonitor {
 public:
  CMonitor(IASession* session, bool supervisor);
  // Unsubscribes, then drops the records.
  ~CMonitor() override;
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  void AddWorkgroup(const std::string& number) override;
  void Subscribe() override { Subscribe(A_RTM_START); }
  void Subscribe(int32_t operation);
  void OnRTMEvent(int32_t type, IDispatch* event) override;
  std::string GetWorkgroupText(const std::string& number) override;

  void OnWorkgroupUpdate(IWGDirRTMEvent* event);
  void OnAgentUpdate(IAgentDirRTMEvent* event);

  std::string GetReasonText(int32_t code) const;
  CWgpMonitorData* FindWorkgroup(const std::string& number) const;
  // The record of that handle in any workgroup, or nullptr.
  CAgentMonitorData* FindRecord(uintptr_t handle) const;
  bool IsMember(const std::string& workgroup, const std::string& extension) const;
  // The numbers of the workgroup's agents in ascending byte order, the own record left out
  // unless asked for.
  static void GetSortedAgents(const CWgpMonitorData& workgroup, std::vector<std::string>& numbers, bool includeOwn);

  bool AddWindow(HWND window);
  bool RemoveWindow(HWND window);
  void NotifyWindows(platform::ui::WPARAM first, const CAgentMonitorData* record);

  // Type 0 listen, 1 barge in, 2 stop; `record` null supervises the current target again.
  // True when the monitoring state changed.
  bool Supervise(int32_t type, const CAgentMonitorData* record);

  bool Supervisor() const { return supervisor_; }
  const std::string& OwnExtension() const { return ownExtension_; }
  const std::vector<std::string>& ReasonTexts() const { return reasons_; }
  int32_t MonitoringType() const { return monitoringType_; }
  void SetMonitoringType(int32_t type) { monitoringType_ = type; }
  const std::string& MonitoredWorkgroup() const { return monitoredWorkgroup_; }
  const std::string& MonitoredAgent() const { return monitoredAgent_; }
  const std::string& MonitoredOutside() const { return monitoredOutside_; }
  const std::map<std::string, std::unique_ptr<CWgpMonitorData>>& Workgroups() const { return workgroups_; }

 private:
  IASession* session_;
  bool supervisor_;
  std::map<std::string, std::unique_ptr<CWgpMonitorData>> workgroups_;
  std::vector<std::string> reasons_;
  std::string ownExtension_;
  int32_t monitoringType_ = kMonitorNone;
  std::string monitoredWorkgroup_;
  std::string monitoredAgent_;
  std::string monitoredOutside_;
  std::vector<HWND> windows_;
};

}  // namespace agentcontrol
