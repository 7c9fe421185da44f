/*
 * Checks the Win32 critical-section emulation: a thread may enter recursively, only the owner's
 * leaves lower the depth, and the owner field returns to zero once the depth reaches zero. A
 * second test has four threads each take the section twice around an unsynchronized counter, so a
 * lost increment would show as a total below 20000.
 */
#include "platform/win/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/win32.h"

using platform::win::CriticalSectionDepth;
using platform::win::CriticalSectionOwner;

TEST(CriticalSection, RecursiveAndOwnerBound) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_EQ(CriticalSectionOwner(&cs), GetCurrentThreadId());
  EXPECT_EQ(CriticalSectionDepth(&cs), 2);
  std::thread([&] {
    EXPECT_FALSE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);  // not the owner: no effect
  }).join();
  EXPECT_EQ(CriticalSectionDepth(&cs), 2);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(CriticalSectionOwner(&cs), GetCurrentThreadId());
  LeaveCriticalSection(&cs);
  // Two enters need two leaves; an owner of zero means the section is free, so another thread can
  // now take it.
  EXPECT_EQ(CriticalSectionOwner(&cs), 0u);
  std::thread([&] {
    ASSERT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
  }).join();
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, ExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  int counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 20000);
  DeleteCriticalSection(&cs);
}
