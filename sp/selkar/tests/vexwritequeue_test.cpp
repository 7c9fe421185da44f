/*
 * Exercises a queue of fixed-size message records. Msg builds a record carrying a code and a
 * two-byte key, and Probe builds a key to look up. Records go in with Put or PutFirst and come out
 * by age, by code or by key, while Count and Check confirm the queue's state after each step. Each
 * node taken out is returned through FreeNode. A virtual clock lets the blocking Get reach its
 * timeout without real waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/win/clock.h"
#include "vexwritequeue.h"
#include "virtual_time.h"

namespace {

struct Msg {
  uint8_t bytes[kVexQueueMsgSize] = {};
  Msg(int32_t code, uint8_t key0 = 0, uint8_t key1 = 0) {
    std::memcpy(bytes + kVexQueueCodeOffset, &code, sizeof code);
    bytes[kVexQueueKeyOffset] = key0;
    bytes[kVexQueueKeyOffset + 1] = key1;
    // The marker at offset 100 lets a test see that the whole record was copied, not only its code
    // and key.
    bytes[100] = 0x5A;
  }
};

struct Probe {
  uint8_t bytes[kVexQueueMsgSize] = {};
  // A probe holds the key at its own offset; the key lookups compare it with each queued message's
  // key.
  Probe(uint8_t key0, uint8_t key1) {
    bytes[kVexQueueProbeKeyOffset] = key0;
    bytes[kVexQueueProbeKeyOffset + 1] = key1;
  }
};

// Takes the oldest message and frees it: its code, or -1.
int32_t TakeCode(VexWriteQueue& q) {
  VexQueueNode* node = nullptr;
  // A wait of 0 ms makes an empty queue return a nonzero result at once, which becomes -1 here.
  if (q.Get(&node, 0) != 0) return -1;
  const int32_t code = VexWriteQueue::CodeOf(node);
  VexWriteQueue::FreeNode(node);
  return code;
}

TEST(VexWriteQueueTest, PutAndGetInOrder) {
  VexWriteQueue q;
  ASSERT_TRUE(q.IsValid());
  VexQueueNode* node = nullptr;
  EXPECT_EQ(q.Get(&node, 0), -1);  // empty, at once
  for (int32_t code : {11, 12, 13}) EXPECT_EQ(q.Put(Msg(code).bytes, 100), 0);
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.Check(), 0);
  ASSERT_EQ(q.Get(&node, 0), 0);
  EXPECT_EQ(VexWriteQueue::CodeOf(node), 11);
  EXPECT_EQ(node->msg[100], 0x5A);  // the whole record was copied
  VexWriteQueue::FreeNode(node);
  EXPECT_EQ(TakeCode(q), 12);
  EXPECT_EQ(TakeCode(q), 13);
  EXPECT_EQ(TakeCode(q), -1);
}

TEST(VexWriteQueueTest, SelectionsAndRemovals) {
  const struct {
    int32_t codes[5];
    int32_t expected;  // code taken, or -1
  } cases[] = {
      {{0, 0, 0, 0, 0}, 2308},  // always taken, with any codes
      {{40, 0, 0, 0, 0}, 2308},
      {{-1, 0, 0, 0, 0}, 5},     // any message
      {{0, 0, 0, 0, 41}, 2308},  // 2308 is older than 41
  };
  for (const auto& c : cases) {
    VexWriteQueue q;
    q.Put(Msg(5).bytes, 100);
    q.Put(Msg(2308).bytes, 100);
    q.Put(Msg(41).bytes, 100);
    VexQueueNode* node = nullptr;
    const int32_t rc = q.GetSelected(c.codes[0], c.codes[1], c.codes[2], c.codes[3], c.codes[4], &node);
    EXPECT_EQ(rc == 0 ? VexWriteQueue::CodeOf(node) : -1, c.expected);
    VexWriteQueue::FreeNode(node);
    // Exactly one of 5, 2308 and 41 leaves in each case; for example, the case with -1 takes 5 and
    // leaves 2308 and 41.
    EXPECT_EQ(q.Count(), 2);
    EXPECT_EQ(q.Check(), 0);
  }

  VexWriteQueue q;
  VexQueueNode* node = nullptr;
  EXPECT_EQ(q.GetSelected(5, 0, 0, 0, 0, &node), -1);
  q.Put(Msg(7, 1, 2).bytes, 100);
  q.Put(Msg(8, 3, 4).bytes, 100);
  q.Put(Msg(7, 3, 4).bytes, 100);
  EXPECT_EQ(q.GetSelected(9, 0, 0, 0, 0, &node), -1);
  // HasCode gives 0 when the code is found and -1 when it is not. HasCodeAndKey gives 1 for a
  // match and 0 otherwise; code 8 carries key 3,4, not 1,2.
  EXPECT_EQ(q.HasCode(8), 0);
  EXPECT_EQ(q.HasCode(9), -1);
  EXPECT_EQ(q.HasCodeAndKey(7, Probe(3, 4).bytes), 1);
  EXPECT_EQ(q.HasCodeAndKey(8, Probe(1, 2).bytes), 0);
  // Key 3,4 matches both 8 and the later 7; the older one, 8, is taken.
  ASSERT_EQ(q.GetSelectedByKey(Probe(3, 4).bytes, 100, &node), 0);
  EXPECT_EQ(VexWriteQueue::CodeOf(node), 8);
  VexWriteQueue::FreeNode(node);
  // This removes the 7 with key 3,4, leaving only the 7 with key 1,2, which RemoveCode then
  // removes.
  EXPECT_EQ(q.RemoveKey(Probe(3, 4).bytes, 100), 0);
  EXPECT_EQ(q.Count(), 1);
  EXPECT_EQ(q.RemoveCode(7), 0);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Check(), 0);

  auto* first = new VexQueueNode;
  std::memcpy(first->msg, Msg(99).bytes, kVexQueueMsgSize);
  q.Put(Msg(1).bytes, 100);
  // The node is placed ahead of the queued 1, so the next take returns 99.
  EXPECT_EQ(q.PutFirst(first, 100), 0);
  EXPECT_EQ(TakeCode(q), 99);
  q.Put(Msg(2).bytes, 100);
  EXPECT_EQ(q.Flush(), 0);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(TakeCode(q), -1);
}

TEST(VexWriteQueueTest, GetWaitsForAPutOrTimesOut) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  VexWriteQueue q;
  std::atomic<int32_t> rc{0};
  std::thread waiter([&] {
    VexQueueNode* node = nullptr;
    rc = q.Get(&node, 5000);
  });
  // Virtual time advances until the 5000 ms Get gives up and returns 258.
  vxtest::AdvanceUntil(clock, [&] { return rc != 0; });
  waiter.join();
  EXPECT_EQ(rc, 258);

  std::thread taker([&] {
    VexQueueNode* node = nullptr;
    // Whether Get starts before or after the Put below, the taker receives 77.
    const int32_t got = q.Get(&node, INFINITE);
    rc = got == 0 ? VexWriteQueue::CodeOf(node) : got;
    VexWriteQueue::FreeNode(node);
  });
  q.Put(Msg(77).bytes, 100);
  taker.join();
  EXPECT_EQ(rc, 77);
}

}  // namespace
