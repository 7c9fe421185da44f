/*
 * Helpers shared by the controls. A control's colour brush comes from a reflected request to
 * itself, then from its parent. Text drawing state is set up from the window, and sort keys are
 * ANSI text with ASCII case folded, compared byte by byte.
 */
#include "platform/ui/controls.h"

#include <algorithm>
#include <cstring>

#include "platform/ui/canvas.h"
#include "platform/win/codepage.h"

#include "controls_internal.h"

namespace platform::ui {
namespace detail {
namespace {

// Only ASCII A–Z are lowered; all other code-page bytes stay as they are.
std::string FoldAnsi(std::string_view utf8) {
  std::string s = win::Utf8ToAnsi(utf8);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// The parent is asked only if the control itself returned 0 and still exists after its own handler
// ran.
Brush AskColours(Window& self, uint32_t request, Canvas& canvas, COLORREF fallback) {
  const auto w = reinterpret_cast<WPARAM>(&canvas);
  const auto l = reinterpret_cast<LPARAM>(self.hwnd());
  LRESULT r = self.Send(kReflectedMessageBase + request, w, l);
  Window* parent = self.Parent();
  if (r == 0 && parent != nullptr && self.IsCreated()) r = parent->Send(request, w, l);
  Brush b = BrushFromResult(r);
  if (b.kind == Brush::Kind::None) b = SolidBrush(fallback);
  return b;
}

void PrepareText(Window& w, Canvas& canvas, COLORREF text, COLORREF back) {
  canvas.font = w.GetFont();
  // A foreground colour set on the window overrides the default passed in.
  canvas.textColour = w.ForeColour().value_or(text);
  canvas.bkColour = back;
  canvas.bkMode = OPAQUE;
}

std::string SortKey(std::string_view utf8) { return FoldAnsi(utf8); }

int CompareKeys(std::string_view x, std::string_view y) {
  // When the shared prefix is equal, the shorter key sorts first, so "ab" comes before "abc".
  const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
  if (c != 0) return c;
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

}  // namespace detail

int CompareListText(std::string_view a, std::string_view b) {
  return detail::CompareKeys(detail::SortKey(a), detail::SortKey(b));
}

}  // namespace platform::ui
