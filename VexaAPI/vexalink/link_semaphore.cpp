/*
 * Counting semaphore built on a mutex and a condition variable, capped at max_: Release adds to
 * the count and wakes waiters, while TryTake and Wait each take one.
 */
#include "link_semaphore.h"

#include "platform/win/clock.h"
#include "platform/win/types.h"

namespace vexacom {

// Zero succeeds and does nothing; a negative amount, or one that would pass max_, fails and leaves
// the count unchanged.
bool CLinkSemaphore::Release(int32_t n) {
  if (n <= 0) return n == 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (static_cast<int64_t>(count_) + n > max_) return false;
    count_ += n;
  }
  cv_.notify_all();
  return true;
}

bool CLinkSemaphore::TryTake() {
  std::lock_guard<std::mutex> g(mu_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

// Returns WAIT_TIMEOUT, taking nothing, if the count stays zero until the deadline.
uint32_t CLinkSemaphore::Wait(uint32_t timeoutMs) {
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  std::unique_lock<std::mutex> g(mu_);
  if (!platform::win::CurrentClock().WaitUntil(cv_, g, deadline, [this] { return count_ > 0; }))
    return WAIT_TIMEOUT;
  --count_;
  return WAIT_OBJECT_0;
}

int32_t CLinkSemaphore::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

}  // namespace vexacom
