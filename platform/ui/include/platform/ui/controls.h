// The child controls as data: static, button (push, default, check box, radio, group box, owner
// drawn), edit, combo box, list box, report list view, tab control and toolbar, plus the image
// list and the pop-up menu that controls use. Each keeps its state where code and tests can read
// and change it, notifies its parent the usual way (WM_COMMAND with the control id and a
// notification code, or WM_NOTIFY with an NMHDR record), and paints a plain default look that a
// subclass filter or a derived class may replace.
//
// Texts are UTF-8; positions in edit texts count code points. Sorted lists order their texts as
// bytes in the ANSI code page, ASCII letters folded, as the platform's list boxes sort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/ranked_list.h"
#include "platform/ui/window.h"

namespace platform::ui {

class Canvas;

// Class names of the controls (dialog templates name them).
inline constexpr const char* kStaticClass = "Static";
inline constexpr const char* kButtonClass = "Button";
inline constexpr const char* kEditClass = "Edit";
inline constexpr const char* kComboBoxClass = "ComboBox";
inline constexpr const char* kListBoxClass = "ListBox";
inline constexpr const char* kListViewClass = "SysListView32";
inline constexpr const char* kTabControlClass = "SysTabControl32";
inline constexpr const char* kToolbarClass = "ToolbarWindow32";

// <0, 0, >0 as list boxes order `a` and `b`.
int CompareListText(std::string_view a, std::string_view b);

class ImageList {
 public:
  explicit ImageList(int32_t cx = 16, int32_t cy = 16) : size_{cx, cy} {}
  Size ImageSize() const { return size_; }
  // Scaled to the list's size when it differs; returns the index.
  int32_t Add(const Image& image);
  // Pixels of `maskColour` become transparent.
  int32_t Add(const Image& image, COLORREF maskColour);
  bool Replace(int32_t index, const Image& image);
  bool Remove(int32_t index);
  void Clear() { images_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(images_.size()); }
  const Image* Get(int32_t index) const;
  // Draws image `index` at `at`; `grey` for disabled looks. Nothing for a bad index.
  void Draw(Canvas& canvas, int32_t index, Point at, bool grey = false) const;

 private:
  Size size_;
  std::vector<Image> images_;
};

class Static : public Window {
 public:
  Static() : Window(WindowKind::Static) {}
  // The picture of an SS_ICON or SS_BITMAP static.
  void SetImage(std::optional<Image> image);
  const Image* GetImage() const { return image_ ? &*image_ : nullptr; }

 protected:
  LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;
  void EraseDefault(Canvas& canvas) override {}
  void PaintDefault(Canvas& canvas) override;

 private:
  std::optional<Image> image_;
  bool down_ = false;
};

class Button : public Window {
 public:
  Button() : Window(WindowKind::Button) {}
  uint32_t ButtonType() const { return Style() & BS_TYPEMASK; }
  bool IsPushButton() const;
  int32_t GetCheck() const { return check_; }
  void SetCheck(int32_t check);
  bool IsPressed() const { return pressed_; }
  // The mouse is over the button (it saw WM_MOUSEMOVE and no WM_MOUSELEAVE since).
  bool IsHot() const { return hot_; }
  void SetImage(std::optional<Image> image);
  const Image* GetImage() const { return image_ ? &*image_ : nullptr; }

 protected:
  LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;
  void EraseDefault(Canvas& canvas) override {}
  void PaintDefault(Canvas& canvas) override;

 private:
  void Clicked();
  int32_t check_ = BST_UNCHECKED;
  bool pressed_ = false;
  bool hot_ = false;
  std::optional<Image> image_;
};

class Edit : public Window {
 public:
  Edit() : Window(WindowKind::Edit) {}
  // The text as shown: password edits show one '*' per character.
  std::string DisplayText() const;
  // Selection in code points; end -1 means the end of the text.
  void SetSel(int32_t start, int32_t end);
  int32_t SelStart() const { return selStart_; }
  int32_t SelEnd() const { return selEnd_; }
  // Replaces the selection as typed text does (case styles apply, ES_NUMBER does not).
  void ReplaceSel(std::string_view text);
  // At most `maxChars` code points may be typed (0: no limit).
  void SetLimitText(int32_t maxChars) { limit_ = maxChars; }
  // Pixels between the client edges and the text.
  void SetMargins(int32_t left, int32_t right);
  int32_t LeftMargin() const { return leftMargin_; }
  int32_t RightMargin() const { return rightMargin_; }
  bool IsReadOnly() const { return (Style() & ES_READONLY) != 0; }
  void SetReadOnly(bool readOnly) { ModifyStyle(readOnly ? 0 : ES_READONLY, readOnly ? ES_READONLY : 0); }
  // Typed characters an ES_NUMBER edit refused.
  uint32_t RejectedCount() const { return rejected_; }

 protected:
  LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;
  void EraseDefault(Canvas& canvas) override {}
  void PaintDefault(Canvas& canvas) override;

 private:
  void Insert(std::u32string text);
  int32_t selStart_ = 0;
  int32_t selEnd_ = 0;
  int32_t limit_ = 0;
  uint32_t rejected_ = 0;
  int32_t leftMargin_ = 2;
  int32_t rightMargin_ = 2;
};

// Items of combo and list boxes.
struct ListEntry {
  std::string text;
  intptr_t data = 0;
  std::string key;  // the text as sorted lists compare it (folded once, when added)
};

// What combo and list boxes share: their items and the selection. Errors are -1 (CB_ERR, LB_ERR).
class ListControl : public Window {
 public:
  // Sorted (CBS_SORT, LBS_SORT) or appended; returns the index.
  int32_t AddString(std::string_view text);
  // At `index` (-1: the end), never sorted; -1 for a bad index.
  int32_t InsertString(int32_t index, std::string_view text);
  // Returns the number left, or -1.
  int32_t DeleteString(int32_t index);
  void ResetContent();
  int32_t GetCount() const { return static_cast<int32_t>(items_.size()); }
  std::string GetItemText(int32_t index) const;
  // -1 for a bad index.
  intptr_t GetItemData(int32_t index) const;
  bool SetItemData(int32_t index, intptr_t data);
  int32_t GetCurSel() const { return cur_; }
  // -1 (and no selection) for an index outside the list; no notification.
  int32_t SetCurSel(int32_t index);
  // First item after `start` (-1: from the top, wrapping round) that begins with `prefix`
  // (letters without regard to case), or -1.
  int32_t FindString(int32_t start, std::string_view prefix) const;
  int32_t FindStringExact(int32_t start, std::string_view text) const;
  // FindString, then selects what it found.
  int32_t SelectString(int32_t start, std::string_view prefix);

 protected:
  ListControl(WindowKind kind, uint32_t sortStyle) : Window(kind), sortStyle_(sortStyle) {}
  // After the selection changed.
  virtual void SelectionChanged() {}
  void EraseDefault(Canvas& canvas) override {}

 private:
  int32_t Insert(int32_t at, std::string_view text, std::string key);
  uint32_t sortStyle_;
  std::vector<ListEntry> items_;
  int32_t cur_ = -1;
};

class ComboBox : public ListControl {
 public:
  ComboBox() : ListControl(WindowKind::ComboBox, CBS_SORT) {}
  // What a person does: picks item `index` from the list (CBN_SELCHANGE).
  void Pick(int32_t index);

 protected:
  LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;
  void PaintDefault(Canvas& canvas) override;
  // The window text is the selected item's.
  void SelectionChanged() override;
};

class ListBox : public ListControl {
 public:
  ListBox() : ListControl(WindowKind::ListBox, LBS_SORT) {}
  // What a person does: clicks or double-clicks item `index` (LBN_SELCHANGE, LBN_DBLCLK with
  // LBS_NOTIFY).
  void Pick(int32_t index);
  void DoubleClickItem(int32_t index);
  int32_t ItemHeight() const;

 protected:
  void PaintDefault(Canvas& canvas) override;
};

// List-view records.
constexpr uint32_t LVIS_FOCUSED = 0x1;
constexpr uint32_t LVIS_SELECTED = 0x2;

struct NMITEMACTIVATE {
  NMHDR hdr;
  int32_t iItem = -1;
  int32_t iSubItem = 0;
};

struct NMLISTVIEW {
  NMHDR hdr;
  int32_t iItem = -1;
  int32_t iSubItem = 0;
  uint32_t uNewState = 0;
  uint32_t uOldState = 0;
  LPARAM lParam = 0;
};

struct NMCUSTOMDRAW {
  NMHDR hdr;
  uint32_t dwDrawStage = 0;
  Canvas* hdc = nullptr;
  Rect rc;
  UINT_PTR dwItemSpec = 0;
  uint32_t uItemState = 0;
  LPARAM lItemlParam = 0;
};

struct NMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText = 0;
  COLORREF clrTextBk = 0;
  int32_t iSubItem = 0;
};

struct ListViewColumn {
  std::string text;
  int32_t width = 50;
  int32_t format = LVCFMT_LEFT;
};

class ListView : public Window {
 public:
  ListView() : Window(WindowKind::ListView) {}

  // Returns the new column's index, or -1.
  int32_t InsertColumn(int32_t index, std::string_view text, int32_t format = LVCFMT_LEFT,
                       int32_t width = 50);
  bool DeleteColumn(int32_t index);
  int32_t ColumnCount() const { return static_cast<int32_t>(columns_.size()); }
  const ListViewColumn* Column(int32_t index) const;
  int32_t GetColumnWidth(int32_t index) const;
  bool SetColumnWidth(int32_t index, int32_t width);

  // At `index` (or sorted by text with LVS_SORTASCENDING / LVS_SORTDESCENDING); returns the
  // index it got, or -1. `image` -1 means none.
  int32_t InsertItem(int32_t index, std::string_view text, int32_t image = -1);
  bool DeleteItem(int32_t index);
  void DeleteAllItems();
  int32_t ItemCount() const { return static_cast<int32_t>(items_.size()); }
  // Sub-item 0 is the item's own text.
  bool SetItemText(int32_t index, int32_t subItem, std::string_view text);
  std::string GetItemText(int32_t index, int32_t subItem) const;
  bool SetItemData(int32_t index, intptr_t data);
  intptr_t GetItemData(int32_t index) const;
  // The first item with that data, or -1.
  int32_t FindItemByData(intptr_t data) const;
  bool SetItemImage(int32_t index, int32_t image);
  int32_t GetItemImage(int32_t index) const;

  // The next selected item after `after` (-1: from the top), or -1.
  int32_t GetNextSelected(int32_t after = -1) const;
  // Selecting in an LVS_SINGLESEL list clears the other selection. Sends LVN_ITEMCHANGED.
  bool SetItemSelected(int32_t index, bool selected);
  bool IsItemSelected(int32_t index) const;

  uint32_t ExtendedStyle() const { return exStyleLv_; }
  void SetExtendedStyle(uint32_t style);
  // Small icons; the list does not own them.
  void SetImageList(const ImageList* images);
  const ImageList* GetImageList() const { return images_; }

  int32_t HeaderHeight() const;
  int32_t RowHeight() const;
  // Row `index` in client coordinates.
  Rect ItemRect(int32_t index) const;

  // What a person does: clicks item `index` (selects it, NM_CLICK); -1 clicks below the items.
  void ClickItem(int32_t index);
  void DoubleClickItem(int32_t index);

 protected:
  void EraseDefault(Canvas& canvas) override {}
  void PaintDefault(Canvas& canvas) override;

 private:
  struct Item {
    std::string key;  // the first text as sorted lists compare it (folded once, when set)
    std::vector<std::string> texts;
    int32_t image = -1;
    intptr_t data = 0;
    bool selected = false;
  };
  void NotifyChanged(int32_t index, bool oldSelected);
  std::vector<ListViewColumn> columns_;
  // Inserting, removing and reading an item at any place takes O(log n).
  RankedList<Item> items_;
  uint32_t exStyleLv_ = 0;
  const ImageList* images_ = nullptr;
};

struct TabItem {
  std::string text;
  int32_t image = -1;
};

class TabControl : public Window {
 public:
  TabControl() : Window(WindowKind::TabControl) {}
  // The first tab inserted into an empty control becomes the selected one.
  int32_t InsertItem(int32_t index, std::string_view text, int32_t image = -1);
  bool DeleteItem(int32_t index);
  void DeleteAllItems();
  int32_t ItemCount() const { return static_cast<int32_t>(items_.size()); }
  const TabItem* GetItem(int32_t index) const;
  bool SetItemText(int32_t index, std::string_view text);
  bool SetItemImage(int32_t index, int32_t image);
  int32_t GetCurSel() const { return cur_; }
  // Returns the previous selection (-1 for a bad index, which changes nothing); no notification.
  int32_t SetCurSel(int32_t index);
  void SetImageList(const ImageList* images);
  const ImageList* GetImageList() const { return images_; }

  int32_t StripHeight() const;
  // Tab `index` in client coordinates (empty for a bad index).
  Rect ItemRect(int32_t index) const;
  // The page area below the tabs.
  Rect DisplayRect() const;

  // What a person does: clicks tab `index` (TCN_SELCHANGING, which may refuse by returning
  // non-zero, then TCN_SELCHANGE).
  void ClickTab(int32_t index);

 protected:
  void PaintDefault(Canvas& canvas) override;

 private:
  std::vector<TabItem> items_;
  int32_t cur_ = -1;
  const ImageList* images_ = nullptr;
};

struct ToolbarButton {
  std::string key;
  std::string caption;
  std::string tooltip;
  int32_t image = -1;
  bool enabled = true;
  bool visible = true;
  bool separator = false;
  // Sent in WM_COMMAND when clicked; AddButton gives index + 1 when 0.
  int32_t commandId = 0;
};

class Toolbar : public Window {
 public:
  Toolbar() : Window(WindowKind::Toolbar) {}
  int32_t AddButton(ToolbarButton button);
  int32_t ButtonCount() const { return static_cast<int32_t>(buttons_.size()); }
  // Changes show at the next paint. Index must be in range.
  ToolbarButton& ButtonAt(int32_t index);
  const ToolbarButton& ButtonAt(int32_t index) const;
  // Index of the button with that key, or -1.
  int32_t FindKey(std::string_view key) const;
  void SetImageList(const ImageList* images);
  const ImageList* GetImageList() const { return images_; }
  void SetButtonSize(Size size);
  Size ButtonSize() const { return buttonSize_; }
  Rect ButtonRect(int32_t index) const;
  // What a person does: clicks button `index`; the parent gets WM_COMMAND(commandId,
  // BN_CLICKED) unless the toolbar or the button is disabled or hidden, or it is a separator.
  bool ClickButton(int32_t index);

 protected:
  void PaintDefault(Canvas& canvas) override;

 private:
  std::vector<ToolbarButton> buttons_;
  const ImageList* images_ = nullptr;
  Size buttonSize_{39, 38};
};

struct MenuItem {
  int32_t id = 0;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool visible = true;
  bool separator = false;
};

// A pop-up menu: the host shows it and says which item a person chose.
class PopupMenu {
 public:
  std::vector<MenuItem> items;
  MenuItem* Find(int32_t id);
  // Asks the host; returns the chosen enabled, visible item's id, or 0.
  int32_t Track(HWND owner, Point screen);
};

}  // namespace platform::ui
