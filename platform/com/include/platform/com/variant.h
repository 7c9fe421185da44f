// VARIANT and the one-dimensional SAFEARRAY, with the ownership rules of Automation: a VARIANT
// owns its BSTR, its array and one reference on its interface pointer; by-reference variants
// (VT_BYREF) own nothing. VariantClear frees what the variant owns, VariantCopy makes a deep copy.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/types.h"

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    void* byref;
    struct {
      void* p1;
      void* p2;
    } reserved;  // keeps the documented 24-byte size
  };
};
static_assert(sizeof(VARIANT) == 24);
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// One-dimensional arrays of VT_UI1, VT_I4, VT_BSTR or VT_VARIANT elements.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
  VARTYPE vt;
};

VXCOM_API void VariantInit(VARIANT* v);
// Frees what `v` owns and leaves it VT_EMPTY. DISP_E_BADVARTYPE (nothing changed) for a type the
// layer does not know.
VXCOM_API HRESULT VariantClear(VARIANT* v);
// Clears `dest`, then copies `src` into it: BSTRs and arrays are duplicated, interfaces get a
// reference, by-reference variants are copied as the same reference.
VXCOM_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Like VariantCopy, but a by-reference source is copied as the value it refers to.
VXCOM_API HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// VariantChangeType flag: VT_BOOL becomes the text "True" or "False" (without it "-1" or "0").
constexpr USHORT VARIANT_ALPHABOOL = 0x2;

// Converts `src` to type `vt` into `dest` (which may be `src`); `dest` is cleared first (and left
// unchanged on failure). Numbers convert with range checks (DISP_E_OVERFLOW), rounding halves to
// even; text reads and writes numbers in the "C" locale (DISP_E_TYPEMISMATCH for text that is not
// one; "true" and "false" read as booleans); VT_EMPTY becomes 0 or ""; VT_BOOL is -1 or 0 as a
// number and as text ("True" or "False" with VARIANT_ALPHABOOL); interface pointers convert to
// each other by QueryInterface, and to a number or a text through the object's default property
// (DISPID_VALUE), whose value must not be an object itself; by-reference sources are read
// through. Other `flags` and `lcid` are accepted and ignored.
VXCOM_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);
VXCOM_API HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt);

VXCOM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
// DISP_E_ARRAYISLOCKED while the data is accessed.
VXCOM_API HRESULT SafeArrayDestroy(SAFEARRAY* array);
VXCOM_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
VXCOM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
VXCOM_API HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
VXCOM_API HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
VXCOM_API UINT SafeArrayGetDim(SAFEARRAY* array);
VXCOM_API UINT SafeArrayGetElemsize(SAFEARRAY* array);
VXCOM_API HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
// A deep copy (BSTRs duplicated, VARIANTs copied with VariantCopy).
VXCOM_API HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
// Element access by index (within the bounds, else DISP_E_BADINDEX). GetElement hands out a copy;
// PutElement stores a copy of `value` (a BSTR, a VARIANT*, or a pointer to the number).
VXCOM_API HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* index, void* value);
VXCOM_API HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* index, const void* value);

namespace platform::com {

// Arrays created and not yet destroyed in this process (leak tests).
VXCOM_API long LiveSafeArrayCount();

// Owns one VARIANT.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(int32_t value) : Variant() {
    v_.vt = VT_I4;
    v_.lVal = value;
  }
  Variant(int16_t value) : Variant() {
    v_.vt = VT_I2;
    v_.iVal = value;
  }
  Variant(double value) : Variant() {
    v_.vt = VT_R8;
    v_.dblVal = value;
  }
  Variant(float value) : Variant() {
    v_.vt = VT_R4;
    v_.fltVal = value;
  }
  Variant(bool) = delete;  // say Variant::Bool: true is -1 here
  explicit Variant(std::u16string_view text) : Variant() {
    v_.vt = VT_BSTR;
    v_.bstrVal = BstrFrom(text);
  }
  explicit Variant(const char16_t* text) : Variant(std::u16string_view(text ? text : u"")) {}
  // Both take a new reference on the object.
  explicit Variant(IDispatch* object) : Variant() { Hold(VT_DISPATCH, object); }
  explicit Variant(IUnknown* object) : Variant() { Hold(VT_UNKNOWN, object); }
  Variant(const VARIANT& o) : Variant() { VariantCopy(&v_, &o); }
  Variant(const Variant& o) : Variant(o.v_) {}
  Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
  Variant& operator=(const Variant& o) {
    if (this != &o) VariantCopy(&v_, &o.v_);
    return *this;
  }
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      VariantClear(&v_);
      v_ = o.v_;
      VariantInit(&o.v_);
    }
    return *this;
  }
  ~Variant() { VariantClear(&v_); }

  static Variant Bool(bool value) {
    Variant v;
    v.v_.vt = VT_BOOL;
    v.v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
  }
  static Variant FromUtf8(std::string_view text) {
    Variant v;
    v.v_.vt = VT_BSTR;
    v.v_.bstrVal = BstrFromUtf8(text);
    return v;
  }
  static Variant Error(SCODE code) {
    Variant v;
    v.v_.vt = VT_ERROR;
    v.v_.scode = code;
    return v;
  }
  // What a caller passes for an optional argument it leaves out.
  static Variant Missing() { return Error(DISP_E_PARAMNOTFOUND); }
  // Takes over what `v` owns and leaves it VT_EMPTY.
  static Variant Adopt(VARIANT* v) {
    Variant out;
    out.v_ = *v;
    VariantInit(v);
    return out;
  }

  VARTYPE vt() const { return v_.vt; }
  const VARIANT& Get() const { return v_; }
  VARIANT* Ptr() { return &v_; }
  // For out-parameters: clears first.
  VARIANT* Out() {
    VariantClear(&v_);
    return &v_;
  }
  void Clear() { VariantClear(&v_); }
  // Hands what this variant owns to `dest` (which must not own anything).
  void Detach(VARIANT* dest) {
    *dest = v_;
    VariantInit(&v_);
  }
  HRESULT ChangeType(VARTYPE vt) { return VariantChangeType(&v_, &v_, 0, vt); }
  std::string Utf8() const { return v_.vt == VT_BSTR ? BstrToUtf8(v_.bstrVal) : std::string(); }

 private:
  // Copies a variant that names the object, which takes the reference.
  void Hold(VARTYPE vt, void* object) {
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = vt;
    ref.byref = object;
    VariantCopy(&v_, &ref);
  }

  VARIANT v_;
};

}  // namespace platform::com
