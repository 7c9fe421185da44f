// The dialled-number history, SplitText, WaitSeconds and the leading-digit value.
#include "helpers.h"

#include <algorithm>

#include "local_time.h"
#include "platform/ui/message_loop.h"

namespace qxweb {

// Each thread gets its own list, so a toolbar running on another user-interface thread sees a
// different history.
DialHistoryList& DialHistory() {
  thread_local DialHistoryList list;
  return list;
}

std::u16string TrimBlanks(std::u16string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && text[b] == u' ') ++b;
  while (e > b && text[e - 1] == u' ') --e;
  return std::u16string(text.substr(b, e - b));
}

// Worked example with the list [A, B, C, …]: adding C moves A and B down one slot and puts C
// first; adding a new D shifts slots 1..9 down, which drops the tenth; adding A changes nothing.
void AddDialHistory(const std::u16string& number) {
  // Only the blank test trims; the number stored and compared is the untrimmed text.
  if (TrimBlanks(number).empty()) return;
  DialHistoryList& list = DialHistory();
  auto found = std::find(list.begin(), list.end(), number);
  if (found == list.begin()) return;
  // Slots before the found one (or all but the last) move down by one.
  auto end = found != list.end() ? found : list.end() - 1;
  std::u16string moved = found != list.end() ? *found : number;
  std::move_backward(list.begin(), end, end + 1);
  list.front() = std::move(moved);
}

// Only pieces followed by the delimiter count. SplitText(2, "a;b;c", ";") gives "b", while index 3
// gives empty because "c" has no ";" after it.
std::u16string SplitText(int16_t index, std::u16string_view text, std::u16string_view delimiter) {
  if (index < 1 || delimiter.empty()) return {};
  int16_t counter = 0;
  while (true) {
    const size_t at = text.find(delimiter);
    if (at == std::u16string_view::npos) return {};
    std::u16string_view piece = text.substr(0, at);
    text.remove_prefix(at + delimiter.size());
    if (++counter == index) return std::u16string(piece);
  }
}

void WaitSeconds(platform::ui::MessageLoop& loop, int16_t seconds) {
  if (seconds <= 0) return;
  const int64_t start = qxocx::LocalNow().Serial();
  while (qxocx::LocalNow().Serial() - start < seconds) loop.Pass(10);
}

// The value is built in a double, so a long run of digits does not wrap. For example, "  42ab"
// gives 42.
double LeadingDigits(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  double value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) value = value * 10 + (text[i] - u'0');
  return value;
}

}  // namespace qxweb
