// A toy in-process server for the loader and registration tests: the class Toy behind the four
// exports and DllMain. Its attach fails when VX_TOY_ATTACH_FAIL is set.
#include <cstdlib>

#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"
#include "toy_objects.h"

namespace {

bool Attach() { return std::getenv("VX_TOY_ATTACH_FAIL") == nullptr; }

platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module({{&CLSID_Toy, &platform::com::Creator<toy::CToy>}}, &Attach);
  return module;
}

platform::com::RegScript Script() {
  platform::com::ClassRegistration c;
  c.clsid = CLSID_Toy;
  c.progId = "ToyLib.Toy";
  c.description = "Toy Class";
  c.typeLib = LIBID_ToyLib;
  return platform::com::ClassScript(c);
}

std::string ModulePath() { return platform::com::ModulePathOf(reinterpret_cast<const void*>(&Script)); }

HRESULT Register(bool registering) {
  return platform::com::RegisterScriptAndTypeLib(Script(), ModulePath(), registering, LIBID_ToyLib, 1, 0);
}

}  // namespace

VX_COM_SERVER_EXPORTS(TheModule(), Register)
