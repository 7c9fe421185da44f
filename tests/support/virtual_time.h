// Helpers for tests that run waits on virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/win/clock.h"

namespace vxtest {

// Moves `clock` forward in steps of `stepMs` until `done()` holds, giving the waiting threads a
// moment of real time after each step. A waiter that starts late still sees its full time-out
// pass, so this never races the waiter's start the way a single Advance after a sleep does.
inline void AdvanceUntil(platform::win::VirtualClock& clock, const std::function<bool()>& done,
                         uint64_t stepMs = 500) {
  while (!done()) {
    clock.Advance(stepMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vxtest
