// The multimedia timer: one thread per timer, waiting on the project clock.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio/mmsystem.h"
#include "platform/win/clock.h"

namespace {

struct Timer {
  UINT id = 0;
  UINT delayMs = 0;
  bool periodic = false;
  LPTIMECALLBACK callback = nullptr;
  DWORD_PTR user = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool killed = false;
  std::thread thread;
};

// Never destroyed: timer threads may still run while the process exits.
std::mutex& TimersMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<UINT, std::shared_ptr<Timer>>& Timers() {
  static auto* timers = new std::map<UINT, std::shared_ptr<Timer>>;
  return *timers;
}
std::atomic<UINT> g_nextId{1};

// `due` is taken when the timer is set, so a thread that starts late still ticks on time.
void Run(std::shared_ptr<Timer> t, uint64_t due) {
  auto& clock = platform::win::CurrentClock();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(t->mu);
      if (clock.WaitUntil(t->cv, lock, due, [&] { return t->killed; })) return;
    }
    t->callback(t->id, 0, t->user, 0, 0);
    if (!t->periodic) break;
    {
      // Killed from its own callback: the clock may be gone by now.
      std::lock_guard<std::mutex> lock(t->mu);
      if (t->killed) return;
    }
    // A late tick is not repeated: the next one is one period after the due time, or now.
    due += t->delayMs;
    const uint64_t now = clock.NowMs();
    if (due < now) due = now;
  }
  // A one-shot timer is gone once it has fired, unless timeKillEvent is already joining it.
  std::lock_guard<std::mutex> lock(TimersMu());
  auto it = Timers().find(t->id);
  if (it != Timers().end() && it->second == t) {
    t->thread.detach();
    Timers().erase(it);
  }
}

}  // namespace

UINT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
  (void)resolutionMs;
  if (callback == nullptr || delayMs == 0 || (flags & ~TIME_PERIODIC) != 0) return 0;
  auto t = std::make_shared<Timer>();
  UINT id = g_nextId.fetch_add(1);
  if (id == 0) id = g_nextId.fetch_add(1);
  t->id = id;
  t->delayMs = delayMs;
  t->periodic = (flags & TIME_PERIODIC) != 0;
  t->callback = callback;
  t->user = user;
  std::lock_guard<std::mutex> lock(TimersMu());
  Timers()[id] = t;
  t->thread = std::thread(&Run, t, platform::win::CurrentClock().NowMs() + delayMs);
  return id;
}

MMRESULT timeKillEvent(UINT timerId) {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lock(TimersMu());
    auto it = Timers().find(timerId);
    if (it == Timers().end()) return MMSYSERR_INVALPARAM;
    t = it->second;
    Timers().erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(t->mu);
    t->killed = true;
    t->cv.notify_all();
  }
  if (t->thread.get_id() == std::this_thread::get_id()) {
    t->thread.detach();  // killed from its own callback: it ends when the callback returns
  } else {
    t->thread.join();
  }
  return TIMERR_NOERROR;
}
