/*
 * Appends values to a CAString for SIP or SDP text. Clean text drops CR and LF, quoted text
 * escapes '"' and '\', and integers are written in decimal through a local buffer.
 */
#include "SipWrite.h"

#include <cstdio>
#include <cstring>

void SipAppendClean(CAString& out, const char* text) {
  if (text == nullptr) return;
  // Fast path: text with no CR or LF is appended whole rather than one character at a time.
  if (std::strpbrk(text, "\r\n") == nullptr) {
    out += text;
    return;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\r' && *p != '\n') out += *p;
  }
}

void SipAppendClean(CAString& out, const CAString& text) { SipAppendClean(out, text.GetBuffer()); }

void SipAppendQuoted(CAString& out, const CAString& text) {
  out += '"';
  for (uint32_t i = 0; i < text.GetLength(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void SipAppendInt(CAString& out, int64_t value) {
  char buf[32];
  // 32 bytes hold the 20 digits of any 64-bit value, its sign and the NUL.
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  out += buf;
}

void SipAppendUint(CAString& out, uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
  out += buf;
}
