// The recording links: the call identifier, the reports to the standalone recording client and
// to the integrated recording server, and their replies.
#include <gtest/gtest.h>

#include <chrono>

#include "qxocx_rig.h"

namespace qxocx::testing {
namespace {

using RecordingTest = QxocxRig;

// Keeps the first `width` characters of each text, so reports can be compared by their code alone;
// a shorter text stays whole because substr clamps. For example, "001801,1001" with width 3 gives
// "001".
std::vector<std::string> Codes(const std::vector<std::string>& texts, size_t width) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(t.substr(0, width));
  return out;
}

TEST_F(RecordingTest, StandaloneClientHearsTheStartAndEndOfACall) {
  ASSERT_TRUE(Connect());
  // Twenty characters, so the reports below show the cut to fifteen.
  Put("AgentName", S("10012345678901234567"));
  Put("AgentGroup", S("3"));
  box_->Advance(20);
  // The caller "3900" set here is the fourth field of the start report below.
  Push("00013900");
  // Clears the greeting the client heard at connect, so only the call's reports are checked.
  recClient_->ClearLines();
  // Hung up without a call: nothing.
  Push("00002");
  EXPECT_TRUE(recClient_->Lines().empty());
  // A fixed local time makes the identifier predictable: the 14 date-time digits 20110812140509
  // followed by 0801, 18 characters in all.
  SetLocalTimeForTests(LocalDateTime{2011, 8, 12, 14, 5, 9});
  Push("00006");
  EXPECT_EQ(Text("GetAppID"), "201108121405090801");
  Push("00004");
  Push("00002");
  // The hang-up "00002" after a connected call empties the identifier.
  EXPECT_EQ(Text("AppID"), "");
  // The agent number is cut to 15 characters.
  EXPECT_EQ(recClient_->Texts(), (std::vector<std::string>{"001801,100123456789012,3,3900,201108121405090801",
                                                           "003801,100123456789012,3"}));
  EXPECT_FALSE(self_->RecordingStarted());
  // The end of the control says goodbye.
  recClient_->ClearLines();
  End();
  box_->Advance(20);
  EXPECT_EQ(recClient_->Texts(), (std::vector<std::string>{"005801,100123456789012"}));
}

// The integrated recording server listens on 4321 for the reports of this test.
TEST_F(RecordingTest, IntegratedServerGetsEveryConnectedStateOnAFreshConnection) {
  recServer_ =
      std::make_unique<acdpeers::RecordingServer>(acdpeers::RecordingServer::Options{"127.0.0.1", 4321});
  ASSERT_TRUE(recServer_->Start());
  // An address with mode 1 switches to the integrated server, which is why the standalone client
  // hears nothing on connect.
  ASSERT_EQ(Short("SetRecAgentMode", {S("127.0.0.1"), I(1)}), 1);
  ASSERT_TRUE(Connect());
  EXPECT_TRUE(recClient_->Lines().empty());
  Put("AgentName", S("1001"));
  Put("AgentGroup", S("3"));
  EXPECT_EQ(Short("SetAgentState", {I(1)}), 1);
  Push("00006");
  const std::string appId = Text("AppID");
  // A second connected state in the same call keeps the identifier; the assertion on the next
  // lines checks it.
  Push("00006");
  Push("00004");
  EXPECT_EQ(Text("AppID"), appId);
  EXPECT_EQ(Short("SetAgentState", {I(0)}), 1);
  box_->Advance(20);
  const auto& lines = recServer_->Lines();
  // Five lines: sign-in on state 1, three connected-state reports ending ",0", ",0", ",1" (the
  // last after "00004"), and sign-out on state 0.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(recServer_->Texts(),
            (std::vector<std::string>{"01100801,1001,3", "10000801,1001,3," + appId + ",0",
                                      "10000801,1001,3," + appId + ",0", "10000801,1001,3," + appId + ",1",
                                      "01101801"}));
  // Each report arrives on a connection of its own.
  EXPECT_NE(lines[1].connection, lines[2].connection);
  EXPECT_NE(lines[2].connection, lines[3].connection);
  // The server's replies "010" + identifier were taken, one per report.
  const auto confirmed = box_->EventsNamed("RecordSuccessed");
  ASSERT_EQ(confirmed.size(), 3u);
  EXPECT_EQ(confirmed[0].args.at(0).Utf8(), appId);
}

// Each case gives the number of confirmations expected from a reply style; only the integrated
// server has a wrong-prefix case.
TEST_F(RecordingTest, RepliesAreTakenWholeOnlyAtTheirSize) {
  struct Case {
    bool integrated;
    acdpeers::ReplyStyle style;
    size_t events;
  };
  using acdpeers::ReplyStyle;
  const Case cases[] = {
      {false, ReplyStyle::kExact, 1},      {false, ReplyStyle::kShort, 0}, {false, ReplyStyle::kDouble, 2},
      {false, ReplyStyle::kSplit, 1},      {true, ReplyStyle::kExact, 1},  {true, ReplyStyle::kShort, 0},
      {true, ReplyStyle::kWrongPrefix, 0}, {true, ReplyStyle::kSplit, 1},  {true, ReplyStyle::kDouble, 2},
  };
  recServer_ =
      std::make_unique<acdpeers::RecordingServer>(acdpeers::RecordingServer::Options{"127.0.0.1", 4321});
  ASSERT_TRUE(recServer_->Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.integrated) + "/" + std::to_string(static_cast<int>(c.style)));
    ASSERT_EQ(Short("SetRecAgentMode", {S(c.integrated ? "127.0.0.1" : ""), I(c.integrated ? 1 : 0)}), 1);
    ASSERT_TRUE(Connect());
    (c.integrated ? static_cast<acdpeers::RecordingPeer&>(*recServer_) : *recClient_).SetReply(c.style);
    box_->ClearEvents();
    // An empty identifier before each call makes the control make a new one, which the
    // confirmations must name.
    Put("AppID", S(""));
    Push("00006");
    box_->Advance(100);
    const auto events = box_->EventsNamed("RecordSuccessed");
    ASSERT_EQ(events.size(), c.events);
    for (const auto& e : events) EXPECT_EQ(e.args.at(0).Utf8(), Text("AppID"));
    // Ends the call so the next case starts clean.
    Push("00002");
  }
}

TEST_F(RecordingTest, OnlyWholeRecordsOfTheirFormConfirmARecording) {
  const std::string id = "201108121405090801";
  struct Case {
    bool integrated;
    std::vector<std::string> pieces;  // each an arrival of its own
    size_t confirmed;
  };
  const Case cases[] = {
      {false, {id}, 1},
      {false, {id.substr(0, 17)}, 0},
      {false, {id + "0"}, 0},
      {false, {id + "01"}, 0},
      {false, {"010" + id}, 0},  // the integrated server's form
      {false, {id + id}, 2},
      {false, {id.substr(0, 5), id.substr(5, 6), id.substr(11)}, 1},
      {true, {"010" + id}, 1},
      {true, {"010" + id.substr(0, 17)}, 0},
      {true, {"010" + id + "0"}, 0},
      {true, {"010" + id + "010" + id}, 2},
      {true, {"01", "0" + id.substr(0, 9), id.substr(9)}, 1},
      {true, {"011" + id, "010" + id}, 0},  // a wrong record spoils the reply
      {true, {id + "010"}, 0},
      // Garbled replies cut into records: only the identifier asked for confirms.
      {false, {id + "01", "2345678901234567"}, 1},
      {true, {"010" + id + "01", "0" + std::string(18, '7')}, 1},
      {false, {std::string(18, '9')}, 0},
      {true, {"010" + std::string(18, '9')}, 0},
  };
  // Fake peers stand in for the standalone client on 9999 and the integrated server on 4321; the
  // test writes their replies by hand.
  ui::FakeNetwork* net = box_->network();
  net->ListenPeer("127.0.0.1", 9999);
  net->ListenPeer("127.0.0.1", 4321);
  for (const Case& c : cases) {
    std::string trace = c.integrated ? "integrated:" : "standalone:";
    for (const auto& p : c.pieces) trace += " " + p;
    SCOPED_TRACE(trace);
    ASSERT_EQ(Short("SetRecAgentMode", {S(c.integrated ? "127.0.0.1" : ""), I(c.integrated ? 1 : 0)}), 1);
    ASSERT_TRUE(Connect());
    Put("AppID", S(id));
    box_->ClearEvents();
    Push("00006");
    // The last accepted connection is the one the report for "00006" just opened.
    const auto peers = net->Accepted("127.0.0.1", c.integrated ? 4321 : 9999);
    ASSERT_FALSE(peers.empty());
    for (const std::string& piece : c.pieces) {
      peers.back()->SendSeparately(piece);
      // Advancing between pieces makes each piece a separate arrival, so records cut across
      // arrivals are tested.
      box_->Advance(10);
    }
    const auto events = box_->EventsNamed("RecordSuccessed");
    EXPECT_EQ(events.size(), c.confirmed);
    for (const auto& e : events) EXPECT_EQ(e.args.at(0).Utf8(), id);
    Push("00002");
  }
}

TEST_F(RecordingTest, APagesLineBreaksLeaveEveryLinkWithItsOwnLines) {
  recServer_ =
      std::make_unique<acdpeers::RecordingServer>(acdpeers::RecordingServer::Options{"127.0.0.1", 4321});
  ASSERT_TRUE(recServer_->Start());
  struct Heard {
    std::vector<std::string> acd, client, server;
  };
  // A call in either recording mode with the page's texts; what every link heard.
  auto run = [&](const std::string& extension, const std::string& agent, const std::string& appId) {
    acd_->ClearLines();
    recClient_->ClearLines();
    recServer_->ClearLines();
    // End() at the close of a run releases the control, so the second run makes a new one.
    if (!ctl_) {
      EXPECT_EQ(box_->Create(kProgId, &ctl_), S_OK);
    }
    Configure(extension);
    EXPECT_EQ(Short("Connect"), 1);
    Put("AgentName", S(agent));
    Put("AppID", S(appId));
    Push("00006");
    Push("00002");
    EXPECT_EQ(Short("SetRecAgentMode", {S("127.0.0.1"), I(1)}), 1);
    EXPECT_EQ(Short("Connect"), 1);
    EXPECT_EQ(Short("SetAgentState", {I(1)}), 1);
    Put("AppID", S(appId));
    Push("00006");
    End();
    box_->Advance(20);
    return Heard{acd_->Texts(), recClient_->Texts(), recServer_->Texts()};
  };
  // The same texts with blanks and with CR or LF: if a break split a report into lines, the two
  // runs would differ and "005999,forged" would appear as a line of its own.
  const Heard blanks = run("801  005999,forged", "1001 0059", "12 005");
  const Heard breaks = run("801\r\n005999,forged", "1001\n0059", "12\r005");
  EXPECT_EQ(breaks.acd, blanks.acd);
  EXPECT_EQ(breaks.client, blanks.client);
  EXPECT_EQ(breaks.server, blanks.server);
  // The client heard exactly the greeting, the start and the end, and nothing forged.
  EXPECT_EQ(Codes(blanks.client, 3), (std::vector<std::string>{"004", "001", "003"}));
  EXPECT_EQ(Codes(blanks.server, 5), (std::vector<std::string>{"01100", "10000", "01101"}));
}

TEST_F(RecordingTest, SetAppIdTrimsPadsAndWritesBack) {
  struct Case {
    std::string given;
    int16_t result;
    std::string written;
    std::string appId;
  };
  // A valid value is trimmed, left-padded with zeros to 18 digits or cut to its first 18; a
  // refused value returns 0 and leaves the previous identifier in place.
  const Case cases[] = {
      {" 12345 ", 1, "12345", "000000000000012345"},
      {"a12345", 0, "a12345", "000000000000012345"},
      {"12345678901234567890", 1, "123456789012345678", "123456789012345678"},
      {"", 0, "", "123456789012345678"},
      // Digits only: a sign, a point or an exponent would go into the lines as they are.
      {"1e5", 0, "1e5", "123456789012345678"},
      {"-5", 0, "-5", "123456789012345678"},
      {" 1.5", 0, "1.5", "123456789012345678"},
      {"+7", 0, "+7", "123456789012345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    com::Variant id = S(c.given);
    com::Variant result;
    // Passed by reference so the trimmed or cut text is written back into `id`.
    ASSERT_EQ(box_->Invoke(ctl_.Get(), "SetAppID", {ui::TestContainer::Ref(id)}, &result), S_OK);
    EXPECT_EQ(result.Get().iVal, c.result);
    EXPECT_EQ(id.Utf8(), c.written);
    EXPECT_EQ(Text("GetAppID"), c.appId);
  }
  // A set identifier stays through the call's connected states.
  ASSERT_TRUE(Connect());
  Push("00005");
  Push("00006");
  // Name, group and caller were never set, hence the empty fields and the group 0 around the
  // identifier set above.
  EXPECT_EQ(recClient_->Texts().back(), "001801,,0,,123456789012345678");
}

TEST_F(RecordingTest, ModeSwitch) {
  // Integrated mode with an empty address is refused.
  EXPECT_EQ(Short("SetRecAgentMode", {S(""), I(1)}), 0);
  // Mode 0 with an address and a port is accepted but stays standalone.
  EXPECT_EQ(Short("SetRecAgentModeEx", {S("127.0.0.1"), I(0), com::Variant(int32_t{5555})}), 1);
  // Still standalone: the call goes to the client.
  ASSERT_TRUE(Connect());
  Push("00006");
  EXPECT_EQ(Codes(recClient_->Texts(), 3), (std::vector<std::string>{"001"}));
}

// With the client stopped, the report must fail without holding the control long.
TEST_F(RecordingTest, AReportWithNobodyListeningIsDroppedInBoundedTime) {
  recClient_->Stop();
  ASSERT_TRUE(Connect());
  const auto wallStart = std::chrono::steady_clock::now();
  const uint64_t start = box_->clock()->NowMs();
  Push("00006");
  // At most about five seconds of virtual time pass while the report is tried and dropped.
  EXPECT_LE(box_->clock()->NowMs() - start, 5100u);
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(10));
  // The line event still fires although the report was dropped.
  EXPECT_EQ(Count("lineStateChanged"), 1u);
  // It comes back: the next report reconnects.
  ASSERT_TRUE(recClient_->Start());
  Push("00002");
  Push("00004");
  // Once the client is back, the end and the next state are reported on a new connection; nothing
  // of the dropped start is resent.
  EXPECT_EQ(Codes(recClient_->Texts(), 3), (std::vector<std::string>{"003", "002"}));
}

}  // namespace
}  // namespace qxocx::testing
