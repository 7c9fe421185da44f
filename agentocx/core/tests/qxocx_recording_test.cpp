// The recording links: the call identifier, the reports to the standalone recording client and
// to the integrated recording server, and their replies.
#include <gtest/gtest.h>

#include <chrono>

#include "qxocx_rig.h"

namespace qxocx::testing {
namespace {

using RecordingTest = QxocxRig;

std::vector<std::string> Codes(const std::vector<std::string>& texts, size_t width) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(t.substr(0, width));
  return out;
}

TEST_F(RecordingTest, StandaloneClientHearsTheStartAndEndOfACall) {
  ASSERT_TRUE(Connect());
  Put("AgentName", S("10012345678901234567"));
  Put("AgentGroup", S("3"));
  box_->Advance(20);
  Push("00013900");
  recClient_->ClearLines();
  // Hung up without a call: nothing.
  Push("00002");
  EXPECT_TRUE(recClient_->Lines().empty());
  SetLocalTimeForTests(LocalDateTime{2011, 8, 12, 14, 5, 9});
  Push("00006");
  EXPECT_EQ(Text("GetAppID"), "201108121405090801");
  Push("00004");
  Push("00002");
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

TEST_F(RecordingTest, IntegratedServerGetsEveryConnectedStateOnAFreshConnection) {
  recServer_ =
      std::make_unique<acdpeers::RecordingServer>(acdpeers::RecordingServer::Options{"127.0.0.1", 4321});
  ASSERT_TRUE(recServer_->Start());
  ASSERT_EQ(Short("SetRecAgentMode", {S("127.0.0.1"), I(1)}), 1);
  ASSERT_TRUE(Connect());
  EXPECT_TRUE(recClient_->Lines().empty());
  Put("AgentName", S("1001"));
  Put("AgentGroup", S("3"));
  EXPECT_EQ(Short("SetAgentState", {I(1)}), 1);
  Push("00006");
  const std::string appId = Text("AppID");
  Push("00006");
  Push("00004");
  EXPECT_EQ(Text("AppID"), appId);
  EXPECT_EQ(Short("SetAgentState", {I(0)}), 1);
  box_->Advance(20);
  const auto& lines = recServer_->Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(recServer_->Texts(),
            (std::vector<std::string>{"01100801,1001,3", "10000801,1001,3," + appId + ",0",
                                      "10000801,1001,3," + appId + ",0", "10000801,1001,3," + appId + ",1",
                                      "01101801"}));
  EXPECT_NE(lines[1].connection, lines[2].connection);
  EXPECT_NE(lines[2].connection, lines[3].connection);
  // The server's replies "010" + identifier were taken, one per report.
  const auto confirmed = box_->EventsNamed("RecordSuccessed");
  ASSERT_EQ(confirmed.size(), 3u);
  EXPECT_EQ(confirmed[0].args.at(0).Utf8(), appId);
}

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
    Put("AppID", S(""));
    Push("00006");
    box_->Advance(100);
    const auto events = box_->EventsNamed("RecordSuccessed");
    ASSERT_EQ(events.size(), c.events);
    for (const auto& e : events) EXPECT_EQ(e.args.at(0).Utf8(), Text("AppID"));
    Push("00002");
  }
}

TEST_F(RecordingTest, SetAppIdTrimsPadsAndWritesBack) {
  struct Case {
    std::string given;
    int16_t result;
    std::string written;
    std::string appId;
  };
  const Case cases[] = {
      {" 12345 ", 1, "12345", "000000000000012345"},
      {"a12345", 0, "a12345", "000000000000012345"},
      {"12345678901234567890", 1, "123456789012345678", "123456789012345678"},
      {"", 0, "", "123456789012345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    com::Variant id = S(c.given);
    com::Variant result;
    ASSERT_EQ(box_->Invoke(ctl_.Get(), "SetAppID", {ui::TestContainer::Ref(id)}, &result), S_OK);
    EXPECT_EQ(result.Get().iVal, c.result);
    EXPECT_EQ(id.Utf8(), c.written);
    EXPECT_EQ(Text("GetAppID"), c.appId);
  }
  // A set identifier stays through the call's connected states.
  ASSERT_TRUE(Connect());
  Push("00005");
  Push("00006");
  EXPECT_EQ(recClient_->Texts().back(), "001801,,0,,123456789012345678");
}

TEST_F(RecordingTest, ModeSwitch) {
  EXPECT_EQ(Short("SetRecAgentMode", {S(""), I(1)}), 0);
  EXPECT_EQ(Short("SetRecAgentModeEx", {S("127.0.0.1"), I(0), com::Variant(int32_t{5555})}), 1);
  // Still standalone: the call goes to the client.
  ASSERT_TRUE(Connect());
  Push("00006");
  EXPECT_EQ(Codes(recClient_->Texts(), 3), (std::vector<std::string>{"001"}));
}

TEST_F(RecordingTest, AReportWithNobodyListeningIsDroppedInBoundedTime) {
  recClient_->Stop();
  ASSERT_TRUE(Connect());
  const auto wallStart = std::chrono::steady_clock::now();
  const uint64_t start = box_->clock()->NowMs();
  Push("00006");
  EXPECT_LE(box_->clock()->NowMs() - start, 5100u);
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(10));
  EXPECT_EQ(Count("lineStateChanged"), 1u);
  // It comes back: the next report reconnects.
  ASSERT_TRUE(recClient_->Start());
  Push("00002");
  Push("00004");
  EXPECT_EQ(Codes(recClient_->Texts(), 3), (std::vector<std::string>{"003", "002"}));
}

}  // namespace
}  // namespace qxocx::testing
