// The toy control as an in-process server module, for the viewer's tests.
#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"
#include "uitoy_control.h"

namespace {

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
  return platform::com::RunRegScript(Script(), true, {{"MODULE", ModulePath()}});
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return platform::com::RunRegScript(Script(), false, {{"MODULE", ModulePath()}});
}

}  // extern "C"
