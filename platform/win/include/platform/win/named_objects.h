// Machine-wide named objects shared between processes of the same user: events, mutexes and
// single-instance locks. Names are cleaned of "Global\" / "Local\" prefixes and backslashes, so the
// Windows spelling of a name can be passed as it stands.
//
// Events and mutexes live in POSIX shared memory (mode 0600, the name carries the user id, so users
// never meet) guarded by a robust process-shared mutex; event waiters sleep on a futex word. A
// process killed at any point (waiting on an event, setting it, holding a mutex) leaves the object
// usable by the others. An object lives while a process has it open:
// each process using it is listed inside the object, the last one to close it removes it, and
// processes that died are struck off the list when next looked at, so a crash never leaves a stale
// object behind for the next creator; an object of another layout (left by an earlier build) is
// replaced by the next creator. Within one process all handles of a name share one mapping.
// Events and mutexes have separate name spaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win/event.h"

namespace platform::win {

// The name without a leading "Global\" or "Local\" and without backslashes.
std::string CleanObjectName(std::string_view name);
// The POSIX shared-memory names behind a named event and a named mutex (tests, diagnostics).
std::string NamedEventShmName(std::string_view name);
std::string NamedMutexShmName(std::string_view name);

// A named event. Create-or-open: a second creator gets the existing object and its reset and
// initial-state arguments are ignored (as on Windows). Any process of the same user may open,
// set, reset and wait on it; other users cannot.
//
// Auto-reset: each Set releases one waiting thread (of any process), or leaves the event signalled
// for the next wait when nobody waits; Sets while it is signalled coalesce. Manual-reset: Set
// releases every thread waiting at that moment and the event stays signalled until Reset. A named
// event can be mixed with in-process Events in WaitAny.
class NamedEvent : public Waitable {
 public:
  static std::unique_ptr<NamedEvent> CreateOrOpen(std::string_view name, bool manualReset, bool initialState,
                                                  bool* existed = nullptr);
  // Opens an existing event; null when there is none of that name.
  static std::unique_ptr<NamedEvent> Open(std::string_view name);
  ~NamedEvent() override = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED; the time-out runs on the replaceable clock.
  virtual uint32_t Wait(uint32_t timeoutMs) = 0;
  virtual const std::string& Name() const = 0;
  // Threads of all processes blocked in Wait on it now (diagnostics and tests).
  virtual uint32_t WaitingCount() = 0;
};

// Sets the named event `name` if it exists (operators' tool and tests). False when absent.
bool SetNamedEventByName(std::string_view name);

// A named mutex: owner-bound and recursive like a Win32 mutex. When its holder dies, the next
// Lock returns WAIT_ABANDONED (0x80) and owns it. Destroying the object releases what the calling
// thread holds of it.
class NamedMutex {
 public:
  static std::unique_ptr<NamedMutex> CreateOrOpen(std::string_view name, bool* existed = nullptr);
  virtual ~NamedMutex() = default;
  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED.
  virtual uint32_t Lock(uint32_t timeoutMs) = 0;
  // False (and no effect) when the calling thread does not own it.
  virtual bool Unlock() = 0;
  // Threads of all processes blocked in Lock on it now (diagnostics and tests).
  virtual uint32_t WaitingCount() = 0;
};

// "Already running" check: holds an exclusive lock on a lock file in the runtime directory
// (paths.h, RuntimeDirectory) for as long as the object lives. Null when another process (or another
// InstanceLock of this process) holds it, or when the lock file cannot be made.
class InstanceLock {
 public:
  static std::unique_ptr<InstanceLock> TryAcquire(std::string_view name);
  virtual ~InstanceLock() = default;
};

}  // namespace platform::win
