// The control's connect, operations with their waits, the watchdog, the silence watch, the
// agent's identity and state, Config.ini and the debug log, against the ACD server stand-in in
// virtual time.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/win/debug_output.h"
#include "qxocx_rig.h"

namespace qxocx::testing {
namespace {

using ControlTest = QxocxRig;

TEST_F(ControlTest, ConnectNamesTheExtensionAndVersionOrLogsTheFailure) {
  ASSERT_EQ(Short("OpenDebug"), 1);
  // Nothing to connect to: 0 at once, nothing logged.
  EXPECT_EQ(Short("Connect"), 0);
  Put("ACDServer", S("127.0.0.1"));
  EXPECT_EQ(Short("Connect"), 0);
  EXPECT_EQ(DebugLog().find("Connect()"), std::string::npos);

  Configure();
  const uint64_t start = box_->clock()->NowMs();
  ASSERT_EQ(Short("Connect"), 1);
  EXPECT_LT(box_->clock()->NowMs() - start, 1000u);
  box_->Advance(20);
  ASSERT_EQ(ServerTexts(), (std::vector<std::string>{"0000801", "02073.0.18"}));
  EXPECT_NE(DebugLog().find("]:Connect() 连接ACD成功\n"), std::string::npos);
  // The recording client heard of the agent.
  EXPECT_EQ(recClient_->Texts(), (std::vector<std::string>{"004801,"}));

  // A server that never answers the connect: 0 after the wait limit, and the failure text.
  acd_->SetAnswerConnects(false);
  const uint64_t again = box_->clock()->NowMs();
  EXPECT_EQ(Short("Connect"), 0);
  const uint64_t waited = box_->clock()->NowMs() - again;
  EXPECT_GE(waited, 5000u);
  EXPECT_LT(waited, 6100u);
  EXPECT_NE(DebugLog().find("]:Connect() 连接ACD失败(127.0.0.1,8080)\n"), std::string::npos);
  // The next connect closes the hanging one and gets through.
  acd_->SetAnswerConnects(true);
  EXPECT_EQ(Short("Connect"), 1);
}

TEST_F(ControlTest, DialReturnsTheServersResultOrTimesOut) {
  ASSERT_TRUE(Connect());
  struct Case {
    std::optional<std::string> result;
    int16_t expected;
  };
  const Case cases[] = {{"0", 1}, {"3", -1}, {"2", 0}, {std::nullopt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.value_or("none"));
    acd_->SetCallResult("0007", c.result);
    const uint64_t start = box_->clock()->NowMs();
    EXPECT_EQ(Short("Dial", {S(" 8002 ")}), c.expected);
    EXPECT_EQ(box_->clock()->NowMs() - start >= 5000, !c.result.has_value());
    EXPECT_EQ(Text("CalledID"), "8002");
    EXPECT_EQ(self_->OperPending(), !c.result.has_value());
  }
  EXPECT_EQ(acd_->LinesWithCode("0007").size(), 4u);
  EXPECT_EQ(Short("Dial", {S("  ")}), 0);
  EXPECT_EQ(acd_->LinesWithCode("0007").size(), 4u);
}

TEST_F(ControlTest, ATimedOutOperationStaysPendingUntilTheWatchdogOrTheNextLine) {
  ASSERT_TRUE(Connect());
  acd_->SetCallResult("0005", std::nullopt);
  const uint64_t sent = box_->clock()->NowMs();
  EXPECT_EQ(Short("Transfer", {S("8003")}), 0);
  ASSERT_TRUE(self_->OperPending());
  // Another operation is refused meanwhile and sends nothing.
  EXPECT_EQ(Short("Dial", {S("8002")}), 0);
  EXPECT_EQ(Text("GetGroupList"), "");
  EXPECT_TRUE(acd_->LinesWithCode("0007").empty());
  EXPECT_TRUE(acd_->LinesWithCode("0011").empty());
  // The keep-alive leaves the mark.
  Push("9999");
  EXPECT_TRUE(self_->OperPending());
  // The watchdog's eleventh tick leaves it, the twelfth clears it.
  box_->Advance(sent + 11000 + 5 - box_->clock()->NowMs());
  EXPECT_TRUE(self_->OperPending());
  box_->Advance(1000);
  EXPECT_FALSE(self_->OperPending());

  // Any other line clears it at once, a code nobody knows too.
  EXPECT_EQ(Short("Transfer", {S("8003")}), 0);
  ASSERT_TRUE(self_->OperPending());
  Push("7777whatever");
  EXPECT_FALSE(self_->OperPending());
  acd_->SetCallResult("0007", "0");
  EXPECT_EQ(Short("Dial", {S("8002")}), 1);
}

TEST_F(ControlTest, ListRequestsHandOnTheServersList) {
  ASSERT_TRUE(Connect());
  acd_->SetGroups({"1,售后", "2,Sales"});
  acd_->SetAgents(2, {"1001,张三", "1002,Li"});
  EXPECT_EQ(Text("GetGroupList"), "2;1,售后;2,Sales;");
  EXPECT_EQ(Text("GetAgentList", {I(2)}), "2;1001,张三;1002,Li;");
  EXPECT_EQ(Text("GetAgentList", {I(9)}), "0;");
  acd_->SetMute(true);
  EXPECT_EQ(Text("GetGroupList"), "");
}

TEST_F(ControlTest, SetAgentStateTable) {
  struct Case {
    bool connected;
    int16_t before;  // -1: none set
    int16_t state;
    int16_t result;
    bool sent;
  };
  const Case cases[] = {
      {true, -1, 1, 1, true},                             // a new state
      {true, 1, 1, 1, false},                             // the same state
      {true, 3, 1, 1, false},                             // locked by call assignment
      {true, 1, 6, 0, false},                             // no such state
      {true, 1, -1, 0, false}, {false, -1, 2, 0, false},  // not connected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.state));
    if (c.connected) {
      ASSERT_TRUE(Connect());
    }
    if (c.before >= 0) {
      Put("AgentState", I(c.before));
      box_->Advance(20);
    }
    acd_->ClearLines();
    recClient_->ClearLines();
    EXPECT_EQ(Short("SetAgentState", {I(c.state)}), c.result);
    box_->Advance(20);
    EXPECT_EQ(acd_->LinesWithCode("0003").size(), c.sent ? 1u : 0u);
    // A valid state goes to the recording link whatever happened on the ACD link.
    EXPECT_EQ(recClient_->Lines().size(), c.state >= 0 && c.state <= 5 ? 1u : 0u);
    if (c.state >= 0 && c.state <= 5 && c.before != 3) {
      EXPECT_EQ(Get("AgentState").Get().iVal, c.state);
    }
    if (c.connected) acd_->Close();
    box_->Advance(20);
  }
  // AgentState put with an invalid state sends nothing but still reports.
  ASSERT_TRUE(Connect());
  Put("AgentState", I(6));
  box_->Advance(20);
  EXPECT_TRUE(acd_->LinesWithCode("0003").empty());
  EXPECT_EQ(recClient_->Texts(), (std::vector<std::string>{"007801,"}));
  // AgentLogout: state 0 through the control's own interface, 1 whatever happened.
  EXPECT_EQ(Short("AgentLogout"), 1);
  box_->Advance(20);
  EXPECT_EQ(acd_->Texts().back(), "00030");
}

TEST_F(ControlTest, AgentLevelIsClamped) {
  const std::pair<std::string, int16_t> cases[] = {{"7", 2}, {"-1", 0}, {" 1 ", 1}, {"2.5", 2}};
  for (const auto& [text, level] : cases) {
    Put("AgentLevel", S(text));
    EXPECT_EQ(Get("AgentLevel").Get().iVal, level) << text;
  }
  // A number out of range is an overflow for the caller.
  EXPECT_NE(box_->Put(ctl_.Get(), "AgentLevel", S("70000")), S_OK);
}

TEST_F(ControlTest, AgentNumberAndGroupGoOutInEitherOrder) {
  // The group first: nothing until the number, then both lines in one write and no node request.
  ASSERT_TRUE(Connect());
  Put("AgentLevel", S("1"));
  Put("AgentGroup", S("3"));
  box_->Advance(20);
  EXPECT_TRUE(acd_->Lines().empty());
  Put("AgentName", S(" 1001 "));
  box_->Advance(20);
  ASSERT_EQ(ServerTexts(), (std::vector<std::string>{"00011001,1", "00023"}));
  EXPECT_EQ(acd_->Lines()[0].arrival, acd_->Lines()[1].arrival);
  EXPECT_EQ(Get("AgentName").Utf8(), "1001");

  // A new control: the number first goes alone; the group then brings "0002" and "0020".
  End();
  ASSERT_EQ(box_->Create(kProgId, &ctl_), S_OK);
  ASSERT_TRUE(Connect());
  Put("AgentName", S("1002"));
  box_->Advance(20);
  ASSERT_EQ(ServerTexts(), (std::vector<std::string>{"00011002,0"}));
  Put("AgentGroup", S("4"));
  box_->Advance(20);
  ASSERT_EQ(ServerTexts(), (std::vector<std::string>{"00011002,0", "00024", "00204"}));
}

TEST_F(ControlTest, ParkCallIsSpacedByMoreThanFourSeconds) {
  ASSERT_TRUE(Connect());
  // Within four seconds of the control's creation.
  EXPECT_EQ(Short("ParkCall"), 0);
  box_->Advance(5000);
  EXPECT_EQ(Short("ParkCall"), 1);
  box_->Advance(3000);
  EXPECT_EQ(Short("ParkCall"), 0);
  box_->Advance(2000);
  EXPECT_EQ(Short("ParkCall"), 1);
  box_->Advance(20);
  EXPECT_EQ(acd_->LinesWithCode("0030").size(), 2u);
}

TEST_F(ControlTest, SixtyTwoSilentTicksMarkAServerError) {
  ASSERT_TRUE(Connect());
  Push("9999");
  EXPECT_EQ(Short("GetServerErrorStatus"), 0);
  box_->Advance(61 * 120);
  EXPECT_EQ(Short("GetServerErrorStatus"), 0);
  box_->Advance(120);
  EXPECT_EQ(Short("GetServerErrorStatus"), 1);
  Push("9999");
  EXPECT_EQ(Short("GetServerErrorStatus"), 0);
  // A closed link is an error at once; operations then fail.
  acd_->Close();
  box_->Advance(20);
  EXPECT_EQ(Short("GetServerErrorStatus"), 1);
  EXPECT_EQ(Short("Hold"), 0);
}

TEST_F(ControlTest, AServerSilentFromTheConnectionOnIsReported) {
  ASSERT_TRUE(Connect());
  box_->Advance(7000);
  EXPECT_EQ(Short("GetServerErrorStatus"), 0);
  box_->Advance(1000);
  EXPECT_EQ(Short("GetServerErrorStatus"), 1);
  // A new connection starts the watch afresh.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(Short("GetServerErrorStatus"), 0);
  box_->Advance(8000);
  EXPECT_EQ(Short("GetServerErrorStatus"), 1);
}

TEST_F(ControlTest, ANewConnectionDropsTheUnfinishedLineOfTheOldOne) {
  // Plain peers of the in-memory network in place of the stand-in.
  acd_.reset();
  ui::FakeNetwork* net = box_->network();
  net->ListenPeer("127.0.0.1", 8080);
  Configure();
  ASSERT_EQ(Short("Connect"), 1);
  const auto first = net->Accepted("127.0.0.1", 8080).back();
  // Whole lines the reader has not come to yet, the start of a caller line, and the server drops.
  std::string burst;
  for (int i = 1; i <= 50; ++i) burst += "0013" + std::to_string(i) + "\r\n";
  first->Send(burst + "0001 1390");
  first->Close();
  box_->Advance(20);
  platform::win::DebugOutputCapture told;
  ASSERT_EQ(Short("Connect"), 1);
  const auto second = net->Accepted("127.0.0.1", 8080).back();
  ASSERT_NE(first, second);
  second->Send("0003999\r\n");
  box_->Advance(1000);
  EXPECT_EQ(Text("CallerID"), "");
  EXPECT_EQ(Count("callerStateChanged"), 0u);
  EXPECT_EQ(Text("CalledID"), "999");
  EXPECT_EQ(Count("calledStateChanged"), 1u);
  // The old connection's whole lines were all read, in order.
  EXPECT_EQ(Count("QueuerNumberChanged"), 50u);
  EXPECT_EQ(Short("GetQueuerNumber"), 50);
  EXPECT_TRUE(told.Contains("unfinished server line of the previous connection dropped (9 bytes)")) << told.Text();
}

TEST_F(ControlTest, ASilentServerIsReportedHoweverLateTheReaderWas) {
  // A burst the reader works off for longer than the watch's time: lines read late from the
  // buffer do not make a server that has gone silent healthy again.
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(acd_->PushJoined(std::vector<std::string>(1000, "7777")));
  box_->Advance(22000);
  ASSERT_FALSE(self_->OperPending());
  EXPECT_EQ(Short("GetServerErrorStatus"), 1);
  Push("9999");
  EXPECT_EQ(Short("GetServerErrorStatus"), 0);
  // Nor do lines left in the buffer when the link is lost.
  ASSERT_TRUE(acd_->PushJoined(std::vector<std::string>(100, "7777")));
  box_->Advance(20);
  acd_->Close();
  box_->Advance(2000);
  EXPECT_EQ(Short("GetServerErrorStatus"), 1);
}

TEST_F(ControlTest, ATimeOutOfZeroOrLessWaitsTheDefault) {
  for (const char* value : {"0", "-3", "0.2"}) {
    SCOPED_TRACE(value);
    End();
    std::ofstream(folder_.path() + "/Config.ini") << "[Agent]\r\nTimeOut=" << value << "\r\n";
    platform::win::DebugOutputCapture told;
    ASSERT_EQ(box_->Create(kProgId, &ctl_), S_OK);
    EXPECT_EQ(self_->WaitLimit(), 5);
    EXPECT_TRUE(told.Contains("TimeOut")) << told.Text();
    EXPECT_TRUE(Connect());
  }
}

TEST_F(ControlTest, TheDebugLogIsNeverWrittenThroughALink) {
  const std::string target = folder_.path() + "/elsewhere";
  std::ofstream(target) << "kept\n";
  ASSERT_EQ(::symlink(target.c_str(), (folder_.path() + "/test_log.txt").c_str()), 0);
  ASSERT_EQ(Short("OpenDebug"), 1);
  Configure();
  ASSERT_EQ(Short("Connect"), 1);
  EXPECT_EQ(ReadFile(target), "kept\n");
}

TEST_F(ControlTest, ConfigIniDefaultIsWrittenBack) {
  const std::string ini = ReadFile(folder_.path() + "/Config.ini");
  EXPECT_NE(ini.find("[Agent]"), std::string::npos);
  EXPECT_NE(ini.find("TimeOut=5"), std::string::npos);
  EXPECT_EQ(self_->WaitLimit(), 5);
  // A written value is read by the next control.
  End();
  std::ofstream(folder_.path() + "/Config.ini") << "[Agent]\r\nTimeOut=2\r\n";
  ASSERT_EQ(box_->Create(kProgId, &ctl_), S_OK);
  EXPECT_EQ(self_->WaitLimit(), 2);
  ASSERT_TRUE(Connect());
  acd_->SetCallResult("0007", std::nullopt);
  const uint64_t start = box_->clock()->NowMs();
  EXPECT_EQ(Short("Dial", {S("1")}), 0);
  EXPECT_LT(box_->clock()->NowMs() - start, 3000u);
}

TEST_F(ControlTest, SendOnlyOperationsBuildTheirLines) {
  ASSERT_TRUE(Connect());
  EXPECT_EQ(Short("Hold"), 1);
  EXPECT_EQ(Short("UnHold"), 1);
  EXPECT_EQ(Short("SendSMS", {S("13800138000"), S("hi")}), 1);
  EXPECT_EQ(Short("ReturnToIVR", {S("main.flw"), I(3), S("a\r\nb")}), 1);
  EXPECT_EQ(Short("SetTaskType", {S("12")}), 1);
  EXPECT_EQ(Short("SendFax", {S(" 6001 "), S(" a.tif ")}), 1);
  EXPECT_EQ(Short("SendFax", {S(""), S("a.tif")}), 0);
  Put("AutoDialServiceMode", S("1"));
  box_->Advance(20);
  const std::vector<std::string> expected = {"00100",
                                             "00101",
                                             "003313800138000         hi" + std::string(158, ' '),
                                             "0032main.flw,3,a  b",
                                             "004010000",
                                             "00136001;a.tif",
                                             "00151"};
  EXPECT_EQ(ServerTexts(), expected);
}

TEST_F(ControlTest, IvrNodeGettersStayInsideTheTable) {
  ASSERT_TRUE(Connect());
  Push("2011");
  Push("2013main.flw;转人工;12");
  EXPECT_EQ(Short("GetIVRNodeId", {I(0)}), 12);
  EXPECT_EQ(Text("GetIVRNodeCaption", {I(0)}), "转人工");
  EXPECT_EQ(Text("GetIVRCfgName", {I(0)}), "main.flw");
  for (int16_t pos : {int16_t{-1}, int16_t{2}, int16_t{200}, int16_t{201}, int16_t{32767}}) {
    EXPECT_EQ(Short("GetIVRNodeId", {I(pos)}), 0) << pos;
    EXPECT_EQ(Text("GetIVRCfgName", {I(pos)}), "") << pos;
  }
}

}  // namespace
}  // namespace qxocx::testing
