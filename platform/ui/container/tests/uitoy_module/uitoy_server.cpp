// The toy control as an in-process server module, for the viewer's tests.
#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"
#include "uitoy_control.h"

namespace {

// A function-local static, so the module is built on its first use by the exports; its class table
// maps CLSID_UiToy to the creator of uitoy::CUiToy.
platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module({{&CLSID_UiToy, &platform::com::Creator<uitoy::CUiToy>}});
  return module;
}

platform::com::RegScript Script() {
  platform::com::ClassRegistration c;
  c.clsid = CLSID_UiToy;
  c.progId = "UiToyLib.UiToy";
  c.description = "UiToy Class";
  c.threadingModel = "Apartment";
  c.typeLib = LIBID_UiToyLib;
  return platform::com::ClassScript(c);
}

// ModulePathOf is given the address of Script, a function inside this module, and Register passes
// the path it returns to the script as MODULE.
std::string ModulePath() { return platform::com::ModulePathOf(reinterpret_cast<const void*>(&Script)); }

// Registration runs the script forward when registering is true and backward to remove the class
// when it is false, returning its HRESULT.
HRESULT Register(bool registering) {
  return platform::com::RunRegScript(Script(), registering, {{"MODULE", ModulePath()}});
}

}  // namespace

VX_COM_SERVER_EXPORTS(TheModule(), Register)
