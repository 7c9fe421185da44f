/*
 * Implements a single-writer, multiple-reader guard that favours writers. nAct_ counts active
 * readers when positive and the nesting depth of the one writer when negative (-1 for one level).
 * nWR_ and nWW_ count threads parked on the reader and writer semaphores. Each WaitToRead or
 * WaitToWrite must be matched by one Done on the same thread, and Done hands ownership to one
 * waiting writer before any readers. With tracking on, RdID_ records each reading thread and the
 * time it entered.
 */
#include <cinttypes>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "AAssert.h"
#include "AString.h"
#include "ASyncObj.h"
#include "platform/win/win32.h"

// A counting semaphore; the guard's waits have no limit.
class CASWMRG::Semaphore {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }
  void Release(int32_t n) {
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      count_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

CASWMRG::CASWMRG() : readerSemaphore_(std::make_unique<Semaphore>()), writerSemaphore_(std::make_unique<Semaphore>()) {
  InitializeCriticalSection(&cs_);
}

CASWMRG::~CASWMRG() {
  EnterCriticalSection(&cs_);
  const bool busy = nAct_ != 0;
  RdID_.clear();
  nWR_ = nWW_ = nAct_ = 0;
  WtID_ = 0;
  LeaveCriticalSection(&cs_);
  if (busy) AAssert("CASWMRG destroyed while in use");
  DeleteCriticalSection(&cs_);
}

void CASWMRG::WaitToRead() {
  EnterCriticalSection(&cs_);
  // A waiting writer blocks new readers, so a steady flow of readers cannot keep writers out.
  const bool mustWait = nWW_ != 0 || nAct_ < 0;
  if (mustWait)
    ++nWR_;
  else
    ++nAct_;
  if (track_) RdID_.emplace(GetCurrentThreadId(), static_cast<int64_t>(std::time(nullptr)));
  LeaveCriticalSection(&cs_);
  if (mustWait) readerSemaphore_->Wait();
}

void CASWMRG::WaitToWrite() {
  const DWORD me = GetCurrentThreadId();
  EnterCriticalSection(&cs_);
  // Re-entry by the writing thread only deepens nAct_. For example, two nested WaitToWrite calls
  // leave it at -2 and need two Done calls.
  if (nAct_ < 0 && WtID_ == me) {
    --nAct_;
    LeaveCriticalSection(&cs_);
    return;
  }
  const bool mustWait = nAct_ != 0;
  if (mustWait)
    ++nWW_;
  else
    nAct_ = -1;
  LeaveCriticalSection(&cs_);
  // A woken writer needs no counting here: Done already set nAct_ to -1 and took the writer off
  // nWW_ before releasing it.
  if (mustWait) writerSemaphore_->Wait();
  EnterCriticalSection(&cs_);
  WtID_ = me;
  LeaveCriticalSection(&cs_);
}

void CASWMRG::Done() {
  EnterCriticalSection(&cs_);
  if (nAct_ == 0) {
    LeaveCriticalSection(&cs_);
    AAssert("CASWMRG::Done without entry");
    return;
  }
  if (nAct_ > 0) {
    --nAct_;
    if (track_) RdID_.erase(GetCurrentThreadId());
  } else {
    ++nAct_;
    if (nAct_ != 0) {  // an inner level of a re-entered write
      LeaveCriticalSection(&cs_);
      return;
    }
  }
  Semaphore* release = nullptr;
  int32_t count = 0;
  if (nAct_ == 0) {
    if (nWW_ > 0) {
      nAct_ = -1;
      --nWW_;
      release = writerSemaphore_.get();
      count = 1;
    } else if (nWR_ > 0) {
      // All waiting readers are admitted at once. For example, three parked readers make nAct_ 3
      // and get three semaphore counts.
      nAct_ = nWR_;
      count = nWR_;
      nWR_ = 0;
      release = readerSemaphore_.get();
    }
    WtID_ = 0;
  }
  LeaveCriticalSection(&cs_);
  // The release happens after leaving cs_, because a woken writer enters cs_ again to set WtID_.
  if (release != nullptr) release->Release(count);
}

void CASWMRG::EnableTrack(bool on) {
  EnterCriticalSection(&cs_);
  track_ = on;
  if (!on) RdID_.clear();
  LeaveCriticalSection(&cs_);
}

std::string CASWMRG::Dump() {
  std::string out;
  const DWORD csOwner = platform::win::CriticalSectionOwner(&cs_);
  EnterCriticalSection(&cs_);
  try {
    std::string part;
    StrFormat(part, "CASWMRG(0x%08" PRIxPTR ")->csThrd(0x%x),nWR(%d),nWW(%d),nAct(%d),WtID(0x%x),%d RdID(",
              reinterpret_cast<uintptr_t>(this), csOwner, nWR_, nWW_, nAct_, WtID_,
              track_ ? static_cast<int>(RdID_.size()) : -1);
    out += part;
    for (const auto& [tid, when] : RdID_) {
      StrFormat(part, "0x%x->%" PRId64, tid, when);
      out += part;
    }
    out += ")\r\n";
  } catch (...) {
    out += "!!!CASWMRG::Dump() exception!!!";
  }
  LeaveCriticalSection(&cs_);
  return out;
}
