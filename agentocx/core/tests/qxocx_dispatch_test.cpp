// The reader of the server's lines: one line per tick, the action for every code, the events, the
// DTMF notice, the IVR node table and re-entrant handlers.
#include <gtest/gtest.h>

#include "platform/win/debug_output.h"
#include "qxocx_rig.h"

namespace qxocx::testing {
namespace {

using DispatchTest = QxocxRig;

std::vector<std::string> Names(const std::vector<ui::FiredEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

TEST_F(DispatchTest, ServerLineTable) {
  ASSERT_TRUE(Connect());
  struct Case {
    std::string line;
    std::vector<std::string> events;
    std::string member;  // a member read afterwards ("" none)
    std::string value;   // its value as text
  };
  const Case cases[] = {
      {"000113800138000", {"callerStateChanged"}, "CallerID", "13800138000"},
      {"0003王五", {"calledStateChanged"}, "CalledID", "王五"},
      {"00021001,3,2", {"AgentStateChanged"}, "AgentState", "2"},
      {"00021009,3", {}, "AgentName", "1001"},        // one comma: nothing changes
      {"00021009,3,99999", {}, "AgentName", "1001"},  // out of range: dropped
      {"0013 7", {"QueuerNumberChanged"}, "GetQueuerNumber", "7"},
      {"0050", {"PhoneLockTimeout"}, "", ""},
      {"2014卡号=62001", {"IVR2AgentDataArrival"}, "GetIVR2AgentData", "卡号=62001"},
      {"202050", {}, "", ""},
      {"20200", {"ParkCallFailed"}, "", ""},
      {"2020120", {"ParkCallSuccessed"}, "", ""},
      {"20211", {"UnParkCallSuccessed"}, "", ""},
      {"20217", {"UnParkCallFailed"}, "RetUnParkCallFailed", "7"},
      {"2022100", {"ReturnIVRSuccessed"}, "", ""},
      {"20220", {"ReturnIVRFailed"}, "", ""},
      {"202299", {}, "", ""},
      {"3010订单;12", {"MultimediaMsgArrival"}, "MultimediaMsgContent", "订单;12"},
      {"3013x;y", {"MultimediaMsgArrival"}, "MultimediaMsgContent", "x;y"},
      {"3011no separator", {}, "MultimediaMsgContent", "x;y"},
      {"30010,8004", {"ConfMemberAddSuccessed"}, "", ""},
      {"30012,8004", {"ConfMemberAddFailed"}, "LastErrorCode", "会议尚未组建"},
      {"3001-1,8004", {"ConfMemberAddFailed"}, "LastErrorCode", "组建会议时失败"},
      {"30019,8004", {"ConfMemberAddFailed"}, "GetLastErrorInfo", "组建会议时失败"},
      {"30013", {}, "", ""},
      {"30028004,通话", {"ConfMemberLineStateChanged"}, "", ""},
      {"5004", {"IsGate"}, "IsGate", "-1"},
      {"0000 99999", {}, "lineState", "0"},  // out of range: nothing, and the reader goes on
      {"12", {}, "", ""},
      {"", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    box_->ClearEvents();
    Push(c.line);
    EXPECT_EQ(Names(box_->Events()), c.events);
    EXPECT_TRUE(self_->DispatchReady());
    if (!c.member.empty()) {
      com::Variant v = Call(c.member);
      ASSERT_EQ(v.ChangeType(VT_BSTR), S_OK);
      EXPECT_EQ(v.Utf8(), c.value);
    }
  }
  // Event arguments.
  box_->ClearEvents();
  Push("2020120");
  Push("30012,8004");
  Push("30028004,通话");
  const auto events = box_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].args.at(0).Get().iVal, 120);
  EXPECT_EQ(events[1].args.at(0).Utf8(), "8004");
  EXPECT_EQ(events[2].args.at(0).Utf8(), "8004");
  EXPECT_EQ(events[2].args.at(1).Utf8(), "通话");
}

TEST_F(DispatchTest, RingingSendsBusyBeforeTheEvent) {
  ASSERT_TRUE(Connect());
  // The handler sends a line of its own: it lands after "00032".
  box_->OnEvent("lineStateChanged", [this](const ui::FiredEvent&, DISPPARAMS&) { Short("Hold"); });
  Push("00005");
  Push("00008");
  Push("00004");
  EXPECT_EQ(ServerTexts(), (std::vector<std::string>{"00032", "00100", "00032", "00100", "00100"}));
  EXPECT_EQ(Get("lineState").Get().iVal, 4);
  EXPECT_EQ(Count("lineStateChanged"), 3u);
}

TEST_F(DispatchTest, OneLinePerTickAndSplitLinesOnce) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(acd_->PushJoined({"00011001", "00031002"}));
  ASSERT_TRUE(box_->RunUntil([this] { return Count("calledStateChanged") == 1; }, 1000));
  const auto caller = box_->EventsNamed("callerStateChanged");
  const auto called = box_->EventsNamed("calledStateChanged");
  ASSERT_EQ(caller.size(), 1u);
  EXPECT_GE(called[0].timeMs - caller[0].timeMs, 10u);

  // "0001张三" cut inside the first Chinese character (its bytes are 4 and 5).
  box_->ClearEvents();
  acd_->PushSplit("0001张三", {5}, 50);
  box_->Advance(30);
  EXPECT_EQ(Count("callerStateChanged"), 0u);
  box_->Advance(50);
  EXPECT_EQ(Count("callerStateChanged"), 1u);
  EXPECT_EQ(Text("CallerID"), "张三");
}

TEST_F(DispatchTest, DtmfDigitsAreTakenOneByOne) {
  ASSERT_TRUE(Connect());
  acd_->SetDtmf("12");
  EXPECT_EQ(Short("StartGetDtmf"), 1);
  box_->Advance(30);
  // The notice repeats at every tick while digits wait.
  box_->ClearEvents();
  box_->Advance(100);
  EXPECT_GE(Count("DtmfChanged"), 9u);
  EXPECT_EQ(Text("GetDtmf"), "1");
  Push("00073");
  EXPECT_EQ(Text("GetDtmf"), "2");
  EXPECT_EQ(Text("GetDtmf"), "3");
  EXPECT_EQ(Text("GetDtmf"), "");
  box_->Advance(20);
  box_->ClearEvents();
  box_->Advance(100);
  EXPECT_EQ(Count("DtmfChanged"), 0u);
  EXPECT_EQ(Short("StopGetDtmf"), 1);
  box_->Advance(20);
  EXPECT_EQ(ServerTexts().back(), "00161");
}

TEST_F(DispatchTest, NodeListAfterTheServersNotice) {
  ASSERT_TRUE(Connect());
  Put("AgentGroup", S("5"));
  acd_->SetIvrNodes({"a.flw;一;1", "b.flw;two;2", "only;one", "c.flw;三;300"});
  Push("2010");
  box_->Advance(100);
  EXPECT_EQ(acd_->LinesWithCode("0020").size(), 1u);
  EXPECT_EQ(acd_->LinesWithCode("0020")[0].text, "00205");
  const auto nodes = box_->EventsNamed("IVRAllowReturnNodeInfoChanged");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].args.at(0).Get().iVal, 3);
  EXPECT_EQ(Short("GetIVRNodeId", {I(0)}), 1);
  EXPECT_EQ(Short("GetIVRNodeId", {I(2)}), 300);
  EXPECT_EQ(Text("GetIVRNodeCaption", {I(2)}), "三");
  // A new list empties the table first.
  acd_->SetIvrNodes({"d.flw;four;4"});
  Push("2010");
  box_->Advance(100);
  EXPECT_EQ(Short("GetIVRNodeId", {I(0)}), 4);
  EXPECT_EQ(Short("GetIVRNodeId", {I(1)}), 0);
}

TEST_F(DispatchTest, AHandlerThatDialsWhileALineIsActedOnTimesOut) {
  ASSERT_TRUE(Connect());
  int16_t dialled = 99;
  box_->OnEvent("callerStateChanged",
                [&](const ui::FiredEvent&, DISPPARAMS&) { dialled = Short("Dial", {S("8002")}); });
  Push("00018001");
  // The answer "00080" came during the wait but was not read: the reader was busy with "0001".
  EXPECT_EQ(dialled, 0);
  EXPECT_EQ(acd_->LinesWithCode("0007").size(), 1u);
  // The reader goes on afterwards.
  EXPECT_TRUE(self_->DispatchReady());
  Push("00031002");
  EXPECT_EQ(Count("calledStateChanged"), 1u);
}

TEST_F(DispatchTest, AFloodOfLinesIsReadInOrderAndBounded) {
  ASSERT_TRUE(Connect());
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back("0013" + std::to_string(i));
  ASSERT_TRUE(acd_->PushJoined(lines));
  box_->Advance(600);
  const auto events = box_->EventsNamed("QueuerNumberChanged");
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(Short("GetQueuerNumber"), 49);
  // A line longer than any the server may send is dropped whole; the next one stands.
  ASSERT_TRUE(acd_->Push("0001" + std::string(40000, '9')));
  Push("00011234");
  EXPECT_EQ(Text("CallerID"), "1234");
}

TEST_F(DispatchTest, WhatAMisbehavingServerSendsStaysBoundedAndIsTold) {
  ASSERT_TRUE(Connect());
  platform::win::DebugOutputCapture told;
  // DTMF digits nobody takes: a line's worth waits, the rest is dropped.
  for (int i = 0; i < 3; ++i) Push("0007" + std::string(30000, '5'));
  EXPECT_EQ(self_->DtmfWaiting(), acd::kMaxServerLine);
  EXPECT_TRUE(told.Contains("DTMF")) << told.Text();
  // A line dropped by the reader is told, not only counted.
  ASSERT_TRUE(acd_->Push("0001" + std::string(40000, '9')));
  Push("00011234");
  EXPECT_EQ(Text("CallerID"), "1234");
  EXPECT_TRUE(told.Contains("server lines dropped: 1 ")) << told.Text();
}

}  // namespace
}  // namespace qxocx::testing
