// Late-bound calls through IDispatch, as a script host or a control container makes them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"

namespace platform::com {

struct InvokeOutcome {
  HRESULT hr = S_OK;   // what Invoke returned
  Variant value;       // the result
  SCODE scode = 0;     // from EXCEPINFO when hr is DISP_E_EXCEPTION
  std::string source;  // from EXCEPINFO, UTF-8
  std::string description;
  UINT argErr = 0;  // the argument Invoke blamed

  bool ok() const { return SUCCEEDED(hr); }
};

// The dispatch id of a member (case-insensitive); DISP_E_UNKNOWNNAME when there is none.
VXCOM_API HRESULT GetDispId(IDispatch* object, std::u16string_view name, DISPID* id);

// Invoke with `args` in declared order (reversed for the call) and optional named arguments.
// A property put passes its value last in `args`; it becomes the DISPID_PROPERTYPUT argument.
VXCOM_API InvokeOutcome InvokeById(IDispatch* object, DISPID id, WORD flags, const std::vector<Variant>& args,
                                   const std::vector<std::pair<DISPID, Variant>>& named = {});
// The same by member name (and parameter names for the named arguments).
VXCOM_API InvokeOutcome InvokeByName(IDispatch* object, std::u16string_view name, WORD flags,
                                     const std::vector<Variant>& args,
                                     const std::vector<std::pair<std::u16string, Variant>>& named = {});

inline InvokeOutcome CallMethod(IDispatch* object, std::u16string_view name,
                                const std::vector<Variant>& args = {}) {
  return InvokeByName(object, name, DISPATCH_METHOD, args);
}
inline InvokeOutcome GetProperty(IDispatch* object, std::u16string_view name,
                                 const std::vector<Variant>& args = {}) {
  return InvokeByName(object, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args);
}
inline InvokeOutcome PutProperty(IDispatch* object, std::u16string_view name, const Variant& value) {
  return InvokeByName(object, name, DISPATCH_PROPERTYPUT, {value});
}

}  // namespace platform::com
