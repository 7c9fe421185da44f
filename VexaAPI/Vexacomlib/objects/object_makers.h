// Small pieces the library's read-only objects share: handing out a value through an out pointer
// and registering the maker of an event object for a record kind.
#pragma once

#include <cstdint>

#include "VexaComLib.h"
#include "events/event_seams.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

namespace vexacom {

// Writes `value` as T through `out`; `missing` when there is no out pointer.
template <class T>
HRESULT GiveValue(T* out, int32_t value, HRESULT missing = E_POINTER) {
  if (out == nullptr) return missing;
  *out = static_cast<T>(value);
  return S_OK;
}
inline HRESULT GiveBool(VARIANT_BOOL* out, bool value, HRESULT missing = E_POINTER) {
  if (out == nullptr) return missing;
  *out = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Registers `fn` for the record kind unless a maker is registered already (tests install their own).
template <class Fields>
void InstallMakerIfEmpty(typename EventObjectMaker<Fields>::Fn fn) {
  if (EventObjectMaker<Fields>::Get() == nullptr) EventObjectMaker<Fields>::Set(fn);
}

// The maker of an object of class T that its Set(fields) fills.
template <class T, class Fields>
HRESULT MakeFilledObject(CASession&, const Fields& fields, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  platform::com::ComPtr<platform::com::ComObject<T>> object;
  const HRESULT hr = platform::com::CreateObject(&object);
  if (FAILED(hr)) return hr;
  object->Set(fields);
  *out = object.Detach();
  return S_OK;
}

}  // namespace vexacom
