/*
 * Gives the control's windows their skinned look in three parts. A colour handler answers the
 * dialogs' control-colour requests. A push button is drawn by hand from six colour slots, with
 * optional icons and a captured copy of its parent's pixels. A dialog paints a bitmap resource
 * behind its controls. The dialog classes run their own message handling before or after the base
 * dialog's handler. The button repaints through Invalidate whenever a colour, icon or transparency
 * setting changes, and drops its captured pixels whenever the background under it may have
 * changed, so the next paint captures them again.
 */
#include "DialogSkin.h"

#include "Resources.h"
#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"

namespace agentcontrol {

namespace {

// Colour requests carry the drawing context in wParam. It is reinterpreted as the platform canvas
// pointer and may be null, so every caller checks it before use.
ui::Canvas* CanvasOf(ui::WPARAM wParam) { return reinterpret_cast<ui::Canvas*>(wParam); }

// A null table falls back to AgentResources(). The classes store the returned reference, so the
// table must outlive the button or dialog that holds it.
const ui::ResourceTable& TableOr(const ui::ResourceTable* resources) {
  return resources != nullptr ? *resources : AgentResources();
}

}  // namespace

// Only dialog and static requests change. For example, a WM_CTLCOLOREDIT request returns
// baseAnswer untouched, so edits keep the base dialog's colours.
ui::LRESULT SkinColourAnswer(uint32_t message, ui::WPARAM wParam, ui::LRESULT baseAnswer) {
  if (message == ui::WM_CTLCOLORDLG) return ui::BrushToResult(ui::SolidBrush(kSkinBackground));
  if (message == ui::WM_CTLCOLORSTATIC) {
    // The transparent text background matches the hollow brush: the label's text is drawn over
    // whatever already lies behind it instead of over a filled box.
    if (ui::Canvas* c = CanvasOf(wParam)) c->bkMode = ui::TRANSPARENT;
    return ui::BrushToResult(ui::HollowBrush());
  }
  return baseAnswer;
}

ui::LRESULT SkinDialog::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  // The base handler runs first for every message, so its work is done even when its answer is
  // replaced below.
  const ui::LRESULT base = ui::Dialog::WindowProc(message, wParam, lParam);
  // The range test relies on the WM_CTLCOLOR* messages being numbered contiguously from the
  // message-box one to the static one. SkinColourAnswer then decides which answers actually
  // change.
  if (message >= ui::WM_CTLCOLORMSGBOX && message <= ui::WM_CTLCOLORSTATIC) {
    return SkinColourAnswer(message, wParam, base);
  }
  return base;
}

// ---- SkinButton -------------------------------------------------------------------------------

SkinButton::SkinButton(const ui::ResourceTable* resources) : resources_(TableOr(resources)) {
  // All six slots start from the system button face and text colours. An unstyled button therefore
  // looks standard until SetColour changes a slot.
  const ui::COLORREF face = ui::GetSysColor(ui::COLOR_BTNFACE);
  const ui::COLORREF text = ui::GetSysColor(ui::COLOR_BTNTEXT);
  colours_ = {face, text, face, text, face, text};
}

int32_t SkinButton::SetIcon(int32_t iconId, int32_t iconOut) {
  icon_ = resources_.LoadIcon(iconId);
  // An iconOut of 0, or a failed load, leaves the out-icon empty. PaintDefault then uses icon_ in
  // every state.
  iconOut_ = iconOut != 0 ? resources_.LoadIcon(iconOut) : std::nullopt;
  Invalidate();
  // Only the main icon decides the result; a missing out-icon still returns 0.
  return icon_.has_value() ? 0 : 1;
}

int32_t SkinButton::SetButtonCursor(int32_t cursorId, bool repaint) {
  // The cursor resource is checked before it is set, so a missing one leaves the current cursor
  // unchanged.
  if (!resources_.HasCursor(cursorId)) return 1;
  SetCursorId(cursorId);
  if (repaint) Invalidate();
  return 0;
}

int32_t SkinButton::SetColour(int32_t slot, ui::COLORREF colour, bool repaint) {
  if (slot < 0 || slot >= kSlotCount) return 3;
  // The mask keeps only the low three bytes. For example, 0xFF123456 is stored as 0x00123456.
  colours_[static_cast<size_t>(slot)] = colour & 0x00FFFFFFu;
  if (repaint) Invalidate();
  return 0;
}

// Out-of-range slots give nullopt, the same bounds that make SetColour return 3.
std::optional<ui::COLORREF> SkinButton::GetColour(int32_t slot) const {
  if (slot < 0 || slot >= kSlotCount) return std::nullopt;
  return colours_[static_cast<size_t>(slot)];
}

void SkinButton::SetTransparent(bool transparent, bool keepHotBackground) {
  transparent_ = transparent;
  keepHotBackground_ = keepHotBackground;
  // Dropping the captured pixels makes the next transparent paint take a fresh copy of the
  // parent's background.
  parentPixels_.reset();
  Invalidate();
}

ui::LRESULT SkinButton::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  switch (message) {
    case ui::WM_SYSCOLORCHANGE:
      // A system colour change can alter what the parent draws, so the captured background is
      // discarded. The message is answered here and never reaches the base button.
      parentPixels_.reset();
      Invalidate();
      return 0;
    case ui::WM_SETFOCUS:
    case ui::WM_KILLFOCUS:
      // Focus selects background slot 4 instead of slot 2, so a repaint is needed. The message
      // still goes on to the base handler.
      Invalidate();
      break;
    default:
      break;
  }
  return ui::Button::WindowProc(message, wParam, lParam);
}

void SkinButton::PaintDefault(ui::Canvas& canvas) {
  const ui::Rect r = ClientRect();
  const bool pressed = IsPressed();
  // Pressed counts as hot, so a pressed button keeps slots 0/1 even after the mouse leaves it.
  const bool hot = IsHot() || pressed;
  const bool enabled = IsEnabled();
  const ui::COLORREF highlight = ui::GetSysColor(ui::COLOR_BTNHIGHLIGHT);
  const ui::COLORREF shadow = ui::GetSysColor(ui::COLOR_BTNSHADOW);
  ui::COLORREF back = colours_[2];
  ui::COLORREF text = colours_[3];
  if (hot) {
    back = colours_[0];
    text = colours_[1];
  } else if (HasFocus()) {
    // Focus changes only the background; the text keeps slot 3.
    back = colours_[4];
  }

  // Background: the parent's pixels under the button (kept from the first paint), or the slot.
  if (transparent_ && !(hot && keepHotBackground_)) {
    // With keepHotBackground, a hot button skips this branch and fills slot 0 instead. The
    // parent's pixels are captured once, on the first transparent paint after a reset. The client
    // rect is shifted by the canvas origin to find the button's area inside the parent image.
    if (!parentPixels_) {
      const ui::Point o = canvas.origin();
      parentPixels_ = canvas.image().SubImage(r.Offset(o.x, o.y));
    }
    canvas.DrawImage(*parentPixels_, {0, 0});
  } else {
    canvas.FillRect(r, back);
  }
  // Pressed draws the bevel inverted (shadow at top-left), hot draws it raised, and an idle button
  // gets no border.
  if (pressed) {
    canvas.Draw3dRect(r, shadow, highlight);
  } else if (hot) {
    canvas.Draw3dRect(r, highlight, shadow);
  }

  // Icon and caption move one pixel down and right while the button is pressed.
  const int32_t shift = pressed ? 1 : 0;
  // The out-icon is used only while not hot and only if it loaded; otherwise icon_, which may be
  // empty.
  const std::optional<ui::Image>& icon = (!hot && iconOut_) ? iconOut_ : icon_;
  const std::string& caption = Text();
  ui::Rect textRect = r;
  if (icon) {
    // Without a caption the icon is centred; with one it sits 3 pixels from the left and the text
    // starts after it. Example: a 60-wide button with a 16-wide icon and no caption puts it at x =
    // 22.
    const int32_t x = caption.empty() ? (r.Width() - icon->Width()) / 2 : 3;
    const int32_t y = (r.Height() - icon->Height()) / 2;
    canvas.DrawImage(enabled ? *icon : icon->Grey(), {x + shift, y + shift});
    textRect.left = x + icon->Width();
  }
  if (caption.empty()) return;
  canvas.font = GetFont();
  canvas.bkMode = ui::TRANSPARENT;
  textRect = textRect.Offset(shift, shift);
  const uint32_t flags = ui::DT_CENTER | ui::DT_VCENTER | ui::DT_SINGLELINE;
  // Disabled captions are embossed in the system highlight and shadow colours instead of the
  // slot's text colour.
  if (!enabled) {
    canvas.DrawTextEmbossed(caption, textRect, flags, highlight, shadow);
    return;
  }
  canvas.textColour = text;
  canvas.DrawText(caption, textRect, flags);
}

// Each setter repaints. Slots 3 and 5 keep the constructor's system colours. Return codes are
// ignored, so a missing icon or cursor silently leaves the default.
void ApplyDialogButtonStyle(SkinButton& button, int32_t iconId, int32_t iconOut) {
  button.SetIcon(iconId, iconOut);
  button.SetButtonCursor(IDC_HAND_CURSOR, true);
  button.SetColour(2, kSkinBackground, true);
  button.SetColour(4, kSkinHot, true);
  button.SetColour(0, kSkinHot, true);
  button.SetColour(1, kSkinHotText, true);
}

// ---- BitmapBackdropDialog ---------------------------------------------------------------------

BitmapBackdropDialog::BitmapBackdropDialog(ui::DialogTemplate tpl, std::string dialogClass,
                                           const ui::ResourceTable* resources)
    : ui::Dialog(std::move(tpl), std::move(dialogClass)), resources_(TableOr(resources)) {}

// Everything is cleared, and the new mode stored, before the load result is checked. A failed load
// therefore leaves no bitmap and the normal background, but mode_ still changes.
bool BitmapBackdropDialog::SetBitmap(int32_t bitmapId, Mode mode) {
  std::optional<ui::DibResult> dib = resources_.LoadBitmap(bitmapId);
  bitmap_.reset();
  palette_.clear();
  realised_ = false;
  mode_ = mode;
  Invalidate();
  if (!dib) return false;
  bitmap_ = std::move(dib->image);
  // Only bitmaps of 8 bits per pixel or fewer keep a palette. An empty palette_ switches off the
  // palette handling in WindowProc.
  if (dib->info.bitsPerPixel <= 8) palette_ = dib->info.palette;
  return true;
}

void BitmapBackdropDialog::EraseDefault(ui::Canvas& canvas) {
  // The normal background is erased first when there is no bitmap, or when centring, because a
  // centred image may not cover the client area. Tiled and stretched images cover it fully.
  if (!bitmap_ || mode_ == kCentre) ui::Dialog::EraseDefault(canvas);
  if (!bitmap_) return;
  const ui::Rect client = ClientRect();
  switch (mode_) {
    case kTile:
      canvas.TileImage(*bitmap_, client);
      break;
    case kStretch:
      canvas.StretchImage(*bitmap_, client);
      break;
    default:
      canvas.DrawImageCentred(*bitmap_, client);
      break;
  }
}

ui::LRESULT BitmapBackdropDialog::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  switch (message) {
    case ui::WM_CTLCOLOREDIT:
    case ui::WM_CTLCOLORBTN:
    case ui::WM_CTLCOLORSTATIC:
      // Without a bitmap these requests fall through to the base dialog.
      if (!bitmap_) break;
      if (ui::Canvas* c = CanvasOf(wParam)) c->bkMode = ui::TRANSPARENT;
      return ui::BrushToResult(ui::HollowBrush());
    case ui::WM_QUERYNEWPALETTE: {
      // With a palette, every request counts as a foreground realisation and returns 1. Only the
      // first one after SetBitmap repaints, because realised_ stays set until the next SetBitmap.
      if (palette_.empty()) return 0;
      ++foreground_;
      const bool changed = !realised_;
      realised_ = true;
      if (changed) Invalidate();
      return 1;
    }
    case ui::WM_PALETTECHANGED:
      // Palette changes caused by this window itself are ignored, so its own realisation does not
      // trigger another background realisation and repaint.
      if (!palette_.empty() && reinterpret_cast<HWND>(wParam) != hwnd()) {
        ++background_;
        Invalidate();
      }
      return 0;
    default:
      break;
  }
  return ui::Dialog::WindowProc(message, wParam, lParam);
}

}  // namespace agentcontrol
