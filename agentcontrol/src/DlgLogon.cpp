/*
 * Builds and runs the logon dialog. Template lays out labels, edits, an extension-type combo and
 * OK/Cancel in dialog units. MakeControl swaps in flat edits and skinned buttons. OnInitDialog
 * copies the public fields into the controls, and OnOK reads them back, validates them and ends
 * the dialog. The public strings are kept in the ANSI code page and converted to and from the
 * controls' UTF-8 text at each crossing.
 */
#include "DlgLogon.h"

#include "AppMessage.h"
#include "FlatEdit.h"
#include "TextTrim.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

ui::DialogTemplate CDlgLogon::Template() {
  using ui::DialogItem;
  // Shared edit style. The server field adds uppercasing, and the extension and password fields
  // accept digits only.
  constexpr uint32_t kEdit = ui::WS_BORDER | ui::ES_AUTOHSCROLL;
  ui::DialogTemplate t;
  t.caption = "Norvane呼叫中心平台登录";
  t.du = {304, 154};
  t.items = {
      DialogItem::Make(-1, ui::kStaticClass, "服务器：", 18, 16, 33, 8),
      DialogItem::Make(kServer, ui::kEditClass, "", 52, 14, 140, 12, kEdit | ui::ES_UPPERCASE),
      DialogItem::Make(-1, ui::kStaticClass, "分机号：", 18, 38, 33, 8),
      DialogItem::Make(kExtension, ui::kEditClass, "", 52, 36, 42, 12, kEdit | ui::ES_NUMBER),
      DialogItem::Make(-1, ui::kStaticClass, "分机密码：", 108, 38, 41, 8),
      DialogItem::Make(kPassword, ui::kEditClass, "", 150, 36, 42, 12, kEdit | ui::ES_NUMBER | ui::ES_PASSWORD),
      DialogItem::Make(-1, ui::kStaticClass, "分机类型：", 17, 58, 45, 8),
      DialogItem::Make(kExtType, ui::kComboBoxClass, "", 59, 56, 65, 43, ui::CBS_DROPDOWNLIST | ui::WS_VSCROLL),
      DialogItem::Make(-1, ui::kStaticClass, "工作组（用空格或逗号分隔多个工作组）：", 18, 78, 156, 8),
      DialogItem::Make(kWorkgroups, ui::kEditClass, "", 18, 95, 174, 12, kEdit),
      DialogItem::Make(-1, ui::kStaticClass, "工作组管理员密码（用空格或逗号分隔）：", 18, 117, 156, 8),
      DialogItem::Make(kWgPasswords, ui::kEditClass, "", 18, 134, 174, 12, kEdit | ui::ES_PASSWORD),
      DialogItem::Make(ui::IDOK, ui::kButtonClass, "确定", 227, 13, 60, 14, ui::BS_DEFPUSHBUTTON),
      DialogItem::Make(ui::IDCANCEL, ui::kButtonClass, "取消", 227, 35, 60, 14),
  };
  return t;
}

CDlgLogon::CDlgLogon() : SkinDialog(Template(), kClass) {}

CDlgLogon::~CDlgLogon() { Destroy(); }

// Returning nullptr lets the base dialog create the standard control, here for the labels and the
// combo.
std::unique_ptr<ui::Window> CDlgLogon::MakeControl(const ui::DialogItem& item) {
  if (item.className == ui::kEditClass) return std::make_unique<CFlatEdit>();
  if (item.id == ui::IDOK || item.id == ui::IDCANCEL) return std::make_unique<SkinButton>();
  return nullptr;
}

bool CDlgLogon::OnInitDialog() {
  const std::pair<int32_t, const std::string*> values[] = {
      {kServer, &server}, {kExtension, &extension}, {kPassword, &password},
      {kWorkgroups, &workgroups}, {kWgPasswords, &wgPasswords}};
  for (const auto& [id, value] : values) {
    auto* edit = ItemAs<CFlatEdit>(id);
    // A missing control, or one that is not a CFlatEdit, is skipped; its field is neither shown
    // nor styled.
    if (edit == nullptr) continue;
    edit->SetText(platform::win::AnsiToUtf8(*value));
    edit->SetColours(kSkinBackground, kFlatEditHot);
    edit->SetMargins(2);
  }
  if (auto* combo = ItemAs<ui::ComboBox>(kExtType)) {
    combo->InsertString(0, "物理分机");
    combo->InsertString(1, "IP分机");
    // extType is used directly as the list index: 0 selects the first entry and 1 the second.
    combo->SetCurSel(extType);
  }
  if (auto* ok = ItemAs<SkinButton>(ui::IDOK)) ApplyDialogButtonStyle(*ok, 228);
  if (auto* cancel = ItemAs<SkinButton>(ui::IDCANCEL)) ApplyDialogButtonStyle(*cancel, 231);
  return true;
}

std::string CDlgLogon::EditText(int32_t id) const {
  const Window* edit = Item(id);
  // A missing control reads as an empty string, which OnOK then refuses for the three required
  // fields.
  return edit != nullptr ? platform::win::Utf8ToAnsi(edit->Text()) : std::string();
}

void CDlgLogon::Refuse(const char* text, int32_t id) {
  AppMessageBox(text, ui::MB_ICONEXCLAMATION);
  if (auto* edit = ItemAs<ui::Edit>(id)) {
    edit->SetFocus();
    // Selecting from 0 to -1 selects the whole text, so the user can type over it.
    edit->SetSel(0, -1);
  }
}

void CDlgLogon::OnOK() {
  // Server, extension and password are trimmed. The workgroup fields are stored exactly as typed.
  server = TrimBlanks(EditText(kServer));
  extension = TrimBlanks(EditText(kExtension));
  password = TrimBlanks(EditText(kPassword));
  workgroups = EditText(kWorkgroups);
  wgPasswords = EditText(kWgPasswords);
  // Checks run in field order, and the first empty field keeps the dialog open. Fields already
  // read keep their new values even when OK is refused.
  if (server.empty()) return Refuse("请指定服务器！", kServer);
  if (extension.empty()) return Refuse("请指定分机号！", kExtension);
  if (password.empty()) return Refuse("请指定分机密码！", kPassword);
  const auto* combo = ItemAs<ui::ComboBox>(kExtType);
  // A missing combo stores -1.
  extType = combo != nullptr ? combo->GetCurSel() : -1;
  EndDialog(ui::IDOK);
}

}  // namespace agentcontrol
