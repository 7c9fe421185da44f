// Log files (blocks, rotation, sizes), loggers, the log manager and its log thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "AThread.h"
#include "LogManager.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/named_objects.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One block as a flush writes it: the text, spaces, CR LF in the last two bytes of the sector.
std::string Block(const std::string& text, size_t sector = 512) {
  const size_t size = (text.size() + sector - 1) / sector * sector;
  std::string b = text + std::string(size - text.size(), ' ');
  b[size - 2] = '\r';
  b[size - 1] = '\n';
  return b;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexa::SetLogSectorSize(512);
    char tmpl[] = "/tmp/vx-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file sink with one reference held by the test.
  CLogFile* MakeFile(const std::string& name, uint32_t bufSize = 4096, uint32_t maxSize = 409600,
                     uint32_t backups = 2) {
    auto* f = new CLogFile((dir_ + "/" + name).c_str(), bufSize, maxSize, backups, true);
    f->AddRef();
    f->SetEcho(false);
    return f;
  }
  std::string dir_;
};

TEST_F(LogFileTest, OneFlushIsOneSectorBlock) {
  CLogFile* f = MakeFile("app.log");
  const std::string line(98, 'a');
  ASSERT_EQ(f->Log((line + "\r\n").c_str(), 100), 0);
  EXPECT_FALSE(fs::exists(f->GetPath()));  // buffered only
  f->Flush();
  const std::string content = ReadFile(f->GetPath());
  ASSERT_EQ(content.size(), 512u);
  EXPECT_EQ(content, Block(line + "\r\n"));
  EXPECT_EQ(content.substr(100, 410), std::string(410, ' '));
  // A second flush appends a second block; 600 bytes take two sectors.
  const std::string longer(600, 'b');
  f->Log(longer.c_str(), 600);
  f->Flush();
  EXPECT_EQ(ReadFile(f->GetPath()), Block(line + "\r\n") + Block(longer));
  f->Release();
}

TEST_F(LogFileTest, SizesAtTheBufferEdges) {
  platform::win::DebugOutputCapture dbg;
  CLogFile* f = MakeFile("edge.log");
  const std::string full(4096, 'x');
  // A text of the buffer's size is refused.
  EXPECT_EQ(f->Log(full.c_str(), 4096), -1);
  EXPECT_TRUE(dbg.Contains("Log string too big, log failed!!\r\n"));
  // bufSize - 1 with more than 3 bytes buffered: those are flushed first.
  f->Log("head\r\n", 6);
  EXPECT_EQ(f->Log(full.c_str(), 4095), 0);
  EXPECT_EQ(ReadFile(f->GetPath()), Block("head\r\n"));
  f->Flush();
  std::string expected = full.substr(0, 4094) + "\r\n";  // a full block ends in CR LF over the text
  EXPECT_EQ(ReadFile(f->GetPath()), Block("head\r\n") + expected);
  // 3 buffered bytes: a flush writes nothing and keeps them.
  f->Log("abc", 3);
  f->Flush();
  EXPECT_EQ(ReadFile(f->GetPath()).size(), 512u + 4096u);
  // ...but a text that would then run past the buffer writes them out first.
  EXPECT_EQ(f->Log(full.c_str(), 4095), 0);
  EXPECT_EQ(ReadFile(f->GetPath()), Block("head\r\n") + expected + Block("abc"));
  // A text of exactly one sector: its last two bytes become the block's CR LF.
  f->Flush();
  f->Log(std::string(512, 'z').c_str(), 512);
  f->Flush();
  const std::string content = ReadFile(f->GetPath());
  EXPECT_EQ(content.substr(content.size() - 512), std::string(510, 'z') + "\r\n");
  f->Release();
}

TEST_F(LogFileTest, NullTextNoBufferAndOddSizes) {
  vexa::AssertCapture asserts;
  CLogFile* f = MakeFile("n.log");
  EXPECT_EQ(f->Log(nullptr, 5), -1);
  EXPECT_EQ(asserts.Asserts(), 1u);
  f->Release();
  CLogFile* none = MakeFile("none.log", 0);
  EXPECT_EQ(none->Log("text", 4), 1);
  none->Flush();
  EXPECT_FALSE(fs::exists(none->GetPath()));
  none->Release();
  // A buffer that is not a whole number of sectors: the last block still lies in the buffer.
  CLogFile* odd = MakeFile("odd.log", 1000);
  const std::string text(990, 'q');
  odd->Log(text.c_str(), 990);
  odd->Flush();
  EXPECT_EQ(ReadFile(odd->GetPath()), Block(text));
  odd->Release();
}

TEST_F(LogFileTest, EchoGoesToTheDebuggerOutputUpToTheText) {
  platform::win::DebugOutputCapture dbg;
  CLogFile* f = MakeFile("echo.log");
  f->SetEcho(true);
  const char text[] = {'a', 'b', 'c', 'd'};  // not terminated
  f->Log(text, 3);
  f->Log("line\0hidden", 11);
  EXPECT_EQ(dbg.Lines(), (std::vector<std::string>{"abc", "line"}));
  f->Release();
}

// With the limit exceeded, the file moves to backup 0, then 1, then 0 again (replacing it).
TEST_F(LogFileTest, RotationThroughNumberedBackups) {
  struct Case {
    std::string name;
    uint32_t backups;
    std::vector<std::string> backupNames;  // in the order the rotations use them
  };
  const std::vector<Case> cases = {
      {"app.log", 2, {"app_bak0.log", "app_bak1.log", "app_bak0.log"}},
      {"x.d/app.log", 2, {"x.d/app_bak0.log", "x.d/app_bak1.log", "x.d/app_bak0.log"}},
      {".hidden.d/plain", 2, {".hidden.d/plain_bak0", ".hidden.d/plain_bak1", ".hidden.d/plain_bak0"}},
      {"a.b.c", 1, {"a.b_bak0.c", "a.b_bak0.c", "a.b_bak0.c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(dir_ + "/" + c.name).parent_path());
    CLogFile* f = MakeFile(c.name, 4096, 1024, c.backups);
    auto flushBlocks = [&](char mark, int blocks) {
      for (int i = 0; i < blocks; ++i) {
        f->Log(std::string(100, mark).c_str(), 100);
        f->Flush();
      }
    };
    // Three blocks (1536 bytes) are more than 1024: the next flush rotates first.
    const char marks[] = {'A', 'B', 'C', 'D'};
    flushBlocks(marks[0], 3);
    for (int r = 0; r < 3; ++r) {
      flushBlocks(marks[r + 1], r == 2 ? 1 : 3);
      const std::string backup = dir_ + "/" + c.backupNames[r];
      ASSERT_TRUE(fs::exists(backup));
      EXPECT_EQ(ReadFile(backup), Block(std::string(100, marks[r])) + Block(std::string(100, marks[r])) +
                                      Block(std::string(100, marks[r])));
    }
    EXPECT_EQ(ReadFile(f->GetPath()), Block(std::string(100, 'D')));
    f->Release();
  }
}

TEST_F(LogFileTest, ZeroBackupsDeleteTheFile) {
  CLogFile* f = MakeFile("gone.log", 4096, 1024, 0);
  for (char m : {'A', 'A', 'A', 'B'}) {
    f->Log(std::string(10, m).c_str(), 10);
    f->Flush();
  }
  EXPECT_EQ(ReadFile(f->GetPath()), Block(std::string(10, 'B')));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  f->Release();
}

TEST_F(LogFileTest, UnopenableFileCostsTheBufferedText) {
  platform::win::DebugOutputCapture dbg;
  CLogFile* f = MakeFile("no/such/dir/x.log");
  f->Log("lost text", 9);
  f->Flush();
  EXPECT_TRUE(dbg.Contains("Open log file failed, rc(2)\r\n\r\n"));
  fs::create_directories(dir_ + "/no/such/dir");
  f->Log("kept text", 9);
  f->Flush();
  EXPECT_EQ(ReadFile(f->GetPath()), Block("kept text"));
  f->Release();
}

// A sink that records what it gets.
class RecordingSink : public CLogSink {
 public:
  int32_t Log(const char* text, uint32_t length) override {
    got.emplace_back(text, length);
    return 0;
  }
  int32_t Flush() override {
    ++flushes;
    return 0;
  }
  int32_t Release() override { return --refCount; }
  int32_t Refs() const { return refCount.load(); }
  std::vector<std::string> got;
  int flushes = 0;
};

TEST(CLogger, LevelsSinksAndReferences) {
  RecordingSink main, extra;
  CLogManager manager(nullptr);
  EXPECT_FALSE(manager.HasLogThread());
  main.AddRef();
  CLogger* logger = manager.CreateLogger(3, &main);
  extra.AddRef();
  logger->AddSink(&extra);
  EXPECT_EQ(logger->Log(4, "too detailed", 12), 1);
  EXPECT_EQ(logger->Log(3, "at level", 8), 0);
  EXPECT_EQ(logger->Log(-1, "urgent", 6), 0);
  EXPECT_EQ(main.got, (std::vector<std::string>{"at level", "urgent"}));
  EXPECT_EQ(extra.got, main.got);
  logger->RemoveSink(&extra);
  logger->Log(0, "main only", 9);
  EXPECT_EQ(extra.got.size(), 2u);
  logger->AddSink(&extra);
  EXPECT_EQ(manager.FlushAll(), 0);
  EXPECT_EQ(main.flushes, 1);
  EXPECT_EQ(extra.flushes, 1);
  manager.DeleteLogger(logger);
  // The destructor flushed the main sink and released both references.
  EXPECT_EQ(main.flushes, 2);
  EXPECT_EQ(extra.flushes, 1);
  EXPECT_EQ(main.Refs(), 0);
  EXPECT_EQ(extra.Refs(), 0);
  int dummy = 0;
  manager.DeleteLogger(reinterpret_cast<CLogger*>(&dummy));  // not in the list: left alone
}

TEST(CLogger, PrintfStampMessageAndSourceSuffix) {
  RecordingSink sink;  // outlives the manager, which releases it
  CLogManager manager(nullptr);
  sink.AddRef();
  CLogger* logger = manager.CreateLogger(5, &sink);
  g_timeZoneBias.store(-8 * 3600);  // 8 hours east of UTC
  const time_t before = std::time(nullptr);
  logger->Printf(1, "/src/sip/SipCallManager.cpp", 1234, "call %d of %s", 7, "x");
  const time_t after = std::time(nullptr);
  logger->Printf(6, "f.cpp", 1, "filtered");
  ASSERT_EQ(sink.got.size(), 1u);
  const std::string& line = sink.got[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d),\\d{3} call 7 of x \\{SipCallManager\\.cpp, line 1234\\}\r\n")))
      << line;
  // The stamp is UTC less the bias.
  bool matched = false;
  for (time_t t = before; t <= after; ++t) {
    const time_t local = t + 8 * 3600;
    struct tm tm {};
    gmtime_r(&local, &tm);
    char expect[32];
    strftime(expect, sizeof(expect), "%Y-%m-%d %H:%M:%S", &tm);
    matched = matched || m[1] == expect;
  }
  EXPECT_TRUE(matched) << line;

  // Long messages are cut; the line keeps its end and its 1023-character bound. Long file names
  // and extensions are cut to 63 and 7 characters.
  const std::string sip(5000, 'S');
  const std::string longName = std::string(100, 'n') + ".extension";
  logger->Printf(1, longName.c_str(), 9, "%s", sip.c_str());
  ASSERT_EQ(sink.got.size(), 2u);
  const std::string& cut = sink.got[1];
  const std::string suffix = " {" + std::string(63, 'n') + ".extens, line 9}\r\n";
  EXPECT_EQ(cut.size(), 1023u);
  EXPECT_EQ(cut.substr(cut.size() - suffix.size()), suffix);
  EXPECT_EQ(cut.substr(24, 1023 - 24 - suffix.size()), std::string(1023 - 24 - suffix.size(), 'S'));
}

// The softphone's use: a manager without a log thread; a file logger flushes when its buffer fills
// and when the manager goes.
TEST_F(LogFileTest, ManagerWithoutChannelFlushesWhenTheBufferFills) {
  const std::string path = dir_ + "/soft.log";
  auto manager = std::make_unique<CLogManager>(nullptr);
  EXPECT_FALSE(manager->HasLogThread());
  CLogger* logger = manager->CreateFileLogger(path.c_str(), 1 << 20, 2, 4, 1024, false);
  ASSERT_NE(logger, nullptr);
  const std::string line = std::string(298, 'L') + "\r\n";
  for (int i = 0; i < 3; ++i) logger->Log(1, line.c_str(), 300);
  EXPECT_FALSE(fs::exists(path));
  logger->Log(1, line.c_str(), 300);  // 1200 bytes would not fit in 1024
  EXPECT_EQ(ReadFile(path), Block(line + line + line));
  logger->Flush();
  EXPECT_EQ(ReadFile(path), Block(line + line + line) + Block(line));
  logger->Log(1, "last\r\n", 6);
  manager.reset();
  EXPECT_EQ(ReadFile(path), Block(line + line + line) + Block(line) + Block("last\r\n"));
}

// A channel whose event the test sets and whose command the test chooses.
class TestChannel : public LogMsgChannel {
 public:
  void GetMsg(int32_t msg[kLogMsgWords]) override {
    std::memset(msg, 0, sizeof(int32_t) * kLogMsgWords);
    msg[0] = code.load();
  }
  platform::win::Waitable* GetHandle() override { return &event; }
  platform::win::Event event{false, false};
  std::atomic<int32_t> code{kLogCmdFlush};
};

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) platform::win::CurrentClock().SleepMs(2);
  return done();
}

TEST_F(LogFileTest, LogThreadRunsTheChannelsCommands) {
  platform::win::DebugOutputCapture dbg;
  const std::string path = dir_ + "/cmd.log";
  auto* channel = new TestChannel;
  {
    CLogManager manager(channel);  // owns the channel
    EXPECT_TRUE(manager.HasLogThread());
    CLogger* logger = manager.CreateFileLogger(path.c_str(), 1 << 20, 2, 4, 4096, false);
    logger->Log(1, "first\r\n", 7);
    channel->code = 5;
    channel->event.Set();
    ASSERT_TRUE(WaitUntil([&] { return dbg.Contains("Invalid command code(5)\r\n"); }));
    EXPECT_FALSE(fs::exists(path));
    channel->code = kLogCmdFlush;
    channel->event.Set();
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(path) == Block("first\r\n"); }));
    logger->Log(1, "second\r\n", 8);
  }
  EXPECT_TRUE(dbg.Contains("Log manager thread exit!\r\n"));
  EXPECT_EQ(ReadFile(path), Block("first\r\n") + Block("second\r\n"));
}

TEST_F(LogFileTest, ChannelWithoutHandleEndsTheThread) {
  platform::win::DebugOutputCapture dbg;
  struct NoHandle : LogMsgChannel {
    void GetMsg(int32_t*) override {}
  };
  { CLogManager manager(new NoHandle); }
  EXPECT_TRUE(dbg.Contains("Log thread wait failed!!, rc=-1\r\n"));
  EXPECT_TRUE(dbg.Contains("Log manager thread exit!\r\n"));
}

// Another process sets the named notify event; the log thread flushes.
TEST_F(LogFileTest, NotifySetByAnotherProcessMakesTheLogThreadFlush) {
  const std::string name = "VexaLogTest-" + std::to_string(getpid());
  const std::string path = dir_ + "/notify.log";
  CLogManager manager(new LogNotify(name.c_str()));
  CLogger* logger = manager.CreateFileLogger(path.c_str(), 1 << 20, 2, 4, 4096, false);
  logger->Log(1, "hello\r\n", 7);
  const pid_t child = fork();
  if (child == 0) _exit(platform::win::SetNamedEventByName(name) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(path) == Block("hello\r\n"); }));
}

// Many writers against the flushing log thread: every line arrives once and whole.
TEST_F(LogFileTest, ManyWritersAgainstTheFlushingThread) {
  const std::string path = dir_ + "/many.log";
  auto* notify = new LogNotify(nullptr);
  {
    CLogManager manager(notify);
    CLogger* logger = manager.CreateFileLogger(path.c_str(), 1 << 30, 2, 4, 4096, false);
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          logger->Printf(1, __FILE__, __LINE__, "writer %d line %d", t, i);
          if (i % 50 == 0) notify->Set();
        }
      });
    for (auto& w : writers) w.join();
  }
  const std::string content = ReadFile(path);
  ASSERT_EQ(content.size() % 512, 0u);
  std::set<std::string> seen;
  size_t count = 0;
  // Blocks reach the file in the order their text was logged: each writer's lines in its order.
  std::vector<int> lastOf(8, -1);
  bool ordered = true;
  const std::regex lineRe("writer (\\d+) line (\\d+) \\{");
  for (auto it = std::sregex_iterator(content.begin(), content.end(), lineRe); it != std::sregex_iterator(); ++it) {
    ++count;
    seen.insert((*it)[1].str() + "/" + (*it)[2].str());
    const int writer = std::stoi((*it)[1].str()), line = std::stoi((*it)[2].str());
    if (writer >= 0 && writer < 8) {
      ordered = ordered && line > lastOf[static_cast<size_t>(writer)];
      lastOf[static_cast<size_t>(writer)] = line;
    }
  }
  EXPECT_EQ(count, 8u * 400u);
  EXPECT_EQ(seen.size(), 8u * 400u);
  EXPECT_TRUE(ordered);
}

}  // namespace
