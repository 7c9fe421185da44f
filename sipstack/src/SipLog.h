// Diagnostics of the SIP stack: the stack log, the TCP log and the dump channel with the hooks
// through which the owner receives them, the trace switch, and the stack's name tables and small
// shared helpers.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "AString.h"

using SipLogHook = int32_t (*)(const char* line);

// Hooks (null removes one). Set once at start-up, before the stack's threads run.
void SetSipLogHook(SipLogHook hook);
void SetSipTcpLogHook(SipLogHook hook);
void SetSipDumpHook(SipLogHook hook);
void SetSipTraceFlag(int32_t on);
// Whether the stack's detailed trace lines are produced.
bool SipTraceOn();

// The stack log: the hook gets the line unchanged; without a hook the line goes to the log file
// (time stamp, "**>", the line, a newline), but only once the log lock exists; before that, or
// when the file cannot be opened, the line is dropped.
void SipLog(const char* line);
// printf-style convenience over SipLog (formats into a growing string).
void SipLogF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The TCP log hook when installed, else SipLog.
void SipTcpLog(const char* line);
// The dump hook when installed, else nothing.
void SipDumpLog(const char* line);

// The log lock; the call manager creates it at its start and deletes it in its destructor.
void SipLogLockCreate();
void SipLogLockDestroy();
bool SipLogLockExists();

// Where the stack log goes without a hook. The default is "SipMan.log" in the product's log
// folder; a path set here is used as given. Closes a file already open, so the next line opens
// the new one.
void SetSipLogFilePath(const std::string& path);
std::string SipLogFilePath();

// "null" for 0; "Time Diff to much(%d)" when `when` is more than 20 days from `now`; else
// "%d:%d:%d" with the local hour, minute and second. Writes at most `outSize` bytes.
void SipTimeStampAt(time_t when, time_t now, char* out, size_t outSize);
// As above with the current time.
void SipTimeStamp(time_t when, char* out, size_t outSize);

// Name tables.
const char* SipEvtName(int32_t code);
// The name of a line event code; code 6 (digits) gives "EV_DIGITS(%s,%d,%s)" with the digit
// text, the value of its first character and "Local" or "Remote". Bounded by `outSize`.
void SipLineEvtNameOf(int32_t code, const char* digits, bool local, char* out, size_t outSize);
const char* SipStateName(int32_t state);
void SipMethodFlagsText(uint32_t flags, CAString& out);

// The host's own address (network order), worked out on the first call and kept.
uint32_t SipGetLocalIp();
// Appends `text` to `out`, turning "%hh" into the byte hh. A "%" with fewer than two characters
// after it ends the copy there.
void SipUnescape(const char* text, CAString& out);
// 0 when `line` begins with `name` (case-insensitive over `nameLen`) directly followed by ":".
int32_t SipHeaderIs(const char* line, const char* name, int32_t nameLen);
// 0 when `line` begins with `letter` (exact case) directly followed by ":", or SipHeaderIs is 0.
int32_t SipHeaderIsOrCompact(const char* line, char letter, const char* name, int32_t nameLen);
// `out` = the rest of `text` after `prefix` (0); equal lengths give an empty `out` and 0; else -1.
int32_t SipStripPrefix(const CAString& prefix, const CAString& text, CAString& out);
bool SipIsDisplayNameText(const CAString& text);
void SipMakeSockAddr(sockaddr_in* out, uint32_t addr, uint16_t port);
bool SipAcceptsNullMedia(int32_t peerType);
