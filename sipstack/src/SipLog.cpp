/*
 * Routes the stack's log lines and provides the formatting helpers they use. A line goes to an
 * installed hook when one is set; otherwise it gets a time stamp and is appended to a log file,
 * which is opened on the first write once the log lock exists. The state mutex guards the lock
 * pointer, the path and the file handle. SipLogLockCreate must run before any file logging
 * happens, and changing the path closes the file so that the next line reopens it. The rest builds
 * text for time stamps, event, line-event and state codes, and method flags, and also matches
 * header names, unescapes percent codes and fills socket addresses.
 */
#include "SipLog.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ASyncObj.h"
#include "SipNet.h"
#include "platform/win/paths.h"

namespace {

// The hooks are atomic so they can be set without the mutex, and SipLog reads them before taking
// it.
std::atomic<SipLogHook> g_logHook{nullptr};
std::atomic<SipLogHook> g_tcpLogHook{nullptr};
std::atomic<SipLogHook> g_dumpHook{nullptr};
std::atomic<bool> g_trace{false};

// Guards the lock pointer, the path and the file state; the log lock serialises the writes.
std::mutex g_stateMu;
// The log lock; final, so that deleting it through its own type is exact.
class SipLogLock final : public CACritiSec {};
SipLogLock* g_logLock = nullptr;
FILE* g_logFile = nullptr;
// Set on the first attempt even when fopen fails, so a failed open is not retried until the path
// is set again.
bool g_fileOpened = false;
std::string g_logPath;  // empty: the default

constexpr const char* kDefaultLogPath = "\\zidovizu\\log\\SipMan.log";

void Bounded(char* out, size_t outSize, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Does nothing for a null or zero-size buffer; otherwise vsnprintf cuts the text to fit and
// terminates it within outSize.
void Bounded(char* out, size_t outSize, const char* format, ...) {
  if (out == nullptr || outSize == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(out, outSize, format, args);
  va_end(args);
}

}  // namespace

void SetSipLogHook(SipLogHook hook) { g_logHook.store(hook); }
void SetSipTcpLogHook(SipLogHook hook) { g_tcpLogHook.store(hook); }
void SetSipDumpHook(SipLogHook hook) { g_dumpHook.store(hook); }
void SetSipTraceFlag(int32_t on) { g_trace.store(on != 0); }
bool SipTraceOn() { return g_trace.load(); }

void SipLogLockCreate() {
  std::lock_guard<std::mutex> lock(g_stateMu);
  if (g_logLock == nullptr) g_logLock = new SipLogLock();
}

void SipLogLockDestroy() {
  std::lock_guard<std::mutex> lock(g_stateMu);
  delete g_logLock;
  g_logLock = nullptr;
}

bool SipLogLockExists() {
  std::lock_guard<std::mutex> lock(g_stateMu);
  return g_logLock != nullptr;
}

void SetSipLogFilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_stateMu);
  g_logPath = path;
  // Closing the file and clearing g_fileOpened makes the next SipLog open the new path.
  if (g_logFile != nullptr) std::fclose(g_logFile);
  g_logFile = nullptr;
  g_fileOpened = false;
}

std::string SipLogFilePath() {
  std::lock_guard<std::mutex> lock(g_stateMu);
  return g_logPath.empty() ? platform::win::MapDrivePath(kDefaultLogPath) : g_logPath;
}

void SipLog(const char* line) {
  if (line == nullptr) return;
  // A hook gets the line unchanged: it has no time stamp, and neither the mutex nor the log lock
  // is taken.
  if (SipLogHook hook = g_logHook.load()) {
    hook(line);
    return;
  }
  std::lock_guard<std::mutex> lock(g_stateMu);
  // Until SipLogLockCreate has run, file logging writes nothing and the file is not opened.
  if (g_logLock == nullptr) return;
  CAAutoLock guard(g_logLock);
  if (!g_fileOpened) {
    g_fileOpened = true;
    const std::string path =
        g_logPath.empty() ? platform::win::MapDrivePath(kDefaultLogPath, true) : g_logPath;
    if (!path.empty()) g_logFile = std::fopen(path.c_str(), "a");
  }
  if (g_logFile == nullptr) return;
  char stamp[64];
  SipTimeStamp(std::time(nullptr), stamp, sizeof stamp);
  // The file line is cut to 2047 characters; a '%' in the line is written as it stands.
  char buf[2048];
  // Writes the stamp, "**>", the line and a newline, for example "9:5:3**>text".
  std::snprintf(buf, sizeof buf, "%s**>%s\n", stamp, line);
  std::fputs(buf, g_logFile);
  std::fflush(g_logFile);
}

void SipLogF(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The first pass formats into the 512-byte buffer and returns the full length needed. A
  // 600-character result returns 600, and the second pass formats it again into a 601-byte string.
  // The copy made by va_copy is needed because this pass uses up args.
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    SipLog(small);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  SipLog(big.c_str());
}

void SipTcpLog(const char* line) {
  // When a TCP hook is set, TCP lines go only to it; otherwise they take the normal SipLog path.
  if (SipLogHook hook = g_tcpLogHook.load()) {
    if (line != nullptr) hook(line);
    return;
  }
  SipLog(line);
}

void SipDumpLog(const char* line) {
  // Dump lines are written only through the dump hook and are dropped when none is set.
  if (SipLogHook hook = g_dumpHook.load()) {
    if (line != nullptr) hook(line);
  }
}

void SipTimeStampAt(time_t when, time_t now, char* out, size_t outSize) {
  if (when == 0) {
    Bounded(out, outSize, "null");
    return;
  }
  const long long diff = static_cast<long long>(when) - static_cast<long long>(now);
  const long long absDiff = diff < 0 ? -diff : diff;
  // 1728000 seconds is 20 days. A time farther than that from now, in either direction, prints the
  // gap instead of the clock; 30 days ahead prints "Time Diff to much(2592000)". The gap is capped
  // at the int maximum.
  if (absDiff > 1728000) {
    const int shown = absDiff > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(absDiff);
    Bounded(out, outSize, "Time Diff to much(%d)", shown);
    return;
  }
  tm local{};
  localtime_r(&when, &local);
  // The fields are not zero-padded, so 09:05:03 prints as "9:5:3".
  Bounded(out, outSize, "%d:%d:%d", local.tm_hour, local.tm_min, local.tm_sec);
}

void SipTimeStamp(time_t when, char* out, size_t outSize) { SipTimeStampAt(when, std::time(nullptr), out, outSize); }

const char* SipEvtName(int32_t code) {
  switch (code) {
    case 100: return "SIP_EV_TRYING";
    case 180: return "SIP_EV_RINGING";
    case 183: return "SIP_EV_SESSION_PROCESS";
    case 200: return "SIP_EV_OK";
    case 400: return "SIP_EV_BAD_REQUEST";
    case 401: return "SIP_EV_UNAUTHORIZED";
    case 404: return "SIP_EV_NUMBER_NOT_FOUND";
    case 406: return "SIP_EV_NOT_ACCEPTABLE";
    case 407: return "SIP_EV_PRXY_AUTH_REQED";
    case 480: return "SIP_EV_NOT_AVAILABLE";
    case 486: return "SIP_EV_USER_CALLEE_BUSY";
    case 487: return "SIP_EV_REQ_CANCELLED";
    case 603: return "SIP_EV_DECLINE";
    case 5000: return "SIP_EV_INVITE";
    case 5001: return "SIP_EV_ACK";
    case 5002: return "SIP_EV_OPTIONS";
    case 5003: return "SIP_EV_BYE";
    case 5004: return "SIP_EV_CANCEL";
    case 5005: return "SIP_EV_REGISTER";
    case 5006: return "SIP_EV_INFO";
    case 5007: return "SIP_EV_SUBSCRIBE";
    case 6000: return "SIP_EV_TIME_OUT";
    default: return "???";
  }
}

// Code 6 has no fixed name. It shows the digit text, the numeric value of its first character and
// where it came from, so "12" received locally prints "EV_DIGITS(12,49,Local)". Any other unlisted
// code prints as "(xxx=7)".
void SipLineEvtNameOf(int32_t code, const char* digits, bool local, char* out, size_t outSize) {
  const char* name = nullptr;
  switch (code) {
    case 0: name = "EV_OFF_HOOK"; break;
    case 1: name = "EV_ON_HOOK"; break;
    case 2: name = "EV_CALL_PRESENT"; break;
    case 3: name = "EV_CONNECT"; break;
    case 4: name = "EV_PROCEEDING"; break;
    case 5: name = "EV_ALERTING"; break;
    case 8: name = "EV_CALL_TERMINATE"; break;
    case 9: name = "EV_CALL_MODIFYED"; break;
    case 10: name = "EV_INFO"; break;
    case 11: name = "EV_INFO_RESP"; break;
    case 49: name = "EV_SIPLINE_RESET"; break;
    case 50: name = "EV_REGISTER"; break;
    case 51: name = "EV_REGISTER_RESP"; break;
    case 500: name = "EV_AMSG_WAIT_LIGHT"; break;
    case 501: name = "EV_AMSG_PLAY_TONE"; break;
    case 502: name = "EV_AMSG_MONITOR"; break;
    case 600: name = "EV_AMSG_REGISTER"; break;
    default: break;
  }
  if (name != nullptr) {
    Bounded(out, outSize, "%s", name);
  } else if (code == 6) {
    const char* d = digits != nullptr ? digits : "";
    Bounded(out, outSize, "EV_DIGITS(%s,%d,%s)", d, static_cast<int>(d[0]), local ? "Local" : "Remote");
  } else {
    Bounded(out, outSize, "(xxx=%d)", code);
  }
}

const char* SipStateName(int32_t state) {
  static const char* const kNames[] = {"ST_IDLE",
                                       "ST_CONNECTED",
                                       "ST_DIED",
                                       "ST_SEIZE",
                                       "ST_INCOME_PROCEED",
                                       "ST_REGISTER",
                                       "ST_INCOME_REGISTER",
                                       "ST_MODIFY_WAIT_FOR_RSP",
                                       "ST_INCOME_MODIFY_WAIT_FOR_ACK",
                                       "ST_SUBSCRIBE",
                                       "SIP_ST_NOTIFY",
                                       "ST_OPTIONS",
                                       "ST_INCOME_OPTIONS"};
  // Only indices 0 to 12 have a name.
  if (state < 0 || state >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "<Unkonw Sip State>";
  return kNames[state];
}

// Bit 0 decides enabled or disabled. Bits 1 to 8 follow the SIP_ALLOW_* order from INVITE to
// SUBSCRIBE through 2u << i, so flags 11 (1 + 2 + 8) give "[(Enabled) INVITE BYE ]".
void SipMethodFlagsText(uint32_t flags, CAString& out) {
  static const char* const kBits[] = {"INVITE ", "ACK ",   "BYE ",   "CANCEL ",
                                      "INFO ",   "REFER ", "NOTFIY ", "SUBSCRIBE "};
  out = "[";
  out += (flags & 1u) != 0 ? "(Enabled) " : "(Disabled)";
  for (int i = 0; i < 8; ++i) {
    if ((flags & (2u << i)) != 0) out += kBits[i];
  }
  out += "]";
}

uint32_t SipGetLocalIp() {
  static std::once_flag once;
  static uint32_t cached = 0;
  // The host is resolved once per process, and every later call returns that first result.
  std::call_once(once, [] { cached = SipResolveHost(SipLocalIpStr().c_str()); });
  return cached;
}

// Appends to out without clearing it, and "%20" becomes a space. A '%' with fewer than two
// characters after it ends the decoding.
void SipUnescape(const char* text, CAString& out) {
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '\0' || p[2] == '\0') return;
    char hex[3] = {p[1], p[2], '\0'};
    out += static_cast<char>(std::strtoul(hex, nullptr, 16));
    p += 2;
  }
}

// Returns 0 on a match and 1 otherwise. The name compares without regard to case and must be
// followed directly by ':', so "via: x" matches "Via" with length 3 but "Via : x" does not.
int32_t SipHeaderIs(const char* line, const char* name, int32_t nameLen) {
  if (line == nullptr || name == nullptr || nameLen < 0) return 1;
  for (int32_t i = 0; i < nameLen; ++i) {
    const unsigned char a = static_cast<unsigned char>(line[i]);
    const unsigned char b = static_cast<unsigned char>(name[i]);
    if (a == '\0' || b == '\0') return 1;
    if (std::toupper(a) != std::toupper(b)) return 1;
  }
  return line[nameLen] == ':' ? 0 : 1;
}

int32_t SipHeaderIsOrCompact(const char* line, char letter, const char* name, int32_t nameLen) {
  // Also accepts the one-letter compact form, such as "v:", with the letter compared
  // case-sensitively.
  if (line != nullptr && line[0] == letter && letter != '\0' && line[1] == ':') return 0;
  return SipHeaderIs(line, name, nameLen);
}

// When text is longer than prefix and starts with it, out gets the rest and the result is 0:
// "sip:" and "sip:100" give "100". Otherwise out is emptied, and the result is 0 when the lengths
// are equal and -1 when they differ.
int32_t SipStripPrefix(const CAString& prefix, const CAString& text, CAString& out) {
  const uint32_t pl = prefix.GetLength();
  const uint32_t tl = text.GetLength();
  if (tl > pl && std::strncmp(text.GetBuffer(), prefix.GetBuffer(), pl) == 0) {
    out = text.GetBuffer() + pl;
    return 0;
  }
  out.Empty();
  return tl == pl ? 0 : -1;
}

// Empty text passes, since no character fails the check.
bool SipIsDisplayNameText(const CAString& text) {
  for (uint32_t i = 0; i < text.GetLength(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '*' || c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void SipMakeSockAddr(sockaddr_in* out, uint32_t addr, uint16_t port) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_addr.s_addr = addr;
  // The address and the port are stored as given, so the caller must pass both in network order.
  out->sin_port = port;
}

bool SipAcceptsNullMedia(int32_t) { return true; }
