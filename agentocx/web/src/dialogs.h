// The toolbar's two modal number dialogs: frmPhoneNum (one number, from the dialled-number
// history or typed; or DTMF digits typed freely) and frmSelectPhoneNum (a colleague's number
// from the tree of agent groups and agents, or typed). Both run through the host's modal driver
// under their class names, which works them as a person would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"

namespace qxweb {

class CUserControl1;

// Control ids of the dialogs.
namespace dlg {
constexpr int32_t kLabel1 = 101;
constexpr int32_t kCombo1 = 102;
constexpr int32_t kText1 = 103;
constexpr int32_t kFrame1 = 104;
}  // namespace dlg

// Keys the number inputs let through: digits, backspace, ",", "#" and "*".
bool NumberKeyAllowed(char32_t key);

class PhoneNumDialog : public platform::ui::Dialog {
 public:
  static constexpr char kClass[] = "frmPhoneNum";
  PhoneNumDialog();

  // Set by the opener before the dialog is made.
  bool isDialTone = false;
  std::string caption;  // UTF-8
  std::string prompt;
  // Read by the opener.
  int16_t nResult = 0;
  std::u16string strPhoneNumber;

  // The input in use (Text1 in DTMF mode, else Combo1); null before the dialog is made.
  platform::ui::Window* Input();
  // What a person does: types `text` into the input key by key (Enter is "\r").
  void Type(std::u16string_view text);
  // True while the input's whole text is marked, so that typing replaces it.
  bool AllMarked() const { return allMarked_; }
  void Press(int32_t id) { Send(platform::ui::WM_COMMAND, static_cast<platform::ui::WPARAM>(id), 0); }

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  std::unique_ptr<platform::ui::Window> MakeControl(const platform::ui::DialogItem& item) override;

 private:
  friend class NumberInput;
  bool allMarked_ = false;
};

class SelectPhoneNumDialog : public platform::ui::Dialog {
 public:
  static constexpr char kClass[] = "frmSelectPhoneNum";
  SelectPhoneNumDialog();

  struct Node {
    std::u16string key;
    std::u16string text;
    int parent = -1;  // -1 for the root
    bool expanded = false;
  };
  // The tree; the opener adds the root and the groups before the modal show.
  int AddNode(int parent, std::u16string key, std::u16string text, bool expanded = false);
  const std::vector<Node>& Nodes() const { return nodes_; }
  int Find(std::u16string_view key) const;
  int ChildCount(int node) const;
  // What a person does: clicks the node with `key` (false when there is none).
  bool ClickNode(std::u16string_view key);
  void Type(std::u16string_view text);
  std::u16string NumberText() const;
  void Press(int32_t id) { Send(platform::ui::WM_COMMAND, static_cast<platform::ui::WPARAM>(id), 0); }

  int16_t nResult = 0;
  std::u16string strPhoneNumber;

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  std::unique_ptr<platform::ui::Window> MakeControl(const platform::ui::DialogItem& item) override;

 private:
  std::vector<Node> nodes_;
};

// The toolbar that has frmSelectPhoneNum open on this thread, or null.
CUserControl1*& CurrentToolbar();

}  // namespace qxweb
