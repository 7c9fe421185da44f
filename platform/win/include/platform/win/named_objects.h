// Machine-wide named objects shared between processes of the same user: events, mutexes and
// single-instance locks. Names are cleaned of "Global\" / "Local\" prefixes and backslashes, so the
// Windows spelling of a name can be passed as it stands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::win {

// A named event. Create-or-open: a second creator gets the existing object and its reset and
// initial-state arguments are ignored (as on Windows). Any process of the same user may open,
// set, reset and wait on it; other users cannot.
class NamedEvent {
 public:
  static std::unique_ptr<NamedEvent> CreateOrOpen(std::string_view name, bool manualReset,
                                                  bool initialState, bool* existed = nullptr);
  // Opens an existing event; null when there is none of that name.
  static std::unique_ptr<NamedEvent> Open(std::string_view name);
  virtual ~NamedEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED; the time-out runs on the replaceable clock.
  virtual uint32_t Wait(uint32_t timeoutMs) = 0;
  virtual const std::string& Name() const = 0;
};

// Sets the named event `name` if it exists (operators' tool and tests). False when absent.
bool SetNamedEventByName(std::string_view name);

// A named mutex: owner-bound and recursive like a Win32 mutex. When its holder dies, the next
// Lock returns WAIT_ABANDONED (0x80) and owns it.
class NamedMutex {
 public:
  static std::unique_ptr<NamedMutex> CreateOrOpen(std::string_view name, bool* existed = nullptr);
  virtual ~NamedMutex() = default;
  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED.
  virtual uint32_t Lock(uint32_t timeoutMs) = 0;
  // False (and no effect) when the calling thread does not own it.
  virtual bool Unlock() = 0;
};

// "Already running" check: holds an exclusive lock on a lock file in the runtime directory for
// as long as the object lives. Null when another process holds it.
class InstanceLock {
 public:
  static std::unique_ptr<InstanceLock> TryAcquire(std::string_view name);
  virtual ~InstanceLock() = default;
};

}  // namespace platform::win
