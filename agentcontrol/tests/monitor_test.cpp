// The real-time workgroup and agent monitor model over a fake session directory: subscriptions,
// workgroup and agent texts, the call refresh rules, window notifications and supervision.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Monitor.h"
#include "monitor_fake.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;
using agenttest::AgentEvent;
using agenttest::AgentGroup;
using agenttest::DirCall;
using agenttest::Directory;
using agenttest::WorkgroupEvent;

// Turns a UTF-8 literal into the ANSI code page text that the model stores, so expectations can be
// compared byte for byte. Plain ASCII texts such as "Meeting" pass unchanged and are used without
// it.
std::string A(const std::string& utf8) { return platform::win::Utf8ToAnsi(utf8); }

// Records the monitor notifications it is posted.
class RecordingWindow : public ui::Window {
 public:
  // One entry per kMsgMonitorUpdate, in arrival order: wParam carries the notification kind and
  // lParam carries the record handle.
  std::vector<std::pair<ui::WPARAM, ui::LPARAM>> seen;
  std::vector<std::string> log;  // "<name> <workgroup>"
  std::string name;
  CMonitor* model = nullptr;

 protected:
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override {
    if (message == kMsgMonitorUpdate) {
      seen.emplace_back(wParam, lParam);
      // The handle is resolved through the model when the message is handled, not when it was
      // posted. A record that no longer exists by then resolves to null and is logged as "gone".
      const CAgentMonitorData* r = model ? model->FindRecord(static_cast<uintptr_t>(lParam)) : nullptr;
      if (order != nullptr) order->push_back(name + " " + (r ? r->workgroup : "gone"));
      return 0;
    }
    return ui::Window::WindowProc(message, wParam, lParam);
  }

 public:
  // Shared between both windows, so one vector shows how notifications to different windows
  // interleave. When it is null, nothing is logged.
  std::vector<std::string>* order = nullptr;
};

// The sample office, with a member of 3000 whose line is unknown, a name with leading blanks and
// three reason texts.
class Monitor : public ::testing::Test {
 protected:
  // Registers the fake entries factory, so any CLSID_ARTMEntries the container creates comes from
  // agenttest::CreateEntries.
  void SetUp() override {
    ASSERT_EQ(box_.RegisterClass("", CLSID_ARTMEntries, agenttest::CreateEntries), S_OK);
    agenttest::AddSampleOffice(dir_);
    // The name has leading blanks and an empty last name; the model must store it as plain "Wang".
    dir_.AddLine(102, "202", "  Wang", "");
    // Member 999 has no line, so the subscription leaves it out.
    dir_.SetMembers("3000", {103, 100, 999, 102, 110});
    // Reason codes 1 to 3 map to these texts in order; code 1's text is given in the ANSI code
    // page.
    dir_.SetReasons({A("午饭"), "Meeting", "Training"});
    // The starting event filter. Subscribe ORs in 0x14000000 (0x00108018 becomes 0x14108018), and
    // the model's destruction restores the original value.
    dir_.SetFilter(0x00108018);
  }
  // Subscribe must follow every AddWorkgroup, since it enumerates the members of each workgroup
  // added so far. The model reads the fake session's state as it stands at that moment.
  std::unique_ptr<CMonitor> Make(bool supervisor, std::vector<std::string> workgroups = {"3000", "3001"}) {
    auto m = std::make_unique<CMonitor>(dir_.Session(), supervisor);
    for (const std::string& wg : workgroups) m->AddWorkgroup(wg);
    m->Subscribe();
    return m;
  }
  CAgentMonitorData* Agent(CMonitor& m, const std::string& wg, const std::string& agent) {
    CWgpMonitorData* w = m.FindWorkgroup(wg);
    return w ? w->FindAgent(agent) : nullptr;
  }
  // The call is set before the status-2 event because entering busy is what makes the model read
  // the call from the directory. By default only the 3000 record is updated.
  void Busy(CMonitor& m, const std::string& agent, const DirCall& call, const std::vector<AgentGroup>& groups = {{"3000"}}) {
    dir_.SetCall(agent, call);
    m.OnRTMEvent(kEventAgentDir, AgentEvent(agent, 2, 2, groups).Get());
  }
  // Drains the message boxes shown so far, so each check sees only the boxes raised since the
  // previous call.
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (const auto& b : box_.host().MessageBoxes()) out.push_back(b.text);
    box_.host().Clear();
    return out;
  }

  ui::TestContainer box_;
  Directory dir_;
};

TEST_F(Monitor, SubscriptionFollowsTheRecordsAndKeepsTheOtherEventKinds) {
  auto first = Make(true);
  EXPECT_EQ(dir_.Filter(), 0x14108018);
  // One member enumeration per workgroup, in the order AddWorkgroup was called.
  EXPECT_EQ(dir_.Calls("EnumWGMember"), (std::vector<std::string>{"EnumWGMember(3000)", "EnumWGMember(3001)"}));
  // Workgroup pad, then its agents in number order; the member without a line is left out.
  EXPECT_EQ(dir_.Calls("SetRTMEntry"),
            (std::vector<std::string>{"SetRTMEntry(300:0:1,100:0:1,110:0:1,102:0:1,103:0:1,301:0:1,102:0:1)"}));
  EXPECT_EQ(first->OwnExtension(), "201");
  // The own record exists only in 3000; the user is not a member of 3001.
  EXPECT_EQ(Agent(*first, "3000", "201"), first->FindWorkgroup("3000")->own);
  EXPECT_EQ(first->FindWorkgroup("3001")->own, nullptr);
  EXPECT_EQ(Agent(*first, "3000", "201")->name, "Li Lei");
  EXPECT_EQ(Agent(*first, "3000", "202")->name, "Wang");
  EXPECT_EQ(Agent(*first, "3000", "202")->pad, 102);

  // A second workgroup logon: the old model stops its entries and bits before the new one
  // starts; the other event kinds stay on all along.
  dir_.ClearCalls();
  // The first model must be destroyed before the second subscribes. The expected call sequence
  // depends on this order: the old model restores the filter (1081368 = 0x00108018) and stops its
  // entries with the ":1:" flag, then the new model sets 336625688 = 0x14108018.
  first.reset();
  auto second = Make(false, {"3000"});
  EXPECT_EQ(dir_.Calls(), (std::vector<std::string>{
                              "EventFilter1(1081368)",
                              "SetRTMEntry(300:1:1,100:1:1,110:1:1,102:1:1,103:1:1,301:1:1,102:1:1)",
                              "EventFilter1(336625688)",
                              "SetRTMEntry(300:0:1)",
                          }));
  // A non-supervisor model subscribes only the workgroup entry and keeps no agent records.
  EXPECT_TRUE(second->FindWorkgroup("3000")->agents.empty());
  EXPECT_EQ(second->FindWorkgroup("3000")->own, nullptr);
}

TEST_F(Monitor, WorkgroupLineAndEventsForUnknownGroupsOrAgents) {
  auto m = Make(true);
  // The workgroup text stays empty until the first workgroup directory event arrives.
  EXPECT_EQ(m->GetWorkgroupText("3000"), "");
  m->OnRTMEvent(kEventWorkgroupDir, WorkgroupEvent("3000", 5, 2, 7).Get());
  // Events for a workgroup the model doesn't hold, events with null data, and unhandled event
  // kinds such as 0x1000 are all ignored.
  m->OnRTMEvent(kEventWorkgroupDir, WorkgroupEvent("3999", 1, 1, 1).Get());
  m->OnRTMEvent(kEventAgentDir, nullptr);
  m->OnRTMEvent(0x1000, WorkgroupEvent("3001", 1, 1, 1).Get());
  EXPECT_EQ(m->GetWorkgroupText("3000"), A("工作组 3000：登录 5，通话 2，队列 7"));
  EXPECT_EQ(m->GetWorkgroupText("3001"), "");
  EXPECT_EQ(m->GetWorkgroupText("3999"), "");

  // An agent of an unknown workgroup, an unknown agent, and any agent without the supervisor flag.
  m->OnRTMEvent(kEventAgentDir, AgentEvent("202", 10, 0, {{"3999"}}).Get());
  // Number 299 is not a member of 3000, so this event changes nothing.
  m->OnRTMEvent(kEventAgentDir, AgentEvent("299", 10, 0, {{"3000"}}).Get());
  EXPECT_EQ(Agent(*m, "3000", "202")->statusText, "");
  auto agentOnly = Make(false);
  agentOnly->OnRTMEvent(kEventAgentDir, AgentEvent("202", 10, 0, {{"3000"}}).Get());
  EXPECT_EQ(Agent(*agentOnly, "3000", "202"), nullptr);
}

TEST_F(Monitor, StatusReadinessAndReasonTexts) {
  struct Status {
    int32_t value;
    const char* text;
  };
  // Both 1 and 12 read as idle, while 0 and 13 lie outside the table and read as unknown.
  for (const Status& s : std::vector<Status>{{1, "空闲"}, {12, "空闲"}, {2, "占线"}, {3, "震铃"}, {4, "文书处理"},
                                              {5, "摘机"}, {6, "录音"}, {7, "CALLSWAP"}, {8, "虚拟座席"},
                                              {9, "错误"}, {10, "未就绪"}, {11, "免打扰/转接"}, {0, "未知"}, {13, "未知"}})
    EXPECT_STREQ(AgentStatusText(s.value), s.text) << s.value;
  // Mask bit 2 gives the ready word, bit 4 gives do-not-disturb and bit 8 gives auto-forward.
  // Without bit 2 the waiting word comes first, and bit 1 adds nothing (8|1 gives waiting plus
  // auto-forward).
  EXPECT_EQ(ReadinessText(2 | 4 | 8), " (就绪,免打扰,自动转接)");
  EXPECT_EQ(ReadinessText(0), " (等待)");
  EXPECT_EQ(ReadinessText(8 | 1), " (等待,自动转接)");

  auto m = Make(true);
  CAgentMonitorData* r = Agent(*m, "3000", "203");
  struct Step {
    bool login;
    int32_t reason;
    int32_t mask;
    const char* ready;
    std::string reasonText;
  };
  // Reason text is the code as two digits in brackets followed by the table text. The mask of 14
  // is 2|4|8.
  const std::vector<Step> steps = {
      {false, 1, 0, "退出 (等待)", A("[01] 午饭")},
      {false, 3, 0, "退出 (等待)", "[03] Training"},
      {false, 0, 0, "退出 (等待)", "[03] Training"},  // code 0 keeps the last reason
      {true, 2, 14, "登录 (就绪,免打扰,自动转接)", "[03] Training"},  // logged on: reason untouched
      {false, 9, 2, "退出 (就绪)", "[09] "},  // beyond the table: empty text
  };
  for (const Step& s : steps) {
    m->OnRTMEvent(kEventAgentDir, AgentEvent("203", 10, s.mask, {{"3000", s.login, s.reason}}).Get());
    EXPECT_EQ(r->readyText, A(s.ready)) << s.reason;
    EXPECT_EQ(r->reasonText, s.reasonText) << s.reason;
    EXPECT_EQ(r->statusText, A("未就绪"));
  }
  // Code 0 and any code past the three-entry table both give an empty text.
  EXPECT_EQ(m->GetReasonText(0), "");
  EXPECT_EQ(m->GetReasonText(4), "");
  // Without the system's reason table every code has an empty text.
  dir_.SetReasons({}, false);
  EXPECT_TRUE(Make(true)->ReasonTexts().empty());
}

TEST_F(Monitor, CallTextIsRefreshedOnlyWhenTheCallCanHaveChanged) {
  auto m = Make(true);
  CAgentMonitorData* r = Agent(*m, "3000", "202");
  dir_.SetCall("202", {3, "8001", "3000", "9999", 1700000000});
  struct Step {
    int32_t status;
    bool refreshes;
    const char* callText;
    int32_t start;
  };
  // The call is read only when the agent enters busy (2) or ringing (3) from any other status.
  // Ringing to busy keeps the call, and any other status clears the call text and sets the start
  // to 0.
  const std::vector<Step> steps = {
      {1, false, "", 0},
      {2, true, "<= 8001 (工作组3000)", 1700000000},  // idle -> busy
      {2, false, "<= 8001 (工作组3000)", 1700000000},
      {5, false, "", 0},
      {3, true, "<= 8001 (工作组3000)", 1700000000},  // ringing
      {2, false, "<= 8001 (工作组3000)", 1700000000},  // ringing -> busy keeps the call
      {10, false, "", 0},
      {10, false, "", 0},
  };
  for (const Step& s : steps) {
    dir_.ClearCalls();
    m->OnRTMEvent(kEventAgentDir, AgentEvent("202", s.status, 2, {{"3000"}, {"3001"}}).Get());
    // Both workgroups' records of the agent follow the event.
    EXPECT_EQ(dir_.Calls().size(), s.refreshes ? 4u : 0u) << s.status;
    EXPECT_EQ(r->callText, A(s.callText)) << s.status;
    EXPECT_EQ(r->callStart, s.start) << s.status;
    EXPECT_EQ(Agent(*m, "3001", "202")->callText, r->callText);
    EXPECT_EQ(r->busy, s.status == 2 || s.status == 3);
  }
  struct Direction {
    int32_t direction;
    const char* text;
  };
  for (const Direction& d : std::vector<Direction>{{1, "<= 8002 (工作组9999)"},
                                                   {2, "=> 8002 (工作组9999)"},
                                                   {4, "=> 8002 (工作组9999)"},
                                                   {6, "8002 (工作组9999)"}}) {
    dir_.SetCall("202", {d.direction, "8002", "3000", "9999", 5});
    // Going idle and then ringing forces a fresh read on every pass, since staying in a status
    // does not refresh the call.
    m->OnRTMEvent(kEventAgentDir, AgentEvent("202", 1, 2, {{"3000"}}).Get());
    m->OnRTMEvent(kEventAgentDir, AgentEvent("202", 3, 2, {{"3000"}}).Get());
    EXPECT_EQ(r->callText, A(d.text)) << d.direction;
  }
  // No active call: the call fields stay empty.
  dir_.ClearCall("202");
  // The idle-then-busy pair does refresh, but with no active call the text stays empty and the
  // start stays 0.
  m->OnRTMEvent(kEventAgentDir, AgentEvent("202", 1, 2, {{"3000"}}).Get());
  m->OnRTMEvent(kEventAgentDir, AgentEvent("202", 2, 2, {{"3000"}}).Get());
  EXPECT_EQ(r->callText, "");
  EXPECT_EQ(r->callStart, 0);
}

TEST_F(Monitor, WindowsAreToldByHandleInRegistrationOrder) {
  auto m = Make(true);
  std::vector<std::string> order;
  RecordingWindow one, two;
  for (RecordingWindow* w : {&one, &two}) {
    ui::WindowSpec spec;
    ASSERT_TRUE(w->Create(&box_.frame(), spec));
    w->model = m.get();
    w->order = &order;
  }
  one.name = "one", two.name = "two";
  // A null handle is rejected, while adding a window that is already registered still reports
  // success without registering it twice.
  EXPECT_FALSE(m->AddWindow(nullptr));
  EXPECT_TRUE(m->AddWindow(one.hwnd()));
  EXPECT_TRUE(m->AddWindow(two.hwnd()));
  EXPECT_TRUE(m->AddWindow(one.hwnd()));  // already there: still once
  m->OnRTMEvent(kEventAgentDir, AgentEvent("202", 10, 2, {{"3000"}, {"3001"}}).Get());
  // Called with a null record, this posts nothing; only the four notifications from the event
  // above appear.
  m->NotifyWindows(kMonitorAgentChange, nullptr);
  EXPECT_TRUE(order.empty()) << "posted, not sent";
  box_.Pump();
  // Notifications go out record by record, and within each record to the windows in registration
  // order.
  EXPECT_EQ(order, (std::vector<std::string>{"one 3000", "two 3000", "one 3001", "two 3001"}));
  EXPECT_EQ(one.seen[0].first, kMonitorAgentChange);
  // The posted lParam resolves back to the very record the event updated.
  EXPECT_EQ(m->FindRecord(static_cast<uintptr_t>(one.seen[0].second)), Agent(*m, "3000", "202"));

  // A record deleted by a new workgroup logon before its message is handled is never used.
  EXPECT_TRUE(m->RemoveWindow(two.hwnd()));
  // Removing a window that is absent, or a null handle, returns false.
  EXPECT_FALSE(m->RemoveWindow(two.hwnd()));
  EXPECT_FALSE(m->RemoveWindow(nullptr));
  order.clear();
  m->OnRTMEvent(kEventAgentDir, AgentEvent("202", 1, 2, {{"3000"}}).Get());
  // The old model is destroyed after posting but before the pump. The window then looks the handle
  // up in the new model, finds nothing, and logs "gone".
  auto next = Make(true);
  m.reset();
  one.model = next.get();
  box_.Pump();
  EXPECT_EQ(order, (std::vector<std::string>{"one gone"}));
  one.Destroy();
  two.Destroy();
}

TEST_F(Monitor, SuperviseMessagesAndRequests) {
  auto m = Make(true);
  Busy(*m, "202", {3, "8001", "3000", "", 100});
  Busy(*m, "203", {1, "8003", "", "", 100});  // a direct call: empty workgroup bracket
  // The call belongs to 3001, which the user is not a member of, so barging in on it is refused.
  Busy(*m, "2010", {3, "8004", " 3001 ", "", 100});  // a call of 3001, where the user is no member
  dir_.ClearCall("201");
  m->OnRTMEvent(kEventAgentDir, AgentEvent("201", 2, 0, {{"3000"}}).Get());  // busy without a call
  const CAgentMonitorData* ok = Agent(*m, "3000", "202");
  // Busy sent only a 3000 event, so 202's record in 3001 is not busy.
  const CAgentMonitorData* notBusy = Agent(*m, "3001", "202");  // no event for 3001 yet
  const CAgentMonitorData* emptyCall = Agent(*m, "3000", "201");
  const CAgentMonitorData* direct = Agent(*m, "3000", "203");
  const CAgentMonitorData* other = Agent(*m, "3000", "2010");
  struct Case {
    int32_t type;
    const CAgentMonitorData* record;
    HRESULT result;
    bool changed;
    std::string request;  // "" for none
    std::string box;      // "" for none
    int32_t after;
  };
  // Type 0 listens, 1 barges in and 2 stops; an unknown type such as 7 returns false without a
  // box. A refused or failed request leaves MonitoringType unchanged. The request names the type,
  // the workgroup, the agent and the own extension. Value 2 is the state both at the start and
  // after a successful stop.
  const std::vector<Case> cases = {
      {0, notBusy, S_OK, false, "", "请选择正在通话的分机！", 2},
      {0, emptyCall, S_OK, false, "", "对不起，您只能对工作组电话进行监听！", 2},
      {1, direct, S_OK, false, "", "对不起，工作组号无效！", 2},
      {1, other, S_OK, false, "", "对不起，您不具有对该工作组电话进行插话的权限！", 2},
      {2, nullptr, S_OK, false, "", "", 2},  // nothing active: same type
      {7, ok, S_OK, false, "", "", 2},
      {0, ok, E_FAIL, false, "CallMonitoringEx(0,3000,202,201)", "对不起，监听失败！！请检查系统中的资源板卡及设置情况。", 2},
      {0, ok, S_OK, true, "CallMonitoringEx(0,3000,202,201)", "", 0},
      {0, other, S_OK, false, "", "", 0},  // already listening: no message, no request
      {1, nullptr, S_OK, true, "CallMonitoringEx(1,3000,202,201)", "", 1},
      {2, nullptr, E_FAIL, false, "CallMonitoringEx(2,3000,202,201)", "对不起，停止插话失败！！", 1},
      {2, nullptr, S_OK, true, "CallMonitoringEx(2,3000,202,201)", "", 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    dir_.ClearCalls();
    dir_.SetMonitoringResult(c.result);
    EXPECT_EQ(m->Supervise(c.type, c.record), c.changed) << i;
    EXPECT_EQ(dir_.Calls("CallMonitoringEx"),
              c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request})
        << i;
    EXPECT_EQ(Boxes(), c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box}) << i;
    EXPECT_EQ(m->MonitoringType(), c.after) << i;
    if (i == 7) {
      EXPECT_EQ(m->MonitoredWorkgroup(), "3000");
      EXPECT_EQ(m->MonitoredAgent(), "202");
      EXPECT_EQ(m->MonitoredOutside(), "8001");
    }
  }
  // A successful stop clears the remembered workgroup, agent and outside number.
  EXPECT_EQ(m->MonitoredWorkgroup(), "");
  EXPECT_EQ(m->MonitoredAgent(), "");
  EXPECT_EQ(m->MonitoredOutside(), "");
}

}  // namespace
}  // namespace agentcontrol
