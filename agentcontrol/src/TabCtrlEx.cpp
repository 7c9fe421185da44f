/*
 * Draws a tab control's tabs itself in settable text and background colours, and computes the
 * width that lets a report list's last column fill the list. WindowProc makes the tabs owner-drawn
 * at creation; PaintDefault draws the frame below the tab strip, then each tab through DrawItem,
 * enlarging the selected tab's rectangle. Both colour setters repaint at once.
 */
#include "TabCtrlEx.h"

#include <algorithm>

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

CTabCtrlEx::CTabCtrlEx()
    : textSelected_(ui::RGB(0, 0, 255)),
      textOther_(ui::RGB(0, 0, 0)),
      bkSelected_(ui::GetSysColor(ui::COLOR_BTNFACE)),
      bkOther_(ui::GetSysColor(ui::COLOR_BTNFACE)),
      bkControl_(ui::GetSysColor(ui::COLOR_BTNFACE)) {}

void CTabCtrlEx::SetTextColours(ui::COLORREF selected, ui::COLORREF other) {
  textSelected_ = selected;
  textOther_ = other;
  Invalidate();
}

void CTabCtrlEx::SetBkColours(ui::COLORREF selected, ui::COLORREF other, ui::COLORREF control) {
  bkSelected_ = selected;
  bkOther_ = other;
  bkControl_ = control;
  Invalidate();
}

ui::LRESULT CTabCtrlEx::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  // The owner-draw style is added before the base control handles WM_CREATE.
  if (message == ui::WM_CREATE) ModifyStyle(0, ui::TCS_OWNERDRAWFIXED);
  return ui::TabControl::WindowProc(message, wParam, lParam);
}

void CTabCtrlEx::EraseDefault(ui::Canvas& canvas) { canvas.FillRect(ClientRect(), bkControl_); }

void CTabCtrlEx::PaintDefault(ui::Canvas& canvas) {
  const ui::Rect c = ClientRect();
  canvas.font = GetFont();
  canvas.Draw3dRect({c.left, StripHeight(), c.right, c.bottom}, ui::GetSysColor(ui::COLOR_BTNHIGHLIGHT),
                    ui::GetSysColor(ui::COLOR_BTNSHADOW));
  for (int32_t i = 0; i < ItemCount(); ++i) {
    ui::Rect r = ItemRect(i);
    // The selected tab grows 2 pixels left, right and up and 1 down, so {10,2,60,22} becomes
    // {8,0,62,23} and overlaps its neighbours.
    if (i == GetCurSel()) r = ui::Rect{r.left - 2, r.top - 2, r.right + 2, r.bottom + 1};
    DrawItem(canvas, i, r);
  }
}

void CTabCtrlEx::DrawItem(ui::Canvas& canvas, int32_t item, ui::Rect rect) {
  const ui::TabItem* tab = GetItem(item);
  if (item < 0 || tab == nullptr) return;
  const bool selected = item == GetCurSel();
  const ui::Canvas::State saved = canvas.Save();
  const int32_t edge = ui::GetSystemMetrics(ui::SM_CYEDGE);
  // The fill starts one edge lower; the selected tab moves its text back up by that edge and
  // centres it vertically, while other tabs put their text at the bottom.
  rect.top += edge;
  canvas.bkMode = ui::TRANSPARENT;
  canvas.FillRect(rect, selected ? bkSelected_ : bkOther_);
  const ui::ImageList* images = GetImageList();
  if (images != nullptr && tab->image >= 0) {
    rect.left += canvas.TextExtent(" ").cx;
    images->Draw(canvas, tab->image, {rect.left, rect.top});
    rect.left += images->ImageSize().cx;
  }
  // The text as a 64-byte buffer of the ANSI code page would hold it.
  const std::string text =
      platform::win::AnsiToUtf8(platform::win::Utf8ToAnsi(tab->text, kMaxTabText));
  if (selected) {
    canvas.textColour = textSelected_;
    rect.top -= edge;
    canvas.DrawText(text, rect, ui::DT_SINGLELINE | ui::DT_CENTER | ui::DT_VCENTER);
  } else {
    canvas.textColour = textOther_;
    canvas.DrawText(text, rect, ui::DT_SINGLELINE | ui::DT_CENTER | ui::DT_BOTTOM);
  }
  canvas.Restore(saved);
}

int32_t GetLastColumnFitWidth(const ui::ListView* list, int32_t minimum) {
  if (list == nullptr || !list->IsCreated()) return 0;
  int32_t width = list->ClientRect().Width();
  for (int32_t i = 0; i < list->ColumnCount(); ++i) width -= list->GetColumnWidth(i);
  // A 400-wide client with columns of 100 and 150 and a 17-wide scroll bar leaves 133, unless
  // `minimum` is larger.
  width -= ui::GetSystemMetrics(ui::SM_CXVSCROLL);
  return std::max(width, minimum);
}

}  // namespace agentcontrol
