/*
 * Checks that SipTime follows the calendar clock, and that ErrorCode2Msg returns true only for
 * known codes and what text it leaves in each case.
 */
#include "SipUtil.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace {

TEST(SipUtil, TimeIsCalendarSeconds) {
  const auto before = static_cast<int32_t>(std::time(nullptr));
  const int32_t t = SipTime();
  EXPECT_GE(t, before);
  // Two seconds of slack covers a second boundary passed between the two reads.
  EXPECT_LE(t, before + 2);
}

TEST(SipUtil, KnownAndUnknownCodes) {
  std::string text;
  struct Case {
    uint32_t code;
    bool known;
  };
  for (const Case& c :
       {Case{ECONNREFUSED, true}, Case{EACCES, true}, Case{static_cast<uint32_t>(EAI_NONAME), true},
        Case{0x0000ABCDu, false}, Case{2100, false}, Case{0x80000000u, false}}) {
    // A known code must overwrite this, ending its text with CRLF.
    text = "stale";
    EXPECT_EQ(ErrorCode2Msg(c.code, text, 0), c.known) << c.code;
    if (c.known) {
      EXPECT_GT(text.size(), 2u);
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    }
  }
  ASSERT_FALSE(ErrorCode2Msg(0x0000ABCDu, text, 0x0409));
  // An unknown code is written as eight lowercase hex digits.
  EXPECT_EQ(text, "ErrorCode2Msg failed, unknown error code:0x0000abcd");
}

}  // namespace
