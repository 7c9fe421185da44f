/*
 * Serves the port list to late-bound callers: a built-in text description of IEnumPort is parsed
 * once, and its three members map to thunks that cast the object pointer back to IEnumPort and
 * forward the call. PortListDispatch answers all four IDispatch methods from that description, and
 * Invoke hands calls to the list that the derived class returns from List(). CAPort reports the
 * number and used flag that Set stored.
 */
#include "objects/port_objects.h"

#include "platform/com/bstr.h"
#include "platform/com/dispatch_impl.h"

namespace vexacom {
namespace {

// Thunk for DISPID 1: the result variant is written as VT_I4 only when get_Count succeeds and is
// left untouched on failure.
HRESULT ListCount(void* o, VARIANT*, VARIANT* r) {
  LONG count = 0;
  const HRESULT hr = static_cast<IEnumPort*>(o)->get_Count(&count);
  if (SUCCEEDED(hr)) {
    r->vt = VT_I4;
    r->lVal = count;
  }
  return hr;
}

// On success the enumerator's reference passes to the result variant; on failure any enumerator
// the call still returned is released so it is not leaked.
HRESULT ListEnum(void* o, VARIANT*, VARIANT* r) {
  IUnknown* e = nullptr;
  const HRESULT hr = static_cast<IEnumPort*>(o)->get__NewEnum(&e);
  if (SUCCEEDED(hr)) {
    r->vt = VT_UNKNOWN;
    r->punkVal = e;
  } else if (e != nullptr) {
    e->Release();
  }
  return hr;
}

// The index is read from the first argument's lVal member.
HRESULT ListItem(void* o, VARIANT* a, VARIANT* r) { return static_cast<IEnumPort*>(o)->item(a[0].lVal, r); }

const platform::com::InterfaceDesc& PortListDesc() {
  static constexpr std::string_view kText =
      "library VexaComLibPortList {F86B5FAA-FBC9-5BD9-9ADE-E4D812136361} 5.1 \"the port list, late-bound\"\n"
      "dispinterface IEnumPort {F86B5FA9-FBC9-5BD9-9ADE-E4D812136361} \"IEnumPort Interface\"\n"
      "  1 get Count -> long\n"
      "  -4 get _NewEnum -> IUnknown*\n"
      "  3 method item(long index) -> VARIANT pVal\n";
  // The thunks are listed in the order the description lists its members: Count, _NewEnum, item.
  static const platform::com::DispatchThunk kThunks[] = {&ListCount, &ListEnum, &ListItem};
  static const platform::com::InterfaceThunks kTable[] = {{"IEnumPort", kThunks, 3}};
  // Function-local statics, so the description is parsed on the first call only and every later
  // call reuses the same library.
  static const std::shared_ptr<platform::com::LibraryDesc> library =
      platform::com::LoadBuiltInDescription(kText, kTable, 1);
  return *library->FindInterface("IEnumPort");
}

}  // namespace

HRESULT PortListDispatch::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT PortListDispatch::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // The list has exactly one type info, so any index other than 0 fails with DISP_E_BADINDEX after
  // *info has been cleared.
  if (index != 0) return DISP_E_BADINDEX;
  return platform::com::CreateTypeInfo(PortListDesc(), info);
}

HRESULT PortListDispatch::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return platform::com::DispatchGetIDsOfNames(PortListDesc(), iid, names, count, ids);
}

HRESULT PortListDispatch::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* excepInfo, UINT* argErr) {
  // The call is dispatched onto List(), so the derived list's own IEnumPort methods do the work.
  return platform::com::DispatchInvoke(PortListDesc(), List(), id, iid, flags, params, result, excepInfo,
                                       argErr);
}

HRESULT CAPort::get_Number(BSTR* pVal) {
  return Guarded("CAPort", "get_Number", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = platform::com::BstrFromAnsi(number_);
    // A null BSTR from the conversion is reported as E_OUTOFMEMORY.
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CAPort::get_IsUsed(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = used_ != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace vexacom
