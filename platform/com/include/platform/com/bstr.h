// BSTR: UTF-16 text with its byte length stored in the 4 bytes before the first unit and a 0 unit
// after the last. A null BSTR is a valid empty text. Every BSTR is allocated and freed by the COM
// run time, so any module may free what another allocated.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/com/types.h"
#include "platform/win/codepage.h"

VXCOM_API BSTR SysAllocString(const OLECHAR* text);
// `text` may be null: the `length` units are then zero.
VXCOM_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// A BSTR of `length` bytes (followed by a 0 unit); `bytes` may be null.
VXCOM_API BSTR SysAllocStringByteLen(const char* bytes, UINT length);
// Replaces *target by a copy of `text`; FALSE (target unchanged) when out of memory.
VXCOM_API BOOL SysReAllocString(BSTR* target, const OLECHAR* text);
VXCOM_API BOOL SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);
VXCOM_API void SysFreeString(BSTR text);
VXCOM_API UINT SysStringLen(BSTR text);
VXCOM_API UINT SysStringByteLen(BSTR text);

namespace platform::com {

// BSTRs allocated and not yet freed in this process (leak tests).
VXCOM_API long LiveBstrCount();

inline std::u16string_view BstrView(BSTR text) {
  return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}
inline BSTR BstrFrom(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}
inline BSTR BstrFromUtf8(std::string_view text) { return BstrFrom(platform::win::Utf8ToUtf16(text)); }
// From narrow text in the ANSI code page.
inline BSTR BstrFromAnsi(std::string_view text) { return BstrFrom(platform::win::AnsiToUtf16(text)); }
inline std::string BstrToUtf8(BSTR text) { return platform::win::Utf16ToUtf8(BstrView(text)); }
// To the ANSI code page, cut at a character boundary to at most `maxBytes` bytes.
inline std::string BstrToAnsi(BSTR text, size_t maxBytes = platform::win::kUnbounded) {
  return platform::win::Utf16ToAnsi(BstrView(text), maxBytes);
}

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text) : b_(BstrFrom(text)) {}
  Bstr(const Bstr& o) : b_(o.b_ ? BstrFrom(o.View()) : nullptr) {}
  Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bstr& operator=(Bstr o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Bstr() { SysFreeString(b_); }

  static Bstr FromUtf8(std::string_view text) { return Adopt(BstrFromUtf8(text)); }
  static Bstr FromAnsi(std::string_view text) { return Adopt(BstrFromAnsi(text)); }
  static Bstr Adopt(BSTR text) {
    Bstr b;
    b.b_ = text;
    return b;
  }

  BSTR Get() const { return b_; }
  // For out-parameters: frees the current text first.
  BSTR* Out() {
    SysFreeString(std::exchange(b_, nullptr));
    return &b_;
  }
  BSTR Detach() { return std::exchange(b_, nullptr); }
  // A new copy for the caller (an out-parameter of a method).
  BSTR Copy() const { return b_ ? BstrFrom(View()) : nullptr; }
  bool IsNull() const { return b_ == nullptr; }
  UINT Length() const { return SysStringLen(b_); }
  std::u16string_view View() const { return BstrView(b_); }
  std::string Utf8() const { return BstrToUtf8(b_); }
  std::string Ansi(size_t maxBytes = platform::win::kUnbounded) const { return BstrToAnsi(b_, maxBytes); }

 private:
  BSTR b_ = nullptr;
};

}  // namespace platform::com
