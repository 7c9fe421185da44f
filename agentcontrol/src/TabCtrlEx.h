// A tab control that draws its tabs in its own colours, and the width that lets the last column
// of a report list fill the list.
#pragma once

#include <cstdint>

#include "platform/ui/controls.h"

namespace agentcontrol {

namespace ui = platform::ui;

class CTabCtrlEx : public ui::TabControl {
 public:
  static constexpr size_t kMaxTabText = 63;  // bytes of a tab's text that are drawn

  CTabCtrlEx();

  void SetTextColours(ui::COLORREF selected, ui::COLORREF other);
  void SetBkColours(ui::COLORREF selected, ui::COLORREF other, ui::COLORREF control);
  ui::COLORREF SelectedTextColour() const { return textSelected_; }
  ui::COLORREF OtherTextColour() const { return textOther_; }

 protected:
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
  void EraseDefault(ui::Canvas& canvas) override;
  void PaintDefault(ui::Canvas& canvas) override;
  // Draws tab `item` in `rect`.
  virtual void DrawItem(ui::Canvas& canvas, int32_t item, ui::Rect rect);

 private:
  ui::COLORREF textSelected_;
  ui::COLORREF textOther_;
  ui::COLORREF bkSelected_;
  ui::COLORREF bkOther_;
  ui::COLORREF bkControl_;
};

// The list's client width minus its columns and a scroll-bar arrow, at least `minimum`; 0
// without a list or window.
int32_t GetLastColumnFitWidth(const ui::ListView* list, int32_t minimum);

}  // namespace agentcontrol
