#include "platform/win/event.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/win/clock.h"
#include "platform/win/types.h"

namespace platform::win {
namespace {
// One lock for the state of all events keeps multi-object waits simple and atomic; events are
// signalled rarely enough that this is never a point of contention.
std::mutex& EventsMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

struct Event::Waiter {
  std::condition_variable cv;
};

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), signaled_(initialState) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> g(EventsMutex());
  signaled_ = true;
  for (Waiter* w : waiters_) w->cv.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(EventsMutex());
  signaled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> g(EventsMutex());
  return signaled_;
}

uint32_t Event::Wait(uint32_t timeoutMs) {
  Event* self = this;
  return WaitAny(&self, 1, timeoutMs);
}

uint32_t Event::WaitUntil(uint64_t deadlineMs) {
  Event* self = this;
  return WaitAnyUntil(&self, 1, deadlineMs);
}

bool Event::TryConsume() {
  std::lock_guard<std::mutex> g(EventsMutex());
  if (!signaled_) return false;
  if (!manual_) signaled_ = false;
  return true;
}

// Keeps one waiter in the lists of some events for its scope: it leaves them however the wait
// ends (an exception included), so that no Set ever reaches a waiter that is gone. The events'
// lock is held when it is made and when it ends.
class Event::Registration {
 public:
  Registration(Event* const* events, size_t count, Waiter* waiter)
      : events_(events), count_(count), waiter_(waiter) {
    for (size_t i = 0; i < count_; ++i) events_[i]->waiters_.push_back(waiter_);
  }
  ~Registration() {
    for (size_t i = 0; i < count_; ++i) {
      auto& ws = events_[i]->waiters_;
      const auto it = std::find(ws.begin(), ws.end(), waiter_);
      if (it != ws.end()) ws.erase(it);
      // An event with nobody waiting holds no memory: one that is never destroyed (a process-wide
      // lock) leaves nothing behind when its library is unloaded.
      if (ws.empty()) std::vector<Waiter*>().swap(ws);
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Event* const* events_;
  size_t count_;
  Waiter* waiter_;
};

void Event::WaitForSignal(uint32_t realMs) {
  std::unique_lock<std::mutex> lock(EventsMutex());
  if (signaled_) return;
  Waiter waiter;
  Event* self = this;
  Registration registered(&self, 1, &waiter);
  waiter.cv.wait_for(lock, std::chrono::milliseconds(realMs), [&] { return signaled_; });
}

uint32_t WaitAny(Event* const* events, size_t count, uint32_t timeoutMs) {
  if (timeoutMs == 0) return WaitAnyUntil(events, count, 0);
  return WaitAnyUntil(events, count, DeadlineAfter(timeoutMs));
}

uint32_t WaitAnyUntil(Event* const* events, size_t count, uint64_t deadline) {
  if (events == nullptr || count == 0 || count > kMaximumWaitObjects) return WAIT_FAILED;
  for (size_t i = 0; i < count; ++i)
    if (events[i] == nullptr) return WAIT_FAILED;

  std::unique_lock<std::mutex> lock(EventsMutex());
  size_t chosen = count;
  auto ready = [&] {
    for (size_t i = 0; i < count; ++i) {
      if (events[i]->signaled_) {
        chosen = i;
        return true;
      }
    }
    return false;
  };
  if (!ready()) {
    if (deadline == 0) return WAIT_TIMEOUT;
    Event::Waiter waiter;
    {
      Event::Registration registered(events, count, &waiter);
      CurrentClock().WaitUntil(waiter.cv, lock, deadline, ready);
    }
    if (chosen == count) return WAIT_TIMEOUT;
  }
  if (!events[chosen]->manual_) events[chosen]->signaled_ = false;
  return WAIT_OBJECT_0 + static_cast<uint32_t>(chosen);
}

uint32_t WaitAny(Waitable* const* objects, size_t count, uint32_t timeoutMs) {
  if (objects == nullptr || count == 0 || count > kMaximumWaitObjects) return WAIT_FAILED;
  Event* events[kMaximumWaitObjects];
  Waitable* blockOn = nullptr;  // the first object that is not an in-process Event
  for (size_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr) return WAIT_FAILED;
    events[i] = dynamic_cast<Event*>(objects[i]);
    if (events[i] == nullptr && blockOn == nullptr) blockOn = objects[i];
  }
  if (blockOn == nullptr) return WaitAny(events, count, timeoutMs);

  // Real-time slice between two looks at every object; under a virtual clock a short one, so that
  // the deadline is noticed soon after the test advances the clock.
  const bool realTime = IsRealClock(CurrentClock());
  constexpr uint64_t kSliceMs = 10;
  const uint64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    for (size_t i = 0; i < count; ++i)
      if (objects[i]->TryConsume()) return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
    const uint64_t now = CurrentClock().NowMs();
    if (now >= deadline) return WAIT_TIMEOUT;
    const uint64_t slice = realTime ? std::min(kSliceMs, deadline - now) : 1;
    blockOn->WaitForSignal(static_cast<uint32_t>(slice));
  }
}

}  // namespace platform::win
