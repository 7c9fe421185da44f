// CDlgMain: the toolbar dialog and the sole owner of the control's session with the CTI server.
// Session start and end, workgroup logon, settings and the timer that drains the event queue are
// in DlgMain.cpp; call control and the button state in DlgMainCalls.cpp.
//
// Threads: everything here runs on the container's window thread, except the sink (EventSink.h),
// which only fills the queue and the call table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AgentSettings.h"
#include "AudioConverter.h"
#include "DialogSkin.h"
#include "EventSink.h"
#include "TrunkMonitor.h"
#include "VexaComLib.h"
#include "VoiceMail.h"
#include "platform/com/comptr.h"
#include "platform/com/variant.h"
#include "platform/ui/dialog.h"
#include "platform/ui/message_loop.h"

namespace agentcontrol {

// Event ids of _DVexaAgentEvents.
namespace event {
constexpr DISPID kLineEvent = 1;
constexpr DISPID kCallEvent = 2;
constexpr DISPID kTrunkEvent = 3;
constexpr DISPID kOnLogonExt = 11;
constexpr DISPID kOnLogoff = 12;
constexpr DISPID kOnLogonWgps = 13;
constexpr DISPID kOnVMEvent = 14;
constexpr DISPID kOnAgentStateChange = 15;
constexpr DISPID kOnHoldEvent = 16;
constexpr DISPID kNetworkBroken = 17;
}  // namespace event

// Control ids of dialog template 201.
namespace ctl {
constexpr int32_t kLogon = 201, kReady = 202, kLineState = 203, kNumber = 204, kOtherParty = 206;
constexpr int32_t kDial = 207, kConsult = 208, kTransfer = 209, kAnswer = 210, kDrop = 211, kHold = 212;
constexpr int32_t kWorkgroupLine = 214, kConference = 216, kMonitor = 217, kSettings = 218, kClear = 224;
}  // namespace ctl

constexpr platform::ui::UINT_PTR kDrainTimer = 1;
constexpr uint32_t kDrainPeriodMs = 100;
constexpr int32_t kRotationTicks = 20;
constexpr int32_t kWorkgroupLogoutReason = 8;
constexpr int32_t kLogonTypeExt = 0;
constexpr int32_t kLogonTypeIpExt = 3;
constexpr int32_t kUpgradeAgent = 1;
constexpr int32_t kUpgradeSupervisor = 2;

// The seven texts of a failed session start.
namespace failure {
inline constexpr char kAccess[] = "无法创建 Access 对象！";
inline constexpr char kConnect[] = "无法连接 CTI 服务器！";
inline constexpr char kLogon[] = "无法登录 CTI 服务器！";
inline constexpr char kSinkCreate[] = "无法创建事件接收器！";
inline constexpr char kSinkAdvise[] = "无法注册事件接收器！";
inline constexpr char kCallControl[] = "无法获得呼叫控制对象！";
inline constexpr char kLine[] = "无法获得线路对象！";
}  // namespace failure

inline constexpr char kPartyGone[] = "对方已挂断！";

// What the dialog fires the control's events through.
class ToolbarEvents {
 public:
  virtual ~ToolbarEvents() = default;
  virtual void FireEvent(DISPID id, const std::vector<com::Variant>& args) = 0;
};

// Where the access object comes from: by default the SDK's class, made in process.
using AccessFactory = std::function<HRESULT(IAAccess** access)>;
void SetAccessFactory(AccessFactory factory);
HRESULT CreateAccess(IAAccess** access);

// The clock synchronisation hook after a logon with synchronisation on. The default only logs
// the request: no program is run and the clock is never set.
class TimeSync {
 public:
  virtual ~TimeSync() = default;
  virtual void Request(const std::string& server) = 0;
};
void SetTimeSync(std::shared_ptr<TimeSync> sync);

// The real-time workgroup monitor model each dialog owns while workgroups are logged on.
class WorkgroupMonitor {
 public:
  virtual ~WorkgroupMonitor() = default;
  virtual void AddWorkgroup(const std::string& workgroup) = 0;
  virtual void Subscribe() = 0;
  virtual std::string GetWorkgroupText(const std::string& workgroup) = 0;
  virtual void OnRTMEvent(int32_t type, IDispatch* event) = 0;
};
using MonitorFactory = std::function<std::unique_ptr<WorkgroupMonitor>(IASession* session, bool supervisor)>;
void SetMonitorFactory(MonitorFactory factory);

// The line-state names of static 203.
std::string LineStateName(int32_t state);
// The value of `tag` in IVR data "name=value&name=value": the whole text for an empty tag.
std::string IvrValue(const std::string& data, const std::string& tag);

// The phone-book settings the dial dialog reads.
struct PhoneBook {
  std::string sql;
  std::vector<std::string> titles;
  std::vector<int32_t> widths;
  int32_t numberColumn = 0;
};

class CDlgMain : public BitmapBackdropDialog {
 public:
  static platform::ui::DialogTemplate Template();

  CDlgMain(ToolbarEvents* events, platform::ui::COLORREF backColour);
  ~CDlgMain() override;

  // ---- session (DlgMain.cpp) ----
  bool LogonExt(const std::string& server, const std::string& extension, const std::string& password, int32_t type);
  bool Initialize();
  void Uninitialize(bool fireEvent);
  bool LogonWgps(const std::string& workgroups, const std::string& passwords);
  HRESULT LogOutWG(const std::string& workgroup, int32_t reason);
  HRESULT LogOutAllWG(int32_t reason);
  int32_t WorkgroupNum() const { return static_cast<int32_t>(logged_.size()); }
  std::string GetWorkgroupNumber(int32_t index) const;
  void SyncTime();
  void OnTimer();

  // ---- calls (DlgMainCalls.cpp) ----
  void PrepareDialNumber(const std::string& number);
  bool MakeCall(std::string number);
  bool TransferCall(const std::string& number);
  bool Conference(const std::string& number);
  bool StopConference();
  bool Answer();
  bool Drop();
  bool Hold();
  bool UnHold();
  bool Record(bool start, const std::string& file);
  bool Dial(const std::string& digits);
  bool SimOnHook();
  bool SetUserData(const std::string* text);
  std::string GetUserData();
  std::string GetIVRData(const std::string& tag);
  bool SetAgentState(const std::string& workgroup, int32_t ready);
  void ToggleReady();
  void ConsultButton();
  void TransferButton();
  void ConferenceButton();
  void ClearDialNumber();
  void UpdateButtons();

  // ---- voice mail (VoiceMail.cpp) ----
  std::string GetAllVM();
  int32_t PlayVM(int32_t index);
  int32_t StopPlayVM();
  int32_t DeleteVM(int32_t index);
  int32_t SaveVMAs(int32_t index, const std::string& name);
  int32_t ForwardVMTo(int32_t index, int32_t addNote, const std::string& extension);
  bool Adpcm2Wav(const std::string& source, const std::string& destination) { return Convert(true, source, destination); }
  bool Wav2Adpcm(const std::string& source, const std::string& destination) { return Convert(false, source, destination); }
  size_t VMCount() const { return vmList_.size(); }

  // ---- trunk monitoring (TrunkMonitor.cpp) ----
  void SetupTrunkMonitor();
  const TrunkTable& Trunks() const { return trunks_; }

  // ---- phone books ----
  void SetTelebookConnStr(const std::string& text) { telebookConn_ = text; }
  void SetTelebookSQLClause(bool inner, const std::string& sql) { MutableBook(inner).sql = sql; }
  void AddTelebookColumn(bool inner, const std::string& title, bool numberColumn, int32_t width);
  void ClearTelebookColumns(bool inner);
  const PhoneBook& Book(bool inner) const { return inner ? innerBook_ : outerBook_; }
  const std::string& TelebookConnStr() const { return telebookConn_; }

  // ---- logon, settings and dial dialogs (DlgMainDialogs.cpp) ----
  void LogonButton();
  void SettingsButton();
  // Runs the dial dialog in `mode` (CDlgOutgoing::Mode); true with its number after OK.
  bool ChooseNumber(int32_t mode, std::string* number);
  // The dispatch paths: the state checked first, an empty number taken from the dial dialog.
  bool DispatchMakeCall(const std::string& number);
  bool DispatchTransferCall(const std::string& number);
  bool DispatchConference(const std::string& number);
  bool HasSession() const { return static_cast<bool>(session_); }
  IASession* Session() const { return session_.Get(); }
  int32_t OwnPad() const { return ownPad_; }
  // Called after the settings dialog switched trunk monitoring on or off (without one: the trunk
  // monitor is set up again).
  void SetTrunkMonitorReset(std::function<void()> reset) { trunkMonitorReset_ = std::move(reset); }

  // ---- state the tests and the other dialogs read ----
  bool LoggedOn() const { return static_cast<bool>(callControl_); }
  ToolbarSettings& Settings() { return settings_; }
  int32_t LineState() const { return lineState_; }
  int32_t CallState() const { return callState_; }
  bool Ready() const { return ready_; }
  bool ConsultPending() const { return consultPending_; }
  bool ConferencePending() const { return conferencePending_; }
  const std::string& OtherParty() const { return otherParty_; }
  const std::string& DialText() const { return dialText_; }
  IACall* ActiveCall() const { return activeCall_.Get(); }
  IACall* HeldCall() const { return heldCall_.Get(); }
  size_t CallCount() const { return calls_.Size(); }
  size_t QueuedEvents() const { return queue_.Size(); }
  bool SaveUnderWay() const { return saves_.Busy(); }
  size_t PostedObjectCount() const { return posted_.Size(); }
  const std::vector<std::string>& LoggedWorkgroups() const { return logged_; }
  const std::vector<std::string>& ManagedWorkgroups() const { return managed_; }
  WorkgroupMonitor* Monitor() const { return monitor_.get(); }
  int32_t RotationIndex() const { return rotation_; }

 protected:
  bool OnInitDialog() override;
  bool OnCommand(uint16_t id, uint16_t code, HWND control) override;
  void OnOK() override {}
  void OnCancel() override {}
  std::unique_ptr<platform::ui::Window> MakeControl(const platform::ui::DialogItem& item) override;
  platform::ui::LRESULT WindowProc(uint32_t message, platform::ui::WPARAM wParam,
                                   platform::ui::LPARAM lParam) override;

 private:
  void Reset();
  void Fire(DISPID id, const std::vector<com::Variant>& args = {});
  void Fail(const char* text);
  void ApplyEvent(EventData& event);
  void ApplyCallTable(EventData& event);
  void FireNetworkBroken();
  void OnRealTime(int32_t type, uint32_t ticket);
  void OnDestroyWindow();
  void SetItemText(int32_t id, const std::string& utf8);
  void EnableItem(int32_t id, bool enabled);
  void ShowNumber();
  // Voice mail (VoiceMail.cpp).
  void AcquireVMManager();
  void RefreshVMList();
  void ApplyVoiceMail(EventData& event);
  void ApplyVMSaved(EventData& event);
  void StopVM();
  bool VMIndexValid(int32_t index) const;
  bool Convert(bool toWav, const std::string& source, const std::string& destination);
  // Trunk monitoring (TrunkMonitor.cpp).
  void LoadTrunks();
  void ApplyTrunkEvent(const EventData& event);
  PhoneBook& MutableBook(bool inner) { return inner ? innerBook_ : outerBook_; }
  bool Idle() const { return lineState_ == 0 || lineState_ == 4 || lineState_ == 32; }
  bool Ringing() const { return lineState_ == 15 || lineState_ == 38; }
  bool Talking() const { return lineState_ == 2 || lineState_ == 7; }
  bool Ok(HRESULT hr) const { return hr == S_OK; }
  HRESULT Flash();
  std::string ExtraCallText(bool ivr);

  ToolbarEvents* events_;
  platform::ui::COLORREF backColour_;
  ToolbarSettings settings_;
  std::string otherParty_;
  std::string dialText_;
  com::ComPtr<IAAccess> access_;
  com::ComPtr<IASession> session_;
  com::ComPtr<IACallControl> callControl_;
  CEventSink* sink_ = nullptr;
  com::ComPtr<IAExtConfig> extConfig_;
  int32_t ownPad_ = 0;
  com::ComPtr<IALine> ownLine_;
  com::ComPtr<IACall> activeCall_;
  com::ComPtr<IACall> heldCall_;
  CallTable calls_;
  int32_t tick_ = 0;
  int32_t rotation_ = 0;
  std::vector<std::string> logged_;
  std::vector<std::string> managed_;
  CMTList queue_;
  PostedObjects posted_;
  std::atomic<bool> networkBroken_{false};
  int32_t lineState_ = 0;
  int32_t prevLineState_ = 0;
  int32_t callState_ = 0;
  int32_t prevCallState_ = 0;
  bool ready_ = true;
  platform::ui::UINT_PTR timer_ = 0;
  bool consultPending_ = false;
  bool conferencePending_ = false;
  std::unique_ptr<WorkgroupMonitor> monitor_;
  std::string telebookConn_;
  PhoneBook innerBook_;
  PhoneBook outerBook_;
  // Voice mail: the manager (shared with the firing threads), the list the indexes refer to, the
  // save under way and the audio converter, made on first use.
  VMManagerSlot vmManager_;
  VMList vmList_;
  VMSaveSlot saves_;
  com::ComPtr<IAudioConverter> converter_;
  // Trunk monitoring.
  TrunkTable trunks_;
  // logon, settings and dial dialogs
  std::function<void()> trunkMonitorReset_;
  // Keyboard navigation: the window thread's get-message hook that hands this dialog's messages
  // to the dialog routine.
  platform::ui::MessageLoop* hookLoop_ = nullptr;
  uint32_t navigationHook_ = 0;
};

}  // namespace agentcontrol
