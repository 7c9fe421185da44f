#include <cstdio>

#include "ASyncObj.h"
#include "platform/win/mutex.h"

CAMutex::~CAMutex() { Close(); }

bool CAMutex::Create() {
  Close();
  mutex_ = std::make_unique<platform::win::Mutex>(false);
  if (!mutex_) {
    std::printf("Fail to Create Mutex!\n");
    return false;
  }
  return true;
}

void CAMutex::Close() { mutex_.reset(); }

CAMutexLock::CAMutexLock(CAMutex* mutex, uint32_t timeoutMs) : mutex_(mutex), failed_(false) {
  if (mutex_ == nullptr) {
    std::printf("Err!Pass a NULL mutex!\n");
    failed_ = true;
    return;
  }
  platform::win::Mutex* m = mutex_->GetHandle();
  const uint32_t result = m != nullptr ? m->Lock(timeoutMs) : WAIT_FAILED;
  if (result != WAIT_OBJECT_0) {
    std::printf("Fail 2 lock Mutex!\n");
    failed_ = true;
    // Only a wait that took the mutex over from a dead owner holds it now; give that back.
    // After a time-out or a failure there is nothing of ours to release.
    if (result == WAIT_ABANDONED) m->Unlock();
  }
}

CAMutexLock::~CAMutexLock() {
  if (failed_ || mutex_ == nullptr) return;
  if (platform::win::Mutex* m = mutex_->GetHandle()) m->Unlock();
}
