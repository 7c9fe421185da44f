/*
 * Tests the strict 32-bit parser: only an optional sign followed by decimal digits is accepted,
 * with no spaces, hex or embedded NUL. Out-of-range values report kOverflow while still storing
 * the nearest limit, and on kInvalid the output is set to 0, which the -99 start value shows.
 */
#include "platform/win/int_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform::win;

TEST(ParseInt32, TableOfTexts) {
  struct Case {
    std::string text;
    IntParse result;
    int32_t value;
  };
  const Case cases[] = {
      {"0", IntParse::kOk, 0},
      {"42", IntParse::kOk, 42},
      {"+7", IntParse::kOk, 7},
      {"-12", IntParse::kOk, -12},
      {"0042", IntParse::kOk, 42},
      {"2147483647", IntParse::kOk, 2147483647},
      {"-2147483648", IntParse::kOk, INT32_MIN},
      {"2147483648", IntParse::kOverflow, INT32_MAX},
      {"-2147483649", IntParse::kOverflow, INT32_MIN},
      {"99999999999999999999999", IntParse::kOverflow, INT32_MAX},
      {"", IntParse::kInvalid, 0},
      {"-", IntParse::kInvalid, 0},
      {" 1", IntParse::kInvalid, 0},
      {"1 ", IntParse::kInvalid, 0},
      {"0x10", IntParse::kInvalid, 0},
      {"1e3", IntParse::kInvalid, 0},
      {"--1", IntParse::kInvalid, 0},
      {std::string("1\0", 2), IntParse::kInvalid, 0},
  };
  for (const auto& c : cases) {
    int32_t v = -99;
    EXPECT_EQ(ParseInt32(c.text, v), c.result) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // The saturating form returns the given fallback for invalid text and clamps overflow to the
  // limit.
  EXPECT_EQ(ParseInt32Saturating("x", -1), -1);
  EXPECT_EQ(ParseInt32Saturating("5000000000"), INT32_MAX);
}
