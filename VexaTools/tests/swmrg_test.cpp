/*
 * Tests CASWMRG, a guard that admits many readers or one writer. Its state is observed only
 * through the Dump text: nWR counts waiting readers, nWW waiting writers, and nAct the holders,
 * positive for readers and negative for a writer's nesting. WaitForDump polls that text in real
 * time to order the threads. The tests cover a waiting writer going before waiting readers,
 * re-entrant writing, readers admitted as a batch, per-thread tracking and misuse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "ASyncObj.h"
#include "platform/win/win32.h"

namespace {

// Waits (real time, bounded) until the guard's dump shows `needle`.
bool WaitForDump(CASWMRG& g, const std::string& needle) {
  // The 20-second bound keeps a broken guard from hanging the test; the caller's ASSERT fails
  // instead.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (g.Dump().find(needle) != std::string::npos) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

TEST(CASWMRG, WriterWaitsForReadersAndLaterReadersWaitForTheWriter) {
  CASWMRG g;
  g.WaitToRead();  // first reader: this thread
  std::atomic<int> state{0};
  std::thread writer([&] {
    g.WaitToWrite();
    state = 1;
    // While the writer holds the guard nAct is -1, one negative count per writer entry.
    EXPECT_NE(g.Dump().find("nAct(-1)"), std::string::npos);
    g.Done();
  });
  ASSERT_TRUE(WaitForDump(g, "nWW(1),nAct(1)"));
  std::vector<std::thread> readers;
  std::atomic<int> readersIn{0};
  std::atomic<bool> leave{false};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      g.WaitToRead();
      EXPECT_EQ(state.load(), 1);  // the writer went first
      ++readersIn;
      while (!leave) std::this_thread::yield();
      g.Done();
    });
  }
  // Readers arriving while a writer waits queue behind it (nWR 3), even though only a reader holds
  // the guard.
  ASSERT_TRUE(WaitForDump(g, "nWR(3),nWW(1),nAct(1)"));
  EXPECT_EQ(state.load(), 0);
  // The last reader's Done admits the waiting writer ahead of the queued readers.
  g.Done();  // the last reader leaves: the writer enters
  writer.join();
  // The writer left with no writer waiting: the three readers entered as one batch.
  ASSERT_TRUE(WaitForDump(g, "nWR(0),nWW(0),nAct(3),WtID(0x0)"));
  while (readersIn < 3) std::this_thread::yield();
  leave = true;
  for (auto& t : readers) t.join();
  EXPECT_NE(g.Dump().find("nAct(0)"), std::string::npos);
}

TEST(CASWMRG, WriterReentersAndOnlyTheLastDoneLetsOthersIn) {
  CASWMRG g;
  g.WaitToWrite();
  g.WaitToWrite();
  char wt[32];
  std::snprintf(wt, sizeof(wt), "WtID(0x%x)", GetCurrentThreadId());
  // Two WaitToWrite calls from the owning thread nest to nAct -2 instead of blocking.
  EXPECT_NE(g.Dump().find(std::string("nAct(-2),") + wt), std::string::npos) << g.Dump();
  std::atomic<bool> in{false};
  std::thread reader([&] {
    g.WaitToRead();
    in = true;
    g.Done();
  });
  ASSERT_TRUE(WaitForDump(g, "nWR(1)"));
  // The first Done only unwinds to -1, and the reader stays out until the second.
  g.Done();
  EXPECT_NE(g.Dump().find("nAct(-1)"), std::string::npos);
  EXPECT_FALSE(in.load());
  g.Done();
  reader.join();
  EXPECT_TRUE(in.load());
}

TEST(CASWMRG, WaitingWriterGoesBeforeWaitingReaders) {
  CASWMRG g;
  g.WaitToWrite();
  std::vector<int> order;
  std::mutex orderMu;
  auto note = [&](int who) {
    std::lock_guard<std::mutex> l(orderMu);
    order.push_back(who);
  };
  std::thread reader([&] {
    g.WaitToRead();
    note(1);
    g.Done();
  });
  ASSERT_TRUE(WaitForDump(g, "nWR(1),nWW(0)"));
  std::thread writer([&] {
    g.WaitToWrite();
    note(2);
    g.Done();
  });
  ASSERT_TRUE(WaitForDump(g, "nWR(1),nWW(1)"));
  g.Done();
  writer.join();
  reader.join();
  // The writer enters first even though the reader started waiting earlier.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(CASWMRG, DumpTextWithAndWithoutTracking) {
  CASWMRG g;
  const std::string off = g.Dump();
  EXPECT_TRUE(std::regex_match(off, std::regex(R"(CASWMRG\(0x[0-9a-f]{8,}\)->csThrd\(0x0\),nWR\(0\),nWW\(0\),)"
                                               R"(nAct\(0\),WtID\(0x0\),-1 RdID\(\)\r\n)")))
      << off;
  g.EnableTrack(true);
  const time_t before = std::time(nullptr);
  g.WaitToRead();
  // With tracking on, the tail lists each reading thread as id->entry time in seconds. A repeat
  // read by the same thread keeps its single entry, so the count shows 1.
  g.WaitToRead();  // the same thread keeps its first entry time
  const std::string on = g.Dump();
  std::smatch m;
  char pattern[96];
  std::snprintf(pattern, sizeof(pattern), R"(nAct\(2\),WtID\(0x0\),1 RdID\(0x%x->(\d+)\)\r\n$)", GetCurrentThreadId());
  ASSERT_TRUE(std::regex_search(on, m, std::regex(pattern))) << on;
  EXPECT_GE(std::stoll(m[1].str()), static_cast<long long>(before));
  g.Done();
  // One Done removes this thread's entry even though it still holds one read.
  EXPECT_NE(g.Dump().find(",0 RdID()\r\n"), std::string::npos);
  g.EnableTrack(false);
  g.Done();
  // With tracking off, the tail reads -1 and the RdID list is empty.
  EXPECT_NE(g.Dump().find(",-1 RdID()\r\n"), std::string::npos);
}

TEST(CASWMRG, MisuseRaisesTheAssertionAndChangesNothing) {
  vexa::AssertCapture asserts;
  {
    CASWMRG g;
    // Done with no holder asserts once and leaves nAct at 0.
    g.Done();
    EXPECT_EQ(asserts.Asserts(), 1u);
    EXPECT_NE(g.Dump().find("nAct(0)"), std::string::npos);
    g.WaitToRead();
  }  // destroyed while a reader is in
  // Destroying the guard with a reader still inside raises the second assertion.
  EXPECT_EQ(asserts.Asserts(), 2u);
}
