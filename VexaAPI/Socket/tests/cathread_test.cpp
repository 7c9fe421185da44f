/*
 * Tests CAThread's start and stop through a Worker whose InitInstance, Run, ExitInstance and
 * OnStop hooks record what happened in atomic flags. Each test starts the thread with BeginThread,
 * stops it with StopThread(5000), then checks the flags, HasThread and the captured debug output.
 * Setting ignoreQuit keeps the body spinning until release is set, which shows what StopThread
 * does once its time-out runs out, both with a shared owner and without one. Tests that look at
 * the trace call StartTrace first and repeat the same SetTraceProperty call with 0 as its second
 * argument before they return.
 */
#include "cathread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/types.h"
#include "trace.h"

using namespace vexacom;

namespace {

// Test body whose behaviour is picked by its fields; throwInRun, ignoreQuit and initResult must be
// set before BeginThread because the new thread reads them as soon as it starts.
class Worker : public CAThread {
 public:
  std::atomic<bool> exited{false};
  std::atomic<bool> ignoreQuit{false};
  std::atomic<bool> release{false};
  std::atomic<bool> woken{false};
  bool throwInRun = false;
  // What InitInstance returns: with 1 BeginThread reports 1, and with 0 it reports 0, as the
  // refused case expects.
  int initResult = 1;

 protected:
  int InitInstance() override { return initResult; }
  int Run() override {
    if (throwInRun) throw 1;
    // Polls in 10 ms sleeps of the current clock until the test sets release and never looks at
    // the quit event; its result 2 differs from both results of the normal path.
    if (ignoreQuit) {
      while (!release) platform::win::CurrentClock().SleepMs(10);
      return 2;
    }
    QuitEvent().Wait(INFINITE);
    // Once the quit event fires, 0 means StopThread raised the stop flag and 1 means the event was
    // set some other way.
    return StopFlag() ? 0 : 1;
  }
  void ExitInstance() override { exited = true; }
  void OnStop() override { woken = true; }
};

// Sets up the trace so that the timeout and exception lines these tests look for get written; the
// arguments are passed exactly as they stand.
void StartTrace() {
  TheTrace().Init(nullptr, 0);
  TheTrace().SetTraceProperty(0xFF, 1, "", "VexaComLib", 1048576, 16);
}

}  // namespace

TEST(CAThread, StopsACooperativeThread) {
  auto w = std::make_shared<Worker>();
  ASSERT_EQ(w->BeginThread(), 1);
  EXPECT_TRUE(w->HasThread());
  w->StopThread(5000);
  EXPECT_FALSE(w->HasThread());
  EXPECT_TRUE(w->exited);
  EXPECT_TRUE(w->woken);
  EXPECT_TRUE(w->StopFlag());

  Worker plain;  // not shared-owned: stopped and joined all the same
  ASSERT_EQ(plain.BeginThread(), 1);
  plain.StopThread(5000);
  EXPECT_TRUE(plain.exited);

  Worker refused;
  refused.initResult = 0;
  EXPECT_EQ(refused.BeginThread(), 0);
}

TEST(CAThread, AThreadThatIgnoresItsQuitEventIsLeftRunningNotKilled) {
  platform::win::VirtualClock clock(1000000, true);
  platform::win::ScopedClock scoped(&clock);
  StartTrace();
  platform::win::DebugOutputCapture capture;
  auto w = std::make_shared<Worker>();
  w->ignoreQuit = true;
  ASSERT_EQ(w->BeginThread(), 1);
  std::weak_ptr<Worker> weak = w;
  Worker* raw = w.get();
  // The body ignores its quit event, so this stop uses up its 5000 ms time-out, logs the timeout
  // line and closes the handle while the thread runs on.
  w->StopThread(5000);
  EXPECT_FALSE(w->HasThread());  // the handle is forgotten
  EXPECT_TRUE(capture.Contains("WaitForSingleObject(m_hThread, dwTimeout) timeout"));
  EXPECT_TRUE(capture.Contains("CloseHandle("));
  w.reset();
  EXPECT_FALSE(weak.expired());  // the running thread keeps its object
  // Run returns only after release is set; the loop then waits until the thread drops its last
  // reference, so the Worker is destroyed before the test ends.
  raw->release = true;
  while (!weak.expired()) std::this_thread::yield();
  TheTrace().SetTraceProperty(0xFF, 0, "", "VexaComLib", 1048576, 16);
}

// Not shared-owned, a body that ignores its quit event makes StopThread give up after its
// time-out instead of waiting for ever; the body runs on, attached, until a later stop joins it.
TEST(CAThread, StopThreadOnABodyThatIgnoresItsQuitEventReturnsInTime) {
  platform::win::VirtualClock clock(1000000, true);
  platform::win::ScopedClock scoped(&clock);
  StartTrace();
  platform::win::DebugOutputCapture capture;
  auto w = std::make_unique<Worker>();
  w->ignoreQuit = true;
  ASSERT_EQ(w->BeginThread(), 1);
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  // StopThread runs on a thread of its own so that a hang shows up as a failed 10 second wait_for
  // instead of blocking the whole test.
  std::thread stopper([&] {
    w->StopThread(5000);
    std::lock_guard<std::mutex> g(mu);
    returned = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return returned; })) << "StopThread hung";
  }
  EXPECT_TRUE(w->HasThread());  // still running, never killed
  EXPECT_FALSE(w->exited);
  EXPECT_TRUE(capture.Contains("WaitForSingleObject(m_hThread, dwTimeout) timeout"));
  w->release = true;  // also frees a StopThread that hung
  stopper.join();
  w->StopThread(5000);  // once the body has ended, a second stop joins it
  EXPECT_FALSE(w->HasThread());
  EXPECT_TRUE(w->exited);
  TheTrace().SetTraceProperty(0xFF, 0, "", "VexaComLib", 1048576, 16);
}

TEST(CAThread, AnExceptionInTheBodyIsLogged) {
  StartTrace();
  platform::win::DebugOutputCapture capture;
  auto w = std::make_shared<Worker>();
  w->throwInRun = true;
  ASSERT_EQ(w->BeginThread(), 1);
  w->StopThread(5000);
  // The throw leaves Run before ExitInstance is reached, so exited stays false while the logged
  // line shows that the exception was caught.
  EXPECT_FALSE(w->exited);
  EXPECT_TRUE(capture.Contains("Exception in CAThread::ThreadProc()"));
  TheTrace().SetTraceProperty(0xFF, 0, "", "VexaComLib", 1048576, 16);
}
