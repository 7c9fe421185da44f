/*
 * Parses a whole string as a signed decimal 32-bit integer, reporting invalid text, overflow or
 * success. On overflow the value saturates toward the sign. The saturating wrapper substitutes its
 * fallback only for invalid text.
 */
#include "platform/win/int_text.h"

#include <limits>

namespace platform::win {

IntParse ParseInt32(std::string_view text, int32_t& value) {
  value = 0;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // An empty string or a bare sign is invalid; blanks are never skipped.
  if (i == text.size()) return IntParse::kInvalid;
  // Accumulate as a negative number so INT32_MIN needs no special case.
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return IntParse::kInvalid;
    // After an overflow, scanning goes on so that a later non-digit still makes the text invalid.
    if (!overflow) {
      // For "-2147483648", acc ends exactly at kMin, which is not an overflow.
      acc = acc * 10 - (c - '0');
      if (acc < kMin) overflow = true;
    }
  }
  if (!negative) {
    // For "2147483648", acc reaches -2147483648 without overflowing, -acc exceeds the maximum, and
    // value becomes INT32_MAX.
    if (!overflow && -acc > std::numeric_limits<int32_t>::max()) overflow = true;
    if (overflow) {
      value = std::numeric_limits<int32_t>::max();
      return IntParse::kOverflow;
    }
    value = static_cast<int32_t>(-acc);
    return IntParse::kOk;
  }
  if (overflow) {
    value = std::numeric_limits<int32_t>::min();
    return IntParse::kOverflow;
  }
  value = static_cast<int32_t>(acc);
  return IntParse::kOk;
}

int32_t ParseInt32Saturating(std::string_view text, int32_t fallback) {
  int32_t v = 0;
  // Overflow returns the saturated value, not the fallback.
  return ParseInt32(text, v) == IntParse::kInvalid ? fallback : v;
}

}  // namespace platform::win
