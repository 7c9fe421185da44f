// IDispatch: late binding by name and dispatch id.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct ITypeInfo;

// Arguments of Invoke, in reverse order: rgvarg[cArgs - 1] is the first. Named arguments come
// first in rgvarg, with their ids in rgdispidNamedArgs.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

// What a failing member reports through Invoke (which then returns DISP_E_EXCEPTION).
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

struct IDispatch : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{D0C4A692-79AE-5F47-B930-15C7793294EF}");
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  // names[0] is a member, the others its parameters; unknown ones get DISPID_UNKNOWN and the
  // call DISP_E_UNKNOWNNAME. `iid` must be IID_NULL.
  virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, UINT* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

inline constexpr IID IID_IDispatch = IDispatch::kIID;

namespace platform::com {

inline void InitExcepInfo(EXCEPINFO* e) { *e = EXCEPINFO{}; }
// Frees the texts of `e` and zeroes it.
inline void ClearExcepInfo(EXCEPINFO* e) {
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
  *e = EXCEPINFO{};
}

}  // namespace platform::com
