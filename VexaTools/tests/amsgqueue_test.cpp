#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "AMsgQueue.h"
#include "platform/win/clock.h"

namespace {

using platform::win::VirtualClock;

struct Item {
  int id;
};

// Runs `get` on another thread while virtual time moves on; returns the result and the virtual
// time it waited.
template <class Get>
std::pair<Item*, uint64_t> TimedGet(VirtualClock& clock, Get get) {
  std::atomic<bool> done{false};
  Item* got = nullptr;
  const uint64_t from = clock.NowMs();
  uint64_t waited = 0;
  std::thread consumer([&] {
    got = get();
    waited = clock.NowMs() - from;
    done = true;
  });
  while (!done) {
    clock.Advance(1);
    std::this_thread::yield();
  }
  consumer.join();
  return {got, waited};
}

}  // namespace

TEST(CMsgRefQueue, ComesOutInOrderAndCountsWhatIsLeft) {
  CMsgRefQueue<Item> q;
  Item items[5] = {{0}, {1}, {2}, {3}, {4}};
  EXPECT_EQ(q.GetCount(), 0);
  EXPECT_TRUE(q.IsEmpty());
  for (Item& it : items) EXPECT_EQ(q.Put(&it, 30000), 0);
  EXPECT_EQ(q.GetCount(), 5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.Get(0), &items[i]);
  EXPECT_EQ(q.GetCount(), 2);
  EXPECT_EQ(q.Get(INFINITE), &items[3]);
  EXPECT_EQ(q.Get(0), &items[4]);
  EXPECT_EQ(q.Get(0), nullptr);
  EXPECT_EQ(q.GetCount(), 0);
}

TEST(CMsgRefQueue, GetOnAnEmptyQueueWaitsItsTimeOut) {
  VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CMsgRefQueue<Item> q;
  EXPECT_EQ(q.Get(0), nullptr);  // at once, no time passes
  auto [got, waited] = TimedGet(clock, [&] { return q.Get(50); });
  EXPECT_EQ(got, nullptr);
  EXPECT_GE(waited, 50u);

  // After the last item is taken the data event is reset: the next Get waits again.
  Item one{1};
  q.Put(&one, INFINITE);
  EXPECT_EQ(q.Get(50), &one);
  auto [again, waitedAgain] = TimedGet(clock, [&] { return q.Get(50); });
  EXPECT_EQ(again, nullptr);
  EXPECT_GE(waitedAgain, 50u);
}

TEST(CMsgRefQueue, BlockedConsumerWakesForAPut) {
  CMsgRefQueue<Item> q;
  Item item{7};
  std::atomic<Item*> got{nullptr};
  std::thread consumer([&] { got = q.Get(INFINITE); });
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  EXPECT_EQ(got.load(), nullptr);
  q.Put(&item, INFINITE);
  consumer.join();
  EXPECT_EQ(got.load(), &item);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(CMsgRefQueue, GuardsReportTheirWaitAndKeepTheDataEventTrue) {
  CMsgRefQueue<Item> q;
  Item a{1};
  {
    CQueueDataLock<CMsgRefQueue<Item>> empty(&q, 0);  // never holds the lock of an empty queue
    EXPECT_EQ(empty.GetResult(), static_cast<int32_t>(WAIT_TIMEOUT));
    EXPECT_FALSE(empty.IsLocked());
  }
  {
    // A refined queue appends under the plain guard; leaving it marks the data.
    CQueueLock<CMsgRefQueue<Item>> guard(&q, INFINITE);
    ASSERT_EQ(guard.GetResult(), 0);
    q.push_back(&a);
    CQueueLock<CMsgRefQueue<Item>> second(&q, 0);  // not recursive
    EXPECT_EQ(second.GetResult(), static_cast<int32_t>(WAIT_TIMEOUT));
    EXPECT_EQ(q.Get(0), nullptr);  // the lock is held
  }
  {
    CQueueDataLock<CMsgRefQueue<Item>> data(&q, 0);
    EXPECT_EQ(data.GetResult(), 0);
    q.pop_front();  // leaving it resets the data event
  }
  CQueueDataLock<CMsgRefQueue<Item>> none(&q, 0);
  EXPECT_EQ(none.GetResult(), static_cast<int32_t>(WAIT_TIMEOUT));
}

TEST(CMsgRefQueue, EachItemGoesToExactlyOneOfSeveralConsumers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kConsumers = 4;
  constexpr int kItems = kProducers * kPerProducer;
  CMsgRefQueue<Item> q;
  std::vector<Item> items(kItems);
  std::vector<Item> stops(kConsumers, Item{-1});
  std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[kItems]);
  for (int i = 0; i < kItems; ++i) {
    items[i].id = i;
    seen[i] = 0;
  }

  std::vector<std::thread> consumers;
  std::atomic<int> taken{0};
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      std::vector<int> lastOf(kProducers, -1);  // one producer's items arrive in its order
      for (;;) {
        // Half the consumers poll, half wait without limit.
        Item* it = (c % 2 == 0) ? q.Get(INFINITE) : q.Get(0);
        if (it == nullptr) {
          std::this_thread::yield();
          continue;
        }
        if (it->id < 0) return;
        seen[it->id].fetch_add(1);
        taken.fetch_add(1);
        const int producer = it->id / kPerProducer;
        EXPECT_LT(lastOf[producer], it->id);
        lastOf[producer] = it->id;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) q.Put(&items[p * kPerProducer + i], INFINITE);
    });
  }
  for (auto& t : producers) t.join();
  while (taken.load() < kItems) std::this_thread::yield();
  for (Item& s : stops) q.Put(&s, INFINITE);
  for (auto& t : consumers) t.join();

  int wrong = 0;
  for (int i = 0; i < kItems; ++i) wrong += seen[i].load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(q.GetCount(), 0);
}
