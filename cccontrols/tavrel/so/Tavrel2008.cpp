// Tavrel2008.so: the in-process server of the monitor control.
#include "TavrelImpl.h"
#include "untActiveForm.h"

namespace {

cccontrols::TActiveFormServer& Server() {
  static cccontrols::TActiveFormServer server(
      [] {
        platform::com::ClassRegistration c;
        c.clsid = CLSID_Tavrel;
        c.progId = tavrel::kTavrelProgId;
        c.description = "Tavrel Control";
        c.threadingModel = "Apartment";
        c.typeLib = LIBID_Tavrel2008;
        return c;
      }(),
      tavrel::kTavrelOleMisc, &platform::com::Creator<tavrel::TTavrel>);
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
