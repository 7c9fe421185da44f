/*
 * ListControl keeps entries of text, item data and sort key, plus the current selection index,
 * where −1 means none. ComboBox and ListBox build on it. Every change to the selection goes
 * through SelectionChanged, which ComboBox uses to copy the chosen text into its window text. Pick
 * and DoubleClickItem act as a user would, so they do nothing on a hidden or disabled control, and
 * then notify the parent. Painting uses system colours and lets the parent choose the background
 * through WM_CTLCOLORLISTBOX.
 */
#include "platform/ui/controls.h"

#include <algorithm>

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"

#include "controls_internal.h"

namespace platform::ui {

using detail::AskColours;
using detail::FindPrefix;
using detail::PrepareText;
using detail::SortedPosition;
using detail::SortKey;

// ---- ListControl ----------------------------------------------------------------------------

int32_t ListControl::Insert(int32_t at, std::string_view text, std::string key) {
  // The caller has already checked at. The selection moves with its item: inserting at 2 while
  // item 2 is selected makes it 3. The selected item stays the same, so SelectionChanged is not
  // called.
  items_.insert(items_.begin() + at, ListEntry{std::string(text), 0, std::move(key)});
  if (cur_ >= at) ++cur_;
  Invalidate();
  return at;
}

int32_t ListControl::AddString(std::string_view text) {
  CheckThread("AddString");
  std::string key = SortKey(text);
  // With the sort style bit set the text goes to its sorted place; otherwise it is appended.
  const int32_t at = (Style() & sortStyle_) != 0 ? SortedPosition(items_, key) : GetCount();
  return Insert(at, text, std::move(key));
}

int32_t ListControl::InsertString(int32_t index, std::string_view text) {
  CheckThread("InsertString");
  // −1 or the count appends; any other index past the end fails. The item goes exactly where
  // asked, even in a sorted list.
  if (index < -1 || index > GetCount()) return -1;
  return Insert(index == -1 ? GetCount() : index, text, SortKey(text));
}

int32_t ListControl::DeleteString(int32_t index) {
  CheckThread("DeleteString");
  if (index < 0 || index >= GetCount()) return -1;
  items_.erase(items_.begin() + index);
  Invalidate();
  // Deleting the selected item clears the selection; deleting one before it moves the index down
  // by one.
  if (cur_ == index) {
    cur_ = -1;
    SelectionChanged();
  } else if (cur_ > index) {
    --cur_;
  }
  return GetCount();
}

void ListControl::ResetContent() {
  CheckThread("ResetContent");
  items_.clear();
  cur_ = -1;
  Invalidate();
  SelectionChanged();
}

std::string ListControl::GetItemText(int32_t index) const {
  if (index < 0 || index >= GetCount()) return {};
  return items_[static_cast<size_t>(index)].text;
}

intptr_t ListControl::GetItemData(int32_t index) const {
  // −1 marks an invalid index.
  if (index < 0 || index >= GetCount()) return -1;
  return items_[static_cast<size_t>(index)].data;
}

bool ListControl::SetItemData(int32_t index, intptr_t data) {
  if (index < 0 || index >= GetCount()) return false;
  items_[static_cast<size_t>(index)].data = data;
  return true;
}

int32_t ListControl::SetCurSel(int32_t index) {
  CheckThread("SetCurSel");
  // Any index out of range, −1 included, clears the selection. SelectionChanged fires even when
  // the selection did not change.
  cur_ = index >= 0 && index < GetCount() ? index : -1;
  Invalidate();
  SelectionChanged();
  return cur_;
}

int32_t ListControl::FindString(int32_t start, std::string_view prefix) const {
  return FindPrefix(items_, start, prefix, false);
}

int32_t ListControl::FindStringExact(int32_t start, std::string_view text) const {
  return FindPrefix(items_, start, text, true);
}

int32_t ListControl::SelectString(int32_t start, std::string_view prefix) {
  const int32_t i = FindString(start, prefix);
  // With no match the selection is left as it was.
  if (i < 0) return -1;
  return SetCurSel(i);
}

// ---- ComboBox -------------------------------------------------------------------------------

// ---- ComboBox -------------------------------------------------------------------------------

void ComboBox::SelectionChanged() {
  // With no selection the text is empty, so the window text is cleared.
  const std::string text = GetItemText(GetCurSel());
  Window::DefWindowProc(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void ComboBox::Pick(int32_t index) {
  // Like a user's choice, this does nothing unless the control is created, shown and enabled. The
  // parent hears CBN_SELCHANGE after the selection and text are updated.
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  if (index < 0 || index >= GetCount()) return;
  SetCurSel(index);
  NotifyParent(CBN_SELCHANGE);
}

LRESULT ComboBox::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  // A click only takes focus; it is not passed on to the base handling.
  if (message == WM_LBUTTONDOWN) {
    SetFocus();
    return 0;
  }
  return Window::WindowProc(message, wParam, lParam);
}

void ComboBox::PaintDefault(Canvas& canvas) {
  const Rect full = ClientRect();
  // Only the edit row is painted: one line of text plus 8 pixels, capped at the client height.
  const int32_t h = std::min(full.Height(), MeasureFont(GetFont()).lineHeight + 8);
  const Rect r{0, 0, full.right, h};
  const COLORREF back = BackColour().value_or(GetSysColor(IsEnabled() ? COLOR_WINDOW : COLOR_BTNFACE));
  PrepareText(*this, canvas, GetSysColor(IsEnabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT), back);
  canvas.FillRect(r, AskColours(*this, WM_CTLCOLORLISTBOX, canvas, back));
  canvas.Draw3dRect(r, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
  const int32_t arrowW = GetSystemMetrics(SM_CXVSCROLL);
  const Rect arrow{r.right - arrowW - 1, 1, r.right - 1, r.bottom - 1};
  canvas.FillRect(arrow, GetSysColor(COLOR_BTNFACE));
  canvas.Draw3dRect(arrow, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
  const int32_t cx = arrow.left + arrow.Width() / 2;
  const int32_t cy = arrow.top + arrow.Height() / 2;
  // Four rows, each two pixels narrower than the one above (7, 5, 3 and 1 pixels wide), draw a
  // black arrow pointing down.
  for (int32_t k = 0; k < 4; ++k) canvas.FillRect({cx - 3 + k, cy - 2 + k, cx + 4 - k, cy - 1 + k}, 0);
  canvas.DrawText(GetItemText(GetCurSel()), Rect{3, 1, arrow.left - 1, r.bottom - 1},
                  DT_LEFT | DT_VCENTER | DT_SINGLELINE);
}

// ---- ListBox --------------------------------------------------------------------------------

// ---- ListBox --------------------------------------------------------------------------------

void ListBox::Pick(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  if (index < 0 || index >= GetCount()) return;
  SetFocus();
  SetCurSel(index);
  // LBN_SELCHANGE goes to the parent only when the style has LBS_NOTIFY.
  if ((Style() & LBS_NOTIFY) != 0) NotifyParent(LBN_SELCHANGE);
}

void ListBox::DoubleClickItem(int32_t index) {
  Pick(index);
  // Reported only if the control survived Pick's notification and the item is still selected.
  if (IsCreated() && GetCurSel() == index && (Style() & LBS_NOTIFY) != 0) NotifyParent(LBN_DBLCLK);
}

int32_t ListBox::ItemHeight() const { return MeasureFont(GetFont()).lineHeight + 2; }

// Rows are laid out from the top with no scroll offset, row i starting at i × item height.
// Painting stops at the first row that starts below the client area.
void ListBox::PaintDefault(Canvas& canvas) {
  const Rect r = ClientRect();
  const COLORREF back = BackColour().value_or(GetSysColor(COLOR_WINDOW));
  PrepareText(*this, canvas, GetSysColor(IsEnabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT), back);
  canvas.FillRect(r, AskColours(*this, WM_CTLCOLORLISTBOX, canvas, back));
  canvas.bkMode = TRANSPARENT;
  const int32_t h = ItemHeight();
  const COLORREF text = canvas.textColour;
  for (int32_t i = 0; i < GetCount(); ++i) {
    const Rect row{0, i * h, r.right, (i + 1) * h};
    if (row.top >= r.bottom) break;
    // Each row starts again from the colour set up for the control, because a selected row
    // switches to the highlight text colour.
    canvas.textColour = text;
    if (i == GetCurSel()) {
      canvas.FillRect(row, GetSysColor(COLOR_HIGHLIGHT));
      canvas.textColour = GetSysColor(COLOR_HIGHLIGHTTEXT);
    }
    canvas.DrawText(GetItemText(i), row.Inflate(-2, 0), DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  }
}

// ---- ListView -------------------------------------------------------------------------------

}  // namespace platform::ui
