/*
 * Tests the lock wrappers. CACritiSec is a recursive lock that counts depth, knows its owner and,
 * in dump mode, records the owner's call stack to stdout and a file. CACallStack captures the
 * current thread's stack lines. CACsLock and auto_cs guard a bare CRITICAL_SECTION, and
 * CAMutexLock guards a CAMutex. Owners and depths are read through platform::win helpers, timed
 * mutex waits run on a virtual clock, and stdout capture checks the exact failure messages.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "AAssert.h"
#include "ACallStack.h"
#include "ASyncObj.h"
#include "platform/win/clock.h"
#include "platform/win/win32.h"

using platform::win::CriticalSectionOwner;

TEST(CACritiSec, NestedLocksAreCountedAndOnlyTheOutermostRecords) {
  CACritiSec cs;
  cs.EnableDump(true);
  testing::internal::CaptureStdout();
  // The time-out is ignored, so Lock(0) waits as INFINITE does. In dump mode only the outermost
  // Lock records and prints the stack, so the two nested Locks print nothing.
  EXPECT_EQ(cs.Lock(0), 0);  // the time-out is ignored
  const std::string first = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(first.empty());  // the record prints its stack lines
  testing::internal::CaptureStdout();
  EXPECT_EQ(cs.Lock(INFINITE), 0);
  EXPECT_EQ(cs.Lock(5), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cs.GetDepth(), 3);
  EXPECT_EQ(cs.GetOwnerThreadId(), GetCurrentThreadId());
  // Three Unlocks match three Locks, and depth 0 resets the owner id to 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cs.Unlock(), 0);
  EXPECT_EQ(cs.GetDepth(), 0);
  EXPECT_EQ(cs.GetOwnerThreadId(), 0u);

  std::thread other([&] {  // free for another thread now
    CAAutoLock guard(&cs, 0);
    EXPECT_EQ(guard.GetResult(), 0);
  });
  other.join();
}

TEST(CACritiSec, DumpWritesTheOwnersRecord) {
  char path[] = "/tmp/vx_csdump_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  CACritiSec cs;
  cs.SetName(path);
  // Outside dump mode the file is not opened, so the empty temp file still reads EOF at once.
  cs.DumpCallStack();  // not in dump mode: the file stays untouched
  std::ifstream untouched(path);
  EXPECT_EQ(untouched.peek(), std::char_traits<char>::eof());

  cs.EnableDump(true);
  testing::internal::CaptureStdout();
  cs.Lock(INFINITE);
  testing::internal::GetCapturedStdout();
  // Dumped from another thread, the file must still name the holder's thread, taken from the
  // record made at the outermost Lock.
  std::thread([&] { cs.DumpCallStack(); }).join();  // dumped while another thread holds it
  cs.Unlock();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string dump = text.str();
  // The file begins with the header line and "Time=". The time text carries its own newline, so a
  // blank line comes before "Thread ID".
  EXPECT_EQ(dump.rfind("Last Call stack Dump ----\nTime=", 0), 0u) << dump;
  char tid[32];
  std::snprintf(tid, sizeof(tid), "\nThread ID=0x%x\n", GetCurrentThreadId());
  EXPECT_NE(dump.find(tid), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n\nThread ID"), std::string::npos);  // the time text ends in its own break
  std::remove(path);

  cs.SetName("/nonexistent-dir/x/dump.txt");
  testing::internal::CaptureStdout();
  cs.DumpCallStack();
  // An unopenable path prints one failure line and writes nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CACritiSec Open file failed\n");
  cs.EnableDump(false);
  EXPECT_FALSE(cs.IsDumpEnabled());
}

TEST(CACritiSec, UnlockByANonOwnerChangesNothing) {
  CACritiSec cs;
  cs.Lock(INFINITE);
  // Unlock from a non-owner returns 0 yet leaves the owner and depth unchanged.
  std::thread([&] { EXPECT_EQ(cs.Unlock(), 0); }).join();
  EXPECT_EQ(cs.GetOwnerThreadId(), GetCurrentThreadId());
  EXPECT_EQ(cs.GetDepth(), 1);
  cs.Unlock();
}

TEST(CACallStack, RecordsThreadTimeAndLines) {
  CACallStack stack;
  EXPECT_EQ(stack.GetFirstLine(), nullptr);
  testing::internal::CaptureStdout();
  const time_t before = std::time(nullptr);
  stack.Record();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stack.GetThreadId(), GetCurrentThreadId());
  EXPECT_GE(stack.GetTime(), before);
  std::string all;
  size_t count = 0;
  // GetFirstLine restarts the walk and GetNextLine returns null past the end. Joined with
  // newlines, the lines equal what Record printed.
  for (const std::string* l = stack.GetFirstLine(); l != nullptr; l = stack.GetNextLine()) {
    all += *l + "\n";
    ++count;
  }
  EXPECT_GT(count, 1u);
  EXPECT_EQ(all, printed);
  EXPECT_EQ(stack.GetNextLine(), nullptr);
}

TEST(BareSectionGuards, EnterOnlyWhenAsked) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  {
    // With false neither guard enters the section, so their destructors have nothing to leave.
    CACsLock no(&cs, false);
    EXPECT_EQ(CriticalSectionOwner(&cs), 0u);
    auto_cs no2(&cs, false);
    EXPECT_EQ(CriticalSectionOwner(&cs), 0u);
  }
  EXPECT_EQ(CriticalSectionOwner(&cs), 0u);
  {
    CACsLock yes(&cs, true);
    auto_cs yes2(&cs, true);
    EXPECT_EQ(CriticalSectionOwner(&cs), GetCurrentThreadId());
    // Both guards entered the same section from one thread, giving depth 2, and both leave on
    // scope exit.
    EXPECT_EQ(platform::win::CriticalSectionDepth(&cs), 2);
  }
  EXPECT_EQ(CriticalSectionOwner(&cs), 0u);
  { auto_cs none(nullptr, true); }
  DeleteCriticalSection(&cs);
}

TEST(CAMutexLock, OwnsAndReleasesTheMutex) {
  CAMutex m;
  ASSERT_TRUE(m.Create());
  {
    CAMutexLock lock(&m, INFINITE);
    EXPECT_FALSE(lock.IsFailed());
    EXPECT_EQ(m.GetHandle()->Owner(), GetCurrentThreadId());
  }
  EXPECT_EQ(m.GetHandle()->Owner(), 0u);
  testing::internal::CaptureStdout();
  { CAMutexLock null(nullptr, 0); EXPECT_TRUE(null.IsFailed()); }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Err!Pass a NULL mutex!\n");
}

TEST(CAMutexLock, TimeOutFailsWithoutReleasingAnotherOwnersMutex) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CAMutex m;
  ASSERT_TRUE(m.Create());
  std::atomic<bool> held{false}, release{false};
  std::atomic<DWORD> ownerId{0};
  std::thread owner([&] {
    CAMutexLock lock(&m, INFINITE);
    ownerId = GetCurrentThreadId();
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();

  testing::internal::CaptureStdout();
  {
    // Time-out 0 fails at once. The 15000 ms waiter fails only once the virtual clock, stepped
    // 1000 ms at a time, passes its deadline, and each failure prints one line.
    CAMutexLock immediate(&m, 0);
    EXPECT_TRUE(immediate.IsFailed());
  }
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    CAMutexLock timed(&m, 15000);
    EXPECT_TRUE(timed.IsFailed());
    waited = true;
  });
  while (!waited) clock.Advance(1000);  // virtual time only
  waiter.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fail 2 lock Mutex!\nFail 2 lock Mutex!\n");
  // A failed lock must not release a mutex owned by another thread.
  EXPECT_EQ(m.GetHandle()->Owner(), ownerId.load());  // still the owner's
  release = true;
  owner.join();
  EXPECT_EQ(m.GetHandle()->Owner(), 0u);
}

TEST(CAMutexLock, AbandonedMutexIsTakenOverAndGivenBack) {
  CAMutex m;
  ASSERT_TRUE(m.Create());
  // The thread ends while owning the mutex, which leaves it abandoned.
  std::thread([&] { EXPECT_EQ(m.GetHandle()->Lock(INFINITE), WAIT_OBJECT_0); }).join();  // dies holding it
  testing::internal::CaptureStdout();
  {
    // An abandoned mutex counts as a failure: the lock takes it over, releases it at once and
    // reports failure, so the next lock gets it cleanly.
    CAMutexLock lock(&m, 0);
    EXPECT_TRUE(lock.IsFailed());
    EXPECT_EQ(m.GetHandle()->Owner(), 0u);  // released at once
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fail 2 lock Mutex!\n");
  CAMutexLock again(&m, 0);
  EXPECT_FALSE(again.IsFailed());
}
