// CDlgMonitor: the supervisor's modal window, opened from the toolbar's monitor button. One tab per
// workgroup logged on as supervisor, the agents of the shown workgroup with their line state,
// readiness, call, talk time and logout reason (live from the toolbar's CMonitor), and two
// buttons to listen to or barge in on the selected agent's call and to stop again.
//
// The dialog never keeps a model pointer or a record pointer: it asks its source for the model
// each time and keeps record handles as row data, so a new workgroup logon while it is open only
// empties what it shows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DialogSkin.h"
#include "Monitor.h"
#include "TabCtrlEx.h"
#include "platform/ui/dialog.h"

namespace agentcontrol {

namespace monitor_dlg {
constexpr int32_t kListen = 201, kBargeIn = 202, kState = 203, kAgent = 206, kWorkgroup = 214, kTabs = 222;
constexpr int32_t kOutside = 226, kList = 217, kExit = 2;
constexpr int32_t kIconRow = 244, kIconFree = 242, kIconBusy = 241;
constexpr ui::COLORREF kFirstRow = 0xE0E0FF, kOddRow = 0xE0FFFF, kEvenRow = 0xE0FFE0;
constexpr ui::COLORREF kLabelText = 0xFF0000;
constexpr ui::UINT_PTR kTalkTimer = 1;
}  // namespace monitor_dlg

// Seconds since 1970 as the PC's clock gives them; tests replace it.
using WallSeconds = std::function<int64_t()>;
void SetMonitorWallClock(WallSeconds clock);

// "%H:%M:%S" of the time since `start` (hours within the day); 00:00:00 while `start` lies ahead.
std::string FormatElapsed(int64_t start, int64_t now);

class CDlgMonitor : public ui::Dialog {
 public:
  using ModelSource = std::function<CMonitor*()>;

  static ui::DialogTemplate Template();

  // `workgroups` are the toolbar's supervised workgroups; `model` gives the toolbar's current
  // monitor model (or none).
  CDlgMonitor(ModelSource model, std::vector<std::string> workgroups);
  ~CDlgMonitor() override;

  const std::string& CurrentWorkgroup() const { return current_; }
  ui::ListView* List() const { return ItemAs<ui::ListView>(monitor_dlg::kList); }
  CTabCtrlEx* Tabs() const { return ItemAs<CTabCtrlEx>(monitor_dlg::kTabs); }
  const ui::ImageList& Images() const { return images_; }

  void ShowWorkgroup(int32_t tab, bool rebuild);
  void UpdateAgentRow(const CAgentMonitorData* record);
  void UpdateStatus();
  void OnListen();
  void OnBargeIn();
  void SuperviseSelected(int32_t type);

 protected:
  bool OnInitDialog() override;
  bool OnCommand(uint16_t id, uint16_t code, HWND control) override;
  std::unique_ptr<ui::Window> MakeControl(const ui::DialogItem& item) override;
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;

 private:
  CMonitor* Model() const { return model_ ? model_() : nullptr; }
  void OnTalkTimer();
  ui::LRESULT OnCustomDraw(ui::NMLVCUSTOMDRAW& draw);
  void SetStaticText(int32_t id, const std::string& utf8);
  void StopMonitoring();
  void Press(int32_t type);

  ModelSource model_;
  std::vector<std::string> workgroups_;  // the workgroup of each tab
  std::string current_;
  ui::ImageList images_{16, 16};
  ui::UINT_PTR timer_ = 0;
};

}  // namespace agentcontrol
