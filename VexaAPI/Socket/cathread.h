// The link client library's own thread class (unrelated to the tool library's class of the same
// name): a body run on a std::thread, a quit event and a stop flag that the body watches.
//
// StopThread never kills the thread. It sets the stop flag and the quit event, calls OnStop so
// that a derived class can wake a blocking call (cancel its socket), and waits at most its
// time-out. When the thread does not end in time, the time-out line is logged; a thread started
// from an object owned by a std::shared_ptr is then detached and keeps its object alive until its
// body returns; any other is left running and attached (HasThread stays true): its body uses the
// object, so the owner must not free the object before a later StopThread has joined it. A derived
// class whose object is not shared-owned stops its thread in its own destructor; the base
// destructor's wait is only a last resort.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/win/event.h"

namespace vexacom {

class CAThread : public std::enable_shared_from_this<CAThread> {
 public:
  CAThread();
  virtual ~CAThread();
  CAThread(const CAThread&) = delete;
  CAThread& operator=(const CAThread&) = delete;

  // 1 when a thread runs afterwards, else 0.
  int BeginThread();
  void StopThread(uint32_t dwTimeout);
  // The first step of StopThread: sets the stop flag and the quit event and calls OnStop, without
  // waiting (for an owner that waits in its own way before it calls StopThread).
  void RequestStop();

  platform::win::Event& QuitEvent() { return quit_; }
  // Set when the body has returned.
  platform::win::Event& Ended() { return ended_; }
  bool StopFlag() const { return stop_.load(); }
  bool HasThread() const { return thread_.joinable(); }
  uint32_t ThreadId() const { return threadId_.load(); }

 protected:
  virtual int InitInstance() { return 1; }
  virtual void ExitInstance() {}
  virtual int Run() = 0;
  // Called by StopThread after the quit event is set: wake whatever the body blocks in.
  virtual void OnStop() {}

 private:
  int ThreadProc();

  platform::win::Event quit_{true, false};
  platform::win::Event ended_{true, false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> threadId_{0};
  std::thread thread_;
  bool owned_ = false;  // the thread holds a reference to this object
};

}  // namespace vexacom
