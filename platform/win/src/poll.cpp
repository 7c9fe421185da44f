#include "platform/win/poll.h"

#include <cerrno>
#include <optional>

#include "platform/win/clock.h"
#include "platform/win/types.h"

namespace platform::win {

int PollOnClock(pollfd* fds, size_t count, uint32_t timeoutMs) {
  return PollUntil(fds, count, DeadlineAfter(timeoutMs));
}

int PollUntil(pollfd* fds, size_t count, uint64_t deadline) {
  auto once = [&](int wait) {
    for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
    return ::poll(fds, count, wait);
  };
  if (deadline == kNoDeadline) {
    for (;;) {
      const int n = once(-1);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  Clock& clock = CurrentClock();
  const bool realClock = IsRealClock(clock);
  // Under a test's clock the wait counts among the clock's waiters, so that the test can tell
  // when it has seen the time (and step it only then).
  auto* virtualClock = dynamic_cast<VirtualClock*>(&clock);
  std::optional<VirtualClock::OtherWait> waiter;
  if (virtualClock != nullptr) waiter.emplace(*virtualClock);
  for (;;) {
    uint64_t left;
    if (waiter) {
      left = waiter->Look(deadline);
    } else {
      const uint64_t now = clock.NowMs();
      left = deadline > now ? deadline - now : 0;
    }
    int wait = static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
    // Another clock moves only when its owner says: look at it often.
    if (!realClock && wait > 10) wait = 10;
    const int n = once(wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n > 0 || left == 0) return n;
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
