// Queue of pointers between threads: any thread puts, consumers wait for an item with a time-out.
//
// The queue holds only the pointers: an item belongs to whoever put it until a consumer takes it
// out, and then to that consumer. Items still queued when the queue goes away are not deleted;
// the owner drains the queue first.
//
// The lock is not recursive: code holding a queue's guard must not call Put, Get or GetCount of
// the same queue.
#pragma once

#include <cstdint>
#include <list>

#include "ASyncObj.h"

// What both queue guards share: on leaving, a guard that holds the lock reports the queue's
// emptiness (which sets or resets the data event) and unlocks.
template <class Queue>
class CQueueGuardBase {
 public:
  CQueueGuardBase(const CQueueGuardBase&) = delete;
  CQueueGuardBase& operator=(const CQueueGuardBase&) = delete;
  int32_t GetResult() const { return result_; }
  bool IsLocked() const { return locked_; }

 protected:
  CQueueGuardBase(Queue* queue, int32_t result)
      : queue_(queue), sync_(queue->GetSync()), result_(result), locked_(result == 0) {}
  ~CQueueGuardBase() {
    if (!locked_) return;
    sync_->SetEmpty(queue_->IsEmpty());
    sync_->Unlock();
  }

 private:
  Queue* queue_;
  CAQueueSync* sync_;
  int32_t result_;
  bool locked_;
};

// Scoped holder of a queue's lock. Works with any queue that offers GetSync() and IsEmpty().
template <class Queue>
class CQueueLock : public CQueueGuardBase<Queue> {
 public:
  CQueueLock(Queue* queue, uint32_t timeoutMs)
      : CQueueGuardBase<Queue>(queue, queue->GetSync()->Lock(timeoutMs)) {}
};

// Like CQueueLock, but the wait succeeds only once the queue holds data: a consumer never holds
// the lock of an empty queue.
template <class Queue>
class CQueueDataLock : public CQueueGuardBase<Queue> {
 public:
  CQueueDataLock(Queue* queue, uint32_t timeoutMs)
      : CQueueGuardBase<Queue>(queue, queue->GetSync()->WaitLockAndData(timeoutMs)) {}
};

template <class T>
class CMsgRefQueue : public std::list<T*> {
 public:
  CMsgRefQueue() = default;
  virtual ~CMsgRefQueue() = default;
  CMsgRefQueue(const CMsgRefQueue&) = delete;
  CMsgRefQueue& operator=(const CMsgRefQueue&) = delete;

  // Appends `item`; always 0. The lock is waited for without limit whatever `timeoutMs` says.
  virtual int32_t Put(T* item, uint32_t /*timeoutMs*/) {
    CQueueLock<CMsgRefQueue> guard(this, INFINITE);
    this->push_back(item);
    return 0;
  }

  // The oldest item, or null when none arrived within `timeoutMs`.
  virtual T* Get(uint32_t timeoutMs) {
    CQueueDataLock<CMsgRefQueue> guard(this, timeoutMs);
    if (guard.GetResult() != 0) return nullptr;
    if (this->empty()) return nullptr;
    T* item = this->front();
    this->pop_front();
    return item;
  }

  virtual int32_t GetCount() {
    CQueueLock<CMsgRefQueue> guard(this, INFINITE);
    return static_cast<int32_t>(this->size());
  }

  // Read the list only while holding one of the guards.
  bool IsEmpty() const { return this->empty(); }
  CAQueueSync* GetSync() { return &sync; }

 protected:
  CAQueueSync sync;
};
