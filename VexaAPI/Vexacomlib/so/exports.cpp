// VexaComLib.so: the module's entry point and its four exports over the COM module.
#include "com_module.h"
#include "platform/com/activation.h"

namespace {
std::string ModulePath() { return platform::com::ModulePathOf(reinterpret_cast<const void*>(&ModulePath)); }
}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(void*, DWORD reason, void*) {
  return vexacom::ComModule().DllMain(reason);
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return vexacom::ComModule().GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return vexacom::ComModule().CanUnloadNow();
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return vexacom::RegisterComModule(ModulePath());
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return vexacom::UnregisterComModule(ModulePath());
}

}  // extern "C"
