/*
 * Wraps the platform's named mutex and named event for the listening side. Acquire opens the mutex
 * and waits up to the time-out, Release unlocks only what was taken, and the event hold tests its
 * signal without waiting.
 */
#include "accept_objects.h"

#include <cstdio>

#include "platform/win/named_objects.h"
#include "platform/win/types.h"

namespace treswin {

AcceptMutexHold::AcceptMutexHold() = default;

AcceptMutexHold::~AcceptMutexHold() { Release(); }

bool AcceptMutexHold::Acquire(uint32_t timeoutMs) {
  mutex_ = platform::win::NamedMutex::CreateOrOpen("TRESNET_ACCEPT_MUTEX");
  if (!mutex_) return false;
  const uint32_t r = mutex_->Lock(timeoutMs);
  // An abandoned mutex still counts as held, so a holder that ended without unlocking does not
  // shut others out.
  held_ = (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
  return held_;
}

void AcceptMutexHold::Release() {
  if (held_ && mutex_) mutex_->Unlock();
  held_ = false;
  mutex_.reset();
}

AcceptEventHold::AcceptEventHold(uint16_t port) {
  char name[40];
  std::snprintf(name, sizeof(name), "TRESNET_ACCEPT_EVENT%05d", static_cast<int>(port));
  event_ = platform::win::NamedEvent::CreateOrOpen(name, false, false);
}

AcceptEventHold::~AcceptEventHold() = default;

bool AcceptEventHold::TakeSignal() { return event_ && event_->Wait(0) == WAIT_OBJECT_0; }

}  // namespace treswin
