// Registration scripts: the keys and values a module writes under HKEY_CLASSES_ROOT when it is
// registered and removes when it is unregistered, as data.
//
// Registering creates every key and sets its values; a kForceRemove key is deleted with everything
// below it first. Unregistering deletes every key with everything below it, except kNoRemove keys,
// which stay (their listed subkeys are still unregistered). Texts may name variables as %NAME%
// ("%%" is a percent sign), such as %MODULE% for the module's path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/types.h"
#include "platform/win/registry.h"

namespace platform::com {

struct RegValue {
  std::string name;     // never empty: the default value is RegKey::value
  DWORD type = REG_SZ;  // or REG_DWORD
  std::string text;     // REG_SZ
  DWORD number = 0;     // REG_DWORD
};

struct RegKey {
  enum Mode { kNormal, kForceRemove, kNoRemove };
  std::string name;
  Mode mode = kNormal;
  std::optional<std::string> value;  // the default value, a string
  std::vector<RegValue> values;
  std::vector<RegKey> children;
};

using RegScript = std::vector<RegKey>;
using RegVariables = std::map<std::string, std::string>;

// Runs `script` under HKEY_CLASSES_ROOT. Registering stops at the first failure and returns it;
// unregistering goes on and returns the first failure. E_INVALIDARG for an unknown variable.
VXCOM_API HRESULT RunRegScript(const RegScript& script, bool registering, const RegVariables& variables);

// The usual script of a creatable in-process class:
//   <ProgID>.<version> = description, with CLSID = {clsid}
//   <ProgID> = description, with CLSID = {clsid} and (when curVer) CurVer = <ProgID>.<version>
//   CLSID (kept) \ {clsid} (replaced) = description, with ProgID, VersionIndependentProgID,
//     (when programmable) an empty Programmable key, InprocServer32 = %MODULE% with
//     ThreadingModel, and (when a type library is given) TypeLib = {libid}
struct ClassRegistration {
  CLSID clsid{};
  std::string progId;  // version-independent
  int version = 1;
  std::string description;
  std::string threadingModel = "Both";
  bool curVer = true;
  bool programmable = true;
  std::optional<GUID> typeLib;
};
VXCOM_API RegScript ClassScript(const ClassRegistration& c);

// Registers the type library of the module at `modulePath`: the one built into the module, else
// the description in the file beside it named like the module with the extension ".tlb".
// TYPE_E_CANTLOADLIBRARY when there is neither.
VXCOM_API HRESULT RegisterModuleTypeLib(const std::string& modulePath);
// Removes the registration of that type library (found as RegisterModuleTypeLib finds it).
VXCOM_API HRESULT UnregisterModuleTypeLib(const std::string& modulePath);

// Adds to the class key of a script made by ClassScript what marks the class as an embeddable
// control: "Control", "Insertable" when asked, "MiscStatus" with `miscStatus` for the content
// aspect, the module's first bitmap as its toolbox picture and "Version" 1.0. The class key may
// already hold the category marks: it is added to, not replaced.
VXCOM_API void AddControlKeys(RegScript& script, bool insertable, uint32_t miscStatus);

// DllRegisterServer/DllUnregisterServer of a module with one class script: registering runs the
// script with MODULE set to `modulePath`, then registers the module's type library; unregistering
// removes both (type library `libid` at `major.minor`) and answers S_OK.
VXCOM_API HRESULT RegisterScriptAndTypeLib(const RegScript& script, const std::string& modulePath, bool registering,
                                           REFGUID libid, WORD major, WORD minor);

}  // namespace platform::com
