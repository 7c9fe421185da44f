#include "cathread.h"

#include "platform/win/types.h"
#include "platform/win/win32.h"
#include "trace.h"

namespace vexacom {
namespace {
constexpr int32_t kModuleThread = 300;
}

CAThread::CAThread() = default;

CAThread::~CAThread() {
  if (thread_.joinable()) {
    // Only reached when the thread itself dropped the last reference, when a derived class did
    // not stop its thread before it was destroyed, or when StopThread left a body running that
    // ignored its quit event.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      stop_.store(true);
      quit_.Set();
      if (ended_.Wait(0) != WAIT_OBJECT_0)
        VXTRACE(TRACE_WARNING, kModuleThread, "CAThread::~CAThread() waits for thread 0X%0X to end",
                threadId_.load());
      // The body uses this object: it cannot go away before the body has ended.
      thread_.join();
    }
  }
}

int CAThread::BeginThread() {
  try {
    if (thread_.joinable()) return 1;
    if (InitInstance() == 0) return 0;
    stop_.store(false);
    quit_.Reset();
    ended_.Reset();
    std::shared_ptr<CAThread> self = weak_from_this().lock();
    owned_ = self != nullptr;
    thread_ = std::thread([this, self = std::move(self)]() mutable {
      ThreadProc();
      ended_.Set();
      self.reset();  // may destroy the object on this thread
    });
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kModuleThread, "Exception in CAThread::BeginThread()");
  }
  return thread_.joinable() ? 1 : 0;
}

int CAThread::ThreadProc() {
  threadId_.store(GetCurrentThreadId());
  try {
    const int result = Run();
    ExitInstance();
    return result;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kModuleThread, "Exception in CAThread::ThreadProc()");
    return -1;
  }
}

void CAThread::RequestStop() {
  stop_.store(true);
  quit_.Set();
  OnStop();
}

void CAThread::StopThread(uint32_t dwTimeout) {
  try {
    if (!thread_.joinable()) return;
    RequestStop();
    const unsigned handle = threadId_.load();
    if (ended_.Wait(dwTimeout) != WAIT_OBJECT_0) {
      VXTRACE(TRACE_GENERAL, kModuleThread, "WaitForSingleObject(m_hThread, dwTimeout) timeout");
      // The thread is never killed. One that holds its own object runs on by itself and releases
      // the object when its body returns. Any other uses an object its owner may free: it stays
      // attached, a later StopThread may wait for it again, and the destructor waits for it.
      if (!owned_) {
        VXTRACE(TRACE_WARNING, kModuleThread,
                "CAThread::StopThread() thread 0X%0X still running, waited for when its object goes", handle);
        return;
      }
      thread_.detach();
    } else {
      thread_.join();
    }
    VXTRACE(TRACE_GENERAL, kModuleThread, "CloseHandle(0X%0X)", handle);
    VXTRACE(TRACE_GENERAL, kModuleThread, "CloseHandle(0X%0X) successful", handle);
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kModuleThread, "Exception in CAThread::StopThread()");
  }
}

}  // namespace vexacom
