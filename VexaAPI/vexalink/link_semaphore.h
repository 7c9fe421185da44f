// A counting semaphore with a maximum count, as the link's queues use it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vexacom {

class CLinkSemaphore {
 public:
  explicit CLinkSemaphore(int32_t maximum) : max_(maximum) {}
  // Adds n counts; false (and no change) when that would pass the maximum.
  bool Release(int32_t n);
  // Takes one count without waiting.
  bool TryTake();
  // Takes one count, waiting up to timeoutMs on the process clock. WAIT_OBJECT_0 or WAIT_TIMEOUT.
  uint32_t Wait(uint32_t timeoutMs);
  int32_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int32_t count_ = 0;
  const int32_t max_;
};

}  // namespace vexacom
