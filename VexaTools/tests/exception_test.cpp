// Assertions on translator threads, the exception log, the crash handler and the stack-walk mutex.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "AAssert.h"
#include "ACallStack.h"
#include "AException.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/win32.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A store through a null pointer that the undefined-behaviour checker lets through, so that the
// processor faults.
__attribute__((noinline, no_sanitize("null"))) void WriteThroughNull(volatile int* target) { *target = 1; }

class ExceptionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-exlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/SipExceptionLog.txt";
  }
  void TearDown() override {
    SetExceptionLogPath("");
    std::filesystem::remove_all(dir_);
  }
  // Runs `body` on a new thread that installed the translator.
  template <typename F>
  static void OnTranslatorThread(F body) {
    std::thread([&] {
      InstallSeTranslator();
      body();
    }).join();
  }
  std::string dir_;
  std::string path_;
};

TEST_F(ExceptionLogTest, AssertWithoutTranslatorOrPathLeavesNoTrace) {
  // No translator: the path alone writes nothing.
  SetExceptionLogPath(path_.c_str());
  AAssert("plain thread");
  DebugTrap();
  EXPECT_EQ(ReadFile(path_), "");
  // Translator without a path: translated, nothing written anywhere.
  SetExceptionLogPath("");
  testing::internal::CaptureStdout();
  OnTranslatorThread([] {
    AAssert("no path");
    EXPECT_TRUE(vexa::SeTranslatorInstalled());
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ReadFile(path_), "");
  EXPECT_FALSE(vexa::SeTranslatorInstalled());  // per thread
}

TEST_F(ExceptionLogTest, AssertOnTranslatorThreadWritesExactlyOneBlockAndReturns) {
  platform::win::DebugOutputCapture dbg;
  SetExceptionLogPath(path_.c_str());
  EXPECT_TRUE(dbg.Contains("ExceptionLog output to " + path_ + "\n"));
  vexa::SetCallStackMutexName("VexaCallStackMx-test-" + std::to_string(getpid()));
  uint32_t tid = 0;
  bool returned = false;
  testing::internal::CaptureStdout();
  OnTranslatorThread([&] {
    tid = GetCurrentThreadId();
    AAssert("one block");
    returned = true;
  });
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(returned);
  const std::string log = ReadFile(path_);
  EXPECT_EQ(CountOf(log, "**************************\n"), 1u) << log;
  char threadLine[64];
  std::snprintf(threadLine, sizeof(threadLine), "\nThe Exception is 0x94538\nThread ID=0x%x\n", tid);
  EXPECT_NE(log.find(threadLine), std::string::npos) << log;
  // "Time=" carries the C library's time text with its own line break, then the log's.
  EXPECT_TRUE(std::regex_search(log, std::regex("^\\*{26}\nTime=\\w{3} \\w{3} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n\n")))
      << log;
  // The stack lines follow, naming the modules of the frames.
  EXPECT_NE(log.find("\nvexatools_tests_unit!"), std::string::npos) << log;

  // The debug trap and the test exception give their own codes, one block each.
  testing::internal::CaptureStdout();
  OnTranslatorThread([] {
    DebugTrap();
    TestRaiseException();
  });
  testing::internal::GetCapturedStdout();
  const std::string all = ReadFile(path_);
  EXPECT_EQ(CountOf(all, "**************************\n"), 3u);
  EXPECT_EQ(CountOf(all, "The Exception is 0xc0000005\n"), 1u);
  EXPECT_EQ(CountOf(all, "The Exception is 0x711\n"), 1u);
  vexa::SetCallStackMutexName(vexa::kCallStackMutexName);
}

TEST_F(ExceptionLogTest, LogIsEmptiedAfter10000Lines) {
  SetExceptionLogPath(path_.c_str());
  for (int i = 0; i < 10000; ++i) WriteExceptionLog("x");
  FlushExceptionLog();
  EXPECT_EQ(ReadFile(path_).size(), 20000u);
  WriteExceptionLog("%s%n literal");  // the 10001st line: the log starts again, empty
  FlushExceptionLog();
  EXPECT_EQ(ReadFile(path_), "");
  WriteExceptionLog("%s%n literal");
  FlushExceptionLog();
  EXPECT_EQ(ReadFile(path_), "%s%n literal\n");
}

TEST_F(ExceptionLogTest, UnwritablePathIsReportedAndRetried) {
  const std::string bad = dir_ + "/missing/dir/log.txt";
  SetExceptionLogPath(bad.c_str());
  testing::internal::CaptureStdout();
  WriteExceptionLog("lost");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open Exception Dump File Fail!\n");
  std::filesystem::create_directories(dir_ + "/missing/dir");
  WriteExceptionLog("kept");
  FlushExceptionLog();
  EXPECT_EQ(ReadFile(bad), "kept\n");
}

// A real fault is not recovered from: the handler writes the crash block and the process dies of
// the same signal.
TEST_F(ExceptionLogTest, NullWriteLeavesTheCrashBlockAndKillsTheProcess) {
  const std::string path = path_;
  EXPECT_EXIT(
      {
        SetExceptionLogPath(path.c_str());
        InstallCrashHandlers();
        std::fprintf(stderr, "crash thread 0x%x\n", GetCurrentThreadId());
        volatile int* volatile target = nullptr;
        WriteThroughNull(target);
      },
      ::testing::KilledBySignal(SIGSEGV), "crash thread 0x");
  const std::string log = ReadFile(path_);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^-{30}\nSystem Crash!!!\n-{30}\n"
                      "The Time Stamp=\\w{3} \\w{3} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n\n\n"
                      "Thread ID=0x[0-9a-f]+\n\n")))
      << log;
  // Then the stack, one frame per line, starting in the faulting test body.
  const size_t stackAt = log.find("\n\n", log.find("Thread ID=0x")) + 2;
  ASSERT_LT(stackAt, log.size());
  EXPECT_GE(CountOf(log.substr(stackAt), "\n"), 2u) << log;
  EXPECT_NE(log.find("vexatools_tests_unit", stackAt), std::string::npos) << log;
}

// Threads install the crash handler as they start while others already write stamped log lines:
// installing it leaves the C library's time zone alone, so nothing that a first local-time
// conversion allocated is freed under it (ThreadSanitizer reports it when it is). The installer
// waits for the conversion through a relaxed flag, which orders the two in time but gives
// ThreadSanitizer no order between them.
TEST(CrashHandler, InstalledAfterAnotherThreadsFirstLocalTime) {
  std::atomic<bool> converted{false};
  std::thread reader([&] {
    const time_t now = time(nullptr);
    tm local{};
    EXPECT_NE(localtime_r(&now, &local), nullptr);
    converted.store(true, std::memory_order_relaxed);
  });
  std::thread installer([&] {
    while (!converted.load(std::memory_order_relaxed)) std::this_thread::yield();
    InstallCrashHandlers();
  });
  installer.join();
  reader.join();
}

// The stack-walk mutex: a walk waits 60 s (on the clock) for a holder, then goes on without it;
// a holder that died leaves it abandoned, and the next walk owns it.
TEST(CallStackMutex, TimeOutThenAbandonedByADeadHolder) {
  const std::string name = "VexaCallStackMx-test-" + std::to_string(getpid());
  vexa::SetCallStackMutexName(name);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    auto m = platform::win::NamedMutex::CreateOrOpen(name);
    const char ok = (m != nullptr && m->Lock(0) == WAIT_OBJECT_0) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);  // dies holding the mutex
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  {
    platform::win::VirtualClock clock;
    platform::win::ScopedClock use(&clock);
    std::atomic<bool> done{false};
    std::thread advancer([&] {
      while (!done.load()) {
        clock.Advance(1000);
        std::this_thread::yield();
      }
    });
    CACallStack stack;
    const uint64_t start = clock.NowMs();
    testing::internal::CaptureStdout();
    stack.Record();
    const std::string out = testing::internal::GetCapturedStdout();
    done = true;
    advancer.join();
    EXPECT_EQ(out.rfind("CallStackMutex WAIT_TIMEOUT\n", 0), 0u) << out;
    EXPECT_GE(clock.NowMs() - start, 60000u);
    EXPECT_NE(stack.GetFirstLine(), nullptr);  // the walk went on without the mutex
  }

  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  CACallStack stack;
  testing::internal::CaptureStdout();
  stack.Record();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("CallStackMutex WAIT_ABANDONED\n", 0), 0u) << out;
  EXPECT_NE(stack.GetFirstLine(), nullptr);
  // The abandoned mutex was taken over and given back: the next walk gets it plainly.
  testing::internal::CaptureStdout();
  stack.Record();
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("CallStackMutex"), std::string::npos);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  vexa::SetCallStackMutexName(vexa::kCallStackMutexName);
}

}  // namespace
