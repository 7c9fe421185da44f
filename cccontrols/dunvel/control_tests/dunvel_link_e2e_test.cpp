// The link control in the test container, its engine over loopback TCP with short time-outs and
// the real clock, against call-centre server stand-ins (tools/ccserver) with their small call
// centre and file folder: what a page meets when a server's answers go astray or come twice, when
// it refuses or fails a file's writes or falls silent, and when the page's own writes fail.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DunvelImpl.h"
#include "call_centre.h"
#include "ccserver.h"
#include "platform/com/activation.h"
#include "platform/ui/test_container.h"
#include "temp_registry.h"

namespace {

namespace com = platform::com;
namespace ui = platform::ui;
namespace fs = std::filesystem;

// A call-centre server stand-in on a loopback port.
struct Centre {
  Centre() {
    centre.PutDemoModel();
    centre.Install(server);
  }
  void SetSilent(bool silent) {
    auto o = server.Options();
    o.AnswerKeepAlive = !silent;
    o.SilentHandshake = silent;
    server.SetOptions(o);
  }
  ccserver::Server server;
  ccserver::CallCentre centre;
  ccserver::TcpServer tcp{server};
};

std::string Text(const com::Variant& v) {
  const VARIANT& r = v.Get();
  if (r.vt == VT_BSTR) return com::BstrToUtf8(r.bstrVal);
  if (r.vt == VT_I4) return std::to_string(r.lVal);
  return "?";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) ^ (i >> 9));
  return bytes;
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The process's file size limit lowered while it lives, with SIGXFSZ ignored: a write past the
// limit stores what fits and then fails (EFBIG), as on a full disk. Each test runs in a process of
// its own, so no other test meets the limit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return set_; }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool set_ = false;
};

class DunvelLink : public ::testing::Test {
 protected:
  // A request's answer is given up after this; the session is lost after kSessionTimeoutSec of
  // silence, and its resume waits as long again for the handshake.
  static constexpr uint32_t kReplyWaitMs = 1000;
  static constexpr int32_t kSessionTimeoutSec = 2;

  explicit DunvelLink(uint32_t replyWaitMs = kReplyWaitMs) : c(RealTime()) {
    dir = fs::temp_directory_path() / ("dunvellink." + std::to_string(::getpid()));
    fs::remove_all(dir);
    ::setenv("VX_DUNVEL_TRANSFER_DIR", (dir / "local").c_str(), 1);
    dunvel::TDunvel::SetEngineFactoryForTests([replyWaitMs] {
      auto app = std::make_unique<dunvel::TApp>();
      app->SetReplyWaitMs(replyWaitMs);
      app->Socket().SetTimeoutSec(kSessionTimeoutSec);
      return app;
    });
    c.RegisterClass(dunvel::kDunvelProgId, CLSID_Dunvel, [](REFIID iid, void** out) {
      com::ComPtr<com::ComObject<dunvel::TDunvel>> made;
      const HRESULT hr = com::CreateObject(&made);
      return FAILED(hr) ? hr : made->QueryInterface(iid, out);
    });
  }
  ~DunvelLink() override {
    if (ctl) {
      c.Release(ctl.Get());
      ctl.Reset();
      c.Pump();
    }
    dunvel::TDunvel::SetEngineFactoryForTests(nullptr);
    ::unsetenv("VX_DUNVEL_TRANSFER_DIR");
    fs::remove_all(dir);
  }
  static ui::TestContainer::Options RealTime() {
    ui::TestContainer::Options o;
    o.virtualTime = false;
    return o;
  }
  void SetUp() override {
    ASSERT_TRUE(a.tcp.Start(0, "127.0.0.1"));
    ASSERT_TRUE(b.tcp.Start(0, "127.0.0.1"));
    ASSERT_EQ(c.Create(dunvel::kDunvelProgId, &ctl), S_OK);
  }
  std::string Call(std::string_view name, const std::vector<com::Variant>& args = {}) {
    com::Variant rt;
    EXPECT_EQ(c.Invoke(ctl.Get(), name, args, &rt), S_OK) << name << " " << c.LastError();
    return Text(rt);
  }
  static com::Variant S(const std::string& utf8) { return com::Variant::FromUtf8(utf8); }
  std::string Connect(Centre& to) {
    return Call("Link_ConnectServer", {S("127.0.0.1"), static_cast<int32_t>(to.tcp.Port()), 0});
  }
  // What `name` (Link_UploadFileRest or Link_DownloadFileRest) returns call after call, up to the
  // first 0 or -1 (at most ten calls).
  std::vector<std::string> RestCalls(std::string_view name) {
    std::vector<std::string> rests;
    do {
      rests.push_back(Call(name));
    } while (rests.back() != "0" && rests.back() != "-1" && rests.size() < 10);
    return rests;
  }
  // Waits until the client asked `to` to resume its session.
  bool Resumed(Centre& to) {
    return c.RunUntil(
        [&] {
          for (const auto& f : to.server.Frames())
            if (f.FromClient && f.Kind == ZR_KIND_RESUME) return true;
          return false;
        },
        10000);
  }

  fs::path dir;
  vxtest::TempRegistry registry;
  Centre a, b;
  ui::TestContainer c;
  com::ComPtr<IDispatch> ctl;
};

// Transfers whose every answer comes: a chunk's round trip on a busy machine can take longer than
// the short wait that the tests of answers that never come use.
class DunvelTransfer : public DunvelLink {
 protected:
  DunvelTransfer() : DunvelLink(20000) {}
};

// An upload chunk whose answer does not come (the chunk stored and its answer lost, or the chunk
// never taken): the control cannot know which, so the upload cannot be continued after the
// reconnect, and the server's file is not extended; a new start uploads the file whole. A
// download in the same situation reads its chunk again (each read names its position) and ends
// right.
TEST_F(DunvelLink, TransfersAcrossAnAnswerThatDidNotComeAndAReconnect) {
  a.centre.SetFilesFolder((dir / "server").string());
  a.centre.SetReadChunk(100000);
  fs::create_directories(dir / "local");
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) ^ (i >> 9));
  std::ofstream(dir / "local" / "up.bin", std::ios::binary) << content;
  const fs::path stored = dir / "server" / "stored.bin";

  struct Case {
    const char* what;
    bool lose;  // else withheld
    uintmax_t storedBefore;
  } cases[] = {
      {"the second chunk stored, its answer lost", true, 204800},
      {"the second chunk not taken", false, 102400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(Connect(a), "");
    ASSERT_EQ(Call("Link_StartUploadFile", {S("up.bin"), S("stored.bin")}), "300000");
    ASSERT_EQ(Call("Link_UploadFileRest"), "197600");
    if (k.lose) {
      a.server.LoseReplies("Link.Link_WriteFile", 1);
    } else {
      a.server.SetWithheld("Link.Link_WriteFile", true);
    }
    EXPECT_EQ(Call("Link_UploadFileRest"), "-1");
    EXPECT_EQ(Call("Link_GetState"), "0");
    a.server.SetWithheld("Link.Link_WriteFile", false);
    ASSERT_EQ(fs::file_size(stored), k.storedBefore);

    ASSERT_EQ(Connect(a), "");
    EXPECT_EQ(Call("Link_UploadFileRest"), "-1");
    EXPECT_EQ(Call("Link_UploadFileRest"), "-1");
    EXPECT_EQ(Call("Link_GetState"), "1");
    EXPECT_EQ(fs::file_size(stored), k.storedBefore);

    ASSERT_EQ(Call("Link_StartUploadFile", {S("up.bin"), S("stored.bin")}), "300000");
    std::string rest = "300000";
    for (int calls = 0; rest != "0" && rest != "-1" && calls < 10; ++calls) rest = Call("Link_UploadFileRest");
    EXPECT_EQ(rest, "0");
    EXPECT_TRUE(ReadAll(stored) == content) << "the server's file has " << fs::file_size(stored) << " bytes";
    EXPECT_EQ(Call("Link_UploadFileRest"), "0");
    Call("Link_DisConnectServer");
  }

  ASSERT_EQ(Connect(a), "");
  ASSERT_EQ(Call("Link_StartDownloadFile", {S("down.bin"), S("stored.bin")}), "300000");
  ASSERT_EQ(Call("Link_DownloadFileRest"), "200000");
  a.server.LoseReplies("Link.Link_ReadFile", 1);
  EXPECT_EQ(Call("Link_DownloadFileRest"), "-1");
  EXPECT_EQ(Call("Link_GetState"), "0");
  ASSERT_EQ(Connect(a), "");
  std::string rest = "200000";
  for (int calls = 0; rest != "0" && rest != "-1" && calls < 10; ++calls) rest = Call("Link_DownloadFileRest");
  EXPECT_EQ(rest, "0");
  EXPECT_TRUE(ReadAll(dir / "local" / "down.bin") == content);
}

// Server A falls silent (it keeps its connections and passes nothing) until the session is taken
// for lost and its resume waits for A's handshake: the page's connect to server B, after a
// disconnect or at once, does not wait out that resume.
TEST_F(DunvelLink, ConnectingElsewhereDoesNotWaitOutASilentServersResume) {
  struct Case {
    const char* what;
    bool disconnectFirst;
  } cases[] = {
      {"Link_DisConnectServer, then Link_ConnectServer to B", true},
      {"Link_ConnectServer to B while connected to A", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    a.SetSilent(false);
    ASSERT_EQ(Connect(a), "");
    a.server.ClearRecords();
    a.SetSilent(true);
    ASSERT_TRUE(Resumed(a)) << "the session was not resumed";
    EXPECT_EQ(Call("Link_GetState"), "1");  // lost and resuming: not yet ended

    const auto start = std::chrono::steady_clock::now();
    if (k.disconnectFirst) Call("Link_DisConnectServer");
    EXPECT_EQ(Connect(b), "");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1000) << "the connect to B waited on the resume with A";
    EXPECT_EQ(Call("Link_GetState"), "1");
    EXPECT_EQ(Call("Ext_GetCodeList", {S(",")}), "8001,8002,8003");
    Call("Link_DisConnectServer");
  }
}

// A server that refuses the upload's name, or fails a write when its disk fills part-way: that
// call returns -1, and so does every later one until a new start, which stores the file whole.
TEST_F(DunvelTransfer, AnUploadTheServerRefusesOrFailsIsNeverReportedDone) {
  const std::string content = Pattern(250000);
  WriteAll(dir / "local" / "up.bin", content);
  const fs::path folder = dir / "server";
  constexpr uintmax_t kNoLimit = ccserver::CallCentre::kNoFilesLimit;
  struct Case {
    const char* what;
    bool folder;
    const char* serverFile;
    uintmax_t limit;
    std::vector<std::string> rests;  // the start's, then each Link_UploadFileRest's
  } cases[] = {
      {"a server without a files folder", false, "r.bin", kNoLimit, {"-1", "-1"}},
      {"a name in a folder", true, "sub/r.bin", kNoLimit, {"-1", "-1"}},
      {"the name ..", true, "..", kNoLimit, {"-1", "-1"}},
      {"the disk full at 150,000 bytes", true, "r.bin", 150000, {"250000", "147600", "-1", "-1"}},
  };
  ASSERT_EQ(Connect(a), "");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    a.centre.SetFilesFolder(k.folder ? folder.string() : "");
    a.centre.SetFilesLimit(k.limit);
    std::vector<std::string> rests = {Call("Link_StartUploadFile", {S("up.bin"), S(k.serverFile)})};
    if (rests.back() != "-1") {
      const auto more = RestCalls("Link_UploadFileRest");
      rests.insert(rests.end(), more.begin(), more.end());
    }
    rests.push_back(Call("Link_UploadFileRest"));
    EXPECT_EQ(rests, k.rests);
    EXPECT_EQ(Call("Link_GetState"), "1");

    a.centre.SetFilesFolder(folder.string());
    a.centre.SetFilesLimit(kNoLimit);
    ASSERT_EQ(Call("Link_StartUploadFile", {S("up.bin"), S("r.bin")}), "250000");
    EXPECT_EQ(RestCalls("Link_UploadFileRest"), (std::vector<std::string>{"147600", "45200", "0"}));
    EXPECT_TRUE(ReadAll(folder / "r.bin") == content)
        << "the server's file has " << fs::file_size(folder / "r.bin");
  }
}

// An upload goes on only with the server it was started on: after a connect to another one it
// returns -1 until a new start and writes nothing there; after a reconnect to the same server, or
// a resume of the session with it, it goes on and the file is whole.
TEST_F(DunvelTransfer, AnUploadGoesOnOnlyWithTheServerItWasStartedOn) {
  const std::string content = Pattern(307200);
  WriteAll(dir / "local" / "up.bin", content);
  a.centre.SetFilesFolder((dir / "serverA").string());
  b.centre.SetFilesFolder((dir / "serverB").string());
  const fs::path onA = dir / "serverA" / "stored.bin";
  const fs::path onB = dir / "serverB" / "stored.bin";
  struct Case {
    const char* what;
    bool toB;
    bool disconnect;
    bool cut;
    bool refuseResume;
  } cases[] = {
      {"a disconnect, then a connect to B", true, true, false, false},
      {"a connect to B at once", true, false, false, false},
      {"a disconnect, then a connect to A again", false, true, false, false},
      {"A's connection cut and the session resumed", false, false, true, false},
      {"A restarted (its resume refused), then a connect to A again", false, false, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(Connect(a), "");
    ASSERT_EQ(Call("Link_StartUploadFile", {S("up.bin"), S("stored.bin")}), "307200");
    ASSERT_EQ(Call("Link_UploadFileRest"), "204800");
    ASSERT_EQ(Call("Link_UploadFileRest"), "102400");
    if (k.disconnect) Call("Link_DisConnectServer");
    if (k.cut) {
      auto o = a.server.Options();
      o.RefuseResume = k.refuseResume;
      a.server.SetOptions(o);
      a.server.ClearRecords();
      a.server.CutConnection();
      ASSERT_TRUE(Resumed(a)) << "the session was not resumed";
      o.RefuseResume = false;
      a.server.SetOptions(o);
    }
    if (k.toB) {
      ASSERT_EQ(Connect(b), "");
      EXPECT_EQ(Call("Link_UploadFileRest"), "-1");
      EXPECT_EQ(Call("Link_UploadFileRest"), "-1");
      EXPECT_FALSE(fs::exists(onB));
      ASSERT_EQ(Call("Link_StartUploadFile", {S("up.bin"), S("stored.bin")}), "307200");
      EXPECT_EQ(RestCalls("Link_UploadFileRest").back(), "0");
      EXPECT_TRUE(ReadAll(onB) == content) << "B's file has " << fs::file_size(onB) << " bytes";
      fs::remove(onB);
    } else {
      if (k.disconnect || k.refuseResume) ASSERT_EQ(Connect(a), "");
      EXPECT_EQ(RestCalls("Link_UploadFileRest"), (std::vector<std::string>{"0"}));
      EXPECT_TRUE(ReadAll(onA) == content) << "A's file has " << fs::file_size(onA) << " bytes";
    }
    Call("Link_DisConnectServer");
  }
}

// A local write that fails part-way (the file size limit lowered, as on a full disk) makes that
// call -1; the calls after it write each chunk at its own place, so the file ends equal to the
// server's.
TEST_F(DunvelTransfer, ADownloadAfterALocalWriteFailedPartWayEndsEqual) {
  const std::string content = Pattern(512000);
  WriteAll(dir / "server" / "stored.bin", content);
  a.centre.SetFilesFolder((dir / "server").string());
  const fs::path local = dir / "local" / "down.bin";
  ASSERT_EQ(Connect(a), "");
  ASSERT_EQ(Call("Link_StartDownloadFile", {S("down.bin"), S("stored.bin")}), "512000");
  ASSERT_EQ(Call("Link_DownloadFileRest"), "409600");
  ASSERT_EQ(Call("Link_DownloadFileRest"), "307200");
  {
    FileSizeLimit limit(250000);
    ASSERT_TRUE(limit.Set());
    EXPECT_EQ(Call("Link_DownloadFileRest"), "-1");
  }
  EXPECT_EQ(RestCalls("Link_DownloadFileRest"), (std::vector<std::string>{"204800", "102400", "0"}));
  EXPECT_TRUE(ReadAll(local) == content) << "the local file has " << fs::file_size(local) << " bytes";
}

// A server that sends one read's Return twice: the repeat, taken for the answer to the next read,
// does not lower the remaining size by the bytes it carries, so that call returns -1 and writes
// nothing; calling on ends with the file equal to the server's. A Return of a read that is still
// on its way when the next download starts is not taken for the start's answer either.
TEST_F(DunvelTransfer, ADownloadTakesNoRepeatedReturnForItsNextChunk) {
  const std::string content = Pattern(501234);
  WriteAll(dir / "server" / "stored.bin", content);
  a.centre.SetFilesFolder((dir / "server").string());
  a.centre.SetReadChunk(100000);
  ASSERT_EQ(Connect(a), "");
  ASSERT_EQ(Call("Link_StartDownloadFile", {S("down.bin"), S("stored.bin")}), "501234");
  ASSERT_EQ(Call("Link_DownloadFileRest"), "401234");
  a.server.RepeatReplies("Link.Link_ReadFile", 1);
  ASSERT_EQ(Call("Link_DownloadFileRest"), "301234");
  EXPECT_EQ(Call("Link_DownloadFileRest"), "-1");
  for (const char* local : {"down.bin", "again.bin"}) {
    SCOPED_TRACE(local);
    std::string rest = "-1";
    if (local != std::string("down.bin")) {
      for (int calls = 0; rest == "-1" && calls < 3; ++calls) {
        rest = Call("Link_StartDownloadFile", {S(local), S("stored.bin")});
      }
      ASSERT_EQ(rest, "501234");
    }
    for (int calls = 0; rest != "0" && calls < 12; ++calls) rest = Call("Link_DownloadFileRest");
    EXPECT_EQ(rest, "0");
    const fs::path path = dir / "local" / local;
    EXPECT_TRUE(ReadAll(path) == content) << "the local file has " << fs::file_size(path) << " bytes";
  }
}
}  // namespace
