/*
 * Turns mouse and Space key input into button clicks and paints a button's default look for its
 * type. Mouse messages set the pressed_ and hot_ flags and invalidate, and PaintDefault later
 * reads them together with check_ and image_. Clicked toggles automatic check boxes, checks an
 * automatic radio button and unchecks its group, and then sends BN_CLICKED to the parent for every
 * type. Group boxes take neither focus nor clicks.
 */
#include "platform/ui/controls.h"

#include <algorithm>

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"

#include "controls_internal.h"

namespace platform::ui {

using detail::AskColours;
using detail::PrepareText;

// ---- Button ---------------------------------------------------------------------------------

bool Button::IsPushButton() const {
  // Owner-draw counts as a push button, so it is pressed and clicked like one. Check boxes, radio
  // buttons and group boxes are not push buttons.
  const uint32_t t = ButtonType();
  return t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON || t == BS_OWNERDRAW;
}

void Button::SetCheck(int32_t check) {
  CheckThread("Button::SetCheck");
  // An unchanged state returns early, so it adds no invalidation.
  if (check_ == check) return;
  check_ = check;
  Invalidate();
}

void Button::SetImage(std::optional<Image> image) {
  CheckThread("Button::SetImage");
  image_ = std::move(image);
  Invalidate();
}

void Button::Clicked() {
  const uint32_t t = ButtonType();
  if (t == BS_AUTOCHECKBOX) {
    SetCheck(check_ == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
  } else if (t == BS_AUTORADIOBUTTON) {
    // Uncheck the other automatic radio buttons of this one's group.
    if (Window* parent = Parent(); parent != nullptr) {
      const std::vector<Window*>& sibs = parent->Children();
      // Walks back from this button to the nearest sibling with WS_GROUP, or to the first child.
      // With siblings A(WS_GROUP), B, C, D(WS_GROUP), clicking C scans A and B and stops at D.
      const auto self = std::find(sibs.begin(), sibs.end(), this);
      auto first = self;
      while (first != sibs.begin() && ((*first)->Style() & WS_GROUP) == 0) --first;
      for (auto it = first; it != sibs.end(); ++it) {
        if (it != first && ((*it)->Style() & WS_GROUP) != 0) break;
        auto* b = dynamic_cast<Button*>(*it);
        // Only automatic radio buttons are unchecked; plain radio buttons in the group keep their
        // state.
        if (b != nullptr && b != this && b->ButtonType() == BS_AUTORADIOBUTTON) b->SetCheck(BST_UNCHECKED);
      }
    }
    SetCheck(BST_CHECKED);
  }
  NotifyParent(BN_CLICKED);
}

LRESULT Button::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      // A double-click press counts like a press, so the following button-up still clicks.
      pressed_ = true;
      Invalidate();
      if (ButtonType() != BS_GROUPBOX) SetFocus();
      return 0;
    case WM_LBUTTONUP:
      // A button-up without an earlier press on this button does nothing.
      if (pressed_) {
        pressed_ = false;
        Invalidate();
        if (ButtonType() != BS_GROUPBOX) Clicked();
      }
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_SPACE && IsEnabled()) Clicked();
      return 0;
    case WM_MOUSEMOVE:
      if (!hot_) {
        hot_ = true;
        Invalidate();
      }
      return 0;
    case WM_MOUSELEAVE:
      if (hot_) {
        hot_ = false;
        Invalidate();
      }
      return 0;
    default:
      return Window::WindowProc(message, wParam, lParam);
  }
}

void Button::PaintDefault(Canvas& canvas) {
  const uint32_t t = ButtonType();
  if (t == BS_OWNERDRAW) return;
  const Rect r = ClientRect();
  const COLORREF face = BackColour().value_or(GetSysColor(COLOR_BTNFACE));
  PrepareText(*this, canvas, GetSysColor(COLOR_BTNTEXT), face);
  canvas.bkMode = TRANSPARENT;
  const COLORREF hi = GetSysColor(COLOR_BTNHIGHLIGHT);
  const COLORREF sh = GetSysColor(COLOR_BTNSHADOW);
  if (t == BS_GROUPBOX) {
    // The frame starts half a line down so the caption sits on its top edge. The caption
    // background, 4 px wider than the text, covers the frame behind it.
    const int32_t half = MeasureFont(canvas.font).lineHeight / 2;
    canvas.Draw3dRect({0, half, r.right, r.bottom}, sh, hi);
    const Size s = canvas.TextExtent(Text());
    canvas.FillRect(Rect::FromSize(8, 0, s.cx + 4, s.cy), face);
    canvas.TextOut(10, 0, Text());
    return;
  }
  if (!IsPushButton()) {
    // Check and radio boxes ask their parent for colours as labels do.
    canvas.FillRect(r, AskColours(*this, WM_CTLCOLORSTATIC, canvas, face));
    const int32_t box = 13;
    // The 13 px box is centred vertically: with a height of 21, its top is at 4.
    const Rect b = Rect::FromSize(0, (r.Height() - box) / 2, box, box);
    canvas.FillRect(b, GetSysColor(COLOR_WINDOW));
    canvas.Draw3dRect(b, sh, hi);
    if (check_ == BST_CHECKED) {
      if (t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON) {
        // Inset by 4 on each side, the radio mark is a 5x5 square.
        canvas.FillRect(b.Inflate(-4, -4), GetSysColor(COLOR_WINDOWTEXT));
      } else {
        canvas.Line({b.left + 3, b.top + 6}, {b.left + 6, b.top + 9}, GetSysColor(COLOR_WINDOWTEXT));
        canvas.Line({b.left + 6, b.top + 9}, {b.left + 11, b.top + 3}, GetSysColor(COLOR_WINDOWTEXT));
      }
    }
    const Rect tr{box + 4, 0, r.right, r.bottom};
    if (IsEnabled()) {
      canvas.DrawText(Text(), tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    } else {
      canvas.DrawTextEmbossed(Text(), tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE, hi, sh);
    }
    return;
  }
  canvas.FillRect(r, face);
  if (pressed_) {
    canvas.Draw3dRect(r, GetSysColor(COLOR_3DDKSHADOW), hi);
    canvas.Draw3dRect(r.Inflate(-1, -1), sh, GetSysColor(COLOR_3DLIGHT));
  } else {
    canvas.Draw3dRect(r, hi, GetSysColor(COLOR_3DDKSHADOW));
    canvas.Draw3dRect(r.Inflate(-1, -1), GetSysColor(COLOR_3DLIGHT), sh);
  }
  if (t == BS_DEFPUSHBUTTON) canvas.FrameRect(r, GetSysColor(COLOR_WINDOWFRAME));
  const int32_t shift = pressed_ ? 1 : 0;
  // The content is inset by 3 px, clear of both 3D frames. It moves 1 px right and down while
  // pressed.
  Rect content = r.Inflate(-3, -3).Offset(shift, shift);
  if (image_) {
    const int32_t y = content.top + (content.Height() - image_->Height()) / 2;
    // The image is centred only when there is no text. Otherwise it sits at the left, and the text
    // starts 3 px after it.
    const int32_t x = Text().empty() ? content.left + (content.Width() - image_->Width()) / 2 : content.left;
    canvas.DrawImage(IsEnabled() ? *image_ : image_->Grey(), {x, y});
    if (!Text().empty()) content.left += image_->Width() + 3;
  }
  if (IsEnabled()) {
    canvas.DrawText(Text(), content, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  } else {
    canvas.DrawTextEmbossed(Text(), content, DT_CENTER | DT_VCENTER | DT_SINGLELINE, hi, sh);
  }
}

// ---- Edit -----------------------------------------------------------------------------------

}  // namespace platform::ui
