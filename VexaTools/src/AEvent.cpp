/*
 * CAEvent wraps either an in-process event, used for a null or empty name, or a named event shared
 * with the user's other processes, never both. Create closes whatever was held first, and Set,
 * Reset and Wait act on whichever one exists.
 */
#include <cstdio>

#include "ASyncObj.h"
#include "platform/win/event.h"
#include "platform/win/named_objects.h"
#include "platform/win/win32.h"

CAEvent::~CAEvent() { Close(); }

bool CAEvent::Create(bool manualReset, const char* name, bool initialState) {
  Close();
  if (name == nullptr || name[0] == '\0') {
    local_ = std::make_unique<platform::win::Event>(manualReset, initialState);
    return true;
  }
  // Named events are open to the processes of the same user.
  named_ = platform::win::NamedEvent::CreateOrOpen(name, manualReset, initialState);
  if (!named_) {
    std::printf("VexaTool:Create Event %s Fail: %d\n", name, static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

void CAEvent::Close() {
  local_.reset();
  named_.reset();
}

const void* CAEvent::GetHandle() const {
  if (local_) return local_.get();
  return named_.get();
}

// Before a successful Create, or after Close, Set and Reset return false and Wait returns
// WAIT_FAILED.
bool CAEvent::Set() {
  if (local_) {
    local_->Set();
    return true;
  }
  if (named_) {
    named_->Set();
    return true;
  }
  return false;
}

bool CAEvent::Reset() {
  if (local_) {
    local_->Reset();
    return true;
  }
  if (named_) {
    named_->Reset();
    return true;
  }
  return false;
}

uint32_t CAEvent::Wait(uint32_t ms) {
  if (local_) return local_->Wait(ms);
  if (named_) return named_->Wait(ms);
  return WAIT_FAILED;
}
