/*
 * Tests the retransmission timers a call arms for its requests, driving them with a virtual clock
 * so each resend and expiry can be checked at exact virtual times. A recording host stands in for
 * the call's host. Every send and posted event, and, through the recording call, every line event,
 * goes into one mutex-guarded log stamped with milliseconds since the host's start. Step advances
 * the virtual clock, then waits on a zero-delay sentinel timer before the log is read. Each case
 * resets the host's start and clears the log before arming, and cancels the call's timers
 * afterwards.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ATimer.h"
#include "SipCall.h"
#include "SipProfile.h"
#include "SipReTransTimer.h"
#include "SipScan.h"
#include "platform/win/clock.h"

namespace {

using platform::win::VirtualClock;

// Polls against the real steady clock, not the virtual one, and gives up after 10 s of wall time,
// so a stalled timer thread fails the assertion instead of hanging the test.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Builds a CAString by assignment from a C string, the form the timer setup calls take for message
// text.
CAString Text(const char* t) {
  CAString s;
  s = t;
  return s;
}

// One log entry; addr and port stay zero for events and line notifications, which carry no
// destination.
struct Record {
  uint64_t atMs;  // virtual time since the test's start
  std::string what;
  uint32_t addr = 0;
  uint16_t port = 0;
};

// Records what the timers send and post, with the virtual time.
struct RecordingHost : ISipCallHost {
  explicit RecordingHost(VirtualClock& c, uint64_t t0) : clock(c), start(t0) {}
  VirtualClock& clock;
  uint64_t start;
  // Starts at the timer class's own interval, so only a test that lowers it changes the REGISTER
  // wait.
  uint32_t registerResendMs = CSipReTransTimer::kIntervalMs;
  std::mutex mu;
  std::vector<Record> log;
  CACritiSec stackLock;

  void Add(Record r) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(std::move(r));
  }
  std::vector<Record> Log() {
    std::lock_guard<std::mutex> g(mu);
    return log;
  }
  // Virtual milliseconds since start; tests reset start before arming, so logged times count from
  // the arming.
  uint64_t Now() { return clock.NowMs() - start; }

  void NewCallId(CAString& out) override { out = "c1"; }
  void NewTag(CAString& out) override { out = "t1"; }
  void NewBranch(CAString& out) override { out = "b1"; }
  uint32_t GetLocalAddrFor(uint32_t) override { return inet_addr("192.0.2.1"); }
  // Logs the exact len bytes of the message with the destination's address and host-order port,
  // and reports the whole length as sent.
  int32_t SendForCall(CSipCall*, const char* text, int32_t len, const sockaddr_in& dest) override {
    Add({Now(), "send " + std::string(text, static_cast<size_t>(len)), dest.sin_addr.s_addr,
         ntohs(dest.sin_port)});
    return len;
  }
  void CloseCallTransport(CSipCall*) override {}
  void FreeCall(CSipCall*) override {}
  bool GetStdRouteSet() override { return false; }
  CACritiSec& StackLock() override { return stackLock; }
  bool TakePacketLoss() override { return false; }
  uint32_t RegisterResendMs() override { return registerResendMs; }
  // Takes ownership of each event: its code and whether it names a call are logged, then it is
  // deleted.
  void PostEvent(CSipEvt* evt) override {
    Add({Now(), "event " + std::to_string(evt->m_EvtCode) + (evt->m_pCall != nullptr ? " call" : " none")});
    delete evt;
  }
};

// A call whose line events are recorded.
class RecordingCall : public CSipCall {
 public:
  // Logs line events with the call's m_Expires as it stands at notification time, which is how the
  // notify and subscription ends show it dropped to 0.
  explicit RecordingCall(RecordingHost& h) : CSipCall(nullptr), host_(h) {}
  void OnLineEvtNotify(CLineEvt* evt) override {
    host_.Add({host_.Now(), "line " + std::to_string(evt->code) + " expires " + std::to_string(m_Expires)});
    delete evt;
  }

 private:
  RecordingHost& host_;
};

// Its only effect is an atomic flag that Step polls from the test thread while the timer thread
// sets it.
class Sentinel : public CATimer {
 public:
  std::atomic<bool> fired{false};
  void OnTimeout() override { fired = true; }
};

class ReTransTimerTest : public ::testing::Test {
 protected:
  // The destination is filled in after the timer library starts; timers armed later copy it from
  // the call.
  void SetUp() override {
    SipKeywordsCreate();
    SetSipCallHost(&host_);
    ASSERT_EQ(InitATimerLib(), 0);
    call_.m_DestAddr.sin_family = AF_INET;
    call_.m_DestAddr.sin_addr.s_addr = inet_addr("198.51.100.7");
    call_.m_DestAddr.sin_port = htons(5062);
  }
  // Timers are cancelled before the timer library is shut down and the host is detached, the
  // reverse of SetUp.
  void TearDown() override {
    call_.CancelAllTimers();
    UninitATimerLib();
    SetSipCallHost(nullptr);
  }
  // Moves virtual time on by `ms` and waits until the timer thread has run every timer due by then.
  void Step(uint32_t ms) {
    clock_.Advance(ms);
    // Started with zero delay once the clock has moved, the sentinel is due at the new virtual
    // time; it is handed to DoomATimer instead of being deleted directly.
    auto* s = new Sentinel;
    s->Start(0);
    ASSERT_TRUE(Eventually([&] { return s->fired.load(); }));
    DoomATimer(s);
  }
  const sockaddr* Dest() { return reinterpret_cast<const sockaddr*>(&call_.m_DestAddr); }

  // Members are built in declaration order: the clock, then its scoped installation, then the host
  // that reads the clock's time, then the call that records into the host.
  VirtualClock clock_;
  platform::win::ScopedClock scoped_{&clock_};
  RecordingHost host_{clock_, clock_.NowMs()};
  RecordingCall call_{host_};
};

// Flattens the log to "time text" strings, dropping the addresses, so expectations compare as
// plain string vectors.
std::vector<std::string> Lines(const std::vector<Record>& log) {
  std::vector<std::string> out;
  for (const Record& r : log) out.push_back(std::to_string(r.atMs) + " " + r.what);
  return out;
}

}  // namespace

// Each kind resends once per second limit − 1 times, then records its end at limit seconds. For
// example, invite with limit 7 expects sends at 1000 through 6000 ms and "event 6000 call" at
// 7000. Info records nothing at its end.
TEST_F(ReTransTimerTest, EveryKindResendsEachSecondThenEndsAsItsKindEnds) {
  using Arm = std::function<void(CSipCall&, const CAString&, const sockaddr*)>;
  struct Case {
    const char* kind;
    Arm arm;
    int32_t limit;
    const char* end;  // what the last expiry records, "" for nothing
  } cases[] = {
      {"invite", [](CSipCall& c, const CAString& t, const sockaddr* d) { c.SetupInviteTimer(1, t, d); }, 7,
       "event 6000 call"},
      {"answer", [](CSipCall& c, const CAString& t, const sockaddr* d) { c.SetupAnswerCallTimer(1, t, d); },
       10, "event 6000 call"},
      {"confirm",
       [](CSipCall& c, const CAString& t, const sockaddr* d) { c.SetupConfirmModifyTimer(1, t, d); }, 5,
       "event 6000 call"},
      {"bye", [](CSipCall& c, const CAString& t, const sockaddr* d) { c.SetupByeTimer(1, t, d); }, 5,
       "event 6000 call"},
      {"info", [](CSipCall& c, const CAString& t, const sockaddr* d) { c.SetupInfoTimer(1, t, d); }, 5, ""},
      {"register", [](CSipCall& c, const CAString& t, const sockaddr* d) { c.SetupRegisterTimer(1, t, d); },
       10, "event 6000 call"},
      {"notify", [](CSipCall& c, const CAString&, const sockaddr* d) { c.SetupNotifyTimer(Text("M"), d); }, 3,
       "line 12 expires 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Reset for each case because the notify end changes m_Expires to 0.
    call_.m_Expires = 3600;
    host_.start = clock_.NowMs();
    {
      std::lock_guard<std::mutex> g(host_.mu);
      host_.log.clear();
    }
    c.arm(call_, Text("M"), Dest());
    std::vector<std::string> want;
    for (int32_t i = 1; i < c.limit; ++i) want.push_back(std::to_string(i * 1000) + " send M");
    if (*c.end != 0) want.push_back(std::to_string(c.limit * 1000) + " " + c.end);
    // Three steps past the limit show that nothing fires after the end.
    for (int32_t i = 0; i < c.limit + 3; ++i) Step(1000);
    EXPECT_EQ(Lines(host_.Log()), want);
    call_.CancelAllTimers();
  }
}

// The softphone resends a CANCEL at 1, 2, 3 and 4 s and gives up at 5 s; the provider sends it
// once. A 487 (cancelling the timer) stops the resends at once.
TEST_F(ReTransTimerTest, CancelIsResentOnlyByTheSoftphone) {
  struct Case {
    SipBuildProfile profile;
    uint32_t answeredAfterMs;  // 0: never answered
    std::vector<std::string> want;
  } cases[] = {
      {SipBuildProfile::kProvider, 0, {}},
      {SipBuildProfile::kSoftphone,
       0,
       {"1000 send CANCEL", "2000 send CANCEL", "3000 send CANCEL", "4000 send CANCEL",
        "5000 event 6000 call"}},
      {SipBuildProfile::kSoftphone, 2500, {"1000 send CANCEL", "2000 send CANCEL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    SipSetBuildProfile(c.profile);
    host_.start = clock_.NowMs();
    {
      std::lock_guard<std::mutex> g(host_.mu);
      host_.log.clear();
    }
    // Setup succeeds in both profiles, but only the softphone leaves a running timer in
    // m_pCancelTimer.
    EXPECT_EQ(call_.SetupCancelTimer(1, Text("CANCEL"), Dest()), 0);
    EXPECT_EQ(call_.m_pCancelTimer != nullptr, c.profile == SipBuildProfile::kSoftphone);
    uint32_t elapsed = 0;
    // Sixteen half-second steps cover 8 s, past the 5 s end. With answeredAfterMs 2500 the cancel
    // comes after the fifth step, so only the 1000 and 2000 ms resends appear. With 0 it never
    // matches, because elapsed starts at 500.
    for (int i = 0; i < 16; ++i) {
      Step(500);
      elapsed += 500;
      if (elapsed == c.answeredAfterMs) {
        EXPECT_EQ(call_.CancelCancelTimer(), 0);
      }
    }
    EXPECT_EQ(Lines(host_.Log()), c.want);
    call_.CancelAllTimers();
    EXPECT_EQ(call_.m_pCancelTimer, nullptr);
  }
  // Puts the build profile back to provider so later tests do not inherit the softphone setting.
  SipSetBuildProfile(SipBuildProfile::kProvider);
}

// The host may shorten the REGISTER's resend wait (a setting of the call manager): its resends and
// its end come that much sooner. The other kinds keep theirs.
TEST_F(ReTransTimerTest, TheRegisterWaitsAsTheHostSays) {
  // At 100 ms the REGISTER sends at 100 through 900 and ends at 1000, the same ten intervals as
  // the default but ten times sooner.
  host_.registerResendMs = 100;
  call_.SetupRegisterTimer(1, Text("REGISTER"), Dest());
  call_.SetupByeTimer(2, Text("BYE"), Dest());
  // A BYE armed after the change still waits the default 1000 ms.
  EXPECT_EQ(static_cast<CSipReTransTimer*>(call_.m_pByeTimer)->IntervalMs, 1000u);
  call_.CancelByeTimer();
  std::vector<std::string> want;
  for (int i = 1; i < 10; ++i) want.push_back(std::to_string(i * 100) + " send REGISTER");
  want.push_back("1000 event 6000 call");
  // Twelve steps reach 1200 ms, past the 1000 ms end, so nothing may follow it.
  for (int i = 0; i < 12; ++i) Step(100);
  EXPECT_EQ(Lines(host_.Log()), want);
}

TEST_F(ReTransTimerTest, ProvisionalAnswerStopsTheInviteResend) {
  call_.SetupInviteTimer(1, Text("INVITE"), Dest());
  Step(1000);
  Step(1000);
  Step(500);
  call_.CancelInviteTimer();  // a 100 Trying at 2.5 s
  EXPECT_EQ(call_.m_pInviteTimer, nullptr);
  for (int i = 0; i < 8; ++i) Step(1000);
  EXPECT_EQ(Lines(host_.Log()), (std::vector<std::string>{"1000 send INVITE", "2000 send INVITE"}));
  // With no timer running, the cancel still returns 0.
  EXPECT_EQ(call_.CancelInviteTimer(), 0);  // nothing running: nothing happens
}

TEST_F(ReTransTimerTest, ArmingAgainReplacesTheRunningTimer) {
  call_.SetupByeTimer(4, Text("OLD"), Dest());
  Step(500);
  // Rearming at 500 ms discards OLD before it ever sends; NEW's first resend comes a full second
  // later, at 1500.
  call_.SetupByeTimer(5, Text("NEW"), Dest());
  Step(500);
  Step(500);
  Step(1000);
  EXPECT_EQ(Lines(host_.Log()), (std::vector<std::string>{"1500 send NEW", "2500 send NEW"}));
}

TEST_F(ReTransTimerTest, ResendsGoToTheAddressCapturedWhenArmed) {
  call_.SetupInfoTimer(2, Text("INFO"), Dest());
  // The destination changes after arming; the resend at 1000 ms must still go to the address and
  // port held at arming.
  call_.m_DestAddr.sin_addr.s_addr = inet_addr("203.0.113.9");
  call_.m_DestAddr.sin_port = htons(7000);
  Step(1000);
  const auto log = host_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].addr, inet_addr("198.51.100.7"));
  EXPECT_EQ(log[0].port, 5062);
  auto* t = static_cast<CSipReTransTimer*>(call_.m_pInfoTimer);
  // CSeq comes from the setup argument, and Count is 1 after a single resend.
  EXPECT_EQ(t->CSeq, 2);
  EXPECT_EQ(t->Count, 1);
  EXPECT_EQ(t->IntervalMs, 1000u);
}

TEST_F(ReTransTimerTest, SubscriptionEndsAfterItsLifetime) {
  // A three-second lifetime ends exactly at 3000 ms; the step to 2999 shows it does not fire
  // early.
  call_.m_Expires = 3;
  call_.SetupSubscriptionTimer();
  Step(2999);
  EXPECT_TRUE(host_.Log().empty());
  Step(1);
  EXPECT_EQ(Lines(host_.Log()), (std::vector<std::string>{"3000 line 12 expires 0"}));
}
