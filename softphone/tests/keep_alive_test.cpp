// The keep-alive registration's timing on a virtual clock, its period rules and its packet.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <mutex>
#include <vector>

#include "NetUtil.h"
#include "SipKeepAlive.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "virtual_time.h"

namespace {

// Records the virtual time of each registration instead of sending it.
class RecordingKeepAlive final : public CSipKeepAlive {
 public:
  ~RecordingKeepAlive() override { StopAndWait(); }
  std::vector<uint64_t> Times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.size();
  }
  void SendThrough() { CSipKeepAlive::SendRegister(); }

 protected:
  void SendRegister() override {
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(platform::win::CurrentClock().NowMs());
  }

 private:
  std::mutex mu_;
  std::vector<uint64_t> times_;
};

constexpr uint64_t kStart = 1000000;
// Waits start late by up to a step of the advancing clock each; a few steps of slack.
constexpr uint64_t kSlack = 200;

void ExpectNear(const std::vector<uint64_t>& times, const std::vector<uint64_t>& seconds) {
  ASSERT_GE(times.size(), seconds.size());
  for (size_t i = 0; i < seconds.size(); ++i) {
    const uint64_t want = kStart + seconds[i] * 1000;
    EXPECT_GE(times[i], want) << i;
    EXPECT_LE(times[i], want + kSlack * (i + 1)) << i;
  }
}

class KeepAliveTest : public ::testing::Test {
 protected:
  platform::win::VirtualClock clock_{kStart};
  platform::win::ScopedClock scoped_{&clock_};
  RecordingKeepAlive ka_;

  void RunUntil(size_t registrations) {
    vxtest::AdvanceUntil(clock_, [&] { return ka_.Count() >= registrations; }, 20);
  }
};

TEST_F(KeepAliveTest, FirstAfterOneSecondThenEveryPeriodPlusOne) {
  ka_.Start("2001", inet_addr("10.0.0.9"), 2);
  RunUntil(3);
  ExpectNear(ka_.Times(), {1, 4, 7});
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
  ExpectNear(ka_.Times(), {1, 4, 10});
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
}

TEST_F(KeepAliveTest, WithoutAManagerEachTickLogsTheRegisterException) {
  platform::win::DebugOutputCapture debug;
  ka_.SendThrough();
  EXPECT_TRUE(debug.Contains("### Exception in SIP Register!\r\n"));
}

}  // namespace
