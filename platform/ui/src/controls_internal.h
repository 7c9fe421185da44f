// Helpers the controls share: the colours a control asks its parent for, the canvas set up for
// text, and the keys sorted lists order their texts by.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui/canvas.h"
#include "platform/ui/window.h"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace platform::ui::detail {

// Colours a control asks for: first itself (the reflected request), then its parent; `fallback`
// fills when neither gives a brush.
Brush AskColours(Window& self, uint32_t request, Canvas& canvas, COLORREF fallback);

void PrepareText(Window& w, Canvas& canvas, COLORREF text, COLORREF back);

// Sorted lists compare texts in the ANSI code page, letters without regard to case. A text is
// folded once when it enters a list; the list keeps that key beside it.
std::string SortKey(std::string_view utf8);

int CompareKeys(std::string_view x, std::string_view y);

// Where a new item with `key` goes in items sorted by their keys: after every item it does not
// come before, so that items of equal keys keep the order they came in.
template <class Items>
int32_t SortedPosition(const Items& items, std::string_view key, bool descending = false) {
  const auto at =
      std::upper_bound(items.begin(), items.end(), key, [descending](std::string_view k, const auto& it) {
        const int c = CompareKeys(k, it.key);
        return descending ? c > 0 : c < 0;
      });
  return static_cast<int32_t>(at - items.begin());
}

template <class Items>
int32_t FindPrefix(const Items& items, int32_t start, std::string_view prefix, bool exact) {
  const auto n = static_cast<int32_t>(items.size());
  if (n == 0) return -1;
  const std::string key = SortKey(prefix);
  int32_t first = (start < 0 || start >= n) ? 0 : start + 1;
  for (int32_t step = 0; step < n; ++step) {
    const int32_t i = (first + step) % n;
    const std::string& k = items[static_cast<size_t>(i)].key;
    if (exact ? k == key : k.compare(0, key.size(), key) == 0) return i;
  }
  return -1;
}

}  // namespace platform::ui::detail

#pragma GCC visibility pop
