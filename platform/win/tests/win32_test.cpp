/*
 * Checks that GetCurrentThreadId equals gettid, and that a forked child reports its own id, not
 * the parent's.
 */
#include "platform/win/win32.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(Win32, ThreadIdOfAForkedChildIsItsOwn) {
  const DWORD parent = GetCurrentThreadId();
  EXPECT_EQ(parent, static_cast<DWORD>(gettid()));
  const pid_t child = fork();
  if (child == 0)
    _exit(GetCurrentThreadId() == static_cast<DWORD>(gettid()) && GetCurrentThreadId() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
