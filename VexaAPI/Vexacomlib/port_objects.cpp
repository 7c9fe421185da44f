/*
 * The port object's two getters: the port number as a BSTR and its in-use flag as a VARIANT_BOOL.
 */
#include "port_objects.h"

#include "platform/com/bstr.h"

namespace vexacom {

HRESULT CAPort::get_Number(BSTR* pVal) {
  return Guarded("CAPort", "get_Number", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = platform::com::BstrFromAnsi(number_);
    // A null result from the conversion is reported as E_OUTOFMEMORY.
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CAPort::get_IsUsed(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = used_ != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace vexacom
