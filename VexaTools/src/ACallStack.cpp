/*
 * Records call stacks as text. Walk collects backtrace frames, turns each into a
 * "module!symbol+0xoffset [address]" line and keeps the lines, thread id and time for the
 * GetFirstLine/GetNextLine cursor. Walks across processes are serialised by a named mutex that is
 * opened once per process and held by WalkGuard for one walk. A timed-out wait lets the walk go on
 * unlocked. SetCallStackMutexName drops the cached handle, so the next walk opens the new name.
 */
#include "ACallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "AException.h"
#include "platform/win/named_objects.h"
#include "platform/win/win32.h"

namespace {

constexpr int kMaxFrames = 64;

// __cxa_demangle returns a malloc'd buffer, freed here, and status 0 on success. A name it cannot
// demangle, such as a plain C symbol, comes back unchanged.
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
    // The offset counts from the nearest symbol when dladdr found one, else from the module's load
    // base, so "libx.so!+0x4f20" marks an unnamed spot 0x4f20 bytes into the module.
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

// The process's handle of the stack-walk mutex, opened by the first walk.
struct CallStackMutex {
  std::mutex mu;
  std::string name = vexa::kCallStackMutexName;
  bool tried = false;
  std::shared_ptr<platform::win::NamedMutex> mutex;
};

CallStackMutex& TheCallStackMutex() {
  // Allocated and never freed, so stack walks made while the process exits still find it.
  static CallStackMutex* m = new CallStackMutex;
  return *m;
}

std::shared_ptr<platform::win::NamedMutex> OpenCallStackMutex() {
  CallStackMutex& m = TheCallStackMutex();
  std::lock_guard<std::mutex> g(m.mu);
  // Only the first walk tries to open the mutex. A failure stays cached as null, and later walks
  // run unlocked until SetCallStackMutexName clears `tried`.
  if (!m.tried) {
    m.tried = true;
    m.mutex = platform::win::NamedMutex::CreateOrOpen(m.name);
    if (m.mutex == nullptr) std::printf("VexaCallStack mutex init failed!\n");
  }
  return m.mutex;
}

// Holds the stack-walk mutex for one walk when it can be had.
class WalkGuard {
 public:
  WalkGuard() : mutex_(OpenCallStackMutex()) {
    if (mutex_ == nullptr) {
      std::printf("hCallStackMutex is not init well!\n");
      return;
    }
    switch (mutex_->Lock(vexa::kCallStackMutexWaitMs)) {
      case WAIT_OBJECT_0:
        held_ = true;
        break;
      // Abandoned means the previous owner ended while holding the mutex. Ownership still passes
      // here, so it is released like a normal acquisition.
      case WAIT_ABANDONED:
        std::printf("CallStackMutex WAIT_ABANDONED\n");
        held_ = true;
        break;
      case WAIT_TIMEOUT:
        std::printf("CallStackMutex WAIT_TIMEOUT\n");
        break;
      default:
        break;
    }
  }
  ~WalkGuard() {
    if (held_) mutex_->Unlock();
  }
  WalkGuard(const WalkGuard&) = delete;
  WalkGuard& operator=(const WalkGuard&) = delete;

 private:
  // A shared copy, so the mutex stays open for this walk even if SetCallStackMutexName drops the
  // cached handle meanwhile.
  std::shared_ptr<platform::win::NamedMutex> mutex_;
  bool held_ = false;
};

}  // namespace

namespace vexa {

void SetCallStackMutexName(const std::string& name) {
  CallStackMutex& m = TheCallStackMutex();
  std::lock_guard<std::mutex> g(m.mu);
  m.name = name;
  m.tried = false;
  m.mutex.reset();
}

}  // namespace vexa

CACallStack::CACallStack() = default;

CACallStack::~CACallStack() = default;

void CACallStack::Record() { Walk(nullptr); }

void CACallStack::RecordException(EXCEPTION_POINTERS* pointers) {
  void* pc = nullptr;
#if defined(__x86_64__)
  if (pointers != nullptr && pointers->ContextRecord != nullptr)
    pc = reinterpret_cast<void*>(static_cast<const ucontext_t*>(pointers->ContextRecord)->uc_mcontext.gregs[REG_RIP]);
#endif
  Walk(pc);
}

void CACallStack::Walk(void* startPc) {
  CAAutoLock guard(&lock_);
  lines_.clear();
  {
    WalkGuard walk;
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    time_ = std::time(nullptr);
    threadId_ = GetCurrentThreadId();
    // Frame 0 is this function; with a fault's context the walk starts at the faulting instruction.
    int first = 1;
    // If the fault address is not among the captured frames, the walk starts at frame 1 as for
    // Record.
    if (startPc != nullptr)
      for (int i = 0; i < count; ++i)
        if (frames[i] == startPc) {
          first = i;
          break;
        }
    try {
      for (int i = first; i < count; ++i) {
        lines_.push_back(DescribeFrame(frames[i]));
        std::printf("%s\n", lines_.back().c_str());
      }
    } catch (...) {
      // A failed walk ends the record where it stopped.
    }
  }
  // Rewinds the cursor, so calling GetNextLine without GetFirstLine also starts at the first line.
  cursor_ = 0;
}

const std::string* CACallStack::GetFirstLine() {
  CAAutoLock guard(&lock_);
  cursor_ = 0;
  if (lines_.empty()) return nullptr;
  cursor_ = 1;
  // Points into lines_ and stays valid only until the next Record or RecordException.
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
