#include "ACallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win/win32.h"

namespace {

constexpr int kMaxFrames = 64;

std::string Demangle(const char* name) {
  if (name == nullptr) return std::string();
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out != nullptr) ? std::string(out) : std::string(name);
  std::free(out);
  return result;
}

// "module!symbol+0xoffset [address]"; unknown parts are left out.
std::string DescribeFrame(void* address) {
  char text[160];
  Dl_info info{};
  std::string line;
  if (::dladdr(address, &info) != 0) {
    const char* module = info.dli_fname != nullptr ? info.dli_fname : "?";
    const char* slash = module;
    for (const char* p = module; *p != '\0'; ++p)
      if (*p == '/') slash = p + 1;
    line = slash;
    line += '!';
    if (info.dli_sname != nullptr) {
      line += Demangle(info.dli_sname);
      std::snprintf(text, sizeof(text), "+0x%zx",
                    static_cast<size_t>(static_cast<char*>(address) - static_cast<char*>(info.dli_saddr)));
      line += text;
    } else {
      std::snprintf(text, sizeof(text), "+0x%zx",
                    static_cast<size_t>(static_cast<char*>(address) - static_cast<char*>(info.dli_fbase)));
      line += text;
    }
  }
  std::snprintf(text, sizeof(text), " [%p]", address);
  line += text;
  return line;
}

}  // namespace

CACallStack::CACallStack() = default;

CACallStack::~CACallStack() = default;

void CACallStack::Record() {
  CAAutoLock guard(&lock_);
  lines_.clear();
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  time_ = std::time(nullptr);
  threadId_ = GetCurrentThreadId();
  try {
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
      lines_.push_back(DescribeFrame(frames[i]));
      std::printf("%s\n", lines_.back().c_str());
    }
  } catch (...) {
    // A failed walk ends the record where it stopped.
  }
  cursor_ = 0;
}

const std::string* CACallStack::GetFirstLine() {
  CAAutoLock guard(&lock_);
  cursor_ = 0;
  if (lines_.empty()) return nullptr;
  cursor_ = 1;
  return &lines_[0];
}

const std::string* CACallStack::GetNextLine() {
  CAAutoLock guard(&lock_);
  if (cursor_ >= lines_.size()) return nullptr;
  return &lines_[cursor_++];
}

time_t CACallStack::GetTime() {
  CAAutoLock guard(&lock_);
  return time_;
}

uint32_t CACallStack::GetThreadId() {
  CAAutoLock guard(&lock_);
  return threadId_;
}
