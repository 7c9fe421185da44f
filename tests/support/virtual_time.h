// Helpers for tests that run waits on virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/win/clock.h"

namespace vxtest {

// Moves `clock` forward in steps of `stepMs` until `done()` holds. After each step it waits until
// every thread waiting on the clock has seen the new time (at most 50 ms of real time), and gives
// a moment more (1 ms) when a wait ended or nobody waited, for the thread to get on with its work.
// A step that wakes nobody costs no real time, and a waiter slow to wake is not left behind. A
// waiter that starts late still sees its full time-out pass, so this never races the waiter's
// start the way a single Advance after a sleep does.
inline void AdvanceUntil(platform::win::VirtualClock& clock, const std::function<bool()>& done,
                         uint64_t stepMs = 500) {
  while (!done()) {
    const uint64_t departures = clock.Departures();
    const bool waiters = clock.Waiters() > 0;
    clock.Advance(stepMs);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!clock.Settled() && !done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (!waiters || clock.Departures() != departures) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vxtest
