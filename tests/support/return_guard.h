// Guards a call that must return of itself, without timing it: when Done() has not come within
// `ms` of real time (far more than the call needs), the test fails with `what` and `unblock` runs,
// so that the call can end and the test with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vxtest {

class ReturnGuard {
 public:
  ReturnGuard(std::string what, uint32_t ms, std::function<void()> unblock)
      : thread_([this, what = std::move(what), ms, unblock = std::move(unblock)] {
          {
            std::unique_lock<std::mutex> lk(mu_);
            if (cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return done_; })) return;
            fired_ = true;
          }
          ADD_FAILURE() << what << " had not returned after " << ms << " ms";
          unblock();
        }) {}
  ~ReturnGuard() { Done(); }
  ReturnGuard(const ReturnGuard&) = delete;
  ReturnGuard& operator=(const ReturnGuard&) = delete;

  // The guarded call returned: true when it did so of itself, before the guard gave up on it.
  bool Done() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return !fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace vxtest
