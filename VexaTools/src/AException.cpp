#include "AException.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ACallStack.h"
#include "AFile.h"
#include "ASyncObj.h"
#include "platform/win/debug_output.h"
#include "platform/win/paths.h"
#include "platform/win/win32.h"

namespace {

// ---- the exception log ------------------------------------------------------------------------

struct ExceptionLog {
  CACritiSec lock;
  std::string path;  // where the log is written (a drive path mapped below the data root)
  CAFile file;       // opened on the first write
  uint32_t lines = 0;
};

// Made on first use and never destroyed, so that a thread that faults while the process exits
// still finds it.
ExceptionLog& TheLog() {
  static ExceptionLog* log = new ExceptionLog;
  return *log;
}

// The descriptor the crash handler writes to: opened (append) when the path is set, since a
// signal handler may not allocate or take locks.
std::atomic<int> g_crashFd{-1};
// The local time's offset from UTC in seconds, for the crash handler's time stamp.
std::atomic<long> g_crashGmtOffset{0};
std::atomic<bool> g_crashHandlerInstalled{false};
// Set while one thread writes the crash block.
std::atomic<bool> g_crashWriting{false};

// The zone itself is set up once, as the tool library loads (AThread.cpp): the handler is installed
// on every thread, and setting the zone up again there would free and allocate the C library's
// zone name while other threads convert local times.
void StoreGmtOffset() {
  const time_t now = std::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) g_crashGmtOffset.store(local.tm_gmtoff);
}

// ---- the translator -----------------------------------------------------------------------------

struct Translator {
  std::recursive_mutex lock;
  bool dumping = false;  // a dump is being written (on the thread that holds `lock`)
};

Translator& TheTranslator() {
  static Translator* t = new Translator;
  return *t;
}

thread_local bool t_translatorInstalled = false;

// The alternate signal stack of a thread that installed the translator. A stack that is already in
// place (one of the sanitizers puts one on every thread) is kept.
class AltStack {
 public:
  ~AltStack() {
    if (mem_ == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == mem_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(mem_, size_);
  }

  void Ensure() {
    if (mem_ != nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kMinSize)
      return;
    size_t size = kMinSize;
#ifdef _SC_SIGSTKSZ
    const long sys = ::sysconf(_SC_SIGSTKSZ);
    if (sys > 0) size = std::max(size, static_cast<size_t>(sys) * 4);
#endif
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mem, size);
      return;
    }
    mem_ = mem;
    size_ = size;
  }

 private:
  static constexpr size_t kMinSize = 64 * 1024;
  void* mem_ = nullptr;
  size_t size_ = 0;
};

thread_local AltStack t_altStack;

// ---- async-signal-safe output ---------------------------------------------------------------

class SafeLine {
 public:
  void Add(const char* s) {
    while (*s != '\0' && len_ < sizeof(buf_)) buf_[len_++] = *s++;
  }
  void AddChar(char c) {
    if (len_ < sizeof(buf_)) buf_[len_++] = c;
  }
  void AddUnsigned(unsigned long v, unsigned base, int width, char padChar) {
    char digits[32];
    int n = 0;
    do {
      const unsigned d = static_cast<unsigned>(v % base);
      digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      v /= base;
    } while (v != 0 && n < static_cast<int>(sizeof(digits)));
    for (int i = n; i < width; ++i) AddChar(padChar);
    while (n > 0) AddChar(digits[--n]);
  }
  void WriteTo(int fd) const {
    size_t done = 0;
    while (done < len_) {
      const ssize_t w = ::write(fd, buf_ + done, len_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }

 private:
  char buf_[256];
  size_t len_ = 0;
};

// The C library's text form of a time ("Sun Dec 13 08:26:05 2026\n"), computed without the
// library: `t` is already local time in seconds.
void AddCtimeText(SafeLine& line, long t) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long days = t / 86400;
  long secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const char* dayName = kDays[((days % 7) + 7) % 7];
  // Civil date from days since 1970-01-01.
  const long z = days + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.Add(dayName);
  line.AddChar(' ');
  line.Add(kMonths[month - 1]);
  line.AddUnsigned(static_cast<unsigned long>(day), 10, 3, ' ');
  line.AddChar(' ');
  line.AddUnsigned(static_cast<unsigned long>(secs / 3600), 10, 2, '0');
  line.AddChar(':');
  line.AddUnsigned(static_cast<unsigned long>(secs / 60 % 60), 10, 2, '0');
  line.AddChar(':');
  line.AddUnsigned(static_cast<unsigned long>(secs % 60), 10, 2, '0');
  line.AddChar(' ');
  line.AddUnsigned(static_cast<unsigned long>(year), 10, 0, '0');
  line.AddChar('\n');
}

void FatalSignalHandler(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  EXCEPTION_POINTERS pointers{info, context};
  CrashHandlerProc(&pointers);
  // The handler was reset to the default on entry; the signal is blocked until this handler
  // returns, then it ends the process (with a core file where the system keeps them).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = savedErrno;
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

}  // namespace

// ---- installation ---------------------------------------------------------------------------------

void InstallSeTranslator() {
  t_translatorInstalled = true;
  t_altStack.Ensure();
}

void InstallCrashHandler() {
  // backtrace loads its unwinder on first use; do that now, not inside the signal handler.
  void* warm[4];
  ::backtrace(warm, 4);
  StoreGmtOffset();
  bool ok = true;
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = FatalSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    if (::sigaction(sig, &sa, nullptr) != 0) ok = false;
  }
  if (!ok) {
    std::printf("Failed!! -> Test 2 - SetCrashHandler with good callback\n");
    return;
  }
  g_crashHandlerInstalled.store(true);
}

void InstallCrashHandlers() {
  InstallSeTranslator();
  InstallCrashHandler();
}

// ---- translator and crash filter ----------------------------------------------------------------

void SeTranslatorProc(uint32_t code, EXCEPTION_POINTERS* pointers) {
  Translator& tr = TheTranslator();
  std::unique_lock<std::recursive_mutex> guard(tr.lock);
  if (tr.dumping) {
    // A fault inside the dump writer of this thread: not dumped again.
    tr.dumping = false;
    guard.unlock();
    throw SE_Exception{pointers, code};
  }
  tr.dumping = true;
  try {
    if (!vexa::ExceptionLogPath().empty()) DumpExceptionCallStack(code, pointers);
  } catch (...) {
    // A failed dump costs only the log lines.
  }
  tr.dumping = false;
  guard.unlock();
  throw SE_Exception{pointers, code};
}

int32_t CrashHandlerProc(EXCEPTION_POINTERS* pointers) {
  const int fd = g_crashFd.load();
  if (fd < 0) return 0;
  // One thread writes its block at a time; a second crashing thread waits a little for it.
  for (int spins = 0; g_crashWriting.exchange(true) && spins < 100000; ++spins) ::sched_yield();

  SafeLine head;
  head.Add("------------------------------\nSystem Crash!!!\n------------------------------\n");
  head.WriteTo(fd);

  SafeLine stamp;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stamp.Add("The Time Stamp=");
  AddCtimeText(stamp, static_cast<long>(now.tv_sec) + g_crashGmtOffset.load());
  stamp.Add("\n\n");
  stamp.WriteTo(fd);

  SafeLine tid;
  tid.Add("Thread ID=0x");
  tid.AddUnsigned(static_cast<unsigned long>(::syscall(SYS_gettid)), 16, 0, '0');
  tid.Add("\n\n");
  tid.WriteTo(fd);

  void* frames[64];
  int count = ::backtrace(frames, 64);
  int first = 0;
#if defined(__x86_64__)
  // Start at the faulting instruction when the context names it (the frames before it are this
  // handler's own).
  if (pointers != nullptr && pointers->ContextRecord != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(pointers->ContextRecord);
    void* pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
    for (int i = 0; i < count; ++i)
      if (frames[i] == pc) {
        first = i;
        break;
      }
  }
#endif
  ::backtrace_symbols_fd(frames + first, count - first, fd);
  ::backtrace_symbols_fd(frames + first, count - first, STDOUT_FILENO);
  ::fsync(fd);
  g_crashWriting.store(false);
  return 0;
}

// ---- exception log ------------------------------------------------------------------------------

void SetExceptionLogPath(const char* path) {
  std::string given = path != nullptr ? std::string(path, strnlen(path, kMaxExceptionLogPath)) : std::string();
  const std::string mapped = given.empty() ? std::string() : platform::win::ResolvePath(given);
  ExceptionLog& log = TheLog();
  {
    CAAutoLock guard(&log.lock);
    if (mapped != log.path) {
      log.file.Close();  // the next write opens the new file
      log.lines = 0;
      log.path = mapped;
    }
  }
  StoreGmtOffset();
  const int fd =
      mapped.empty() ? -1 : ::open(mapped.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int old = g_crashFd.exchange(fd);
  if (old >= 0) ::close(old);
  char text[kMaxExceptionLogPath + 64];
  std::snprintf(text, sizeof(text), "ExceptionLog output to %s\n", given.c_str());
  platform::win::WriteDebugOutput(text);
}

void WriteExceptionLog(const char* text) {
  if (text == nullptr) return;
  ExceptionLog& log = TheLog();
  CAAutoLock guard(&log.lock);
  if (log.path.empty()) return;
  if (log.file.GetFp() == nullptr && !log.file.Open(log.path.c_str(), "a")) {
    std::printf("Open Exception Dump File Fail!\n");
    return;
  }
  std::fputs(text, log.file.GetFp());
  std::fputc('\n', log.file.GetFp());
  if (++log.lines > kExceptionLogMaxLines) {
    log.lines = 0;
    log.file.Close();
    if (!log.file.Open(log.path.c_str(), "w")) std::printf("Open Exception Dump File Fail2!\n");
  }
}

void FlushExceptionLog() {
  ExceptionLog& log = TheLog();
  CAAutoLock guard(&log.lock);
  if (log.file.GetFp() != nullptr) std::fflush(log.file.GetFp());
}

void DumpExceptionCallStack(uint32_t code, EXCEPTION_POINTERS* pointers) {
  CACallStack stack;
  stack.RecordException(pointers);
  char line[128];
  WriteExceptionLog("**************************");
  const time_t when = stack.GetTime();
  char timeText[64] = "\n";
  ::ctime_r(&when, timeText);
  std::snprintf(line, sizeof(line), "Time=%s", timeText);
  WriteExceptionLog(line);
  std::snprintf(line, sizeof(line), "The Exception is 0x%x", code);
  WriteExceptionLog(line);
  std::snprintf(line, sizeof(line), "Thread ID=0x%x", stack.GetThreadId());
  WriteExceptionLog(line);
  for (const std::string* l = stack.GetFirstLine(); l != nullptr; l = stack.GetNextLine()) {
    WriteExceptionLog(l->c_str());
    std::printf("%s\n", l->c_str());
  }
  FlushExceptionLog();
}

namespace vexa {

bool SeTranslatorInstalled() { return t_translatorInstalled; }

std::string ExceptionLogPath() {
  ExceptionLog& log = TheLog();
  CAAutoLock guard(&log.lock);
  return log.path;
}

}  // namespace vexa
