// Bounded copies of text and memory. None of them reports failure to its caller: a copy that does
// not fit is cut, and the cut (or a suspiciously small size) raises the assertion.
#pragma once

#include <cstdint>

// Copies at most `maxChars` characters of `src` into `dst`, which holds `maxChars` + 1 bytes, and
// always terminates. The caller's file and line are passed through.
void astrcpy(char* dst, const char* src, int32_t maxChars, const char* sourceFile = __builtin_FILE(),
             int32_t sourceLine = __builtin_LINE());
// Copies up to and including the terminating zero, at most `n` characters. When no zero comes
// within `n`, the text is cut at `n` - 1 and the overflow is reported with the caller's position.
void astrncpy(char* dst, const char* src, int32_t n, const char* sourceFile = __builtin_FILE(),
              int32_t sourceLine = __builtin_LINE());
// Copies at most `n` characters, stopping after the terminating zero; `dst` is left unterminated
// when `n` characters go by without one.
void astrncpy0(char* dst, const char* src, int32_t n);
// Appends `src` to the text in `dst`, a buffer of `dstSize` bytes; always terminates.
void astrcat(char* dst, const char* src, int32_t dstSize);
void amemcpy(void* dst, const void* src, int32_t n);
// Copies `n` bytes, but never more than `dstSize`.
void amemncpy(void* dst, const void* src, int32_t n, int32_t dstSize);
void amemzero(void* buf, int32_t n);

namespace vexa {
// Formats into `buf` of `size` bytes. Returns the number of characters written, or -1 for bad
// arguments or when the text did not fit (then `buf` holds the first size - 1 characters).
int32_t _ansprintf(char* buf, int32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
}  // namespace vexa
using vexa::_ansprintf;

// Start-up check of astrcpy: true when both copies came out whole and raised nothing.
bool StrCpySelfTest();
bool StrCpyTestEntry();
