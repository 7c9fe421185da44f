/*
 * Implements the queue's lock and data event as two flags under one std::mutex. lockFree_ says
 * whether a guard holds the queue, and hasData_ whether the last unlocker saw items. Waiters sleep
 * on one condition variable until their deadline.
 */
#include "ASyncObj.h"
#include "platform/win/clock.h"

CAQueueSync::CAQueueSync() = default;

CAQueueSync::~CAQueueSync() = default;

int32_t CAQueueSync::WaitFor(uint32_t timeoutMs, bool needData) {
  // The deadline is taken before mu_ is acquired, so time spent waiting for mu_ counts toward
  // timeoutMs.
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return lockFree_ && (!needData || hasData_); };
  if (!ready()) {
    if (timeoutMs == 0) return static_cast<int32_t>(WAIT_TIMEOUT);
    if (!platform::win::CurrentClock().WaitUntil(cv_, lock, deadline, ready))
      return static_cast<int32_t>(WAIT_TIMEOUT);
  }
  lockFree_ = false;
  return 0;
}

int32_t CAQueueSync::Lock(uint32_t timeoutMs) { return WaitFor(timeoutMs, false); }

int32_t CAQueueSync::WaitLockAndData(uint32_t timeoutMs) { return WaitFor(timeoutMs, true); }

int32_t CAQueueSync::Unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    lockFree_ = true;
  }
  cv_.notify_all();
  return 0;
}

int32_t CAQueueSync::SetEmpty(bool isEmpty) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (hasData_ == !isEmpty) return 0;
    hasData_ = !isEmpty;
  }
  cv_.notify_all();
  return 0;
}
