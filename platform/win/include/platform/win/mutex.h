// An unnamed Win32-style mutex: owned by the thread that took it, recursive, and abandoned when
// its owner thread ends without releasing it (the next Lock then returns WAIT_ABANDONED and owns
// it). Time-outs run on the replaceable clock.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win/types.h"

namespace platform::win {

class Mutex {
 public:
  explicit Mutex(bool initialOwner = false);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // WAIT_OBJECT_0, WAIT_ABANDONED (owned now) or WAIT_TIMEOUT.
  uint32_t Lock(uint32_t timeoutMs);
  // False, and no effect, when the calling thread does not own the mutex.
  bool Unlock();
  // Thread id of the owner, 0 when free.
  DWORD Owner() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::win
