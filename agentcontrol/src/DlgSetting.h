// The settings dialog: the outside-line prefix, clock synchronisation and trunk monitoring, and
// what the toolbar is logged on as. It edits the toolbar dialog's settings in place, on OK only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DialogSkin.h"

namespace agentcontrol {

class CDlgMain;

class CDlgSetting : public SkinDialog {
 public:
  static constexpr char kClass[] = "CDlgSetting";
  enum : int32_t { kPrefix = 216, kSyncTime = 223, kMonitorTrunk = 224, kExtension = 227, kLogged = 217,
                   kManaged = 220 };
  static ui::DialogTemplate Template();

  explicit CDlgSetting(CDlgMain* main);
  ~CDlgSetting() override;

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  std::unique_ptr<ui::Window> MakeControl(const ui::DialogItem& item) override;

 private:
  CDlgMain* main_;
};

}  // namespace agentcontrol
