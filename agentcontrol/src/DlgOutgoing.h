// The dial, transfer and conference dialog: the telephone system's extensions with their line
// states and two phone books read from the container's database, on three tabs, and the number
// edit. It returns one number (ANSI code page); the mode only chooses its texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DialogSkin.h"
#include "platform/ui/controls.h"

namespace agentcontrol {

class CDlgMain;
struct PhoneBook;

class CDlgOutgoing : public SkinDialog {
 public:
  static constexpr char kClass[] = "CDlgOutgoing";
  enum Mode : int32_t { kDial = 1, kTransfer = 2, kConference = 3, kConsult = 4 };
  enum : int32_t { kNumber = 204, kHint = 203, kTabs = 222, kExtensions = 217, kInner = 220, kOuter = 221,
                   kRefresh = 225 };
  static constexpr int32_t kFreeIcon = 242;
  static constexpr int32_t kBusyIcon = 241;
  static ui::DialogTemplate Template();
  // The title of `mode` ("呼出", "转接", "会议", "转接/会议"); empty for another mode.
  static std::string TitleOf(int32_t mode);

  CDlgOutgoing(int32_t mode, CDlgMain* main);
  ~CDlgOutgoing() override;

  // The chosen number; read it after OK only.
  const std::string& Number() const { return number_; }

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  bool OnCommand(uint16_t id, uint16_t code, HWND control) override;
  std::unique_ptr<ui::Window> MakeControl(const ui::DialogItem& item) override;
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;

 private:
  void BookColumns(ui::ListView& list, const PhoneBook& book);
  void FillExtensions();
  void FillBook(const PhoneBook& book, ui::ListView& list);
  ui::ListView* List(int32_t id) const { return ItemAs<ui::ListView>(id); }
  ui::ListView* ShownList() const;
  // The number of the selected row of the current tab's list; empty without one.
  std::string SelectedNumber() const;
  std::string EditText() const;
  void EnableItem(int32_t id, bool enabled);
  void OnTabChange();
  void OnListClick(int32_t id);
  void OnListDoubleClick(int32_t id);

  int32_t mode_;
  CDlgMain* main_;
  std::string number_;
  ui::ImageList images_{16, 16};
};

}  // namespace agentcontrol
