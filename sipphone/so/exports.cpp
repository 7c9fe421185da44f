// qxSipPhone.so: the module's entry point and its four exports.
#include "platform/com/activation.h"
#include "platform/com/server.h"
#include "registration.h"
#include "sip_phone.h"

namespace {

// Installs the factory every later control calls for its user-agent library; Detach below clears
// it, after which FinalConstruct of a new control fails with E_FAIL.
bool Attach() {
  qxsipphone::SetSipUaFactory([] { return std::shared_ptr<sipua::SipUa>(sipua::CreateSipUa()); });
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

HRESULT Register(bool registering) {
  // The module's own file path is looked up from the address of a function that lives inside it.
  const std::string path = platform::com::ModulePathOf(reinterpret_cast<const void*>(&TheModule));
  return registering ? qxsipphone::RegisterServer(path) : qxsipphone::UnregisterServer(path);
}

}  // namespace

VX_COM_SERVER_EXPORTS(TheModule(), Register)
