/*
 * Writers build each line on their own stack (a timestamp prefix, then the text, then CR LF), pass
 * g_logGate and hand the line to that log's CLogger. The manager, loggers and backup count are
 * changed only by SpLogsStart and SpLogsStop, between Close and Open of the gate, so a line either
 * reaches a live logger or is dropped. Writers catch every exception so logging does not throw
 * into the caller.
 */
#include "splog.h"

#include "selkar/vexasp.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "AThread.h"
#include "LogManager.h"
#include "platform/win/debug_output.h"
#include "spgate.h"
#include "sppaths.h"

const char* const kSpLogNotifyName = kSelkarLogEventName;

namespace {

// Indexed by SpLogId, each entry holds a path, a maximum size and a buffer size; the assertion
// keeps the count in step with the enum.
constexpr SpLogFileInfo kFiles[] = {
    {"\\zidovizu\\log\\SIPlog.txt", 409600, 4096},
    {"\\zidovizu\\log\\SIPMan.txt", 524288, 16384},
    {"\\zidovizu\\log\\SIPPstnReg.txt", 409600, 4096},
    {"\\zidovizu\\log\\SIPKeepALive.txt", 409600, 4096},
    {"\\zidovizu\\log\\SIPERR.txt", 409600, 1024},
};
static_assert(sizeof(kFiles) / sizeof(kFiles[0]) == static_cast<size_t>(SpLogId::kCount));

// The notification channel: on each signal the provider refreshes itself, then every log is
// flushed.
class MyLogNotify : public LogNotify {
 public:
  MyLogNotify(const char* name, void (*onNotify)()) : LogNotify(name), onNotify_(onNotify) {}
  // A throwing callback is swallowed so the base handling still runs.
  void GetMsg(int32_t msg[kLogMsgWords]) override {
    try {
      if (onNotify_ != nullptr) onNotify_();
    } catch (...) {
    }
    LogNotify::GetMsg(msg);
  }

 private:
  void (*onNotify_)();
};

// The loggers, changed only while the gate is shut and nobody is inside.
CLogManager* g_manager = nullptr;
CLogger* g_loggers[static_cast<size_t>(SpLogId::kCount)] = {};
uint32_t g_backups = 0;
SpGate g_logGate;

std::atomic<bool> g_trace{false};
std::atomic<int32_t> g_machineBias{0};

uint32_t ThreadId() {
  // Read once per thread and cached.
  thread_local const uint32_t tid = static_cast<uint32_t>(::gettid());
  return tid;
}

size_t Prefix(char* line) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return SpFormatLogPrefix(line, kSpLogLineSize, ms, SpZoneDifference(), ThreadId());
}

// Builds "prefix + formatted text + CR LF"; the formatted part is at most 1024 characters.
size_t BuildFormatted(char* line, const char* format, va_list args) {
  size_t len = Prefix(line);
  char* text = line + len;
  // Given 1025 bytes, vsnprintf writes at most 1024 characters but returns the full length wanted,
  // so a 1500-character text adds 1024. A negative result adds nothing and leaves just the prefix
  // before CR LF.
  const int n = std::vsnprintf(text, kSpLogFormattedMax + 1, format, args);
  if (n > 0) len += static_cast<size_t>(n) < kSpLogFormattedMax ? static_cast<size_t>(n) : kSpLogFormattedMax;
  line[len++] = '\r';
  line[len++] = '\n';
  line[len] = '\0';
  return len;
}

// Builds "prefix + text + CR LF", the text cut so that the line fits the buffer.
size_t BuildVerbatim(char* line, const char* text) {
  size_t len = Prefix(line);
  // Three bytes are kept for CR, LF and the NUL; strnlen stops at room, so a longer or
  // unterminated text is cut.
  const size_t room = kSpLogLineSize - 3 - len;
  const size_t n = text != nullptr ? strnlen(text, room) : 0;
  std::memcpy(line + len, text != nullptr ? text : "", n);
  len += n;
  line[len++] = '\r';
  line[len++] = '\n';
  line[len] = '\0';
  return len;
}

// Writes a built line to a log; false when the log is not there.
bool WriteLine(SpLogId id, const char* line, size_t len) {
  // The pass is held across Log, so SpLogsStop cannot delete this logger mid-write.
  SpGatePass pass(g_logGate);
  if (!pass) return false;
  CLogger* logger = g_loggers[static_cast<size_t>(id)];
  if (logger == nullptr) return false;
  logger->Log(kSpLogLevel, line, static_cast<uint32_t>(len));
  return true;
}

void WriteFormatted(SpLogId id, const char* format, va_list args) {
  if (format == nullptr) return;
  char line[kSpLogLineSize];
  const size_t len = BuildFormatted(line, format, args);
  WriteLine(id, line, len);
}

int32_t WriteVerbatim(SpLogId id, const char* text) {
  try {
    char line[kSpLogLineSize];
    const size_t len = BuildVerbatim(line, text);
    WriteLine(id, line, len);
  } catch (...) {
  }
  return 0;
}

// Room the digit-by-digit prefix may take: 10 date, 1, 8 time, 4 milliseconds, an 11-character
// number in brackets, " [0x", 8 hexadecimal digits, "] " and the end.
constexpr size_t kFastPrefixMax = 10 + 1 + 8 + 4 + 13 + 4 + 8 + 2 + 1;

// `v` in base `Base` (10 or 16, small letters) with at least `width` digits.
template <uint32_t Base = 10>
char* Digits(char* p, uint32_t v, int width) {
  // Digits are made lowest first, padded with zeros to width, then copied in reverse: v=7 with
  // width 2 gives "07".
  char tmp[12];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v % Base];
    v /= Base;
  } while (v != 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* Signed(char* p, int32_t v) {
  if (v >= 0) return Digits(p, static_cast<uint32_t>(v), 1);
  *p++ = '-';
  // Negated in 64 bits so INT32_MIN prints as -2147483648 without overflow.
  return Digits(p, static_cast<uint32_t>(-(static_cast<int64_t>(v))), 1);
}

}  // namespace

const SpLogFileInfo& SpLogFile(SpLogId id) { return kFiles[static_cast<size_t>(id)]; }

size_t SpFormatLogPrefix(char* out, size_t size, int64_t utcMs, int32_t zoneDiff, uint32_t tid) {
  if (out == nullptr || size == 0) return 0;
  // The zone difference is subtracted before local conversion: with d=3600 the line shows one hour
  // earlier than the machine's local time.
  const time_t shown = static_cast<time_t>(utcMs / 1000) - zoneDiff;
  struct tm t {};
  // On failure every field is zero, so the date shows as 1900-01-00.
  if (::localtime_r(&shown, &t) == nullptr) std::memset(&t, 0, sizeof t);
  const int year = t.tm_year + 1900;
  // Can be negative before the epoch, since % keeps the sign, which sends the line to the snprintf
  // path.
  const int ms = static_cast<int>(utcMs % 1000);
  // The fast path needs room for the longest prefix (kFastPrefixMax), a four-digit year and
  // non-negative milliseconds; anything else falls to snprintf.
  if (size >= kFastPrefixMax && year >= 0 && year <= 9999 && ms >= 0) {
    // Every line starts with this: written digit by digit, as the format below would write it.
    char* p = out;
    p = Digits(p, year, 4);
    *p++ = '-';
    p = Digits(p, t.tm_mon + 1, 2);
    *p++ = '-';
    p = Digits(p, t.tm_mday, 2);
    *p++ = ' ';
    p = Digits(p, t.tm_hour, 2);
    *p++ = ':';
    p = Digits(p, t.tm_min, 2);
    *p++ = ':';
    p = Digits(p, t.tm_sec, 2);
    *p++ = ',';
    p = Digits(p, ms, 3);
    *p++ = '(';
    p = Signed(p, zoneDiff);
    std::memcpy(p, ") [0x", 5);
    p += 5;
    p = Digits<16>(p, tid, 4);
    *p++ = ']';
    *p++ = ' ';
    *p = '\0';
    return static_cast<size_t>(p - out);
  }
  const int n = std::snprintf(out, size, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d,%.3d(%d) [0x%04x] ", year, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms, zoneDiff, tid);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length it wanted, so the result is clamped to what fit, size - 1.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

int32_t SpZoneDifference() {
  return g_timeZoneBias.load(std::memory_order_relaxed) - g_machineBias.load(std::memory_order_relaxed);
}

void SpRefreshMachineBias() { g_machineBias.store(MachineTimeZoneBias()); }

void SpLogsStart(uint32_t backups, bool trace, void (*onNotify)()) {
  // Closing first keeps writers out while the globals below are replaced.
  g_logGate.Close();
  SpCreateFolders();
  g_manager = new CLogManager(new MyLogNotify(kSpLogNotifyName, onNotify));
  g_backups = backups;
  for (size_t i = 0; i < static_cast<size_t>(SpLogId::kCount); ++i) {
    const SpLogFileInfo& f = kFiles[i];
    g_loggers[i] = g_manager->CreateFileLogger(f.path, f.maxSize, backups, kSpLogLevel, f.bufSize, true);
    // The trace flag is set once the provider logger exists.
    if (i == 0) g_trace.store(trace);
  }
  // Making a logger read the machine's time zone again.
  SpRefreshMachineBias();
  // Opened only after every logger and the machine bias are in place.
  g_logGate.Open();
}

void SpLogsStop() {
  g_logGate.Close();
  CLogManager* manager = g_manager;
  g_manager = nullptr;
  // Pointers are cleared before the manager is deleted, all while the gate is closed.
  for (CLogger*& l : g_loggers) l = nullptr;
  g_backups = 0;
  delete manager;
}

void SpLogsFlushAll() {
  SpGatePass pass(g_logGate);
  if (pass && g_manager != nullptr) g_manager->FlushAll();
}

uint32_t SpLogBackups() {
  SpGatePass pass(g_logGate);
  // Returns 0 while the gate is shut, as before the start.
  return pass ? g_backups : 0;
}

void SpSetTraceFlag(bool on) {
  // Stored even while the gate is shut; levels change only on loggers that exist, and the error
  // log's level is left as is.
  g_trace.store(on);
  SpGatePass pass(g_logGate);
  if (!pass) return;
  for (SpLogId id : {SpLogId::kProvider, SpLogId::kStack, SpLogId::kPstnReg, SpLogId::kKeepAlive})
    if (CLogger* l = g_loggers[static_cast<size_t>(id)]) l->SetLevel(on ? kSpLogLevel : 0);
}

bool SpTraceOn() { return g_trace.load(); }

void SpLog(const char* format, ...) {
  if (format == nullptr) return;
  try {
    char line[kSpLogLineSize];
    va_list args;
    va_start(args, format);
    const size_t len = BuildFormatted(line, format, args);
    va_end(args);
    // The file gets the line only with trace on and the provider logger present; otherwise,
    // including before the start and after the stop, it goes to the debugger output.
    if (g_trace.load() && WriteLine(SpLogId::kProvider, line, len)) return;
    platform::win::WriteDebugOutput(std::string_view(line, len));
  } catch (...) {
  }
}

// Each writer catches every exception from formatting and writing; a null format writes nothing.
#define SP_FORMATTED_WRITER(Name, Id)   \
  void Name(const char* format, ...) {  \
    try {                               \
      va_list args;                     \
      va_start(args, format);           \
      WriteFormatted(Id, format, args); \
      va_end(args);                     \
    } catch (...) {                     \
    }                                   \
  }
SP_FORMATTED_WRITER(SpStackLog, SpLogId::kStack)
SP_FORMATTED_WRITER(SpPstnLog, SpLogId::kPstnReg)
SP_FORMATTED_WRITER(SpKeepAliveLog, SpLogId::kKeepAlive)
SP_FORMATTED_WRITER(SpErrorLog, SpLogId::kError)
#undef SP_FORMATTED_WRITER

int32_t SpStackLogHook(const char* text) { return WriteVerbatim(SpLogId::kStack, text); }
// Returns 0 whether or not the line was written, as each hook does.
int32_t SpPstnLogHook(const char* text) { return WriteVerbatim(SpLogId::kPstnReg, text); }
int32_t SpKeepAliveLogHook(const char* text) { return WriteVerbatim(SpLogId::kKeepAlive, text); }
int32_t SpErrorLogHook(const char* text) { return WriteVerbatim(SpLogId::kError, text); }
