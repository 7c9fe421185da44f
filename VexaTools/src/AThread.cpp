#include "AThread.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "AAssert.h"
#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "platform/win/win32.h"

namespace {
// The number the running-failed line carries in place of an error number.
constexpr int kRunFailedCode = 94539;

void PrintLine(const char* format, uint32_t tid, int err) {
  std::printf(format, tid, err);
  std::fflush(stdout);
}
}  // namespace

struct CAThread::Life {
  // Start has stored the thread and read its id: the body may run.
  std::atomic<bool> go{false};
  // The object was destroyed by its own body: the thread must not touch it any more.
  std::atomic<bool> objectGone{false};
};

CAThread::CAThread() { exitEvent.Create(true, nullptr, false); }

CAThread::CAThread(const char* /*name*/) : CAThread() {}

CAThread::CAThread(const char* /*name*/, int /*stopTimeoutMs*/) : CAThread() {}

CAThread::~CAThread() {
  try {
    if (hThread.load(std::memory_order_acquire)) {
      bool ownThread;
      {
        std::lock_guard<std::mutex> g(threadMu_);
        ownThread = thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
        if (ownThread && life_) life_->objectGone.store(true, std::memory_order_release);
      }
      if (ownThread) {
        // The body destroys its own object: it must not touch it any more.
        DebugTrap();
      } else if (WaitForStop(1000) == 0) {
        std::printf("CAThread destruct Ok! Tid=0x%x\n", GetTid());
        std::fflush(stdout);
      } else {
        std::printf("Error!Thread Terminate Failed! (Handle leak!) Tid=0x%x\n", GetTid());
        std::fflush(stdout);
        DebugTrap();
        // Freeing the object now would pull it from under the running body.
        exitEvent.Wait(INFINITE);
      }
    }
    JoinEnded();
  } catch (...) {
  }
  exitEvent.Close();
}

void CAThread::run() {
  std::printf("Please Overide this function!\n");
  std::fflush(stdout);
}

int32_t CAThread::Start() {
  bool idle = false;
  if (!hThread.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    PrintLine("Error!Thread Start Failed! Tid=0x%x, errno=%d\n", GetTid(), EBUSY);
    return -1;
  }
  JoinEnded();  // a previous body has ended; only its thread's exit is left
  exitEvent.Reset();
  tid.store(0, std::memory_order_release);
  auto life = std::make_shared<Life>();
  std::thread started;
  try {
    started = std::thread(&CAThread::ThreadProc, this, life);
  } catch (const std::system_error& e) {
    hThread.store(false, std::memory_order_release);
    PrintLine("Error!Thread Start Failed! Tid=0x%x, errno=%d\n", GetTid(), e.code().value());
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(threadMu_);
    if (thread_.joinable()) thread_.join();  // only after a racing Start whose body has ended
    thread_ = std::move(started);
    life_ = life;
  }
  // As with a created system thread, the id is known once Start returns: the new thread
  // publishes it first thing, and its body runs only once it is let go here. Nothing of the
  // object is touched after that, since the body may destroy it.
  while (tid.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  life->go.store(true, std::memory_order_release);
  life->go.notify_one();
  return 0;
}

unsigned CAThread::ThreadProc(CAThread* self, std::shared_ptr<Life> life) {
  self->tid.store(GetCurrentThreadId(), std::memory_order_release);
  life->go.wait(false, std::memory_order_acquire);
  try {
    self->run();
  } catch (...) {
    if (!life->objectGone.load(std::memory_order_acquire))
      PrintLine("Error!Thread running Failed! Tid=0x%x, errno=%d\n", self->GetTid(), kRunFailedCode);
  }
  if (life->objectGone.load(std::memory_order_acquire)) return 0;
  self->hThread.store(false, std::memory_order_release);
  // The last touch of the object: an owner may destroy it as soon as the event is set.
  self->SetExitEvent();
  return 0;
}

uint32_t CAThread::WaitForStop(uint32_t timeoutMs) {
  return WaitForStopUntil(platform::win::DeadlineAfter(timeoutMs));
}

uint32_t CAThread::WaitForStopUntil(uint64_t deadlineMs) {
  if (!hThread.load(std::memory_order_acquire) || exitEvent.Wait(0) == WAIT_OBJECT_0) {
    JoinEnded();
    return 0;
  }
  platform::win::Event* exited = exitEvent.GetEvent();
  const uint32_t result = exited != nullptr ? exited->WaitUntil(deadlineMs) : WAIT_FAILED;
  if (result != WAIT_OBJECT_0) {
    OutputDebugStringA("Time out! for the Thread!\n");
    return result;
  }
  JoinEnded();
  return 0;
}

void CAThread::SetExitEvent() { exitEvent.Set(); }

void CAThread::JoinEnded() {
  std::lock_guard<std::mutex> g(threadMu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

uint32_t GetTick() { return GetTickCount(); }

std::atomic<int32_t> g_timeZoneBias{0};

namespace {

// The C library sets its time zone up on the first local-time conversion, allocating the zone's
// name under a lock of its own, and sets it up again (freeing and allocating that name) on every
// tzset(). Setting it up here, as the library loads and before the program starts threads, means
// later conversions allocate nothing: a thread's first localtime_r then never races a tzset() on
// another thread, in the eyes of ThreadSanitizer either, which cannot see that lock.
[[maybe_unused]] const bool g_timeZoneSetUp = (::tzset(), true);

}  // namespace

int32_t MachineTimeZoneBias() {
  ::tzset();
  const time_t now = std::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int32_t>(-local.tm_gmtoff);
}

void StoreTimeZoneBias() { g_timeZoneBias.store(MachineTimeZoneBias(), std::memory_order_relaxed); }

void UpdateTimeZoneBias() { StoreTimeZoneBias(); }
