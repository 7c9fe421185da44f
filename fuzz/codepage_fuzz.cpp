// Narrow text and names from outside: code page conversions, bounded copies and path checks.
#include <cstdint>
#include <string>

#include "platform/win/codepage.h"
#include "platform/win/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pw = platform::win;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The bound runs from 0 to 15 (first byte 37 gives 5, empty input gives 0), so the converters
  // are held to less than the 16 characters of narrow and wide.
  const size_t bound = size > 0 ? data[0] % 16 : 0;
  const std::string utf8 = pw::AnsiToUtf8(text);
  (void)pw::Utf8ToAnsi(text, bound);
  (void)pw::AnsiToUtf16(text, bound);
  (void)pw::Utf16ToAnsi(pw::Utf8ToUtf16(text));
  (void)pw::AnsiPrefixLength(text, bound);
  char narrow[16];
  pw::CopyAnsiBounded(narrow, bound, text);
  char16_t wide[16];
  if (size > 0) {
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int32_t>(size), wide,
                        static_cast<int32_t>(bound));
    // Reads the raw input as UTF-16 units, dropping an odd last byte: 5 bytes give 2 units.
    std::u16string w(reinterpret_cast<const char16_t*>(data), size / 2);
    if (!w.empty())
      WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int32_t>(w.size()), narrow,
                          static_cast<int32_t>(bound), nullptr, nullptr);
  }
  (void)pw::IsBareFileName(text);
  (void)pw::MapDrivePath(text);
  return 0;
}
