// A whole call through the call-control object with the real softphone core: the session logs on
// as an IP extension over the simulated link, and sipp plays the PBX that calls the computer's
// softphone, once answered by the armed answer of MakeCall and once by Answer after the ringing
// line state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "call_control_testlib.h"
#include "host/cantivo_extension.h"
#include "objects/call_control.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "session/session.h"
#include "sim_pbx.h"
#include "temp_registry.h"
#include "test_ports.h"

// Passed to posix_spawn so sipp inherits the test's environment.
extern char** environ;

namespace {

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::SimLine;
using linksim::SimPbx;
using platform::com::Bstr;
using platform::com::ComPtr;
namespace fs = std::filesystem;

// SetUp skips the test when this is not executable.
constexpr const char* kSipp = "/usr/bin/sipp";

uint16_t FreeUdpPort() { return vxtest::ReservePorts(); }

// A missing file yields an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// sipp calling the softphone at 127.0.0.1:`corePort` with one scenario; its errors go to a file.
class SippCall {
 public:
  SippCall(const std::string& scenario, uint16_t corePort) {
    // The pid and a per-process counter keep each run's error file distinct.
    out_ = "/tmp/vx_callcontrol_sipp_" + std::to_string(getpid()) + "_" + std::to_string(++count_) + ".log";
    const std::vector<std::string> args = {kSipp, "-sf", std::string(SOFTPHONE_SIPP_DIR) + scenario, "-t", "u1", "-i",
                                           "127.0.0.1", "-p", std::to_string(FreeUdpPort()), "-m", "1", "-timeout",
                                           "30", "-timeout_error", "-recv_timeout", "10000", "-nostdin", "-nd",
                                           "-trace_err", "-error_file", out_, "127.0.0.1:" + std::to_string(corePort)};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // All three standard streams go to /dev/null; only the error file keeps sipp's output.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // On a failed spawn pid_ stays -1, so Wait returns -1.
    if (posix_spawn(&pid_, kSipp, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SippCall() {
    // Wait(0) kills sipp if it is still running and reaps it before its error file is removed.
    Wait(0);
    unlink(out_.c_str());
  }
  // The exit code within `ms`, else -1 (sipp is stopped).
  int Wait(int ms = 30000) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    // Polls every 5 ms without blocking. Past the deadline sipp is killed and reaped, so no zombie
    // is left.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    // Only a normal exit gives its status; death by a signal gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Errors() const { return ReadFile(out_); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::string out_;
};

// With the default 10000 ms this tries 1000 times, 10 ms apart, then once more.
bool Eventually(const std::function<bool()>& done, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CoreCall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSipp, X_OK) != 0) GTEST_SKIP() << "sipp is not installed";
    // The core's data and trace files go under the temporary registry's directory, named by
    // VX_DATA_ROOT.
    dataRoot_ = registry_.dir() + "/data";
    fs::create_directories(dataRoot_);
    ::setenv("VX_DATA_ROOT", dataRoot_.c_str(), 1);
    ::setenv("VX_AUDIO_BACKEND", "file", 1);
    // The core's SIP port, which each SippCall targets.
    sipPort_ = FreeUdpPort();
    ::setenv("VX_CANTIVO_SIP_ADDR", "127.0.0.1", 1);
    ::setenv("VX_CANTIVO_SIP_PORT", std::to_string(sipPort_).c_str(), 1);
    ::setenv("VX_CANTIVO_SIP_PORT2", std::to_string(FreeUdpPort()).c_str(), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A 600000 ms heartbeat cannot fall within the test.
    timing_.heartbeatMs = 600000;
    timing_.connectSettleMs = 0;
    SetSessionTiming(&timing_);
    // The server counts as on this subnet, so the keep-alive registration is left out.
    SessionPlatform platform;
    platform.pbxServicesRunning = [] { return false; };
    platform.interfaces = [] {
      return std::vector<std::pair<uint32_t, uint32_t>>{{htonl(0x7F000002), htonl(0xFF000000)}};
    };
    SetSessionPlatform(platform);
    CCantivoExtension::SetCorePath(CANTIVO_CORE_SO);
    ASSERT_NE(server_.Start(), 0);
    // The line the session logs on to as "100".
    SimLine own;
    own.pad = 100;
    own.number = "100";
    pbx_.AddLine(own);
  }
  void TearDown() override {
    // Released in reverse of creation: control, the disposed session, access, then the server and
    // the global settings.
    control_.Reset();
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
    server_.Stop();
    SetSessionPlatform(SessionPlatform{});
    SetSessionTiming(nullptr);
    CCantivoExtension::SetCorePath("");
    CoUninitialize();
  }
  void LogOn() {
    ASSERT_EQ(platform::com::CreateObject(&access_), S_OK);
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port(server_.Port()), S_OK);
    ASSERT_EQ(access_->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), A_LOGON_TYPE_IPEXT, session_.GetAddressOf()), S_OK);
    ComPtr<IDispatch> service;
    ASSERT_EQ(session_->GetServiceObj(A_SERVICE_CALLCONTROL, service.GetAddressOf()), S_OK);
    ASSERT_EQ(service->QueryInterface(IID_IACallControl, control_.PutVoid()), S_OK);
    // The core's line takes calls half a second after its start.
    const fs::path lineLog = fs::path(dataRoot_) / "users/appdata/roaming/norvane/trace/cantivo/Cantivo_line.log";
    // The core's line log records the move to idle once it can take calls; waits up to 10 s.
    ASSERT_TRUE(Eventually([&] { return ReadFile(lineLog).find("ST_INIT->ST_IDLE") != std::string::npos; }));
  }
  bool Online() {
    // Online only when the call succeeds and reports VARIANT_TRUE.
    VARIANT_BOOL v = VARIANT_FALSE;
    return control_->GetCantivoOnline(&v) == S_OK && v == VARIANT_TRUE;
  }

  vxtest::TempRegistry registry_;
  std::string dataRoot_;
  uint16_t sipPort_ = 0;
  SessionTiming timing_;
  LinkSimServer server_;
  // Declared after server_, so it is built on an already constructed server.
  SimPbx pbx_{server_};
  ComPtr<platform::com::ComObject<CAAccess>> access_;
  ComPtr<IASession> session_;
  ComPtr<IACallControl> control_;
};

TEST_F(CoreCall, PlacedCallIsAnsweredByTheSoftphoneAndARingingOneByAnswer) {
  LogOn();
  vxtest::LineStateSink sink;
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(session_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IAEventNotification2, point.GetAddressOf()), S_OK);
  DWORD cookie = 0;
  // The sink receives the session's line-state events for the rest of the test.
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

  // MakeCall: the server is asked to place the call, and its call to this computer is answered
  // by the softphone at once.
  ASSERT_EQ(control_->MakeCall(Bstr(u"2001").Get(), A_CALL_TYPE_PSTN, nullptr), S_OK);
  // The test waits up to 3000 ms for command 1002, the one it expects MakeCall to send.
  ASSERT_TRUE(server_.WaitForCommand(1002, 3000));
  {
    // Scoped, so this sipp run is reaped and its file removed before the release is checked.
    SippCall pbx("pbx_calls_in.xml", sipPort_);
    EXPECT_TRUE(Eventually([&] { return Online(); }));
    EXPECT_EQ(pbx.Wait(), 0) << pbx.Errors();
  }
  EXPECT_TRUE(Eventually([&] { return !Online(); })) << "released";
  // Waits only 100 ms, just enough to see that no alert arrived.
  EXPECT_FALSE(sink.WaitFor(A_LINE_STATE_CANTIVO_ALERT, 100)) << "an armed answer does not ring";

  // Nothing armed: the call rings as line state 38 and the client answers it.
  const size_t serverAnswers = [&] {
    // Counts command-1003 requests so far, to compare after the second call.
    size_t n = 0;
    for (const auto& r : server_.Commands()) n += r.code == 1003;
    return n;
  }();
  SippCall pbx("pbx_calls_in_again.xml", sipPort_);
  ASSERT_TRUE(sink.WaitFor(A_LINE_STATE_CANTIVO_ALERT)) << pbx.Errors();
  EXPECT_EQ(control_->Answer(), S_OK);
  EXPECT_EQ(pbx.Wait(), 0) << pbx.Errors();
  size_t after = 0;
  for (const auto& r : server_.Commands()) after += r.code == 1003;
  // An unchanged count means Answer went to the softphone and not to the server.
  EXPECT_EQ(after, serverAnswers) << "the softphone answered, the server was not asked";
  // Stops event delivery to the sink before it is destroyed.
  point->Unadvise(cookie);
}

}  // namespace
