/*
 * Formats a message into a fixed buffer, cuts it to fit, ends it with CR LF and sends it to the
 * platform's debug output.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "LogManager.h"
#include "platform/win/debug_output.h"

void DebugPrintf(const char* format, ...) {
  if (format == nullptr) return;
  char buf[2048 + 2];
  constexpr size_t kText = 2048;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, kText, format, args);
  va_end(args);
  // vsnprintf gives the untruncated length: 3000 characters give len 2047, so CR overwrites the
  // terminator. An error gives only CR LF.
  size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < kText ? static_cast<size_t>(n) : kText - 1);
  buf[len] = '\r';
  buf[len + 1] = '\n';
  platform::win::WriteDebugOutput(std::string_view(buf, len + 2));
}
