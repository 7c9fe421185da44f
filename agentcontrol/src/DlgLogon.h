// The logon dialog: CTI server, extension with its password and type, and the workgroups with
// their supervisor passwords. The caller fills the values, runs it modally and reads them back
// after OK. Texts are in the ANSI code page, as the toolbar keeps them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DialogSkin.h"

namespace agentcontrol {

class CDlgLogon : public SkinDialog {
 public:
  static constexpr char kClass[] = "CDlgLogon";
  enum : int32_t { kServer = 204, kExtension = 205, kPassword = 206, kWorkgroups = 207, kWgPasswords = 208,
                   kExtType = 229 };
  static ui::DialogTemplate Template();

  CDlgLogon();
  ~CDlgLogon() override;

  std::string server;
  std::string extension;
  std::string password;  // in memory only
  std::string workgroups;
  std::string wgPasswords;  // in memory only
  int32_t extType = 0;  // 0 physical, 1 IP; -1 when nothing is picked

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  std::unique_ptr<ui::Window> MakeControl(const ui::DialogItem& item) override;

 private:
  std::string EditText(int32_t id) const;
  // Shows `text` and puts the focus on `id` with its text selected.
  void Refuse(const char* text, int32_t id);
};

}  // namespace agentcontrol
