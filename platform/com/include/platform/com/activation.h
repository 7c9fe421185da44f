// Creating objects by class: the class's module is found in the registry
// (HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32), loaded with dlopen, attached (its DllMain) and
// asked for the class factory (its DllGetClassObject). Classes registered in the process with
// CoRegisterClassObject are found first.
#pragma once

#include <string>

#include "platform/com/unknown.h"

// Only in-process servers: other contexts give REGDB_E_CLASSNOTREG. The calling thread must have
// entered an apartment (CO_E_NOTINITIALIZED). A module that cannot be loaded or refuses to attach
// gives CO_E_DLLNOTFOUND, one without DllGetClassObject CO_E_ERRORINDLL.
VXCOM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                                   void** object);
VXCOM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// Unloads every loaded module whose DllCanUnloadNow says S_OK (DllMain detach, then dlclose).
VXCOM_API void CoFreeUnusedLibraries();

// The ProgID's class (HKEY_CLASSES_ROOT\<ProgID>\CLSID, following CurVer when the key has none);
// CO_E_CLASSSTRING when there is none.
VXCOM_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// The class's ProgID (HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID), allocated with CoTaskMemAlloc;
// REGDB_E_CLASSNOTREG when there is none.
VXCOM_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);
// "{...}" to a CLSID; CO_E_CLASSSTRING for other text.
VXCOM_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
VXCOM_API HRESULT IIDFromString(LPCOLESTR text, IID* iid);
// Writes "{...}" and its 0 into `text` (room for `max` units): the units written, 0 if too small.
VXCOM_API int StringFromGUID2(REFGUID guid, LPOLESTR text, int max);
VXCOM_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);

VXCOM_API void* CoTaskMemAlloc(size_t bytes);
VXCOM_API void CoTaskMemFree(void* block);

// Makes `factory` the class object of `clsid` for this process (the registry is not consulted
// for it) until revoked.
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
VXCOM_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                                        DWORD* cookie);
VXCOM_API HRESULT CoRevokeClassObject(DWORD cookie);

namespace platform::com {

// Loads the module at `path` and runs its DllRegisterServer (or DllUnregisterServer), as the
// registration tool does: attached first (its DllMain) and, when it was not loaded before, detached
// and unloaded afterwards. CO_E_DLLNOTFOUND when it cannot be loaded or refuses to attach,
// CO_E_ERRORINDLL when it lacks the export.
VXCOM_API HRESULT RegisterServerModule(const std::string& path, bool registering);

// The path of the shared object (or program) that contains `address`; empty when unknown.
VXCOM_API std::string ModulePathOf(const void* address);

}  // namespace platform::com
