/*
 * Tests CTrace: Log takes a level bitmask and writes formatted lines to per-output files named
 * title plus extension and to debug output, rotates full files into numbered backups, resolves
 * relative folders, and can mirror the last line into named shared memory. Other tests run Init
 * and Close while threads keep logging, check the hex and base parsing helpers, and check that
 * secret logon parameters are hidden. The fixture gives each test a fresh temporary folder and
 * sets the four outputs (bits 2, 4, 8 and 16) to the library's default options, sizes and backup
 * counts before any test logs.
 */
#include "trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_codes.h"
#include "link_packet.h"
#include "platform/win/debug_output.h"

using namespace vexacom;
namespace fs = std::filesystem;

namespace {

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vx_trace_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // With no shared-memory name, Init only has to report success; the settings come from the
    // calls below.
    ASSERT_EQ(trace_.Init(nullptr, 0), 1);
    // The library's defaults, in a temporary folder.
    trace_.SetTraceProperty(2, 0, dir_.c_str(), "VexaComLib", 1048576, 16);
    trace_.SetTraceProperty(4, 11, dir_.c_str(), "VexaComLib", 1048576, 16);
    // A mask with several bits sets every matching output at once, here Fail and Exception.
    trace_.SetTraceProperty(8 | 16, 11, dir_.c_str(), "VexaComLib", 1048576, 32);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  CTrace trace_;
};

}  // namespace

TEST_F(TraceTest, RoutesLevelsToOutputs) {
  platform::win::DebugOutputCapture capture;
  // Level 1 reaches nothing with these settings: no file and no debug line, yet Log still returns
  // 1.
  EXPECT_EQ(trace_.Log(1, 200, "a.cpp", 1, "debug only"), 1);
  EXPECT_FALSE(fs::exists(dir_ / "VexaComLib.w"));
  EXPECT_TRUE(capture.Lines().empty());

  // Level 16 lands in the .w, .f and .e files and gives one debug line for each.
  EXPECT_EQ(trace_.Log(16, 300, "b.cpp", 42, "bad thing %d", 7), 1);
  for (const char* ext : {"w", "f", "e"}) {
    const std::string text = Read(std::string("VexaComLib.") + ext);
    EXPECT_NE(text.find("bad thing 7"), std::string::npos) << ext;
  }
  EXPECT_FALSE(fs::exists(dir_ / "VexaComLib.g"));
  EXPECT_EQ(capture.Lines().size(), 3u);

  EXPECT_EQ(trace_.Log(4, 1, "c.cpp", 2, "warned"), 1);
  EXPECT_NE(Read("VexaComLib.w").find("warned"), std::string::npos);
  EXPECT_EQ(Read("VexaComLib.f").find("warned"), std::string::npos);
}

TEST_F(TraceTest, LineLayoutAndBlanking) {
  trace_.Log(8, 200, "link.cpp", 7, "a\tb%cc%cd", 0x05, static_cast<char>(0xC4));
  const std::string line = Read("VexaComLib.f");
  // MM/DD/YY HH:MM:SS.mmm, the level letters right-aligned in five, module, message, file, line.
  ASSERT_GE(line.size(), 22u);
  EXPECT_EQ(line[2], '/');
  EXPECT_EQ(line[5], '/');
  EXPECT_EQ(line[8], ' ');
  EXPECT_EQ(line[17], '.');
  EXPECT_NE(line.find("      F  200   \ta b c d   \t\t\"        link.cpp\" (007) \r\n"), std::string::npos)
      << line;
}

TEST_F(TraceTest, LevelLettersOfCombinedLevels) {
  // Each set level adds its letter, G, W and F, and module 5 is shown as "05".
  trace_.Log(8 | 4 | 2, 5, "x.cpp", 1, "combo");
  EXPECT_NE(Read("VexaComLib.f").find("  GWF  05"), std::string::npos);
}

TEST_F(TraceTest, RotatesWithNumberedBackups) {
  // Files are limited to 200 bytes; Warning keeps 16 backups and Fail 32.
  trace_.SetTraceProperty(4, 11, dir_.c_str(), "VexaComLib", 200, 16);
  trace_.SetTraceProperty(8, 11, dir_.c_str(), "VexaComLib", 200, 32);
  // Each line is longer than half the limit, so every second line rotates.
  for (int i = 0; i < 40; ++i) trace_.Log(8, 1, "r.cpp", i, "line %03d %s", i, std::string(60, 'x').c_str());
  EXPECT_TRUE(fs::exists(dir_ / "VexaComLib1.w"));
  EXPECT_TRUE(fs::exists(dir_ / "VexaComLib16.w"));
  EXPECT_FALSE(fs::exists(dir_ / "VexaComLib17.w"));
  // With 32 backups the numbers take two digits ("01"), with 16 they take one ("1").
  EXPECT_TRUE(fs::exists(dir_ / "VexaComLib01.f"));
  EXPECT_FALSE(fs::exists(dir_ / "VexaComLib1.f"));
  // The warning file rotated more than 16 times: the oldest backups were deleted.
  EXPECT_EQ(Read("VexaComLib16.w").find("line 000"), std::string::npos);
  EXPECT_NE(Read("VexaComLib1.w").find("line 038"), std::string::npos);
  EXPECT_NE(Read("VexaComLib.w").find("line 039"), std::string::npos);
  EXPECT_NE(trace_.Settings(4).logFileTime, 0);
}

TEST_F(TraceTest, RelativePathUnderTheExecutableFolder) {
  // A relative folder is taken under the executable's folder, not the working directory, and the
  // working directory must be unchanged afterwards.
  const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string sub = "vx_trace_rel_" + std::to_string(::getpid());
  fs::create_directories(exeDir / sub);
  const fs::path cwdBefore = fs::current_path();
  trace_.SetTraceProperty(8, 3, sub.c_str(), "T", 1048576, 32);
  trace_.Log(8, 1, "p.cpp", 1, "relative");
  EXPECT_TRUE(fs::exists(exeDir / sub / "T.f"));
  EXPECT_EQ(fs::current_path(), cwdBefore);
  fs::remove_all(exeDir / sub);

  // A file where the folder should be is refused and reported.
  std::ofstream(dir_ / "notadir") << "x";
  platform::win::DebugOutputCapture capture;
  trace_.SetTraceProperty(8, 3, (dir_ / "notadir").c_str(), "T", 1048576, 32);
  trace_.Log(8, 1, "p.cpp", 1, "nowhere");
  EXPECT_TRUE(capture.Contains(" is invalid directory\r\n"));
}

TEST_F(TraceTest, SharedMirrorHoldsTheLastLine) {
  const std::string name = "vx_trace_mirror_" + std::to_string(::getpid());
  CTrace shared;
  // Init with a name claims a shared block; a second CTrace asking for the same name gets 0.
  ASSERT_EQ(shared.Init(name.c_str(), 0), 1);
  CTrace second;
  EXPECT_EQ(second.Init(name.c_str(), 0), 0);  // the name is taken

  // The event named after the block plus ".newline" is expected to be set by each logged line, so
  // the zero-timeout wait returns 0 at once.
  auto newLine = platform::win::NamedEvent::Open(name + ".newline");
  ASSERT_NE(newLine, nullptr);
  shared.Log(2, 300, "mirror.cpp", 12, "hello %s", "viewer");
  EXPECT_EQ(newLine->Wait(0), 0u);
  // POSIX shared-memory names start with "/", so the name is prefixed before opening.
  const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  void* view = ::mmap(nullptr, sizeof(TraceSettingsBlock), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(view, MAP_FAILED);
  const auto* block = static_cast<const TraceSettingsBlock*>(view);
  EXPECT_EQ(block->lastLevel, 2);
  EXPECT_EQ(block->lastLine, 12);
  EXPECT_EQ(block->lastModule, 300);
  // lastLength is the 12 characters of "hello viewer"; the text is compared by length because
  // nothing here relies on a NUL after it.
  EXPECT_EQ(block->lastLength, 12);
  EXPECT_EQ(std::string(block->lastMessage, 12), "hello viewer");
  EXPECT_STREQ(block->lastFile, "mirror.cpp");
  EXPECT_STREQ(block->outputs[3].extension, "f");
  ::munmap(view, sizeof(TraceSettingsBlock));
  ::close(fd);
}

// A restart of the trace while other threads log and read settings: they wait for the one trace
// lock, which the restart takes and gives back but never replaces (ASan and TSan watch).
TEST(TraceRestart, LoggersAndReadersSurviveInit) {
  CTrace trace;
  ASSERT_EQ(trace.Init(nullptr, 0), 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      while (!stop.load()) {
        if (t == 0) {
          trace.Settings(8);
        } else {
          trace.Log(TRACE_EXCEPTION, 300, __FILE__, __LINE__, "line %d", t);
        }
      }
    });
  }
  // Every one of the 2000 restarts must still return 1 while the other threads hold or wait for
  // the lock.
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(trace.Init(nullptr, 0), 1);
  stop = true;
  for (auto& u : users) u.join();
}

TEST(TraceHelpers, DigitsAndBases) {
  struct Case {
    char c;
    int value;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'c', 12}, {'F', 15}, {'g', -1}, {' ', -1}, {'G', -1}};
  for (const Case& d : digits) EXPECT_EQ(HexDigitValue(d.c), d.value) << d.c;
  EXPECT_EQ(ParseDigitsInBase("1F", 16), 31);
  // One invalid digit turns the whole result into 0, and an empty string is 0 too.
  EXPECT_EQ(ParseDigitsInBase("1G", 16), 0);
  EXPECT_EQ(ParseDigitsInBase("777", 8), 511);
  EXPECT_EQ(ParseDigitsInBase("", 10), 0);
  // A value too large for int32 is clamped to INT32_MAX rather than wrapping.
  EXPECT_EQ(ParseDigitsInBase("FFFFFFFFFFFFFFFF", 16), INT32_MAX);
}

TEST(TracePasswords, LogonPasswordsNeverReachTheTrace) {
  CTrace& t = TheTrace();
  ASSERT_EQ(t.Init(nullptr, 0), 1);
  t.SetTraceProperty(0xFF, 1, "", "VexaComLib", 1048576, 16);
  platform::win::DebugOutputCapture capture;
  CLinkParamList l;
  l.AddInt(0, 3);
  l.AddString(1, "201");
  l.AddString(2, "s3cret-pw");
  l.AddString(3, "sales");
  l.AddString(4, "wg-s3cret");
  // For logon the mask hides parameters 2 and 4, while 1 and 3 are still traced as "Data:...".
  l.Trace("\t\t\t****SendParam***", SecretParamMask(CMD_LOGON));
  CLinkParamList r;
  r.AddString(0, "100");
  r.AddString(1, "200");
  r.AddString(2, "old-s3cret");
  r.AddString(3, "new-s3cret");
  r.AddString(4, "10.0.0.1");
  // For CMD_MGR_RELOCATE_IPEXT the mask hides parameters 2 and 3 but not the address in 4.
  r.Trace("x", SecretParamMask(CMD_MGR_RELOCATE_IPEXT));
  const std::string text = capture.Text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("Data:201"), std::string::npos);
  EXPECT_NE(text.find("Data:sales"), std::string::npos);
  EXPECT_NE(text.find("Data:10.0.0.1"), std::string::npos);
  // Puts option 0 back on all outputs so the global trace leaves no debug output for later tests.
  t.SetTraceProperty(0xFF, 0, "", "VexaComLib", 1048576, 16);
}

// The process's trace ends at exit while threads that outlive main may still log: they finish
// their line or find the trace ended (TSan watches).
TEST(TraceClose, LoggersFinishTheirLineOrFindTheTraceEnded) {
  CTrace trace;
  ASSERT_EQ(trace.Init(nullptr, 1), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      while (!stop.load()) logged += trace.Log(TRACE_EXCEPTION, 300, __FILE__, __LINE__, "line %d", t);
    });
  }
  while (logged.load() < 100) std::this_thread::yield();
  trace.Close();
  EXPECT_FALSE(trace.IsStarted());
  // After Close, Log refuses with 0 instead of writing.
  EXPECT_EQ(trace.Log(TRACE_EXCEPTION, 300, __FILE__, __LINE__, "after"), 0);
  stop = true;
  for (auto& u : users) u.join();
}
