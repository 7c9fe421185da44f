// Dunvel2008.so: the in-process server of the link control.
#include "DunvelImpl.h"
#include "untActiveForm.h"

namespace {

cccontrols::TActiveFormServer& Server() {
  static cccontrols::TActiveFormServer server(
      [] {
        platform::com::ClassRegistration c;
        c.clsid = CLSID_Dunvel;
        c.progId = dunvel::kDunvelProgId;
        c.description = "Dunvel Control";
        c.threadingModel = "Apartment";
        c.typeLib = LIBID_Dunvel2008;
        return c;
      }(),
      dunvel::kDunvelOleMisc, &platform::com::Creator<dunvel::TDunvel>);
  return server;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(void*, DWORD reason, void*) { return Server().DllMain(reason); }

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return Server().GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return Server().CanUnloadNow(); }

__attribute__((visibility("default"))) HRESULT DllRegisterServer() { return Server().Register(true); }

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return Server().Register(false); }

}  // extern "C"
