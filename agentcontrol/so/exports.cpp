// VexaAgentControl.so: the module's entry point and its four exports.
#include "AgentCtrl.h"
#include "AudioConverter.h"
#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"

namespace {

platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module(
      {{&CLSID_VexaAgent, &platform::com::Creator<agentcontrol::CVexaAgentCtrl>},
       {&agentcontrol::CLSID_VexaAgentPropPage, &platform::com::Creator<agentcontrol::CVexaAgentPropPage>},
       {&agentcontrol::CLSID_AudioConverter, &platform::com::Creator<agentcontrol::CAudioConverter>}},
      nullptr, nullptr);
  return module;
}

HRESULT Register(bool registering) {
  const std::string path = platform::com::ModulePathOf(reinterpret_cast<const void*>(&TheModule));
  const HRESULT hr = registering ? agentcontrol::RegisterServer(path) : agentcontrol::UnregisterServer(path);
  if (registering && FAILED(hr)) return hr;
  // The audio converter the toolbar makes by its class is served by this module too.
  const HRESULT converter =
      platform::com::RunRegScript(agentcontrol::AudioConverterScript(), registering, {{"MODULE", path}});
  return FAILED(hr) ? hr : converter;
}

}  // namespace

VX_COM_SERVER_EXPORTS(TheModule(), Register)
