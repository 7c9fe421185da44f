// qxSipPhone.so: the module's entry point and its four exports.
#include "platform/com/activation.h"
#include "platform/com/server.h"
#include "registration.h"
#include "sip_phone.h"

namespace {

std::string ModulePath();

bool Attach() {
  qxsipphone::SetSipUaFactory([] { return std::shared_ptr<platform::sipx::SipUa>(platform::sipx::CreateSipUa()); });
  return true;
}

void Detach() { qxsipphone::SetSipUaFactory(nullptr); }

platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module(
      {{&CLSID_QxSipPhone, &platform::com::Creator<qxsipphone::CQxSipPhoneCtrl>},
       {&qxsipphone::CLSID_QxSipPhonePropPage, &platform::com::Creator<qxsipphone::CQxSipPhonePropPage>}},
      &Attach, &Detach);
  return module;
}

std::string ModulePath() { return platform::com::ModulePathOf(reinterpret_cast<const void*>(&TheModule)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(void*, DWORD reason, void*) { return TheModule().DllMain(reason); }

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return TheModule().GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return TheModule().CanUnloadNow(); }

__attribute__((visibility("default"))) HRESULT DllRegisterServer() { return qxsipphone::RegisterServer(ModulePath()); }

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return qxsipphone::UnregisterServer(ModulePath());
}

}  // extern "C"
