// A recorded call stack: the text lines of a thread's stack, with its thread id and time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "ASyncObj.h"

class CACallStack {
 public:
  CACallStack();
  virtual ~CACallStack();
  CACallStack(const CACallStack&) = delete;
  CACallStack& operator=(const CACallStack&) = delete;

  // Records the calling thread's own stack; each line is also printed to standard output.
  void Record();
  // The first line (and moves the cursor past it), null when there is none.
  const std::string* GetFirstLine();
  // The line at the cursor (and moves on), null at the end.
  const std::string* GetNextLine();
  time_t GetTime();
  uint32_t GetThreadId();

 private:
  CACritiSec lock_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
  uint32_t threadId_ = 0;
  time_t time_ = 0;
};
