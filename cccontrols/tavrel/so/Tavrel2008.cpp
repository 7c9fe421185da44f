// Tavrel2008.so: the in-process server of the monitor control.
#include "TavrelImpl.h"
#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"

namespace {

platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module({{&CLSID_Tavrel, &platform::com::Creator<tavrel::TTavrel>}});
  return module;
}

platform::com::RegScript Script() {
  platform::com::ClassRegistration c;
  c.clsid = CLSID_Tavrel;
  c.progId = tavrel::kTavrelProgId;
  c.description = "Tavrel Control";
  c.threadingModel = "Apartment";
  c.typeLib = LIBID_Tavrel2008;
  return cccontrols::ActiveFormScript(c, tavrel::kTavrelOleMisc);
}

std::string ModulePath() { return platform::com::ModulePathOf(reinterpret_cast<const void*>(&Script)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(void*, DWORD reason, void*) {
  return TheModule().DllMain(reason);
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return TheModule().GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return TheModule().CanUnloadNow(); }

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  HRESULT hr = platform::com::RunRegScript(Script(), true, {{"MODULE", ModulePath()}});
  if (SUCCEEDED(hr)) hr = platform::com::RegisterModuleTypeLib(ModulePath());
  return hr;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return platform::com::RunRegScript(Script(), false, {{"MODULE", ModulePath()}});
}

}  // extern "C"
