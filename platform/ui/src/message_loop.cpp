/*
 * A per-thread message loop drains three sources on each pass: posted messages and tasks from a
 * mutex-guarded queue that any thread can fill, file descriptors watched with poll, and timers
 * kept in a keyed map. LoopQueue numbers its entries in post order and writes to an eventfd on
 * every post or quit, so an idle wait in poll ends as soon as work arrives. A MessageLoop
 * registers itself as the current loop of the constructing thread. Pass dispatches each source
 * once and, when nothing ran, waits until the next timer or a deadline. Run, RunFor, RunUntil and
 * PumpUntilIdle are built on Pass; under a virtual clock they move time forward instead of
 * sleeping. Windows handed to DeferDelete are destroyed only once no dispatch is on the stack,
 * which DispatchScope tracks as a depth count.
 */
#include "platform/ui/message_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/ui/window.h"

namespace platform::ui {
namespace {

// A thread can have at most one loop: the constructor throws if this is already set, and the
// destructor clears it only if it still points at that loop.
thread_local MessageLoop* t_loop = nullptr;

// SetTimer and StartTimer raise shorter periods to this value, so a request for 0 ms fires every
// 10 ms.
constexpr uint32_t kMinTimerPeriod = 10;

}  // namespace

// ---- LoopQueue ------------------------------------------------------------------------------

LoopQueue::LoopQueue() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// If eventfd failed, wakeFd_ stays negative and Wake and DrainWake do nothing; an idle wait then
// ends only at its timeout or on socket activity.
LoopQueue::~LoopQueue() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The sequence number is assigned under the lock, so entries keep post order and DispatchPosted
// can stop at a snapshot. Once the loop's destructor has closed the queue, Push returns false. The
// wake happens after the lock is released.
bool LoopQueue::Push(Entry entry) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    entry.seq = nextSeq_++;
    entries_.push_back(std::move(entry));
  }
  Wake();
  return true;
}

bool LoopQueue::PostMessage(const Msg& msg) {
  Entry e;
  e.msg = msg;
  return Push(std::move(e));
}

bool LoopQueue::PostTask(std::function<void()> task) {
  // An empty function is refused rather than queued, because DispatchPosted tells tasks from
  // messages by testing e.task.
  if (!task) return false;
  Entry e;
  e.task = std::move(task);
  return Push(std::move(e));
}

// Quit is a flag rather than a queue entry. Run sees it on its next iteration no matter how many
// entries are still queued, and IdleWait returns at once while it is set.
void LoopQueue::PostQuit(int exitCode) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    quit_ = true;
    quitCode_ = exitCode;
  }
  Wake();
}

// Each write adds 1 to the eventfd counter, so several posts between waits collapse into one
// readable event. Errors other than EINTR are ignored; if the counter is already nonzero, the fd
// stays readable.
void LoopQueue::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wakeFd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

// One read resets the counter to zero, which clears all pending wakes at once. A read that finds
// nothing (EAGAIN) is ignored.
void LoopQueue::DrainWake() {
  if (wakeFd_ < 0) return;
  uint64_t v;
  ssize_t n;
  do {
    n = ::read(wakeFd_, &v, sizeof v);
  } while (n < 0 && errno == EINTR);
}

// ---- MessageLoop ----------------------------------------------------------------------------

MessageLoop::MessageLoop(ClockAccess clock)
    : owner_(std::this_thread::get_id()), clock_(clock), queue_(std::make_shared<LoopQueue>()) {
  if (t_loop != nullptr) throw std::logic_error("this thread already has a message loop");
  t_loop = this;
}

MessageLoop::~MessageLoop() {
  {
    // The queue is closed under its own mutex, so a post racing with destruction either lands
    // before the clear or fails afterwards.
    std::lock_guard<std::mutex> g(queue_->mu_);
    queue_->closed_ = true;
    queue_->entries_.clear();
  }
  // Deferred windows are destroyed here, even though no dispatch has finished, while timers_ and
  // the other members still exist.
  graveyard_.clear();
  timers_.clear();
  if (t_loop == this) t_loop = nullptr;
}

MessageLoop* MessageLoop::Current() { return t_loop; }

bool MessageLoop::Post(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  return queue_->PostMessage(Msg{hwnd, message, wParam, lParam});
}

bool MessageLoop::PostTask(std::function<void()> task) { return queue_->PostTask(std::move(task)); }

void MessageLoop::PostQuit(int exitCode) { queue_->PostQuit(exitCode); }

bool MessageLoop::QuitPosted() const {
  std::lock_guard<std::mutex> g(queue_->mu_);
  return queue_->quit_;
}

// A null loop makes the scope inert. Otherwise it counts one level of dispatch nesting.
MessageLoop::DispatchScope::DispatchScope(MessageLoop* loop) : loop_(loop) {
  if (loop_ != nullptr) ++loop_->depth_;
}

MessageLoop::DispatchScope::~DispatchScope() {
  if (loop_ == nullptr) return;
  // Only the outermost scope flushes. A window deferred during a nested dispatch, such as a hook
  // inside a task, therefore lives until every frame that might still use it has returned.
  if (--loop_->depth_ == 0) loop_->FlushDeleted();
}

// Null is ignored. Called outside any dispatch (depth 0), the window is destroyed at once.
void MessageLoop::DeferDelete(std::unique_ptr<Window> window) {
  if (!window) return;
  graveyard_.push_back(std::move(window));
  if (depth_ == 0) FlushDeleted();
}

void MessageLoop::FlushDeleted() {
  // Deleting a window may defer more deletions.
  while (!graveyard_.empty()) {
    std::vector<std::unique_ptr<Window>> dead;
    // Swapping first means destructors that defer more windows push into the now-empty graveyard_
    // rather than the vector being cleared. The loop repeats until a round adds nothing.
    dead.swap(graveyard_);
    dead.clear();
  }
}

void MessageLoop::DispatchMessage(Msg msg) {
  DispatchScope scope(this);
  if (!hooks_.empty()) {
    const auto hooks = hooks_;  // a hook may add or remove hooks
    // Hooks run newest first and see each message before the window does.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->second(msg);
  }
  ++dispatched_;
  // WM_NULL still goes through the hooks and is counted, but it is never delivered to a window.
  if (msg.message == WM_NULL) return;
  detail::DispatchToWindow(msg);
}

bool MessageLoop::DispatchPosted() {
  uint64_t limit;
  {
    std::lock_guard<std::mutex> g(queue_->mu_);
    // This snapshot bounds the pass: entries posted by the tasks now running get seq >= limit and
    // wait for the next pass. For example, with limit 5 and entries 3 and 4 queued, both run; if
    // entry 4 posts entry 5, the loop stops before it. A task that reposts itself therefore cannot
    // hold off sockets and timers.
    limit = queue_->nextSeq_;
  }
  // The eventfd is drained before popping, so a post made after this point re-arms it and its wake
  // is not lost.
  queue_->DrainWake();
  bool any = false;
  for (;;) {
    LoopQueue::Entry e;
    {
      // The lock is taken per entry and released before the entry runs, so a task may post to this
      // same queue.
      std::lock_guard<std::mutex> g(queue_->mu_);
      if (queue_->entries_.empty() || queue_->entries_.front().seq >= limit) break;
      e = std::move(queue_->entries_.front());
      queue_->entries_.pop_front();
    }
    any = true;
    if (e.task) {
      DispatchScope scope(this);
      ++dispatched_;
      e.task();
    } else {
      DispatchMessage(e.msg);
    }
  }
  return any;
}

// Only watches with nonzero events are polled. ids runs parallel to fds so each result maps back
// to its watch.
bool MessageLoop::DispatchSockets(int timeoutMs) {
  if (watches_.empty()) return false;
  std::vector<pollfd> fds;
  std::vector<uint32_t> ids;
  for (const auto& [id, w] : watches_) {
    if (w.events == 0) continue;
    fds.push_back(pollfd{w.fd, w.events, 0});
    ids.push_back(id);
  }
  if (fds.empty()) return false;
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  // With a zero timeout, nothing ready and a poll error both report that nothing ran.
  if (n <= 0) return false;
  bool any = false;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    auto it = watches_.find(ids[i]);
    if (it == watches_.end()) continue;  // unwatched by an earlier callback of this pass
    // Copying the shared callback keeps it alive even if it unwatches itself, which erases the map
    // entry while it runs.
    const auto ready = it->second.ready;
    DispatchScope scope(this);
    ++dispatched_;
    any = true;
    (*ready)(fds[i].revents);
  }
  return any;
}

bool MessageLoop::DispatchTimers() {
  if (timers_.empty()) return false;
  const uint64_t now = NowMs();
  std::vector<std::pair<uint64_t, uint32_t>> due;
  // Due timers are sorted by due time and then by key, so earlier deadlines fire first and ties
  // fire in creation order.
  for (const auto& [key, t] : timers_) {
    if (t.due <= now) due.emplace_back(t.due, key);
  }
  std::sort(due.begin(), due.end());
  bool any = false;
  for (const auto& [when, key] : due) {
    auto it = timers_.find(key);
    if (it == timers_.end()) continue;  // killed by an earlier tick of this pass
    Timer& t = it->second;
    // The clock is read again per tick, and the next due time counts from the firing time, not the
    // old due time. With period 100, due 1000 and firing at 1250, the next due time is 1350, and
    // no catch-up burst follows.
    const uint64_t tickNow = NowMs();
    if (t.due > tickNow) continue;  // restarted meanwhile
    // Due is advanced before the handler runs, so a SetTimer from inside the handler overrides it
    // rather than being overwritten.
    t.due = tickNow + t.period;
    any = true;
    if (t.hwnd != nullptr) {
      DispatchMessage(Msg{t.hwnd, WM_TIMER, t.id, 0});
    } else {
      // The copied shared pointer keeps the callback alive if it calls StopTimer on its own timer.
      const auto tick = t.tick;
      DispatchScope scope(this);
      ++dispatched_;
      (*tick)();
    }
  }
  return any;
}

bool MessageLoop::Pass(uint32_t idleWaitMs) {
  bool any = DispatchPosted();
  // The dispatch call comes first in each `||` so it always runs even when any is already true.
  any = DispatchSockets(0) || any;
  any = DispatchTimers() || any;
  if (any || idleWaitMs == 0) return any;
  uint64_t until = NowMs() + idleWaitMs;
  // The wait stops early for a timer. With idleWaitMs 50 at time 1000 and a timer due at 1020, the
  // wait lasts until 1020.
  if (auto next = NextTimerDue(); next && *next < until) until = *next;
  IdleWait(until);
  any = DispatchPosted();
  any = DispatchSockets(0) || any;
  any = DispatchTimers() || any;
  return any;
}

void MessageLoop::IdleWait(uint64_t untilMs) {
  win::Clock& clock = clock_.current();
  const uint64_t now = clock.NowMs();
  if (untilMs <= now) return;
  {
    std::lock_guard<std::mutex> g(queue_->mu_);
    if (!queue_->entries_.empty() || queue_->quit_) return;
  }
  win::VirtualClock* vc = clock_.virtualClock();
  // An auto-advancing virtual clock sleeps by moving virtual time instead of polling. The span is
  // capped just below 2^32 to fit the uint32 argument.
  if (vc != nullptr && vc->AutoAdvance()) {
    vc->SleepMs(static_cast<uint32_t>(std::min<uint64_t>(untilMs - now, 0xFFFFFFFEu)));
    return;
  }
  // The wake fd and all active watches form the poll set, so either a post or socket activity ends
  // the wait. Readiness found here is only dispatched by the next sweep.
  std::vector<pollfd> fds;
  fds.push_back(pollfd{queue_->wakeFd_, POLLIN, 0});
  for (const auto& [id, w] : watches_) {
    if (w.events != 0) fds.push_back(pollfd{w.fd, w.events, 0});
  }
  PollOnClock(fds, untilMs - now);
}

// Polls repeatedly until the deadline on the loop's clock passes. Under a virtual clock each slice
// lasts at most 5 ms of real time, so a jump made by another thread is noticed quickly. Returns
// the poll result, 0 at the deadline, or a negative value on any error other than EINTR.
int MessageLoop::PollOnClock(std::vector<pollfd>& fds, uint64_t ms) {
  win::Clock& clock = clock_.current();
  const bool virtualTime = clock_.virtualClock() != nullptr;
  const uint64_t deadline = clock.NowMs() + ms;
  for (;;) {
    const uint64_t now = clock.NowMs();
    uint64_t left = deadline > now ? deadline - now : 0;
    // Virtual time moves on its own: look at it often.
    if (virtualTime && left > 5) left = 5;
    for (pollfd& f : fds) f.revents = 0;
    // Caps the timeout at INT_MAX, the largest value poll accepts.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<uint64_t>(left, 0x7FFFFFFF)));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return n;
    if (clock.NowMs() >= deadline) return 0;
  }
}

// Returns true as soon as a pass dispatches nothing, and false if work is still arriving after
// maxPasses passes.
bool MessageLoop::PumpUntilIdle(size_t maxPasses) {
  for (size_t i = 0; i < maxPasses; ++i) {
    if (!Pass(0)) return true;
  }
  return false;
}

// Under a virtual clock the time is set straight to the next timer or to the end, with no real
// waiting. With end 1000 and a timer due at 300, the clock is Set(300), the loop pumps, and so on
// until 1000.
void MessageLoop::RunFor(uint64_t ms) {
  win::Clock& clock = clock_.current();
  const uint64_t end = clock.NowMs() + ms;
  for (;;) {
    PumpUntilIdle();
    const uint64_t now = clock.NowMs();
    if (now >= end) return;
    uint64_t target = end;
    // max with now keeps an overdue timer from moving the clock backwards.
    if (auto next = NextTimerDue(); next && *next < target) target = std::max(*next, now);
    if (win::VirtualClock* vc = clock_.virtualClock()) {
      if (target > now) vc->Set(target);
    } else {
      IdleWait(target);
    }
  }
}

bool MessageLoop::RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
  win::Clock& clock = clock_.current();
  const uint64_t end = clock.NowMs() + limitMs;
  // Under virtual time, waits for other threads take a little real time and move the clock in
  // small steps, so work done by another thread is seen before the limit passes.
  constexpr uint64_t kVirtualStep = 100;
  for (;;) {
    PumpUntilIdle();
    // done is checked only after a full pump, so it sees the effect of every handler that could
    // run.
    if (done()) return true;
    const uint64_t now = clock.NowMs();
    if (now >= end) return false;
    uint64_t target = end;
    if (auto next = NextTimerDue(); next && *next < target) target = std::max(*next, now);
    if (win::VirtualClock* vc = clock_.virtualClock()) {
      std::vector<pollfd> fds;
      fds.push_back(pollfd{queue_->wakeFd_, POLLIN, 0});
      for (const auto& [id, w] : watches_) {
        if (w.events != 0) fds.push_back(pollfd{w.fd, w.events, 0});
      }
      int n;
      do {
        // A 1 ms real poll gives other threads time to post. If anything is ready, the loop pumps
        // again without moving the clock.
        n = ::poll(fds.data(), fds.size(), 1);
      } while (n < 0 && errno == EINTR);
      if (n > 0) continue;
      // With no timers, now 0 and end 5000, the clock moves to 100 on this step.
      target = std::min(target, now + kVirtualStep);
      if (target > now) vc->Set(target);
    } else {
      IdleWait(target);
    }
  }
}

int MessageLoop::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(queue_->mu_);
      // The flag is reset before returning, so a later Run does not exit at once.
      if (queue_->quit_) {
        queue_->quit_ = false;
        return queue_->quitCode_;
      }
    }
    if (!Pass(0)) {
      // When idle, the loop waits at most one second, or until the next timer.
      uint64_t until = NowMs() + 1000;
      if (auto next = NextTimerDue(); next && *next < until) until = *next;
      IdleWait(until);
    }
  }
}

// Null hwnd returns 0. An existing (hwnd, id) pair is restarted with the new period under its old
// key, so each pair stays unique. The caller's id is returned.
UINT_PTR MessageLoop::SetTimer(HWND hwnd, UINT_PTR id, uint32_t periodMs) {
  if (hwnd == nullptr) return 0;
  const uint32_t period = std::max(periodMs, kMinTimerPeriod);
  const uint64_t due = NowMs() + period;
  for (auto& [key, t] : timers_) {
    if (t.hwnd == hwnd && t.id == id) {
      t.period = period;
      t.due = due;
      return id;
    }
  }
  Timer t;
  t.hwnd = hwnd;
  t.id = id;
  t.period = period;
  t.due = due;
  timers_.emplace(nextTimerKey_++, std::move(t));
  return id;
}

bool MessageLoop::KillTimer(HWND hwnd, UINT_PTR id) {
  // Linear scan. Removing a timer during DispatchTimers is caught there by its lookup by key.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.hwnd == hwnd && it->second.id == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void MessageLoop::KillWindowTimers(HWND hwnd) {
  std::erase_if(timers_, [&](const auto& kv) { return kv.second.hwnd == hwnd; });
}

// Returns the map key as the timer id, or 0 for an empty callback.
uint32_t MessageLoop::StartTimer(uint32_t periodMs, std::function<void()> tick) {
  if (!tick) return 0;
  Timer t;
  t.period = std::max(periodMs, kMinTimerPeriod);
  t.due = NowMs() + t.period;
  t.tick = std::make_shared<std::function<void()>>(std::move(tick));
  const uint32_t key = nextTimerKey_++;
  timers_.emplace(key, std::move(t));
  return key;
}

bool MessageLoop::StopTimer(uint32_t timerId) {
  auto it = timers_.find(timerId);
  // Window timers are refused here; they are removed only through KillTimer or KillWindowTimers.
  if (it == timers_.end() || it->second.hwnd != nullptr) return false;
  timers_.erase(it);
  return true;
}

// Returns the earliest due time across all timers, or nullopt when there are none.
std::optional<uint64_t> MessageLoop::NextTimerDue() const {
  std::optional<uint64_t> next;
  for (const auto& [key, t] : timers_) {
    if (!next || t.due < *next) next = t.due;
  }
  return next;
}

uint32_t MessageLoop::AddGetMessageHook(GetMessageHook hook) {
  const uint32_t id = nextHookId_++;
  hooks_.emplace_back(id, std::move(hook));
  return id;
}

void MessageLoop::RemoveGetMessageHook(uint32_t hookId) {
  std::erase_if(hooks_, [&](const auto& h) { return h.first == hookId; });
}

// The callback sits behind a shared pointer so DispatchSockets can keep it alive while it runs.
uint32_t MessageLoop::WatchFd(int fd, short events, std::function<void(short)> ready) {
  const uint32_t id = nextWatchId_++;
  watches_.emplace(id, Watch{fd, events, std::make_shared<std::function<void(short)>>(std::move(ready))});
  return id;
}

void MessageLoop::SetWatchEvents(uint32_t watchId, short events) {
  auto it = watches_.find(watchId);
  // An unknown id is ignored. Setting events to 0 parks the watch: it is skipped by both poll sets
  // but stays registered.
  if (it != watches_.end()) it->second.events = events;
}

void MessageLoop::Unwatch(uint32_t watchId) { watches_.erase(watchId); }

}  // namespace platform::ui
