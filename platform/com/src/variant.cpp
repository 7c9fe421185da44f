// VARIANT values: initialising, clearing, copying, and what a by-reference VARIANT refers to.
#include "platform/com/variant.h"

#include <cstring>

#include "platform/com/dispatch.h"
#include "variant_internal.h"

namespace platform::com::detail {

// Scalar types a VARIANT may hold by value.
bool IsScalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BOOL:
    case VT_ERROR:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

bool IsArrayElement(VARTYPE vt) { return vt == VT_UI1 || vt == VT_I4 || vt == VT_BSTR || vt == VT_VARIANT; }

bool IsValid(VARTYPE vt) {
  if (vt & VT_BYREF) {
    const VARTYPE base = vt & ~VT_BYREF;
    if (base & VT_ARRAY) return IsArrayElement(base & ~VT_ARRAY);
    return base == VT_VARIANT || (IsScalar(base) && base != VT_EMPTY && base != VT_NULL);
  }
  if (vt & VT_ARRAY) return IsArrayElement(vt & ~VT_ARRAY);
  return IsScalar(vt);
}

}  // namespace platform::com::detail

using platform::com::detail::IsValid;

// Zeroes the whole structure, not just the tag, so every pointer member reads as null afterwards;
// the null checks in VariantClear and VariantCopy rely on that.
void VariantInit(VARIANT* v) {
  if (v == nullptr) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Frees only what a by-value VARIANT owns: array, string or interface reference. A by-reference
// VARIANT releases nothing, because its referent stays with whoever owns it. An invalid tag
// returns DISP_E_BADVARTYPE and leaves v untouched.
HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (!IsValid(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      // When the array cannot be destroyed the error is returned before the reset, so v still
      // holds the array.
      const HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if (v->vt == VT_DISPATCH) {
      if (v->pdispVal) v->pdispVal->Release();
    } else if (v->vt == VT_UNKNOWN) {
      if (v->punkVal) v->punkVal->Release();
    }
  }
  // Resetting to VT_EMPTY makes a second clear a harmless no-op.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // A self-copy returns at once instead of duplicating the value and then freeing the old one.
  if (dest == src) return S_OK;
  if (!IsValid(src->vt)) return DISP_E_BADVARTYPE;
  // This bitwise copy shares src's pointers; the branches below swap in a new array or string, or
  // add an interface reference, so that copy owns what it points to. By-reference values stay
  // shared pointers.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      if (src->parray != nullptr) {
        const HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (src->vt == VT_BSTR) {
      if (src->bstrVal != nullptr) {
        // Copies by byte length, so embedded nulls and odd byte counts survive; a null BSTR stays
        // null.
        copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                             SysStringByteLen(src->bstrVal));
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
      }
    } else if (src->vt == VT_DISPATCH) {
      if (copy.pdispVal) copy.pdispVal->AddRef();
    } else if (src->vt == VT_UNKNOWN) {
      if (copy.punkVal) copy.punkVal->AddRef();
    }
  }
  // dest is cleared only after the copy has succeeded, so a failed allocation leaves dest as it
  // was. If the clear itself fails, the new copy is freed and dest keeps its old contents.
  const HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  // A null reference pointer is reported as a bad type, not as an invalid argument.
  if (!IsValid(src->vt) || src->byref == nullptr) return DISP_E_BADVARTYPE;
  const VARTYPE base = src->vt & ~VT_BYREF;
  VARIANT value;
  VariantInit(&value);
  if (base == VT_VARIANT) {
    // Only one level of reference is followed; a VARIANT referent that is itself by reference is
    // refused.
    if (src->pvarVal->vt & VT_BYREF) return E_INVALIDARG;
    value = *src->pvarVal;
  } else {
    // The referent's bytes land at the start of the union. For example, VT_BYREF|VT_I2 copies 2
    // bytes over the zeroed llVal, and iVal then reads them.
    const size_t size = platform::com::detail::ReferredSize(base);
    if (size == 0) return DISP_E_BADVARTYPE;
    value.vt = base;
    std::memcpy(&value.llVal, src->byref, size);
  }
  // `value` borrows; the copy owns.
  VARIANT copy;
  VariantInit(&copy);
  // value only borrows its pointers, so it is never cleared. The deep copy gives the result its
  // own string, array or reference.
  HRESULT hr = VariantCopy(&copy, &value);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

namespace platform::com::detail {

// Bytes a reference of this base type points at: for example 2 for VT_BOOL, 8 for VT_DATE, and
// pointer size for strings, interfaces and array slots. It is 0 for VT_VARIANT, VT_EMPTY, VT_NULL
// and unknown types.
size_t ReferredSize(VARTYPE base) {
  if (base & VT_ARRAY) return IsArrayElement(base & ~VT_ARRAY) ? sizeof(SAFEARRAY*) : 0;
  switch (base) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(void*);
    default:
      return 0;
  }
}

// Moves value into the place target refers to, and value is left VT_EMPTY, so the caller no longer
// owns what it held. freeOld decides whether the referent's previous contents are released first.
void MoveIntoReference(const VARIANT& target, VARIANT* value, bool freeOld) {
  if (target.vt == (VT_BYREF | VT_VARIANT)) {
    if (freeOld) VariantClear(target.pvarVal);
    *target.pvarVal = *value;
    VariantInit(value);
    return;
  }
  const VARTYPE base = target.vt & ~VT_BYREF;
  const size_t size = ReferredSize(base);
  if (freeOld) {
    // Free what the referent held: a view of it as an owning VARIANT, cleared.
    VARIANT old;
    VariantInit(&old);
    old.vt = base;
    std::memcpy(&old.llVal, target.byref, size);
    VariantClear(&old);
  }
  // Exactly size bytes are written, for example 4 for VT_BYREF|VT_I4. They are read from value's
  // union without checking value's tag, so callers must pass a value of the base type.
  std::memcpy(target.byref, &value->llVal, size);
  VariantInit(value);
}

}  // namespace platform::com::detail
