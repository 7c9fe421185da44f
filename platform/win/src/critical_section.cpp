/*
 * Implements the Win32 critical-section calls over the section's mutex member, with an atomic
 * owner thread id and a recursion count kept beside it. Each Enter or successful TryEnter takes
 * the mutex once, and each Leave by the owner releases it once. The owner is recorded when the
 * count rises from zero and cleared when it falls back to zero. A null section makes every call a
 * no-op: TryEnter returns FALSE and the queries return 0.
 */
#include "platform/win/critical_section.h"

#include "platform/win/win32.h"

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  if (cs == nullptr) return;
  // Zero is the "no owner" value that Leave, DeleteCriticalSection and the queries compare
  // against.
  cs->owner.store(0, std::memory_order_relaxed);
  cs->recursion = 0;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  // The mutex itself goes with the object; a section deleted while held is released here so that
  // the object can be destroyed without undefined behaviour.
  if (cs == nullptr) return;
  if (cs->owner.load(std::memory_order_acquire) == GetCurrentThreadId()) {
    while (cs->recursion > 0) LeaveCriticalSection(cs);
  }
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  if (cs == nullptr) return;
  cs->mutex.lock();
  // Only the first entry records the owner; Enter, Enter leaves the count at 2 with the owner
  // unchanged.
  if (cs->recursion++ == 0) cs->owner.store(GetCurrentThreadId(), std::memory_order_release);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  if (cs == nullptr) return FALSE;
  if (!cs->mutex.try_lock()) return FALSE;
  if (cs->recursion++ == 0) cs->owner.store(GetCurrentThreadId(), std::memory_order_release);
  return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  if (cs == nullptr) return;
  // A thread that does not own the section returns without unlocking, so it cannot release another
  // thread's hold.
  if (cs->owner.load(std::memory_order_acquire) != GetCurrentThreadId()) return;
  // The owner is cleared before the unlock, so the next thread to enter never sees this thread's
  // id.
  if (--cs->recursion == 0) cs->owner.store(0, std::memory_order_release);
  cs->mutex.unlock();
}

namespace platform::win {

DWORD CriticalSectionOwner(const CRITICAL_SECTION* cs) {
  return cs == nullptr ? 0 : cs->owner.load(std::memory_order_acquire);
}

LONG CriticalSectionDepth(const CRITICAL_SECTION* cs) {
  // The depth is reported only to the owning thread, since the count is a plain field written by
  // the owner; any other thread gets 0.
  if (cs == nullptr || cs->owner.load(std::memory_order_acquire) != GetCurrentThreadId()) return 0;
  return cs->recursion;
}

}  // namespace platform::win
