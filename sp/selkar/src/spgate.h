// A gate in front of an object that other threads use while it may go away: users pass it for
// the length of one use, and shutting the gate waits until every use under way has ended. A
// thread that is itself inside when it shuts the gate does not wait for itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SpGate {
 public:
  SpGate() = default;
  SpGate(const SpGate&) = delete;
  SpGate& operator=(const SpGate&) = delete;

  // Lets users in.
  void Open();
  // Lets no new user in; uses under way go on.
  void Shut();
  // Waits until every use under way on other threads has ended.
  void WaitDrained();
  // Shut, then WaitDrained.
  void Close();

  // True (and the caller must Leave) when the gate was open.
  bool Enter();
  void Leave();

 private:
  void Drop();
  int32_t& HeldHere();

  std::atomic<bool> open_{false};
  std::atomic<int32_t> inside_{0};
  std::atomic<int32_t> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// One pass through a gate.
class SpGatePass {
 public:
  explicit SpGatePass(SpGate& gate) : gate_(gate), in_(gate.Enter()) {}
  ~SpGatePass() {
    if (in_) gate_.Leave();
  }
  SpGatePass(const SpGatePass&) = delete;
  SpGatePass& operator=(const SpGatePass&) = delete;
  explicit operator bool() const { return in_; }

 private:
  SpGate& gate_;
  bool in_;
};
