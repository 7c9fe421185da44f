// The hosted control's events as the toolbar relays them, and the timers of the form, on virtual
// time with the ACD stand-in pushing the server's lines.
#include "hosted_ids.h"
#include "web_rig.h"

namespace qxweb::testing {
namespace {

using Relay = WebRig;

TEST_F(Relay, InboundCallRoad) {
  ConnectAndLogIn();
  // Both server lines go out in one push: the first carries the caller number 1390000 after its
  // four-character prefix, and the second leads to the ring; 40 ms gives the reader time to act
  // without reaching the 100 ms ring deferral.
  ASSERT_TRUE(acd_->PushJoined({"00011390000", "00005"}));
  box_->Advance(40);
  // The toolbar's state and the caller are set before the ring is told, 100 ms later.
  EXPECT_EQ(U8(web_->face().statusText), "置忙");
  EXPECT_EQ(web_->state().phoneStatus, 2);
  EXPECT_EQ(web_->state().agentStatus, 2);
  EXPECT_EQ(EnabledButtons(), (std::vector<std::string>{"ANSWER"}));
  EXPECT_EQ(U8(web_->state().callerNumber), "1390000");
  EXPECT_EQ(U8(web_->state().calledNumber), "1390000");
  EXPECT_EQ(U8(web_->face().numberText), "1390000");
  EXPECT_EQ(Text("GetCallerID"), "1390000");
  EXPECT_EQ(U8(DialHistory()[0]), "1390000");
  EXPECT_NE(std::find(ServerTexts().begin(), ServerTexts().end(), "00032"), ServerTexts().end());
  EXPECT_EQ(Count("CallerIDChanged"), 1u);
  EXPECT_EQ(Count("TelePhoneRing"), 0u);
  // If the lines were pushed at T, seen is T+40, so a ring between T+100 and T+140 gives rung -
  // (seen - 40) of at most 140.
  const uint64_t seen = box_->clock()->NowMs();
  box_->Advance(100);
  ASSERT_EQ(Count("TelePhoneRing"), 1u);
  const uint64_t rung = box_->EventsNamed("TelePhoneRing")[0].timeMs;
  EXPECT_LE(rung - (seen - 40), 140u);
  // The ring indicator blinks every 500 ms.
  const uint32_t before = web_->face().ringColour;
  box_->Advance(500);
  EXPECT_NE(web_->face().ringColour, before);
  // Answered: the in-call buttons, the blinking stops.
  Push("00006");
  EXPECT_EQ(Count("AnswerConnected"), 1u);
  EXPECT_EQ(web_->face().ringColour, colour::kButtonFace);
  EXPECT_EQ(EnabledButtons(), (std::vector<std::string>{"DROP", "DTMF", "TRANSFER", "CONFERENCE", "HOLD"}));
  EXPECT_TRUE(web_->state().inConversation);
  // A whole second with the call answered covers two blink periods, so an unchanged colour means
  // the blink timer stopped.
  box_->Advance(1000);
  EXPECT_EQ(web_->face().ringColour, colour::kButtonFace);
  // On hook.
  Push("00002");
  EXPECT_EQ(Count("TelePhoneDrop"), 1u);
  EXPECT_EQ(web_->state().phoneStatus, 1);
  EXPECT_EQ(web_->state().callStep, 2);
  EXPECT_FALSE(web_->state().inConversation);
  // 801 is the extension the rig's factory gives the hosted control, so the idle number text falls
  // back to it.
  EXPECT_EQ(U8(web_->face().numberText), "Extension : 801");
  EXPECT_EQ(EnabledButtons(), (std::vector<std::string>{"SETIDLE", "LOGOUT", "DIAL"}));
}

// The end of the call arrives in the same push as the ring line, inside the 100 ms deferral; 300
// ms is well past the deferral, so the deferred ring must have been dropped rather than postponed.
TEST_F(Relay, NoRingAfterTheCallEndedWithinTheDeferral) {
  ConnectAndLogIn();
  ASSERT_TRUE(acd_->PushJoined({"00005", "00002"}));
  box_->Advance(300);
  EXPECT_EQ(Count("TelePhoneDrop"), 1u);
  EXPECT_EQ(Count("TelePhoneRing"), 0u);
}

// Each case releases the control and builds a fresh one, so no state carries over from the case
// before; a phone value of -9 means the case expects the status seen before the push.
TEST_F(Relay, LineStateTable) {
  struct Case {
    const char* name;
    int16_t oneButton;
    int16_t callStepBefore;
    std::string line;
    std::vector<std::string> events;
    int16_t phone;     // -9: unchanged
    int16_t callStep;  // after
    std::vector<int> on, off;
  };
  const std::vector<Case> cases = {
      {"7", 0, 0, "00007", {}, -9, 0, {btn::kTransferEnd, btn::kUnhold}, {}},
      {"9", 0, 0, "00009", {}, 4, 0, {btn::kConference}, {btn::kUnhold, btn::kTransferEnd}},
      {"10", 0, 0, "000010", {"TelePhoneHold"}, -9, 0, {}, {}},
      {"18 alone", 0, 0, "000018", {}, -9, 0, {btn::kConferenceEnd, btn::kTransferEnd, btn::kUnhold}, {}},
      {"18 one button", 1, 0, "000018", {}, -9, 0, {}, {btn::kConferenceEnd, btn::kTransferEnd, btn::kUnhold}},
      {"19", 0, 0, "000019", {}, 3, 0, {}, {btn::kConferenceEnd, btn::kTransferEnd}},
      {"20", 0, 0, "000020", {}, 3, 9, {btn::kDrop}, {}},
      {"4 after transfer", 0, 3, "00004", {"DialConnected"}, 3, 3, {btn::kDrop}, {}},
      {"4", 0, 1, "00004", {"DialConnected"}, 3, 9, {btn::kDrop}, {}},
      {"40", 0, 0, "000040", {"TransComplete"}, -9, 0, {}, {}},
      {"21", 0, 0, "000021", {}, -9, 0, {}, {}},
      {"33", 0, 0, "000033", {}, -9, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End();
    ASSERT_EQ(box_->Create(kProgId, &ctl_), S_OK);
    ConnectAndLogIn();
    // Every button starts disabled, so each button in the on list proves that the pushed line
    // enabled it.
    for (int i = 1; i <= kButtonCount; ++i) web_->toolbar().Enable(i, false);
    web_->state().oneButtonConference = c.oneButton;
    web_->state().callStep = c.callStepBefore;
    // Starting in conversation lets cases 9 and 40 show that their lines clear the flag.
    web_->state().inConversation = true;
    const int16_t phoneBefore = web_->state().phoneStatus;
    Push(c.line);
    std::vector<std::string> events = EventNames();
    std::erase(events, "RecordSuccessed");  // the recording client's replies
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(web_->state().phoneStatus, c.phone == -9 ? phoneBefore : c.phone);
    EXPECT_EQ(web_->state().callStep, c.callStep);
    for (int b : c.on) EXPECT_TRUE(web_->toolbar().Enabled(b)) << b;
    for (int b : c.off) EXPECT_FALSE(web_->toolbar().Enabled(b)) << b;
    // Line state 18 with the one-button conference ends it at the server.
    if (c.oneButton != 0) {
      // Codes holds only the lines sent after the push, since ConnectAndLogIn cleared the record,
      // so the server must receive exactly this one line.
      EXPECT_EQ(Codes(), (std::vector<std::string>{"00091"}));
    }
    if (std::string(c.name) == "9" || std::string(c.name) == "40") {
      EXPECT_FALSE(web_->state().inConversation);
    }
  }
}

TEST_F(Relay, CallerCalledAndDtmf) {
  ConnectAndLogIn();
  Push("00011390000");
  Push("00038005");
  // The called party lands in the caller-number member; GetCalledID waits for line state 4.
  EXPECT_EQ(Text("GetCallerID"), "8005");
  EXPECT_EQ(Text("GetCalledID"), "");
  Push("00004");
  EXPECT_EQ(Text("GetCalledID"), "8005");
  // DTMF: appended, and a buffer past 100 characters starts again.
  Push("000712");
  EXPECT_EQ(U8(web_->state().dtmfBuffer), "12");
  // The hosted control tells one digit at a time.
  EXPECT_EQ(Count("DtmfReceived"), 2u);
  // With 101 characters already held, the next digit replaces the buffer rather than extending it,
  // leaving just "3".
  web_->state().dtmfBuffer = std::u16string(101, u'9');
  Push("00073");
  EXPECT_EQ(U8(web_->state().dtmfBuffer), "3");
}

TEST_F(Relay, QueueDisplayBlinksAndBeeps) {
  ConnectAndLogIn();
  // The same checks run once with beeps on and once with them off, and the host's sound record is
  // cleared before each round.
  for (int16_t flag : {1, 0}) {
    SCOPED_TRACE(flag);
    Put("BeepFlag", I(flag));
    box_->host().Clear();
    Push("00133");
    EXPECT_EQ(U8(web_->face().timeText), " 3 位客户在排队等候");
    auto timers = web_->RunningTimers();
    EXPECT_EQ(std::count(timers.begin(), timers.end(), "Timer1"), 0);
    std::vector<uint32_t> colours;
    // 21 ticks of 500 ms span 10.5 s; a beep on the first tick and then every 19 ticks gives two
    // beeps, at tick 0 and tick 19.
    for (int tick = 0; tick < 21; ++tick) {
      box_->Advance(500);
      colours.push_back(web_->face().timeColour);
    }
    EXPECT_EQ(colours[0], colour::kLightGreen);
    EXPECT_EQ(colours[1], colour::kRed);
    EXPECT_EQ(colours[2], colour::kLightGreen);
    // A beep on the first tick, then every 19 ticks.
    EXPECT_EQ(box_->host().Sounds().size(), flag == 1 ? 2u : 0u);
    Push("00130");
    // A queue of zero resets the beep counter at once, but the queue text stays until the next
    // clock tick.
    EXPECT_EQ(web_->state().queueBeepTick, 0);
    EXPECT_EQ(U8(web_->face().timeText), " 3 位客户在排队等候");
    box_->Advance(1000);
    // After a second the clock owns the box again; it starts with 2011 because the rig fixes the
    // local time.
    EXPECT_EQ(U8(web_->face().timeText).substr(0, 4), "2011");
    EXPECT_EQ(web_->face().timeColour, colour::kGreen);
  }
  // A negative count is shown as it comes, with no check on its range.
  Push("0013-2");
  EXPECT_EQ(U8(web_->face().timeText), "-2 位客户在排队等候");
}

TEST_F(Relay, SoftPhoneEventsAndTheStatusBox) {
  // A keep-alive every second keeps the hosted control from flagging the server as silent.
  acd_->SetKeepAlive(1000);  // the server is not silent
  ConnectAndLogIn();
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  web_->OnHostedEvent(tapi::ev::kSoftPhoneUnregisted, none);
  EXPECT_EQ(web_->face().statusBack, colour::kRed);
  web_->OnHostedEvent(tapi::ev::kSoftPhoneRegisted, none);
  // A registration after an unregistration does not restore the colour by itself; only the
  // server-error watch does.
  EXPECT_EQ(web_->face().statusBack, colour::kRed);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"SoftPhoneUnregisted", "SoftPhoneRegisted"}));
  // The server-error watch asks every 20 s: no error, white again.
  box_->Advance(20000);
  EXPECT_EQ(web_->face().statusBack, colour::kWhite);
  // A silent server is flagged by the hosted control: red at the next look.
  acd_->SetKeepAlive(0);
  // With keep-alives stopped, the hosted control flags the server, and the next 20 s look turns
  // the box red.
  box_->Advance(20000);
  EXPECT_EQ(web_->face().statusBack, colour::kRed);
}

TEST_F(Relay, PassedOnEvents) {
  ConnectAndLogIn();
  acd_->SetIvrNodes({"main.flw;转人工;12", "b.flw;two;2"});
  Put("ACDServer", S("127.0.0.1"));
  // This push gets 100 ms instead of the usual 30 ms.
  Push("2010", 100);
  EXPECT_TRUE(web_->state().ivrNodesKnown);
  EXPECT_EQ(U8(web_->state().ivrCfgName), "main.flw");
  EXPECT_EQ(web_->state().ivrNodeId, 12);
  const auto nodes = box_->EventsNamed("IVRAllowReturnNodeInfoChanged");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].args.at(0).Get().iVal, 2);
  Push("3001-1,8009");
  const auto failed = box_->EventsNamed("ConfMemberAddFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].args.at(0).Utf8(), "8009");
  EXPECT_EQ(Text("GetLastErrorInfo"), "组建会议时失败");
  Push("3012a;b");
  const auto mm = box_->EventsNamed("MultimediaMsgArrival");
  ASSERT_EQ(mm.size(), 1u);
  EXPECT_EQ(mm[0].args.at(0).Get().iVal, 2);
  EXPECT_EQ(mm[0].args.at(1).Utf8(), "a;b");
  Push("2020150");
  ASSERT_EQ(Count("ParkCallSuccessed"), 1u);
  EXPECT_EQ(box_->EventsNamed("ParkCallSuccessed")[0].args.at(0).Get().iVal, 150);
  Push("0050");
  EXPECT_EQ(Count("PhoneLockTimeout"), 1u);
}

}  // namespace
}  // namespace qxweb::testing
