/*
 * Implements the tool library's lock types over critical sections. While dumping is enabled,
 * CACritiSec keeps the call stack of the thread that last took it at depth 0, and DumpCallStack
 * writes that stack to the file named by SetName. CAAutoLock, CACsLock and auto_cs are scope
 * guards whose destructors release only what they actually locked.
 */
#include <cstdio>
#include <ctime>

#include "ACallStack.h"
#include "AFile.h"
#include "ASyncObj.h"
#include "platform/win/win32.h"

CACritiSec::CACritiSec() { InitializeCriticalSection(&cs_); }

CACritiSec::~CACritiSec() {
  DeleteCriticalSection(&cs_);
  std::lock_guard<std::mutex> g(recordMu_);
  delete ownerRecord_;
  ownerRecord_ = nullptr;
}

// The timeout is ignored: the wait has no limit and the result is always 0. Only the outermost
// entry records the stack, so recursive re-entry keeps the first caller's stack. depth_ changes
// only while cs_ is held.
int32_t CACritiSec::Lock(uint32_t /*timeoutMs*/) {
  EnterCriticalSection(&cs_);
  if (dumpEnabled_.load(std::memory_order_relaxed) && depth_ == 0) {
    std::lock_guard<std::mutex> g(recordMu_);
    if (ownerRecord_ != nullptr) ownerRecord_->Record();
  }
  ++depth_;
  return 0;
}

int32_t CACritiSec::Unlock() {
  if (platform::win::CriticalSectionOwner(&cs_) != GetCurrentThreadId()) return 0;  // not ours to leave
  --depth_;
  LeaveCriticalSection(&cs_);
  return 0;
}

DWORD CACritiSec::GetOwnerThreadId() const { return platform::win::CriticalSectionOwner(&cs_); }

bool CACritiSec::IsDumpEnabled() const { return dumpEnabled_.load(std::memory_order_relaxed); }

void CACritiSec::EnableDump(bool on) {
  // cs_ is taken before recordMu_, the same order as in Lock, so the record is never swapped or
  // freed while a holder records into it.
  EnterCriticalSection(&cs_);
  {
    std::lock_guard<std::mutex> g(recordMu_);
    if (on) {
      if (ownerRecord_ == nullptr) ownerRecord_ = new CACallStack;
    } else {
      delete ownerRecord_;
      ownerRecord_ = nullptr;
    }
  }
  dumpEnabled_.store(on, std::memory_order_relaxed);
  LeaveCriticalSection(&cs_);
}

void CACritiSec::SetName(const char* name) {
  std::lock_guard<std::mutex> g(recordMu_);
  name_ = name != nullptr ? name : "";
}

void CACritiSec::DumpCallStack() {
  // Takes only recordMu_, not cs_, so it can write the holder's stack while another thread still
  // holds the lock. The file is opened with "w", so each dump replaces the previous one.
  if (!dumpEnabled_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(recordMu_);
  if (ownerRecord_ == nullptr) return;
  CAFile file;
  if (!file.Open(name_.c_str(), "w")) {
    std::printf("CACritiSec Open file failed\n");
    return;
  }
  FILE* fp = file.GetFp();
  std::fprintf(fp, "Last Call stack Dump ----\n");
  const time_t when = ownerRecord_->GetTime();
  char timeText[64] = "\n";
  ::ctime_r(&when, timeText);
  std::fprintf(fp, "Time=%s\n", timeText);
  std::fprintf(fp, "Thread ID=0x%x\n", ownerRecord_->GetThreadId());
  for (const std::string* line = ownerRecord_->GetFirstLine(); line != nullptr; line = ownerRecord_->GetNextLine())
    std::fprintf(fp, "%s\n", line->c_str());
  std::fflush(fp);
  file.Close();
}

CAAutoLock::CAAutoLock(CASyncObj* obj) : obj_(obj), locked_(true), result_(0) {
  if (obj_ != nullptr) obj_->Lock(INFINITE);
}

CAAutoLock::CAAutoLock(CASyncObj* obj, uint32_t timeoutMs) : obj_(obj), locked_(false), result_(0) {
  // A null object gives WAIT_FAILED, and only a result of 0 marks the lock as held for the
  // destructor.
  result_ = obj_ != nullptr ? obj_->Lock(timeoutMs) : static_cast<int32_t>(WAIT_FAILED);
  locked_ = result_ == 0;
}

CAAutoLock::~CAAutoLock() {
  if (locked_ && obj_ != nullptr) obj_->Unlock();
}

CACsLock::CACsLock(CRITICAL_SECTION* cs, bool enter) : cs_(cs), entered_(false) {
  if (enter && cs_ != nullptr) {
    EnterCriticalSection(cs_);
    entered_ = true;
  }
}

CACsLock::~CACsLock() {
  if (entered_) LeaveCriticalSection(cs_);
  entered_ = false;
}

auto_cs::auto_cs(CRITICAL_SECTION* cs, bool enter) : cs_(cs), entered_(enter ? 1 : 0) {
  if (cs_ != nullptr && enter) {
    EnterCriticalSection(cs_);
    entered_ = 1;
  }
}

auto_cs::~auto_cs() {
  if (cs_ != nullptr && entered_) LeaveCriticalSection(cs_);
}
