/*
 * Tests CAQueueSync, a lock that is not recursive, paired with an empty/non-empty flag. Lock and
 * Unlock return 0 or WAIT_TIMEOUT. WaitLockAndData succeeds only when the lock is free and the
 * flag says there is data, and on success it returns holding the lock. Timed waits run on a
 * VirtualClock installed by ScopedClock, so long time-outs cost no real time. The last test runs
 * producers and consumers through the same protocol.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "ASyncObj.h"
#include "platform/win/clock.h"

TEST(CAQueueSync, StartsFreeAndIsNotRecursive) {
  CAQueueSync q;
  EXPECT_EQ(q.Lock(0), 0);
  // A second Lock from the same thread times out instead of nesting, and time-out 0 makes the
  // check immediate.
  EXPECT_EQ(q.Lock(0), static_cast<int32_t>(WAIT_TIMEOUT));
  EXPECT_EQ(q.Unlock(), 0);
  EXPECT_EQ(q.Lock(0), 0);
  q.Unlock();
}

TEST(CAQueueSync, AutoLockWithTimeOutOverAHeldLockFailsAndDoesNotUnlock) {
  CAQueueSync q;
  ASSERT_EQ(q.Lock(INFINITE), 0);
  {
    CAAutoLock guard(&q, 0);
    EXPECT_EQ(guard.GetResult(), static_cast<int32_t>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(q.Lock(0), static_cast<int32_t>(WAIT_TIMEOUT));  // still held
  q.Unlock();
  {
    CAAutoLock guard(&q, 0);
    EXPECT_EQ(guard.GetResult(), 0);
    EXPECT_EQ(q.Lock(0), static_cast<int32_t>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(q.Lock(0), 0);
  q.Unlock();
}

TEST(CAQueueSync, TimedWaitsRunOnTheClock) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CAQueueSync q;
  ASSERT_EQ(q.Lock(INFINITE), 0);
  std::atomic<int32_t> result{-1};
  // The waiter's deadline is on the virtual clock. Advancing 4999 ms and yielding lets it see a
  // time just short of the deadline, and then 1 ms steps run until it gives up.
  std::thread t([&] { result = q.Lock(5000); });
  clock.Advance(4999);
  for (int i = 0; i < 20; ++i) std::this_thread::yield();
  while (result == -1) clock.Advance(1);
  t.join();
  EXPECT_EQ(result.load(), static_cast<int32_t>(WAIT_TIMEOUT));
  EXPECT_GE(clock.NowMs(), 1000000u + 5000u);
  q.Unlock();
}

TEST(CAQueueSync, WaitLockAndDataNeedsBoth) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CAQueueSync q;
  EXPECT_EQ(q.WaitLockAndData(0), static_cast<int32_t>(WAIT_TIMEOUT));
  EXPECT_EQ(q.Lock(0), 0);  // the empty wait did not take the lock
  q.SetEmpty(false);
  q.SetEmpty(false);  // same value again: nothing changes
  q.Unlock();
  EXPECT_EQ(q.WaitLockAndData(0), 0);
  EXPECT_EQ(q.WaitLockAndData(0), static_cast<int32_t>(WAIT_TIMEOUT));  // lock held now
  q.SetEmpty(true);
  q.Unlock();
  EXPECT_EQ(q.WaitLockAndData(0), static_cast<int32_t>(WAIT_TIMEOUT));

  // A waiting consumer wakes when data arrives.
  std::atomic<int32_t> result{-1};
  std::thread consumer([&] { result = q.WaitLockAndData(60000); });
  ASSERT_EQ(q.Lock(INFINITE), 0);
  q.SetEmpty(false);
  q.Unlock();
  consumer.join();
  EXPECT_EQ(result.load(), 0);
  q.Unlock();
}

TEST(CAQueueSync, MayBeUnlockedByAnotherThread) {
  CAQueueSync q;
  ASSERT_EQ(q.Lock(INFINITE), 0);
  std::thread([&] { EXPECT_EQ(q.Unlock(), 0); }).join();
  EXPECT_EQ(q.Lock(0), 0);
  q.Unlock();
}

// Producers and consumers over a queue guarded the way the message queue does it: every item
// goes to exactly one consumer and no consumer ever holds the lock over an empty queue.
TEST(CAQueueSync, EachItemGoesToExactlyOneConsumer) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  CAQueueSync sync;
  std::deque<int> queue;
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> emptyTakes{0}, producersLeft{kProducers};

  auto push = [&](int item) {
    CAAutoLock guard(&sync);
    queue.push_back(item);
    sync.SetEmpty(false);
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        // Under this protocol a successful wait never sees an empty queue, so emptyTakes must end
        // at 0.
        ASSERT_EQ(sync.WaitLockAndData(INFINITE), 0);
        if (queue.empty()) {
          ++emptyTakes;
          sync.Unlock();
          continue;
        }
        const int item = queue.front();
        queue.pop_front();
        sync.SetEmpty(queue.empty());
        sync.Unlock();
        // Negative items are stop markers. Only the producer whose decrement reaches zero pushes
        // them, one per consumer, after every real item.
        if (item < 0) return;
        seen[item].fetch_add(1);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) push(p * kPerProducer + i);
      if (--producersLeft == 0)
        for (int c = 0; c < kConsumers; ++c) push(-1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(emptyTakes.load(), 0);
  EXPECT_TRUE(queue.empty());
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}
