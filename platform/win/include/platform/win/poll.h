// poll() with its time-out measured on the process clock.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace platform::win {

// Waits like poll() for at most `timeoutMs` of the process clock (INFINITE waits for ever).
// Returns the number of ready entries, 0 on time-out, -1 on error (errno tells). Under a clock
// other than the real one it looks at the clock every 10 ms of real time; under a VirtualClock it
// counts among the clock's waiters while it waits (VirtualClock::Waiting, Settled).
int PollOnClock(pollfd* fds, size_t count, uint32_t timeoutMs);
// The same up to an absolute time of the process clock (kNoDeadline: for ever). A loop that looks
// at the time and then waits uses this with a deadline counted from that look, so that the time
// moving in between (a virtual clock stepped by a test) ends the wait instead of being missed.
int PollUntil(pollfd* fds, size_t count, uint64_t deadlineMs);

// Milliseconds left until `deadline` (from DeadlineAfter): INFINITE for no deadline, 0 once
// passed, never INFINITE for a real deadline.
uint32_t RemainingMs(uint64_t deadline);

}  // namespace platform::win
