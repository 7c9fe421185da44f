// Thread base of the tool library, the process tick and the time-zone bias of log stamps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ASyncObj.h"
#include "platform/win/types.h"

// Base of every worker thread. A subclass overrides run(); the base starts the thread, catches
// whatever escapes the body, records the end and sets the exit event. There is no stop request:
// a subclass keeps its own run flag, clears it, and then calls WaitForStop. A thread is never
// terminated by force.
//
// The subclass's destructor must stop its thread (and WaitForStop) before its members go away.
// The base destructor waits 1000 ms as a last check and reports a thread still running; it then
// keeps waiting, so that the object is never freed under its own thread. A body may also delete
// its own object (it is reported as a thread still running); the thread then touches the object
// no more.
class CAThread {
 public:
  CAThread();
  explicit CAThread(const char* name);
  CAThread(const char* name, int stopTimeoutMs);
  virtual ~CAThread();
  CAThread(const CAThread&) = delete;
  CAThread& operator=(const CAThread&) = delete;

  // The thread body; the base only prints a reminder.
  virtual void run();

  // Starts the thread. 0, or -1 (with the start-failed line on standard output) when no thread
  // could be started. An object runs one thread at a time: a Start while the previous body still
  // runs fails the same way.
  int32_t Start();
  // Waits up to `timeoutMs` for the body to end; it does not ask it to. 0 when the thread has
  // ended (or never ran), WAIT_TIMEOUT (0x102) after the time-out. Never call it from the thread
  // itself.
  uint32_t WaitForStop(uint32_t timeoutMs);
  // The same up to an absolute time of the process clock (a deadline from DeadlineAfter). A
  // caller that asks the body to end and then waits takes the deadline before it asks, so that
  // the time passing in between (a test's clock moved on meanwhile) is counted.
  uint32_t WaitForStopUntil(uint64_t deadlineMs);
  void SetExitEvent();

  // True from Start until the body has ended.
  bool IsRunning() const { return hThread.load(std::memory_order_acquire); }
  // System id of the thread, 0 until it has started running.
  uint32_t GetTid() const { return tid.load(std::memory_order_acquire); }

 protected:
  // What the thread and its object share; outlives both.
  struct Life;
  static unsigned ThreadProc(CAThread* self, std::shared_ptr<Life> life);

  std::atomic<bool> hThread{false};  // the body is running (set by Start, cleared at its end)
  std::atomic<uint32_t> tid{0};
  CAEvent exitEvent;  // manual reset, unnamed; reset by Start, set when the body has ended

 private:
  // Joins the system thread once its body has ended (never waits for a running body). The
  // event lock is never taken while threadMu_ is held.
  void JoinEnded();

  std::mutex threadMu_;  // guards thread_ and life_
  std::thread thread_;
  std::shared_ptr<Life> life_;  // of the thread last started
};

// The 32-bit millisecond tick count of the process (wraps every 2^32 ms). Compare ticks only by
// their differences.
uint32_t GetTick();

// Seconds to subtract from UTC to get the local time of log stamps (west of UTC is positive;
// daylight saving included).
extern std::atomic<int32_t> g_timeZoneBias;
// Re-reads the system's time-zone settings and stores the current bias in g_timeZoneBias.
void StoreTimeZoneBias();
// The machine's own bias now: seconds west of UTC, daylight saving included when it is in effect.
// Re-reads the system's time-zone settings.
int32_t MachineTimeZoneBias();
void UpdateTimeZoneBias();
