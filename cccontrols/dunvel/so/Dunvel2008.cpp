// Dunvel2008.so: the in-process server of the link control.
#include "DunvelImpl.h"
#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"

namespace {

platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module({{&CLSID_Dunvel, &platform::com::Creator<dunvel::TDunvel>}});
  return module;
}

platform::com::RegScript Script() {
  platform::com::ClassRegistration c;
  c.clsid = CLSID_Dunvel;
  c.progId = dunvel::kDunvelProgId;
  c.description = "Dunvel Control";
  c.threadingModel = "Apartment";
  c.typeLib = LIBID_Dunvel2008;
  return cccontrols::ActiveFormScript(c, dunvel::kDunvelOleMisc);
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
