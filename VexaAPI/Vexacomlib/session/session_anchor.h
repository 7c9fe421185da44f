// A weak reference to a session for objects that may outlive it (events a client keeps past
// Dispose). The session detaches its anchor when it is disposed; an object holding the anchor
// then finds no session instead of a dangling pointer.
#pragma once

#include <mutex>

namespace vexacom {

class CASession;

// The reference a thread of the session holds while it works for it (SessionAnchor::Hold): it
// keeps the session alive, but it is not a client's; it lets go when it goes or is reset.
class SessionThreadRef {
 public:
  SessionThreadRef() = default;
  ~SessionThreadRef() { Reset(); }
  SessionThreadRef(const SessionThreadRef&) = delete;
  SessionThreadRef& operator=(const SessionThreadRef&) = delete;
  void Reset();

 private:
  friend class SessionAnchor;
  CASession* session_ = nullptr;
};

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
  // For a thread that works for the session: the session, held by `ref` until the thread lets
  // go; null (and `ref` empty) once it is disposed or going. After Detach every such thread holds
  // a reference taken before, or none and gets none again.
  CASession* Hold(SessionThreadRef& ref);

 private:
  std::mutex mu_;
  CASession* session_;
};

}  // namespace vexacom
