// Settings, trace folder, the three log line formats and the main log's switch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "AAssert.h"
#include "CantivoSettings.h"
#include "platform/win/debug_output.h"
#include "softphone_fakes.h"
#include "temp_registry.h"

namespace {

// Reads the whole file as raw bytes; if the file cannot be opened, nothing is streamed and the
// result is empty.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The format attribute lets the compiler check each call's arguments against its printf format, as
// it would for printf itself.
std::string Message(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // FormatMessage takes the va_list, so this wrapper can be called with plain variadic arguments;
  // va_end runs only after the formatted result has been copied out.
  std::string out = cantivo::FormatMessage(format, args);
  va_end(args);
  return out;
}

TEST(CantivoLogFormat, LinesOfTheThreeLogs) {
  const cantivo::LogStamp march{3, 1, 7, 5, 9, 42};
  // The stamp reads month, day, hour, minute, second, milliseconds. Main lines carry the thread id
  // in hex and end in CRLF, SIP lines drop the thread id, and line-log lines use a comma before
  // the milliseconds, "**" and a bare LF.
  EXPECT_EQ(cantivo::FormatMainLine(march, 0x1a2b, "hello"), "03-01 07:05:09.042[Tid 0x1a2b]### hello\r\n");
  EXPECT_EQ(cantivo::FormatSipLine(march, "INVITE sip:x"), "03-01 07:05:09.042### INVITE sip:x\r\n");
  EXPECT_EQ(cantivo::FormatLineLogLine(march, "State Change (ST_IDLE->ST_RINGING)"),
            "03-01 07:05:09,042** State Change (ST_IDLE->ST_RINGING)\n");
  // The line log writes its text as it stands, never as a format.
  EXPECT_EQ(cantivo::FormatLineLogLine(march, "100%s"), "03-01 07:05:09,042** 100%s\n");
}

TEST(CantivoLogFormat, EmptyOrOverlongMessagesBecomeTheFormatString) {
  // Counts the assertions raised while this object lives, so each formatting failure can be
  // tallied.
  vexa::AssertCapture asserts;
  EXPECT_EQ(Message("Try to answer call of %d.", 7), "Try to answer call of 7.");
  EXPECT_EQ(asserts.Count(), 0u);
  // An empty result falls back to "Error Format String: " followed by the format itself.
  EXPECT_EQ(Message("%s", ""), "Error Format String: %s");
  // 981 characters is one past the longest accepted message; the 980-character case below still
  // passes through unchanged.
  const std::string long981(981, 'x');
  EXPECT_EQ(Message("Try to make call to %s.", long981.c_str()),
            "Error Format String: Try to make call to %s.");
  const std::string exactly980(980, 'y');
  EXPECT_EQ(Message("%s", exactly980.c_str()), exactly980);
  // Two assertions: one for the empty message and one for the overlong one.
  EXPECT_EQ(asserts.Asserts(), 2u);
  // A line that would pass 1024 characters is refused by the line builder.
  EXPECT_EQ(cantivo::FormatMainLine({1, 1, 0, 0, 0, 0}, 1, std::string(1000, 'z')), "");
}

// Each test gets its own registry and data root, so written settings and trace folders never carry
// over to the next test.
class CantivoSettingsTest : public ::testing::Test {
 protected:
  vxtest::TempRegistry registry_;
  sptest::TempDataRoot dataRoot_;
};

TEST_F(CantivoSettingsTest, MissingValuesAreWrittenWithTheirDefaultsAndKeptOtherwise) {
  // Reading a missing value stores the default passed here.
  EXPECT_EQ(cantivo::GetUserSetting(cantivo::kUseDebug, 1), 1u);
  EXPECT_EQ(cantivo::GetMachineSetting(cantivo::kRtpMaxDelay, 240), 240u);
  EXPECT_EQ(cantivo::GetMachineSetting(cantivo::kExtraJitterSize, 0), 0u);
  // Written: a different default no longer applies.
  EXPECT_EQ(cantivo::GetUserSetting(cantivo::kUseDebug, 7), 1u);
  EXPECT_EQ(cantivo::GetMachineSetting(cantivo::kRtpMaxDelay, 7), 240u);
  // The two scopes are apart.
  EXPECT_EQ(cantivo::GetMachineSetting(cantivo::kUseDebug, 9), 9u);
  // A return of 1 means the write succeeded; the reload and the cached flag both see the new 0.
  EXPECT_EQ(cantivo::WriteTraceFlag(0), 1);
  EXPECT_EQ(cantivo::LoadTraceFlag(), 0);
  EXPECT_EQ(cantivo::TraceFlag(), 0);
}

TEST_F(CantivoSettingsTest, TraceFlagWriteReportsAReadOnlyStore) {
  ASSERT_EQ(cantivo::WriteTraceFlag(1), 1);
  // Inside the reader, a write that succeeds returns 1, and a read that loses the stored 1 returns
  // 2.
  const int rc = vxtest::RunAsUnprivilegedReader(registry_.dir(), [] {
    if (cantivo::WriteTraceFlag(0) != 0) return 1;
    return cantivo::GetUserSetting(cantivo::kUseDebug, 5) == 1 ? 0 : 2;
  });
  if (rc == vxtest::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(rc, 0);
}

TEST_F(CantivoSettingsTest, TraceFolderLiesBelowTheDataRootLevelByLevel) {
  const std::string folder = cantivo::TraceFolder();
  // rfind at position 0 tests whether the folder starts with the data root.
  EXPECT_EQ(folder.rfind(dataRoot_.dir(), 0), 0u) << folder;
  EXPECT_EQ(folder.substr(folder.size() - std::string("norvane/trace/cantivo/").size()),
            "norvane/trace/cantivo/");
  struct stat st {};
  EXPECT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(cantivo::TraceFile("Cantivo.log"), folder + "Cantivo.log");
}

TEST_F(CantivoSettingsTest, MainLogFollowsTheTraceFlag) {
  platform::win::DebugOutputCapture debug;
  // With the flag at 0, lines go to the debugger output only, and no log file is created.
  cantivo::SetTraceFlag(0);
  cantivo::Log("to the debugger %d", 1);
  cantivo::CloseMainLog();
  EXPECT_TRUE(debug.Contains("### to the debugger 1\r\n"));
  EXPECT_FALSE(std::filesystem::exists(cantivo::TraceFile(cantivo::kMainLogName)));

  cantivo::SetTraceFlag(1);
  std::vector<std::thread> threads;
  // Four threads of 50 lines each must yield exactly 200 whole lines, none lost or merged.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) cantivo::Log("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // Closing flushes the file before it is read; resetting the flag keeps later logging off the
  // file.
  cantivo::CloseMainLog();
  cantivo::SetTraceFlag(0);
  const std::string text = ReadFile(cantivo::TraceFile(cantivo::kMainLogName));
  EXPECT_NE(text.find("### thread 3 line 49\r\n"), std::string::npos);
  EXPECT_EQ(text.find("to the debugger"), std::string::npos);
  size_t lines = 0;
  // Searching on from at + 1 counts each marker once.
  for (size_t at = text.find("### thread"); at != std::string::npos; at = text.find("### thread", at + 1))
    ++lines;
  EXPECT_EQ(lines, 200u);
}

TEST(CantivoThreads, StartThreadRunsTheRoutine) {
  // Static, so the captureless lambda can turn into a plain function pointer and still reach it.
  static std::atomic<int> ran{0};
  std::thread t;
  int arg = 5;
  ASSERT_EQ(cantivo::StartThread(
                &t, cantivo::kThreadPriorityHighest,
                [](void* a) -> unsigned {
                  ran = *static_cast<int*>(a);
                  return 0;
                },
                &arg),
            S_OK);
  t.join();
  EXPECT_EQ(ran.load(), 5);
  // A null routine makes StartThread return E_FAIL.
  EXPECT_EQ(cantivo::StartThread(&t, 0, nullptr, nullptr), E_FAIL);
}

}  // namespace
