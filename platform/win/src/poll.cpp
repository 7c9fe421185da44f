#include "platform/win/poll.h"

#include <cerrno>

#include "platform/win/clock.h"
#include "platform/win/types.h"

namespace platform::win {

int PollOnClock(pollfd* fds, size_t count, uint32_t timeoutMs) {
  return PollUntil(fds, count, DeadlineAfter(timeoutMs));
}

int PollUntil(pollfd* fds, size_t count, uint64_t deadline) {
  Clock& clock = CurrentClock();
  const bool realClock = IsRealClock(clock);
  for (;;) {
    int wait = -1;
    if (deadline != kNoDeadline) {
      const uint64_t now = clock.NowMs();
      const uint64_t left = deadline > now ? deadline - now : 0;
      wait = static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
    }
    // Another clock moves on its own: look at it often.
    if (!realClock && (wait < 0 || wait > 10)) wait = 10;
    for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
    const int n = ::poll(fds, count, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n > 0) return n;
    if (deadline != kNoDeadline && clock.NowMs() >= deadline) return 0;
  }
}

uint32_t RemainingMs(uint64_t deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  const uint64_t now = CurrentClock().NowMs();
  if (deadline <= now) return 0;
  const uint64_t left = deadline - now;
  return left >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(left);
}

}  // namespace platform::win
