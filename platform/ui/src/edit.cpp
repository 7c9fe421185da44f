/*
 * Single-line edit control. The text lives in the window as UTF-8, while the selection indexes
 * code points. Every edit goes through Insert, which applies the case styles and the length limit,
 * replaces the selection, stores the text and sends EN_CHANGE. Painting draws the text with the
 * style's alignment and redraws a left-aligned selection in highlight colours.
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

namespace {

std::u32string ToU32(std::string_view utf8) {
  const std::vector<char32_t> v = DecodeUtf8(utf8);
  return std::u32string(v.begin(), v.end());
}

std::string FromU32(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) out += EncodeUtf8(c);
  return out;
}

}  // namespace

// ---- Edit -----------------------------------------------------------------------------------

std::string Edit::DisplayText() const {
  // In password mode, each code point shows as one '*'.
  if ((Style() & ES_PASSWORD) == 0) return Text();
  return std::string(DecodeUtf8(Text()).size(), '*');
}

void Edit::SetSel(int32_t start, int32_t end) {
  CheckThread("Edit::SetSel");
  const auto len = static_cast<int32_t>(DecodeUtf8(Text()).size());
  // An end below zero or past the text means the end of the text. With len 5, SetSel(3,-1) selects
  // 3..5. Reversed ends are swapped.
  if (end < 0 || end > len) end = len;
  if (start < 0) start = 0;
  if (start > len) start = len;
  if (start > end) std::swap(start, end);
  selStart_ = start;
  selEnd_ = end;
  Invalidate();
}

void Edit::SetMargins(int32_t left, int32_t right) {
  CheckThread("Edit::SetMargins");
  leftMargin_ = std::max(left, 0);
  rightMargin_ = std::max(right, 0);
  Invalidate();
}

void Edit::Insert(std::u32string text) {
  const uint32_t style = Style();
  for (char32_t& c : text) {
    if ((style & ES_UPPERCASE) != 0 && c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if ((style & ES_LOWERCASE) != 0 && c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  std::u32string cur = ToU32(Text());
  const auto len = static_cast<int32_t>(cur.size());
  const int32_t s = std::clamp(selStart_, 0, len);
  const int32_t e = std::clamp(selEnd_, s, len);
  // The limit counts code points left after the selection is removed. With limit 10, length 8 and
  // a 2-long selection, room is 4.
  if (limit_ > 0) {
    const int32_t room = limit_ - (len - (e - s));
    if (room <= 0) {
      text.clear();
    } else if (static_cast<int32_t>(text.size()) > room) {
      text.resize(static_cast<size_t>(room));
    }
  }
  // With nothing to insert and no selection, the text stays the same and no notification is sent.
  if (text.empty() && s == e) return;
  cur.replace(static_cast<size_t>(s), static_cast<size_t>(e - s), text);
  const int32_t caret = s + static_cast<int32_t>(text.size());
  // Stored through the base default handler instead of by sending WM_SETTEXT. The WM_SETTEXT case
  // below would reset the caret to 0 and send EN_CHANGE a second time.
  Window::DefWindowProc(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(FromU32(cur).c_str()));
  selStart_ = selEnd_ = caret;
  NotifyParent(EN_CHANGE);
}

void Edit::ReplaceSel(std::string_view text) {
  CheckThread("Edit::ReplaceSel");
  Insert(ToU32(text));
}

LRESULT Edit::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETTEXT: {
      const LRESULT r = Window::WindowProc(message, wParam, lParam);
      // Text set from outside puts the caret at 0.
      selStart_ = selEnd_ = 0;
      NotifyParent(EN_CHANGE);
      return r;
    }
    case WM_CHAR: {
      if (IsReadOnly() || !IsEnabled()) return 0;
      const auto c = static_cast<char32_t>(wParam);
      if (c == U'\b') {
        // With an empty selection, backspace widens it one code point to the left, and the empty
        // Insert then deletes it. At position 0 nothing changes.
        if (selStart_ == selEnd_ && selStart_ > 0) --selStart_;
        Insert(U"");
        return 0;
      }
      if (c < 0x20) return 0;
      // ES_NUMBER drops non-digits and counts each one in rejected_.
      if ((Style() & ES_NUMBER) != 0 && (c < U'0' || c > U'9')) {
        ++rejected_;
        return 0;
      }
      Insert(std::u32string(1, c));
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetFocus();
      return 0;
    case WM_SETFOCUS:
      NotifyParent(EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      NotifyParent(EN_KILLFOCUS);
      return 0;
    default:
      return Window::WindowProc(message, wParam, lParam);
  }
}

void Edit::PaintDefault(Canvas& canvas) {
  const Rect r = ClientRect();
  const bool plain = IsEnabled() && !IsReadOnly();
  const COLORREF back = BackColour().value_or(GetSysColor(plain ? COLOR_WINDOW : COLOR_BTNFACE));
  PrepareText(*this, canvas, GetSysColor(IsEnabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT), back);
  // Disabled or read-only edits ask with WM_CTLCOLORSTATIC. A hollow brush makes the text draw
  // transparently.
  const Brush brush = AskColours(*this, plain ? WM_CTLCOLOREDIT : WM_CTLCOLORSTATIC, canvas, back);
  canvas.FillRect(r, brush);
  if (brush.kind == Brush::Kind::Hollow) canvas.bkMode = TRANSPARENT;
  const std::string shown = DisplayText();
  uint32_t flags = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
  if ((Style() & ES_CENTER) != 0) flags = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
  // ES_RIGHT is checked last, so it wins over ES_CENTER.
  if ((Style() & ES_RIGHT) != 0) flags = DT_RIGHT | DT_VCENTER | DT_SINGLELINE;
  const Rect tr{r.left + leftMargin_, r.top, r.right - rightMargin_, r.bottom};
  canvas.DrawText(shown, tr, flags);
  // The highlight is drawn only for left-aligned text. Its x comes from measuring the shown text
  // before the selection, and the password stars keep the code-point indices valid.
  if (HasFocus() && selStart_ < selEnd_ && (flags & (DT_CENTER | DT_RIGHT)) == 0) {
    const std::u32string all = ToU32(shown);
    const std::string before = FromU32(all.substr(0, static_cast<size_t>(selStart_)));
    const std::string sel =
        FromU32(all.substr(static_cast<size_t>(selStart_), static_cast<size_t>(selEnd_ - selStart_)));
    const int32_t x = tr.left + canvas.TextExtent(before).cx;
    const Size s = canvas.TextExtent(sel);
    const int32_t y = tr.top + (tr.Height() - s.cy) / 2;
    canvas.textColour = GetSysColor(COLOR_HIGHLIGHTTEXT);
    canvas.bkColour = GetSysColor(COLOR_HIGHLIGHT);
    canvas.bkMode = OPAQUE;
    canvas.TextOut(x, y, sel);
  }
}

// ---- ListControl ----------------------------------------------------------------------------

}  // namespace platform::ui
