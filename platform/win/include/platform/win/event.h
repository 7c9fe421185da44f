// In-process events with Win32 semantics: auto-reset (one waiter consumes each Set, several Sets
// before a wait coalesce into one wake) and manual-reset (stays set until Reset, wakes everybody).
// Every time-out goes through the replaceable clock.
//
// Waitable is what WaitAny can wait on besides plain Events: named events shared between
// processes (named_objects.h) derive from it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::win {

class Waitable {
 public:
  virtual ~Waitable() = default;
  // Takes the signal when the object is signalled (an auto-reset object becomes unsignalled).
  // Never blocks.
  virtual bool TryConsume() = 0;
  // Blocks for up to `realMs` milliseconds of real time, or less once the object may have become
  // signalled. Consumes nothing.
  virtual void WaitForSignal(uint32_t realMs) = 0;
};

class Event : public Waitable {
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
  // The same up to an absolute time of the process clock (kNoDeadline: for ever; 0: only a
  // look).
  uint32_t WaitUntil(uint64_t deadlineMs);
  // Signalled state without consuming it.
  bool IsSet() const;
  bool IsManualReset() const { return manual_; }

  bool TryConsume() override;
  void WaitForSignal(uint32_t realMs) override;

 private:
  friend uint32_t WaitAnyUntil(Event* const* events, size_t count, uint64_t deadlineMs);
  struct Waiter;
  class Registration;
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
// The same up to an absolute time of the process clock.
uint32_t WaitAnyUntil(Event* const* events, size_t count, uint64_t deadlineMs);

// The same over any waitable objects, for instance in-process Events mixed with named events. When
// every object is an Event this is the call above; otherwise the objects are polled in short slices
// of real time (blocking on the first object that is not an Event in between), so a signal from
// another process is seen at once when that object is the only named one, and within a slice
// otherwise.
uint32_t WaitAny(Waitable* const* objects, size_t count, uint32_t timeoutMs);

}  // namespace platform::win
