// VARIANT conversions (VariantChangeType): numbers with range checks, text in the "C" locale,
// booleans, interfaces and an object's default property.
#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/com/dispatch.h"
#include "platform/com/variant.h"
#include "variant_internal.h"

namespace {

using platform::com::detail::IsScalar;

// ---- numbers ----

// A number read from a variant: an exact integer when it has one, else a real.
struct Number {
  // kind selects which field holds the value: s for integers that fit int64_t, u only for integers
  // above INT64_MAX, d for reals.
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Roughly the power of ten of a well-formed unsigned number text: above 0 when it is at least 1.
int64_t DecimalMagnitude(std::string_view text) {
  // Counts integer digits after the leading zeros; with none, each zero right after the point
  // lowers the count by one; the exponent is then added. For example "123.4e2" gives 3+2=5,
  // "0.001e3" gives -2+3=1, and "1e-1" gives 1-1=0.
  size_t i = 0;
  while (i < text.size() && text[i] == '0') ++i;
  int64_t magnitude = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++magnitude;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (magnitude == 0) {
      while (i < text.size() && text[i] == '0') ++i, --magnitude;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The exponent is capped at one billion so a long run of exponent digits cannot overflow.
    for (; i < text.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1000000000);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent;
}

// Reads a number written in the "C" locale: optional sign, digits with an optional fraction and
// exponent, blanks around it. DISP_E_TYPEMISMATCH for anything else, DISP_E_OVERFLOW when a real
// is out of the double range.
HRESULT ParseNumber(std::u16string_view text, Number* out) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  // Empty or all-blank text is refused, and so is anything longer than 4096 code units after
  // trimming, whatever its content.
  if (text.empty() || text.size() > 4096) return DISP_E_TYPEMISMATCH;
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    // Any non-ASCII code unit is refused, so the narrowed string holds exactly the original
    // characters.
    if (c > 0x7F) return DISP_E_TYPEMISMATCH;
    ascii.push_back(static_cast<char>(c));
  }
  bool negative = false;
  size_t pos = 0;
  // The sign is consumed here and applied after parsing, so from_chars only ever sees unsigned
  // text. It would refuse a '+' in any case, and so would the unsigned parse with a '-'.
  if (ascii[0] == '+' || ascii[0] == '-') {
    negative = ascii[0] == '-';
    pos = 1;
  }
  // Shape: digits [. digits] [e [sign] digits], with digits on at least one side of the point.
  size_t i = pos, intDigits = 0, fracDigits = 0;
  while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i, ++intDigits;
  bool integral = true;
  if (i < ascii.size() && ascii[i] == '.') {
    integral = false;
    ++i;
    while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i, ++fracDigits;
  }
  // "5." and ".5" are accepted, but a lone "." or "e5" is a mismatch.
  if (intDigits + fracDigits == 0) return DISP_E_TYPEMISMATCH;
  if (i < ascii.size() && (ascii[i] == 'e' || ascii[i] == 'E')) {
    integral = false;
    ++i;
    if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  // Leftover characters such as "12abc" or a second sign make the whole text a mismatch.
  if (i != ascii.size()) return DISP_E_TYPEMISMATCH;

  const char* first = ascii.data() + pos;
  const char* last = ascii.data() + ascii.size();
  if (integral) {
    uint64_t magnitude = 0;
    auto r = std::from_chars(first, last, magnitude);
    if (r.ec == std::errc()) {
      if (!negative) {
        out->kind = Number::kUnsigned;
        out->u = magnitude;
        // Non-negative values that fit int64_t stay kSigned; only larger ones such as
        // "9223372036854775808" become kUnsigned.
        if (magnitude <= static_cast<uint64_t>(INT64_MAX)) {
          out->kind = Number::kSigned;
          out->s = static_cast<int64_t>(magnitude);
        }
        return S_OK;
      }
      // A magnitude of exactly 2^63 gives INT64_MIN, handled apart because 2^63 cannot be negated
      // as an int64_t. One past it, "-9223372036854775809", falls through to the real parse.
      if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out->kind = Number::kSigned;
        out->s =
            magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        return S_OK;
      }
    }
    // Too long for any integer: read it as a real.
  }
  double value = 0;
  auto r = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars reports out of range for both overflow and underflow, and DecimalMagnitude tells
  // them apart. "1e400" gives 401, so overflow; "1e-400" gives -399, so the value is 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Huge magnitudes do not fit; tiny ones read as 0.
    if (DecimalMagnitude(std::string_view(first, static_cast<size_t>(last - first))) > 0)
      return DISP_E_OVERFLOW;
    value = 0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return DISP_E_TYPEMISMATCH;
  }
  out->kind = Number::kReal;
  out->d = negative ? -value : value;
  return S_OK;
}

// Puts every numeric type, bool, date, empty and text into a Number. Empty reads as 0, and text
// goes through ParseNumber; VT_NULL, VT_ERROR and interfaces are mismatches.
HRESULT ReadNumber(const VARIANT& v, Number* n) {
  auto integer = [n](int64_t value) {
    n->kind = Number::kSigned;
    n->s = value;
    return S_OK;
  };
  auto real = [n](double value) {
    n->kind = Number::kReal;
    n->d = value;
    return S_OK;
  };
  switch (v.vt) {
    case VT_EMPTY:
      return integer(0);
    case VT_I1:
      return integer(v.cVal);
    case VT_UI1:
      return integer(v.bVal);
    case VT_I2:
      return integer(v.iVal);
    case VT_UI2:
      return integer(v.uiVal);
    case VT_I4:
      return integer(v.lVal);
    case VT_UI4:
      return integer(v.ulVal);
    case VT_INT:
      return integer(v.intVal);
    case VT_UINT:
      return integer(v.uintVal);
    case VT_I8:
      return integer(v.llVal);
    case VT_UI8:
      if (v.ullVal <= static_cast<uint64_t>(INT64_MAX)) return integer(static_cast<int64_t>(v.ullVal));
      n->kind = Number::kUnsigned;
      n->u = v.ullVal;
      return S_OK;
    case VT_BOOL:
      // Any nonzero boolVal reads as -1, the integer value of VARIANT_TRUE.
      return integer(v.boolVal ? -1 : 0);
    case VT_R4:
      return real(v.fltVal);
    case VT_R8:
    case VT_DATE:
      return real(v.dblVal);
    case VT_BSTR:
      return ParseNumber(platform::com::BstrView(v.bstrVal), n);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Rounds to the nearest integer, halves to even; false when the result is not in [lo, hi].
bool RoundInto(double d, long double lo, long double hi, int64_t* out) {
  if (std::isnan(d)) return false;
  // Ties go to even: 2.5 gives 2 and 127.5 gives 128, and the range check applies to the rounded
  // value, so 127.5 fails for VT_I1. Infinities pass nearbyint and then fail that check.
  const double r = std::nearbyint(d);  // the default rounding mode: to nearest, ties to even
  if (static_cast<long double>(r) < lo || static_cast<long double>(r) > hi) return false;
  *out = static_cast<int64_t>(r);
  return true;
}

// Fits `n` into a signed range, or reports DISP_E_OVERFLOW.
HRESULT ToSigned(const Number& n, int64_t lo, int64_t hi, int64_t* out) {
  switch (n.kind) {
    case Number::kSigned:
      if (n.s < lo || n.s > hi) return DISP_E_OVERFLOW;
      *out = n.s;
      return S_OK;
    case Number::kUnsigned:
      // A kUnsigned value is above INT64_MAX, so it exceeds every range passed here.
      return DISP_E_OVERFLOW;  // above INT64_MAX
    case Number::kReal:
      return RoundInto(n.d, lo, hi, out) ? S_OK : DISP_E_OVERFLOW;
  }
  return DISP_E_OVERFLOW;
}

HRESULT ToUnsigned64(const Number& n, uint64_t* out) {
  switch (n.kind) {
    case Number::kSigned:
      if (n.s < 0) return DISP_E_OVERFLOW;
      *out = static_cast<uint64_t>(n.s);
      return S_OK;
    case Number::kUnsigned:
      *out = n.u;
      return S_OK;
    case Number::kReal: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      const double r = std::nearbyint(n.d);
      // The upper bound is 2^64, exclusive. -0.4 rounds to -0.0, which is not below 0, so it
      // yields 0.
      if (r < 0 || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
      *out = static_cast<uint64_t>(r);
      return S_OK;
    }
  }
  return DISP_E_OVERFLOW;
}

double ToDouble(const Number& n) {
  switch (n.kind) {
    case Number::kSigned:
      return static_cast<double>(n.s);
    case Number::kUnsigned:
      // Values above 2^53 round to the nearest representable double.
      return static_cast<double>(n.u);
    case Number::kReal:
      return n.d;
  }
  return 0;
}

// out->vt is set only when the value fits, so a failure leaves out as Convert initialised it.
// Unsigned targets up to 32 bits use ToSigned with a lower bound of 0, since their maxima fit
// int64_t; only VT_UI8 needs ToUnsigned64.
HRESULT NumberTo(const Number& n, VARTYPE vt, VARIANT* out) {
  int64_t s = 0;
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I1:
      if (SUCCEEDED(hr = ToSigned(n, INT8_MIN, INT8_MAX, &s))) out->cVal = static_cast<CHAR>(s);
      break;
    case VT_UI1:
      if (SUCCEEDED(hr = ToSigned(n, 0, UINT8_MAX, &s))) out->bVal = static_cast<BYTE>(s);
      break;
    case VT_I2:
      if (SUCCEEDED(hr = ToSigned(n, INT16_MIN, INT16_MAX, &s))) out->iVal = static_cast<SHORT>(s);
      break;
    case VT_UI2:
      if (SUCCEEDED(hr = ToSigned(n, 0, UINT16_MAX, &s))) out->uiVal = static_cast<USHORT>(s);
      break;
    case VT_I4:
      if (SUCCEEDED(hr = ToSigned(n, INT32_MIN, INT32_MAX, &s))) out->lVal = static_cast<LONG>(s);
      break;
    case VT_INT:
      if (SUCCEEDED(hr = ToSigned(n, INT32_MIN, INT32_MAX, &s))) out->intVal = static_cast<INT>(s);
      break;
    case VT_UI4:
      if (SUCCEEDED(hr = ToSigned(n, 0, UINT32_MAX, &s))) out->ulVal = static_cast<ULONG>(s);
      break;
    case VT_UINT:
      if (SUCCEEDED(hr = ToSigned(n, 0, UINT32_MAX, &s))) out->uintVal = static_cast<UINT>(s);
      break;
    case VT_I8:
      if (SUCCEEDED(hr = ToSigned(n, INT64_MIN, INT64_MAX, &s))) out->llVal = s;
      break;
    case VT_UI8: {
      uint64_t u = 0;
      if (SUCCEEDED(hr = ToUnsigned64(n, &u))) out->ullVal = u;
      break;
    }
    case VT_R4: {
      const double d = ToDouble(n);
      // Finite values beyond the float range, such as 1e39, overflow; infinities and NaN are kept
      // as they are.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
      break;
    }
    case VT_R8:
    case VT_DATE:
      // A date is taken as the plain number, unchecked.
      out->dblVal = ToDouble(n);
      break;
    case VT_BOOL:
      // Any nonzero value gives VARIANT_TRUE, and so does NaN, since NaN != 0 holds.
      out->boolVal = (n.kind == Number::kReal ? n.d != 0 : (n.kind == Number::kSigned ? n.s != 0 : n.u != 0))
                         ? VARIANT_TRUE
                         : VARIANT_FALSE;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (SUCCEEDED(hr)) out->vt = vt;
  return hr;
}

// Numeric types here include VT_BOOL and VT_DATE.
bool IsNumberType(VARTYPE vt) {
  return IsScalar(vt) && vt != VT_EMPTY && vt != VT_NULL && vt != VT_ERROR && vt != VT_BSTR &&
         vt != VT_DISPATCH && vt != VT_UNKNOWN;
}

// Only ASCII letters are folded; every other code unit must match exactly.
bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// Each byte widens to one code unit, so callers pass ASCII only.
BSTR AsciiBstr(std::string_view text) {
  std::u16string wide(text.begin(), text.end());
  return platform::com::BstrFrom(wide);
}

// Text of a real with `digits` significant digits, as "1.5", "0.333333333333333" or "1E+20".
BSTR RealText(double d, int digits) {
  char buf[64];
  // The general format picks fixed or exponent notation, so 1e20 at 15 digits prints "1e+20"
  // before the letter is raised.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, digits);
  std::string text(buf, r.ptr);
  for (char& c : text)
    if (c == 'e') c = 'E';
  // Negative zero prints as "0".
  if (text == "-0") text = "0";
  return AsciiBstr(text);
}

// Produces text with 7 significant digits for VT_R4 and 15 for VT_R8. Dates, errors and other
// types are mismatches here, and BSTR sources never arrive because Convert copies equal types
// first.
HRESULT ToText(const VARIANT& v, USHORT flags, VARIANT* out) {
  BSTR text = nullptr;
  char buf[32];
  switch (v.vt) {
    case VT_EMPTY:
      // An empty but non-null string, so it is not taken as the out-of-memory case below.
      text = SysAllocStringLen(nullptr, 0);
      break;
    case VT_BOOL:
      // A number unless the words are asked for.
      if (flags & VARIANT_ALPHABOOL) {
        text = AsciiBstr(v.boolVal ? "True" : "False");
      } else {
        text = AsciiBstr(v.boolVal ? "-1" : "0");
      }
      break;
    case VT_R4:
      text = RealText(v.fltVal, 7);
      break;
    case VT_R8:
      text = RealText(v.dblVal, 15);
      break;
    case VT_UI8: {
      // Printed directly because it may exceed INT64_MAX, where n.s would not hold it.
      auto r = std::to_chars(buf, buf + sizeof buf, v.ullVal);
      text = AsciiBstr(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
      break;
    }
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8: {
      Number n;
      // Every type listed fits int64_t, so ReadNumber always gives kSigned for them.
      ReadNumber(v, &n);
      auto r = std::to_chars(buf, buf + sizeof buf, n.s);
      text = AsciiBstr(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
      break;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (text == nullptr) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = text;
  return S_OK;
}

// Gets the requested interface through QueryInterface, and the reference it returns belongs to
// out. A null source converts to a null pointer; E_NOINTERFACE becomes a mismatch and other
// failures pass through.
HRESULT ToInterface(const VARIANT& v, VARTYPE vt, VARIANT* out) {
  if (v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  IUnknown* source = v.vt == VT_DISPATCH ? static_cast<IUnknown*>(v.pdispVal) : v.punkVal;
  void* converted = nullptr;
  if (source != nullptr) {
    const HRESULT hr = source->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &converted);
    if (hr == E_NOINTERFACE) return DISP_E_TYPEMISMATCH;
    if (FAILED(hr)) return hr;
  }
  out->vt = vt;
  if (vt == VT_DISPATCH) {
    out->pdispVal = static_cast<IDispatch*>(converted);
  } else {
    out->punkVal = static_cast<IUnknown*>(converted);
  }
  return S_OK;
}

HRESULT Convert(const VARIANT& v, VARTYPE vt, USHORT flags, VARIANT* out);

// The value of an object's default property (DISPID_VALUE) in `vt`. The property must give a
// plain value: an object there does not convert.
HRESULT ThroughDefaultProperty(const VARIANT& v, VARTYPE vt, USHORT flags, VARIANT* out) {
  // An IUnknown source is asked for IDispatch too. The default property is read with no arguments,
  // as a property get or a method.
  IUnknown* source = v.vt == VT_DISPATCH ? static_cast<IUnknown*>(v.pdispVal) : v.punkVal;
  if (source == nullptr) return DISP_E_TYPEMISMATCH;
  IDispatch* object = nullptr;
  if (FAILED(source->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object))) || object == nullptr)
    return DISP_E_TYPEMISMATCH;
  DISPPARAMS none{};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &none,
                              &value, nullptr, nullptr);
  object->Release();
  // A failed call, an object result or a reference result all count as a mismatch, so the lookup
  // never nests.
  if (FAILED(hr) || value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN || (value.vt & VT_BYREF)) {
    VariantClear(&value);
    return DISP_E_TYPEMISMATCH;
  }
  // The call returned a plain value, so this recursive Convert cannot come back here.
  hr = Convert(value, vt, flags, out);
  VariantClear(&value);
  return hr;
}

// Converts `v` (not by reference) to `vt` into `out` (which owns nothing yet).
HRESULT Convert(const VARIANT& v, VARTYPE vt, USHORT flags, VARIANT* out) {
  // Initialising first means that on every failing return below out is still VT_EMPTY and owns
  // nothing.
  VariantInit(out);
  if (vt == VT_EMPTY) return S_OK;
  // Equal types are deep-copied unchecked: VT_I4 to VT_I4 never range-checks.
  if (vt == VT_VARIANT || vt == v.vt) return VariantCopy(out, &v);
  if (vt & (VT_ARRAY | VT_BYREF)) return DISP_E_TYPEMISMATCH;
  // Only an empty source becomes null.
  if (vt == VT_NULL) {
    if (v.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out->vt = VT_NULL;
    return S_OK;
  }
  if (v.vt == VT_NULL || (v.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) return ToInterface(v, vt, out);
  if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
    // Objects convert only to text or number types, via the default property. VT_ERROR is a
    // mismatch and any other target is a bad type.
    if (vt != VT_BSTR && !IsNumberType(vt)) return vt == VT_ERROR ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
    return ThroughDefaultProperty(v, vt, flags, out);
  }
  if (vt == VT_BSTR) return ToText(v, flags, out);
  if (vt == VT_ERROR) {
    // VT_ERROR comes only from VT_I4, taking the same 32-bit value; the reverse is allowed at the
    // next check.
    if (v.vt != VT_I4) return DISP_E_TYPEMISMATCH;
    out->vt = VT_ERROR;
    out->scode = v.lVal;
    return S_OK;
  }
  if (!IsNumberType(vt)) return DISP_E_BADVARTYPE;
  if (v.vt == VT_ERROR) {
    if (vt != VT_I4) return DISP_E_TYPEMISMATCH;
    out->vt = VT_I4;
    out->lVal = v.scode;
    return S_OK;
  }
  // "True" or "FALSE" in any ASCII case is matched as a word; other text falls to the numeric
  // parse, so "-1" and "1.5" also give true.
  if (vt == VT_BOOL && v.vt == VT_BSTR) {
    const std::u16string_view text = platform::com::BstrView(v.bstrVal);
    if (EqualsNoCaseAscii(text, u"true") || EqualsNoCaseAscii(text, u"false")) {
      out->vt = VT_BOOL;
      out->boolVal = EqualsNoCaseAscii(text, u"true") ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
  }
  Number n;
  const HRESULT hr = ReadNumber(v, &n);
  if (FAILED(hr)) return hr;
  return NumberTo(n, vt, out);
}

}  // namespace

// The source is dereferenced into an owned copy, so by-reference sources convert. dest is cleared
// only after success, so a failure leaves it unchanged, and dest may be the same VARIANT as src
// because src was copied first.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = VariantCopyInd(&value, src);
  if (FAILED(hr)) return hr;
  VARIANT result;
  hr = Convert(value, vt, flags, &result);
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
  // The locale is ignored; text is always read and written in the "C" format.
  return VariantChangeType(dest, src, flags, vt);
}
