/*
 * Bounded string and memory copies. The copy functions return nothing: each clamps what it writes
 * to the size it is given, and calls AAssert when the input is cut or a size looks too small. All
 * copies go through memmove, so source and destination may overlap. _ansprintf wraps vsnprintf,
 * reports both to debug output and to AAssert, and returns -1 for cut output. StrCpySelfTest runs
 * astrcpy on two inputs and compares the raised-assertion count before and after.
 */
#include "vexaStrcpy.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "AAssert.h"
#include "platform/win/debug_output.h"

namespace {

// The bound keeps an unterminated string from being scanned past max bytes; null counts as empty.
size_t BoundedLength(const char* s, size_t max) { return s == nullptr ? 0 : ::strnlen(s, max); }

void DebugOutput(const char* text) { platform::win::WriteDebugOutput(std::string_view(text)); }

}  // namespace

void astrcpy(char* dst, const char* src, int32_t maxChars, const char* sourceFile, int32_t sourceLine) {
  // A size of 3 or less is flagged but still honoured; dst must hold maxChars + 1 bytes.
  if (maxChars <= 3) AAssert("astrcpy");
  if (dst == nullptr || maxChars < 0) return;
  // Scanning one byte beyond maxChars detects text that is too long: with maxChars 15, a
  // 16-character src gives len 16, which is cut to 15.
  size_t len = BoundedLength(src, static_cast<size_t>(maxChars) + 1);
  if (len > static_cast<size_t>(maxChars)) {
    AAssert("astrcpy");
    len = static_cast<size_t>(maxChars);
  }
  if (len > 0) std::memmove(dst, src, len);
  // dst[maxChars] is the highest byte written, so a buffer of maxChars + 1 bytes always ends
  // terminated.
  dst[len] = '\0';
}

void astrncpy(char* dst, const char* src, int32_t n, const char* sourceFile, int32_t sourceLine) {
  if (dst == nullptr || n <= 0) {
    // Nothing may be written: there is no byte n - 1 to terminate.
    AAssert("astrncpy");
    return;
  }
  if (src == nullptr) src = "";
  const size_t limit = static_cast<size_t>(n);
  const size_t len = ::strnlen(src, limit);
  // The zero is copied along: n 8 and "abc" move 4 bytes.
  if (len < limit) {
    std::memmove(dst, src, len + 1);
    return;
  }
  // No zero within n bytes, so n bytes are copied and the last is overwritten: "abcdefgh" with n 4
  // leaves "abc".
  std::memmove(dst, src, limit);
  dst[limit - 1] = '\0';
  DebugTrap();
  char text[512];
  std::snprintf(text, sizeof(text), "astrncpy over flow in %s,%d\n", sourceFile != nullptr ? sourceFile : "",
                static_cast<int>(sourceLine));
  AAssert(text);
}

void astrncpy0(char* dst, const char* src, int32_t n) {
  if (dst == nullptr || src == nullptr || n <= 0) return;
  const size_t limit = static_cast<size_t>(n);
  const size_t len = ::strnlen(src, limit);
  // Unlike astrncpy, text of n or more characters leaves dst unterminated and nothing is reported.
  std::memmove(dst, src, len < limit ? len + 1 : limit);
}

void astrcat(char* dst, const char* src, int32_t dstSize) {
  if (dstSize <= 4) AAssert("astrcat");
  if (dst == nullptr || dstSize <= 0) return;
  const size_t size = static_cast<size_t>(dstSize);
  // have is bounded so an unterminated dst is not scanned beyond dstSize.
  size_t have = ::strnlen(dst, size);
  if (have >= size) {
    // The buffer holds no terminated text: cut it so that it does.
    AAssert("astrcat");
    have = size - 1;
    dst[have] = '\0';
  }
  // Characters left before the terminator: dstSize 10 holding "abcdef" gives 3.
  const size_t room = size - 1 - have;
  size_t add = BoundedLength(src, room + 1);
  if (add > room) {
    AAssert("astrcat");
    add = room;
  }
  if (add > 0) std::memmove(dst + have, src, add);
  dst[have + add] = '\0';
}

void amemcpy(void* dst, const void* src, int32_t n) {
  if (n <= 4) AAssert("amemcpy");
  if (dst == nullptr || src == nullptr || n <= 0) return;
  std::memmove(dst, src, static_cast<size_t>(n));
}

void amemncpy(void* dst, const void* src, int32_t n, int32_t dstSize) {
  if (dstSize <= 4) AAssert("amemncpy");
  // The clamp to dstSize comes before the null check, so an oversized n is reported even when
  // nothing is copied.
  if (n > dstSize) {
    AAssert("amemncpy");
    n = dstSize;
  }
  if (dst == nullptr || src == nullptr || n <= 0) return;
  std::memmove(dst, src, static_cast<size_t>(n));
}

void amemzero(void* buf, int32_t n) {
  if (n <= 4) AAssert("amemzero");
  if (buf == nullptr || n <= 0) return;
  std::memset(buf, 0, static_cast<size_t>(n));
}

namespace vexa {

int32_t _ansprintf(char* buf, int32_t size, const char* format, ...) {
  if (buf == nullptr || size <= 0 || format == nullptr) return -1;
  char note[128];
  if (size <= 4) {
    std::snprintf(note, sizeof(note), "_ansprintf: length of output buffer of is %d\r\n", static_cast<int>(size));
    DebugOutput(note);
    AAssert(note);
  }
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, static_cast<size_t>(size), format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not what fit: size 8 and a 10-character result give n
  // 10 with 7 characters kept.
  if (n < 0 || n >= size) {
    // Set explicitly so the buffer also ends terminated after an encoding error.
    buf[size - 1] = '\0';
    n = -1;
  }
  if (n < 0) {
    std::snprintf(note, sizeof(note), "_ansprintf return %d\r\n", n);
    DebugOutput(note);
    AAssert(note);
  }
  return n;
}

}  // namespace vexa

bool StrCpySelfTest() {
  const uint64_t before = vexa::RaisedAssertionCount();
  char buf[16];
  astrcpy(buf, "123456789", 15, __FILE__, __LINE__);
  const bool first = std::strcmp(buf, "123456789") == 0;
  // Exactly 15 characters with maxChars 15, the boundary case; buf has 16 bytes, so the terminator
  // fits.
  astrcpy(buf, "123456789ABCDEF", 15, __FILE__, __LINE__);
  const bool second = std::strcmp(buf, "123456789ABCDEF") == 0;
  return first && second && vexa::RaisedAssertionCount() == before;
}

bool StrCpyTestEntry() { return StrCpySelfTest(); }
