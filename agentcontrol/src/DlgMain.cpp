/*
 * Runs the toolbar's main child dialog, which drives a CTI session. Buttons issue session and call
 * commands. An event sink on the component's threads fills a queue, a call table and a ticket
 * table, and a timer on the UI thread drains them into state, button updates and fired events.
 * Initialize builds access, connection, logon, sink, call control and own line in that order; at
 * the first broken step Fail tears everything down through Uninitialize, which closes the sink
 * first and ends with Reset. The factories for the access object, the time sync and the monitor
 * are process-wide and replaceable under one mutex.
 */
#include "DlgMain.h"

#include <algorithm>
#include <mutex>

#include "AgentLog.h"
#include "AppMessage.h"
#include "DlgMonitor.h"
#include "DlgOutgoing.h"
#include "FlatEdit.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"
#include "platform/win/clock.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

namespace ui = platform::ui;

namespace {

// One mutex guards the three replaceable factories. Callers copy the factory under the lock and
// call the copy after releasing it, so the factory runs without the lock held.
std::mutex& SeamMu() {
  static std::mutex mu;
  return mu;
}
AccessFactory& TheAccessFactory() {
  static AccessFactory f;
  return f;
}
std::shared_ptr<TimeSync>& TheTimeSync() {
  static std::shared_ptr<TimeSync> s;
  return s;
}
MonitorFactory& TheMonitorFactory() {
  static MonitorFactory f;
  return f;
}

// An all-blank string gives an empty result; for example, "  a b \n" gives "a b".
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string RightTrim(const std::string& text) {
  const size_t last = text.find_last_not_of(" \t\r\n\v\f");
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string LeftTrim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  return first == std::string::npos ? std::string() : text.substr(first);
}

// The next item of a blank- or comma-separated list; `rest` keeps what follows, left-trimmed.
std::string NextItem(std::string& rest) {
  // Example: rest "3000, 3001" is cut at the comma, giving the item "3000" and rest "3001". "a ,
  // b" yields an empty item between "a" and "b", because after the blank the rest begins with the
  // comma.
  const size_t cut = rest.find_first_of(" ,");
  std::string item = RightTrim(cut == std::string::npos ? rest : rest.substr(0, cut));
  rest = cut == std::string::npos ? std::string() : LeftTrim(rest.substr(cut + 1));
  return item;
}

com::Bstr Ansi(const std::string& text) { return com::Bstr::FromAnsi(text); }

}  // namespace

void SetAccessFactory(AccessFactory factory) {
  std::lock_guard<std::mutex> g(SeamMu());
  TheAccessFactory() = std::move(factory);
}

// With no factory installed, the access object is created in-process through COM.
HRESULT CreateAccess(IAAccess** access) {
  AccessFactory factory;
  {
    std::lock_guard<std::mutex> g(SeamMu());
    factory = TheAccessFactory();
  }
  if (factory) return factory(access);
  return CoCreateInstance(CLSID_AAccess, nullptr, CLSCTX_INPROC_SERVER, IID_IAAccess, reinterpret_cast<void**>(access));
}

void SetTimeSync(std::shared_ptr<TimeSync> sync) {
  std::lock_guard<std::mutex> g(SeamMu());
  TheTimeSync() = std::move(sync);
}

void SetMonitorFactory(MonitorFactory factory) {
  std::lock_guard<std::mutex> g(SeamMu());
  TheMonitorFactory() = std::move(factory);
}

// ---- the dialog ---------------------------------------------------------------------------------

ui::DialogTemplate CDlgMain::Template() {
  ui::DialogTemplate t;
  // Sizes are in dialog units. The child style embeds the dialog in the host window rather than
  // making it a top-level window.
  t.du = {604, 28};
  t.font = ui::Font::FromPoints("MS Shell Dlg", 8);
  t.style = ui::WS_CHILD;
  using ui::DialogItem;
  t.items = {
      DialogItem::Make(ctl::kLogon, "Button", "登录", 0, 0, 60, 14),
      DialogItem::Make(ctl::kReady, "Button", "就绪", 60, 0, 60, 14),
      DialogItem::Make(-1, "Static", "状态：", 0, 17, 24, 8),
      DialogItem::Make(ctl::kLineState, "Static", "", 24, 17, 96, 8),
      DialogItem::Make(-1, "Static", "呼出号码：", 124, 3, 42, 8),
      DialogItem::Make(ctl::kNumber, "Edit", "", 166, 3, 57, 12, ui::ES_AUTOHSCROLL),
      DialogItem::Make(ctl::kClear, "Button", "", 225, 0, 14, 14),
      DialogItem::Make(-1, "Static", "对方号码：", 124, 17, 42, 8),
      DialogItem::Make(ctl::kOtherParty, "Static", "", 166, 17, 74, 8),
      DialogItem::Make(ctl::kDial, "Button", "呼出", 244, 0, 60, 14),
      DialogItem::Make(ctl::kConsult, "Button", "转接/会议", 304, 0, 60, 14),
      DialogItem::Make(ctl::kTransfer, "Button", "转接", 364, 0, 60, 14),
      DialogItem::Make(ctl::kConference, "Button", "会议", 424, 0, 60, 14),
      DialogItem::Make(ctl::kAnswer, "Button", "应答", 244, 14, 60, 14),
      DialogItem::Make(ctl::kDrop, "Button", "挂断", 304, 14, 60, 14),
      DialogItem::Make(ctl::kHold, "Button", "保留", 364, 14, 60, 14),
      DialogItem::Make(ctl::kMonitor, "Button", "班长监控", 484, 0, 60, 14),
      DialogItem::Make(ctl::kSettings, "Button", "设置...", 544, 0, 60, 14),
      DialogItem::Make(ctl::kWorkgroupLine, "Static", "工作组 3000：登录 20，通话 10，队列 10", 426, 17, 175, 8,
                       ui::SS_RIGHT),
  };
  return t;
}

CDlgMain::CDlgMain(ToolbarEvents* events, ui::COLORREF backColour)
    : BitmapBackdropDialog(Template(), "CDlgMain"), events_(events), backColour_(backColour) {
  WriteLogLine("CDlgMain() S");
  WriteLogLine("CDlgMain() S1");
  // Reset puts every session member into its logged-off state before the stored settings are
  // loaded.
  Reset();
  WriteLogLine("CDlgMain() S2");
  LoadSetting(settings_);
  rotation_ = 0;
  tick_ = 0;
  WriteLogLine("CDlgMain() E");
}

// Taking the window down runs OnDestroyWindow (WM_DESTROY) while this class still handles it.
CDlgMain::~CDlgMain() { Destroy(); }

// When reached from Uninitialize, the sink is already gone. A sink still present here is closed
// and released without being unadvised. Clearing networkBroken_ drops any unreported break.
void CDlgMain::Reset() {
  if (sink_ != nullptr) {
    sink_->Close();
    sink_->Release();
    sink_ = nullptr;
  }
  access_.Reset();
  session_.Reset();
  callControl_.Reset();
  extConfig_.Reset();
  ownLine_.Reset();
  activeCall_.Reset();
  heldCall_.Reset();
  ready_ = true;
  consultPending_ = false;
  conferencePending_ = false;
  otherParty_.clear();
  dialText_.clear();
  queue_.Clear();
  posted_.Clear();
  networkBroken_.store(false);
  calls_.Clear();
  logged_.clear();
  managed_.clear();
  ownPad_ = 0;
  trunks_.Clear();
}

// The number field becomes a flat edit and every button a skinned button; labels are left to the
// base dialog.
std::unique_ptr<ui::Window> CDlgMain::MakeControl(const ui::DialogItem& item) {
  if (item.id == ctl::kNumber) return std::make_unique<CFlatEdit>();
  if (item.className == "Button") return std::make_unique<SkinButton>();
  return nullptr;
}

bool CDlgMain::OnInitDialog() {
  WriteLogLine("OnInitDialog() S");
  // Tab, Enter and Escape taken from the thread's queue for this dialog or its controls are
  // handled by the dialog routine and go no further (the host would handle them again).
  hookLoop_ = ui::MessageLoop::Current();
  // The hook is attached to whatever loop is current at init. OnDestroyWindow removes it only when
  // it runs on that same loop.
  if (hookLoop_ != nullptr) {
    navigationHook_ = hookLoop_->AddGetMessageHook([this](ui::Msg& m) {
      if (ui::IsDialogMessage(*this, m)) m = ui::Msg{};
    });
  }
  // With centred mode, EraseDefault paints the normal background first, so areas the bitmap does
  // not cover still get filled.
  SetBitmap(247, kCentre);
  if (auto* edit = ItemAs<CFlatEdit>(ctl::kNumber)) {
    edit->SetColours(backColour_, ui::RGB(0, 0, 128));
    edit->SetTransparent(true, false);
    edit->SetMargins(2);
    edit->EnableOwnText();
  }
  // The sample text from the template is cleared until a workgroup logon fills the line.
  SetItemText(ctl::kWorkgroupLine, "");
  struct Face {
    int32_t id, icon;
    const char* tip;
  };
  static constexpr Face kFaces[] = {
      {ctl::kLogon, 220, "登录或注销坐席"},       {ctl::kReady, 216, "切换坐席工作状态"},
      {ctl::kDial, 215, "外拨电话"},             {ctl::kConsult, 217, "开始/停止转接或会议"},
      {ctl::kTransfer, 217, "启动转接"},         {ctl::kConference, 212, "启动会议"},
      {ctl::kAnswer, 211, "接听当前呼叫"},       {ctl::kDrop, 213, "挂断当前呼叫"},
      {ctl::kHold, 214, "保留呼叫或恢复已保留呼叫"}, {ctl::kMonitor, 232, "班长监控"},
      {ctl::kSettings, 234, "系统设置功能"},     {ctl::kClear, 248, "清除呼出号码"},
  };
  // Every button gets the same preset. It is transparent over the backdrop except while hot, uses
  // the same colour for hot and focused backgrounds, and has white idle text. A missing control is
  // skipped.
  for (const Face& f : kFaces) {
    auto* button = ItemAs<SkinButton>(f.id);
    if (button == nullptr) continue;
    button->SetIcon(f.icon);
    button->SetButtonCursor(246, true);
    button->SetTransparent(true, true);
    button->SetColour(0, ui::RGB(97, 153, 202));
    button->SetColour(1, ui::RGB(255, 235, 17));
    button->SetColour(3, ui::RGB(255, 255, 255));
    button->SetColour(4, ui::RGB(97, 153, 202));
    button->SetTooltipText(f.tip);
  }
  for (Window* child : Children()) {
    if (child->Kind() == ui::WindowKind::Static) {
      child->SetForeColour(child->Id() == ctl::kWorkgroupLine ? ui::RGB(255, 255, 0) : ui::RGB(255, 255, 255));
    }
  }
  Invalidate();
  UpdateButtons();
  // The sink's queued events are applied only on these ticks, so the delay before an event appears
  // is up to kDrainPeriodMs.
  timer_ = SetTimer(kDrainTimer, kDrainPeriodMs);
  WriteLogLine("OnInitDialog() E");
  return true;
}

void CDlgMain::OnDestroyWindow() {
  WriteLogLine("CDlgMain::OnDestroy S");
  // The timer is killed before Uninitialize, so no drain runs while the session is being torn
  // down.
  if (timer_ != 0) KillTimer(timer_);
  timer_ = 0;
  platform::win::CurrentClock().SleepMs(50);
  WriteLogLine("CDlgMain::OnDestroy S1");
  Uninitialize(false);
  WriteLogLine("CDlgMain::OnDestroy S2");
  if (hookLoop_ != nullptr && hookLoop_ == ui::MessageLoop::Current()) hookLoop_->RemoveGetMessageHook(navigationHook_);
  hookLoop_ = nullptr;
  navigationHook_ = 0;
  WriteLogLine("CDlgMain::OnDestroy E");
}

ui::LRESULT CDlgMain::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  switch (message) {
    case ui::WM_TIMER:
      // Other timer ids go to the base dialog.
      if (wParam == kDrainTimer) {
        OnTimer();
        return 0;
      }
      break;
    case kMsgRealTime:
      // Posted real-time messages carry the event type in wParam and a ticket in lParam;
      // OnRealTime redeems the ticket for the posted object.
      OnRealTime(static_cast<int32_t>(wParam), static_cast<uint32_t>(lParam));
      return 0;
    case kMsgNetworkBroken:
      FireNetworkBroken();
      return 0;
    case ui::WM_DESTROY:
      OnDestroyWindow();
      // WM_DESTROY breaks rather than returns, so the base dialog also handles it after the
      // teardown.
      break;
    default:
      break;
  }
  return BitmapBackdropDialog::WindowProc(message, wParam, lParam);
}

bool CDlgMain::OnCommand(uint16_t id, uint16_t code, HWND) {
  // Only clicks are handled; other notifications return false for default processing.
  if (code != ui::BN_CLICKED) return false;
  switch (id) {
    case ctl::kLogon:
      if (LoggedOn()) {
        Uninitialize(true);
      } else {
        LogonButton();
      }
      return true;
    case ctl::kReady:
      ToggleReady();
      return true;
    case ctl::kDial: {
      const Window* edit = Item(ctl::kNumber);
      // The typed number is remembered in dialText_. When it is empty, the outgoing-number chooser
      // is asked, and no call is made if the chooser returns false.
      const std::string text = edit ? platform::win::Utf8ToAnsi(edit->Text()) : std::string();
      dialText_ = text;
      std::string chosen = text;
      if (!chosen.empty() || ChooseNumber(CDlgOutgoing::kDial, &chosen)) MakeCall(chosen);
      return true;
    }
    case ctl::kConsult:
      ConsultButton();
      return true;
    case ctl::kTransfer:
      TransferButton();
      return true;
    case ctl::kConference:
      ConferenceButton();
      return true;
    case ctl::kAnswer:
      Answer();
      return true;
    case ctl::kDrop:
      Drop();
      return true;
    case ctl::kHold:
      // The button resumes the held call when one exists, and otherwise holds.
      if (heldCall_) {
        UnHold();
      } else {
        Hold();
      }
      return true;
    case ctl::kClear:
      ClearDialNumber();
      return true;
    case ctl::kMonitor: {
      // The supervisor monitor asks for the current model each time: a workgroup logon while it
      // is open replaces the model.
      CDlgMonitor monitor([this] { return dynamic_cast<CMonitor*>(monitor_.get()); }, managed_);
      // The monitor reads the current model through the lambda on each use. It may get null when
      // no CMonitor is loaded.
      monitor.DoModal(this);
      return true;
    }
    case ctl::kSettings:
      SettingsButton();
      return true;
    // Unknown click ids are still reported as handled.
    default:
      return true;
  }
}

void CDlgMain::Fire(DISPID id, const std::vector<com::Variant>& args) {
  // Events are dropped when no event target was given.
  if (events_ != nullptr) events_->FireEvent(id, args);
}

// Every setup failure shows a message, then tears the whole session down without firing the logoff
// event.
void CDlgMain::Fail(const char* text) {
  AppMessageBox(text, ui::MB_ICONEXCLAMATION);
  Uninitialize(false);
}

void CDlgMain::SetItemText(int32_t id, const std::string& utf8) {
  if (Window* w = Item(id)) w->SetText(utf8);
}

void CDlgMain::EnableItem(int32_t id, bool enabled) {
  if (Window* w = Item(id)) w->Enable(enabled);
}

// ---- session ------------------------------------------------------------------------------------

bool CDlgMain::LogonExt(const std::string& server, const std::string& extension, const std::string& password,
                        int32_t type) {
  // The values are saved, then reloaded so settings_ holds what the store returns. Any current
  // session is dropped before a fresh Initialize. Type 1 becomes the string "1", which Initialize
  // reads back as an IP extension.
  settings_.server = server;
  settings_.extension = extension;
  settings_.extPassword = password;
  settings_.extType = std::to_string(type);
  SaveSetting(settings_);
  LoadSetting(settings_);
  Uninitialize(false);
  return Initialize();
}

bool CDlgMain::Initialize() {
  WriteLogLine("Initialize() S");
  bool ok = false;
  // Each failing step returns Fail(...) from the lambda and skips the rest. UpdateButtons runs on
  // both paths, but the logon event and time sync only on success.
  [&] {
    if (!platform::com::IsApartmentInitialized()) CoInitialize(nullptr);
    if (FAILED(CreateAccess(access_.GetAddressOf())) || !access_) return Fail(failure::kAccess);
    // Only S_OK counts as connected; any other code, success codes included, fails.
    if (access_->Connect(Ansi(settings_.server).Get()) != S_OK) return Fail(failure::kConnect);
    WriteLogLine("Logon()");
    const A_LOGON_TYPE type = static_cast<A_LOGON_TYPE>(settings_.extType == "1" ? kLogonTypeIpExt : kLogonTypeExt);
    if (FAILED(access_->Logon(Ansi(settings_.extension).Get(), Ansi(settings_.extPassword).Get(), type,
                              session_.GetAddressOf())) ||
        !session_) {
      return Fail(failure::kLogon);
    }
    session_->put_EventFilter1(kToolbarEventFilter);
    SinkContext context;
    // The context gives the sink pointers into this dialog's queue, tables and flag, plus the
    // window for posted messages. These members must stay valid until Uninitialize closes the
    // sink.
    context.session = session_;
    context.queue = &queue_;
    context.calls = &calls_;
    context.posted = &posted_;
    context.networkBroken = &networkBroken_;
    context.window = hwnd();
    context.vmManager = &vmManager_;
    context.saves = &saves_;
    context.trunks = &trunks_;
    com::ComPtr<IALine> line;
    // The sink reads the own line from the firing threads; it gets it before it is advised.
    if (SUCCEEDED(session_->get_MyLine(line.GetAddressOf()))) context.ownLine = line;
    // One reference is taken here and released in Uninitialize after Unadvise.
    sink_ = new (std::nothrow) CEventSink(std::move(context));
    if (sink_ == nullptr) return Fail(failure::kSinkCreate);
    sink_->AddRef();
    if (FAILED(sink_->Advise(session_.Get()))) return Fail(failure::kSinkAdvise);
    com::ComPtr<IDispatch> service;
    if (FAILED(session_->GetServiceObj(A_SERVICE_CALLCONTROL, service.GetAddressOf())) || !service ||
        FAILED(service->QueryInterface(IID_IACallControl, callControl_.PutVoid())) || !callControl_) {
      // A partly obtained call-control pointer is dropped before failing.
      callControl_.Reset();
      return Fail(failure::kCallControl);
    }
    // A missing own line fails only after the sink and call control exist; Fail's Uninitialize
    // undoes them.
    if (!line) return Fail(failure::kLine);
    ownLine_ = line;
    A_LINE_STATE state{};
    // State and pad are read only when available; otherwise the earlier values stay. A pad of 0
    // makes ApplyEvent pass every line event to the trunk handler.
    if (SUCCEEDED(ownLine_->get_State(&state))) lineState_ = state;
    LONG pad = 0;
    if (SUCCEEDED(ownLine_->get_Pad(&pad))) ownPad_ = pad;
    ownLine_->get_ActiveCall(activeCall_.GetAddressOf());
    if (activeCall_) {
      A_CALL_STATE callState{};
      if (SUCCEEDED(activeCall_->get_State(&callState))) callState_ = callState;
      BSTR other = nullptr;
      if (SUCCEEDED(activeCall_->get_OtherNum(&other))) otherParty_ = com::BstrToAnsi(other);
      SysFreeString(other);
    }
    AcquireVMManager();
    if (settings_.monitorTrunk) SetupTrunkMonitor();
    com::ComPtr<IDispatch> config;
    if (SUCCEEDED(session_->GetServiceObj(A_SERVICE_EXTCFG, config.GetAddressOf())) && config) {
      config->QueryInterface(IID_IAExtConfig, extConfig_.PutVoid());
    }
    if (extConfig_) {
      com::ComPtr<IDispatch> object;
      com::ComPtr<IAExtFeature> feature;
      if (SUCCEEDED(extConfig_->GetExtCfgObj(A_EXTCFG_TYPE_FEATURE, object.GetAddressOf())) && object &&
          SUCCEEDED(object->QueryInterface(IID_IAExtFeature, feature.PutVoid())) && feature) {
        VARIANT_BOOL dnd = VARIANT_FALSE;
        // Do-not-disturb is switched off at logon, and the configuration is written back only when
        // it was on.
        if (SUCCEEDED(feature->get_DND(&dnd)) && dnd != VARIANT_FALSE) {
          feature->put_DND(VARIANT_FALSE);
          extConfig_->SetExtCfgObj(A_EXTCFG_TYPE_FEATURE, object.Get());
        }
      }
    }
    WriteLogLine("Initialize() E");
    ok = true;
  }();
  UpdateButtons();
  if (ok) {
    Fire(event::kOnLogonExt);
    SyncTime();
  }
  WriteLogLine("Initialize() E1");
  return ok;
}

void CDlgMain::Uninitialize(bool fireEvent) {
  WriteLogLine("Uninitialize() S");
  // The sink first stops touching the queue and the table, so that nothing below races with a
  // firing thread; the server sees the same commands in the same order.
  if (sink_ != nullptr) sink_->Close();
  // The monitor is dropped before the workgroup logouts, and the call table is cleared after the
  // sink has stopped writing to it.
  converter_.Reset();
  monitor_.reset();
  calls_.Clear();
  activeCall_.Reset();
  heldCall_.Reset();
  ownLine_.Reset();
  StopVM();
  if (session_) {
    // Each logged-on workgroup is logged out with the fixed reason and degraded while the session
    // still exists, before the sink is unadvised.
    for (const std::string& wg : logged_) {
      session_->LogoutWG(Ansi(wg).Get(), kWorkgroupLogoutReason);
      session_->Degrade(static_cast<A_LOGON_TYPE>(0), Ansi(wg).Get());
    }
  }
  if (sink_ != nullptr) {
    if (session_) sink_->Unadvise(session_.Get());
    sink_->Release();
    sink_ = nullptr;
  }
  callControl_.Reset();
  extConfig_.Reset();
  if (session_) {
    WriteLogLine("Logoff()");
    session_.Reset();
  }
  if (access_) {
    access_->Disconnect();
    access_.Reset();
  }
  SetItemText(ctl::kWorkgroupLine, "");
  // Update repaints the cleared workgroup line at once instead of waiting for the next paint.
  if (Window* w = Item(ctl::kWorkgroupLine)) w->Update();
  // Reset then clears logged_, managed_ and the remaining call state, so the next logon starts
  // empty.
  Reset();
  UpdateButtons();
  if (fireEvent) Fire(event::kOnLogoff);
  WriteLogLine("Uninitialize() E");
}

bool CDlgMain::LogonWgps(const std::string& workgroups, const std::string& passwords) {
  // The trimmed strings are saved even when the call returns false because the workgroup list is
  // empty or there is no call control.
  settings_.workgroups = Trim(workgroups);
  settings_.wgPasswords = Trim(passwords);
  SaveSetting(settings_);
  if (settings_.workgroups.empty() || !callControl_) return false;
  logged_.clear();
  std::string wgRest = settings_.workgroups;
  std::string pwRest = settings_.wgPasswords;
  // Workgroups and passwords pair by position. For example, "3000 3001" with "pw" upgrades 3000 as
  // supervisor with "pw" and 3001 as agent. A skipped empty workgroup item consumes no password.
  while (!wgRest.empty()) {
    const std::string wg = NextItem(wgRest);
    if (wg.empty()) continue;
    const std::string password = NextItem(pwRest);
    HRESULT hr;
    if (!password.empty()) {
      hr = session_->Upgrade(static_cast<A_LOGON_TYPE>(kUpgradeSupervisor), Ansi(wg).Get(), Ansi(password).Get());
    } else {
      hr = session_->Upgrade(static_cast<A_LOGON_TYPE>(kUpgradeAgent), Ansi(wg).Get(), nullptr);
    }
    // A workgroup whose upgrade or logon fails is skipped. Only successful ones go into logged_,
    // and those with a password also go into managed_.
    if (hr != S_OK || session_->LogonWG(Ansi(wg).Get()) != S_OK) continue;
    ready_ = true;
    logged_.push_back(wg);
    if (!password.empty()) managed_.push_back(wg);
  }
  if (!logged_.empty()) {
    monitor_.reset();
    MonitorFactory factory;
    {
      std::lock_guard<std::mutex> g(SeamMu());
      factory = TheMonitorFactory();
    }
    if (factory) {
      // The monitor is built in supervisor mode when any workgroup was logged on with a password.
      monitor_ = factory(session_.Get(), !managed_.empty());
    } else {
      monitor_ = std::make_unique<CMonitor>(session_.Get(), !managed_.empty());
    }
    if (monitor_) {
      // All workgroups are added before Subscribe is called.
      for (const std::string& wg : logged_) monitor_->AddWorkgroup(wg);
      monitor_->Subscribe();
    }
    Fire(event::kOnLogonWgps);
  }
  UpdateButtons();
  // Returns true even when no workgroup logged on; the logon event fires only if at least one did.
  return true;
}

HRESULT CDlgMain::LogOutWG(const std::string& workgroup, int32_t reason) {
  // E_FAIL when the workgroup is not logged on or there is no session; otherwise the LogoutWG
  // result. Degrade's result is ignored.
  HRESULT result = E_FAIL;
  auto it = std::find(logged_.begin(), logged_.end(), workgroup);
  if (it != logged_.end() && session_) {
    result = session_->LogoutWG(Ansi(workgroup).Get(), reason);
    session_->Degrade(static_cast<A_LOGON_TYPE>(0), Ansi(workgroup).Get());
    logged_.erase(it);
  }
  UpdateButtons();
  return result;
}

HRESULT CDlgMain::LogOutAllWG(int32_t reason) {
  // The result comes from the last logout. It stays E_FAIL without a session, or when no workgroup
  // is logged on.
  HRESULT result = E_FAIL;
  if (session_) {
    for (const std::string& wg : logged_) {
      result = session_->LogoutWG(Ansi(wg).Get(), reason);
      session_->Degrade(static_cast<A_LOGON_TYPE>(0), Ansi(wg).Get());
    }
    logged_.clear();
  }
  UpdateButtons();
  return result;
}

std::string CDlgMain::GetWorkgroupNumber(int32_t index) const {
  // An out-of-range index gives an empty string.
  if (index < 0 || static_cast<size_t>(index) >= logged_.size()) return {};
  return logged_[static_cast<size_t>(index)];
}

void CDlgMain::SyncTime() {
  // Does nothing unless syncTime is set. With no TimeSync installed, it only logs.
  if (!settings_.syncTime) return;
  std::shared_ptr<TimeSync> sync;
  {
    std::lock_guard<std::mutex> g(SeamMu());
    sync = TheTimeSync();
  }
  if (sync) {
    sync->Request(settings_.server);
  } else {
    WriteLogLine("SyncTime(): setting the clock is off");
  }
}

// ---- the queue ----------------------------------------------------------------------------------

void CDlgMain::FireNetworkBroken() {
  // The exchange clears the flag, so each break fires once whether the posted message or the timer
  // sees it first.
  if (networkBroken_.exchange(false)) Fire(event::kNetworkBroken);
}

void CDlgMain::OnRealTime(int32_t type, uint32_t ticket) {
  // A ticket that yields no object, or arriving while no monitor exists, is ignored.
  com::ComPtr<IDispatch> object = posted_.Redeem(ticket);
  if (object && monitor_) monitor_->OnRTMEvent(type, object.Get());
}

void CDlgMain::ApplyCallTable(EventData& e) {
  if (e.added) {
    activeCall_ = e.active;
    otherParty_ = e.active ? e.activeNumber : std::string();
  }
  if (!e.removed) return;
  // The active call is cleared only if the removed call is the one shown as active.
  if (e.call && e.call.Get() == activeCall_.Get()) {
    activeCall_.Reset();
    otherParty_.clear();
  }
  const Window* edit = Item(ctl::kNumber);
  const std::string shown = edit ? platform::win::Utf8ToAnsi(edit->Text()) : std::string();
  // The dial field is cleared when it shows the removed call's number at position 0 or 1, for
  // example "95551" containing "5551" at 1. An empty number gives 0 and always clears.
  const size_t at = e.number.empty() ? 0 : shown.find(e.number);
  if (at == 0 || at == 1) {
    dialText_.clear();
    ShowNumber();
  }
  // When calls remain, the sink's chosen active call takes over; otherwise the other party is
  // cleared.
  if (e.callsRemain) {
    activeCall_ = e.active;
    if (e.active) otherParty_ = e.activeNumber;
  } else {
    otherParty_.clear();
  }
}

void CDlgMain::ApplyEvent(EventData& e) {
  switch (e.type) {
    case kEventLine:
      // Line events match the own line by pad. With pad 0 nothing matches, and every line event
      // goes to the trunk handler.
      if (e.value1 == ownPad_ && ownPad_ != 0) {
        lineState_ = e.value2;
        prevLineState_ = e.value3;
        // A pending conference is completed by dialling "#" once the line reports state 2 or 19.
        // The flag stays set if the dial fails, so a later line event tries again.
        if (conferencePending_ && callControl_ && (e.value2 == 2 || e.value2 == 19) &&
            callControl_->Dial(Ansi("#").Get()) == S_OK) {
          conferencePending_ = false;
        }
        UpdateButtons();
        Fire(event::kLineEvent, {com::Variant(static_cast<int32_t>(e.value2)), com::Variant(e.value3)});
      } else {
        ApplyTrunkEvent(e);
      }
      break;
    case kEventCall:
      callState_ = e.value1;
      prevCallState_ = e.value2;
      ApplyCallTable(e);
      UpdateButtons();
      if (e.fire) {
        // Directions 1 and 3 are reported to the host as incoming.
        const bool callIn = e.direction == 1 || e.direction == 3;
        Fire(event::kCallEvent,
             {com::Variant(e.value3), com::Variant(e.value1), com::Variant(e.value2),
              com::Variant(platform::win::AnsiToUtf16(e.number)), com::Variant(platform::win::AnsiToUtf16(e.workgroup)),
              com::Variant::Bool(callIn)});
      }
      break;
    case kEventVoiceMail:
      ApplyVoiceMail(e);
      break;
    case kEventVMResult:
      ApplyVMSaved(e);
      break;
    default:
      break;
  }
}

void CDlgMain::OnTimer() {
  // The break flag is checked first, then every queued event is applied in queue order, then the
  // workgroup line may rotate.
  FireNetworkBroken();
  while (std::unique_ptr<EventData> e = queue_.Pop()) ApplyEvent(*e);
  if (session_ && !logged_.empty()) {
    // Every kRotationTicks ticks the line shows the next logged workgroup's text. rotation_ wraps
    // to 0 and is reset first if logged_ has shrunk below it, so three workgroups show indexes 0,
    // 1, 2, 0 and so on.
    if (++tick_ >= kRotationTicks) {
      if (static_cast<size_t>(rotation_) >= logged_.size()) rotation_ = 0;
      const std::string text = monitor_ ? monitor_->GetWorkgroupText(logged_[static_cast<size_t>(rotation_)]) : "";
      SetItemText(ctl::kWorkgroupLine, platform::win::AnsiToUtf8(text));
      rotation_ = static_cast<size_t>(rotation_ + 1) >= logged_.size() ? 0 : rotation_ + 1;
      tick_ = 0;
    }
  }
}

// ---- phone books --------------------------------------------------------------------------------

void CDlgMain::AddTelebookColumn(bool inner, const std::string& title, bool numberColumn, int32_t width) {
  // Widths are kept only while every column has one. Example: adding A(80) and then B(0) empties
  // the widths; adding C(60) leaves {60} for three titles, so they are cleared again. A number
  // column is recorded as the index of the newest title.
  PhoneBook& book = MutableBook(inner);
  book.titles.push_back(title);
  if (numberColumn) book.numberColumn = static_cast<int32_t>(book.titles.size()) - 1;
  if (width != 0) {
    book.widths.push_back(width);
  } else {
    book.widths.clear();
  }
  if (book.widths.size() < book.titles.size()) book.widths.clear();
}

void CDlgMain::ClearTelebookColumns(bool inner) {
  // The number column goes back to 0 with the titles and widths.
  PhoneBook& book = MutableBook(inner);
  book.titles.clear();
  book.widths.clear();
  book.numberColumn = 0;
}

}  // namespace agentcontrol
