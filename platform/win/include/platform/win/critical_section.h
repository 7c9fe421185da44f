// Win32-style critical sections: recursive, owned by the thread that entered them, and able to
// tell who holds them (lock dumps print the owner).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/win/types.h"

struct CRITICAL_SECTION {
  std::recursive_mutex mutex;
  std::atomic<DWORD> owner{0};  // thread id of the holder, 0 when free
  LONG recursion = 0;           // written only by the holder
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
// Non-zero when the calling thread now holds the section.
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
// Leaving a section the calling thread does not hold does nothing.
void LeaveCriticalSection(CRITICAL_SECTION* cs);

namespace platform::win {

// Thread id of the holder of `cs`, 0 when nobody holds it.
DWORD CriticalSectionOwner(const CRITICAL_SECTION* cs);
// How many times the holder has entered `cs` (0 when free). Meaningful on the holder's thread.
LONG CriticalSectionDepth(const CRITICAL_SECTION* cs);

}  // namespace platform::win
