// The toolbar over the real VexaComLib.so, made through the registry as the control makes it,
// against the simulated PBX: the logon road and the clean end of the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AgentCtrl.h"
#include "AgentLog.h"
#include "AppMessage.h"
#include "VexaComLib.h"
#include "link_sim_server.h"
#include "platform/com/activation.h"
#include "platform/com/server.h"
#include "platform/ui/test_container.h"
#include "platform/win/clock.h"
#include "sim_pbx.h"
#include "temp_registry.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;

TEST(ToolbarOnTheSimulator, LogonRoadAndLogoffAgainstTheRealSdk) {
  vxtest::TempRegistry registry;
  const std::filesystem::path log = std::filesystem::temp_directory_path() / ("vxagent-e2e." + std::to_string(::getpid()));
  SetLogPath(log.string());
  linksim::LinkSimServer server;
  linksim::SimPbx pbx{server};
  ASSERT_NE(server.Start(), 0);
  linksim::SimLine own;
  own.pad = 100;
  own.number = "100";
  pbx.AddLine(own);
  {
    ui::TestContainer::Options options;
    options.virtualTime = false;
    ui::TestContainer box(options);
    ASSERT_EQ(platform::com::RegisterServerModule(VEXACOMLIB_SO, true), S_OK);
    // The SDK's own class from the registered module; only the port is the simulator's.
    SetAccessFactory([&server](IAAccess** access) {
      HRESULT hr = CoCreateInstance(CLSID_AAccess, nullptr, CLSCTX_INPROC_SERVER, IID_IAAccess,
                                    reinterpret_cast<void**>(access));
      if (SUCCEEDED(hr)) hr = (*access)->put_Port(server.Port());
      return hr;
    });
    ASSERT_EQ(box.RegisterClass(kControlProgId, CLSID_VexaAgent,
                                [](REFIID iid, void** out) { return com::Creator<CVexaAgentCtrl>(iid, out); }),
              S_OK);
    com::ComPtr<IDispatch> ctl;
    ASSERT_EQ(box.Create(kControlProgId, &ctl, ui::Rect{0, 0, 906, 48}), S_OK);
    com::Variant ok;
    ASSERT_EQ(box.Invoke(ctl.Get(), "LogonExt",
                         {com::Variant(u"127.0.0.1"), com::Variant(u"100"), com::Variant(u""), com::Variant(0)}, &ok),
              S_OK);
    ASSERT_EQ(ok.Get().boolVal, VARIANT_TRUE) << (box.host().MessageBoxes().empty() ? std::string()
                                                                                    : box.host().MessageBoxes()[0].text);
    EXPECT_TRUE(box.host().MessageBoxes().empty());
    EXPECT_EQ(box.EventsNamed("OnLogonExt").size(), 1u);
    com::Variant off;
    ASSERT_EQ(box.Invoke(ctl.Get(), "Logoff", {}, &off), S_OK);
    EXPECT_EQ(off.Get().boolVal, VARIANT_TRUE);
    EXPECT_TRUE(box.RunUntil([&] { return server.OpenConnections() == 0; }, 5000));
    box.Release(ctl.Get());
    SetAccessFactory(nullptr);
  }
  server.Stop();
  SetLogPath("");
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace agentcontrol
