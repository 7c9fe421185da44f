// IDispatch implemented from the type description: DispatchImpl<I> answers GetIDsOfNames and
// Invoke for interface I from I::TypeDesc() and calls I's C++ methods through the generated
// thunks.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/typedesc.h"
#include "platform/com/typeinfo.h"

namespace platform::com {

// Names to ids: names[0] a member of `desc` (any case), the rest parameters of that member
// (their ids are their positions).
VXCOM_API HRESULT DispatchGetIDsOfNames(const InterfaceDesc& desc, REFIID iid, LPOLESTR* names, UINT count,
                                        DISPID* ids);

// Invoke on `object` (a pointer to the interface `desc` describes):
// - the member is found by id and kind (DISPATCH_METHOD | DISPATCH_PROPERTYGET finds either; a put
//   needs its value as the one named argument DISPID_PROPERTYPUT): DISP_E_MEMBERNOTFOUND;
// - too many arguments: DISP_E_BADPARAMCOUNT (DISP_E_NOTACOLLECTION for a property that takes
//   none); too few: DISP_E_BADPARAMCOUNT; the missing-argument marker (VT_ERROR
//   DISP_E_PARAMNOTFOUND) for a required parameter: DISP_E_PARAMNOTOPTIONAL; a named argument
//   that is no parameter: DISP_E_PARAMNOTFOUND;
// - [in] arguments are converted to the declared types (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW,
//   with *argErr the index of the argument in rgvarg); a missing optional VARIANT arrives as
//   VT_ERROR/DISP_E_PARAMNOTFOUND, a missing defaulted one as its default;
// - [out] arguments must be by reference (to the declared type or to a VARIANT); what they refer
//   to is neither read nor freed, only overwritten. [in, out] ones refer to initialized memory,
//   whose old value is freed when the new one is stored. The retval goes to `result`;
// - the thread's error object is cleared before the member runs; a failing member gives
//   DISP_E_EXCEPTION with `excepInfo` filled from the error object it set (or just its HRESULT in
//   scode; without `excepInfo` the error object stays for the caller); a success code other than
//   S_OK is returned as it is.
VXCOM_API HRESULT DispatchInvoke(const InterfaceDesc& desc, void* object, DISPID id, REFIID iid, WORD flags,
                                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

template <class I>
class DispatchImpl : public I {
 public:
  using Base = typename I::Base;
  static constexpr IID kIID = I::kIID;

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return CreateTypeInfo(I::TypeDesc(), info);
  }
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return DispatchGetIDsOfNames(I::TypeDesc(), iid, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    return DispatchInvoke(I::TypeDesc(), static_cast<I*>(this), id, iid, flags, params, result, excepInfo,
                          argErr);
  }

 protected:
  ~DispatchImpl() = default;
};

}  // namespace platform::com
