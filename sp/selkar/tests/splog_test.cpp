#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <ctime>
#include <regex>
#include <string>

#include "AThread.h"
#include "platform/win/debug_output.h"
#include "sp_test_env.h"
#include "splog.h"

// Counts the allocations of each thread (the writers must make none). The thread sanitizer's run
// time brings its own operator new, so the count is not kept there.
#if defined(__SANITIZE_THREAD__)
#define SP_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SP_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef SP_COUNT_ALLOCATIONS
#define SP_COUNT_ALLOCATIONS 1
#endif

thread_local int t_allocations = 0;

#if SP_COUNT_ALLOCATIONS
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// The replaced operator new takes its blocks from malloc, so free is their match; gcc, seeing
// the two inlined into one caller at -O3, takes them for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// 2024-03-05 06:07:08.009 UTC.
constexpr int64_t kUtcMs = 1709618828009;

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_.empty()) ::unsetenv("TZ"); else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

std::string Prefix(int32_t diff, uint32_t tid) {
  char out[kSpLogLineSize];
  const size_t n = SpFormatLogPrefix(out, sizeof out, kUtcMs, diff, tid);
  return std::string(out, n);
}

TEST(SpLogPrefixTest, LocalTimeZoneDifferenceAndThread) {
  const struct {
    const char* tz;
    int32_t diff;
    uint32_t tid;
    const char* expected;
  } cases[] = {
      {"UTC0", 0, 0x2a, "2024-03-05 06:07:08,009(0) [0x002a] "},
      {"JST-9", 0, 0x2a, "2024-03-05 15:07:08,009(0) [0x002a] "},
      {"EST5", 0, 0x12345, "2024-03-05 01:07:08,009(0) [0x12345] "},
      // The server's bias one hour further west than the machine's: the stamp shows its time.
      {"JST-9", 3600, 7, "2024-03-05 14:07:08,009(3600) [0x0007] "},
      {"UTC0", -7200, 7, "2024-03-05 08:07:08,009(-7200) [0x0007] "},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(Prefix(c.diff, c.tid), c.expected) << c.tz;
  }
}

// The prefix is written digit by digit; it reads as the printf format would write it, also at
// the ends of each field's range.
TEST(SpLogPrefixTest, SameTextAsThePrintfFormat) {
  ScopedTz tz("UTC0");
  const struct {
    int64_t utcMs;
    int32_t diff;
    uint32_t tid;
  } cases[] = {
      {kUtcMs, 0, 0},
      {0, 0, 1},
      {999, -1, 0xFFFF},
      {253402300799999, 0, 0x10000},  // 9999-12-31 23:59:59,999
      {kUtcMs, INT32_MIN, 0xFFFFFFFFu},
      {kUtcMs, INT32_MAX, 0xABCDEFu},
      {kUtcMs, -7200, 7},
      {-1, 0, 7},                      // before the epoch: the printf path
      {253402300800000, 0, 7},         // the year 10000: the printf path
  };
  for (const auto& c : cases) {
    const time_t shown = static_cast<time_t>(c.utcMs / 1000) - c.diff;
    struct tm t {};
    if (::localtime_r(&shown, &t) == nullptr) t = {};
    char expected[kSpLogLineSize];
    std::snprintf(expected, sizeof expected, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d,%.3d(%d) [0x%04x] ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(c.utcMs % 1000), c.diff,
                  c.tid);
    char out[kSpLogLineSize];
    const size_t n = SpFormatLogPrefix(out, sizeof out, c.utcMs, c.diff, c.tid);
    EXPECT_EQ(std::string(out, n), expected) << c.utcMs << " " << c.diff << " " << c.tid;
    EXPECT_EQ(out[n], '\0');
  }
  // A short buffer gets what fits.
  char small[12];
  EXPECT_EQ(SpFormatLogPrefix(small, sizeof small, kUtcMs, 0, 1), sizeof small - 1);
  EXPECT_STREQ(small, "2024-03-05 ");
}

// The server setting the machine's own bias gives (0) under any zone.
TEST(SpLogPrefixTest, MachineBiasGivesZeroDifference) {
  for (const char* zone : {"JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
    ScopedTz tz(zone);
    g_timeZoneBias.store(MachineTimeZoneBias());
    SpRefreshMachineBias();
    EXPECT_EQ(SpZoneDifference(), 0) << zone;
    g_timeZoneBias.store(MachineTimeZoneBias() + 1800);
    EXPECT_EQ(SpZoneDifference(), 1800) << zone;
  }
}

class SpLogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { SpLogsStart(3, false, nullptr); }
  void TearDown() override { SpLogsStop(); }
  sptest::ProviderEnv env_;
};

const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\(-?\d+\) \[0x[0-9a-f]{4,}\] )");

TEST_F(SpLogFilesTest, FiveFilesWithPrefixedLines) {
  SpSetTraceFlag(true);
  SpLog("provider %d", 1);
  SpStackLog("stack %s", "line");
  SpPstnLog("pstn");
  SpKeepAliveLog("keep-alive");
  SpErrorLogHook("error");
  SpLogsFlushAll();
  const struct {
    const char* file;
    const char* text;
  } files[] = {{"siplog.txt", "provider 1\r\n"},
               {"sipman.txt", "stack line\r\n"},
               {"sippstnreg.txt", "pstn\r\n"},
               {"sipkeepalive.txt", "keep-alive\r\n"},
               {"siperr.txt", "error\r\n"}};
  for (const auto& f : files) {
    const std::string text = env_.Log(f.file);
    EXPECT_TRUE(std::regex_search(text, kLine)) << f.file << ": " << text.substr(0, 80);
    EXPECT_NE(text.find(f.text), std::string::npos) << f.file;
  }
  EXPECT_EQ(SpLogBackups(), 3u);
}

TEST_F(SpLogFilesTest, TraceFlagChoosesFileOrDebugOutput) {
  platform::win::DebugOutputCapture debug;
  SpSetTraceFlag(false);
  SpLog("while off");
  SpStackLog("stack while off");
  SpSetTraceFlag(true);
  SpLog("while on");
  SpStackLog("stack while on");
  SpLogsFlushAll();
  const std::string file = env_.Log("siplog.txt");
  EXPECT_EQ(file.find("while off"), std::string::npos);
  EXPECT_NE(file.find("while on"), std::string::npos);
  EXPECT_TRUE(debug.Contains("while off"));
  // The stack log is switched with the flag: its level drops to 0.
  const std::string stack = env_.Log("sipman.txt");
  EXPECT_EQ(stack.find("stack while off"), std::string::npos);
  EXPECT_NE(stack.find("stack while on"), std::string::npos);
}

TEST_F(SpLogFilesTest, VerbatimTextAndLineBounds) {
  SpSetTraceFlag(true);
  SpStackLogHook("INVITE sip:%s@%d %n SIP/2.0");
  const std::string longText(5000, 'v');
  SpStackLogHook(longText.c_str());
  const std::string longFormatted(3000, 'f');
  SpLog("%s", longFormatted.c_str());
  SpLogsFlushAll();
  const std::string stack = env_.Log("sipman.txt");
  EXPECT_NE(stack.find("] INVITE sip:%s@%d %n SIP/2.0\r\n"), std::string::npos);
  // The verbatim line is cut to the 2048-byte buffer, its end kept.
  const size_t v = stack.find("vvvv");
  ASSERT_NE(v, std::string::npos);
  const size_t lineStart = stack.rfind("\r\n", v) == std::string::npos ? 0 : stack.rfind("\r\n", v) + 2;
  const size_t lineEnd = stack.find("\r\n", v) + 2;
  EXPECT_EQ(lineEnd - lineStart, kSpLogLineSize - 1);
  // A formatted text is cut at 1024 characters.
  const std::string provider = env_.Log("siplog.txt");
  EXPECT_NE(provider.find(std::string(1024, 'f') + "\r\n"), std::string::npos);
  EXPECT_EQ(provider.find(std::string(1025, 'f')), std::string::npos);
}

TEST_F(SpLogFilesTest, WritingLinesAllocatesNothing) {
  if (!SP_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
  SpSetTraceFlag(true);
  SpLog("warm %d", 0);
  SpStackLogHook("warm");
  const int before = t_allocations;
  for (int i = 0; i < 200; ++i) {
    SpLog("line %d %s", i, "of the provider");
    SpStackLog("stack line %d", i);
    SpPstnLogHook("a verbatim line of some length to fill the buffers now and then");
    SpKeepAliveLog("%s", "keep-alive");
  }
  EXPECT_EQ(t_allocations - before, 0);
}

TEST_F(SpLogFilesTest, WritersDropLinesAfterStop) {
  SpSetTraceFlag(true);
  SpLogsStop();
  platform::win::DebugOutputCapture debug;
  SpStackLog("after stop");
  SpLog("provider after stop");
  EXPECT_TRUE(debug.Contains("provider after stop"));
  SpLogsStart(1, true, nullptr);
  SpLogsFlushAll();
  EXPECT_EQ(env_.Log("sipman.txt").find("after stop"), std::string::npos);
}

}  // namespace
