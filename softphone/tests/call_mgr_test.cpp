// The VoIP manager: host requests become line events, refused by the line's state; the display
// text; the start results of the SIP stack.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AAssert.h"
#include "CantivoMgr.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "softphone_fakes.h"
#include "temp_registry.h"

namespace {

using sptest::OpLog;

// With the default port0 of 0 the stack's start succeeds, as ResultsOfTheStacksStart shows; a port
// already bound by another socket makes Init give -3 instead.
SipServerSettings Loopback(uint16_t port0 = 0) {
  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = port0;
  s.port1 = 0;
  return s;
}

class CallMgrTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the clock, registry, data root and media fake exist
  // before mgr_ and are destroyed after it. The line comes from MakeLine(false) rather than Init,
  // so no SIP socket is opened here.
  CallMgrTest() : media_(log_), mgr_(Loopback()) { line_ = mgr_.MakeLine(false); }
  // The manager's release waits for the line on this clock.
  ~CallMgrTest() override = default;

  // The events the manager queued, as "code" or "code:digits:local".
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    CLineEvt* e = nullptr;
    // A timeout of 0 drains the queue without blocking: WaitEvent gives 0 while an event is
    // waiting, and the loop ends at the first non-zero result.
    while (line_->WaitEvent(&e, 0) == 0) {
      std::string text = std::to_string(e->code);
      if (const auto* d = dynamic_cast<const CLineDigitEvt*>(e)) {
        text += ":" + std::string(d->digits, strnlen(d->digits, sizeof d->digits)) + ":" +
                std::to_string(d->bLocal);
      }
      out.push_back(text);
    }
    return out;
  }

  platform::win::VirtualClock clock_{1000000, true};
  platform::win::ScopedClock scoped_{&clock_};
  vxtest::TempRegistry registry_;
  sptest::TempDataRoot root_;
  OpLog log_;
  sptest::FakeSoftphoneMedia media_;
  CSIPCallMgr mgr_;
  CSipLine* line_;
};

TEST_F(CallMgrTest, MakeCallOnlyWhenIdleAndAnswerOnlyWhenRinging) {
  // Walks the states by integer from ST_INIT to ST_RINGING, so it depends on those values being
  // contiguous.
  for (int32_t state = CSipLine::ST_INIT; state <= CSipLine::ST_RINGING; ++state) {
    SCOPED_TRACE(CSipLine::StateName(state));
    // A fresh capture for each state, so Contains only sees the messages of that state.
    platform::win::DebugOutputCapture debug;
    line_->ForceState(state, true);
    const std::string name = CSipLine::StateName(state);
    if (state == CSipLine::ST_IDLE) {
      EXPECT_EQ(mgr_.MakeCall("1000@127.0.0.2"), 0);
      EXPECT_EQ(Queued(), (std::vector<std::string>{"0", "6:1000@127.0.0.2#:1"}));
    } else {
      EXPECT_EQ(mgr_.MakeCall("1000"), E_FAIL);
      EXPECT_TRUE(
          debug.Contains("ERROR! MakeCall failed because my line state is not IDLE(state=" + name + ")."));
    }
    if (state == CSipLine::ST_RINGING) {
      EXPECT_EQ(mgr_.Answer(0), 0);
      EXPECT_EQ(Queued(), std::vector<std::string>{"0"});
    } else {
      EXPECT_EQ(mgr_.Answer(0), E_FAIL);
      EXPECT_TRUE(debug.Contains(
          "ERROR! AnswerCall failed because there is no any call in my line(state=" + name + ")."));
    }
    // Drop is taken in every state.
    EXPECT_EQ(mgr_.Drop(0), 0);
    // Every pass drains the queue, so each state starts with no events left over from the one
    // before.
    EXPECT_EQ(Queued(), std::vector<std::string>{"1"});
  }
}

TEST_F(CallMgrTest, NumbersAndDigitsFitTheDigitField) {
  line_->ForceState(CSipLine::ST_IDLE, true);
  // 62 characters plus the appended '#' make 63 and are queued. With 63 characters the '#' would
  // make 64, so the call is refused and nothing is queued.
  EXPECT_EQ(mgr_.MakeCall(std::string(62, '1').c_str()), 0);
  EXPECT_EQ(Queued(), (std::vector<std::string>{"0", "6:" + std::string(62, '1') + "#:1"}));
  EXPECT_EQ(mgr_.MakeCall(std::string(63, '1').c_str()), E_FAIL);
  EXPECT_EQ(Queued(), std::vector<std::string>{});

  // Exactly `count` characters, never past the text's end or the field.
  EXPECT_EQ(mgr_.SendDigits("123456", 3), 0);
  // A count of 40 on "12" stops at the end of the text, and 100 nines are cut to the field's 63.
  // The expected events show both limits.
  EXPECT_EQ(mgr_.SendDigits("12", 40), 0);
  const std::string many(100, '9');
  EXPECT_EQ(mgr_.SendDigits(many.c_str(), 100), 0);
  EXPECT_EQ(Queued(), (std::vector<std::string>{"6:123:1", "6:12:1", "6:" + std::string(63, '9') + ":1"}));
}

TEST_F(CallMgrTest, DisplayTextSplitsAtTheFirstAt) {
  // The text is split at the first '@' only: the user is "2001" and the display is "Front Desk@x".
  // Text with no '@' replaces only the user and leaves the display as it was.
  EXPECT_EQ(mgr_.SetDisplayName("2001@Front Desk@x"), 0);
  EXPECT_EQ(line_->GetUserName(), "2001");
  EXPECT_EQ(line_->GetDisplayName(), "Front Desk@x");
  EXPECT_EQ(mgr_.GetDisplayName(), "2001@Front Desk@x");
  EXPECT_EQ(mgr_.SetDisplayName("VexaWeb"), 0);
  EXPECT_EQ(line_->GetUserName(), "VexaWeb");
  EXPECT_EQ(line_->GetDisplayName(), "Front Desk@x");  // unchanged
  EXPECT_EQ(mgr_.GetDisplayName(), "VexaWeb");
}

TEST_F(CallMgrTest, SettingsAndPlayers) {
  int32_t mute = -1;
  mgr_.GetMute(&mute);
  EXPECT_EQ(mute, 0);
  mgr_.SetMute(1);
  mgr_.GetMute(&mute);
  EXPECT_EQ(mute, 1);
  EXPECT_TRUE(mgr_.IsMuted());
  EXPECT_EQ(mgr_.Ring(1), 0);
  EXPECT_EQ(mgr_.PlayTone(4, 3), 0);
  EXPECT_EQ(mgr_.StopPlayers(), 0);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"Ring(1)", "PlayTone(4,3)", "StopPlayers"}));
}

// A global, because the notifier is a plain function pointer with no context argument.
std::vector<sCantivoNotify> g_seen;
int32_t Record(sCantivoNotify* n) {
  g_seen.push_back(*n);
  return 0;
}

TEST_F(CallMgrTest, HandleEventReachesTheHostOnlyThroughANotifierWithACallback) {
  g_seen.clear();
  const int32_t payload[12] = {4, 0, 7};
  // Dropped, because no notifier is set. The call after ClearNotifier is dropped too, so exactly
  // one notification is recorded.
  mgr_.HandleEvent(payload);  // no notifier yet
  CCantivoMgr::GetInstance()->SetNotifier(Record);
  mgr_.HandleEvent(payload);
  CCantivoMgr::GetInstance()->ClearNotifier();
  mgr_.HandleEvent(payload);
  // Destroys the singleton so the notifier does not carry over into later tests.
  CCantivoMgr::DestroyInstance();
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].code, 0);
  EXPECT_EQ(g_seen[0].payload[0], 4);
  EXPECT_EQ(g_seen[0].payload[2], 7);
}

TEST(CallMgrInit, ResultsOfTheStacksStart) {
  vxtest::TempRegistry registry;
  sptest::TempDataRoot root;
  OpLog log;
  sptest::FakeSoftphoneMedia media(log);
  platform::win::DebugOutputCapture debug;
  vexa::AssertCapture asserts;
  // A port that is taken: -3.
  const int taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  {
    // Scoped so the busy manager is destroyed before the taken socket is closed.
    CSIPCallMgr busy(Loopback(ntohs(a.sin_port)));
    EXPECT_EQ(busy.Init(), -3);
    EXPECT_EQ(busy.Line(), nullptr);
    EXPECT_TRUE(debug.Contains("Err in SIPLib! Open sock error when init CSipCallManager!"));
  }
  close(taken);
  // A free port: the line runs; a second start of the same stack: -1.
  CSIPCallMgr mgr(Loopback());
  EXPECT_EQ(mgr.Init(), 0);
  ASSERT_NE(mgr.Line(), nullptr);
  EXPECT_EQ(mgr.Init(), -1);
  EXPECT_TRUE(debug.Contains("Err in SIPLib! CSipCallManager inited twice!"));
  // Exactly one assertion is counted over the whole test.
  EXPECT_EQ(asserts.Asserts(), 1u);
}

}  // namespace
