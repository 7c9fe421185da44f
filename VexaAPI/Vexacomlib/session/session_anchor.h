// A weak reference to a session for objects that may outlive it (events a client keeps past
// Dispose). The session detaches its anchor when it is disposed; an object holding the anchor
// then finds no session instead of a dangling pointer.
#pragma once

#include <mutex>

namespace vexacom {

class CASession;

class SessionAnchor {
 public:
  explicit SessionAnchor(CASession* session) : session_(session) {}
  SessionAnchor(const SessionAnchor&) = delete;
  SessionAnchor& operator=(const SessionAnchor&) = delete;

  // Waits for a running With() and forgets the session.
  void Detach() {
    std::lock_guard<std::mutex> g(mu_);
    session_ = nullptr;
  }
  // Runs f(session) while the session is there, holding the anchor so that it cannot go
  // meanwhile; false when it is gone.
  template <class F>
  bool With(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    if (session_ == nullptr) return false;
    f(*session_);
    return true;
  }

 private:
  std::mutex mu_;
  CASession* session_;
};

}  // namespace vexacom
