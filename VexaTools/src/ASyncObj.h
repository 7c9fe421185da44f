// Locks and events of the tool library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win/critical_section.h"
#include "platform/win/event.h"
#include "platform/win/mutex.h"
#include "platform/win/named_objects.h"
#include "platform/win/types.h"

class CACallStack;

// A lock with a time-out. Lock returns 0 when the caller now holds the lock, otherwise the
// result of the failed wait (WAIT_TIMEOUT, WAIT_FAILED).
class CASyncObj {
 public:
  virtual int32_t Lock(uint32_t timeoutMs) = 0;
  virtual int32_t Unlock() = 0;

 protected:
  ~CASyncObj() = default;
};

// A recursive critical section that can record where its current owner took it.
class CACritiSec : public CASyncObj {
 public:
  CACritiSec();
  ~CACritiSec();
  CACritiSec(const CACritiSec&) = delete;
  CACritiSec& operator=(const CACritiSec&) = delete;

  // The time-out is ignored: the lock is always taken.
  int32_t Lock(uint32_t timeoutMs = INFINITE) override;
  int32_t Unlock() override;

  void EnableDump(bool on);
  void SetName(const char* name);
  void DumpCallStack();

  // How often the owning thread holds the lock (read it on the owning thread).
  int32_t GetDepth() const { return depth_; }
  // Thread id of the owner, 0 when free.
  DWORD GetOwnerThreadId() const;
  bool IsDumpEnabled() const;
  CRITICAL_SECTION* GetCriticalSection() { return &cs_; }

 private:
  CRITICAL_SECTION cs_;
  std::atomic<bool> dumpEnabled_{false};  // changed only while holding cs_
  int32_t depth_ = 0;
  std::string name_;
  mutable std::mutex recordMu_;  // keeps ownerRecord_ alive while it is read or replaced
  CACallStack* ownerRecord_ = nullptr;
};

// Scoped guard over any CASyncObj.
class CAAutoLock {
 public:
  // Takes the lock without limit and assumes that succeeded.
  explicit CAAutoLock(CASyncObj* obj);
  // Holds the lock only when Lock returned 0; GetResult tells.
  CAAutoLock(CASyncObj* obj, uint32_t timeoutMs);
  ~CAAutoLock();
  CAAutoLock(const CAAutoLock&) = delete;
  CAAutoLock& operator=(const CAAutoLock&) = delete;
  int32_t GetResult() const { return result_; }

 private:
  CASyncObj* obj_;
  bool locked_;
  int32_t result_;
};

// Scoped guard over a bare critical section.
class CACsLock {
 public:
  CACsLock(CRITICAL_SECTION* cs, bool enter);
  ~CACsLock();
  CACsLock(const CACsLock&) = delete;
  CACsLock& operator=(const CACsLock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
  bool entered_;
};

class auto_cs {
 public:
  auto_cs(CRITICAL_SECTION* cs, bool enter);
  virtual ~auto_cs();
  auto_cs(const auto_cs&) = delete;
  auto_cs& operator=(const auto_cs&) = delete;

 private:
  CRITICAL_SECTION* cs_;
  int32_t entered_;
};

// An event: unnamed (in-process) or named (shared with other processes of the same user).
class CAEvent {
 public:
  CAEvent() = default;
  ~CAEvent();
  CAEvent(const CAEvent&) = delete;
  CAEvent& operator=(const CAEvent&) = delete;

  // False when the event could not be made; the handle stays null.
  bool Create(bool manualReset, const char* name, bool initialState);
  void Close();
  // Non-null once created.
  const void* GetHandle() const;
  bool Set();
  bool Reset();
  // WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED when there is no event.
  uint32_t Wait(uint32_t ms);
  // The in-process event (for WaitAny), null for a named event.
  platform::win::Event* GetEvent() const { return local_.get(); }

 private:
  std::unique_ptr<platform::win::Event> local_;
  std::unique_ptr<platform::win::NamedEvent> named_;
};

// An unnamed mutex: owned by the thread that took it.
class CAMutex {
 public:
  CAMutex() = default;
  ~CAMutex();
  CAMutex(const CAMutex&) = delete;
  CAMutex& operator=(const CAMutex&) = delete;

  bool Create();
  void Close();
  platform::win::Mutex* GetHandle() const { return mutex_.get(); }

 private:
  std::unique_ptr<platform::win::Mutex> mutex_;
};

// Scoped owner of a CAMutex.
class CAMutexLock {
 public:
  CAMutexLock(CAMutex* mutex, uint32_t timeoutMs);
  ~CAMutexLock();
  CAMutexLock(const CAMutexLock&) = delete;
  CAMutexLock& operator=(const CAMutexLock&) = delete;
  bool IsFailed() const { return failed_; }

 private:
  CAMutex* mutex_;
  bool failed_;
};

// The lock of a message queue. A consumer can wait for the lock and for data in one wait.
// Not recursive; it may be taken on one thread and given back on another.
class CAQueueSync : public CASyncObj {
 public:
  CAQueueSync();
  ~CAQueueSync();
  CAQueueSync(const CAQueueSync&) = delete;
  CAQueueSync& operator=(const CAQueueSync&) = delete;

  // 0 when the lock is now held, WAIT_TIMEOUT otherwise.
  int32_t Lock(uint32_t timeoutMs) override;
  int32_t Unlock() override;
  // 0 when the caller now holds the lock and the queue holds data, WAIT_TIMEOUT otherwise; the
  // lock is never taken while the queue is empty.
  int32_t WaitLockAndData(uint32_t timeoutMs);
  // Reports the queue's emptiness; called while holding the lock.
  int32_t SetEmpty(bool isEmpty);

 private:
  int32_t WaitFor(uint32_t timeoutMs, bool needData);

  std::mutex mu_;
  std::condition_variable cv_;
  bool lockFree_ = true;
  bool hasData_ = false;
};

// Single-writer / multi-reader guard. Writers have precedence and a writer may re-enter.
class CASWMRG {
 public:
  CASWMRG();
  ~CASWMRG();
  CASWMRG(const CASWMRG&) = delete;
  CASWMRG& operator=(const CASWMRG&) = delete;

  void WaitToRead();
  void WaitToWrite();
  void Done();
  void EnableTrack(bool on);
  std::string Dump();

  class Semaphore;

 private:
  CRITICAL_SECTION cs_;
  std::unique_ptr<Semaphore> readerSemaphore_;
  std::unique_ptr<Semaphore> writerSemaphore_;
  int32_t nWR_ = 0;
  int32_t nWW_ = 0;
  int32_t nAct_ = 0;
  uint32_t WtID_ = 0;
  std::map<uint32_t, int64_t> RdID_;
  bool track_ = false;
};
