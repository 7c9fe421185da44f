// Narrow text is bytes in the ANSI code page, a platform setting (default 936, GBK). It comes from
// the environment variable VX_ANSI_CODEPAGE (a code page number) or from SetAnsiCodePage.
// Conversions between the ANSI code page, UTF-8 and UTF-16 (char16_t) go through iconv. Input that
// is not valid in its code page becomes U+FFFD; a character the target cannot hold becomes '?' (or
// U+FFFD in Unicode targets). When the output is bounded, it is cut at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/types.h"

namespace platform::win {

constexpr uint32_t kCodePageAnsi = 0;  // CP_ACP
constexpr uint32_t kCodePageUtf8 = 65001;
constexpr uint32_t kDefaultAnsiCodePage = 936;
constexpr size_t kUnbounded = SIZE_MAX;

// The ANSI code page of this process.
uint32_t AnsiCodePage();
// Sets the ANSI code page; false (and no change) when iconv does not know it. 0 re-reads the
// environment.
bool SetAnsiCodePage(uint32_t codePage);
// True when `codePage` (0 meaning the ANSI code page) can be converted.
bool IsCodePageSupported(uint32_t codePage);

// Conversions. `max` bounds the output in bytes (narrow and UTF-8) or code units (UTF-16).
std::string AnsiToUtf8(std::string_view ansi, size_t maxBytes = kUnbounded);
std::string Utf8ToAnsi(std::string_view utf8, size_t maxBytes = kUnbounded);
std::u16string AnsiToUtf16(std::string_view ansi, size_t maxUnits = kUnbounded);
std::string Utf16ToAnsi(std::u16string_view text, size_t maxBytes = kUnbounded);
std::u16string Utf8ToUtf16(std::string_view utf8, size_t maxUnits = kUnbounded);
std::string Utf16ToUtf8(std::u16string_view text, size_t maxBytes = kUnbounded);
// Any code page to any other (0 = ANSI).
std::string ConvertCodePage(std::string_view text, uint32_t fromCodePage, uint32_t toCodePage,
                            size_t maxBytes = kUnbounded);

// Length of the longest prefix of `text` (in the ANSI code page) that fits in `maxBytes` and ends on
// a character boundary.
size_t AnsiPrefixLength(std::string_view text, size_t maxBytes);
// Copies `text` into `dst` (capacity `dstSize` bytes including the terminating NUL), cut at a
// character boundary; returns the number of bytes copied without the NUL. Nothing is written when
// dstSize is 0.
size_t CopyAnsiBounded(char* dst, size_t dstSize, std::string_view text);
// Upper-cases the single-byte letters a-z of an ANSI text, leaving every byte of a multi-byte
// character as it is (a trail byte may look like a letter).
std::string AnsiUpper(std::string_view text);

}  // namespace platform::win

// Win32-named conversions. codePage 0 is the ANSI code page. srcLen -1 means NUL-terminated (the
// NUL is converted and counted). dstLen 0 returns the size needed. A destination too small gets the
// longest output cut at a character boundary (NUL-terminated when the source was), the call
// returns 0 and GetLastError gives ERROR_INSUFFICIENT_BUFFER.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

int32_t MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int32_t srcLen, char16_t* dst,
                            int32_t dstLen);
int32_t WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int32_t srcLen, char* dst,
                            int32_t dstLen, const char* defaultChar, BOOL* usedDefaultChar);
