// The dial dialog's extension list over the real VexaComLib.so against the simulated PBX: the
// session's line enumeration and one line-information request per listed extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AgentCtrl.h"
#include "AgentLog.h"
#include "DlgOutgoing.h"
#include "VexaComLib.h"
#include "link_sim_server.h"
#include "platform/com/activation.h"
#include "platform/com/server.h"
#include "platform/ui/test_container.h"
#include "sim_pbx.h"
#include "temp_registry.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;

TEST(DialDialogOnTheSimulator, ListsTheOtherExtensionsWithTheirServerState) {
  vxtest::TempRegistry registry;
  const std::filesystem::path log = std::filesystem::temp_directory_path() / ("vxdial-e2e." + std::to_string(::getpid()));
  SetLogPath(log.string());
  linksim::LinkSimServer server;
  linksim::SimPbx pbx{server};
  ASSERT_NE(server.Start(), 0);
  const linksim::SimLine lines[] = {{100, 1, 0, "100", "Own", "", "", ""},
                                    {101, 1, 0, "101", "Ann", "Lee", "", ""},
                                    {102, 1, 2, "102", "Bob", "", "", ""}};
  for (const linksim::SimLine& l : lines) pbx.AddLine(l);
  {
    ui::TestContainer::Options options;
    options.virtualTime = false;
    ui::TestContainer box(options);
    ASSERT_EQ(platform::com::RegisterServerModule(VEXACOMLIB_SO, true), S_OK);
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
    ASSERT_EQ(ok.Get().boolVal, VARIANT_TRUE);
    std::vector<std::string> rows;
    box.host().SetModalDriver(CDlgOutgoing::kClass, [&](ui::Dialog& d) {
      const auto* list = d.ItemAs<ui::ListView>(CDlgOutgoing::kExtensions);
      for (int32_t i = 0; i < list->ItemCount(); ++i) {
        rows.push_back(list->GetItemText(i, 0) + "|" + list->GetItemText(i, 1) + "|" + list->GetItemText(i, 2) + "|" +
                       std::to_string(list->GetItemImage(i)));
      }
      d.Item(ui::IDCANCEL)->Click();
    });
    com::Variant called;
    ASSERT_EQ(box.Invoke(ctl.Get(), "MakeCall", {com::Variant(u"")}, &called), S_OK);
    EXPECT_EQ(called.Get().boolVal, VARIANT_FALSE);
    EXPECT_EQ(rows, (std::vector<std::string>{"101|Ann Lee|空闲|0", "102|Bob|连接|1"}));
    EXPECT_TRUE(box.host().MessageBoxes().empty());
    com::Variant off;
    ASSERT_EQ(box.Invoke(ctl.Get(), "Logoff", {}, &off), S_OK);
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
