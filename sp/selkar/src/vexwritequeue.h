// The provider's in-process message queue: 156-byte messages, oldest first, guarded by a mutex
// and signalled by an auto-reset event. Results: 0, -1, or the result of a failed wait
// (WAIT_TIMEOUT 258 ...). Every operation fails with -1 on a queue whose handles are missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/win/event.h"
#include "platform/win/mutex.h"

constexpr size_t kVexQueueMsgSize = 156;
constexpr int32_t kVexQueueCodeOffset = 16;   // 32-bit message code
constexpr int32_t kVexQueueKeyOffset = 10;    // two key bytes
constexpr int32_t kVexQueueProbeKeyOffset = 2;

// One queued message; the links are the queue's, the message bytes the caller's copy.
struct VexQueueNode {
  VexQueueNode* newer = nullptr;
  VexQueueNode* older = nullptr;
  uint8_t msg[kVexQueueMsgSize] = {};
};

class VexWriteQueue {
 public:
  // Records the creating thread and makes the mutex and the event.
  VexWriteQueue();
  // Frees every message and the handles (waits up to 5000 ms for the mutex first).
  ~VexWriteQueue();
  VexWriteQueue(const VexWriteQueue&) = delete;
  VexWriteQueue& operator=(const VexWriteQueue&) = delete;

  bool IsValid() const { return event_ != nullptr; }
  // Copies `record` (156 bytes) as the newest message and sets the event.
  int32_t Put(const uint8_t* record, uint32_t ms);
  // Takes the oldest message into `*node` (the caller frees it with FreeNode). With ms 0 on an
  // empty queue: -1 at once; otherwise waits up to `ms` for a message (258 on time-out).
  int32_t Get(VexQueueNode** node, uint32_t ms);
  // The oldest message with one of the non-zero codes, one of the codes always taken, or any
  // message when code1 is -1.
  int32_t GetSelected(int32_t code1, int32_t code2, int32_t code3, int32_t code4, int32_t code5,
                      VexQueueNode** node);
  // The oldest message whose key bytes equal bytes 2 and 3 of `probe`.
  int32_t GetSelectedByKey(const uint8_t* probe, uint32_t ms, VexQueueNode** node);
  int32_t RemoveCode(int32_t code);
  int32_t RemoveKey(const uint8_t* probe, uint32_t ms);
  // 0 when a message with the code is queued, else -1.
  int32_t HasCode(int32_t code);
  // 1 when a message with the code and the key of `probe` is queued, else 0.
  int32_t HasCodeAndKey(int32_t code, const uint8_t* probe);
  // Links an allocated node in as the oldest message, without copying and without the event.
  int32_t PutFirst(VexQueueNode* node, uint32_t ms);
  int32_t Flush();
  // Walks the list; -1 when it is broken.
  int32_t Check();
  int32_t Count() const { return count_.load(); }
  uint32_t Owner() const { return owner_; }

  static void FreeNode(VexQueueNode* node) { delete node; }
  static int32_t CodeOf(const VexQueueNode* node);

 private:
  // Takes the mutex: 0, or the failed wait's result.
  int32_t LockFor(uint32_t ms);
  void Unlock();
  // Empties the queue after a failure; the caller holds the mutex.
  void Clear();
  void Unlink(VexQueueNode* node);
  void FreeAll();
  void LogWaitFailure(const char* what, int32_t rc);

  VexQueueNode* first_ = nullptr;  // oldest
  VexQueueNode* last_ = nullptr;   // newest
  std::atomic<int32_t> count_{0};
  std::unique_ptr<platform::win::Mutex> mutex_;
  std::unique_ptr<platform::win::Event> event_;
  uint32_t owner_ = 0;
};
