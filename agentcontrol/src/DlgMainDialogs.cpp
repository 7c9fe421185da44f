// The toolbar's modal dialogs: logging on through the logon dialog, the settings dialog, and the
// dial dialog that supplies a number where a button or a dispatch call has none.
#include "AgentLog.h"
#include "DlgLogon.h"
#include "DlgMain.h"
#include "DlgOutgoing.h"
#include "DlgSetting.h"
#include "platform/win/int_text.h"

namespace agentcontrol {

// Settings are reloaded on every click so the dialog starts from the stored values, and an
// unparsable extension type becomes 0. After OK, the workgroups are logged on whatever LogonExt
// returned, and the rotation and tick counters restart.
void CDlgMain::LogonButton() {
  WriteLogLine("OnBnClickedButton1() S");
  LoadSetting(settings_);
  CDlgLogon logon;
  logon.server = settings_.server;
  logon.extension = settings_.extension;
  logon.password = settings_.extPassword;
  logon.workgroups = settings_.workgroups;
  logon.wgPasswords = settings_.wgPasswords;
  logon.extType = platform::win::ParseInt32Saturating(settings_.extType, 0);
  WriteLogLine("OnBnClickedButton1() S1");
  WriteLogLine("OnBnClickedButton1() S2");
  if (logon.DoModal(this) != ui::IDOK) return;
  WriteLogLine("OnBnClickedButton1() S3");
  LogonExt(logon.server, logon.extension, logon.password, logon.extType);
  WriteLogLine("OnBnClickedButton1() S4");
  LogonWgps(logon.workgroups, logon.wgPasswords);
  WriteLogLine("OnBnClickedButton1() S5");
  rotation_ = 0;
  tick_ = 0;
  WriteLogLine("OnBnClickedButton1() E");
}

void CDlgMain::SettingsButton() {
  LoadSetting(settings_);
  // The trunk-monitoring flag is remembered before the dialog so a change can be detected after it
  // is saved.
  const bool monitorTrunk = settings_.monitorTrunk;
  CDlgSetting setting(this);
  if (setting.DoModal(this) != ui::IDOK) return;
  SaveSetting(settings_);
  // Trunk monitoring is rebuilt only when that flag actually changed; other setting changes need
  // no reset.
  if (settings_.monitorTrunk == monitorTrunk) return;
  if (trunkMonitorReset_) {
    trunkMonitorReset_();
  } else {
    SetupTrunkMonitor();
  }
}

bool CDlgMain::ChooseNumber(int32_t mode, std::string* number) {
  // Without a created window no dialog is shown, and on cancel the number is left untouched.
  if (!IsCreated()) return false;
  CDlgOutgoing outgoing(mode, this);
  if (outgoing.DoModal(this) != ui::IDOK) return false;
  *number = outgoing.Number();
  return true;
}

bool CDlgMain::DispatchMakeCall(const std::string& number) {
  // The state is checked before the dial dialog so it never opens when the call would be refused;
  // MakeCall checks again after dashes are removed.
  if (!Idle()) return false;
  std::string chosen = number;
  if (chosen.empty() && !ChooseNumber(CDlgOutgoing::kDial, &chosen)) return false;
  return MakeCall(chosen);
}

bool CDlgMain::DispatchTransferCall(const std::string& number) {
  if (lineState_ != 2 && !Ringing()) return false;
  std::string chosen = number;
  if (chosen.empty() && !ChooseNumber(CDlgOutgoing::kTransfer, &chosen)) return false;
  return TransferCall(chosen);
}

bool CDlgMain::DispatchConference(const std::string& number) {
  if (!Talking()) return false;
  std::string chosen = number;
  if (chosen.empty() && !ChooseNumber(CDlgOutgoing::kConference, &chosen)) return false;
  return Conference(chosen);
}

}  // namespace agentcontrol
