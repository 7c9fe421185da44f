// The dial dialog's extension list over the real VexaComLib.so against the simulated PBX: the
// session's line enumeration and one line-information request per listed extension.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DlgOutgoing.h"
#include "platform/ui/test_container.h"
#include "sim_pbx.h"
#include "toolbar_on_sim.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;

TEST(DialDialogOnTheSimulator, ListsTheOtherExtensionsWithTheirServerState) {
  test::ToolbarOnSim rig("vxdial-e2e");
  linksim::SimPbx& pbx = rig.pbx();
  const linksim::SimLine lines[] = {{100, 1, 0, "100", "Own", "", "", ""},
                                    {101, 1, 0, "101", "Ann", "Lee", "", ""},
                                    {102, 1, 2, "102", "Bob", "", "", ""}};
  for (const linksim::SimLine& l : lines) pbx.AddLine(l);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Logon());
  ui::TestContainer& box = rig.box();
  std::vector<std::string> rows;
  // The driver has to be registered before MakeCall, because the dialog is modal and runs inside
  // that call. It records every row as number|name|state|icon and then cancels.
  box.host().SetModalDriver(CDlgOutgoing::kClass, [&](ui::Dialog& d) {
    const auto* list = d.ItemAs<ui::ListView>(CDlgOutgoing::kExtensions);
    for (int32_t i = 0; i < list->ItemCount(); ++i) {
      rows.push_back(list->GetItemText(i, 0) + "|" + list->GetItemText(i, 1) + "|" + list->GetItemText(i, 2) + "|" +
                     std::to_string(list->GetItemImage(i)));
    }
    d.Item(ui::IDCANCEL)->Click();
  });
  com::Variant called;
  // An empty number makes MakeCall open the dial dialog. Because the driver cancels, the call
  // answers VARIANT_FALSE.
  ASSERT_EQ(box.Invoke(rig.control(), "MakeCall", {com::Variant(u"")}, &called), S_OK);
  EXPECT_EQ(called.Get().boolVal, VARIANT_FALSE);
  EXPECT_EQ(rows, (std::vector<std::string>{"101|Ann Lee|空闲|0", "102|Bob|连接|1"}));
  EXPECT_TRUE(box.host().MessageBoxes().empty());
}

}  // namespace
}  // namespace agentcontrol
