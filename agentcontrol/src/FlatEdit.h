// An edit box that paints its own flat frame, shows the frame hot while the mouse rests on it
// (checked every 10 ms on timer 1) and can draw its own text with the selection.
#pragma once

#include <cstdint>

#include "platform/ui/controls.h"

namespace agentcontrol {

namespace ui = platform::ui;

// The frame colour of the dialogs' flat edits while the mouse is over them.
constexpr ui::COLORREF kFlatEditHot = ui::RGB(0, 0, 128);

class CFlatEdit : public ui::Edit {
 public:
  static constexpr ui::UINT_PTR kHoverTimer = 1;
  static constexpr uint32_t kHoverPeriodMs = 10;
  static constexpr ui::COLORREF kSelectionBack = ui::RGB(49, 106, 197);

  CFlatEdit();

  // Custom colours: the frame's normal colour and its colour while hot (no repaint).
  void SetColours(ui::COLORREF normal, ui::COLORREF hot);
  // A transparent edit lets its parent show through.
  void SetTransparent(bool transparent, bool repaint);
  bool IsTransparent() const { return transparent_; }
  // Refused (false) for password edits, whose characters stay masked.
  bool EnableOwnText();
  bool OwnText() const { return ownText_; }
  // `m` pixels on the left, 1 on the right.
  void SetMargins(int32_t m) { ui::Edit::SetMargins(m, 1); }
  // The frame as the last hover tick painted it.
  bool FrameHot() const { return frameHot_; }

 protected:
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
  void PaintDefault(ui::Canvas& canvas) override;

 private:
  void ReadSystemColours();
  void PaintFrame(ui::Canvas& canvas);
  void PaintOwnText(ui::Canvas& canvas);

  // Always on: the look this system uses.
  bool flat_ = true;
  bool leftBar_ = true;
  bool rightBar_ = true;
  bool buttonDown_ = false;
  bool customColours_ = false;
  ui::COLORREF normal_ = 0;
  ui::COLORREF hot_ = 0;
  bool transparent_ = false;
  bool ownText_ = false;
  bool frameHot_ = false;
  ui::COLORREF highlight_ = 0;
  ui::COLORREF shadow_ = 0;
  ui::COLORREF darkShadow_ = 0;
  ui::COLORREF face_ = 0;
};

}  // namespace agentcontrol
