#include "accept_objects.h"

#include <cstdio>
#include <mutex>

#include "platform/win/types.h"

#if TRESWIN_HAVE_NAMED_OBJECTS
#include "platform/win/named_objects.h"
#endif

namespace treswin {

#if TRESWIN_HAVE_NAMED_OBJECTS

struct AcceptMutexHold::Impl {
  std::unique_ptr<platform::win::NamedMutex> mutex;
  bool held = false;
};

AcceptMutexHold::AcceptMutexHold() : impl_(std::make_unique<Impl>()) {
  impl_->mutex = platform::win::NamedMutex::CreateOrOpen("TRESNET_ACCEPT_MUTEX");
  if (impl_->mutex) {
    const uint32_t r = impl_->mutex->Lock(INFINITE);
    impl_->held = (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
  }
}

void AcceptMutexHold::Release() {
  if (impl_->held) impl_->mutex->Unlock();
  impl_->held = false;
  impl_->mutex.reset();
}

AcceptMutexHold::~AcceptMutexHold() { Release(); }

struct AcceptEventHold::Impl {
  std::unique_ptr<platform::win::NamedEvent> event;
};

AcceptEventHold::AcceptEventHold(uint16_t port) : impl_(std::make_unique<Impl>()) {
  char name[40];
  std::snprintf(name, sizeof(name), "TRESNET_ACCEPT_EVENT%05d", static_cast<int>(port));
  impl_->event = platform::win::NamedEvent::CreateOrOpen(name, false, false);
}

AcceptEventHold::~AcceptEventHold() = default;

bool AcceptEventHold::TakeSignal() { return impl_->event && impl_->event->Wait(0) == WAIT_OBJECT_0; }

#else  // Named objects not available in this build: serialise within the process only.

namespace {
std::mutex& LocalAcceptMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

struct AcceptMutexHold::Impl {
  std::unique_lock<std::mutex> lock{LocalAcceptMutex()};
};

AcceptMutexHold::AcceptMutexHold() : impl_(std::make_unique<Impl>()) {}
AcceptMutexHold::~AcceptMutexHold() = default;
void AcceptMutexHold::Release() {
  if (impl_->lock.owns_lock()) impl_->lock.unlock();
}

struct AcceptEventHold::Impl {};
AcceptEventHold::AcceptEventHold(uint16_t) : impl_(std::make_unique<Impl>()) {}
AcceptEventHold::~AcceptEventHold() = default;
bool AcceptEventHold::TakeSignal() { return false; }

#endif

}  // namespace treswin
