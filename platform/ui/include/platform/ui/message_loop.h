// The message loop of a user-interface thread.
//
// One loop per thread, made on that thread and bound to it. Any thread may post to it (window
// messages, closures, quit); only the owner thread pumps. A pass dispatches what is ready when it
// starts: the posted messages and closures queued by then (through the get-message hooks), the
// ready sockets, then every due timer once. Passes nest: a handler may run passes of its own, and
// a timer may tick again inside its own handler once its next period is due.
//
// Timers run on the process clock (platform/win/clock.h) as the code that made the loop sees it:
// the window layer is one shared object for the whole process, so it asks the loop's maker for
// the clock instead of keeping a clock of its own. A timer that fires is rescheduled from the
// moment it fires, so ticks never pile up. Under a VirtualClock, RunFor and RunUntil move the
// virtual time from one due timer to the next, so long timers cost nothing in tests; an idle pass
// with a wait sleeps on the clock (which moves an auto-advancing virtual clock at once).
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ui/types.h"
#include "platform/win/clock.h"

namespace platform::ui {

class Network;
class Window;

struct Msg {
  HWND hwnd = nullptr;
  uint32_t message = WM_NULL;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// The queue that other threads post into; it outlives the loop so that a late post fails
// cleanly instead of touching a loop that is gone.
class LoopQueue {
 public:
  LoopQueue();
  ~LoopQueue();
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // False once the loop has ended.
  bool PostMessage(const Msg& msg);
  bool PostTask(std::function<void()> task);
  void PostQuit(int exitCode);

 private:
  friend class MessageLoop;
  struct Entry {
    uint64_t seq = 0;
    Msg msg;
    std::function<void()> task;  // set for closures
  };
  bool Push(Entry entry);
  void Wake();
  void DrainWake();

  std::mutex mu_;
  std::deque<Entry> entries_;
  uint64_t nextSeq_ = 1;
  bool closed_ = false;
  bool quit_ = false;
  int quitCode_ = 0;
  int wakeFd_ = -1;
};

// How a loop reaches the process clock: functions of the module that made it.
struct ClockAccess {
  win::Clock& (*current)();
  // The clock when it is a virtual one, else null.
  win::VirtualClock* (*virtualClock)();
};

namespace detail {
inline win::VirtualClock* VirtualClockOfCaller() {
  return dynamic_cast<win::VirtualClock*>(&win::CurrentClock());
}
}  // namespace detail

class MessageLoop {
 public:
  // Binds a new loop to the calling thread; a thread has at most one (std::logic_error).
  explicit MessageLoop(ClockAccess clock = {&win::CurrentClock, &detail::VirtualClockOfCaller});
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop of the calling thread, or nullptr.
  static MessageLoop* Current();
  bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }
  std::thread::id OwnerThread() const { return owner_; }

  // --- Any thread ---------------------------------------------------------------------------
  bool Post(HWND hwnd, uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
  bool PostTask(std::function<void()> task);
  void PostQuit(int exitCode = 0);
  // For threads that may outlive the loop.
  std::shared_ptr<LoopQueue> Queue() const { return queue_; }

  // --- Owner thread -------------------------------------------------------------------------
  // One pass; true when something was dispatched. With nothing ready and idleWaitMs > 0 it waits
  // (on the clock) up to that long, or until the next timer is due, for something to arrive, and
  // dispatches what did.
  bool Pass(uint32_t idleWaitMs = 0);
  // Passes until one dispatches nothing (at most maxPasses; false when that limit ended it).
  bool PumpUntilIdle(size_t maxPasses = 100000);
  // Runs for `ms` of clock time, firing the timers that fall due meanwhile.
  void RunFor(uint64_t ms);
  // Runs until done() holds (true) or `limitMs` of clock time have passed (false).
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs);
  // Runs until PostQuit; returns its code.
  int Run();
  bool QuitPosted() const;

  // Window timers post WM_TIMER(id) to the window; setting an existing (window, id) restarts it.
  // The period is at least 10 ms. Return the id, 0 on failure.
  UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, uint32_t periodMs);
  bool KillTimer(HWND hwnd, UINT_PTR id);
  void KillWindowTimers(HWND hwnd);
  // Closure timers: `tick` runs every period until stopped. Returns a non-zero id.
  uint32_t StartTimer(uint32_t periodMs, std::function<void()> tick);
  bool StopTimer(uint32_t timerId);
  size_t TimerCount() const { return timers_.size(); }
  // When the next timer falls due, if any.
  std::optional<uint64_t> NextTimerDue() const;

  // Get-message hooks see every posted window message (and WM_TIMER) as it is taken from the
  // queue, newest hook first, and may change it (WM_NULL makes it do nothing).
  using GetMessageHook = std::function<void(Msg&)>;
  uint32_t AddGetMessageHook(GetMessageHook hook);
  void RemoveGetMessageHook(uint32_t hookId);

  // Descriptors polled by every pass; `ready` gets the poll revents.
  uint32_t WatchFd(int fd, short events, std::function<void(short ready)> ready);
  void SetWatchEvents(uint32_t watchId, short events);
  void Unwatch(uint32_t watchId);

  // The network the thread's socket controls use (nullptr: the real one).
  Network* network() const { return network_; }
  void SetNetwork(Network* network) { network_ = network; }

  // Window state kept per thread.
  HWND focus() const { return focus_; }
  void set_focus(HWND h) { focus_ = h; }
  Point cursor() const { return cursor_; }
  void set_cursor(Point p) { cursor_ = p; }

  // Dispatch bookkeeping for window code: objects handed here are deleted once no dispatch is
  // running any more, so a window may destroy itself (or its parent) from its own handler.
  void DeferDelete(std::unique_ptr<Window> window);
  class DispatchScope {
   public:
    explicit DispatchScope(MessageLoop* loop);
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

   private:
    MessageLoop* loop_;
  };
  // Number of messages, closures, socket events and timer ticks dispatched so far.
  uint64_t DispatchCount() const { return dispatched_; }
  // The process clock as the loop's maker sees it.
  win::Clock& clock() const { return clock_.current(); }
  uint64_t NowMs() const { return clock_.current().NowMs(); }

 private:
  struct Timer {
    HWND hwnd = nullptr;  // null for a closure timer
    UINT_PTR id = 0;
    uint32_t period = 10;
    uint64_t due = 0;
    std::shared_ptr<std::function<void()>> tick;
  };
  struct Watch {
    int fd = -1;
    short events = 0;
    std::shared_ptr<std::function<void(short)>> ready;
  };

  bool DispatchPosted();
  bool DispatchSockets(int timeoutMs);
  bool DispatchTimers();
  void DispatchMessage(Msg msg);
  void IdleWait(uint64_t untilMs);
  // poll() on `fds` for up to `ms` of the clock (a virtual clock is looked at every few ms).
  int PollOnClock(std::vector<pollfd>& fds, uint64_t ms);
  void FlushDeleted();

  std::thread::id owner_;
  ClockAccess clock_;
  std::shared_ptr<LoopQueue> queue_;
  std::map<uint32_t, Timer> timers_;
  uint32_t nextTimerKey_ = 1;
  std::vector<std::pair<uint32_t, GetMessageHook>> hooks_;
  uint32_t nextHookId_ = 1;
  std::map<uint32_t, Watch> watches_;
  uint32_t nextWatchId_ = 1;
  Network* network_ = nullptr;
  HWND focus_ = nullptr;
  Point cursor_;
  int depth_ = 0;
  std::vector<std::unique_ptr<Window>> graveyard_;
  uint64_t dispatched_ = 0;
};

}  // namespace platform::ui
