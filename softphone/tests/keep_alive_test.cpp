// The keep-alive registration's timing on a virtual clock, its period rules and its packet.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "NetUtil.h"
#include "SipKeepAlive.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "virtual_time.h"

namespace {

// Records, instead of sending a registration, how many one-second waits had passed: the timing
// rule counted in the loop's own seconds, whatever the pace of the virtual clock.
class RecordingKeepAlive final : public CSipKeepAlive {
 public:
  ~RecordingKeepAlive() override { StopAndWait(); }
  std::vector<uint64_t> Ticks() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.size();
  }
  void SendThrough() { CSipKeepAlive::SendRegister(); }

 protected:
  bool WaitOneSecond() override {
    const bool stop = CSipKeepAlive::WaitOneSecond();
    if (!stop) ticks_.fetch_add(1);
    return stop;
  }
  void SendRegister() override {
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(ticks_.load());
  }

 private:
  std::atomic<uint64_t> ticks_{0};
  std::mutex mu_;
  std::vector<uint64_t> times_;
};

constexpr uint64_t kStart = 1000000;

void ExpectSeconds(const std::vector<uint64_t>& ticks, const std::vector<uint64_t>& seconds) {
  ASSERT_GE(ticks.size(), seconds.size());
  EXPECT_EQ(std::vector<uint64_t>(ticks.begin(), ticks.begin() + static_cast<long>(seconds.size())), seconds);
}

class KeepAliveTest : public ::testing::Test {
 protected:
  platform::win::VirtualClock clock_{kStart};
  platform::win::ScopedClock scoped_{&clock_};
  RecordingKeepAlive ka_;

  void RunUntil(size_t registrations) {
    vxtest::AdvanceUntil(
        clock_, [&] { return ka_.Count() >= registrations; }, 20);
  }
};

TEST_F(KeepAliveTest, FirstAfterOneSecondThenEveryPeriodPlusOne) {
  ka_.Start("2001", inet_addr("10.0.0.9"), 2);
  RunUntil(3);
  ExpectSeconds(ka_.Ticks(), {1, 4, 7});
  EXPECT_EQ(ka_.IsRunning(), 1);
  // Stop wakes the wait at once: no time passes.
  const uint64_t before = clock_.NowMs();
  ka_.StopAndWait();
  EXPECT_EQ(clock_.NowMs(), before);
  EXPECT_EQ(ka_.IsRunning(), 0);
}

TEST_F(KeepAliveTest, APeriodChangeWhileRunningTakesOnlyThePeriod) {
  ka_.Start("2001", inet_addr("10.0.0.9"), 2);
  RunUntil(1);
  ka_.Start("3003", inet_addr("10.0.0.77"), 5);
  RunUntil(3);
  // The countdown already running still ends at 4 s; after it the new period.
  ExpectSeconds(ka_.Ticks(), {1, 4, 10});
  EXPECT_EQ(ka_.Extension(), "2001");
  EXPECT_EQ(ka_.ServerAddr(), inet_addr("10.0.0.9"));
  ka_.StopAndWait();
  // A new start takes the new extension and server.
  ka_.Start("3003", inet_addr("10.0.0.77"), 0);
  EXPECT_EQ(ka_.Extension(), "3003");
  EXPECT_EQ(ka_.ServerAddr(), inet_addr("10.0.0.77"));
  EXPECT_EQ(ka_.Period(), 5);
}

TEST_F(KeepAliveTest, ANegativePeriodChangesNothing) {
  ka_.Start("2001", inet_addr("10.0.0.9"), -4);
  EXPECT_EQ(ka_.Period(), CSipKeepAlive::kDefaultPeriod);
  ka_.Start("2001", inet_addr("10.0.0.9"), 7);  // running: the period changes
  EXPECT_EQ(ka_.Period(), 7);
  ka_.Start("2001", inet_addr("10.0.0.9"), -1);
  EXPECT_EQ(ka_.Period(), 7);
}

TEST_F(KeepAliveTest, ThePacketCarriesTheExtensionAndBothCapabilities) {
  ka_.Start("1234567890123456789", inet_addr("127.0.0.1"), 3);
  ka_.StopAndWait();
  sASipRegisterCallPacket pkt;
  ka_.FillRegisterPacket(pkt);
  EXPECT_STREQ(pkt.LocalUser.GetBuffer(), "123456789012345");
  EXPECT_STREQ(pkt.RemoteHost.GetBuffer(), "127.0.0.1");
  EXPECT_STREQ(pkt.RemoteUser.GetBuffer(), "");
  EXPECT_EQ(std::string(pkt.LocalDomain.GetBuffer()), NetGetLocalIpStrFor("127.0.0.1"));
  EXPECT_EQ(pkt.bSupportInfoCall, 1);
  EXPECT_EQ(pkt.bSupportKeepAlive, 1);
  EXPECT_EQ(pkt.flags & sCallPacket::kStdRegistrar, 0);
  EXPECT_STREQ(pkt.Password.GetBuffer(), "");
  // A stack bound to an address registers from it, with its port in the Contact.
  sASipRegisterCallPacket bound;
  ka_.FillRegisterPacket(bound, inet_addr("127.0.0.9"), 5070);
  EXPECT_STREQ(bound.LocalDomain.GetBuffer(), "127.0.0.9");
  EXPECT_STREQ(bound.Contact.GetBuffer(), "sip:123456789012345@127.0.0.9:5070");
}

TEST_F(KeepAliveTest, WithoutAManagerEachTickLogsTheRegisterException) {
  platform::win::DebugOutputCapture debug;
  ka_.SendThrough();
  EXPECT_TRUE(debug.Contains("### Exception in SIP Register!\r\n"));
}

}  // namespace
