// Text from outside converted by VariantChangeType: every target type, and numbers that survive a
// round trip through text.
#include <cstdint>
#include <string>

#include "platform/com/variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes as UTF-16 units, so that any unit reaches the reader.
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2) text[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  platform::com::Variant source(text);
  for (VARTYPE vt : {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8,
                     VT_DATE, VT_BOOL, VT_ERROR, VT_BSTR, VT_DISPATCH, VT_NULL, VT_EMPTY, VT_CY}) {
    VARIANT out;
    VariantInit(&out);
    if (SUCCEEDED(VariantChangeType(&out, &source.Get(), 0, vt)) && (vt == VT_I4 || vt == VT_I8)) {
      // The number written as text reads back as the same number.
      VARIANT again, back;
      VariantInit(&again);
      VariantInit(&back);
      if (FAILED(VariantChangeType(&again, &out, 0, VT_BSTR))) __builtin_trap();
      if (FAILED(VariantChangeType(&back, &again, 0, vt))) __builtin_trap();
      if (back.llVal != out.llVal) __builtin_trap();
      VariantClear(&again);
    }
    VariantClear(&out);
  }
  return 0;
}
