// Registration of the SIP phone module: its type library, the control class (first marked safe
// for scripting and for initialising through the component-categories manager) and the
// property page class.
#pragma once

#include <string>

#include "platform/com/registrar.h"
#include "platform/com/types.h"

namespace qxsipphone {

constexpr HRESULT kSelfRegTypeLibFailed = static_cast<HRESULT>(0x80040200u);  // SELFREG_E_TYPELIB
constexpr HRESULT kSelfRegClassFailed = static_cast<HRESULT>(0x80040201u);    // SELFREG_E_CLASS
constexpr uint32_t kOleMiscStatus = 0x30191;

inline constexpr CLSID CLSID_QxSipPhonePropPage =
    platform::com::MakeGuid("{D6C7AB78-AB0D-4C4D-8421-78C79E0CC2E8}");
inline constexpr GUID CATID_SafeForScripting = platform::com::MakeGuid("{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
inline constexpr GUID CATID_SafeForInitializing =
    platform::com::MakeGuid("{7DD95802-9882-11CF-9FA9-00AA006C42C4}");

// DllRegisterServer and DllUnregisterServer for the module at `modulePath`.
HRESULT RegisterServer(const std::string& modulePath);
HRESULT UnregisterServer(const std::string& modulePath);

}  // namespace qxsipphone
