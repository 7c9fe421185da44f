// What the apartments share with the proxy and the marshaling streams: a single-threaded
// apartment's inbound queue and the posting of calls to it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"

namespace platform::com::detail {

struct Apartment;

// A call posted to a single-threaded apartment.
struct InboundCall {
  std::function<HRESULT()> run;
  bool cleanup = false;  // a release: run even when the apartment ends
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  HRESULT hr = S_OK;
  std::shared_ptr<Apartment> waiter;              // the caller's apartment, woken when the call completes
  std::vector<DWORD> waiting;                     // the caller's thread and the threads that wait for it
  const std::function<bool()>* wanted = nullptr;  // the caller's CallCondition, if any
};

// An object a proxy reaches; owned by its apartment and released on its thread.
struct Stub {
  ComPtr<IUnknown> object;
  ComPtr<IDispatch> dispatch;
};

struct Apartment {
  std::thread::id owner = std::this_thread::get_id();
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::mutex mu;
  bool alive = true;
  std::deque<std::shared_ptr<InboundCall>> queue;
  std::vector<std::unique_ptr<Stub>> stubs;
  // The condition the owner thread waits on in WaitPumpingUntil, told of every queued call.
  std::condition_variable* sleeper = nullptr;

  ~Apartment() {
    if (fd >= 0) ::close(fd);
  }
  // With mu held.
  void Wake() {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    if (sleeper != nullptr) sleeper->notify_all();
  }
  void Drain() {
    uint64_t n = 0;
    if (fd >= 0) (void)!::read(fd, &n, sizeof n);
  }
};

// The calling thread's single-threaded apartment; null on other threads.
std::shared_ptr<Apartment> CurrentSta();
// Runs `fn` on `home`'s thread and waits for it, pumping the caller's own apartment meanwhile.
// RPC_E_DISCONNECTED when `home` has ended.
HRESULT CallIn(const std::shared_ptr<Apartment>& home, std::function<HRESULT()> fn);

}  // namespace platform::com::detail
