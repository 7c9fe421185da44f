// The toolbar's surface against the real agent core control and the ACD stand-in: creation,
// connection, logins, the forwarding members, termination and the safety answers.
#include "web_rig.h"

namespace qxweb::testing {
namespace {

using Surface = WebRig;

// Nothing is put before the first checks, so the server address and ports shown come from the
// hosted control as the rig's factory set it up.
TEST_F(Surface, APageThatSetsNothingConnectsWithTheHostedControlsValues) {
  EXPECT_EQ(U8(web_->face().statusText), "未连接 ACD");
  EXPECT_FALSE(web_->toolbar().enabled);
  EXPECT_EQ(Text("ACDServer"), "127.0.0.1");
  EXPECT_EQ(Short("BeepFlag"), 1);
  EXPECT_EQ(Get("Local_SipPort").Get().lVal, 5060);
  EXPECT_EQ(Get("Local_RtpPort").Get().lVal, 10220);
  EXPECT_EQ(web_->RunningTimers(), (std::vector<std::string>{"Timer3", "TimerVerifyStatus"}));

  ASSERT_EQ(Short("ConnectACD"), 1);
  box_->Advance(20);
  // The first line the server receives on connect carries the extension 801.
  EXPECT_EQ(ServerTexts().at(0), "0000801");
  // The hosted control got the toolbar's SIP and RTP ports.
  LONG sip = 0, rtp = 0;
  hosted_->get_Local_SipPort(&sip);
  hosted_->get_Local_RtpPort(&rtp);
  EXPECT_EQ(sip, 5060);
  EXPECT_EQ(rtp, 10220);
  EXPECT_EQ(U8(web_->face().statusText), "ACD 连接成功");
  EXPECT_TRUE(web_->toolbar().enabled);
  EXPECT_EQ(web_->state().acdConnected, 1);
  EXPECT_EQ(web_->state().agentStatus, -1);
  EXPECT_TRUE(EnabledButtons().empty());
  EXPECT_EQ(U8(web_->face().numberText), "Extension : 801");
  // The IVR listener opens as part of the connect.
  EXPECT_NE(web_->IvrListenPort(), 0);
  // The clock runs.
  box_->Advance(1000);
  EXPECT_EQ(U8(web_->face().timeText).substr(0, 11), "2011-08-12 ");
  // PbxServerIp is only stored.
  Put("PbxServerIp", S("10.0.0.9"));
  EXPECT_EQ(Text("PbxServerIp"), "10.0.0.9");
}

TEST_F(Surface, AFailedConnectLeavesTheToolbarDisabledButListens) {
  Put("ACDServerPort", I(8081));  // nobody there
  EXPECT_EQ(Short("ConnectACD"), 0);
  EXPECT_EQ(U8(web_->face().statusText), "ACD 连接失败");
  EXPECT_FALSE(web_->toolbar().enabled);
  EXPECT_EQ(web_->state().acdConnected, 0);
  EXPECT_NE(web_->IvrListenPort(), 0);
  // Logging in without a connection does nothing.
  EXPECT_EQ(Short("LogIn", {S("1001"), I(3)}), 0);
  EXPECT_EQ(web_->state().loggedIn, 0);
  // A second attempt gets through.
  Put("ACDServerPort", I(8080));
  EXPECT_EQ(Short("ConnectACD"), 1);
  EXPECT_TRUE(web_->toolbar().enabled);
}

// Each case builds a fresh control and clears the server's record after connecting, so only the
// login's own lines are compared; LogInEx and LogInWithMultimedia each send one extra line ahead
// of the agent line.
TEST_F(Surface, LoginsWriteTheirValuesInOrder) {
  struct Case {
    const char* method;
    std::vector<com::Variant> args;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"LogIn", {S("1001"), I(3)}, {"00011001,0", "00023", "00203", "00031"}},
      {"LogInEx", {S("1001"), I(3), I(2)}, {"004010000", "00011001,2", "00023", "00203", "00031"}},
      {"LogInWithMultimedia",
       {S("1001"), I(3), I(2), I(1), S("11000")},
       {"004011000", "00011001,2", "00151", "00023", "00203", "00031"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    End();
    ASSERT_EQ(box_->Create(kProgId, &ctl_), S_OK);
    ASSERT_EQ(Short("ConnectACD"), 1);
    box_->Advance(20);
    acd_->ClearLines();
    EXPECT_EQ(Short(c.method, c.args), 1);
    box_->Advance(50);
    std::vector<std::string> lines = ServerTexts();
    // Recording and keep-alive lines of the hosted control aside.
    std::erase_if(lines, [](const std::string& l) { return l.rfind("0207", 0) == 0; });
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(U8(web_->face().statusText), "置闲");
    EXPECT_EQ(EnabledButtons(), (std::vector<std::string>{"SETBUSY", "LOGOUT"}));
    auto timers = web_->RunningTimers();
    EXPECT_NE(std::find(timers.begin(), timers.end(), "CheckServerErrorTimer"), timers.end());
  }
}

// The return value is the number of entries, and each entry in the text is followed by ';'; an
// empty group returns 0 and leaves the reference untouched.
TEST_F(Surface, GetAgentListGivesTheCountAndTheEntries) {
  ConnectAndLogIn();
  acd_->SetAgents(3, {"8001,张三", "8002,Ann"});
  com::Variant list = S("unchanged");
  EXPECT_EQ(Short("GetAgentList", {I(3), ui::TestContainer::Ref(list)}), 2);
  EXPECT_EQ(list.Utf8(), "8001,张三;8002,Ann;");
  // An empty group leaves the text as it was.
  acd_->SetAgents(4, {});
  com::Variant kept = S("kept");
  EXPECT_EQ(Short("GetAgentList", {I(4), ui::TestContainer::Ref(kept)}), 0);
  EXPECT_EQ(kept.Utf8(), "kept");
}

TEST_F(Surface, OwnMembers) {
  EXPECT_EQ(Text("GetReceivedDtmf"), "");
  web_->state().dtmfBuffer = u"123";
  // Each call takes a single character from the front of the buffer: "123" gives "1" and leaves
  // "23".
  EXPECT_EQ(Text("GetReceivedDtmf"), "1");
  EXPECT_EQ(U8(web_->state().dtmfBuffer), "23");
  for (const char* stub : {"CancelRecord", "SaveRecord", "PauseRecord", "ContinueRecord"}) {
    EXPECT_EQ(Short(stub), 0) << stub;
  }
  // None of the record stubs sends anything to the server.
  EXPECT_TRUE(ServerTexts().empty());
  Call("SetDialNumber", {S("13900001111")});
  EXPECT_EQ(Text("GetLastDialedPhoneNumber"), "13900001111");
  // Returns 0 but still sets the return-to-IVR flag.
  EXPECT_EQ(Short("EnabledToIvr", {I(5)}), 0);
  EXPECT_TRUE(web_->state().returnToIvrEnabled);
}

TEST_F(Surface, TerminationDuringACallDropsAndSetsTheAgentAway) {
  ConnectAndLogIn();
  Push("00006");
  ASSERT_EQ(web_->state().phoneStatus, 3);
  acd_->ClearLines();
  // The clock is read around End because the waits happen inside the release, and virtual time
  // advances on its own during them.
  const uint64_t before = box_->clock()->NowMs();
  End();
  const uint64_t spent = box_->clock()->NowMs() - before;
  box_->Advance(10);
  const std::vector<std::string> codes = Codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[0], "0008");
  EXPECT_NE(std::find(ServerTexts().begin(), ServerTexts().end(), "00030"), ServerTexts().end());
  // Two waits of one second each, counted in second boundaries.
  EXPECT_GE(spent, 1000u);
  EXPECT_LE(spent, 2100u);
}

TEST_F(Surface, SafetyAnswers) {
  com::ComPtr<IObjectSafety> safety;
  ASSERT_EQ(ctl_->QueryInterface(IID_IObjectSafety, safety.PutVoid()), S_OK);
  const IID kStandardDispatch = com::MakeGuid("{00020400-0000-0000-C000-000000000046}");
  const IID kOther = com::MakeGuid("{11111111-2222-3333-4444-555555555555}");
  struct Case {
    IID iid;
    HRESULT get;
    DWORD enabled;
    DWORD setMask, setOptions;
    HRESULT set;
  };
  const Case cases[] = {
      {IID_IDispatch, S_OK, 1, 1, 1, S_OK},
      {kStandardDispatch, S_OK, 1, 3, 1, S_OK},
      {IID_IDispatch, S_OK, 1, 1, 0, E_FAIL},
      {IID_IDispatch, S_OK, 1, 3, 3, E_FAIL},
      {IID_IPersistStorage, S_OK, 2, 2, 2, S_OK},
      {IID_IPersistStream, S_OK, 2, 3, 1, E_FAIL},
      {IID_IPersistPropertyBag, S_OK, 2, 2, 2, S_OK},
      {kOther, E_NOINTERFACE, 77, 1, 1, E_NOINTERFACE},
      {IID_NULL, S_OK, 77, 1, 1, S_OK},
  };
  for (const Case& c : cases) {
    // Seeding enabled with 77 shows which calls leave it untouched: the unknown interface and
    // IID_NULL.
    DWORD supported = 0, enabled = 77;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(c.iid, &supported, &enabled), c.get);
    // Every case reports 3 as supported; dispatch interfaces report 1 as enabled and persistence
    // interfaces report 2.
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, c.enabled);
    // A set succeeds only with the option combinations shown: for IID_IDispatch, mask 1 with
    // options 1 passes, but mask 1 with options 0 and mask 3 with options 3 both fail.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(c.iid, c.setMask, c.setOptions), c.set);
  }
  // Earlier interface names lead to the same control.
  com::ComPtr<IUnknown> alias;
  // The control also answers the older interface id IID_UserControl1___v3.
  EXPECT_EQ(ctl_->QueryInterface(IID_UserControl1___v3, alias.PutVoid()), S_OK);
}

}  // namespace
}  // namespace qxweb::testing
