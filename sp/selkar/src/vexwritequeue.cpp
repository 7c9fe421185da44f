/*
 * Implements a mutex-guarded, doubly linked FIFO of fixed-size messages. The list runs from first_
 * (oldest) through the newer links to last_ (newest), with an event that Put sets so that a Get
 * waiting on an empty queue wakes. Each operation takes the mutex through LockFor, walks or
 * relinks the list, and then releases it. Unlink keeps count_ in step with the linked nodes.
 * Taking calls hand the detached node to the caller, who frees it with FreeNode, while removing
 * calls delete nodes themselves.
 */
#include "vexwritequeue.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "splog.h"

namespace {

// The fixed wait for the calls that take no time-out argument; when it fails they return -1, not
// the wait's result.
constexpr uint32_t kLockMs = 500;
constexpr uint32_t kDestroyLockMs = 5000;
// Codes that GetSelected takes whatever codes the caller asks for.
constexpr int32_t kAlwaysTaken[] = {2307, 2308, 2324, 2328, 769, 770, 771, 772, 2376};

// The probe must hold at least 4 bytes: its bytes 2 and 3 are compared with message bytes 10 and
// 11.
bool KeyMatches(const VexQueueNode* node, const uint8_t* probe) {
  return node->msg[kVexQueueKeyOffset] == probe[kVexQueueProbeKeyOffset] &&
         node->msg[kVexQueueKeyOffset + 1] == probe[kVexQueueProbeKeyOffset + 1];
}

}  // namespace

// memcpy is used because offset 16 of a byte array need not be aligned for int32_t; the value is
// read in host byte order.
int32_t VexWriteQueue::CodeOf(const VexQueueNode* node) {
  int32_t code = 0;
  std::memcpy(&code, node->msg + kVexQueueCodeOffset, sizeof code);
  return code;
}

// If either handle cannot be made, both are dropped so that IsValid and the mutex_ checks agree,
// and every operation then returns -1.
VexWriteQueue::VexWriteQueue() : owner_(static_cast<uint32_t>(::gettid())) {
  mutex_.reset(new (std::nothrow) platform::win::Mutex(false));
  event_.reset(new (std::nothrow) platform::win::Event(false, false));
  if (mutex_ == nullptr || event_ == nullptr) {
    mutex_.reset();
    event_.reset();
  }
}

VexWriteQueue::~VexWriteQueue() {
  if (mutex_ == nullptr) return;
  // The list is freed even when the wait times out; Unlock runs only when the mutex was actually
  // taken.
  const bool locked = LockFor(kDestroyLockMs) == 0;
  FreeAll();
  if (locked) Unlock();
  mutex_.reset();
  event_.reset();
}

int32_t VexWriteQueue::LockFor(uint32_t ms) {
  const uint32_t rc = mutex_->Lock(ms);
  // An abandoned mutex, whose holder ended without releasing it, counts as taken; any other
  // result, such as WAIT_TIMEOUT, is passed back.
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? 0 : static_cast<int32_t>(rc);
}

void VexWriteQueue::Unlock() { mutex_->Unlock(); }

void VexWriteQueue::FreeAll() {
  while (first_ != nullptr) {
    VexQueueNode* next = first_->newer;
    delete first_;
    first_ = next;
  }
  last_ = nullptr;
  count_ = 0;
}

void VexWriteQueue::Clear() {
  // Resetting first keeps a waiter from waking on a queue that is being emptied.
  event_->Reset();
  FreeAll();
}

// For A<->B<->C, unlinking B sets A.newer to C and C.older to A; a null link means the node was
// first or last. Clearing the node's own links hands the caller a detached node.
void VexWriteQueue::Unlink(VexQueueNode* node) {
  if (node->older != nullptr) node->older->newer = node->newer; else first_ = node->newer;
  if (node->newer != nullptr) node->newer->older = node->older; else last_ = node->older;
  node->newer = node->older = nullptr;
  --count_;
}

void VexWriteQueue::LogWaitFailure(const char* what, int32_t rc) {
  SpLog("VexWriteQueue wait for %s failed (%d), rc=%d, owner=0x%x, handle=%d", what, errno, rc, owner_,
        static_cast<int>(reinterpret_cast<uintptr_t>(mutex_.get()) & 0x7FFFFFFF));
}

int32_t VexWriteQueue::Put(const uint8_t* record, uint32_t ms) {
  if (!IsValid() || mutex_ == nullptr || record == nullptr) return -1;
  const int32_t rc = LockFor(ms);
  if (rc != 0) return rc;
  // An empty list with a nonzero count is repaired before the new node is counted.
  if (first_ == nullptr && count_ != 0) count_ = 0;
  auto* node = new (std::nothrow) VexQueueNode;
  if (node == nullptr) {
    // When allocation fails, the whole queue is emptied before -1 is returned.
    Clear();
    Unlock();
    return -1;
  }
  std::memcpy(node->msg, record, kVexQueueMsgSize);
  node->older = last_;
  if (last_ != nullptr) last_->newer = node; else first_ = node;
  last_ = node;
  ++count_;
  // The event is set while the mutex is still held, so a woken Get finds the node already linked.
  event_->Set();
  Unlock();
  return 0;
}

int32_t VexWriteQueue::Get(VexQueueNode** node, uint32_t ms) {
  if (!IsValid() || mutex_ == nullptr || node == nullptr) return -1;
  *node = nullptr;
  // The count is read without the lock because it is atomic; ms 0 on an empty queue gives -1,
  // never 258.
  if (ms == 0 && count_ == 0) return -1;
  if (count_ == 0) {
    const uint32_t rc = event_->Wait(ms);
    if (rc == WAIT_TIMEOUT) return static_cast<int32_t>(WAIT_TIMEOUT);
    if (rc != WAIT_OBJECT_0) {
      LogWaitFailure("hQueueNotificationEvent", static_cast<int32_t>(rc));
      return static_cast<int32_t>(rc);
    }
  }
  // The same ms bounds the event wait and then the mutex wait, so one call can block for about
  // twice ms.
  const int32_t rc = LockFor(ms);
  if (rc != 0) {
    LogWaitFailure("hQueueAccessMutex", rc);
    return rc;
  }
  // Another taker can empty the list between the wake and the lock; Clear then resets the event.
  if (first_ == nullptr) {
    Clear();
    Unlock();
    return -1;
  }
  VexQueueNode* oldest = first_;
  Unlink(oldest);
  Unlock();
  *node = oldest;
  return 0;
}

// Zero codes are ignored. Called with (5,0,0,0,0), it takes the oldest message whose code is 5 or
// in kAlwaysTaken; with code1 -1 it takes the oldest message.
int32_t VexWriteQueue::GetSelected(int32_t code1, int32_t code2, int32_t code3, int32_t code4, int32_t code5,
                                   VexQueueNode** node) {
  if (!IsValid() || mutex_ == nullptr || node == nullptr) return -1;
  *node = nullptr;
  if (LockFor(kLockMs) != 0) return -1;
  const int32_t wanted[] = {code1, code2, code3, code4, code5};
  VexQueueNode* found = nullptr;
  // The loop stops at the first match, so the oldest match wins.
  for (VexQueueNode* n = first_; n != nullptr && found == nullptr; n = n->newer) {
    const int32_t code = CodeOf(n);
    bool take = code1 == -1;
    for (int32_t w : wanted) take = take || (w != 0 && w == code);
    for (int32_t a : kAlwaysTaken) take = take || a == code;
    if (take) found = n;
  }
  if (found != nullptr) {
    Unlink(found);
    if (first_ == nullptr) event_->Reset();
  }
  Unlock();
  *node = found;
  return found != nullptr ? 0 : -1;
}

int32_t VexWriteQueue::GetSelectedByKey(const uint8_t* probe, uint32_t ms, VexQueueNode** node) {
  if (!IsValid() || mutex_ == nullptr || node == nullptr || probe == nullptr) return -1;
  *node = nullptr;
  // Unlike GetSelected, a failed lock wait returns the wait's own result.
  const int32_t rc = LockFor(ms);
  if (rc != 0) return rc;
  VexQueueNode* found = first_;
  while (found != nullptr && !KeyMatches(found, probe)) found = found->newer;
  if (found != nullptr) {
    Unlink(found);
    if (first_ == nullptr) event_->Reset();
  }
  Unlock();
  *node = found;
  return found != nullptr ? 0 : -1;
}

int32_t VexWriteQueue::RemoveCode(int32_t code) {
  if (!IsValid() || mutex_ == nullptr) return -1;
  if (LockFor(kLockMs) != 0) return -1;
  // The next link is saved before the delete. The call returns 0 even when nothing matched.
  for (VexQueueNode* n = first_; n != nullptr;) {
    VexQueueNode* next = n->newer;
    if (CodeOf(n) == code) {
      Unlink(n);
      delete n;
    }
    n = next;
  }
  if (first_ == nullptr) event_->Reset();
  Unlock();
  return 0;
}

int32_t VexWriteQueue::RemoveKey(const uint8_t* probe, uint32_t ms) {
  if (!IsValid() || mutex_ == nullptr || probe == nullptr) return -1;
  const int32_t rc = LockFor(ms);
  if (rc != 0) return rc;
  // Unlike RemoveCode, this leaves the event as it is, even when the list ends up empty.
  for (VexQueueNode* n = first_; n != nullptr;) {
    VexQueueNode* next = n->newer;
    if (KeyMatches(n, probe)) {
      Unlink(n);
      delete n;
    }
    n = next;
  }
  Unlock();
  return 0;
}

// -1 means either that no message has the code or that the mutex could not be taken.
int32_t VexWriteQueue::HasCode(int32_t code) {
  if (!IsValid() || mutex_ == nullptr) return -1;
  if (LockFor(kLockMs) != 0) return -1;
  bool found = false;
  for (VexQueueNode* n = first_; n != nullptr && !found; n = n->newer) found = CodeOf(n) == code;
  Unlock();
  return found ? 0 : -1;
}

int32_t VexWriteQueue::HasCodeAndKey(int32_t code, const uint8_t* probe) {
  if (!IsValid() || mutex_ == nullptr || probe == nullptr) return 0;
  if (LockFor(kLockMs) != 0) return 0;
  bool found = false;
  for (VexQueueNode* n = first_; n != nullptr && !found; n = n->newer) found = CodeOf(n) == code && KeyMatches(n, probe);
  Unlock();
  return found ? 1 : 0;
}

// The queue owns the node from here on, so it must not still be linked into another list.
int32_t VexWriteQueue::PutFirst(VexQueueNode* node, uint32_t ms) {
  if (!IsValid() || mutex_ == nullptr || node == nullptr) return -1;
  const int32_t rc = LockFor(ms);
  if (rc != 0) return rc;
  node->older = nullptr;
  node->newer = first_;
  if (first_ != nullptr) first_->older = node; else last_ = node;
  first_ = node;
  ++count_;
  Unlock();
  return 0;
}

int32_t VexWriteQueue::Flush() {
  if (!IsValid() || mutex_ == nullptr) return -1;
  event_->Reset();
  if (LockFor(kLockMs) != 0) return -1;
  FreeAll();
  Unlock();
  return 0;
}

int32_t VexWriteQueue::Check() {
  if (!IsValid() || mutex_ == nullptr) return -1;
  if (LockFor(kLockMs) != 0) return -1;
  int32_t n = 0;
  const VexQueueNode* prev = nullptr;
  bool ok = true;
  for (const VexQueueNode* node = first_; node != nullptr && ok; node = node->newer) {
    // The walk stops once it has seen more nodes than count_ holds, so a loop in the newer links
    // cannot run forever; with count_ 2 and three reachable nodes, it fails at the third.
    ok = node->older == prev && ++n <= count_;
    prev = node;
  }
  ok = ok && prev == last_ && n == count_;
  Unlock();
  return ok ? 0 : -1;
}
