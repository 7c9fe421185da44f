// The one-dimensional SAFEARRAY: creation, bounds, element access, locks, copies.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/com/variant.h"
#include "variant_internal.h"

namespace {

using platform::com::detail::IsArrayElement;

// Counts arrays made by SafeArrayCreateVector and not yet destroyed; read through
// LiveSafeArrayCount.
std::atomic<long> g_liveArrays{0};

// Only these four element types are supported; any other gives 0, which SafeArrayCreateVector
// rejects.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1:
      return 1;
    case VT_I4:
      return 4;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// ---- arrays ----

void FreeElements(SAFEARRAY* a) {
  // Releases what the elements own without freeing the block: BSTRs are freed and nulled, VARIANTs
  // cleared, and plain numbers left as they are.
  const ULONG n = a->rgsabound[0].cElements;
  if (a->vt == VT_BSTR) {
    auto* items = static_cast<BSTR*>(a->pvData);
    for (ULONG i = 0; i < n; ++i) SysFreeString(items[i]), items[i] = nullptr;
  } else if (a->vt == VT_VARIANT) {
    auto* items = static_cast<VARIANT*>(a->pvData);
    for (ULONG i = 0; i < n; ++i) VariantClear(&items[i]);
  }
}

bool ElementAt(SAFEARRAY* a, const LONG* index, void** element) {
  if (a == nullptr || index == nullptr) return false;
  // The offset is computed in 64 bits so extreme bounds cannot overflow: lower bound -5 and index
  // 3 give offset 8, valid only when there are more than 8 elements.
  const int64_t offset = static_cast<int64_t>(*index) - a->rgsabound[0].lLbound;
  if (offset < 0 || offset >= static_cast<int64_t>(a->rgsabound[0].cElements)) return false;
  *element = static_cast<uint8_t*>(a->pvData) + static_cast<size_t>(offset) * a->cbElements;
  return true;
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  const ULONG size = ElementSize(vt);
  // Caps the data block at 0x7FFFFFFF bytes, for example at most 536870911 VT_I4 elements.
  if (size == 0 || elements > 0x7FFFFFFFu / size) return nullptr;
  auto* a = new (std::nothrow) SAFEARRAY{};
  if (a == nullptr) return nullptr;
  // At least one element is allocated so an empty array still gets a non-null block; calloc zeroes
  // it, leaving BSTRs null and VARIANTs VT_EMPTY.
  a->pvData = std::calloc(elements ? elements : 1, size);
  if (a->pvData == nullptr) {
    delete a;
    return nullptr;
  }
  a->cDims = 1;
  a->cbElements = size;
  a->rgsabound[0] = {elements, lowerBound};
  a->vt = vt;
  g_liveArrays.fetch_add(1, std::memory_order_relaxed);
  return a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (a == nullptr) return S_OK;
  // A locked array is refused, so data handed out by SafeArrayAccessData stays valid.
  if (a->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  FreeElements(a);
  std::free(a->pvData);
  delete a;
  g_liveArrays.fetch_sub(1, std::memory_order_relaxed);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (a == nullptr || data == nullptr) return E_INVALIDARG;
  // Each successful call must be matched by SafeArrayUnaccessData before SafeArrayDestroy will
  // succeed.
  ++a->cLocks;
  *data = a->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
  if (a == nullptr) return E_INVALIDARG;
  if (a->cLocks == 0) return E_UNEXPECTED;
  --a->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (a == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = a->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (a == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = static_cast<LONG>(static_cast<int64_t>(a->rgsabound[0].lLbound) + a->rgsabound[0].cElements - 1);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* a) { return a ? a->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* a) { return a ? a->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
  if (a == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = a->vt;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** copy) {
  if (a == nullptr || copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  SAFEARRAY* c = SafeArrayCreateVector(a->vt, a->rgsabound[0].lLbound, a->rgsabound[0].cElements);
  if (c == nullptr) return E_OUTOFMEMORY;
  const ULONG n = a->rgsabound[0].cElements;
  if (a->vt == VT_BSTR) {
    auto* from = static_cast<BSTR*>(a->pvData);
    auto* to = static_cast<BSTR*>(c->pvData);
    for (ULONG i = 0; i < n; ++i) {
      if (from[i] == nullptr) continue;
      // Copied by byte length so embedded nulls and odd byte counts survive; null entries stay
      // null in the zeroed block.
      to[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(from[i]), SysStringByteLen(from[i]));
      if (to[i] == nullptr) {
        // Destroying the partial copy also frees the strings already copied into it.
        SafeArrayDestroy(c);
        return E_OUTOFMEMORY;
      }
    }
  } else if (a->vt == VT_VARIANT) {
    auto* from = static_cast<VARIANT*>(a->pvData);
    auto* to = static_cast<VARIANT*>(c->pvData);
    for (ULONG i = 0; i < n; ++i) {
      const HRESULT hr = VariantCopy(&to[i], &from[i]);
      if (FAILED(hr)) {
        SafeArrayDestroy(c);
        return hr;
      }
    }
  } else {
    std::memcpy(c->pvData, a->pvData, static_cast<size_t>(n) * a->cbElements);
  }
  *copy = c;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* a, const LONG* index, void* value) {
  void* element = nullptr;
  if (value == nullptr) return E_INVALIDARG;
  if (!ElementAt(a, index, &element)) return DISP_E_BADINDEX;
  // The caller receives its own copy of a BSTR or VARIANT and must free it; a null BSTR element
  // comes back as null.
  if (a->vt == VT_BSTR) {
    const BSTR text = *static_cast<BSTR*>(element);
    BSTR copy = nullptr;
    if (text != nullptr) {
      copy = SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    *static_cast<BSTR*>(value) = copy;
    return S_OK;
  }
  if (a->vt == VT_VARIANT) {
    // The output is initialized first so VariantCopy receives a valid destination.
    VariantInit(static_cast<VARIANT*>(value));
    return VariantCopy(static_cast<VARIANT*>(value), static_cast<VARIANT*>(element));
  }
  std::memcpy(value, element, a->cbElements);
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, const LONG* index, const void* value) {
  void* element = nullptr;
  if (!ElementAt(a, index, &element)) return DISP_E_BADINDEX;
  if (a->vt == VT_BSTR) {
    // For BSTR arrays, value is the BSTR itself rather than a pointer to one, and is read by its
    // byte length; a null value stores a null element.
    const auto* text = static_cast<const OLECHAR*>(value);
    BSTR copy = nullptr;
    if (text != nullptr) {
      copy = SysAllocStringByteLen(reinterpret_cast<const char*>(text),
                                   SysStringByteLen(const_cast<BSTR>(text)));
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    // The old string is freed only after the copy succeeds, so a failed allocation leaves the
    // element unchanged.
    SysFreeString(*static_cast<BSTR*>(element));
    *static_cast<BSTR*>(element) = copy;
    return S_OK;
  }
  if (value == nullptr) return E_INVALIDARG;
  if (a->vt == VT_VARIANT)
    return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(value));
  std::memcpy(element, value, a->cbElements);
  return S_OK;
}

namespace platform::com {
long LiveSafeArrayCount() { return g_liveArrays.load(std::memory_order_relaxed); }
}  // namespace platform::com
