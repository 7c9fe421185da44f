/*
 * ListView keeps columns and items; each item holds one text per column, with column 0 as its
 * label, plus a sort key, image, data and selected flag. Changes of selection reach the parent as
 * LVN_ITEMCHANGED, clicks as NM_CLICK and NM_DBLCLK, and painting asks the parent through
 * NM_CUSTOMDRAW for colours. A parent's handler may destroy the control or change its items, so
 * the code checks IsCreated and the item count again after notifying.
 */
#include "platform/ui/controls.h"

#include <algorithm>

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"

#include "controls_internal.h"

namespace platform::ui {

using detail::CompareKeys;
using detail::PrepareText;
using detail::SortKey;

// ---- ListView -------------------------------------------------------------------------------

int32_t ListView::InsertColumn(int32_t index, std::string_view text, int32_t format, int32_t width) {
  CheckThread("ListView::InsertColumn");
  if (index < 0) return -1;
  // An index past the end appends, and widths below 0 become 0.
  const int32_t at = std::min(index, ColumnCount());
  columns_.insert(columns_.begin() + at, ListViewColumn{std::string(text), std::max(width, 0), format});
  // Sub-items follow their columns; the item's own text stays in column 0.
  if (at > 0) {
    // Only items that already have a text at or past the new column get an empty string inserted:
    // texts A, B, C become A, "", B, C when a column is inserted at 1. Shorter items already read
    // as empty there.
    items_.for_each([at](size_t, Item& it) {
      if (static_cast<int32_t>(it.texts.size()) > at) it.texts.insert(it.texts.begin() + at, std::string());
      return true;
    });
  }
  Invalidate();
  return at;
}

bool ListView::DeleteColumn(int32_t index) {
  CheckThread("ListView::DeleteColumn");
  if (index < 0 || index >= ColumnCount()) return false;
  columns_.erase(columns_.begin() + index);
  // Deleting column 0 leaves every text in place, so item labels stay in the first column.
  if (index > 0) {
    items_.for_each([index](size_t, Item& it) {
      if (static_cast<int32_t>(it.texts.size()) > index) it.texts.erase(it.texts.begin() + index);
      return true;
    });
  }
  Invalidate();
  return true;
}

const ListViewColumn* ListView::Column(int32_t index) const {
  if (index < 0 || index >= ColumnCount()) return nullptr;
  // The pointer stays valid only until columns are inserted or deleted.
  return &columns_[static_cast<size_t>(index)];
}

int32_t ListView::GetColumnWidth(int32_t index) const {
  const ListViewColumn* c = Column(index);
  return c != nullptr ? c->width : 0;
}

bool ListView::SetColumnWidth(int32_t index, int32_t width) {
  CheckThread("ListView::SetColumnWidth");
  if (index < 0 || index >= ColumnCount()) return false;
  columns_[static_cast<size_t>(index)].width = std::max(width, 0);
  Invalidate();
  return true;
}

int32_t ListView::InsertItem(int32_t index, std::string_view text, int32_t image) {
  CheckThread("ListView::InsertItem");
  if (index < 0) return -1;
  int32_t at = std::min(index, ItemCount());
  Item item;
  item.key = SortKey(text);
  const uint32_t style = Style();
  if ((style & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) != 0) {
    // After every item the new one does not come before: equal texts keep the order they came in.
    const bool descending = (style & LVS_SORTDESCENDING) != 0;
    // Relies on items_ already being in key order. Ascending keys a, b, b, c with a new b put it
    // at index 3, after both b's.
    at = static_cast<int32_t>(items_.partition_point([&](const Item& it) {
      const int c = CompareKeys(item.key, it.key);
      return descending ? c <= 0 : c >= 0;
    }));
  }
  item.texts.reserve(static_cast<size_t>(std::max(ColumnCount(), 1)));
  item.texts.push_back(std::string(text));
  item.image = image;
  items_.insert(static_cast<size_t>(at), std::move(item));
  Invalidate();
  return at;
}

bool ListView::DeleteItem(int32_t index) {
  CheckThread("ListView::DeleteItem");
  if (index < 0 || index >= ItemCount()) return false;
  // No notification is sent, even for a selected item.
  items_.erase(static_cast<size_t>(index));
  Invalidate();
  return true;
}

void ListView::DeleteAllItems() {
  CheckThread("ListView::DeleteAllItems");
  items_.clear();
  Invalidate();
}

bool ListView::SetItemText(int32_t index, int32_t subItem, std::string_view text) {
  CheckThread("ListView::SetItemText");
  if (index < 0 || index >= ItemCount() || subItem < 0) return false;
  // Sub-item 0 can be set with no columns at all; any other sub-item needs its column to exist.
  // Missing texts are filled with empty strings.
  if (subItem > 0 && subItem >= ColumnCount()) return false;
  Item& it = items_[static_cast<size_t>(index)];
  if (static_cast<int32_t>(it.texts.size()) <= subItem) it.texts.resize(static_cast<size_t>(subItem) + 1);
  it.texts[static_cast<size_t>(subItem)] = std::string(text);
  // The sort key follows the label, but the item does not move.
  if (subItem == 0) it.key = SortKey(text);
  Invalidate();
  return true;
}

std::string ListView::GetItemText(int32_t index, int32_t subItem) const {
  if (index < 0 || index >= ItemCount() || subItem < 0) return {};
  const Item& it = items_[static_cast<size_t>(index)];
  if (subItem >= static_cast<int32_t>(it.texts.size())) return {};
  return it.texts[static_cast<size_t>(subItem)];
}

bool ListView::SetItemData(int32_t index, intptr_t data) {
  if (index < 0 || index >= ItemCount()) return false;
  items_[static_cast<size_t>(index)].data = data;
  return true;
}

intptr_t ListView::GetItemData(int32_t index) const {
  // An invalid index gives 0.
  if (index < 0 || index >= ItemCount()) return 0;
  return items_[static_cast<size_t>(index)].data;
}

int32_t ListView::FindItemByData(intptr_t data) const {
  int32_t found = -1;
  // for_each stops once the callback returns false, so this finds the first match.
  items_.for_each([&](size_t i, const Item& it) {
    if (it.data == data) found = static_cast<int32_t>(i);
    return found < 0;
  });
  return found;
}

bool ListView::SetItemImage(int32_t index, int32_t image) {
  CheckThread("ListView::SetItemImage");
  if (index < 0 || index >= ItemCount()) return false;
  items_[static_cast<size_t>(index)].image = image;
  Invalidate();
  return true;
}

int32_t ListView::GetItemImage(int32_t index) const {
  if (index < 0 || index >= ItemCount()) return -1;
  return items_[static_cast<size_t>(index)].image;
}

int32_t ListView::GetNextSelected(int32_t after) const {
  int32_t found = -1;
  // Returns the first selected index greater than after; −1 searches from the start.
  items_.for_each([&](size_t i, const Item& it) {
    if (static_cast<int32_t>(i) > after && it.selected) found = static_cast<int32_t>(i);
    return found < 0;
  });
  return found;
}

bool ListView::IsItemSelected(int32_t index) const {
  return index >= 0 && index < ItemCount() && items_[static_cast<size_t>(index)].selected;
}

void ListView::NotifyChanged(int32_t index, bool oldSelected) {
  NMLISTVIEW nm;
  nm.hdr.code = LVN_ITEMCHANGED;
  nm.iItem = index;
  // Called only for an actual change, so the new state is the opposite of the old one.
  nm.uOldState = oldSelected ? LVIS_SELECTED : 0;
  nm.uNewState = oldSelected ? 0 : LVIS_SELECTED;
  nm.lParam = GetItemData(index);
  NotifyParent(nm.hdr);
}

bool ListView::SetItemSelected(int32_t index, bool selected) {
  CheckThread("ListView::SetItemSelected");
  if (index < 0 || index >= ItemCount()) return false;
  // With single selection, every other selected item is cleared first, each with its own
  // notification. A handler may destroy the control or remove items, so this stops and returns
  // false when the control is gone or index is out of range.
  if (selected && (Style() & LVS_SINGLESEL) != 0) {
    for (int32_t i = 0; i < ItemCount(); ++i) {
      if (i != index && items_[static_cast<size_t>(i)].selected) {
        items_[static_cast<size_t>(i)].selected = false;
        NotifyChanged(i, true);
        if (!IsCreated() || index >= ItemCount()) return false;
      }
    }
  }
  Item& it = items_[static_cast<size_t>(index)];
  // The parent is told only when the state really changes.
  if (it.selected != selected) {
    it.selected = selected;
    Invalidate();
    NotifyChanged(index, !selected);
  }
  return true;
}

void ListView::SetExtendedStyle(uint32_t style) {
  CheckThread("ListView::SetExtendedStyle");
  exStyleLv_ = style;
  Invalidate();
}

void ListView::SetImageList(const ImageList* images) {
  CheckThread("ListView::SetImageList");
  images_ = images;
  Invalidate();
}

int32_t ListView::HeaderHeight() const {
  // Only the report style has a header.
  return (Style() & LVS_REPORT) != 0 ? MeasureFont(GetFont()).lineHeight + 6 : 0;
}

int32_t ListView::RowHeight() const {
  int32_t h = MeasureFont(GetFont()).lineHeight + 3;
  // Rows grow to fit the image list's images plus one pixel.
  if (images_ != nullptr) h = std::max(h, images_->ImageSize().cy + 1);
  return h;
}

Rect ListView::ItemRect(int32_t index) const {
  // There is no scroll offset: row i starts i rows below the header.
  const int32_t top = HeaderHeight() + index * RowHeight();
  return {0, top, ClientRect().right, top + RowHeight()};
}

void ListView::ClickItem(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  MessageLoop::DispatchScope scope(loop());
  SetFocus();
  // With multiple selection, clicking an item adds it to the selection. Clicking off the items
  // clears every item only under single selection and then reports −1; otherwise the index is
  // reported as given.
  if (index >= 0 && index < ItemCount()) {
    SetItemSelected(index, true);
  } else if ((Style() & LVS_SINGLESEL) != 0) {
    for (int32_t i = 0; i < ItemCount() && IsCreated(); ++i) SetItemSelected(i, false);
    index = -1;
  }
  if (!IsCreated()) return;
  NMITEMACTIVATE nm;
  nm.hdr.code = NM_CLICK;
  nm.iItem = index;
  NotifyParent(nm.hdr);
}

void ListView::DoubleClickItem(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  MessageLoop::DispatchScope scope(loop());
  ClickItem(index);
  if (!IsCreated()) return;
  NMITEMACTIVATE nm;
  nm.hdr.code = NM_DBLCLK;
  // Unlike the click, the double-click reports any index out of range as −1.
  nm.iItem = index >= 0 && index < ItemCount() ? index : -1;
  NotifyParent(nm.hdr);
}

void ListView::PaintDefault(Canvas& canvas) {
  const Rect r = ClientRect();
  const COLORREF back = BackColour().value_or(GetSysColor(COLOR_WINDOW));
  PrepareText(*this, canvas, GetSysColor(COLOR_WINDOWTEXT), back);
  canvas.FillRect(r, back);
  canvas.bkMode = TRANSPARENT;
  const int32_t header = HeaderHeight();
  int32_t x = 0;
  for (const ListViewColumn& c : columns_) {
    // Without the report style the header is 0 high, so these cells cover nothing.
    const Rect cell{x, 0, x + c.width, header};
    canvas.FillRect(cell, GetSysColor(COLOR_BTNFACE));
    canvas.Draw3dRect(cell, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    canvas.DrawText(c.text, cell.Inflate(-4, 0), DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    x += c.width;
  }
  NMLVCUSTOMDRAW cd;
  cd.nmcd.hdr.code = NM_CUSTOMDRAW;
  cd.nmcd.dwDrawStage = CDDS_PREPAINT;
  cd.nmcd.hdc = &canvas;
  cd.nmcd.rc = r;
  const LRESULT pre = NotifyParent(cd.nmcd.hdr);
  const bool gridLines = (exStyleLv_ & LVS_EX_GRIDLINES) != 0;
  const bool fullRow = (exStyleLv_ & LVS_EX_FULLROWSELECT) != 0;
  const bool showSel = HasFocus() || (Style() & LVS_SHOWSELALWAYS) != 0;
  for (int32_t i = 0; i < ItemCount() && IsCreated(); ++i) {
    const Rect row = ItemRect(i);
    if (row.top >= r.bottom) break;
    const Item& it = items_[static_cast<size_t>(i)];
    COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
    COLORREF bk = back;
    // Items are offered to the parent only if its prepaint answer asked for item notifications,
    // and the parent may change their text and background colours.
    if ((pre & CDRF_NOTIFYITEMDRAW) != 0) {
      NMLVCUSTOMDRAW item;
      item.nmcd.hdr.code = NM_CUSTOMDRAW;
      item.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
      item.nmcd.hdc = &canvas;
      item.nmcd.rc = row;
      item.nmcd.dwItemSpec = static_cast<UINT_PTR>(i);
      item.nmcd.uItemState = it.selected ? LVIS_SELECTED : 0;
      item.nmcd.lItemlParam = it.data;
      item.clrText = text;
      item.clrTextBk = bk;
      NotifyParent(item.nmcd.hdr);
      text = item.clrText;
      bk = item.clrTextBk;
    }
    // Selection shows only while the control has focus, unless the style has LVS_SHOWSELALWAYS.
    const bool highlight = it.selected && showSel;
    // Without full-row select the highlight covers only the first column; with no columns it
    // covers the whole width.
    const int32_t firstWidth = columns_.empty() ? r.right : columns_[0].width;
    canvas.FillRect(row, bk);
    if (highlight)
      canvas.FillRect(fullRow ? row : Rect{0, row.top, firstWidth, row.bottom}, GetSysColor(COLOR_HIGHLIGHT));
    int32_t cx = 0;
    // With no columns, one column spanning the client width shows the label.
    const int32_t columns = std::max(ColumnCount(), 1);
    for (int32_t c = 0; c < columns; ++c) {
      const int32_t w = columns_.empty() ? r.right : columns_[static_cast<size_t>(c)].width;
      Rect cell{cx + 2, row.top, cx + w - 2, row.bottom};
      // The image is drawn in a child canvas limited to the cell, centred vertically, and the text
      // moves right by the image width plus 2.
      if (c == 0 && images_ != nullptr && it.image >= 0) {
        const Size is = images_->ImageSize();
        Canvas cellCanvas = canvas.Child(Rect{cx, row.top, cx + w, row.bottom});
        images_->Draw(cellCanvas, it.image, {2, (row.Height() - is.cy) / 2});
        cell.left += is.cx + 2;
      }
      // Highlighted text colour is used only inside the highlighted area.
      canvas.textColour = highlight && (fullRow || c == 0) ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text;
      canvas.DrawText(
          c < static_cast<int32_t>(it.texts.size()) ? it.texts[static_cast<size_t>(c)] : std::string(), cell,
          DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      cx += w;
    }
    if (gridLines)
      canvas.FillRect({0, row.bottom - 1, std::max(cx, 0), row.bottom}, GetSysColor(COLOR_3DLIGHT));
  }
  if (gridLines) {
    int32_t gx = 0;
    // Column lines run from the header to the last row, stopping at the client bottom.
    const int32_t bottom = header + ItemCount() * RowHeight();
    for (const ListViewColumn& c : columns_) {
      gx += c.width;
      canvas.FillRect({gx - 1, header, gx, std::min(bottom, r.bottom)}, GetSysColor(COLOR_3DLIGHT));
    }
  }
}

// ---- TabControl -----------------------------------------------------------------------------

}  // namespace platform::ui
