// In-process events with Win32 semantics: auto-reset (one waiter consumes each Set, several Sets
// before a wait coalesce into one wake) and manual-reset (stays set until Reset, wakes everybody).
// Every time-out goes through the replaceable clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::win {

class Event {
 public:
  Event(bool manualReset, bool initialState);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits up to `timeoutMs` (INFINITE waits for ever). Returns WAIT_OBJECT_0 (0) or WAIT_TIMEOUT
  // (0x102). An auto-reset event is consumed by the wait that returns 0.
  uint32_t Wait(uint32_t timeoutMs);
  // Signalled state without consuming it.
  bool IsSet() const;
  bool IsManualReset() const { return manual_; }

 private:
  friend uint32_t WaitAny(Event* const* events, size_t count, uint32_t timeoutMs);
  struct Waiter;
  const bool manual_;
  bool signaled_;
  std::vector<Waiter*> waiters_;
};

// Maximum number of objects one wait may name.
constexpr size_t kMaximumWaitObjects = 64;

// Waits until any of `events` is signalled. When several are, the lowest index wins and only that
// event is consumed. Returns WAIT_OBJECT_0 + index, WAIT_TIMEOUT, or WAIT_FAILED for a null entry,
// no events or more than kMaximumWaitObjects.
uint32_t WaitAny(Event* const* events, size_t count, uint32_t timeoutMs);

}  // namespace platform::win
