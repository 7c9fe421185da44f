// The toolbar over the real VexaComLib.so, made through the registry as the control makes it,
// against the simulated PBX: logon and its failures, workgroups, a call rung in, answered and
// hung up, a call out and dropped, hold, transfer, conference, a broken link, and the clean end
// of the session.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "AgentCtrl.h"
#include "AgentLog.h"
#include "AppMessage.h"
#include "VexaComLib.h"
#include "link_sim_server.h"
#include "platform/com/bstr.h"
#include "platform/ui/test_container.h"
#include "sim_pbx.h"
#include "toolbar_on_sim.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;

// This is the upper bound for every wait on the window's loop in this file.
constexpr uint64_t kWaitMs = test::ToolbarOnSim::kWaitMs;
// Link command codes as the simulator records them.
constexpr int32_t kMakeCallCmd = 1002;
constexpr int32_t kAnswerCmd = 1003;
constexpr int32_t kDropCmd = 1004;
constexpr int32_t kHoldCmd = 1006;
constexpr int32_t kKeysCmd = 1012;
constexpr int32_t kOnHookCmd = 1013;
constexpr int32_t kWorkgroupCmd = 1018;
constexpr int32_t kAgentStateCmd = 1031;

class ToolbarOnTheSimulator : public ::testing::Test {
 protected:
  // These are the pads of the agent's own line and of the calling line. Pad 102 is added as the
  // third party for calls out, transfers and conferences.
  static constexpr int32_t kOwn = 100;
  static constexpr int32_t kCaller = 101;

  void SetUp() override {
    ASSERT_TRUE(rig_.Start());
    for (int32_t pad : {kOwn, kCaller, 102}) AddLine(pad);
  }
  void TearDown() override { rig_.Stop(); }

  void AddLine(int32_t pad) {
    linksim::SimLine line;
    line.pad = pad;
    line.number = std::to_string(pad);
    pbx_.AddLine(line);
  }
  bool Call(const char* name, std::vector<com::Variant> args = {}) { return rig_.Call(name, std::move(args)); }
  static com::Variant T(const char16_t* text) { return com::Variant(text); }
  bool Logon() { return rig_.Logon(); }
  // Runs the window's loop until the container has seen `count` events of this name.
  bool WaitEvents(const char* name, size_t count) {
    return rig_.box().RunUntil([&] { return rig_.box().EventsNamed(name).size() >= count; }, kWaitMs);
  }
  // The call states (current, previous) of the CallEvents fired so far.
  std::vector<std::pair<int32_t, int32_t>> CallStates() {
    std::vector<std::pair<int32_t, int32_t>> states;
    for (const auto& e : rig_.box().EventsNamed("CallEvent"))
      states.emplace_back(e.args[1].Get().lVal, e.args[2].Get().lVal);
    return states;
  }
  std::vector<int32_t> LineStates() {
    std::vector<int32_t> states;
    for (const auto& e : rig_.box().EventsNamed("LineEvent")) states.push_back(e.args[0].Get().lVal);
    return states;
  }
  // The link commands of `code` the simulator received since the last Mark().
  std::vector<linksim::SimRecord> Sent(int32_t code) {
    std::vector<linksim::SimRecord> found;
    const std::vector<linksim::SimRecord> all = server_.Commands();
    // Only records from mark_ on are counted, so commands sent by the logon or by earlier steps
    // are left out.
    for (size_t i = mark_; i < all.size(); ++i)
      if (all[i].code == code) found.push_back(all[i]);
    return found;
  }
  // Keys are sent without waiting for an answer: they reach the simulator a little later.
  std::vector<std::string> KeysSent(size_t count) {
    // The wait's result is not checked here. A list that comes up short shows in the caller's
    // comparison instead.
    rig_.box().RunUntil([&] { return Sent(kKeysCmd).size() >= count; }, kWaitMs);
    std::vector<std::string> texts;
    for (const auto& r : Sent(kKeysCmd)) texts.push_back(TextOf(r, 0));
    return texts;
  }
  void Mark() { mark_ = server_.Commands().size(); }
  static int32_t IntOf(const linksim::SimRecord& r, size_t index) {
    const linksim::SimParam& p = r.params.at(index);
    int32_t v = 0;
    // Reads the parameter's first four bytes as an int in host byte order. `at` throws when the
    // index is missing.
    std::memcpy(&v, p.data.data(), sizeof v);
    return v;
  }
  static std::string TextOf(const linksim::SimRecord& r, size_t index) {
    const std::vector<uint8_t>& d = r.params.at(index).data;
    // Returns the text up to the first zero byte, or the whole data when it has none.
    return std::string(reinterpret_cast<const char*>(d.data()),
                       strnlen(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  // A call from line 101 rings the own line, and the toolbar reports it.
  void RingIn(int32_t session) {
    linksim::SimCall call;
    call.sessionId = session;
    call.callerPad = kCaller;
    call.callerNumber = "101";
    call.calledPad = kOwn;
    call.calledNumber = "100";
    pbx_.SetCall(kOwn, call);
    // The counts are taken before the ring, so the waits look for exactly one new event of each
    // name.
    const size_t calls = Count("CallEvent"), lines = Count("LineEvent");
    ASSERT_TRUE(pbx_.SendRing(kOwn, call));
    // The toolbar knows the line rings once both events are through.
    ASSERT_TRUE(WaitEvents("CallEvent", calls + 1));
    ASSERT_TRUE(WaitEvents("LineEvent", lines + 1));
  }
  // Rings the own line and answers: the call is connected.
  void Connect(int32_t session) {
    RingIn(session);
    ASSERT_TRUE(Call("Answer"));
    const size_t calls = Count("CallEvent"), lines = Count("LineEvent");
    // Answering alone does not connect the call. The PBX's change to state 2 with the caller does,
    // and it adds one event of each name.
    ASSERT_TRUE(pbx_.SendStateChange(kOwn, 2, kCaller, "101"));
    ASSERT_TRUE(WaitEvents("CallEvent", calls + 1));
    ASSERT_TRUE(WaitEvents("LineEvent", lines + 1));
  }
  size_t Count(const char* name) { return rig_.box().EventsNamed(name).size(); }

  test::ToolbarOnSim rig_{"vxagent-e2e"};
  linksim::LinkSimServer& server_ = rig_.server();
  linksim::SimPbx& pbx_ = rig_.pbx();
  size_t mark_ = 0;
};

TEST_F(ToolbarOnTheSimulator, LogonRoadAndLogoffAgainstTheRealSdk) {
  ASSERT_TRUE(Logon());
  EXPECT_TRUE(rig_.box().host().MessageBoxes().empty());
  EXPECT_EQ(rig_.box().EventsNamed("OnLogonExt").size(), 1u);
  EXPECT_TRUE(Call("Logoff"));
  // Logoff closes the link, so the test waits until the simulator has no connection open.
  EXPECT_TRUE(rig_.box().RunUntil([&] { return server_.OpenConnections() == 0; }, kWaitMs));
}

TEST_F(ToolbarOnTheSimulator, FailuresOfTheRealSdkShowTheirStepsMessage) {
  // A trunk line numbered 200 is added for the last case.
  linksim::SimLine trunk;
  trunk.pad = 200;
  trunk.type = A_LINE_TRUNK;
  trunk.number = "200";
  pbx_.AddLine(trunk);
  struct Case {
    const char16_t* server;
    const char16_t* extension;
    int32_t logonResult;
    const char* text;
  };
  const Case cases[] = {
      {u"", u"100", 0, failure::kConnect},                                // no server name
      {u"127.0.0.1", u"100", linksim::kSimLogonFailed, failure::kLogon},  // the PBX refuses
      {u"127.0.0.1", u"555", 0, failure::kLogon},                         // no such extension
      {u"127.0.0.1", u"200", 0, failure::kCallControl},                   // a trunk has no call control
  };
  for (const Case& k : cases) {
    // Each case sets the PBX's logon answer and clears earlier message boxes, so the single box
    // and the missing OnLogonExt belong to this attempt.
    pbx_.SetLogonResult(k.logonResult);
    rig_.box().host().Clear();
    EXPECT_FALSE(Call("LogonExt", {T(k.server), T(k.extension), T(u""), com::Variant(0)})) << k.text;
    const auto boxes = rig_.box().host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u) << k.text;
    EXPECT_EQ(boxes[0].text, k.text);
    EXPECT_TRUE(rig_.box().EventsNamed("OnLogonExt").empty());
    // A failed logon must also close its connection before the next case starts.
    EXPECT_TRUE(rig_.box().RunUntil([&] { return server_.OpenConnections() == 0; }, kWaitMs)) << k.text;
  }
  // With the refusal cleared, the same fixture logs on, so the failed attempts left nothing
  // behind.
  pbx_.SetLogonResult(0);
  EXPECT_TRUE(Logon());
}

TEST_F(ToolbarOnTheSimulator, WorkgroupsLogOnAndOffThroughTheRealSession) {
  // This adds workgroups 3000 and 3010 on pads 300 and 301.
  for (int32_t pad : {300, 301}) {
    linksim::SimLine group;
    group.pad = pad;
    group.type = A_LINE_WORKGROUP;
    group.number = std::to_string(pad * 10);
    pbx_.AddLine(group);
  }
  ASSERT_TRUE(Logon());
  Mark();
  // 3999 is no workgroup of the PBX: it is left out of the logged list.
  ASSERT_TRUE(Call("LogonWgps", {T(u"3000, 3999 3010"), T(u"")}));
  EXPECT_EQ(rig_.box().EventsNamed("OnLogonWgps").size(), 1u);
  com::Variant count;
  ASSERT_EQ(rig_.box().Invoke(rig_.control(), "WorkgroupNum", {}, &count), S_OK);
  // Two groups are logged, in the order given, so index 1 is 3010.
  EXPECT_EQ(count.Get().lVal, 2);
  com::Variant second;
  ASSERT_EQ(rig_.box().Invoke(rig_.control(), "GetWorkgroupNumber", {com::Variant(1)}, &second), S_OK);
  EXPECT_EQ(com::BstrToUtf8(second.Get().bstrVal), "3010");
  EXPECT_TRUE(Call("SetAgentState", {T(u"3000"), com::Variant(1)}));
  com::Variant out;
  ASSERT_EQ(rig_.box().Invoke(rig_.control(), "LogOutWG", {T(u"3000"), com::Variant(8)}, &out), S_OK);
  // The method's own result comes back as an HRESULT inside the variant.
  EXPECT_EQ(out.Get().lVal, S_OK);
  ASSERT_EQ(rig_.box().Invoke(rig_.control(), "LogOutAllWG", {com::Variant(8)}, &out), S_OK);
  EXPECT_EQ(out.Get().lVal, S_OK);
  ASSERT_EQ(rig_.box().Invoke(rig_.control(), "WorkgroupNum", {}, &count), S_OK);
  EXPECT_EQ(count.Get().lVal, 0);
  // Workgroup logons and logouts as the PBX got them: workgroup pad, logout flag, reason.
  const auto groups = Sent(kWorkgroupCmd);
  // Logons carry flag 0 and reason 1; logouts carry flag 1 and the 8 passed in. LogOutWG sends
  // 300's logout, and LogOutAllWG then sends only 301's.
  const int32_t want[4][3] = {{300, 0, 1}, {301, 0, 1}, {300, 1, 8}, {301, 1, 8}};
  ASSERT_EQ(groups.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(IntOf(groups[i], p), want[i][p]) << i << "/" << p;
  EXPECT_EQ(Sent(kAgentStateCmd).size(), 1u);
}

TEST_F(ToolbarOnTheSimulator, RingAnswerHangUp) {
  ASSERT_TRUE(Logon());
  // Logon events are cleared and the commands marked, so the counts below begin with the ring.
  rig_.box().ClearEvents();
  Mark();
  RingIn(4242);
  ASSERT_TRUE(Call("Answer"));
  const auto answers = Sent(kAnswerCmd);
  ASSERT_EQ(answers.size(), 1u);
  // The answer command names the caller's pad, 101, not the agent's own line.
  EXPECT_EQ(IntOf(answers[0], 0), kCaller);
  ASSERT_TRUE(pbx_.SendStateChange(kOwn, 2, kCaller, "101"));
  ASSERT_TRUE(WaitEvents("CallEvent", 2));
  ASSERT_TRUE(pbx_.SendCallDrop(kOwn, kCaller));
  ASSERT_TRUE(pbx_.SendStateChange(kOwn, 0, 0, ""));
  ASSERT_TRUE(WaitEvents("CallEvent", 3));
  ASSERT_TRUE(WaitEvents("LineEvent", 3));
  // The ring gives (15, 15), the connection (2, 15), and the drop with the idle line (13, 2). The
  // line states follow as 15, 2 and 0.
  EXPECT_EQ(CallStates(), (std::vector<std::pair<int32_t, int32_t>>{{15, 15}, {2, 15}, {13, 2}}));
  const auto calls = rig_.box().EventsNamed("CallEvent");
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& e = calls[i];
    EXPECT_EQ(e.args[0].Get().lVal, i == 1 ? 4242 : 0) << i;  // the session id only once connected
    EXPECT_EQ(com::BstrToUtf8(e.args[3].Get().bstrVal), "101");
    EXPECT_EQ(e.args[5].Get().boolVal, VARIANT_TRUE);  // rung in
    EXPECT_TRUE(e.onUiThread);
  }
  EXPECT_EQ(LineStates(), (std::vector<int32_t>{15, 2, 0}));
}

TEST_F(ToolbarOnTheSimulator, CallOutRingsBackConnectsAndIsDropped) {
  ASSERT_TRUE(Logon());
  rig_.box().ClearEvents();
  Mark();
  ASSERT_TRUE(Call("MakeCall", {T(u"10-2")}));
  const auto made = Sent(kMakeCallCmd);
  ASSERT_EQ(made.size(), 1u);
  // The dialled "10-2" reaches the PBX as "102", with the A_DIALINGPLAN_MANU plan in parameter 5.
  EXPECT_EQ(TextOf(made[0], 0), "102");
  EXPECT_EQ(IntOf(made[0], 5), A_DIALINGPLAN_MANU);
  linksim::SimCall call;
  call.sessionId = 77;
  call.callerPad = kOwn;
  call.callerNumber = "100";
  call.calledPad = 102;
  call.calledNumber = "102";
  // This is the ring for the agent's own call out. Its CallEvent carries the states (6, 12).
  ASSERT_TRUE(pbx_.SendRing(kOwn, call, true));
  ASSERT_TRUE(WaitEvents("CallEvent", 1));
  ASSERT_TRUE(pbx_.SendStateChange(kOwn, 2, 102, "102"));
  ASSERT_TRUE(WaitEvents("CallEvent", 2));
  ASSERT_TRUE(WaitEvents("LineEvent", 2));
  ASSERT_TRUE(Call("Drop"));
  const auto drops = Sent(kDropCmd);
  ASSERT_EQ(drops.size(), 1u);
  // The drop names the called pad, 102.
  EXPECT_EQ(IntOf(drops[0], 0), 102);
  const auto calls = rig_.box().EventsNamed("CallEvent");
  EXPECT_EQ(CallStates(), (std::vector<std::pair<int32_t, int32_t>>{{6, 12}, {2, 6}}));
  for (const auto& e : calls) {
    EXPECT_EQ(com::BstrToUtf8(e.args[3].Get().bstrVal), "102");
    EXPECT_EQ(e.args[5].Get().boolVal, VARIANT_FALSE);  // called out
  }
}

TEST_F(ToolbarOnTheSimulator, HoldAndRetrieveSendTheHoldCommandForTheCall) {
  ASSERT_TRUE(Logon());
  rig_.box().ClearEvents();
  Connect(4242);
  Mark();
  ASSERT_TRUE(Call("Hold"));
  // Each Hold or UnHold is followed by the PBX's state change, and the waits for events 3 and 4
  // come after the two that Connect produced.
  ASSERT_TRUE(pbx_.SendStateChange(kOwn, 10, kCaller, "101"));
  ASSERT_TRUE(WaitEvents("CallEvent", 3));
  ASSERT_TRUE(Call("UnHold"));
  ASSERT_TRUE(pbx_.SendStateChange(kOwn, 2, kCaller, "101"));
  ASSERT_TRUE(WaitEvents("CallEvent", 4));
  const auto holds = Sent(kHoldCmd);
  ASSERT_EQ(holds.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(IntOf(holds[i], 0), kCaller) << i;
    EXPECT_EQ(IntOf(holds[i], 1), static_cast<int32_t>(i)) << i;  // 0 holds, 1 retrieves
  }
  const auto events = rig_.box().EventsNamed("OnHoldEvent");
  ASSERT_EQ(events.size(), 2u);
  // OnHoldEvent carries 1 when the call is held and 0 when it is retrieved.
  EXPECT_EQ(events[0].args[0].Get().lVal, 1);
  EXPECT_EQ(events[1].args[0].Get().lVal, 0);
  EXPECT_EQ(CallStates().back(), (std::pair<int32_t, int32_t>{2, 10}));
}

TEST_F(ToolbarOnTheSimulator, TransferFlashesTheNumberThenHangsUp) {
  ASSERT_TRUE(Logon());
  Connect(4242);
  Mark();
  ASSERT_TRUE(Call("TransferCall", {T(u"102")}));
  // Transfer sends "F" and the number as one text and then goes on hook.
  EXPECT_EQ(KeysSent(1), std::vector<std::string>{"F102"});
  EXPECT_EQ(Sent(kOnHookCmd).size(), 1u);
}

TEST_F(ToolbarOnTheSimulator, ConferenceJoinsWhenTheThirdPartyAnswers) {
  ASSERT_TRUE(Logon());
  rig_.box().ClearEvents();
  Connect(4242);
  Mark();
  ASSERT_TRUE(Call("Conference", {T(u"102")}));
  // The conference sends "F" and the number as separate keys. The "#" that joins the parties waits
  // for the line's next connection.
  EXPECT_EQ(KeysSent(2), (std::vector<std::string>{"F", "102"}));
  // The line is connected again, now with 102: the toolbar joins the parties.
  const size_t lines = Count("LineEvent");
  ASSERT_TRUE(pbx_.SendStateChange(kOwn, 2, 102, "102"));
  ASSERT_TRUE(WaitEvents("LineEvent", lines + 1));
  EXPECT_EQ(KeysSent(3), (std::vector<std::string>{"F", "102", "#"}));
  EXPECT_FALSE(Call("StopConference"));  // nothing pending any more
}

TEST_F(ToolbarOnTheSimulator, DroppedLinkFiresNetworkBroken) {
  ASSERT_TRUE(Logon());
  rig_.box().ClearEvents();
  // The server cuts the link from its side, with no call made on the toolbar.
  server_.Drop();
  ASSERT_TRUE(WaitEvents("NetworkBroken", 1));
  const auto broken = rig_.box().EventsNamed("NetworkBroken");
  // The event reaches the container on the UI thread and with no arguments.
  EXPECT_TRUE(broken[0].onUiThread);
  EXPECT_TRUE(broken[0].args.empty());
}

}  // namespace
}  // namespace agentcontrol
