// Apartments: entering and leaving them, the inbound call queue of a single-threaded apartment,
// running its calls, and the waits that keep running them.
#include "platform/com/apartment.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "apartment_internal.h"
#include "platform/win/clock.h"
#include "platform/win/win32.h"

namespace platform::com {
namespace detail {
namespace {

void Complete(const std::shared_ptr<InboundCall>& call, HRESULT hr) {
  std::shared_ptr<Apartment> waiter;
  {
    std::lock_guard<std::mutex> g(call->mu);
    call->hr = hr;
    call->done = true;
    waiter = call->waiter;
    call->cv.notify_all();
  }
  if (waiter) {
    std::lock_guard<std::mutex> g(waiter->mu);
    waiter->Wake();
  }
}

struct ThreadState {
  int count = 0;
  bool sta = false;
  std::shared_ptr<Apartment> apartment;  // single-threaded apartments only

  ~ThreadState();
};

thread_local ThreadState t_state;
// The threads that wait for the inbound calls this thread is running now.
thread_local std::vector<DWORD> t_waiting;
// The condition of the calls this thread makes (CallCondition).
thread_local const std::function<bool()>* t_wanted = nullptr;

// Ends a single-threaded apartment on its own thread: pending calls fail, stubs are released.
void Teardown(const std::shared_ptr<Apartment>& apt) {
  std::deque<std::shared_ptr<InboundCall>> pending;
  std::vector<std::unique_ptr<Stub>> stubs;
  {
    std::lock_guard<std::mutex> g(apt->mu);
    apt->alive = false;
    pending.swap(apt->queue);
    stubs.swap(apt->stubs);
  }
  for (auto& call : pending) {
    if (call->cleanup) {
      call->run();
      Complete(call, S_OK);
    } else {
      Complete(call, RPC_E_DISCONNECTED);
    }
  }
  stubs.clear();
}

ThreadState::~ThreadState() {
  if (apartment) Teardown(apartment);
}

HRESULT Post(const std::shared_ptr<Apartment>& home, const std::shared_ptr<InboundCall>& call) {
  std::lock_guard<std::mutex> g(home->mu);
  if (!home->alive) return RPC_E_DISCONNECTED;
  home->queue.push_back(call);
  home->Wake();
  return S_OK;
}

bool HasQueued(Apartment& apt) {
  std::lock_guard<std::mutex> g(apt.mu);
  return !apt.queue.empty();
}

}  // namespace

std::shared_ptr<Apartment> CurrentSta() {
  return t_state.count > 0 && t_state.sta ? t_state.apartment : nullptr;
}

HRESULT CallIn(const std::shared_ptr<Apartment>& home, std::function<HRESULT()> fn) {
  auto call = std::make_shared<InboundCall>();
  call->run = std::move(fn);
  const std::shared_ptr<Apartment> mine = CurrentSta();
  call->waiter = mine;
  call->waiting = t_waiting;
  call->waiting.push_back(GetCurrentThreadId());
  call->wanted = t_wanted;  // it lives while the caller waits here
  HRESULT hr = Post(home, call);
  if (FAILED(hr)) return hr;
  auto done = [&] {
    std::lock_guard<std::mutex> g(call->mu);
    return call->done;
  };
  if (mine) {
    while (!done()) {
      PumpPending();
      if (done()) break;
      pollfd p{mine->fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    }
  } else {
    std::unique_lock<std::mutex> lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
  }
  std::lock_guard<std::mutex> g(call->mu);
  return call->hr;
}

}  // namespace detail

using detail::Apartment;
using detail::CurrentSta;
using detail::InboundCall;

bool IsSingleThreadedApartment() { return CurrentSta() != nullptr; }

CallCondition::CallCondition(std::function<bool()> wanted)
    : wanted_(std::move(wanted)), outer_(detail::t_wanted) {
  detail::t_wanted = &wanted_;
}

CallCondition::~CallCondition() { detail::t_wanted = outer_; }

bool IsServingCallFrom(DWORD threadId) {
  const std::vector<DWORD>& waiting = detail::t_waiting;
  return std::find(waiting.begin(), waiting.end(), threadId) != waiting.end();
}

bool IsApartmentInitialized() { return detail::t_state.count > 0; }

int ApartmentFd() {
  const std::shared_ptr<Apartment> apt = CurrentSta();
  return apt ? apt->fd : -1;
}

bool PumpPending() {
  const std::shared_ptr<Apartment> apt = CurrentSta();
  if (!apt) return false;
  bool ran = false;
  {
    std::lock_guard<std::mutex> g(apt->mu);
    apt->Drain();
  }
  for (;;) {
    std::shared_ptr<InboundCall> call;
    {
      std::lock_guard<std::mutex> g(apt->mu);
      if (apt->queue.empty()) break;
      call = std::move(apt->queue.front());
      apt->queue.pop_front();
    }
    // The call runs for its caller: the threads that wait for it are its caller's, the calls it
    // makes are under no condition of this thread's.
    const size_t outer = detail::t_waiting.size();
    detail::t_waiting.insert(detail::t_waiting.end(), call->waiting.begin(), call->waiting.end());
    const std::function<bool()>* wanted = std::exchange(detail::t_wanted, nullptr);
    HRESULT hr;
    try {
      hr = call->wanted == nullptr || (*call->wanted)() ? call->run() : RPC_E_CALL_CANCELED;
    } catch (...) {
      hr = E_FAIL;
    }
    detail::t_wanted = wanted;
    detail::t_waiting.resize(outer);
    detail::Complete(call, hr);
    ran = true;
  }
  return ran;
}

bool WaitPumpingUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
                      const std::function<bool()>& done) {
  using platform::win::CurrentClock;
  const std::shared_ptr<Apartment> apt = CurrentSta();
  if (!apt) return CurrentClock().WaitUntil(cv, lock, deadlineMs, done);
  // A queued call tells `cv` (see Apartment::Wake); a notify that slips in between a look at the
  // queue and the wait is caught up with after one slice.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  struct Sleeper {
    Apartment& apt;
    std::condition_variable* previous;
    Sleeper(Apartment& a, std::condition_variable* cv) : apt(a) {
      std::lock_guard<std::mutex> g(apt.mu);
      previous = apt.sleeper;
      apt.sleeper = cv;
    }
    ~Sleeper() {
      std::lock_guard<std::mutex> g(apt.mu);
      apt.sleeper = previous;
    }
  };
  for (;;) {
    if (done()) return true;
    if (detail::HasQueued(*apt)) {
      // The calls run without the caller's lock, as they would from a message loop.
      lock.unlock();
      try {
        PumpPending();
      } catch (...) {
        lock.lock();
        throw;
      }
      lock.lock();
      continue;
    }
    const uint64_t now = CurrentClock().NowMs();
    if (deadlineMs != platform::win::kNoDeadline && now >= deadlineMs) return done();
    Sleeper sleeping(*apt, &cv);  // (re-entered pumps set their own and put this one back)
    if (detail::HasQueued(*apt)) continue;
    auto slice = kSlice;
    if (deadlineMs != platform::win::kNoDeadline && platform::win::IsRealClock(CurrentClock()))
      slice = std::min<std::chrono::milliseconds>(slice, std::chrono::milliseconds(deadlineMs - now));
    cv.wait_for(lock, slice);
  }
}

}  // namespace platform::com

using namespace platform::com;

HRESULT CoInitializeEx(void*, DWORD coinit) {
  auto& state = detail::t_state;
  const bool sta = (coinit & COINIT_APARTMENTTHREADED) != 0;
  if (state.count > 0) {
    if (state.sta != sta) return RPC_E_CHANGED_MODE;
    ++state.count;
    return S_FALSE;
  }
  if (sta) {
    auto apt = std::make_shared<Apartment>();
    if (apt->fd < 0) return E_OUTOFMEMORY;
    state.apartment = std::move(apt);
  }
  state.sta = sta;
  state.count = 1;
  return S_OK;
}

void CoUninitialize() {
  auto& state = detail::t_state;
  if (state.count == 0) return;
  if (--state.count > 0) return;
  if (state.apartment) {
    const std::shared_ptr<Apartment> apt = std::move(state.apartment);
    detail::Teardown(apt);
  }
  state.sta = false;
}
