// A recorded call stack: the text lines of a thread's stack, with its thread id and time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "ASyncObj.h"

struct EXCEPTION_POINTERS;

class CACallStack {
 public:
  CACallStack();
  virtual ~CACallStack();
  CACallStack(const CACallStack&) = delete;
  CACallStack& operator=(const CACallStack&) = delete;

  // Records the calling thread's own stack; each line is also printed to standard output. Stack
  // walks of all processes of the user run one at a time under the named mutex "VexaCallStackMx"
  // (a walk goes on without it after waiting 60 s).
  void Record();
  // The same for the stack described by `pointers` (a fault's context); null records the calling
  // thread's own stack.
  void RecordException(EXCEPTION_POINTERS* pointers);
  // The first line (and moves the cursor past it), null when there is none.
  const std::string* GetFirstLine();
  // The line at the cursor (and moves on), null at the end.
  const std::string* GetNextLine();
  time_t GetTime();
  uint32_t GetThreadId();

 private:
  void Walk(void* startPc);

  CACritiSec lock_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
  uint32_t threadId_ = 0;
  time_t time_ = 0;
};

namespace vexa {

// The name of the machine-wide mutex that serialises stack walks.
constexpr const char* kCallStackMutexName = "VexaCallStackMx";
// How long a stack walk waits for that mutex.
constexpr uint32_t kCallStackMutexWaitMs = 60000;

// Uses another mutex name from the next stack walk on (tests keep their walks apart from the
// other processes of the user this way).
void SetCallStackMutexName(const std::string& name);

}  // namespace vexa
