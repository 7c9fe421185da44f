// frmPhoneNum and frmSelectPhoneNum.
#include "dialogs.h"

#include <cmath>

#include "helpers.h"
#include "platform/ui/host.h"
#include "platform/win/codepage.h"
#include "user_control.h"

namespace qxweb {

namespace ui = platform::ui;
using namespace platform::ui;
using platform::win::Utf16ToUtf8;
using platform::win::Utf8ToUtf16;

namespace {

// Character codes as WM_CHAR delivers them for Backspace and Enter.
constexpr char32_t kBackspace = 8;
constexpr char32_t kEnter = 13;

std::u16string TextOf(const ui::Window* w) { return w != nullptr ? Utf8ToUtf16(w->Text()) : std::u16string(); }

// The number value written as digits without blanks.
std::u16string DigitsOf(double value) {
  char buffer[64];
  // "%.0f" writes a whole number without grouping; 8012.0 gives "8012".
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return Utf8ToUtf16(buffer);
}

}  // namespace

// Besides the digits, Backspace, ',', '#' and '*' are allowed; every other key is refused.
bool NumberKeyAllowed(char32_t key) {
  return (key >= U'0' && key <= U'9') || key == kBackspace || key == U',' || key == U'#' || key == U'*';
}

// One pointer per thread. PickAgent sets it around the modal agent dialog so ClickNode can reach
// the control.
CUserControl1*& CurrentToolbar() {
  thread_local CUserControl1* toolbar = nullptr;
  return toolbar;
}

// ---- frmPhoneNum ---------------------------------------------------------------------------------

PhoneNumDialog::PhoneNumDialog()
    : ui::Dialog(
          ui::DialogTemplate{
              "",
              {184, 62},
              ui::Font::FromPoints("MS Shell Dlg", 8),
              WS_POPUP | WS_CAPTION | WS_SYSMENU,
              {
                  ui::DialogItem::Make(dlg::kFrame1, ui::kButtonClass, "", 4, 2, 176, 36, BS_GROUPBOX),
                  ui::DialogItem::Make(dlg::kLabel1, ui::kStaticClass, "", 10, 16, 50, 10),
                  ui::DialogItem::Make(dlg::kCombo1, ui::kComboBoxClass, "", 62, 14, 112, 60),
                  ui::DialogItem::Make(dlg::kText1, ui::kEditClass, "", 62, 14, 112, 12),
                  ui::DialogItem::Make(IDOK, ui::kButtonClass, "确定", 70, 44, 50, 14, BS_DEFPUSHBUTTON),
                  ui::DialogItem::Make(IDCANCEL, ui::kButtonClass, "取消", 128, 44, 50, 14),
              }},
          kClass) {}

std::unique_ptr<ui::Window> PhoneNumDialog::MakeControl(const ui::DialogItem& item) { return nullptr; }

// Tone entry types into the edit box; dialing types into the combo box that holds the history.
ui::Window* PhoneNumDialog::Input() { return Item(isDialTone ? dlg::kText1 : dlg::kCombo1); }

bool PhoneNumDialog::OnInitDialog() {
  // Topmost, 276 by 102 pixels where it stands.
  constexpr uint32_t kTopmost = 0x8;
  SetExStyle(ExStyle() | kTopmost);
  const ui::Rect at = WindowRect();
  // The top-left corner stays where it is; only the size changes.
  Move(ui::Rect{at.left, at.top, at.left + 276, at.top + 102});
  SetText(caption);
  if (ui::Window* label = Item(dlg::kLabel1)) label->SetText(prompt);
  // Typed keys: Enter confirms; only the number keys reach the input.
  for (int32_t id : {dlg::kCombo1, dlg::kText1}) {
    ui::Window* w = Item(id);
    if (w == nullptr) continue;
    const bool combo = id == dlg::kCombo1;
    // Returning true swallows the message and returning false lets the control's own handling run.
    w->Subclass([this, w, combo](uint32_t message, WPARAM wParam, LPARAM, LRESULT& result) {
      if (message != WM_CHAR) return false;
      result = 0;
      const char32_t key = static_cast<char32_t>(wParam);
      if (key == kEnter) {
        OnOK();
        return true;
      }
      if (!NumberKeyAllowed(key)) return true;
      if (!combo) {
        allMarked_ = false;
        return false;  // the edit inserts it
      }
      // The combo text is rebuilt by hand. While the whole text is marked, the first key replaces
      // it: with "801" shown, typing 5 gives "5", then 6 gives "56", and Backspace gives "5".
      std::u16string text = allMarked_ ? std::u16string() : TextOf(w);
      allMarked_ = false;
      if (key == kBackspace) {
        if (!text.empty()) text.pop_back();
      } else {
        text.push_back(static_cast<char16_t>(key));
      }
      w->SetText(Utf16ToUtf8(text));
      return true;
    });
  }
  auto* combo = ItemAs<ui::ComboBox>(dlg::kCombo1);
  ui::Window* text = Item(dlg::kText1);
  if (isDialTone) {
    if (combo != nullptr) combo->Show(false);
    if (text != nullptr) text->Show(true);
  } else if (combo != nullptr) {
    for (const std::u16string& slot : DialHistory()) {
      // Blank history slots are skipped, and the first remaining entry is selected.
      if (!TrimBlanks(slot).empty()) combo->InsertString(-1, Utf16ToUtf8(slot));
    }
    if (combo->GetCount() > 0) combo->SetCurSel(0);
    combo->Show(true);
    if (text != nullptr) text->Show(false);
  }
  // Reset so that closing without OK reads as a cancel.
  nResult = 0;
  // "{HOME}+{END}": the whole text of the input is marked.
  if (auto* edit = ItemAs<ui::Edit>(dlg::kText1); edit != nullptr && isDialTone) edit->SetSel(0, -1);
  allMarked_ = true;
  if (ui::Window* input = Input()) input->SetFocus();
  return false;
}

void PhoneNumDialog::Type(std::u16string_view text) {
  ui::Window* input = Input();
  if (input == nullptr) return;
  // Each character goes through WM_CHAR, so typed text passes the same key filter as the keyboard.
  for (char16_t c : text) input->Send(WM_CHAR, c, 0);
}

void PhoneNumDialog::OnOK() {
  ui::Window* input = Input();
  const std::u16string number = TrimBlanks(TextOf(input));
  // An empty or all-blank number keeps the dialog open and returns focus to the input.
  if (number.empty()) {
    ui::MessageBox(hwnd(), "您没有输入电话号码，请输入一个合法的电话号码后再试！", "错误", MB_OK | MB_ICONEXCLAMATION);
    if (input != nullptr) input->SetFocus();
    return;
  }
  nResult = 1;
  strPhoneNumber = number;
  EndDialog(IDOK);
}

// ---- frmSelectPhoneNum ---------------------------------------------------------------------------

SelectPhoneNumDialog::SelectPhoneNumDialog()
    : ui::Dialog(
          ui::DialogTemplate{
              "对方电话号码",
              {200, 190},
              ui::Font::FromPoints("MS Shell Dlg", 8),
              WS_POPUP | WS_CAPTION | WS_SYSMENU,
              {
                  ui::DialogItem::Make(dlg::kFrame1, ui::kButtonClass, "", 4, 2, 192, 186, BS_GROUPBOX),
                  ui::DialogItem::Make(dlg::kLabel1, ui::kStaticClass, "电话号码：", 10, 150, 44, 10),
                  ui::DialogItem::Make(dlg::kText1, ui::kEditClass, "", 56, 148, 130, 12),
                  ui::DialogItem::Make(IDOK, ui::kButtonClass, "确定", 80, 166, 50, 14, BS_DEFPUSHBUTTON),
                  ui::DialogItem::Make(IDCANCEL, ui::kButtonClass, "取消", 136, 166, 50, 14),
              }},
          kClass) {}

std::unique_ptr<ui::Window> SelectPhoneNumDialog::MakeControl(const ui::DialogItem& item) { return nullptr; }

// A node's index in nodes_ is its id; -1 as parent marks the root.
int SelectPhoneNumDialog::AddNode(int parent, std::u16string key, std::u16string text, bool expanded) {
  nodes_.push_back(Node{std::move(key), std::move(text), parent, expanded});
  return static_cast<int>(nodes_.size()) - 1;
}

// Linear search, and the first node with the key wins when keys repeat.
int SelectPhoneNumDialog::Find(std::u16string_view key) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

int SelectPhoneNumDialog::ChildCount(int node) const {
  int n = 0;
  for (const Node& c : nodes_) n += c.parent == node ? 1 : 0;
  return n;
}

bool SelectPhoneNumDialog::OnInitDialog() {
  nResult = 0;
  if (ui::Window* text = Item(dlg::kText1)) {
    // Only the number keys reach the box; Enter is dropped too.
    text->Subclass([](uint32_t message, WPARAM wParam, LPARAM, LRESULT& result) {
      // Enter is not an allowed key, so it is swallowed here and never reaches the box.
      if (message != WM_CHAR || NumberKeyAllowed(static_cast<char32_t>(wParam))) return false;
      result = 0;
      return true;
    });
  }
  return true;
}

void SelectPhoneNumDialog::Type(std::u16string_view text) {
  if (ui::Window* box = Item(dlg::kText1)) {
    for (char16_t c : text) box->Send(WM_CHAR, c, 0);
  }
}

std::u16string SelectPhoneNumDialog::NumberText() const { return TextOf(Item(dlg::kText1)); }

bool SelectPhoneNumDialog::ClickNode(std::u16string_view key) {
  const int node = Find(key);
  if (node < 0) return false;
  // Copies: the tree grows below.
  const std::u16string nodeKey = nodes_[node].key;
  if (nodeKey.find(u"席组") != std::u16string::npos) {
    // A group that already has children is not loaded again.
    if (ChildCount(node) > 0) return true;
    // The group number stands after "坐席组：" (four characters).
    const double group = nodeKey.size() > 4 ? LeadingDigits(std::u16string_view(nodeKey).substr(4)) : 0;
    // Group numbers above 32767 are clamped so they fit the SHORT parameter.
    const int16_t groupId = group > 32767 ? int16_t{32767} : static_cast<int16_t>(group);
    CUserControl1* toolbar = CurrentToolbar();
    SHORT count = 0;
    BSTR list = nullptr;
    // With no control or a failed GetAgentList, the group is still marked expanded but stays
    // empty.
    if (toolbar != nullptr && SUCCEEDED(toolbar->GetAgentList(groupId, &list, &count))) {
      const std::u16string agents(platform::com::BstrView(list));
      for (int16_t i = 1; i <= count; ++i) {
        // Each ';' record is read as number,name; "8001,x" adds the key "8001Ext" with the text
        // "坐席员：x".
        const std::u16string record = SplitText(i, agents, u";") + u",";
        const std::u16string number = SplitText(1, record, u",");
        const std::u16string name = SplitText(2, record, u",");
        AddNode(node, number + u"Ext", u"坐席员：" + name);
      }
    }
    // SysFreeString does nothing for a null BSTR, so the failure path is covered too.
    SysFreeString(list);
    nodes_[node].expanded = true;
    return true;
  }
  const double value = LeadingDigits(nodeKey);
  // Leaf nodes fill the box with their leading digits; "8001Ext" gives "8001", while keys under
  // 100, such as "root", clear it.
  if (ui::Window* box = Item(dlg::kText1)) box->SetText(value >= 100 ? Utf16ToUtf8(DigitsOf(value)) : "");
  return true;
}

void SelectPhoneNumDialog::OnOK() {
  const std::u16string typed = TrimBlanks(NumberText());
  // Only a number whose leading digits reach at least 100 is accepted; otherwise the dialog still
  // closes, with nResult 0.
  if (LeadingDigits(typed) >= 100) {
    nResult = 1;
    strPhoneNumber = typed;
  } else {
    nResult = 0;
  }
  EndDialog(IDOK);
}

}  // namespace qxweb
