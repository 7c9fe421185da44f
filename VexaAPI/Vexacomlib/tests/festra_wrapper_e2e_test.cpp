// The voice-mail client wrapper: a folder without the library, a library without the exports,
// and the real Festra.so against the voice-mail server stand-in, including the end of a wrapper
// while the library's receive thread is inside a callback that calls the wrapper.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vm_server.h"
#include "voicemail/festra_wrapper.h"

namespace {

using namespace vexacom;
namespace fs = std::filesystem;

const std::string kLibDir = fs::path(FESTRA_SO).parent_path().string();

std::string TempDir() {
  char pattern[] = "/tmp/vxwrapper.XXXXXX";
  return ::mkdtemp(pattern) ? pattern : "";
}

void ExpectNothingBound(CFestraWrapper& w) {
  VMIFConnectBlock block{};
  VMIFListBlock list{};
  VMIFDataBlock data{};
  VMIFMsgInfo info{};
  char out[64];
  EXPECT_EQ(w.SetVersion(5), E_NOTIMPL);
  EXPECT_EQ(w.Connect(&block), E_NOTIMPL);
  EXPECT_EQ(w.MsgList(&list, "101"), E_NOTIMPL);
  EXPECT_EQ(w.MsgData(&data, "101", 0), E_NOTIMPL);
  EXPECT_EQ(w.MsgDataCancel(&data), E_NOTIMPL);
  EXPECT_EQ(w.DeleteMsg("a.v.n", "101"), E_NOTIMPL);
  EXPECT_EQ(w.MsgInfo("a.v.n", &info), E_NOTIMPL);
  EXPECT_EQ(w.GetFileName("a.v.n", out, sizeof out, "101"), E_NOTIMPL);
  EXPECT_EQ(w.ChangeToSaveMsg("a.v.n", "101"), E_NOTIMPL);
  EXPECT_EQ(w.MonitorWg("5"), E_NOTIMPL);
}

TEST(FestraWrapper, MissingLibraryOrExportsGiveNotImplemented) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  {
    CFestraWrapper absent(dir);
    EXPECT_EQ(absent.Ids(), nullptr);
    ExpectNothingBound(absent);
  }
  // A library of that name that exports none of the functions.
  fs::copy_file(kLibDir + "/Treswin.so", dir + "/Festra.so");
  {
    CFestraWrapper foreign(dir);
    ExpectNothingBound(foreign);
  }
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, cwd);
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", path);
  fs::remove_all(dir);
}

// The state callback of the real library: records states, and on request calls back into the
// wrapper until the wrapper refuses (it is closing).
struct StateLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> states;
  CFestraWrapper* wrapper = nullptr;
  std::atomic<bool> callIntoWrapper{false};
  std::atomic<HRESULT> lastCall{S_OK};
  std::atomic<bool> inCallback{false};
};
StateLog* g_log = nullptr;

void OnState(void* arg) {
  if (reinterpret_cast<uintptr_t>(arg) < 4096) return;
  const int32_t state = static_cast<VMIFConnectBlock*>(arg)->state;
  if (state == VMIF_STATE_MAILBOX_IN_USE && g_log->callIntoWrapper) {
    g_log->inCallback = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HRESULT hr = S_OK;
    while (std::chrono::steady_clock::now() < deadline && (hr = g_log->wrapper->MsgDataCancel(nullptr)) != E_FAIL)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_log->lastCall = hr;
  }
  std::lock_guard<std::mutex> g(g_log->mu);
  g_log->states.push_back(state);
  g_log->cv.notify_all();
}

class FestraWrapperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    root_ = TempDir();
    vmserver::Options o;
    o.port = 0;
    o.root = root_;
    server_ = std::make_unique<vmserver::Server>(o);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
    g_log = nullptr;
  }
  bool WaitState(int32_t state) {
    std::unique_lock<std::mutex> g(log_.mu);
    return log_.cv.wait_for(g, std::chrono::seconds(10), [&] {
      return std::find(log_.states.begin(), log_.states.end(), state) != log_.states.end();
    });
  }
  // Connects through the wrapper, the library's id table holding the callback.
  void Connect(CFestraWrapper& w) {
    ASSERT_NE(w.Ids(), nullptr);
    EXPECT_EQ(w.SetVersion(5), 0);
    VMIFConnectBlock b{};
    b.stateCallback = w.Ids()->RegisterFunction(&OnState);
    std::strcpy(b.ownExtension, "101");
    std::strcpy(b.server, "127.0.0.1");
    b.port = server_->Port();
    int32_t r = w.Connect(&b);
    // The previous test's session may still be closing its socket.
    for (int i = 0; i < 500 && r != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = w.Connect(&b);
    }
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(WaitState(VMIF_STATE_GREETED));
  }

  StateLog log_;
  std::string root_;
  std::unique_ptr<vmserver::Server> server_;
};

TEST_F(FestraWrapperE2E, ConnectsAndDisconnectsOnRelease) {
  auto w = std::make_unique<CFestraWrapper>(kLibDir);
  Connect(*w);
  ASSERT_GE(server_->WaitForLine("STATE=1 "), 0);
  EXPECT_EQ(w->MonitorWg("7"), 0);
  w.reset();  // logs off and unloads
  EXPECT_GE(server_->WaitForLine("STATE=2"), 0);
  EXPECT_TRUE(WaitState(VMIF_STATE_DISCONNECTED));
}

TEST_F(FestraWrapperE2E, ReleaseWhileTheReceiveThreadCallsTheWrapper) {
  auto w = std::make_unique<CFestraWrapper>(kLibDir);
  log_.wrapper = w.get();
  log_.callIntoWrapper = true;
  Connect(*w);
  server_->SendLine("MAILBOXLOCK=1");
  while (!log_.inCallback) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto start = std::chrono::steady_clock::now();
  w.reset();  // must not wait for a callback that waits for the wrapper
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(log_.lastCall.load(), E_FAIL);
}

// A path request waits for its answer without holding up other calls; the wrapper's end ends the
// connection, so the request fails at once, and the library is unloaded once it has returned.
TEST_F(FestraWrapperE2E, APathRequestUnderWayHoldsUpNoOtherCallAndEndsWithTheConnection) {
  vmserver::Options o;
  o.port = 0;
  o.root = root_;
  o.pathAnswer = vmserver::PathAnswer::kNone;
  server_ = std::make_unique<vmserver::Server>(o);
  ASSERT_TRUE(server_->Start());
  ::setenv("VX_FESTRA_PATH_TIMEOUT_MS", "30000", 1);
  auto w = std::make_unique<CFestraWrapper>(kLibDir);
  Connect(*w);
  ::unsetenv("VX_FESTRA_PATH_TIMEOUT_MS");
  std::atomic<bool> pathEnded{false};
  HRESULT path = S_OK;
  CFestraWrapper* wrapper = w.get();
  std::thread asker([&] {
    char out[256];
    path = wrapper->GetFileName("1231201100000.v.n", out, sizeof out, "101");
    pathEnded = true;
  });
  ASSERT_GE(server_->WaitForLine("STATE=6"), 0);
  EXPECT_EQ(w->MonitorWg("7"), 0);  // not behind the unanswered path request
  EXPECT_FALSE(pathEnded);
  const auto start = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(pathEnded) << "the request returned before the library went";
  asker.join();
  EXPECT_EQ(path, -1);
}

TEST_F(FestraWrapperE2E, ReleasingAWrapperThatDidNotConnectKeepsTheConnection) {
  auto first = std::make_unique<CFestraWrapper>(kLibDir);
  Connect(*first);
  {
    CFestraWrapper second(kLibDir);
    VMIFConnectBlock b{};
    std::strcpy(b.ownExtension, "102");
    std::strcpy(b.server, "127.0.0.1");
    b.port = server_->Port();
    EXPECT_EQ(second.Connect(&b), -1);  // one connection per process
  }
  EXPECT_EQ(first->MonitorWg("7"), 0);  // still connected
  EXPECT_GE(server_->WaitForLine("STATE=A WG=7"), 0);
  first.reset();
  EXPECT_TRUE(WaitState(VMIF_STATE_DISCONNECTED));
}

}  // namespace
