// The softphone core's settings and logs: its registry values, the trace flag, the trace folder,
// the main log, the SIP stack's log, the line-log line, and the start of the media threads.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/win/registry.h"
#include "platform/win/types.h"

namespace cantivo {

// The softphone's key, under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, and its tone subkey.
inline constexpr char kSettingsKey[] = "Software\\Norvane Zirozididereri, Inc.\\VexaCantivo";
inline constexpr char kToneKey[] = "Software\\Norvane Zirozididereri, Inc.\\VexaCantivo\\Tone";

// Values and defaults.
inline constexpr char kUseDebug[] = "USEDEBUG";                // HKCU, 1
inline constexpr char kRtpTrace[] = "RtpTrace";                // HKCU, 5000
inline constexpr char kRtpMaxDelay[] = "RtpMaxDelay";          // HKLM, 240
inline constexpr char kExtraJitterSize[] = "ExtraJitterSize";  // HKLM, 0
inline constexpr char kAmplifyFactor[] = "AmplifyFactor";      // HKLM, 0
// Whom a call takes RTP and RTCP from: 2 the address and port of the peer's SDP, 1 its address
// from any port, 0 any sender (a peer behind NAT).
inline constexpr char kRtpCheckSource[] = "RtpCheckSource";    // HKLM, 2

// A 32-bit value of `subKey` under `root`: read; when the key or value cannot be read, the default
// is written back (when the store can be written) and used.
uint32_t GetSetting(HKEY root, const char* subKey, const char* name, uint32_t defaultValue);
// Values of the softphone's own key.
inline uint32_t GetUserSetting(const char* name, uint32_t defaultValue) {
  return GetSetting(HKEY_CURRENT_USER, kSettingsKey, name, defaultValue);
}
inline uint32_t GetMachineSetting(const char* name, uint32_t defaultValue) {
  return GetSetting(HKEY_LOCAL_MACHINE, kSettingsKey, name, defaultValue);
}

// The process-wide trace flag: non-zero writes the main log, the SIP stack log and the RTP
// statistics trace.
int32_t TraceFlag();
void SetTraceFlag(int32_t value);
// Reads USEDEBUG (default 1) into the trace flag and returns it.
int32_t LoadTraceFlag();
// Writes USEDEBUG under HKEY_CURRENT_USER: 1 when written, 0 when the key could not be opened for
// writing or the write failed.
int32_t WriteTraceFlag(int32_t value);

// The type-of-service byte of the media packets (0 until set).
uint8_t TosByte();
void SetTosByte(uint8_t value);

// The trace folder, created level by level on first use, with a trailing '/': the user's
// application-data folder below the data root, then Norvane/Trace/Cantivo. Computed once per
// process (ResetTraceFolder forgets it, for tests that change the data root).
std::string TraceFolder();
std::string TraceFile(const char* name);
void ResetTraceFolder();

// File names.
inline constexpr char kMainLogName[] = "Cantivo.log";
inline constexpr char kSipLogName[] = "SIPMan_Cantivo.log";
inline constexpr char kLineLogName[] = "Cantivo_line.log";
inline constexpr char kExceptionLogName[] = "CantivoExp.log";
inline constexpr char kLineExceptionLogName[] = "Cantivo_LineExp.log";
inline constexpr char kRingExceptionLogName[] = "Cantivo_RingExp.log";

// Installs the crash handlers for the calling thread and names the exception report file in the
// trace folder (one file for the process: the last thread to name one wins). Threads of the core
// do this one at a time.
void InstallThreadCrashHandlers(const char* exceptionLogName);

// Log sizes.
inline constexpr uint32_t kLogMaxSize = 409600;
inline constexpr uint32_t kLogBuffer = 4096;
inline constexpr uint32_t kMainLogBackups = 1;
inline constexpr uint32_t kSipLogBackups = 10;
inline constexpr int kMaxMessage = 980;
inline constexpr int kMaxLine = 1024;

// Local time of a log line.
struct LogStamp {
  int month;  // 1 to 12
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;
};
LogStamp NowStamp();

// The message of a main-log line from its format and arguments: at most kMaxMessage characters;
// an empty or longer result raises the assertion and becomes "Error Format String: <format>".
std::string FormatMessage(const char* format, va_list args);
// "%02d-%02d %02d:%02d:%02d.%03d[Tid 0x%x]### %s\r\n"; empty when longer than kMaxLine.
std::string FormatMainLine(const LogStamp& t, uint32_t tid, const std::string& message);
// "%02d-%02d %02d:%02d:%02d.%03d### %s\r\n"
std::string FormatSipLine(const LogStamp& t, const char* text);
// "%02d-%02d %02d:%02d:%02d,%03d** %s\n"
std::string FormatLineLogLine(const LogStamp& t, const char* text);

// A formatted text to the debugger output (at most 511 characters).
void DebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One main-log line (printf-style). With the trace flag off it goes to the debugger output;
// with it on to "Cantivo.log", created on first use.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes and closes the main log; a later line with the trace flag on creates it again.
void CloseMainLog();

// The SIP stack's log "SIPMan_Cantivo.log": opening installs the stack's log hook and switches
// its logging on; closing removes the hook, flushes and closes the file.
void OpenSipLog();
void CloseSipLog();
bool SipLogOpen();

// Starts `routine(arg)` on a new thread into `*out` and asks for `priority` (a Windows thread
// priority; above normal needs the right to raise it, otherwise the default stays and the
// refusal is logged once). S_OK, or E_FAIL when no thread could be started.
HRESULT StartThread(std::thread* out, int32_t priority, unsigned (*routine)(void*), void* arg);
inline constexpr int32_t kThreadPriorityHighest = 2;

}  // namespace cantivo
