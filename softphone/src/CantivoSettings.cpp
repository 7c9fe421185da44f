/*
 * Holds the core's process-wide settings and logging. The trace flag and the TOS byte are relaxed
 * atomics. The rest lives in a LogState that is allocated once and never freed, with each part
 * under its own mutex. Log formats and stamps a message, then sends it to the debugger output when
 * tracing is off, or to a main file logger in the trace folder, opened lazily, when tracing is on.
 * OpenSipLog opens the SIP file before it installs SipLogHook, and CloseSipLog removes the hook
 * before it closes the file. StartThread wraps std::thread and asks for round-robin real-time
 * scheduling for positive priorities.
 */
#include "CantivoSettings.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "AAssert.h"
#include "AException.h"
#include "ARegistry.h"
#include "LogManager.h"
#include "SipLog.h"
#include "platform/win/debug_output.h"
#include "platform/win/paths.h"
#include "platform/win/win32.h"

namespace cantivo {

namespace {

// Relaxed ordering: readers only need the value itself, since no other data is published with it.
std::atomic<int32_t> g_traceFlag{0};
std::atomic<uint8_t> g_tos{0};

// Process-wide state that threads may still use while the process ends: kept for the process's
// life, never destroyed.
struct LogState {
  std::mutex folderMu;
  std::string folder;

  std::mutex mainMu;  // guards the main log's creation, use and closing
  CLogManager* mainManager = nullptr;
  CLogger* mainLogger = nullptr;

  std::mutex sipMu;  // guards the SIP stack log
  CLogManager* sipManager = nullptr;
  CLogger* sipLogger = nullptr;

  std::once_flag priorityRefused;
  std::mutex crashMu;
};

LogState& State() {
  static LogState* state = new LogState();
  return *state;
}

// A log manager without a log thread and one file logger in the trace folder.
void OpenLog(CLogManager*& manager, CLogger*& logger, const char* name, uint32_t backups) {
  manager = new CLogManager(nullptr);
  // The logger may come back null; Log checks for that and discards the manager.
  logger = manager->CreateFileLogger(TraceFile(name).c_str(), kLogMaxSize, backups, 1, kLogBuffer, false);
}

void CloseLog(CLogManager*& manager, CLogger*& logger) {
  // A null manager means nothing is open, so a second close returns at once.
  if (manager == nullptr) return;
  // The flush comes before the delete so buffered lines reach the file; the logger belongs to the
  // manager and is cleared with it.
  manager->FlushAll();
  delete manager;
  manager = nullptr;
  logger = nullptr;
}

int32_t SipLogHook(const char* text) {
  // Checked before the lock, so with tracing off the stack's text costs no locking.
  if (text == nullptr || TraceFlag() == 0) return 0;
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.sipMu);
  // A hook call that takes the lock after CloseSipLog has closed the file finds a null logger here
  // and writes nothing.
  if (s.sipLogger == nullptr) return 0;
  const std::string line = FormatSipLine(NowStamp(), text);
  s.sipLogger->Log(1, line.c_str(), static_cast<uint32_t>(line.size()));
  return 0;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buf[2048];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length it would have written; for example, 3000 yields the first 2047
  // characters that fit.
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

uint32_t GetSetting(HKEY root, const char* subKey, const char* name, uint32_t defaultValue) {
  return RegGetDwordAt(root, subKey, name, defaultValue, true);
}

int32_t TraceFlag() { return g_traceFlag.load(std::memory_order_relaxed); }
void SetTraceFlag(int32_t value) { g_traceFlag.store(value, std::memory_order_relaxed); }

int32_t LoadTraceFlag() {
  // The default of 1 means tracing is on when the value is absent.
  const auto value = static_cast<int32_t>(GetUserSetting(kUseDebug, 1));
  SetTraceFlag(value);
  return value;
}

int32_t WriteTraceFlag(int32_t value) {
  return RegSetDwordAt(HKEY_CURRENT_USER, kSettingsKey, kUseDebug, static_cast<uint32_t>(value)) == 0 ? 1 : 0;
}

uint8_t TosByte() { return g_tos.load(std::memory_order_relaxed); }
void SetTosByte(uint8_t value) { g_tos.store(value, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Trace folder

std::string TraceFolder() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.folderMu);
  // An empty folder means it has not been computed yet; an overlong result is cleared, so it is
  // computed again on the next call.
  if (s.folder.empty()) {
    std::string windows = platform::win::AppDataFolder();
    // One level at a time, each created when missing.
    for (const char* level : {"\\Norvane", "\\Trace", "\\Cantivo"}) {
      windows += level;
      // Each pass maps the path built so far with a trailing backslash; only the last pass's
      // result is kept as the folder.
      s.folder = platform::win::MapDrivePath(windows + "\\", true);
    }
    // With the folder cleared, TraceFile gives the bare file name.
    if (s.folder.size() > MAX_PATH - 1) s.folder.clear();
  }
  return s.folder;
}

std::string TraceFile(const char* name) { return TraceFolder() + name; }

void ResetTraceFolder() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.folderMu);
  s.folder.clear();
}

void InstallThreadCrashHandlers(const char* exceptionLogName) {
  LogState& s = State();
  // The exception log path is one for the process, so threads set it one at a time.
  std::lock_guard<std::mutex> lock(s.crashMu);
  InstallCrashHandlers();
  SetExceptionLogPath(TraceFile(exceptionLogName).c_str());
}

// ---------------------------------------------------------------------------------------------
// Line formats

LogStamp NowStamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  // Milliseconds come from the nanoseconds: 123456789 ns gives 123.
  localtime_r(&ts.tv_sec, &local);
  return {local.tm_mon + 1, local.tm_mday, local.tm_hour,
          local.tm_min,     local.tm_sec,  static_cast<int>(ts.tv_nsec / 1000000)};
}

std::string FormatMessage(const char* format, va_list args) {
  // A null format becomes empty; vsnprintf then returns 0 and the message becomes "Error Format
  // String: ".
  if (format == nullptr) format = "";
  char buf[kMaxMessage + 1];
  // The buffer holds kMaxMessage characters plus the terminator; a 1500-character message returns
  // n = 1500 and takes the replacement path.
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  // Nothing written, or more than the buffer holds: the format itself stands in.
  if (n <= 0 || n > kMaxMessage) {
    AAssert("FormatMessage");
    char replaced[kMaxMessage + 1];
    // The replacement is cut to the same 980-character bound by snprintf.
    std::snprintf(replaced, sizeof replaced, "Error Format String: %s", format);
    return replaced;
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string FormatMainLine(const LogStamp& t, uint32_t tid, const std::string& message) {
  char line[kMaxLine + 1];
  // The frame around the message, "01-02 03:04:05.006[Tid 0x1a2b]### " plus "\r\n", takes 36
  // characters, so a 980-character message gives 1016, within kMaxLine.
  const int n = std::snprintf(line, sizeof line, "%02d-%02d %02d:%02d:%02d.%03d[Tid 0x%x]### %s\r\n", t.month,
                              t.day, t.hour, t.minute, t.second, t.millisecond, tid, message.c_str());
  // An empty result tells Log that the line overflowed.
  if (n <= 0 || n > kMaxLine) return std::string();
  return std::string(line, static_cast<size_t>(n));
}

std::string FormatSipLine(const LogStamp& t, const char* text) {
  std::string line =
      Printf("%02d-%02d %02d:%02d:%02d.%03d### ", t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
  line += text != nullptr ? text : "";
  line += "\r\n";
  return line;
}

std::string FormatLineLogLine(const LogStamp& t, const char* text) {
  std::string line =
      Printf("%02d-%02d %02d:%02d:%02d,%03d** ", t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
  line += text != nullptr ? text : "";
  line += "\n";
  return line;
}

// ---------------------------------------------------------------------------------------------
// Main log

void DebugOut(const char* format, ...) {
  // vsnprintf cuts the text to 511 characters plus the terminator.
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  platform::win::WriteDebugOutput(buf);
}

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = FormatMessage(format, args);
  va_end(args);
  const LogStamp now = NowStamp();
  std::string line = FormatMainLine(now, GetCurrentThreadId(), message);
  if (line.empty()) {
    AAssert("FormatMainLine");
    // The fallback line carries fixed text, so it always fits, and it is also copied to the
    // debugger output.
    line = FormatMainLine(now, GetCurrentThreadId(), "Error Format String");
    platform::win::WriteDebugOutput(line);
  }
  // With tracing off, an already open main log is left open and untouched.
  if (TraceFlag() == 0) {
    platform::win::WriteDebugOutput(line);
    return;
  }
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mainMu);
  // Opened under mainMu, so when several threads write their first line at once, only one opens
  // the file.
  if (s.mainLogger == nullptr) {
    OpenLog(s.mainManager, s.mainLogger, kMainLogName, kMainLogBackups);
    if (s.mainLogger == nullptr) {
      // Frees the manager when no logger could be made, so the next traced line tries again.
      CloseLog(s.mainManager, s.mainLogger);
      return;
    }
  }
  s.mainLogger->Log(1, line.c_str(), static_cast<uint32_t>(line.size()));
}

void CloseMainLog() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mainMu);
  CloseLog(s.mainManager, s.mainLogger);
}

// ---------------------------------------------------------------------------------------------
// SIP stack log

void OpenSipLog() {
  LogState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.sipMu);
    if (s.sipManager != nullptr) return;
  }
  // Log runs with no SIP lock held, so the check below repeats: another caller may have opened the
  // log in between.
  Log("New SipMan log file is %s", kSipLogName);
  {
    std::lock_guard<std::mutex> lock(s.sipMu);
    if (s.sipManager == nullptr) OpenLog(s.sipManager, s.sipLogger, kSipLogName, kSipLogBackups);
  }
  // Installed only after the file exists, so the first hook call can find the logger.
  SetSipLogHook(SipLogHook);
  SetSipTraceFlag(1);
}

void CloseSipLog() {
  // The hook goes first, so the stack stops sending lines before the file closes.
  SetSipLogHook(nullptr);
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.sipMu);
  CloseLog(s.sipManager, s.sipLogger);
}

bool SipLogOpen() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.sipMu);
  return s.sipManager != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Threads

HRESULT StartThread(std::thread* out, int32_t priority, unsigned (*routine)(void*), void* arg) {
  if (out == nullptr || routine == nullptr) return E_FAIL;
  try {
    *out = std::thread([routine, arg] { routine(arg); });
  } catch (...) {
    // Thread creation failed (std::thread throws on that); `*out` is left unchanged.
    return E_FAIL;
  }
  if (priority > 0) {
    // Above normal means a real-time slot; without the right to it the thread keeps the default.
    sched_param param{};
    // The priority is an offset above the SCHED_RR minimum: kThreadPriorityHighest (2) asks for
    // the minimum plus 2.
    param.sched_priority = sched_get_priority_min(SCHED_RR) + priority;
    // The thread is already running here; on refusal it keeps default scheduling, and S_OK is
    // still returned.
    const int rc = pthread_setschedparam(out->native_handle(), SCHED_RR, &param);
    if (rc != 0) {
      // call_once keeps the refusal to one log line per process, however many threads are refused.
      std::call_once(State().priorityRefused, [rc] {
        Log("Thread priority %s refused (%d); media threads run at the default priority.", "HIGHEST", rc);
      });
    }
  }
  return S_OK;
}

}  // namespace cantivo
