// The provider's five log files, their writers, the provider trace flag and the log-notification
// event "SelkarLog".
//
// Every line is "yyyy-mm-dd hh:mm:ss,mmm(d) [0xtid] " + the text + "\r\n", built in a 2048-byte
// buffer on the writer's stack (a formatted text is cut at 1024 characters, a verbatim one so that
// the line fits). d is the zone difference: the bias the server set minus the machine's own, 0
// unless the server set another one. Writers run on every thread, never allocate and drop a line
// when its log is not there (before the start, after the stop).
#pragma once

#include <cstddef>
#include <cstdint>

class CLogManager;

constexpr size_t kSpLogLineSize = 2048;
constexpr size_t kSpLogFormattedMax = 1024;
constexpr int32_t kSpLogLevel = 2;

// The five logs, in the order they are made.
enum class SpLogId { kProvider, kStack, kPstnReg, kKeepAlive, kError, kCount };

// Their files (Windows form, below the data root) and sizes.
struct SpLogFileInfo {
  const char* path;
  uint32_t maxSize;
  uint32_t bufSize;
};
const SpLogFileInfo& SpLogFile(SpLogId id);

// Makes the log manager with the notification event and the five loggers with `backups` backups
// each; sets the provider trace flag from `trace` after the first. `onNotify` runs on the log
// thread each time "SelkarLog" is set, before every log is flushed.
void SpLogsStart(uint32_t backups, bool trace, void (*onNotify)());
// Shuts the writers out, waits for lines being written and removes the loggers and the manager.
void SpLogsStop();
void SpLogsFlushAll();
// The name of the notification event.
extern const char* const kSpLogNotifyName;

// Provider trace flag: with it off, provider log lines go to the debugger output instead of the
// file. Switching it also sets the level of the provider, SIP stack, PSTN registration and
// keep-alive logs to 2 (on) or 0 (off).
void SpSetTraceFlag(bool on);
bool SpTraceOn();

// Writers.
void SpLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SpStackLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SpPstnLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SpKeepAliveLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The error log: written whatever the trace setting.
void SpErrorLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Verbatim forms (hooks of the SIP stack and of its calls): the text is written as it stands.
int32_t SpStackLogHook(const char* text);
int32_t SpPstnLogHook(const char* text);
int32_t SpKeepAliveLogHook(const char* text);
int32_t SpErrorLogHook(const char* text);

// The line prefix for a UTC time in milliseconds, a zone difference in seconds and a thread id;
// returns its length (at most `size` - 1).
size_t SpFormatLogPrefix(char* out, size_t size, int64_t utcMs, int32_t zoneDiff, uint32_t tid);
// The zone difference now in force.
int32_t SpZoneDifference();
// Re-reads the machine's time zone (after the process's time-zone settings were read again).
void SpRefreshMachineBias();

// The number of backups the logs were made with (0 before the start).
uint32_t SpLogBackups();
