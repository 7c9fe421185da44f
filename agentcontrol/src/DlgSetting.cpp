/*
 * Builds the settings dialog from an in-code template, fills its controls from the main dialog's
 * ToolbarSettings and workgroup lists in OnInitDialog, and writes the prefix and the two check
 * boxes back into those same settings in OnOK only. The main dialog pointer may be null; then the
 * controls stay empty and OK just ends the dialog. Texts held in the settings are ANSI: they are
 * converted to UTF-8 for the controls and back again on OK.
 */
#include "DlgSetting.h"

#include "DlgMain.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

namespace {

// The prefix combo box's entries, in this order; the first entry is the empty prefix.
constexpr const char* kPrefixes[] = {"", "9", "8", "7", "6", "5", "4", "3", "2", "1", "0"};

}  // namespace

ui::DialogTemplate CDlgSetting::Template() {
  using ui::DialogItem;
  // Both workgroup lists sort themselves, so entries show in the list box's order, not in the
  // order of the main dialog's vectors.
  constexpr uint32_t kList = ui::LBS_SORT | ui::WS_VSCROLL;
  ui::DialogTemplate t;
  t.caption = "设置";
  // Width and height in dialog units.
  t.du = {316, 202};
  t.items = {
      DialogItem::Make(-1, ui::kStaticClass, "拨打外线时，自动加拨外线号：", 18, 12, 113, 8),
      DialogItem::Make(kPrefix, ui::kComboBoxClass, "", 132, 10, 30, 146, ui::CBS_DROPDOWNLIST | ui::WS_VSCROLL),
      DialogItem::Make(kSyncTime, ui::kButtonClass, "与 CTI 服务器同步时间", 18, 30, 95, 10, ui::BS_AUTOCHECKBOX),
      DialogItem::Make(kMonitorTrunk, ui::kButtonClass, "监视外线状态信息", 18, 48, 80, 10, ui::BS_AUTOCHECKBOX),
      DialogItem::Make(-1, ui::kStaticClass, "", 18, 66, 282, 1, ui::SS_ETCHEDHORZ),
      DialogItem::Make(-1, ui::kStaticClass, "登录的分机：", 18, 78, 49, 8),
      DialogItem::Make(kExtension, ui::kStaticClass, "", 18, 93, 60, 8),
      DialogItem::Make(-1, ui::kStaticClass, "登录的工作组：", 109, 78, 57, 8),
      DialogItem::Make(kLogged, ui::kListBoxClass, "", 109, 93, 72, 96, kList, ui::WS_EX_STATICEDGE),
      DialogItem::Make(-1, ui::kStaticClass, "管理的工作组：", 226, 78, 57, 8),
      DialogItem::Make(kManaged, ui::kListBoxClass, "", 226, 93, 72, 96, kList, ui::WS_EX_STATICEDGE),
      DialogItem::Make(ui::IDOK, ui::kButtonClass, "确定", 240, 12, 60, 14, ui::BS_DEFPUSHBUTTON),
      DialogItem::Make(ui::IDCANCEL, ui::kButtonClass, "取消", 240, 36, 60, 14),
  };
  return t;
}

CDlgSetting::CDlgSetting(CDlgMain* main) : SkinDialog(Template(), kClass), main_(main) {}

CDlgSetting::~CDlgSetting() { Destroy(); }

std::unique_ptr<ui::Window> CDlgSetting::MakeControl(const ui::DialogItem& item) {
  // Only OK and Cancel get skinned buttons; null is returned for every other item.
  if (item.id == ui::IDOK || item.id == ui::IDCANCEL) return std::make_unique<SkinButton>();
  return nullptr;
}

bool CDlgSetting::OnInitDialog() {
  // The buttons are styled before the null check on main_, so they are skinned even when there are
  // no settings to show.
  if (auto* ok = ItemAs<SkinButton>(ui::IDOK)) ApplyDialogButtonStyle(*ok, 228);
  if (auto* cancel = ItemAs<SkinButton>(ui::IDCANCEL)) ApplyDialogButtonStyle(*cancel, 231);
  if (main_ == nullptr) return true;
  const ToolbarSettings& s = main_->Settings();
  if (auto* prefix = ItemAs<ui::ComboBox>(kPrefix)) {
    // Index -1 appends, and the drop-down list has no sort style, so the entries keep the order of
    // kPrefixes.
    for (const char* p : kPrefixes) prefix->InsertString(-1, p);
    // Selection is a match from the first item, so a stored "9" selects the "9" entry.
    prefix->SelectString(-1, platform::win::AnsiToUtf8(s.trunkPrefix));
  }
  if (auto* box = ItemAs<ui::Button>(kSyncTime)) box->SetCheck(s.syncTime ? ui::BST_CHECKED : ui::BST_UNCHECKED);
  if (auto* box = ItemAs<ui::Button>(kMonitorTrunk)) {
    box->SetCheck(s.monitorTrunk ? ui::BST_CHECKED : ui::BST_UNCHECKED);
  }
  if (Window* label = Item(kExtension)) {
    // Without a session the extension label is left blank, even if the settings still hold an
    // extension.
    label->SetText(main_->HasSession() ? platform::win::AnsiToUtf8(s.extension) : std::string());
  }
  // These are pointers into the main dialog's vectors; they are used only during this call.
  const std::pair<int32_t, const std::vector<std::string>*> lists[] = {
      {kLogged, &main_->LoggedWorkgroups()}, {kManaged, &main_->ManagedWorkgroups()}};
  for (const auto& [id, workgroups] : lists) {
    auto* list = ItemAs<ui::ListBox>(id);
    if (list == nullptr) continue;
    for (const std::string& wg : *workgroups) list->AddString(platform::win::AnsiToUtf8(wg));
  }
  return true;
}

void CDlgSetting::OnOK() {
  if (main_ != nullptr) {
    ToolbarSettings& s = main_->Settings();
    // A stored prefix that begins no entry leaves nothing selected: the prefix is kept then.
    const auto* prefix = ItemAs<ui::ComboBox>(kPrefix);
    // GetCurSel is negative when nothing is selected, so the stored prefix is left as it was.
    if (prefix != nullptr && prefix->GetCurSel() >= 0) {
      s.trunkPrefix = platform::win::Utf8ToAnsi(prefix->GetItemText(prefix->GetCurSel()));
    }
    const auto* sync = ItemAs<ui::Button>(kSyncTime);
    const auto* monitor = ItemAs<ui::Button>(kMonitorTrunk);
    // Each check box updates its own setting only when the control is found; a missing control
    // leaves the old value.
    if (sync != nullptr) s.syncTime = sync->GetCheck() == ui::BST_CHECKED;
    if (monitor != nullptr) s.monitorTrunk = monitor->GetCheck() == ui::BST_CHECKED;
  }
  // The dialog ends with IDOK whether or not there were settings to write.
  EndDialog(ui::IDOK);
}

}  // namespace agentcontrol
