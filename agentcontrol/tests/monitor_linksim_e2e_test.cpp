// The monitor model behind the toolbar over the real VexaComLib.so against the simulated PBX: a
// supervisor's workgroup logon subscribes the workgroup and its members, the server's directory
// records reach the model through the SDK, the toolbar and the supervisor dialog.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DlgMonitor.h"
#include "platform/ui/compose.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"
#include "sim_pbx.h"
#include "sim_rtm.h"
#include "skin_testlib.h"
#include "toolbar_on_sim.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;

void Put32(std::vector<uint8_t>& r, size_t at, int32_t v) { std::memcpy(r.data() + at, &v, 4); }
void Put16(std::vector<uint8_t>& r, size_t at, uint16_t v) { std::memcpy(r.data() + at, &v, 2); }

// A workgroup directory record: pad, then the counts at their places.
std::vector<uint8_t> WorkgroupRecord(int32_t pad, uint16_t logged, uint16_t busy, uint16_t queued) {
  std::vector<uint8_t> r(39, 0);
  Put32(r, 0, pad);
  Put16(r, 9, queued);
  Put16(r, 25, busy);
  Put16(r, 35, logged);
  return r;
}

// An agent directory record with one workgroup entry.
std::vector<uint8_t> AgentRecord(int32_t pad, uint8_t status, uint16_t mask, int32_t workgroupPad, bool login) {
  std::vector<uint8_t> r(20 + 18, 0);
  Put32(r, 0, pad);
  r[8] = status;
  Put16(r, 9, mask);
  r[15] = 1;
  Put32(r, 20, workgroupPad);
  r[24] = login ? 1 : 0;
  return r;
}

TEST(MonitorOnTheSimulator, DirectoryRecordsReachTheModelAndTheSupervisorDialog) {
  test::ToolbarOnSim rig("vxmonitor-e2e");
  linksim::LinkSimServer& server = rig.server();
  linksim::SimPbx& pbx = rig.pbx();
  struct Line {
    int32_t pad, type;
    const char *number, *first, *last;
  };
  for (const Line& l : {Line{100, 1, "100", "Li", "Lei"}, Line{101, 1, "101", "Wang", "Fang"}, Line{300, 3, "3000", "", ""}}) {
    linksim::SimLine line;
    line.pad = l.pad, line.type = l.type, line.number = l.number, line.firstName = l.first, line.lastName = l.last;
    pbx.AddLine(line);
  }
  // The workgroup's members: the own line and 101 (status, logged on, skill, pad).
  std::vector<uint8_t> members;
  for (int32_t pad : {100, 101}) {
    const uint8_t entry[7] = {0, 1, 1, static_cast<uint8_t>(pad), 0, 0, 0};
    members.insert(members.end(), entry, entry + 7);
  }
  pbx.QueueAnswers(1028, {{0, {linksim::SimParam::Int(1, 2), linksim::SimParam::Block(2, 5, members)}}});
  ASSERT_TRUE(rig.Start());
  ui::TestContainer& box = rig.box();
  CDlgMain& dlg = rig.dialog();
  ASSERT_TRUE(rig.Logon());
  com::Variant ok;
  ASSERT_EQ(box.Invoke(rig.control(), "LogonWgps", {com::Variant(u"3000"), com::Variant(u"boss")}, &ok), S_OK);
  ASSERT_EQ(ok.Get().boolVal, VARIANT_TRUE);
  auto* model = dynamic_cast<CMonitor*>(dlg.Monitor());
  ASSERT_NE(model, nullptr) << "the real model is the default";
  ASSERT_NE(model->FindWorkgroup("3000"), nullptr);
  EXPECT_EQ(model->FindWorkgroup("3000")->pad, 300);
  ASSERT_NE(model->FindWorkgroup("3000")->own, nullptr);
  ASSERT_NE(model->FindWorkgroup("3000")->FindAgent("101"), nullptr);
  EXPECT_EQ(model->FindWorkgroup("3000")->FindAgent("101")->name, "Wang Fang");
  // The subscription went to the server: one real-time-monitor command.
  const auto subscribed = [&] {
    for (const linksim::SimRecord& c : server.Commands())
      if (c.code == 1015) return true;
    return false;
  };
  EXPECT_TRUE(box.RunUntil(subscribed, 5000));

  ASSERT_TRUE(server.SendRecords({linksim::RtmTcpEvent(2, WorkgroupRecord(300, 4, 1, 3))}));
  ASSERT_TRUE(box.RunUntil([&] { return !model->GetWorkgroupText("3000").empty(); }, 5000));
  EXPECT_EQ(platform::win::AnsiToUtf8(model->GetWorkgroupText("3000")), "工作组 3000：登录 4，通话 1，队列 3");
  ASSERT_TRUE(server.SendRecords({linksim::RtmTcpEvent(8, AgentRecord(101, 10, 2, 300, true))}));
  const CAgentMonitorData* agent = model->FindWorkgroup("3000")->FindAgent("101");
  ASSERT_TRUE(box.RunUntil([&] { return !agent->statusText.empty(); }, 5000));
  EXPECT_EQ(platform::win::AnsiToUtf8(agent->statusText), "未就绪");
  EXPECT_EQ(platform::win::AnsiToUtf8(agent->readyText), "登录 (就绪)");
  // The toolbar's workgroup line shows the model's text at its next turn.
  EXPECT_TRUE(box.RunUntil([&] { return dlg.Item(ctl::kWorkgroupLine)->Text() == "工作组 3000：登录 4，通话 1，队列 3"; },
                           5000));

  // The agent takes a workgroup call: the model reads it from the server.
  linksim::SimCall call;
  call.sessionId = 55;
  call.callerPad = 400;
  call.callerNumber = "8001";
  call.calledPad = 101;
  call.calledNumber = "101";
  call.workgroupPad = 300;
  call.workgroupNumber = "3000";
  call.startTime = 1700000000;  // the server's time when the call began
  pbx.SetCall(101, call);
  ASSERT_TRUE(server.SendRecords({linksim::RtmTcpEvent(8, AgentRecord(101, 2, 2, 300, true))}));
  ASSERT_TRUE(box.RunUntil([&] { return agent->busy; }, 5000));
  EXPECT_EQ(platform::win::AnsiToUtf8(agent->callText), "<= 8001 (工作组3000)");
  EXPECT_EQ(agent->callStart, 1700000000);
  // The dialog shows how long the call has lasted, by the PC's clock (here 75 s on).
  SetMonitorWallClock([] { return int64_t{1700000075}; });
  struct ClockBack {
    ~ClockBack() { SetMonitorWallClock(nullptr); }
  } clockBack;

  // Button 217 opens the supervisor dialog over the same model; listening goes to the server.
  std::vector<std::string> rows;
  box.host().SetModalDriver("CDlgMonitor", [&](ui::Dialog& d) {
    auto& monitor = static_cast<CDlgMonitor&>(d);
    for (int32_t i = 0; i < monitor.List()->ItemCount(); ++i)
      rows.push_back(monitor.List()->GetItemText(i, 0) + "|" + monitor.List()->GetItemText(i, 2) + "|" +
                     monitor.List()->GetItemText(i, 5));
    EXPECT_TRUE(test::WriteArtefact(ui::Compose(d), "monitor_dialog_linksim"));
    monitor.List()->ClickItem(2);
    monitor.Item(monitor_dlg::kListen)->Click();
  });
  ASSERT_TRUE(dlg.Item(ctl::kMonitor)->IsEnabled());
  dlg.Item(ctl::kMonitor)->Click();
  EXPECT_EQ(rows, (std::vector<std::string>{"100||", "||", "101|占线|00:01:15"}));
  EXPECT_TRUE(box.host().MessageBoxes().empty());
  EXPECT_EQ(model->MonitoringType(), kMonitorListen);
  const auto monitoring = [&] {
    for (const linksim::SimRecord& c : server.Commands())
      if (c.code == 1014) return true;
    return false;
  };
  EXPECT_TRUE(box.RunUntil(monitoring, 5000));
}

}  // namespace
}  // namespace agentcontrol
