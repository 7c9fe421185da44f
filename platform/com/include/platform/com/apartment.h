// Apartments and moving interface pointers between threads.
//
// A thread enters an apartment with CoInitializeEx (counted: every successful call needs its
// CoUninitialize). COINIT_MULTITHREADED joins the process's one multithreaded apartment;
// COINIT_APARTMENTTHREADED makes the thread a single-threaded apartment with its own queue of
// inbound calls, which run only when the thread pumps (PumpPending, PumpUntil, WaitPumping, or a
// message loop that watches ApartmentFd). A thread that never entered one counts as part of the
// multithreaded apartment where pointers are concerned.
//
// CoMarshalInterThreadInterfaceInStream / CoGetInterfaceAndReleaseStream hand a pointer to another
// thread. The other thread gets the pointer itself when both threads are in the same apartment,
// when the object's apartment is the multithreaded one, or when the object answers IMarshal (it
// aggregates the free-threaded marshaler). An object of another single-threaded apartment is
// reached through a proxy that offers IDispatch only (other interfaces give E_NOINTERFACE): each
// call is posted to the object's thread and the caller waits, pumping its own queue when it is a
// single-threaded apartment itself. Interface pointers among the arguments pass unchanged.
// IsServingCallFrom tells a thread that such a caller waits for it, so that it does not wait for
// that caller in turn. A caller may make its calls depend on a condition (CallCondition) that is
// looked at again when a call's turn comes, since the object's thread may be busy meanwhile.
// When the object's apartment ends, its pending and later calls fail with RPC_E_DISCONNECTED and
// the objects the proxies held are released on its thread.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "platform/win/poll.h"
#include "platform/win/win32.h"

// S_OK for the first entry, S_FALSE for a nested one of the same kind, RPC_E_CHANGED_MODE (not
// counted) for the other kind.
VXCOM_API HRESULT CoInitializeEx(void* reserved, DWORD coinit);
inline HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
// Leaves the apartment entered last; the last call ends a single-threaded apartment.
VXCOM_API void CoUninitialize();

// Holds a pointer to `object` for another thread; the stream is released by
// CoGetInterfaceAndReleaseStream (or by Release when it is never used).
VXCOM_API HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, IStream** stream);
// Releases the stream in every case.
VXCOM_API HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID iid, void** object);

// An inner object for aggregation by `outer` that answers IMarshal: the outer object is then
// usable from any thread as it is.
VXCOM_API HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);

namespace platform::com {

// True when the calling thread is a single-threaded apartment.
VXCOM_API bool IsSingleThreadedApartment();
// True when the calling thread has entered an apartment.
VXCOM_API bool IsApartmentInitialized();

// Puts the calling thread into an apartment for the scope's life when it is in none (tools may
// call registration without one); a thread already in one is left as it is.
class ApartmentScope {
 public:
  ApartmentScope() : entered_(!IsApartmentInitialized() && SUCCEEDED(CoInitialize(nullptr))) {}
  ~ApartmentScope() {
    if (entered_) CoUninitialize();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  bool entered_;
};
// True when the thread `threadId` (GetCurrentThreadId) waits for a call that the calling thread
// is running, directly or through calls it made into other apartments meanwhile: waiting for that
// thread from here would never end.
VXCOM_API bool IsServingCallFrom(DWORD threadId);
// True when the thread `threadId` goes on only once the calling thread does: it is the calling
// thread, or it waits for a call the calling thread runs (IsServingCallFrom). An object let go of
// from within its own event does not wait for the thread that delivers the event.
inline bool WaitsOnThisThread(DWORD threadId) {
  return threadId == GetCurrentThreadId() || IsServingCallFrom(threadId);
}
// While it lives, each call the constructing thread makes through a proxy into a single-threaded
// apartment (not the calls of inbound calls it runs meanwhile) runs only if `wanted()` holds when
// the call's turn comes on that apartment's thread; otherwise the call returns RPC_E_CALL_CANCELED
// without running. `wanted` runs on the apartment's thread.
class VXCOM_API CallCondition {
 public:
  explicit CallCondition(std::function<bool()> wanted);
  ~CallCondition();
  CallCondition(const CallCondition&) = delete;
  CallCondition& operator=(const CallCondition&) = delete;

 private:
  std::function<bool()> wanted_;
  const std::function<bool()>* outer_;
};
// Runs the inbound calls queued for the calling single-threaded apartment; true when any ran.
VXCOM_API bool PumpPending();
// A descriptor that becomes readable when a call is queued for the calling single-threaded
// apartment (-1 on other threads), for message loops that poll. Reading it is left to PumpPending.
VXCOM_API int ApartmentFd();

// Pumps the calling single-threaded apartment until done() holds (looked at after each call that
// ran, and at least every 10 ms) or `timeoutMs` of the process clock passed. Returns done(). On
// other threads there is nothing to pump: it returns done() at once.
inline bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  const int fd = ApartmentFd();
  if (fd < 0) return done();
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  for (;;) {
    PumpPending();
    if (done()) return true;
    const uint32_t left = platform::win::RemainingMs(deadline);
    if (left == 0) return done();
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left < 10 ? left : 10));
  }
}

// Waits on `cv` (with `lock` held) until done() holds or the process clock reaches `deadlineMs`
// (platform::win::kNoDeadline: for ever), like platform::win::Clock::WaitUntil, running the calling
// single-threaded apartment's inbound calls meanwhile, with `lock` released while they run.
// Returns done(). A queued call runs at once; done() is looked at again whenever `cv` is notified
// and at least every few milliseconds. On other threads this is the clock's wait. A library wait
// that a client thread may sit in while the library calls that client's objects waits this way.
VXCOM_API bool WaitPumpingUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                uint64_t deadlineMs, const std::function<bool()>& done);

// Waits like platform::win::WaitAny for one of `events`, running the calling single-threaded
// apartment's inbound calls meanwhile. Returns WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED.
// An event is noticed within a few milliseconds, a queued call at once.
inline uint32_t WaitPumping(platform::win::Event* const* events, size_t count, uint32_t timeoutMs) {
  // The apartment's queue as a waitable object: signalled while the descriptor is readable.
  class QueueWaitable final : public platform::win::Waitable {
   public:
    explicit QueueWaitable(int fd) : fd_(fd) {}
    bool TryConsume() override {
      pollfd p{fd_, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    void WaitForSignal(uint32_t realMs) override {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(realMs));
    }

   private:
    int fd_;
  };
  const int fd = ApartmentFd();
  if (fd < 0) return platform::win::WaitAny(events, count, timeoutMs);
  if (events == nullptr || count == 0 || count >= platform::win::kMaximumWaitObjects) return WAIT_FAILED;
  QueueWaitable queue(fd);
  platform::win::Waitable* objects[platform::win::kMaximumWaitObjects];
  for (size_t i = 0; i < count; ++i) objects[i] = events[i];
  objects[count] = &queue;
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  for (;;) {
    PumpPending();
    const uint32_t r = platform::win::WaitAny(objects, count + 1, platform::win::RemainingMs(deadline));
    if (r != WAIT_OBJECT_0 + count) return r;
  }
}

// Holds the free-threaded marshaler of an object that aggregates it:
//   HRESULT FinalConstruct() { return marshaler_.Create(GetUnknown()); }
//   HRESULT QueryExtra(REFIID iid, void** out) { return marshaler_.Query(iid, out); }
//   void FinalRelease() { marshaler_.Reset(); }
class FreeThreadedMarshaler {
 public:
  HRESULT Create(IUnknown* outer) {
    inner_.Reset();
    return CoCreateFreeThreadedMarshaler(outer, inner_.GetAddressOf());
  }
  HRESULT Query(REFIID iid, void** out) {
    if (iid != IID_IMarshal || !inner_) return E_NOINTERFACE;
    return inner_->QueryInterface(iid, out);
  }
  void Reset() { inner_.Reset(); }

 private:
  ComPtr<IUnknown> inner_;
};

}  // namespace platform::com
