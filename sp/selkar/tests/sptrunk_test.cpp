// The trunk channels: number rewriting, the PSTN trunk's status changes, its registration start
// for the records that need no REGISTER, its device-specific answer and a disabled account.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ARegistry.h"
#include "LineEvt.h"
#include "platform/win/clock.h"
#include "sp_test_env.h"
#include "spboard.h"
#include "spcalls.h"
#include "spchannel.h"
#include "spchanutil.h"
#include "spctl.h"
#include "spspan.h"
#include "sptables.h"

namespace {

TEST(TrunkNumbers, StripPlusUsPrefixAndCommas) {
  const struct {
    const char* in;
    const char* plus;
    const char* usCode0;
    const char* usCode44;
  } rows[] = {{"+12125551212", "12125551212", "2125551212", "+12125551212"},
              {"+442071234567", "442071234567", "+442071234567", "+442071234567"},
              {"1+2+", "12", "1+2+", "1+2+"},
              {"+1", "1", "", "+1"},
              {"", "", "", ""}};
  for (const auto& r : rows) {
    EXPECT_EQ(StripPlus(r.in), r.plus) << r.in;
    EXPECT_EQ(StripUsPrefix(r.in, 0), r.usCode0) << r.in;
    EXPECT_EQ(StripUsPrefix(r.in, 44), r.usCode44) << r.in;
  }
  EXPECT_EQ(StripUsPrefix("+1" + std::string(1200, '5'), 0).size(), 1000u);
  EXPECT_EQ(StripCommas("1,212,555,1212"), "12125551212");
  EXPECT_EQ(StripCommas(nullptr), "");
  // Only the first 64 characters count, terminated or not.
  const std::string longText = std::string(60, '1') + ",2345678";
  EXPECT_EQ(StripCommas(longText.c_str()), std::string(60, '1') + "234");
}

// A PSTN trunk whose status the test sets.
class TestTrunk : public CVexaSPSipPstnTrkCtrl {
 public:
  using CVexaSPSipPstnTrkCtrl::CVexaSPSipPstnTrkCtrl;
  void SetRawStatus(int32_t s) { status_ = s; }
  int32_t RawStatus() const { return status_; }
};

// The virtual clock of the tests that move the time. The provider's threads may still hold it after
// a test, up to the end of the process (a static object would be destroyed before they stop): it
// is never destroyed.
platform::win::VirtualClock* g_testClock = nullptr;

platform::win::VirtualClock& TestClock() {
  if (g_testClock == nullptr) g_testClock = new platform::win::VirtualClock(1000000, true);
  return *g_testClock;
}

class PstnTrunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sptest::SeedProps(env_.root(), 1, 1, 2);
    sp_ = CreateSPObject();
    ASSERT_NE(sp_, nullptr);
    IVexaSPNotify* notify = nullptr;
    ASSERT_EQ(sp_->GetEventSource(&notify), S_OK);
    ASSERT_EQ(notify->Advise(0, &sink_, &cookie_), S_OK);
    notify_ = notify;
    IVexaSPBoard* board = nullptr;
    ASSERT_EQ(sp_->OpenBoard(0, &board), S_OK);
    board_ = static_cast<CVexaSPBoardControl*>(board);
    board_->SetLogicalId(1);
  }
  void TearDown() override {
    platform::win::SetClock(nullptr);
    // A thread still waiting on the virtual time sees it leap past any deadline and goes on with
    // the real clock.
    if (g_testClock != nullptr) g_testClock->Advance(uint64_t{1} << 40);
    if (notify_ != nullptr) notify_->UnAdvise(cookie_);
    ReleaseSPObject();
  }
  // Trunk 0 gets `first`, trunk 1 `second`.
  void SetAccounts(const sSipPstnTrkEntry& first, const sSipPstnTrkEntry& second) {
    const sSipPstnTrkEntry entries[2] = {first, second};
    std::vector<uint8_t> blob(SpTableBlobSize(kPstnTrkForm, 2), 0);
    const sSipTableBlobHeader head{kPstnTrkForm.magic, kPstnTrkForm.headerSize, kPstnTrkForm.entrySize, 2};
    std::memcpy(blob.data(), &head, sizeof head);
    std::memcpy(blob.data() + kPstnTrkForm.headerSize, entries, sizeof entries);
    ASSERT_EQ(board_->SetDevSpecificData(kSpIdPstnTrk, static_cast<uint32_t>(blob.size()), blob.data()), S_OK);
  }
  static sSipPstnTrkEntry Account(int32_t chan, uint16_t enable, int32_t period) {
    sSipPstnTrkEntry e;
    std::memset(&e, 0, sizeof e);
    e.ChanID = chan;
    e.Enable = enable;
    e.SIPSvrAddr = inet_addr("192.0.2.7");
    SpSetField(e.UserName, sizeof e.UserName, "acct");
    SpSetField(e.Password, sizeof e.Password, "pw");
    e.RegisterPeriod = period;
    e.AutoNAT = 3;
    return e;
  }
  size_t ConfigModified(int32_t channel) {
    std::lock_guard<std::mutex> g(sink_.mu);
    size_t n = 0;
    for (const auto& r : sink_.records)
      if (sptest::Word(r.data(), 32) == SP_EVCLASS_TELE && sptest::Word(r.data(), 36) == SP_TELE_CONFIG_MODIFIED &&
          sptest::Word(r.data(), 8) == 2 && sptest::Word(r.data(), 12) == channel)
        ++n;
    return n;
  }
  CVexaSPSipPstnTrkCtrl* Trunk(int32_t i) {
    return dynamic_cast<CVexaSPSipPstnTrkCtrl*>(board_->SpanAt(2)->ChannelAt(i));
  }

  sptest::ProviderEnv env_;
  sptest::CopySink sink_;
  IVexaSP* sp_ = nullptr;
  IVexaSPNotify* notify_ = nullptr;
  int32_t cookie_ = 0;
  CVexaSPBoardControl* board_ = nullptr;
};

TEST_F(PstnTrunkTest, StatusChanges) {
  TestTrunk trunk(board_->SpanAt(2), 1);
  const struct {
    int32_t from, to, status;
    bool event;
  } rows[] = {{2, 5, 5, true},  {2, 2, 2, false}, {2, 3, 2, false}, {3, 2, 3, false}, {3, 5, 3, false},
              {5, 2, 2, true},  {5, 5, 5, false}, {5, 3, 5, false}, {4, 2, 4, false}, {4, 5, 4, false}};
  for (const auto& r : rows) {
    trunk.SetRawStatus(r.from);
    const size_t before = ConfigModified(1);
    trunk.SetPstnStatus(r.to);
    EXPECT_EQ(trunk.RawStatus(), r.status) << r.from << " -> " << r.to;
    EXPECT_EQ(ConfigModified(1) - before, r.event ? 1u : 0u) << r.from << " -> " << r.to;
  }
}

TEST_F(PstnTrunkTest, RegistrationWithoutRegisterAndDisabledAccount) {
  platform::win::VirtualClock& clock = TestClock();
  platform::win::SetClock(&clock);
  SetAccounts(Account(0, 1, 0), Account(1, 0, 60));
  // Period 0: usable at once, without any wait.
  int32_t status = 5;
  const uint64_t start = clock.NowMs();
  size_t events0 = ConfigModified(0);
  const size_t events1 = ConfigModified(1);
  ASSERT_EQ(Trunk(0)->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(clock.NowMs(), start);
  EXPECT_EQ(ConfigModified(0), events0 + 1);
  // A disabled account stays unusable after the whole wait, and places no call.
  status = 5;
  ASSERT_EQ(Trunk(1)->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(clock.NowMs(), start + 5000);
  EXPECT_EQ(ConfigModified(1), events1);
  std::vector<uint8_t> info(spinfo::kSize, 0);
  EXPECT_EQ(Trunk(1)->PlaceCall(info.data()), E_FAIL);
  EXPECT_EQ(Trunk(1)->GetCurSipCall(), nullptr);
  // A period below 20 s is refused.
  SetAccounts(Account(0, 1, 19), Account(1, 1, 19));
  events0 = ConfigModified(0);
  status = 5;
  ASSERT_EQ(Trunk(0)->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(ConfigModified(0), events0 + 1);  // 2 -> 5
}

TEST_F(PstnTrunkTest, ServerAddressQuery) {
  SetAccounts(Account(0, 1, 60), Account(1, 1, 60));
  uint8_t data[8] = {};
  uint32_t size = 8;
  ASSERT_EQ(Trunk(1)->GetDevSpecificData(10006, 0, &size, data), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(sptest::Word(data, 0)), inet_addr("192.0.2.7"));
  EXPECT_EQ(sptest::Word(data, 4), 3);
  size = 4;
  EXPECT_EQ(Trunk(1)->GetDevSpecificData(10006, 0, &size, data), 8);
  EXPECT_EQ(size, 0u);
  size = 0;
  std::memset(data, 0, sizeof data);
  EXPECT_EQ(Trunk(1)->GetDevSpecificData(131, 0, &size, data), S_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(data[0], '1');
  EXPECT_EQ(Trunk(1)->GetDevSpecificData(10006, 0, nullptr, data), E_INVALIDARG);
  EXPECT_EQ(Trunk(1)->GetDevSpecificData(10006, 0, &size, nullptr), E_INVALIDARG);
}

// The SIP thread delivers a call's event while the server releases that call: the channel has
// taken the call out but not yet told the stack. The event must not make the call the channel's
// call again, or the channel keeps a call it no longer holds and refuses every later one.
TEST_F(PstnTrunkTest, EventDuringReleaseLeavesTheTrunkFree) {
  CVexaSPTeleControl* trunk = board_->SpanAt(1)->ChannelAt(0);
  ASSERT_NE(trunk, nullptr);
  CSPSipCall* call = spchan::AllocateSpCall(nullptr);
  ASSERT_NE(call, nullptr);
  call->LockByApp();
  call->SetChannel(trunk);
  ASSERT_TRUE(trunk->TryOccupy(true));
  ASSERT_EQ(trunk->SetCurSipCall(call), 0);
  std::atomic<bool> takenOut{false};
  std::atomic<bool> delivered{false};
  std::thread release;
  std::thread watch;
  std::thread sip;
  {
    // The release decides under the call's lock: held here, it stops just after taking the call
    // out of the channel, and the event is delivered then.
    CAAutoLock deciding(call);
    release = std::thread([trunk] { trunk->ReleaseCall(0); });
    watch = std::thread([&] {
      while (trunk->GetCurSipCall() != nullptr) std::this_thread::yield();
      takenOut = true;
    });
    while (!takenOut) std::this_thread::yield();
    sip = std::thread([&] {
      auto* evt = new CLineEvt(EV_ALERTING);
      evt->pCall = call;
      call->OnLineEvtNotify(evt);
      delivered = true;
    });
    // A call made current again would wait for the lock held here to be named; one refused is
    // reported at once.
    for (int i = 0; i < 2000 && !delivered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread* t : {&release, &watch, &sip}) t->join();
  EXPECT_EQ(trunk->GetCurSipCall(), nullptr);
  // The next call takes the channel.
  CSPSipCall* next = spchan::AllocateSpCall(nullptr);
  ASSERT_NE(next, nullptr);
  next->LockByApp();
  EXPECT_TRUE(trunk->TryOccupy(true));
  EXPECT_EQ(trunk->SetCurSipCall(next), 0);
  trunk->ReleaseCall(0);
  for (CSPSipCall* c : {call, next}) {
    c->MarkCallDestroyed();
    c->UnlockByApp();
  }
}

// Whether a foreign peer's call may take a SIP trunk follows the board's user-agent check flag,
// which the setting changes only when the server has the board read it again.
TEST_F(PstnTrunkTest, TrunksFollowTheBoardsUserAgentFlag) {
  const auto channelOfNewCall = [] {
    CSPSipCall* call = spchan::AllocateSpCall(nullptr);
    if (call == nullptr) return static_cast<CVexaSPTeleControl*>(nullptr);
    call->LockByApp();
    CVexaSPTeleControl* channel = call->GetChannel();
    if (channel != nullptr) channel->ReleaseCall(0);
    call->MarkCallDestroyed();
    call->UnlockByApp();
    return channel;
  };
  ASSERT_TRUE(board_->UACheckFlag());
  RegSetDword(kSelkarSettingsKey, "UserAgentFilter", 0);
  EXPECT_EQ(channelOfNewCall(), nullptr);
  uint32_t reread = 1;
  ASSERT_EQ(board_->SetDevSpecificData(kSpIdUserAgentFilter, sizeof reread, &reread), S_OK);
  ASSERT_FALSE(board_->UACheckFlag());
  EXPECT_EQ(channelOfNewCall(), board_->SpanAt(1)->ChannelAt(0));
  RegSetDword(kSelkarSettingsKey, "UserAgentFilter", 1);
  EXPECT_NE(channelOfNewCall(), nullptr);
}

}  // namespace
