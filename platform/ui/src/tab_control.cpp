/*
 * Keeps an ordered list of tab items and a selection index cur_, which is -1 when nothing is
 * selected. Inserts and deletes shift cur_ so it keeps naming the same item, and every change
 * invalidates the control. Tab rectangles are laid out left to right from measured text width plus
 * optional image width. ClickTab asks the parent through TCN_SELCHANGING before changing the
 * selection and reports TCN_SELCHANGE after.
 */
#include "platform/ui/controls.h"

#include <algorithm>

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"

#include "controls_internal.h"

namespace platform::ui {

using detail::PrepareText;

// ---- TabControl -----------------------------------------------------------------------------

int32_t TabControl::InsertItem(int32_t index, std::string_view text, int32_t image) {
  CheckThread("TabControl::InsertItem");
  // Negative indexes are rejected, and an index past the end appends. For example, index 9 with 3
  // items inserts at 3 and returns 3.
  if (index < 0) return -1;
  const int32_t at = std::min(index, ItemCount());
  items_.insert(items_.begin() + at, TabItem{std::string(text), image});
  // When nothing is selected, cur_ becomes 0: the first tab, which is the new one only when at is
  // 0. Otherwise an insert at or before the selection shifts it right, so cur_ 2 with an insert at
  // 1 gives cur_ 3.
  if (cur_ < 0) {
    cur_ = 0;
  } else if (cur_ >= at) {
    ++cur_;
  }
  Invalidate();
  return at;
}

bool TabControl::DeleteItem(int32_t index) {
  CheckThread("TabControl::DeleteItem");
  if (index < 0 || index >= ItemCount()) return false;
  items_.erase(items_.begin() + index);
  // Deleting the selected tab leaves no selection rather than moving to a neighbour. Deleting a
  // tab before it shifts cur_ left by one.
  if (cur_ == index) {
    cur_ = -1;
  } else if (cur_ > index) {
    --cur_;
  }
  Invalidate();
  return true;
}

void TabControl::DeleteAllItems() {
  CheckThread("TabControl::DeleteAllItems");
  items_.clear();
  cur_ = -1;
  Invalidate();
}

const TabItem* TabControl::GetItem(int32_t index) const {
  if (index < 0 || index >= ItemCount()) return nullptr;
  return &items_[static_cast<size_t>(index)];
}

bool TabControl::SetItemText(int32_t index, std::string_view text) {
  CheckThread("TabControl::SetItemText");
  if (index < 0 || index >= ItemCount()) return false;
  items_[static_cast<size_t>(index)].text = std::string(text);
  Invalidate();
  return true;
}

bool TabControl::SetItemImage(int32_t index, int32_t image) {
  CheckThread("TabControl::SetItemImage");
  if (index < 0 || index >= ItemCount()) return false;
  items_[static_cast<size_t>(index)].image = image;
  Invalidate();
  return true;
}

// Returns the previous selection, which may be -1. An out-of-range index returns -1 and changes
// nothing. No notification is sent; only ClickTab notifies.
int32_t TabControl::SetCurSel(int32_t index) {
  CheckThread("TabControl::SetCurSel");
  if (index < 0 || index >= ItemCount()) return -1;
  const int32_t old = cur_;
  cur_ = index;
  Invalidate();
  return old;
}

void TabControl::SetImageList(const ImageList* images) {
  CheckThread("TabControl::SetImageList");
  images_ = images;
  Invalidate();
}

int32_t TabControl::StripHeight() const {
  // The strip fits a text line plus 8 pixels, or an image plus 6 if that is taller. For example,
  // line height 15 with 16-pixel images gives max(23, 22) = 23.
  int32_t h = MeasureFont(GetFont()).lineHeight + 8;
  if (images_ != nullptr) h = std::max(h, images_->ImageSize().cy + 6);
  return h;
}

Rect TabControl::ItemRect(int32_t index) const {
  if (index < 0 || index >= ItemCount()) return {};
  const Font f = GetFont();
  const int32_t space = MeasureText(f, " ").cx;
  int32_t x = 2;
  // The loop has no end test because index was checked to be in range, so it always returns on
  // reaching it.
  for (int32_t i = 0;; ++i) {
    const TabItem& it = items_[static_cast<size_t>(i)];
    // Each tab is its text width plus 12, plus one space and the image width when it has an image.
    // Tabs start at x 2 and follow each other without gaps.
    int32_t w = MeasureText(f, it.text).cx + 12;
    if (images_ != nullptr && it.image >= 0) w += images_->ImageSize().cx + space;
    if (i == index) return {x, 2, x + w, StripHeight()};
    x += w;
  }
}

Rect TabControl::DisplayRect() const {
  const Rect c = ClientRect();
  return {c.left + 4, StripHeight() + 4, c.right - 4, c.bottom - 4};
}

void TabControl::ClickTab(int32_t index) {
  // Clicks are ignored on a hidden, disabled or uncreated control, and on the tab already
  // selected.
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  if (index < 0 || index >= ItemCount() || index == cur_) return;
  MessageLoop::DispatchScope scope(loop());
  NMHDR changing;
  changing.code = TCN_SELCHANGING;
  // A nonzero reply to TCN_SELCHANGING vetoes the change. The parent's handler may also have
  // destroyed the control, hence the IsCreated check before SetCurSel.
  if (NotifyParent(changing) != 0 || !IsCreated()) return;
  SetCurSel(index);
  NMHDR changed;
  changed.code = TCN_SELCHANGE;
  NotifyParent(changed);
}

void TabControl::PaintDefault(Canvas& canvas) {
  const Rect c = ClientRect();
  PrepareText(*this, canvas, GetSysColor(COLOR_BTNTEXT), GetSysColor(COLOR_BTNFACE));
  canvas.bkMode = TRANSPARENT;
  const COLORREF hi = GetSysColor(COLOR_BTNHIGHLIGHT);
  const COLORREF sh = GetSysColor(COLOR_BTNSHADOW);
  canvas.Draw3dRect({c.left, StripHeight(), c.right, c.bottom}, hi, sh);
  for (int32_t i = 0; i < ItemCount(); ++i) {
    Rect r = ItemRect(i);
    // The selected tab grows by 2 pixels on the top and sides and 1 at the bottom, so it overlaps
    // the frame line drawn at StripHeight.
    if (i == cur_) r = Rect{r.left - 2, r.top - 2, r.right + 2, r.bottom + 1};
    canvas.FillRect(r, GetSysColor(COLOR_BTNFACE));
    canvas.Draw3dRect(r, hi, sh);
    Rect tr = r;
    const TabItem& it = items_[static_cast<size_t>(i)];
    if (images_ != nullptr && it.image >= 0) {
      // The image sits one space in from the tab's left edge and 2 pixels down. The text is
      // centred in the width left after the image.
      const int32_t space = canvas.TextExtent(" ").cx;
      images_->Draw(canvas, it.image, {tr.left + space, tr.top + 2});
      tr.left += space + images_->ImageSize().cx;
    }
    canvas.DrawText(it.text, tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
}

// ---- Toolbar --------------------------------------------------------------------------------

}  // namespace platform::ui
