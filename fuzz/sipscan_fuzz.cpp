// Feeds outside text through the SIP text scanners and the extra-header reader. The input is used
// as it comes (a whole SIP message, say); its first byte also picks destination sizes, so that
// tokens meet their limits. Every result is checked against the contract: results point into the
// text and within the window, copied tokens fit their destinations.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "SipHeaderList.h"
#include "SipScan.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A result of a scanner that started at `from`: null, or inside the text and the window.
void CheckResult(const char* from, const char* end, const char* result) {
  if (result == nullptr) return;
  Check(result >= from && result <= end && result - from <= kSipScanLimit);
}

void ScanAll(const char* text, size_t len, uint8_t knob) {
  const char* end = text + len;
  const size_t small = 1 + knob % 40;  // 1..40 bytes
  std::vector<char> dst(small, 'Z');
  std::vector<char> big(kSipScanLimit + 1, 'Z');

  static const char* const kWords[] = {"Content-Length", ":", "\r\n\r\n", "sip:", ";tag=", "", "a"};
  for (const char* w : kWords) CheckResult(text, end, SipStrStrNoCase(text, w));
  CheckResult(text, end, SipSkipChar(text, static_cast<char>(knob)));
  CheckResult(text, end, SipFindChar(text, static_cast<char>(knob)));

  // Tokens with several delimiters and destination sizes, walking the text.
  static const char kDelims[] = {' ', ';', ',', ':', '='};
  for (char d : kDelims) {
    const char* p = text;
    for (int n = 0; p != nullptr && n < 2000; ++n) {
      const char* next = SipGetToken(p, d, dst.data(), dst.size());
      Check(std::strlen(dst.data()) < dst.size());
      CheckResult(p, end, next);
      if (next == nullptr || next == p) break;
      p = next;
    }
    const char* q = SipGetToken2(text, d, '>', big.data(), big.size());
    Check(std::strlen(big.data()) < big.size());
    CheckResult(text, end, q);
    CheckResult(text, end, SipGetToken(text, d, nullptr, 0));
  }

  // Lines, and every line through the header reader and the comparisons.
  SipHeaderList headers;
  const char* p = text;
  for (int n = 0; p != nullptr && *p != '\0' && n < 2000; ++n) {
    char line[400];
    const char* next = SipGetLine(p, line);
    CheckResult(p, end, next);
    if (next == nullptr) break;
    Check(std::strlen(line) < sizeof(line));
    headers.AddFromText(line);
    (void)SipStrNCmpNoCase(line, "Contact", 7);
    (void)SipStrCmpNoCase(line, "Via");
    std::vector<int32_t> list;
    (void)SipParseIntList(line, list);
    CAString quoted;
    (void)SipGetQuoted(line, quoted);
    (void)SipAtoi(line);
    p = next;
  }
  for (const sSipHeaderEntry& e : headers.Entries()) {
    Check(strnlen(e.name, sizeof(e.name)) < sizeof(e.name));
    Check(strnlen(e.value, sizeof(e.value)) < sizeof(e.value));
  }
  CAString written;
  headers.WriteHeaders(written);
  (void)SipGetLine(text, dst.data(), dst.size());
  Check(std::strlen(dst.data()) < dst.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t knob = size > 0 ? data[0] : 0;
  // The text with its terminator, in a heap block of its exact size.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  ScanAll(text.get(), std::strlen(text.get()), knob);
  // Without a terminator: only a text that fills the window is safe to scan, and it must be
  // read no further than the window.
  if (size >= static_cast<size_t>(kSipScanLimit)) {
    std::unique_ptr<char[]> raw(new char[kSipScanLimit]);
    std::memcpy(raw.get(), data, kSipScanLimit);
    const char* p = raw.get();
    const char* end = p + kSipScanLimit;
    if (std::memchr(p, '\0', kSipScanLimit) == nullptr) {
      char tok[64];
      CheckResult(p, end, SipStrStrNoCase(p, "Call-ID"));
      CheckResult(p, end, SipSkipChar(p, ' '));
      CheckResult(p, end, SipFindChar(p, '\n'));
      CheckResult(p, end, SipGetToken(p, ' ', tok));
      CheckResult(p, end, SipGetToken2(p, ' ', ';', tok));
      CheckResult(p, end, SipGetLine(p, tok));
      CAString q;
      (void)SipGetQuoted(p, q);
      std::vector<int32_t> list;
      (void)SipParseIntList(p, list);
      (void)SipAtoi(p);
    }
  }
  return 0;
}
