/*
 * Tests CVexaSPNotify, the event source that holds at most one sink. Advise accepts a single sink
 * and returns kSpAdviseCookie, and SendEvent forwards records and returns the sink's result. The
 * board id mappings are asked of the sink, and UnAdvise removes the sink while waiting for
 * deliveries already under way. TestSink lets each test set the result, throwing, id writing or a
 * hook run inside OnEvent. The concurrency tests use that hook to hold deliveries open while
 * another thread unadvises.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "spnotify.h"

namespace {

// A server's sink: counts records, maps ids to id + 100 (events) and id + 200 (information), or
// writes nothing; OnEvent can run a test hook or throw.
class TestSink : public IVexaSPEventSink {
 public:
  // The hook runs before the count is raised, so a delivery blocked in the hook has not counted
  // yet; the throw comes after counting.
  HRESULT OnEvent(sSPEvent* record) override {
    if (hook) hook(record);
    events.fetch_add(1);
    if (throwIt) throw std::runtime_error("sink");
    return result;
  }
  HRESULT Reserved1() override { return S_OK; }
  HRESULT Reserved2() override { return S_OK; }
  HRESULT Reserved3() override { return S_OK; }
  // Writes only when writeIds is set; when nothing is written the provider yields -1, as the tests
  // expect.
  HRESULT SinkMapBoardId(int32_t id, int32_t* mapped) override {
    if (writeIds) *mapped = id + 100;
    return E_FAIL;  // ignored by the provider
  }
  HRESULT SinkMapBoardId2(int32_t id, int32_t* mapped) override {
    if (writeIds) *mapped = id + 200;
    return S_OK;
  }

  // Atomic because several producer threads deliver at once.
  std::atomic<int> events{0};
  HRESULT result = S_OK;
  bool throwIt = false;
  bool writeIds = true;
  std::function<void(sSPEvent*)> hook;
};

sSPEvent Event() {
  sSPEvent r;
  std::memset(&r, 0, sizeof r);
  r.eventClass = SP_EVCLASS_TELE;
  r.eventValue = SP_TELE_CONNECTED;
  return r;
}

TEST(NotifyTest, AdviseAndUnAdviseTable) {
  CVexaSPNotify notify(nullptr);
  TestSink a, b;
  int32_t cookie = 0;
  sSPEvent r = Event();

  // No sink.
  EXPECT_EQ(notify.SendEvent(&r), E_FAIL);
  // With nothing advised, cookie 0 gives E_FAIL and the advise cookie E_INVALIDARG.
  EXPECT_EQ(notify.UnAdvise(0), E_FAIL);
  EXPECT_EQ(notify.UnAdvise(kSpAdviseCookie), E_INVALIDARG);
  // Without a sink the id comes back unchanged.
  EXPECT_EQ(notify.SinkMapBoardId(7), 7);
  EXPECT_EQ(notify.SinkMapBoardId2(7), 7);
  EXPECT_EQ(notify.Advise(1, nullptr, &cookie), E_INVALIDARG);
  EXPECT_EQ(notify.Advise(1, &a, nullptr), E_INVALIDARG);

  // One sink.
  EXPECT_EQ(notify.Advise(1, &a, &cookie), S_OK);
  EXPECT_EQ(cookie, kSpAdviseCookie);
  int32_t second = 0;
  // A second Advise while a sink is held fails and leaves the cookie untouched.
  EXPECT_EQ(notify.Advise(2, &b, &second), RPC_E_OUT_OF_RESOURCES);
  EXPECT_EQ(second, 0);
  // SendEvent returns the sink's HRESULT unchanged, even a custom failure; a null record is
  // refused before it reaches the sink, so the count stays 1.
  a.result = static_cast<HRESULT>(0x80001234u);
  EXPECT_EQ(notify.SendEvent(&r), a.result);
  EXPECT_EQ(notify.SendEvent(nullptr), E_INVALIDARG);
  EXPECT_EQ(a.events.load(), 1);
  EXPECT_EQ(b.events.load(), 0);
  // SinkMapBoardId's own E_FAIL is ignored and the written 107 is used.
  EXPECT_EQ(notify.SinkMapBoardId(7), 107);
  EXPECT_EQ(notify.SinkMapBoardId2(7), 207);
  a.writeIds = false;
  EXPECT_EQ(notify.SinkMapBoardId(7), -1);
  EXPECT_EQ(notify.SinkMapBoardId2(7), -1);

  // Only kSpAdviseCookie removes the sink; afterwards sending fails again and the same cookie is
  // refused.
  EXPECT_EQ(notify.UnAdvise(5), E_INVALIDARG);
  EXPECT_EQ(notify.UnAdvise(kSpAdviseCookie), S_OK);
  EXPECT_EQ(notify.SendEvent(&r), E_FAIL);
  EXPECT_EQ(a.events.load(), 1);
  EXPECT_EQ(notify.UnAdvise(kSpAdviseCookie), E_INVALIDARG);

  // A new sink after the first is gone.
  EXPECT_EQ(notify.Advise(3, &b, &second), S_OK);
  EXPECT_EQ(notify.SendEvent(&r), S_OK);
  EXPECT_EQ(b.events.load(), 1);
}

TEST(NotifyTest, ThrowingSinkGivesOkAndErrorStringIsEmpty) {
  CVexaSPNotify notify(nullptr);
  TestSink sink;
  int32_t cookie = 0;
  ASSERT_EQ(notify.Advise(0, &sink, &cookie), S_OK);
  // A throwing OnEvent is caught, and SendEvent reports S_OK, not the sink's E_FAIL.
  sink.throwIt = true;
  sink.result = E_FAIL;
  sSPEvent r = Event();
  EXPECT_EQ(notify.SendEvent(&r), S_OK);

  char16_t text[4] = {u'x', u'x', u'x', u'x'};
  // A null buffer gives E_INVALIDARG here, unlike the control's GetErrorString; length 0 writes
  // nothing, and length 4 writes an empty string.
  EXPECT_EQ(notify.GetErrorString(4, nullptr), E_INVALIDARG);
  EXPECT_EQ(notify.GetErrorString(0, text), S_OK);
  EXPECT_EQ(text[0], u'x');
  EXPECT_EQ(notify.GetErrorString(4, text), S_OK);
  EXPECT_EQ(text[0], 0);
}

TEST(NotifyTest, UnAdviseFromInsideOnEventReturns) {
  CVexaSPNotify notify(nullptr);
  TestSink sink;
  int32_t cookie = 0;
  ASSERT_EQ(notify.Advise(0, &sink, &cookie), S_OK);
  HRESULT inner = E_FAIL;
  // UnAdvise called on the delivering thread itself returns S_OK instead of waiting on its own
  // delivery, and the next send finds no sink.
  sink.hook = [&](sSPEvent*) { inner = notify.UnAdvise(kSpAdviseCookie); };
  sSPEvent r = Event();
  EXPECT_EQ(notify.SendEvent(&r), S_OK);
  EXPECT_EQ(inner, S_OK);
  EXPECT_EQ(notify.SendEvent(&r), E_FAIL);
}

// Several producers deliver while the server unadvises: once UnAdvise has returned the sink is
// never called again, and UnAdvise waited for the deliveries under way.
TEST(NotifyTest, NoDeliveryAfterUnAdviseReturns) {
  // Several rounds, to meet more interleavings of the producers with UnAdvise.
  for (int round = 0; round < 5; ++round) {
    CVexaSPNotify notify(nullptr);
    TestSink sink;
    std::atomic<bool> unadvised{false};
    std::atomic<int> late{0};
    sink.hook = [&](sSPEvent*) {
      std::this_thread::yield();
      if (unadvised.load()) late.fetch_add(1);
    };
    int32_t cookie = 0;
    ASSERT_EQ(notify.Advise(0, &sink, &cookie), S_OK);
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&] {
        sSPEvent r = Event();
        while (!stop.load()) {
          notify.SendEvent(&r);
          // The mapping call also races with UnAdvise, not only SendEvent.
          notify.SinkMapBoardId(1);
        }
      });
    while (sink.events.load() < 20) std::this_thread::yield();
    ASSERT_EQ(notify.UnAdvise(kSpAdviseCookie), S_OK);
    // Set only after UnAdvise returned, so a hook that sees it true belongs to a later delivery;
    // late must stay 0 and the count must not grow during the yields.
    unadvised.store(true);
    const int after = sink.events.load();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    stop.store(true);
    for (auto& p : producers) p.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(sink.events.load(), after);
  }
}

// A delivery blocked in the sink holds UnAdvise on another thread until it returns.
TEST(NotifyTest, UnAdviseWaitsForDeliveryUnderWay) {
  CVexaSPNotify notify(nullptr);
  TestSink sink;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  sink.hook = [&](sSPEvent*) {
    std::unique_lock<std::mutex> g(mu);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  int32_t cookie = 0;
  ASSERT_EQ(notify.Advise(0, &sink, &cookie), S_OK);
  std::thread producer([&] {
    sSPEvent r = Event();
    notify.SendEvent(&r);
  });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return inside; });
  }
  std::atomic<bool> done{false};
  std::thread server([&] {
    EXPECT_EQ(notify.UnAdvise(kSpAdviseCookie), S_OK);
    done.store(true);
  });
  // The yields give the server time to run; its UnAdvise must still be blocked on the parked
  // delivery.
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  // Meanwhile the sink is no longer offered to a new Advise.
  TestSink other;
  int32_t c2 = 0;
  EXPECT_EQ(notify.Advise(0, &other, &c2), RPC_E_OUT_OF_RESOURCES);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  producer.join();
  server.join();
  EXPECT_TRUE(done.load());
  // Once UnAdvise has returned, the slot is free and a new sink is accepted.
  EXPECT_EQ(notify.Advise(0, &other, &c2), S_OK);
}

}  // namespace
