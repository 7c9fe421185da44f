// QXOCXPRJ.so: the module's entry point and its four exports for the control class QXOCX.
#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"
#include "platform/com/typeinfo.h"
#include "qxocx.h"

namespace {

// The module is built once, on the first call, and can create one class, CLSID_QXOCX, made through
// Creator of CQxocx.
platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module({{&CLSID_QXOCX, &platform::com::Creator<qxocx::CQxocx>}});
  return module;
}

platform::com::RegScript Script() {
  platform::com::ClassRegistration c;
  c.clsid = CLSID_QXOCX;
  c.progId = "QXOCXPRJ.QXOCX";
  c.description = "QXOCX";
  c.threadingModel = "Apartment";
  c.typeLib = LIBID_QXOCXPRJ;
  return platform::com::ClassScript(c);
}

// The path is looked up from the address of a function in this module, so it names the loaded
// library holding this code.
std::string ModulePath() { return platform::com::ModulePathOf(reinterpret_cast<const void*>(&Script)); }

HRESULT Register(bool registering) {
  return platform::com::RegisterScriptAndTypeLib(Script(), ModulePath(), registering, LIBID_QXOCXPRJ, 2, 8);
}

}  // namespace

VX_COM_SERVER_EXPORTS(TheModule(), Register)
