/*
 * Tracks users with an atomic inside count and, per thread, a thread-local table of eight
 * gate/count slots, so draining waits only for other threads' uses.
 */
#include "spgate.h"

namespace {

// How often each thread is inside which gate (a thread is inside at most a few at once).
struct HeldEntry {
  const SpGate* gate = nullptr;
  int32_t count = 0;
};
constexpr int kHeldSlots = 8;
thread_local HeldEntry t_held[kHeldSlots];
thread_local int32_t t_untracked = 0;

}  // namespace

int32_t& SpGate::HeldHere() {
  HeldEntry* free = nullptr;
  for (HeldEntry& e : t_held) {
    if (e.gate == this && e.count > 0) return e.count;
    if (free == nullptr && e.count == 0) free = &e;
  }
  // With all eight slots busy, further gates on this thread share this one counter.
  if (free == nullptr) return t_untracked;
  free->gate = this;
  return free->count;
}

void SpGate::Open() { open_.store(true); }

void SpGate::Shut() { open_.store(false); }

bool SpGate::Enter() {
  // Counted before open_ is read, so a concurrent Close either sees this user in inside_ or makes
  // this Enter fail.
  inside_.fetch_add(1);
  if (!open_.load()) {
    Drop();
    return false;
  }
  ++HeldHere();
  return true;
}

void SpGate::Leave() {
  --HeldHere();
  Drop();
}

void SpGate::Drop() {
  inside_.fetch_sub(1);
  if (waiters_.load() > 0) {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  }
}

void SpGate::WaitDrained() {
  const int32_t mine = HeldHere();
  waiters_.fetch_add(1);
  {
    std::unique_lock<std::mutex> g(mu_);
    // A thread holding two passes waits until inside_ falls to 2.
    cv_.wait(g, [&] { return inside_.load() <= mine; });
  }
  waiters_.fetch_sub(1);
}

void SpGate::Close() {
  Shut();
  WaitDrained();
}
