// The two named objects of the listening side: "TRESNET_ACCEPT_MUTEX", which serialises binding
// and listening, and "TRESNET_ACCEPT_EVENT%05d", the accept event of one port. Both are open to
// processes of the same user only.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::win {
class NamedEvent;
class NamedMutex;
}  // namespace platform::win

namespace treswin {

// Holds "TRESNET_ACCEPT_MUTEX" from a successful Acquire until Release or destruction.
class AcceptMutexHold {
 public:
  AcceptMutexHold();
  ~AcceptMutexHold();
  AcceptMutexHold(const AcceptMutexHold&) = delete;
  AcceptMutexHold& operator=(const AcceptMutexHold&) = delete;
  // False when the mutex could not be had within the time-out (or not opened at all).
  bool Acquire(uint32_t timeoutMs);
  void Release();

 private:
  std::unique_ptr<platform::win::NamedMutex> mutex_;
  bool held_ = false;
};

// Keeps the accept event of `port` open while an accept loop runs. The loop waits on the
// listening socket; a Set of the event by another holder makes it try the accept again.
class AcceptEventHold {
 public:
  explicit AcceptEventHold(uint16_t port);
  ~AcceptEventHold();
  AcceptEventHold(const AcceptEventHold&) = delete;
  AcceptEventHold& operator=(const AcceptEventHold&) = delete;
  // True (and consumed) when somebody set the event since the last call.
  bool TakeSignal();

 private:
  std::unique_ptr<platform::win::NamedEvent> event_;
};

}  // namespace treswin
