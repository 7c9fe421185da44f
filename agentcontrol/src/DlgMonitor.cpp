/*
 * Builds and runs the supervisor's monitor dialog. OnInitDialog styles the tabs, list, buttons and
 * labels, fills the first workgroup's rows, starts a one-second timer and registers the window
 * with the model; WM_DESTROY kills the timer and unregisters. Rows are keyed by record handles
 * stored as item data, so every refresh (tab change, agent-change message, timer tick, custom
 * draw) looks the record up again through Model() instead of holding pointers. The Listen and
 * Barge-in buttons go through Press, and UpdateStatus then rewrites the captions and four labels
 * from the model's monitoring type. Talk times use a replaceable wall clock guarded by a mutex.
 */
#include "DlgMonitor.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "Resources.h"
#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

namespace {

using namespace monitor_dlg;

// Function-local statics are built on first use, so the clock and its lock exist whatever order
// static objects are initialised in.
std::mutex& ClockMu() {
  static std::mutex mu;
  return mu;
}
WallSeconds& TheWallClock() {
  static WallSeconds clock;
  return clock;
}

// The clock is copied under the lock and called after it is released, so the mutex is never held
// while a clock function runs; with no clock set, time() is used.
int64_t WallNow() {
  WallSeconds clock;
  {
    std::lock_guard<std::mutex> g(ClockMu());
    clock = TheWallClock();
  }
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

std::string U(const std::string& ansi) { return platform::win::AnsiToUtf8(ansi); }

// Records with no positive callStart give an empty talk-time cell.
std::string TalkTime(const CAgentMonitorData& record) {
  return record.callStart > 0 ? FormatElapsed(record.callStart, WallNow()) : std::string();
}

}  // namespace

void SetMonitorWallClock(WallSeconds clock) {
  std::lock_guard<std::mutex> g(ClockMu());
  TheWallClock() = std::move(clock);
}

// Example: start 1000, now 4725 gives span 3725, that is 1 h 2 min 5 s, so "01:02:05"; hours wrap
// at 24, so a span of 90000 also reads "01:00:00".
std::string FormatElapsed(int64_t start, int64_t now) {
  // A server clock ahead of the PC's would give a negative span: it reads as no time yet.
  const int64_t span = now > start ? now - start : 0;
  // Each field is below 100 after the modulo, so the text is always eight characters plus the
  // terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(span / 3600 % 24), static_cast<int>(span / 60 % 60),
                static_cast<int>(span % 60));
  return text;
}

// Dialog-unit layout; the labels carry sample texts that UpdateStatus, called at the end of
// OnInitDialog, replaces or empties.
ui::DialogTemplate CDlgMonitor::Template() {
  ui::DialogTemplate t;
  t.caption = "班长监控";
  t.du = {490, 194};
  t.font = ui::Font::FromPoints("MS Shell Dlg", 8);
  t.style = ui::WS_POPUP | ui::WS_CAPTION | ui::WS_SYSMENU;
  using ui::DialogItem;
  t.items = {
      DialogItem::Make(kTabs, ui::kTabControlClass, "", 7, 8, 389, 179),
      DialogItem::Make(kList, ui::kListViewClass, "", 25, 36, 234, 84,
                       ui::LVS_REPORT | ui::LVS_SINGLESEL | ui::LVS_SHOWSELALWAYS | ui::LVS_NOSORTHEADER |
                           ui::WS_BORDER),
      DialogItem::Make(kListen, ui::kButtonClass, "监听", 420, 17, 60, 14),
      DialogItem::Make(kBargeIn, ui::kButtonClass, "插话", 420, 42, 60, 14),
      DialogItem::Make(kExit, ui::kButtonClass, "退出", 420, 150, 60, 14),
      DialogItem::Make(kState, ui::kStaticClass, "监听中...", 408, 68, 33, 8),
      DialogItem::Make(kAgent, ui::kStaticClass, "坐席号：1234", 408, 85, 57, 8),
      DialogItem::Make(kWorkgroup, ui::kStaticClass, "工作组：3000", 408, 102, 57, 8),
      DialogItem::Make(kOutside, ui::kStaticClass, "外线号：88888888", 408, 119, 81, 8),
  };
  return t;
}

CDlgMonitor::CDlgMonitor(ModelSource model, std::vector<std::string> workgroups)
    : ui::Dialog(Template(), "CDlgMonitor"), model_(std::move(model)), workgroups_(std::move(workgroups)) {}

// Taking the window down runs WM_DESTROY while this class still handles it.
CDlgMonitor::~CDlgMonitor() { Destroy(); }

// The tab control and every button get their own window classes for skinning; any other item
// returns nullptr and is left to ui::Dialog.
std::unique_ptr<ui::Window> CDlgMonitor::MakeControl(const ui::DialogItem& item) {
  if (item.id == kTabs) return std::make_unique<CTabCtrlEx>();
  if (item.className == ui::kButtonClass) return std::make_unique<SkinButton>();
  return nullptr;
}

bool CDlgMonitor::OnInitDialog() {
  CTabCtrlEx* tabs = Tabs();
  ui::ListView* list = List();
  if (tabs != nullptr) {
    tabs->SetTextColours(ui::RGB(0, 0, 255), ui::RGB(0, 0, 0));
    tabs->SetBkColours(ui::RGB(255, 255, 225), ui::RGB(193, 222, 240), ui::RGB(193, 222, 240));
    for (size_t i = 0; i < workgroups_.size(); ++i)
      tabs->InsertItem(static_cast<int32_t>(i), "工作组" + U(workgroups_[i]));
  }
  // Fits the list inside the tab: the origin is the tab's window rect, each side moves in by the
  // border plus 2, and the top drops 20 more to clear the strip. Example: left 10, border 2 and
  // client right 300 give a list from 14 to 310.
  if (tabs != nullptr && list != nullptr) {
    const ui::Rect at = tabs->WindowRect();
    const ui::Rect client = tabs->ClientRect();
    const int32_t border = tabs->BorderWidth();
    ui::Rect r{at.left + border + 2, at.top + border + 2, at.left + border + client.right - 2,
               at.top + border + client.bottom - 2};
    r.top += 20;
    list->Move(r);
  }
  // Image-list index follows load order (row icon 0, free 1, busy 2), which UpdateAgentRow relies
  // on; an icon that fails to load shifts the later indices.
  for (int32_t icon : {kIconRow, kIconFree, kIconBusy}) {
    if (auto image = AgentResources().LoadIcon(icon)) images_.Add(*image);
  }
  if (list != nullptr) {
    struct Column {
      const char* title;
      int32_t width;
    };
    static constexpr Column kColumns[] = {{"分机号", 50},   {"分机名称", 60},  {"线路状态", 60}, {"就绪状态", 100},
                                          {"对方号码", 150}, {"通话时间", 60}};
    int32_t index = 0;
    for (const Column& c : kColumns) list->InsertColumn(index++, c.title, ui::LVCFMT_LEFT, c.width);
    // The seventh column is added after the six fixed ones so its width can be fitted to what they
    // leave.
    list->InsertColumn(index, "退出原因", ui::LVCFMT_LEFT, GetLastColumnFitWidth(list, 0));
    list->SetExtendedStyle(ui::LVS_EX_GRIDLINES | ui::LVS_EX_FULLROWSELECT);
    list->SetImageList(&images_);
  }
  static constexpr std::pair<int32_t, int32_t> kButtons[] = {{kListen, 233}, {kBargeIn, 232}, {kExit, 231}};
  for (const auto& [id, icon] : kButtons) {
    if (auto* button = ItemAs<SkinButton>(id)) ApplyDialogButtonStyle(*button, icon);
  }
  for (int32_t id : {kState, kAgent, kWorkgroup, kOutside}) {
    if (Window* label = Item(id)) label->SetForeColour(kLabelText);
  }
  // Starts on the first tab; with no workgroups current_ becomes empty and only the blank row is
  // shown.
  ShowWorkgroup(0, true);
  timer_ = SetTimer(kTalkTimer, 1000);
  // Undone in WM_DESTROY, so the model and the timer never outlive the window.
  if (CMonitor* model = Model()) model->AddWindow(hwnd());
  UpdateStatus();
  return true;
}

bool CDlgMonitor::OnCommand(uint16_t id, uint16_t code, HWND) {
  // Only Listen and Barge-in clicks are handled here; every other command, Exit included, returns
  // false.
  if (code != ui::BN_CLICKED) return false;
  if (id == kListen) {
    OnListen();
    return true;
  }
  if (id == kBargeIn) {
    OnBargeIn();
    return true;
  }
  return false;
}

ui::LRESULT CDlgMonitor::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  switch (message) {
    case ui::WM_NOTIFY: {
      auto* header = reinterpret_cast<ui::NMHDR*>(lParam);
      if (header == nullptr) break;
      if (header->idFrom == static_cast<ui::UINT_PTR>(kTabs) && header->code == ui::TCN_SELCHANGE) {
        if (CTabCtrlEx* tabs = Tabs()) ShowWorkgroup(tabs->GetCurSel(), true);
        return 0;
      }
      if (header->idFrom == static_cast<ui::UINT_PTR>(kList) && header->code == ui::NM_CUSTOMDRAW)
        return OnCustomDraw(*reinterpret_cast<ui::NMLVCUSTOMDRAW*>(lParam));
      break;
    }
    case ui::WM_TIMER:
      if (wParam == kTalkTimer) OnTalkTimer();
      break;
    case kMsgMonitorUpdate:
      // lParam carries a record handle, the same value kept as row data; changes to agents outside
      // the shown workgroup are dropped.
      if (wParam == kMonitorAgentChange) {
        CMonitor* model = Model();
        // The record is looked up again: a new workgroup logon may have deleted it.
        if (const CAgentMonitorData* record = model ? model->FindRecord(static_cast<uintptr_t>(lParam)) : nullptr) {
          if (record->workgroup == current_) UpdateAgentRow(record);
        }
      }
      return 0;
    case ui::WM_DESTROY: {
      // The base handler runs first; timer_ is then zeroed so a later pass does not kill the timer
      // again.
      const ui::LRESULT result = ui::Dialog::WindowProc(message, wParam, lParam);
      if (timer_ != 0) KillTimer(timer_);
      timer_ = 0;
      if (CMonitor* model = Model()) model->RemoveWindow(hwnd());
      return result;
    }
    default:
      // For each WM_CTLCOLOR* message the base answer is kept, static labels get kLabelText as
      // their text colour, and SkinColourAnswer forms the final reply.
      if (message >= ui::WM_CTLCOLORMSGBOX && message <= ui::WM_CTLCOLORSTATIC) {
        const ui::LRESULT base = ui::Dialog::WindowProc(message, wParam, lParam);
        if (message == ui::WM_CTLCOLORSTATIC) {
          if (auto* canvas = reinterpret_cast<ui::Canvas*>(wParam)) canvas->textColour = kLabelText;
        }
        return SkinColourAnswer(message, wParam, base);
      }
      break;
  }
  return ui::Dialog::WindowProc(message, wParam, lParam);
}

// With rebuild the list is cleared, the supervisor's own record becomes row 0 and a blank row
// follows (row 0 itself if there is no own record). Then every agent in GetSortedAgents order is
// inserted or refreshed, so without rebuild existing rows are updated and new agents appended.
void CDlgMonitor::ShowWorkgroup(int32_t tab, bool rebuild) {
  CTabCtrlEx* tabs = Tabs();
  ui::ListView* list = List();
  if (tabs == nullptr || list == nullptr) return;
  tabs->SetCurSel(tab);
  // Each tab's workgroup is kept beside it, not read back from its caption.
  const int32_t selected = tabs->GetCurSel();
  // A selection outside the tab list, such as -1 with no tabs, gives an empty workgroup name.
  current_ = selected >= 0 && static_cast<size_t>(selected) < workgroups_.size() ? workgroups_[static_cast<size_t>(selected)]
                                                                                   : std::string();
  CMonitor* model = Model();
  const CWgpMonitorData* workgroup = model ? model->FindWorkgroup(current_) : nullptr;
  if (rebuild) {
    list->DeleteAllItems();
    if (workgroup != nullptr && workgroup->own != nullptr) UpdateAgentRow(workgroup->own);
    list->InsertItem(list->ItemCount(), "");
  }
  if (workgroup == nullptr) return;
  std::vector<std::string> numbers;
  CMonitor::GetSortedAgents(*workgroup, numbers, true);
  for (const std::string& number : numbers) UpdateAgentRow(workgroup->FindAgent(number));
}

// The row is found by the record's handle. A new row gets number, name and handle once; image and
// columns 2 to 6 are rewritten on every call.
void CDlgMonitor::UpdateAgentRow(const CAgentMonitorData* record) {
  ui::ListView* list = List();
  if (record == nullptr || list == nullptr) return;
  const intptr_t key = static_cast<intptr_t>(record->Handle());
  int32_t row = list->FindItemByData(key);
  if (row < 0) {
    row = list->InsertItem(list->ItemCount(), U(record->number), 0);
    list->SetItemData(row, key);
    list->SetItemText(row, 1, U(record->name));
  }
  // Busy shows image 2 and anything else image 1, matching the load order in OnInitDialog.
  list->SetItemImage(row, record->busy ? 2 : 1);
  list->SetItemText(row, 2, U(record->statusText));
  list->SetItemText(row, 3, U(record->readyText));
  list->SetItemText(row, 4, U(record->callText));
  list->SetItemText(row, 5, TalkTime(*record));
  list->SetItemText(row, 6, U(record->reasonText));
}

// Each tick looks every row's handle up again and only rewrites rows whose record exists with a
// positive callStart; a row whose callStart drops to 0 keeps its last time until UpdateAgentRow
// clears it.
void CDlgMonitor::OnTalkTimer() {
  ui::ListView* list = List();
  CMonitor* model = Model();
  if (list == nullptr || model == nullptr) return;
  for (int32_t row = 0; row < list->ItemCount(); ++row) {
    const CAgentMonitorData* record = model->FindRecord(static_cast<uintptr_t>(list->GetItemData(row)));
    if (record != nullptr && record->callStart > 0) list->SetItemText(row, 5, TalkTime(*record));
  }
}

// At prepaint it asks for per-item notifications, then sets each row's background by position: row
// 0 kFirstRow, odd rows kOddRow, even rows kEvenRow. Example: row 3 is odd, so kOddRow. Items with
// data 0 keep default drawing.
ui::LRESULT CDlgMonitor::OnCustomDraw(ui::NMLVCUSTOMDRAW& draw) {
  if (draw.nmcd.dwDrawStage == ui::CDDS_PREPAINT) return ui::CDRF_NOTIFYITEMDRAW;
  if (draw.nmcd.dwDrawStage != ui::CDDS_ITEMPREPAINT || draw.nmcd.lItemlParam == 0) return ui::CDRF_DODEFAULT;
  const ui::ListView* list = List();
  const int32_t row = list ? list->FindItemByData(draw.nmcd.lItemlParam) : -1;
  if (row < 0) return ui::CDRF_DODEFAULT;
  draw.clrTextBk = row == 0 ? kFirstRow : row % 2 == 1 ? kOddRow : kEvenRow;
  return ui::CDRF_NEWFONT;
}

// Listen or barge-in shows details: the active kind's button carries its stop caption and the
// labels show the model's agent, workgroup and outside number. Any other type, or no model,
// restores both captions and blanks the four labels.
void CDlgMonitor::UpdateStatus() {
  CMonitor* model = Model();
  const int32_t type = model ? model->MonitoringType() : kMonitorNone;
  if (type == kMonitorListen || type == kMonitorBargeIn) {
    const bool listening = type == kMonitorListen;
    if (Window* w = Item(kListen)) w->SetText(listening ? "停止监听" : "监听");
    if (Window* w = Item(kBargeIn)) w->SetText(listening ? "插话" : "停止插话");
    SetStaticText(kState, listening ? "监听中..." : "插话中...");
    SetStaticText(kAgent, "坐席号：" + U(model->MonitoredAgent()));
    SetStaticText(kWorkgroup, "工作组：" + U(model->MonitoredWorkgroup()));
    SetStaticText(kOutside, "外线号：" + U(model->MonitoredOutside()));
    return;
  }
  if (Window* w = Item(kListen)) w->SetText("监听");
  if (Window* w = Item(kBargeIn)) w->SetText("插话");
  for (int32_t id : {kState, kAgent, kWorkgroup, kOutside}) SetStaticText(id, "");
}

void CDlgMonitor::SetStaticText(int32_t id, const std::string& utf8) {
  Window* label = Item(id);
  // Labels whose window does not exist yet are skipped.
  if (label == nullptr || !label->IsCreated()) return;
  label->SetText(utf8);
  // The label draws transparently: the dialog under it is repainted so its old text goes.
  label->Invalidate();
  Invalidate();
  Update();
}

void CDlgMonitor::StopMonitoring() {
  CMonitor* model = Model();
  if (model == nullptr) return;
  // kMonitorNone is stored only when the model accepts the stop; the captions are refreshed either
  // way.
  if (model->Supervise(kMonitorNone, nullptr)) model->SetMonitoringType(kMonitorNone);
  UpdateStatus();
}

void CDlgMonitor::OnListen() { Press(kMonitorListen); }

void CDlgMonitor::OnBargeIn() { Press(kMonitorBargeIn); }

// The button of the active monitoring stops it; the other starts (or switches to) its own kind.
void CDlgMonitor::Press(int32_t type) {
  CMonitor* model = Model();
  if (model == nullptr) return;
  const int32_t active = model->MonitoringType();
  // Pressing the active kind stops it. From listen, barge-in or none it goes on to
  // SuperviseSelected; any other monitoring type ignores the press.
  if (active == type) {
    StopMonitoring();
  } else if (active == kMonitorListen || active == kMonitorBargeIn || active == kMonitorNone) {
    SuperviseSelected(type);
  }
}

void CDlgMonitor::SuperviseSelected(int32_t type) {
  CMonitor* model = Model();
  ui::ListView* list = List();
  if (model == nullptr || list == nullptr) return;
  const CAgentMonitorData* record = nullptr;
  // A selected agent is needed only when nothing is being monitored; when switching between listen
  // and barge-in a null record is passed.
  if (model->MonitoringType() == kMonitorNone) {
    // Rows 0 and 1 hold the own record and the separator.
    const int32_t row = list->GetNextSelected();
    // Also covers -1 when no row is selected.
    if (row < 2) return;
    record = model->FindRecord(static_cast<uintptr_t>(list->GetItemData(row)));
    if (record == nullptr) return;
  }
  if (model->Supervise(type, record)) UpdateStatus();
}

}  // namespace agentcontrol
