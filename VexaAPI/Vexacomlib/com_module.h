// The COM module of VexaComLib: its attach and detach, the class table of the creatable classes
// with their registration scripts, registration of the classes and the type library.
#pragma once

#include <string>
#include <vector>

#include "VexaComLib.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"

namespace vexacom {

// One creatable class: its name, its script id, and whether its script has the CurVer,
// Programmable and TypeLib keys.
struct CreatableClass {
  const char* name;
  const CLSID* clsid;
  int scriptId;
  bool fullScript;
};
const std::vector<CreatableClass>& CreatableClasses();

// The module: the class table (a class whose object is not built yet makes no factory), attach
// (the trace starts; a trace that cannot start refuses the load) and detach (the trace settings
// are written back).
platform::com::ServerModule& ComModule();

// The registration script of one creatable class.
platform::com::RegScript ClassScriptOf(const CreatableClass& c);

// DllRegisterServer / DllUnregisterServer of the module at `modulePath`: every class's script,
// then the type library (from the module, else from the ".tlb" beside it). Registration stops at
// the first failure; unregistration always gives S_OK.
HRESULT RegisterComModule(const std::string& modulePath);
HRESULT UnregisterComModule(const std::string& modulePath);

}  // namespace vexacom
