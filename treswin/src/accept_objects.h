// The two named objects of the listening side: "TRESNET_ACCEPT_MUTEX", which serialises binding
// and listening, and "TRESNET_ACCEPT_EVENT%05d", the accept event of one port. Both are open to
// processes of the same user only.
#pragma once

#include <cstdint>
#include <memory>

namespace treswin {

// Holds "TRESNET_ACCEPT_MUTEX" from construction until Release or destruction.
class AcceptMutexHold {
 public:
  AcceptMutexHold();
  ~AcceptMutexHold();
  AcceptMutexHold(const AcceptMutexHold&) = delete;
  AcceptMutexHold& operator=(const AcceptMutexHold&) = delete;
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Keeps the accept event of `port` open while an accept loop runs. The loop itself waits on the
// listening socket; a Set of the event by another holder makes the loop try the accept again.
class AcceptEventHold {
 public:
  explicit AcceptEventHold(uint16_t port);
  ~AcceptEventHold();
  AcceptEventHold(const AcceptEventHold&) = delete;
  AcceptEventHold& operator=(const AcceptEventHold&) = delete;
  // True (and consumed) when somebody set the event since the last call.
  bool TakeSignal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace treswin
