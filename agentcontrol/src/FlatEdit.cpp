/*
 * A subclassed edit box. A 10 ms timer started by mouse moves tracks whether the cursor is over
 * the control and sets frameHot_. PaintFrame draws the non-client frame on one of three paths,
 * chosen by custom colours and transparency. When own text is enabled, PaintOwnText draws the text
 * and the selection band itself. System colours are read at construction and again on
 * WM_SYSCOLORCHANGE.
 */
#include "FlatEdit.h"

#include <algorithm>

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"

namespace agentcontrol {

namespace {

constexpr ui::COLORREF kWhite = ui::RGB(255, 255, 255);

// Only the bottom edge moves up; for example {0, 0, 100, 20} raised by 5 becomes {0, 0, 100, 15}.
ui::Rect RaiseBottom(ui::Rect r, int32_t by) {
  r.bottom -= by;
  return r;
}

}  // namespace

CFlatEdit::CFlatEdit() { ReadSystemColours(); }

void CFlatEdit::ReadSystemColours() {
  highlight_ = ui::GetSysColor(ui::COLOR_BTNHIGHLIGHT);
  shadow_ = ui::GetSysColor(ui::COLOR_BTNSHADOW);
  darkShadow_ = ui::GetSysColor(ui::COLOR_3DDKSHADOW);
  face_ = ui::GetSysColor(ui::COLOR_BTNFACE);
}

void CFlatEdit::SetColours(ui::COLORREF normal, ui::COLORREF hot) {
  customColours_ = true;
  normal_ = normal;
  hot_ = hot;
}

void CFlatEdit::SetTransparent(bool transparent, bool repaint) {
  // Setting the same value again does nothing and causes no repaint.
  if (transparent == transparent_) return;
  transparent_ = transparent;
  if (repaint) Invalidate();
}

bool CFlatEdit::EnableOwnText() {
  // Own text draws the text as it is, so password edits are refused to keep their characters
  // masked.
  if ((Style() & ui::ES_PASSWORD) != 0) return false;
  ownText_ = true;
  return true;
}

ui::LRESULT CFlatEdit::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  switch (message) {
    case ui::WM_MOUSEMOVE:
      // Setting the same timer id again restarts it, so the timer keeps running while the mouse
      // moves.
      SetTimer(kHoverTimer, kHoverPeriodMs);
      break;
    case ui::WM_TIMER:
      if (wParam != kHoverTimer) break;
      // While the cursor is inside, the frame stays hot and the timer keeps ticking; it repaints
      // only on the change from cold to hot.
      if (ScreenRect().Contains(ui::GetCursorPos())) {
        if (!frameHot_) Invalidate();
        frameHot_ = true;
        break;  // the edit handles the tick as usual
      }
      // Leaving stops the timer and repaints the cold frame; returning 0 keeps this tick from the
      // edit.
      KillTimer(kHoverTimer);
      frameHot_ = false;
      Invalidate();
      return 0;
    case ui::WM_LBUTTONDOWN:
      buttonDown_ = true;
      break;
    case ui::WM_LBUTTONUP:
      buttonDown_ = false;
      break;
    case ui::WM_SYSCOLORCHANGE:
      ReadSystemColours();
      Invalidate();
      break;
    case ui::WM_NCPAINT:
      // wParam is read as a Canvas pointer and skipped when it is zero; returning 0 replaces the
      // default non-client painting.
      if (wParam != 0) PaintFrame(*reinterpret_cast<ui::Canvas*>(wParam));
      return 0;
    case ui::kReflectedMessageBase + ui::WM_CTLCOLOREDIT:
    case ui::kReflectedMessageBase + ui::WM_CTLCOLORSTATIC:
      // A non-transparent edit answers 0 to the reflected colour messages.
      if (!transparent_) return 0;
      if (wParam != 0) reinterpret_cast<ui::Canvas*>(wParam)->bkMode = ui::TRANSPARENT;
      // The hollow brush together with transparent text mode lets the parent show through.
      return ui::BrushToResult(ui::HollowBrush());
    default:
      break;
  }
  return ui::Edit::WindowProc(message, wParam, lParam);
}

void CFlatEdit::PaintDefault(ui::Canvas& canvas) {
  // Own text is drawn only while the edit is enabled; a disabled edit paints the default way.
  if (ownText_ && IsEnabled()) {
    PaintOwnText(canvas);
    return;
  }
  ui::Edit::PaintDefault(canvas);
}

void CFlatEdit::PaintOwnText(ui::Canvas& canvas) {
  // The white background stops 5 pixels above the client bottom.
  const ui::Rect area = RaiseBottom(ClientRect(), 5);
  canvas.font = GetFont();
  canvas.FillRect(area, kWhite);
  canvas.bkMode = ui::TRANSPARENT;
  canvas.textColour = ui::RGB(0, 0, 0);
  // The text is decoded into code points, so the selection positions are used as code-point
  // indices, not as UTF-8 byte offsets.
  const std::u32string all = [&] {
    std::u32string s;
    for (char32_t c : ui::DecodeUtf8(Text())) s.push_back(c);
    return s;
  }();
  const auto part = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < all.size(); ++i) out += ui::EncodeUtf8(all[i]);
    return out;
  };
  const size_t n = all.size();
  // Negative positions clamp to 0 and positions past the end clamp to n; for "abc" with a
  // selection of 1..9, start is 1 and end is 3.
  const size_t start = std::min(static_cast<size_t>(std::max(SelStart(), 0)), n);
  const size_t end = std::min(static_cast<size_t>(std::max(SelEnd(), 0)), n);
  int32_t x = LeftMargin();
  // An empty or reversed selection draws the whole text in one pass, with no band.
  if (start >= end) {
    canvas.TextOut(x, 0, part(0, n));
    return;
  }
  const std::string before = part(0, start);
  const std::string selected = part(start, end);
  canvas.TextOut(x, 0, before);
  x += canvas.TextExtent(before).cx;
  const int32_t w = canvas.TextExtent(selected).cx;
  // The band is as wide as the selected text's extent and spans the full height of the painted
  // area.
  canvas.FillRect({x, area.top, x + w, area.bottom}, kSelectionBack);
  canvas.textColour = ui::GetSysColor(ui::COLOR_HIGHLIGHTTEXT);
  canvas.TextOut(x, 0, selected);
  x += w;
  canvas.textColour = ui::RGB(0, 0, 0);
  canvas.TextOut(x, 0, part(end, n));
}

void CFlatEdit::PaintFrame(ui::Canvas& canvas) {
  if (!flat_) return;
  // Shifting by the border width puts the client rectangle in the frame canvas's coordinates.
  const int32_t b = BorderWidth();
  ui::Rect r = ClientRect().Offset(b, b);
  const bool enabled = IsEnabled();
  const bool hot = frameHot_;
  if (!customColours_) {
    // The plain look: no frame while normal, a sunken one while hot, and bars beside the edges.
    if (hot) canvas.Draw3dRect(r.Inflate(1, 1), shadow_, highlight_);
    // The bars are one pixel wide, in the face colour, two pixels outside the left and right
    // edges.
    if (leftBar_) canvas.FillRect({r.left - 2, r.top, r.left - 1, r.bottom}, face_);
    if (rightBar_) canvas.FillRect({r.right + 1, r.top, r.right + 2, r.bottom}, face_);
    return;
  }
  if (!transparent_) {
    if (hot) {
      canvas.Draw3dRect(r, shadow_, highlight_);
    } else {
      canvas.Draw3dRect(r, face_, face_);
    }
    // From here the frames step outward one pixel at a time to R+4; the Inflate(-4, -4) below
    // brings r back to the starting rectangle R.
    r = r.Inflate(1, 1);
    canvas.FrameRect(r, enabled ? normal_ : highlight_);
    const ui::Rect inner = r.Inflate(-1, -1);
    if (enabled) {
      canvas.FrameRect(RaiseBottom(inner, 1), highlight_);
      canvas.FrameRect(inner, highlight_);
    } else {
      canvas.FrameRect(RaiseBottom(inner, 1), face_);
    }
    for (int i = 0; i < 3; ++i) {
      r = r.Inflate(1, 1);
      canvas.FrameRect(r, normal_);
    }
    r = r.Inflate(-4, -4);
  }
  if (!enabled) {
    if (transparent_) {
      // A disabled transparent edit gets a white frame raised 6 pixels at the bottom, filled with
      // the face colour.
      r = RaiseBottom(r.Inflate(1, 1), 6);
      canvas.FrameRect(r, kWhite);
      canvas.FillRect(r.Inflate(-1, -1), face_);
    }
    return;
  }
  r = r.Inflate(1, 1);
  // The outermost frame uses the hot colour only while hot; otherwise it blends into the face
  // colour.
  const ui::COLORREF outer = hot ? hot_ : face_;
  if (transparent_) {
    const ui::Rect raised = RaiseBottom(r, 6);
    canvas.FrameRect(raised, outer);
    canvas.FrameRect(raised.Inflate(-1, -1), kWhite);
  } else {
    canvas.FrameRect(r, outer);
  }
}

}  // namespace agentcontrol
