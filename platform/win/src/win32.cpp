/*
 * Maps Win32 calls onto process facilities. Tick count and Sleep go through the current clock, so
 * a test's clock governs them. Thread ids are cached per thread, and the last error is kept per
 * thread.
 */
#include "platform/win/win32.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/win/clock.h"
#include "platform/win/debug_output.h"

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetTickCount() { return platform::win::TickCount(); }

void Sleep(DWORD ms) { platform::win::CurrentClock().SleepMs(ms); }

namespace {
thread_local DWORD t_threadId = 0;
// A forked child's thread must not keep the id of the parent's thread it was copied from.
void ForgetThreadIdInChild() { t_threadId = 0; }
}  // namespace

DWORD GetCurrentThreadId() {
  // The static initializer registers the fork handler once, on the first call.
  static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
  (void)registered;
  // The id is cached, so gettid runs once per thread, or once again in a forked child.
  if (t_threadId == 0) t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
  return t_threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

void OutputDebugStringA(const char* text) {
  if (text != nullptr) platform::win::WriteDebugOutput(std::string_view(text, std::strlen(text)));
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }
