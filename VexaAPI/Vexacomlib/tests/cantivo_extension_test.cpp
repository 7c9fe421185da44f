// The softphone core's wrapper against stand-in cores: loading, the forwarding operations and
// their checks, the configuration blocks, the auto-answer arm and the notifications.
#include "host/cantivo_extension.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/debug_output.h"
#include "trace.h"

namespace {

using namespace vexacom;

// The stand-in core's own functions, reached through a handle of the test's.
class FakeCore {
 public:
  // Opens the test core library itself and looks up its four control exports. Since dlopen of an
  // already loaded path gives the same loaded instance, the log, result and mute set here are the
  // ones the wrapper's loaded copy sees. The constructor then drains any log left by earlier calls
  // and sets the result to 0, so forwarded calls succeed unless a test changes it.
  explicit FakeCore(const char* path) : lib_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(lib_, nullptr) << ::dlerror();
    take_ = reinterpret_cast<void (*)(char*, size_t)>(::dlsym(lib_, "FakeCoreTakeLog"));
    result_ = reinterpret_cast<void (*)(int32_t)>(::dlsym(lib_, "FakeCoreSetResult"));
    mute_ = reinterpret_cast<void (*)(int32_t)>(::dlsym(lib_, "FakeCoreSetMute"));
    notify_ = reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t, int32_t)>(::dlsym(lib_, "FakeCoreNotify"));
    Take();
    SetResult(0);
  }
  ~FakeCore() { ::dlclose(lib_); }
  // Every call since the last look, one per line.
  std::string Take() {
    // The buffer is zero-filled, so the returned string ends at the first zero byte and is empty
    // when the export wrote nothing.
    std::vector<char> buffer(8192);
    take_(buffer.data(), buffer.size());
    return buffer.data();
  }
  void SetResult(int32_t r) { result_(r); }
  void SetMute(int32_t m) { mute_(m); }
  // word1 defaults to 0, the flag reaches the export as 1 or 0, and the export's own result is
  // returned.
  int32_t Notify(int32_t code, int32_t word0, int32_t word1 = 0, bool ownThread = false) {
    return notify_(code, word0, word1, ownThread ? 1 : 0);
  }

 private:
  void* lib_;
  void (*take_)(char*, size_t);
  void (*result_)(int32_t);
  void (*mute_)(int32_t);
  int32_t (*notify_)(int32_t, int32_t, int32_t, int32_t);
};

// Each test starts with the trace on for masks 2, 4, 8 and 16, so the wrapper's lines reach
// capture_. Each test ends by unloading whatever instance is current and clearing the core path,
// so the next test's Load makes a fresh instance for its own path.
class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    CTrace& t = TheTrace();
    ASSERT_EQ(t.Init(nullptr, 0), 1);
    for (int32_t mask : {2, 4, 8, 16}) t.SetTraceProperty(mask, 1, "", "VexaComLib", 1048576, 16);
  }
  void TearDown() override {
    if (auto current = CCantivoExtension::Current()) current->Unload();
    CCantivoExtension::SetCorePath("");
  }
  // The path must be set before GetInstance, which makes the instance against the path set at that
  // moment.
  std::shared_ptr<CCantivoExtension> Load(const char* path) {
    CCantivoExtension::SetCorePath(path);
    return CCantivoExtension::GetInstance();
  }
  platform::win::DebugOutputCapture capture_;
};

// Three cases of loading. A missing file makes Initialize return the load error. A library lacking
// the drop export starts, but DropCall gives E_NOTIMPL and the null-pointer line. A full library
// gives 0 for both. The line must appear exactly when the result is E_NOTIMPL.
TEST_F(Wrapper, MissingLibraryOrExportGivesItsResultAndLine) {
  const struct {
    const char* path;
    HRESULT init, drop;
  } rows[] = {
      {"/nonexistent/CantivoCoreDLL.so", static_cast<HRESULT>(0x80070006u), E_NOTIMPL},
      {FAKE_CANTIVO_NODROP_SO, 0, E_NOTIMPL},
      {FAKE_CANTIVO_SO, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // The Unload at the end of each row, confirmed by Current() being null, lets the next row's
    // Load build a new instance against its own path.
    auto w = Load(row.path);
    EXPECT_EQ(w->Initialize(), row.init);
    EXPECT_EQ(w->DropCall(0), row.drop);
    EXPECT_EQ(capture_.Contains("DLLDropCall function pointer is NULL."), row.drop == E_NOTIMPL) << capture_.Text();
    // Argument checks come before the missing export.
    EXPECT_EQ(w->DropCall(-1), E_INVALIDARG);
    w->Unload();
    EXPECT_EQ(CCantivoExtension::Current(), nullptr);
    // Clearing the capture keeps one row's lines from satisfying the next row's check.
    capture_.Clear();
  }
  // Only the default path's last component is compared, so the check holds wherever the library
  // sits.
  EXPECT_EQ(CCantivoExtension::DefaultCorePath().substr(CCantivoExtension::DefaultCorePath().rfind('/')),
            "/CantivoCoreDLL.so");
}

// For both an existing and a missing library, a load and unload must leave the working directory
// and the PATH and LD_LIBRARY_PATH variables as they were.
TEST_F(Wrapper, LoadingLeavesTheWorkingFolderAndEnvironmentAlone) {
  for (const char* path : {FAKE_CANTIVO_SO, "/nonexistent/CantivoCoreDLL.so"}) {
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    // getenv gives null for an unset variable, which cannot build a std::string, so an unset
    // variable is compared as empty.
    const std::string pathBefore = ::getenv("PATH") ? ::getenv("PATH") : "";
    const std::string ldBefore = ::getenv("LD_LIBRARY_PATH") ? ::getenv("LD_LIBRARY_PATH") : "";
    Load(path)->Unload();
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
    EXPECT_EQ(::getenv("PATH") ? ::getenv("PATH") : "", pathBefore);
    EXPECT_EQ(::getenv("LD_LIBRARY_PATH") ? ::getenv("LD_LIBRARY_PATH") : "", ldBefore);
  }
}

// Each row checks the returned HRESULT and the exact log the core recorded since the previous row;
// an empty log means the wrapper refused the call before reaching the core. Worked from the rows:
// SetEchoSuppress(1, 0x32) logs the bytes 01 00 32 00; enable must be 0 or 1 and the level 0 to
// 90; SetTos takes 0 to 255; a 300-character device name reaches the core as its first 259
// characters.
TEST_F(Wrapper, OperationsForwardTheirArgumentsAndBlocks) {
  FakeCore core(FAKE_CANTIVO_SO);
  auto w = Load(FAKE_CANTIVO_SO);
  const std::string longName(300, 'd');
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT want;
    std::string log;  // "" nothing reaches the core
  } rows[] = {
      {"start", [&] { return w->Initialize(); }, 0, "Initialize callback=1 reserved=0 mode=0\n"},
      {"answer", [&] { return w->AnswerCall(3); }, 0, "AnswerCall 3\n"},
      {"answer -1", [&] { return w->AnswerCall(-1); }, E_INVALIDARG, ""},
      {"reject", [&] { return w->RejectCall(0); }, 0, "RejectCall 0\n"},
      {"reject -1", [&] { return w->RejectCall(-1); }, E_INVALIDARG, ""},
      {"ring", [&] { return w->RingEP(0, 1); }, 0, "RingEP 0 1\n"},
      {"ring -1", [&] { return w->RingEP(-1, 1); }, E_INVALIDARG, ""},
      {"register", [&] { return w->SIPKARegister("100", 3, 0x0100007F, 30, 1); }, 0,
       "SIPKARegister 100 0100007f 30 1\n"},
      {"register null", [&] { return w->SIPKARegister(nullptr, 3, 1, 30, 1); }, E_INVALIDARG, ""},
      {"register empty", [&] { return w->SIPKARegister("100", 0, 1, 30, 1); }, E_INVALIDARG, ""},
      {"echo", [&] { return w->SetEchoSuppress(1, 0x32); }, 0, "SetConfig 0 01003200\n"},
      {"echo off 90", [&] { return w->SetEchoSuppress(0, 90); }, 0, "SetConfig 0 00005a00\n"},
      {"echo enable 2", [&] { return w->SetEchoSuppress(2, 10); }, E_INVALIDARG, ""},
      {"echo 91", [&] { return w->SetEchoSuppress(1, 91); }, E_INVALIDARG, ""},
      {"echo -1", [&] { return w->SetEchoSuppress(1, -1); }, E_INVALIDARG, ""},
      {"mute", [&] { return w->SetMute(1); }, 0, "SetConfig 1 01000000\n"},
      {"audio device", [&] { return w->SetAudioDevice("hw:1", 4); }, 0, "SetConfig 2 hw:1\n"},
      {"ring device, 300 characters", [&] { return w->SetRingDevice(longName.c_str(), 300); }, 0,
       "SetConfig 6 " + longName.substr(0, 259) + "\n"},
      {"device null", [&] { return w->SetAudioDevice(nullptr, 4); }, E_INVALIDARG, ""},
      {"device length 0", [&] { return w->SetRingDevice("hw:1", 0); }, E_INVALIDARG, ""},
      {"trace", [&] { return w->EnableTrace(1); }, 0, "SetConfig 4 01000000\n"},
      {"tos 255", [&] { return w->SetTos(255); }, 0, "SetConfig 5 ff000000\n"},
      {"tos 256", [&] { return w->SetTos(256); }, E_INVALIDARG, ""},
      {"drop", [&] { return w->DropCall(0); }, 0, "DropCall 0\n"},
      {"stop", [&] { return w->Uninitialize(); }, 0, "Uninitialize\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.call(), row.want) << row.name;
    EXPECT_EQ(core.Take(), row.log) << row.name;
  }
  // A nonzero core result comes back as is, not mapped to another HRESULT.
  core.SetResult(3);
  EXPECT_EQ(w->AnswerCall(0), 3) << "the core's result comes back unchanged";
}

// The out value is taken from the core only when GetConfig succeeds. With mute 1 and result 0 it
// reads 1. With result -1 it is set to 0 while the -1 is returned. Both calls reach the core.
TEST_F(Wrapper, MuteIsReadOnlyFromASuccessfulAnswer) {
  FakeCore core(FAKE_CANTIVO_SO);
  auto w = Load(FAKE_CANTIVO_SO);
  int32_t mute = 7;
  core.SetMute(1);
  EXPECT_EQ(w->GetMute(&mute), 0);
  EXPECT_EQ(mute, 1);
  core.SetResult(-1);
  EXPECT_EQ(w->GetMute(&mute), -1);
  EXPECT_EQ(mute, 0);
  EXPECT_EQ(core.Take(), "GetConfig 1\nGetConfig 1\n");
}

// Steps run in order against one session. Arming while offline is taken. An alerting call is
// answered with the call number from word1 (9) and disarms. Arming while online is ignored. The
// release goes offline and switches mute off. A disarm is taken while online. Codes other than the
// call event, and the unknown call state 99, change neither log nor state.
TEST_F(Wrapper, AlertingCallIsAnsweredOnlyWhileArmed) {
  FakeCore core(FAKE_CANTIVO_SO);
  auto w = Load(FAKE_CANTIVO_SO);
  ASSERT_EQ(w->Initialize(), 0);
  core.Take();
  // {action, argument}: 'a' SetAutoAnswer, 'n' call event (word 0), 'c' another notification code.
  const struct {
    char action;
    int32_t value;
    const char* log;
    bool online;
    int32_t armed;
  } steps[] = {
      {'a', 1, "", false, 1},
      {'n', CANTIVO_CALL_ALERTING, "AnswerCall 9\n", true, 0},  // answered, disarmed
      {'n', CANTIVO_CALL_ALERTING, "", true, 0},                // the next one only rings
      {'n', CANTIVO_CALL_CONNECTED, "", true, 0},
      {'a', 1, "", true, 0},  // online, the first arm is spent: ignored
      {'n', CANTIVO_CALL_RELEASED, "SetConfig 1 00000000\n", false, 0},
      {'a', 1, "", false, 1},  // offline again: taken
      {'n', CANTIVO_CALL_INCOMING, "", true, 1},
      {'a', 0, "", true, 0},  // a disarm is honoured while online
      {'n', CANTIVO_CALL_ALERTING, "", true, 0},
      {'c', 1, "", true, 0},  // device failure: traced only
      {'c', 2, "", true, 0},  // statistics: traced only
      {'n', 99, "", true, 0},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    if (s.action == 'a') w->SetAutoAnswer(s.value);
    if (s.action == 'n') {
      // word0 carries the call state and word1 the call number that AnswerCall logs.
      EXPECT_EQ(core.Notify(CANTIVO_NOTIFY_CALL, s.value, 9), 0);
    }
    if (s.action == 'c') {
      EXPECT_EQ(core.Notify(s.value, 2), 0);
    }
    EXPECT_EQ(core.Take(), s.log);
    EXPECT_EQ(w->Online(), s.online);
    EXPECT_EQ(w->AutoAnswer(), s.armed);
  }
  // One of the non-call notifications must leave this trace line.
  EXPECT_TRUE(capture_.Contains("Get notification: EvtType=1, EventLength=48, EventValue=2")) << capture_.Text();
}

// After Unload, an alerting notification that would have been answered while armed must neither
// answer nor make a current instance again.
TEST_F(Wrapper, ANotificationAfterUnloadReachesNobodyAndLoadsNothing) {
  FakeCore core(FAKE_CANTIVO_SO);
  auto w = Load(FAKE_CANTIVO_SO);
  ASSERT_EQ(w->Initialize(), 0);
  w->SetAutoAnswer(1);
  w->Unload();
  core.Take();
  EXPECT_EQ(core.Notify(CANTIVO_NOTIFY_CALL, CANTIVO_CALL_ALERTING, 1, true), 0);
  EXPECT_EQ(CCantivoExtension::Current(), nullptr);
  EXPECT_EQ(core.Take(), "") << "no answer, no new start";
}

// A client thread toggles the arm and reads mute while 200 notifications come from the core's own
// thread, alternating release (even i) and alerting (odd i). The loop checks only that both sides
// run side by side; afterwards, a disarm must still keep the next alerting call from being
// answered.
TEST_F(Wrapper, NotificationsFromTheCoreThreadMeetClientThreads) {
  FakeCore core(FAKE_CANTIVO_SO);
  auto w = Load(FAKE_CANTIVO_SO);
  ASSERT_EQ(w->Initialize(), 0);
  std::atomic<bool> stop{false};
  std::thread client([&] {
    for (int i = 0; !stop.load(); ++i) {
      w->SetAutoAnswer(i & 1);
      int32_t mute = 0;
      w->GetMute(&mute);
    }
  });
  for (int i = 0; i < 200; ++i) {
    core.Notify(CANTIVO_NOTIFY_CALL, i % 2 ? CANTIVO_CALL_ALERTING : CANTIVO_CALL_RELEASED, 1, true);
  }
  stop.store(true);
  client.join();
  w->SetAutoAnswer(0);
  // Drains whatever the racing loop logged, so only the last notification's log is checked.
  core.Take();
  core.Notify(CANTIVO_NOTIFY_CALL, CANTIVO_CALL_ALERTING, 1, true);
  EXPECT_EQ(core.Take(), "");
}

}  // namespace
