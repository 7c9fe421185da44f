// poll() with its time-out measured on the process clock.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace platform::win {

// Waits like poll() for at most `timeoutMs` of the process clock (INFINITE waits for ever).
// Returns the number of ready entries, 0 on time-out, -1 on error (errno tells). Under a clock
// other than the real one it looks at the clock every 10 ms of real time.
int PollOnClock(pollfd* fds, size_t count, uint32_t timeoutMs);

// Milliseconds left until `deadline` (from DeadlineAfter): INFINITE for no deadline, 0 once
// passed, never INFINITE for a real deadline.
uint32_t RemainingMs(uint64_t deadline);

}  // namespace platform::win
