// VexaAgentControl.so: the module's entry point and its four exports.
#include "AgentCtrl.h"
#include "platform/com/activation.h"
#include "platform/com/server.h"

namespace {

platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module(
      {{&CLSID_VexaAgent, &platform::com::Creator<agentcontrol::CVexaAgentCtrl>},
       {&agentcontrol::CLSID_VexaAgentPropPage, &platform::com::Creator<agentcontrol::CVexaAgentPropPage>}},
      nullptr, nullptr);
  return module;
}

HRESULT Register(bool registering) {
  const std::string path = platform::com::ModulePathOf(reinterpret_cast<const void*>(&TheModule));
  return registering ? agentcontrol::RegisterServer(path) : agentcontrol::UnregisterServer(path);
}

}  // namespace

VX_COM_SERVER_EXPORTS(TheModule(), Register)
