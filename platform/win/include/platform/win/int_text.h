// 32-bit integer text parsing. Windows' `long` is 32 bits, so numbers read from outside text are
// held to the int32 range here: never bare atoi/strtol.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::win {

enum class IntParse {
  kOk,        // the whole text is a number in range
  kInvalid,   // empty, a stray character, or no digits
  kOverflow,  // a well-formed number outside the int32 range; the value is saturated
};

// Plain optionally signed decimal ("-12", "+7", "0042"); no blanks, no prefixes. `value` receives
// the number, the saturated limit on kOverflow, and 0 on kInvalid.
IntParse ParseInt32(std::string_view text, int32_t& value);

// The saturating form: the number, INT32_MIN/INT32_MAX when out of range, `fallback` when the
// text is not a number.
int32_t ParseInt32Saturating(std::string_view text, int32_t fallback = 0);

}  // namespace platform::win
