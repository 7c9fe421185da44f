// VexaComLib.so: the module's entry point and its four exports over the COM module.
#include "com_module.h"
#include "platform/com/activation.h"

namespace {
std::string ModulePath() { return platform::com::ModulePathOf(reinterpret_cast<const void*>(&ModulePath)); }

HRESULT Register(bool registering) {
  return registering ? vexacom::RegisterComModule(ModulePath()) : vexacom::UnregisterComModule(ModulePath());
}

}  // namespace

VX_COM_SERVER_EXPORTS(vexacom::ComModule(), Register)
