/*
 * Tests CAParamTbl, a table of named int, byte and string entries with typed setters and getters,
 * together with the debug messages it writes. DebugOutputCapture collects the debug lines, and
 * Count tallies the lines that contain a given message. As these counts show, each bad call writes
 * its message 100 times.
 */
#include "AParamTbl.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/debug_output.h"

namespace {

// Counts lines containing the text, not the number of times it appears within them.
size_t Count(const platform::win::DebugOutputCapture& cap, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : cap.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(ParamTbl, SettersGettersAndTypeMismatch) {
  platform::win::DebugOutputCapture cap;
  CAParamTbl tbl;
  tbl.SetInt("RingCad1", 1);
  // Setting an existing name with the same type overwrites the value.
  tbl.SetInt("RingCad1", 2);
  tbl.SetByte("bInterCom", 1);
  tbl.SetString("HotLinkId", "8001");
  tbl.SetString("HotLinkId", "8002");
  int32_t i = 0;
  char b = 0;
  EXPECT_TRUE(tbl.GetInt("RingCad1", &i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(tbl.GetByte("bInterCom", &b));
  EXPECT_EQ(b, 1);
  EXPECT_STREQ(tbl.GetString("HotLinkId"), "8002");
  // Lookup is case-sensitive.
  EXPECT_EQ(tbl.Find("ringcad1"), nullptr);  // names match exactly
  ASSERT_NE(tbl.Find("RingCad1"), nullptr);
  // An int entry has size 4 and a byte entry size 1. The string entry has size 4, the same as the
  // length of "8002".
  EXPECT_EQ(tbl.Find("RingCad1")->size, 4);
  EXPECT_EQ(tbl.Find("bInterCom")->size, 1);
  EXPECT_EQ(tbl.Find("HotLinkId")->size, 4);
  EXPECT_FALSE(tbl.GetInt("RingCad2", &i));
  EXPECT_EQ(tbl.GetString("Nothing"), nullptr);
  EXPECT_TRUE(cap.Lines().empty());  // a missing entry is not reported

  // A set of a different type leaves the stored int untouched and reports a mismatch.
  tbl.SetByte("RingCad1", 5);
  EXPECT_EQ(Count(cap, "Err!!szEntry TypeMismatch\n"), 100u);
  EXPECT_TRUE(tbl.GetInt("RingCad1", &i));
  EXPECT_EQ(i, 2);
  cap.Clear();
  EXPECT_EQ(tbl.GetString("RingCad1"), nullptr);
  EXPECT_FALSE(tbl.GetByte("HotLinkId", &b));
  // Each mismatched get adds 100 more lines, so two calls give 200.
  EXPECT_EQ(Count(cap, "Err!!szEntry TypeMismatch\n"), 200u);
}

TEST(ParamTbl, NamesOfAtMost22Characters) {
  platform::win::DebugOutputCapture cap;
  CAParamTbl tbl;
  // 22 characters is the longest name accepted. 23 is rejected on set, and the three lookups that
  // follow add 200 more lines between them.
  const std::string ok(22, 'n');
  const std::string tooLong(23, 'n');
  tbl.SetInt(ok.c_str(), 7);
  int32_t v = 0;
  EXPECT_TRUE(tbl.GetInt(ok.c_str(), &v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(cap.Lines().empty());
  tbl.SetInt(tooLong.c_str(), 8);
  EXPECT_EQ(Count(cap, "Err!!szEntry too long\n"), 100u);
  EXPECT_EQ(tbl.Find(tooLong.c_str()), nullptr);
  EXPECT_FALSE(tbl.GetInt(tooLong.c_str(), &v));
  EXPECT_EQ(tbl.GetString(tooLong.c_str()), nullptr);
  EXPECT_EQ(Count(cap, "Err!!szEntry too long\n"), 300u);
  // A null name stores nothing, and a get with a null name returns nullptr.
  tbl.SetString(nullptr, "x");
  EXPECT_EQ(tbl.GetString(nullptr), nullptr);
}

}  // namespace
