/*
 * Implements a horizontal toolbar whose buttons are laid out left to right in insertion order.
 * Hidden buttons take no space, and separators take a fixed 8 pixels. ClickButton sends WM_COMMAND
 * with the button's command id and BN_CLICKED to the parent. Painting draws an optional centred
 * image above each button's caption.
 */
#include "platform/ui/controls.h"

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"

#include "controls_internal.h"

namespace platform::ui {

using detail::PrepareText;

// ---- Toolbar --------------------------------------------------------------------------------

int32_t Toolbar::AddButton(ToolbarButton button) {
  CheckThread("Toolbar::AddButton");
  // A zero command id is replaced by the button's one-based position, so the third button added
  // gets 3.
  if (button.commandId == 0) button.commandId = ButtonCount() + 1;
  buttons_.push_back(std::move(button));
  Invalidate();
  return ButtonCount() - 1;
}

// at throws std::out_of_range for a bad index, unlike ButtonRect and ClickButton, which return a
// default.
ToolbarButton& Toolbar::ButtonAt(int32_t index) { return buttons_.at(static_cast<size_t>(index)); }

const ToolbarButton& Toolbar::ButtonAt(int32_t index) const {
  return buttons_.at(static_cast<size_t>(index));
}

// The first button with a matching key wins, and -1 means none matched.
int32_t Toolbar::FindKey(std::string_view key) const {
  for (int32_t i = 0; i < ButtonCount(); ++i) {
    if (buttons_[static_cast<size_t>(i)].key == key) return i;
  }
  return -1;
}

void Toolbar::SetImageList(const ImageList* images) {
  CheckThread("Toolbar::SetImageList");
  images_ = images;
  Invalidate();
}

void Toolbar::SetButtonSize(Size size) {
  CheckThread("Toolbar::SetButtonSize");
  buttonSize_ = size;
  Invalidate();
}

Rect Toolbar::ButtonRect(int32_t index) const {
  if (index < 0 || index >= ButtonCount()) return {};
  int32_t x = 0;
  // x sums the widths of the visible buttons before index. For example, a 24-wide button, a
  // separator and a hidden button before the target put it at x 32.
  for (int32_t i = 0; i < index; ++i) {
    const ToolbarButton& b = buttons_[static_cast<size_t>(i)];
    if (!b.visible) continue;
    x += b.separator ? 8 : buttonSize_.cx;
  }
  const ToolbarButton& b = buttons_[static_cast<size_t>(index)];
  // A hidden button gets an empty rect, which PaintDefault skips.
  if (!b.visible) return {};
  return Rect::FromSize(x, 0, b.separator ? 8 : buttonSize_.cx, buttonSize_.cy);
}

bool Toolbar::ClickButton(int32_t index) {
  // Returns false without notifying when the toolbar is hidden, disabled or uncreated, or the
  // button is disabled, hidden or a separator. It returns true even when there is no parent to
  // notify.
  if (!IsCreated() || !IsShown() || !IsEnabled()) return false;
  if (index < 0 || index >= ButtonCount()) return false;
  const ToolbarButton& b = buttons_[static_cast<size_t>(index)];
  if (!b.enabled || !b.visible || b.separator) return false;
  if (Parent() != nullptr) {
    // The command id is truncated to 16 bits to fit the low word of wParam.
    Parent()->Send(WM_COMMAND, MakeWParam(static_cast<uint16_t>(b.commandId), BN_CLICKED),
                   reinterpret_cast<LPARAM>(hwnd()));
  }
  return true;
}

void Toolbar::PaintDefault(Canvas& canvas) {
  PrepareText(*this, canvas, GetSysColor(COLOR_BTNTEXT), GetSysColor(COLOR_BTNFACE));
  canvas.bkMode = TRANSPARENT;
  const bool barEnabled = IsEnabled();
  for (int32_t i = 0; i < ButtonCount(); ++i) {
    const ToolbarButton& b = buttons_[static_cast<size_t>(i)];
    const Rect r = ButtonRect(i);
    if (r.Empty()) continue;
    if (b.separator) {
      // A separator is a one-pixel shadow line and a one-pixel highlight line, 3 and 4 pixels in,
      // inset 2 pixels top and bottom.
      canvas.FillRect({r.left + 3, r.top + 2, r.left + 4, r.bottom - 2}, GetSysColor(COLOR_BTNSHADOW));
      canvas.FillRect({r.left + 4, r.top + 2, r.left + 5, r.bottom - 2}, GetSysColor(COLOR_BTNHIGHLIGHT));
      continue;
    }
    // A button draws disabled when either the toolbar or the button itself is disabled.
    const bool enabled = barEnabled && b.enabled;
    int32_t textTop = r.top + 2;
    if (images_ != nullptr && b.image >= 0) {
      const Size is = images_->ImageSize();
      images_->Draw(canvas, b.image, {r.left + (r.Width() - is.cx) / 2, r.top + 3}, !enabled);
      // With an image, the caption starts 1 pixel below it; without one, it starts 2 pixels from
      // the top.
      textTop = r.top + 3 + is.cy + 1;
    }
    canvas.textColour = GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
    canvas.DrawText(b.caption, {r.left, textTop, r.right, r.bottom}, DT_CENTER | DT_SINGLELINE);
  }
}

// ---- PopupMenu ------------------------------------------------------------------------------

}  // namespace platform::ui
