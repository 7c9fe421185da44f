// Small routines the toolbar and its dialogs share: the dialled-number history (one per
// user-interface thread), the n-th delimited piece of a text, a wait that keeps the loop running,
// and the numeric value of a text's leading digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::ui {
class MessageLoop;
}

namespace qxweb {

constexpr size_t kHistorySlots = 10;
using DialHistoryList = std::array<std::u16string, kHistorySlots>;

// The calling thread's history, slot 1 (index 0) the most recent.
DialHistoryList& DialHistory();
// Puts `number` first: a blank number changes nothing; one already listed (compared exactly)
// moves to the front; a new one pushes the others down and the tenth out.
void AddDialHistory(const std::u16string& number);

// The `index`-th (1-based) piece of `text` that is ended by `delimiter`; empty when there is none.
std::u16string SplitText(int16_t index, std::u16string_view text, std::u16string_view delimiter);

// Returns once `seconds` second boundaries of the local time have passed, running one pass of
// `loop` between looks; 0 or less returns at once.
void WaitSeconds(platform::ui::MessageLoop& loop, int16_t seconds);

// The value of the digits at the start of `text` (blanks before them skipped); 0 without any.
double LeadingDigits(std::u16string_view text);

// Blanks trimmed at both ends.
std::u16string TrimBlanks(std::u16string_view text);

}  // namespace qxweb
