/*
 * Checks that AAssert, AASSERT and DebugTrap report to a capturing hook and return, that nested
 * captures hand the hook back, and that DebugPrintf ends each line with CR LF and is cut to its
 * buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "AAssert.h"
#include "LogManager.h"
#include "platform/win/debug_output.h"

TEST(AAssert, ReportsToTheHookAndReturns) {
  vexa::AssertCapture outer;
  const uint64_t before = vexa::RaisedAssertionCount();
  {
    // The nested capture takes the hook from `outer` until it leaves scope.
    vexa::AssertCapture inner;
    AAssert("first");
    AAssert();
    DebugTrap();
    // A true condition raises nothing, so the five raises are "first", the empty assert, the trap,
    // the false AASSERT and the thread's.
    AASSERT(1 + 1 == 2);
    AASSERT(1 + 1 == 3);
    std::thread([] { AAssert("from a thread"); }).join();
    ASSERT_EQ(inner.Count(), 5u);
    EXPECT_EQ(inner.Asserts(), 4u);
    EXPECT_EQ(inner.Traps(), 1u);
    EXPECT_TRUE(inner.Contains("first"));
    EXPECT_TRUE(inner.Contains("1 + 1 == 3"));
    EXPECT_TRUE(inner.Contains("from a thread"));
    EXPECT_EQ(inner.Raised()[1].text, "");
    EXPECT_EQ(inner.Raised()[2].code, kDebugTrapExceptionCode);
    EXPECT_EQ(inner.Raised()[0].code, kAssertExceptionCode);
  }
  EXPECT_EQ(outer.Count(), 0u);  // the inner capture had the hook
  AAssert("after");
  EXPECT_EQ(outer.Count(), 1u);  // and gave it back
  // The process-wide count sees all six raises: five inner and "after".
  EXPECT_EQ(vexa::RaisedAssertionCount() - before, 6u);
}

TEST(DebugPrintf, AppendsCrLfAndStaysWithinItsBuffer) {
  platform::win::DebugOutputCapture out;
  DebugPrintf("value %d of %s", 7, "x");
  DebugPrintf("%s", std::string(5000, 'L').c_str());
  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "value 7 of x\r\n");
  // The 5000 characters are cut to 2047, and CR LF still follows.
  EXPECT_EQ(lines[1], std::string(2047, 'L') + "\r\n");
}
