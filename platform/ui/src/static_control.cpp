/*
 * Implements a static control that paints an etched line, an image or aligned text depending on
 * its SS_ type bits. It reports a click to its parent only when SS_NOTIFY is set.
 */
#include "platform/ui/controls.h"

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"

#include "controls_internal.h"

namespace platform::ui {

using detail::AskColours;
using detail::PrepareText;

// ---- Static ---------------------------------------------------------------------------------

void Static::SetImage(std::optional<Image> image) {
  CheckThread("Static::SetImage");
  image_ = std::move(image);
  Invalidate();
}

LRESULT Static::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
      down_ = true;
      return 0;
    case WM_LBUTTONUP:
      // A click counts only when the button went down and then up on this control; an up without a
      // prior down is ignored.
      if (down_) {
        down_ = false;
        if ((Style() & SS_NOTIFY) != 0) NotifyParent(STN_CLICKED);
      }
      return 0;
    default:
      return Window::WindowProc(message, wParam, lParam);
  }
}

void Static::PaintDefault(Canvas& canvas) {
  const Rect r = ClientRect();
  const uint32_t type = Style() & SS_TYPEMASK;
  // An etched line skips background and text entirely: a one-pixel shadow row sits over a
  // one-pixel highlight row across the full width.
  if (type == SS_ETCHEDHORZ) {
    canvas.FillRect({0, 0, r.right, 1}, GetSysColor(COLOR_BTNSHADOW));
    canvas.FillRect({0, 1, r.right, 2}, GetSysColor(COLOR_BTNHIGHLIGHT));
    return;
  }
  PrepareText(*this, canvas, GetSysColor(IsEnabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT),
              BackColour().value_or(GetSysColor(COLOR_BTNFACE)));
  // AskColours is given WM_CTLCOLORSTATIC and a fallback of the control's back colour or the
  // button face. A transparent extended style then overrides its brush with a hollow one.
  Brush brush =
      AskColours(*this, WM_CTLCOLORSTATIC, canvas, BackColour().value_or(GetSysColor(COLOR_BTNFACE)));
  if ((ExStyle() & WS_EX_TRANSPARENT) != 0) brush = HollowBrush();
  canvas.FillRect(r, brush);
  // Icon and bitmap types with no image set fall through and draw their text instead.
  if ((type == SS_ICON || type == SS_BITMAP) && image_) {
    canvas.DrawImage(*image_, {0, 0});
    return;
  }
  // Any type other than SS_CENTER and SS_RIGHT draws left-aligned text.
  uint32_t flags = DT_LEFT;
  if (type == SS_CENTER) flags = DT_CENTER;
  if (type == SS_RIGHT) flags = DT_RIGHT;
  canvas.DrawText(Text(), r, flags);
}

// ---- Button ---------------------------------------------------------------------------------

}  // namespace platform::ui
