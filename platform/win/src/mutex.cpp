/*
 * Implements a recursive Win32-style mutex whose state sits in a shared State block guarded by its
 * own std::mutex and condition variable. Lock records the owning thread and depth, waiting on the
 * current clock until the deadline. Unlock counts the depth down and wakes waiters at zero. Each
 * thread keeps weak references to the mutexes it took; at thread exit, any it still owns are freed
 * and marked abandoned, so the next Lock returns WAIT_ABANDONED.
 */
#include "platform/win/mutex.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/win32.h"

namespace platform::win {

struct Mutex::State {
  std::mutex mu;
  std::condition_variable cv;
  DWORD owner = 0;
  uint32_t depth = 0;
  bool abandoned = false;
};

namespace {

// The mutexes a thread owns; when the thread ends, each one still owned becomes abandoned.
struct OwnedMutexes {
  // Weak references let a destroyed Mutex free its State even while it is listed here.
  std::vector<std::weak_ptr<Mutex::State>> owned;
  ~OwnedMutexes() {
    const DWORD me = GetCurrentThreadId();
    for (auto& weak : owned) {
      auto st = weak.lock();
      if (!st) continue;
      {
        std::lock_guard<std::mutex> g(st->mu);
        // An entry may be stale, because the mutex was unlocked or taken since, so ownership is
        // rechecked under the lock.
        if (st->owner != me) continue;
        st->owner = 0;
        st->depth = 0;
        st->abandoned = true;
      }
      st->cv.notify_all();
    }
  }
};

OwnedMutexes& ThreadOwned() {
  thread_local OwnedMutexes owned;
  return owned;
}

void Forget(const std::shared_ptr<Mutex::State>& st) {
  auto& v = ThreadOwned().owned;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const std::weak_ptr<Mutex::State>& w) {
                           auto p = w.lock();
                           // Expired entries are purged at the same time.
                           return !p || p == st;
                         }),
          v.end());
}

}  // namespace

Mutex::Mutex(bool initialOwner) : state_(std::make_shared<State>()) {
  // A fresh State has owner 0, so this Lock(0) always succeeds.
  if (initialOwner) Lock(0);
}

Mutex::~Mutex() {
  if (Owner() == GetCurrentThreadId()) Forget(state_);
}

uint32_t Mutex::Lock(uint32_t timeoutMs) {
  const DWORD me = GetCurrentThreadId();
  const uint64_t deadline = DeadlineAfter(timeoutMs);
  std::unique_lock<std::mutex> lock(state_->mu);
  // Re-entry by the owner neither waits nor adds a second list entry.
  if (state_->owner == me) {
    ++state_->depth;
    return WAIT_OBJECT_0;
  }
  auto free = [&] { return state_->owner == 0; };
  if (!free()) {
    if (timeoutMs == 0) return WAIT_TIMEOUT;
    // A false result from WaitUntil means the deadline passed with the mutex still owned.
    if (!CurrentClock().WaitUntil(state_->cv, lock, deadline, free)) return WAIT_TIMEOUT;
  }
  state_->owner = me;
  state_->depth = 1;
  const bool wasAbandoned = state_->abandoned;
  state_->abandoned = false;
  lock.unlock();
  // Only a first acquisition is listed, and Unlock's Forget removes it again at depth zero.
  ThreadOwned().owned.push_back(state_);
  return wasAbandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

bool Mutex::Unlock() {
  const DWORD me = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // A non-owner's Unlock changes nothing and returns false.
    if (state_->owner != me || state_->depth == 0) return false;
    if (--state_->depth > 0) return true;
    state_->owner = 0;
  }
  state_->cv.notify_all();
  Forget(state_);
  return true;
}

DWORD Mutex::Owner() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->owner;
}

}  // namespace platform::win
