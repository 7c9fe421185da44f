#include "platform/win/win32.h"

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

DWORD GetCurrentThreadId() {
  static thread_local DWORD tid = static_cast<DWORD>(::syscall(SYS_gettid));
  return tid;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

void OutputDebugStringA(const char* text) {
  if (text != nullptr) platform::win::WriteDebugOutput(std::string_view(text, std::strlen(text)));
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }
