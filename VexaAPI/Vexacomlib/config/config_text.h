// Helpers of the configuration, queue and remote-extension objects: ANSI text fields of fixed
// size read into and written from BSTRs (the out-value helpers are object_makers.h's).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "objects/object_makers.h"
#include "platform/com/bstr.h"
#include "platform/com/types.h"

namespace vexacom {

// A new BSTR of the field's text (which may lack its terminator within `size` bytes).
inline HRESULT GiveField(BSTR* out, const char* field, size_t size, HRESULT missing = E_POINTER) {
  if (out == nullptr) return missing;
  *out = platform::com::BstrFromAnsi(std::string_view(field, strnlen(field, size)));
  return S_OK;
}
template <size_t N>
HRESULT GiveField(BSTR* out, const char (&field)[N], HRESULT missing = E_POINTER) {
  return GiveField(out, field, N, missing);
}

// Zero-fills the field and copies the text in ANSI, cut at a character boundary to size - 1
// bytes, so the field always ends in a zero byte.
inline void PutField(char* field, size_t size, BSTR text) {
  std::memset(field, 0, size);
  if (size == 0) return;
  const std::string ansi = platform::com::BstrToAnsi(text, size - 1);
  std::memcpy(field, ansi.data(), ansi.size());
}
template <size_t N>
void PutField(char (&field)[N], BSTR text) {
  PutField(field, N, text);
}
// The same from an ANSI text that may lack its terminator within `from` bytes.
inline void CopyField(char* field, size_t size, const char* text, size_t from) {
  std::memset(field, 0, size);
  if (size == 0 || text == nullptr) return;
  std::memcpy(field, text, std::min(strnlen(text, from), size - 1));
}

}  // namespace vexacom
