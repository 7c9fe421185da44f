// The real-time-monitor subscription manager against the simulated PBX: its commands go over a
// real link, with the manager's waits shortened.
#include "rtm/rtm_data_mgr.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "casocket.h"
#include "link_sim_server.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "session/session_rtm.h"
#include "sim_rtm.h"
#include "vexa_link.h"

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::MakeResponse;
using linksim::SimRecord;

namespace {

// Command code used both by Owner when it sends and by the server script when it picks the result
// to answer with.
constexpr int32_t kRealTimeMonitor = 1015;
// Passed to every manager so that its waits, including the switch away from TCP, fit inside the
// tests' 5-second command waits.
const RtmManagerTiming kShort{20, 200, 1};

// {pad, code} of each 10-byte entry of one command.
using Sent = std::vector<std::pair<int32_t, int>>;

// Splits parameter 1 of a command into 10-byte entries, reading the pad from the first four bytes
// in host order and the code from byte 4. A trailing partial entry is ignored.
Sent Entries(const SimRecord& r) {
  Sent out;
  for (const auto& p : r.params) {
    if (p.id != 1) continue;
    for (size_t at = 0; at + 10 <= p.data.size(); at += 10) {
      int32_t pad;
      std::memcpy(&pad, &p.data[at], 4);
      out.emplace_back(pad, p.data[at + 4]);
    }
  }
  return out;
}

// A session as far as the manager sees it: the line table, the command over the link, the
// receivers' start as the test sets it.
class Owner : public IRtmDataOwner {
 public:
  // Four lines of different types let the tests see which code the manager picks for each type;
  // pads without a line, such as 999, have no record.
  explicit Owner(CVexaLink& link) : link_(link) {
    table_.Init();
    AddLine(101, A_LINE_PHYSICALEXT);
    AddLine(201, A_LINE_WORKGROUP);
    AddLine(301, A_LINE_VIRTUALEXT);
    AddLine(401, A_LINE_TRUNK);
  }
  void AddLine(int32_t pad, int32_t type) {
    CLineRecord r;
    r.pad = pad;
    r.Type = type;
    table_.Set(pad, r);
  }
  // Reads the flag under the table lock, because the manager may set flags from its own thread
  // while the test runs.
  int32_t Flag(int32_t pad) {
    LineTableLock g(table_);
    return table_.GetByPad(pad)->RtmFlag;
  }
  CLineTable* RtmLineTable() override { return &table_; }
  // Sends count as parameter 0 and the 10-byte entries as parameter 1. A command with more set
  // always uses sequence 100, and any other takes the next number. After a response, a nonzero
  // result r becomes 0x8004A100 + r, so 3001 gives 0x8004ACB9. A failed send, a wait longer than
  // 5000 ms or a failed read gives E_FAIL.
  HRESULT RtmCommand(int32_t count, const RtmMonitorEntry* entries, int16_t more) override {
    CLinkParamList p;
    p.AddInt(0, count);
    p.Add(1, 2, count * 10, entries);
    const int32_t seq = more ? 100 : ++sequence_;
    if (link_.Send(seq, 0, kRealTimeMonitor, &p) != 0) return E_FAIL;
    if (link_.ResponseSemaphore().Wait(5000) != WAIT_OBJECT_0) return E_FAIL;
    int32_t result = -1;
    if (link_.GetResponse(seq, kRealTimeMonitor, nullptr, &result, nullptr, 20) != 0) return E_FAIL;
    return result == 0 ? S_OK : static_cast<HRESULT>(0x8004A100u + static_cast<uint32_t>(result));
  }
  // Counts the calls and answers udpResult: 1 by default, 0 where a test makes multicast
  // unavailable.
  int32_t StartUdpRtm() override {
    ++udpStarts;
    return udpResult;
  }
  std::atomic<int32_t>& RtmTcpModeWord() override { return tcpMode; }
  std::atomic<int32_t>& RtmOverTcpWord() override { return overTcp; }

  // Words shared with the manager, which may change them from its own thread; tests read them with
  // load.
  std::atomic<int32_t> tcpMode{0};
  std::atomic<int32_t> overTcp{0};
  std::atomic<int32_t> udpStarts{0};
  int32_t udpResult = 1;

 private:
  CVexaLink& link_;
  CLineTable table_;
  int32_t sequence_ = 0;
};

class RtmDataMgrE2E : public ::testing::Test {
 protected:
  // The script answers every command. A monitor command gets result_, unless refuseMulticast_ is
  // set and any entry code is 4 or more, in which case it gets 3001. The owner is created only
  // after the link is running and the server has seen the connection.
  void SetUp() override {
    ASSERT_NE(server_.Start(), 0);
    server_.SetScript([this](const SimRecord& c) {
      int32_t result = c.code == kRealTimeMonitor ? result_.load() : 0;
      if (c.code == kRealTimeMonitor && refuseMulticast_.load())
        for (const auto& [pad, code] : Entries(c))
          if (code >= 4) result = 3001;  // the multicast form is refused
      return std::vector<SimRecord>{MakeResponse(c, result)};
    });
    socket_ = std::make_unique<CASocket>(5000);
    ASSERT_EQ(socket_->Create(2, ("127.0.0.1:" + std::to_string(server_.Port())).c_str(), CASocket::kModeClient), 0);
    ASSERT_EQ(socket_->Open(), 0);
    link_ = std::make_unique<CVexaLink>(65535, 65535, 256);
    ASSERT_EQ(link_->Start(socket_.get()), 0);
    ASSERT_TRUE(server_.WaitForConnections(1, 5000));
    owner_ = std::make_unique<Owner>(*link_);
  }
  // Teardown order is the reverse of setup: the owner holds a reference to the link, and the link
  // was started on the socket.
  void TearDown() override {
    owner_.reset();
    link_.reset();
    socket_.reset();
    server_.Stop();
  }
  static std::unique_ptr<RtmSubscriptionRequest> Request(std::vector<RtmSubscriptionEntry> entries, int32_t tcp = 0) {
    auto r = std::make_unique<RtmSubscriptionRequest>();
    r->tcpFlag = tcp;
    r->entries = std::move(entries);
    return r;
  }
  // When no command comes within ms, a single {-1, -1} entry is returned, which no real pad
  // matches.
  Sent NextCommand(uint32_t ms = 5000) {
    SimRecord r;
    if (!server_.WaitForCommand(kRealTimeMonitor, ms, &r)) return {{-1, -1}};
    return Entries(r);
  }

  LinkSimServer server_;
  std::atomic<int32_t> result_{0};
  std::atomic<bool> refuseMulticast_{false};  // real-time-monitor commands with codes 4 to 10 fail
  std::unique_ptr<CASocket> socket_;
  std::unique_ptr<CVexaLink> link_;
  std::unique_ptr<Owner> owner_;
};

// The first command starts 101 and 201 on TCP with code 0; pad 999 has no line and is skipped, and
// the stop for 301 is not sent on TCP. After the switch, code 1 stops both on TCP. The multicast
// command then sends 8 for the physical extension, 6 and 4 for the workgroup, and 9 to stop the
// virtual extension. The wait loop gives tcpMode up to 250 * 20 ms = 5 s to return to 0.
TEST_F(RtmDataMgrE2E, SubscriptionMovesFromTcpToMulticast) {
  CRtmDataMgr mgr(owner_.get(), kShort);
  // Start the extension, the workgroup and a pad without a line; stop the virtual extension.
  EXPECT_EQ(S_OK, mgr.SetEntry(Request({{101, 0, 1}, {201, 0, 1}, {999, 0, 1}, {301, 1, 1}})));
  EXPECT_EQ(1, owner_->tcpMode.load());
  EXPECT_EQ((Sent{{101, 0}, {201, 0}}), NextCommand());
  EXPECT_EQ(1, owner_->Flag(101));
  // After the switch time: stopped on TCP, then the multicast codes.
  EXPECT_EQ((Sent{{101, 1}, {201, 1}}), NextCommand());
  EXPECT_EQ((Sent{{101, 8}, {201, 6}, {201, 4}, {301, 9}}), NextCommand());
  for (int i = 0; i < 250 && owner_->tcpMode.load() != 0; ++i) platform::win::CurrentClock().SleepMs(20);
  EXPECT_EQ(0, owner_->tcpMode.load());
  EXPECT_EQ(1, owner_->udpStarts.load());
  EXPECT_EQ(1, owner_->Flag(101));
  EXPECT_EQ(0, owner_->Flag(301));
  EXPECT_EQ(0u, mgr.PendingCount());
}

// When StartUdpRtm answers 0, the manager stops the workgroup on TCP and starts it there again,
// leaving tcpMode at 1.
TEST_F(RtmDataMgrE2E, WithoutMulticastTheSubscriptionStaysOnTcp) {
  owner_->udpResult = 0;
  CRtmDataMgr mgr(owner_.get(), kShort);
  mgr.SetEntry(Request({{201, 0, 5}}));
  EXPECT_EQ((Sent{{201, 0}}), NextCommand());
  EXPECT_EQ((Sent{{201, 1}}), NextCommand());
  EXPECT_EQ((Sent{{201, 0}}), NextCommand());  // started again on TCP
  EXPECT_EQ(1, owner_->tcpMode.load());
  EXPECT_EQ(1, owner_->Flag(201));
}

// After the server refuses code 8, the manager starts the pad again on TCP with code 0.
TEST_F(RtmDataMgrE2E, RefusedMulticastCommandGoesBackToTcp) {
  refuseMulticast_ = true;
  CRtmDataMgr mgr(owner_.get(), kShort);
  mgr.SetEntry(Request({{101, 0, 5}}));
  EXPECT_EQ((Sent{{101, 0}}), NextCommand());
  EXPECT_EQ((Sent{{101, 1}}), NextCommand());
  EXPECT_EQ((Sent{{101, 8}}), NextCommand());  // refused
  EXPECT_EQ((Sent{{101, 0}}), NextCommand());
  EXPECT_EQ(1, owner_->tcpMode.load());
}

// With the over-TCP word set, only the start command is sent: nothing follows within 600 ms,
// nothing is left pending, and the receivers are never started.
TEST_F(RtmDataMgrE2E, OverTcpNothingMoves) {
  owner_->overTcp = 1;
  CRtmDataMgr mgr(owner_.get(), kShort);
  mgr.SetEntry(Request({{101, 0, 5}}));
  EXPECT_EQ((Sent{{101, 0}}), NextCommand());
  EXPECT_EQ((Sent{{-1, -1}}), NextCommand(600));
  EXPECT_EQ(0u, mgr.PendingCount());
  EXPECT_EQ(0, owner_->udpStarts.load());
}

// With tcpFlag 1 the operations go out as given, in one command, including the trunk and operation
// 2, and no thread is started. Operation 2 leaves 101's flag at 0. A refused command comes back
// from SetEntry as 0x8004A100 + 3001.
TEST_F(RtmDataMgrE2E, TcpFlagPassesOperationsThrough) {
  CRtmDataMgr mgr(owner_.get(), kShort);
  EXPECT_EQ(S_OK, mgr.SetEntry(Request({{101, 2, 5}, {201, 0, 5}, {401, 1, 5}}, 1)));
  EXPECT_EQ((Sent{{101, 2}, {201, 0}, {401, 1}}), NextCommand());
  EXPECT_FALSE(mgr.ThreadStarted());
  EXPECT_EQ(0, owner_->Flag(101));
  EXPECT_EQ(1, owner_->Flag(201));
  result_ = 3001;
  EXPECT_EQ(static_cast<HRESULT>(0x8004A100u + 3001), mgr.SetEntry(Request({{101, 0, 5}}, 1)));
  EXPECT_EQ(0u, mgr.PendingCount());
}

// Unknown pads, an empty list and a null request all return S_OK and send nothing within 300 ms.
TEST_F(RtmDataMgrE2E, NothingToSend) {
  CRtmDataMgr mgr(owner_.get(), kShort);
  EXPECT_EQ(S_OK, mgr.SetEntry(Request({{999, 0, 5}, {998, 0, 5}})));
  EXPECT_EQ(S_OK, mgr.SetEntry(Request({})));
  EXPECT_EQ(S_OK, mgr.SetEntry(nullptr));
  EXPECT_EQ((Sent{{-1, -1}}), NextCommand(300));
  // A subscription without lines still waits for its switch; it sends nothing then either.
  EXPECT_EQ(S_OK, mgr.SendUdpRtm({{401, 0, 5}, {101, 7, 5}}, 0));  // a trunk and an unknown operation
}

}  // namespace

namespace {

using vexacom::CSessionRtm;

// Generation 0x2600 returns 1 without asking for a group. At 0x2730, a hook that offers port 0
// returns E_FAIL and the call gives 0; a real port gives 1 and is stored on the link. A second
// call then returns 1 without asking again.
TEST(SessionRtm, StartUdpRtm) {
  CLineTable lines;
  lines.Init();
  std::atomic<int32_t> tcpMode{0}, overTcp{0};
  int asked = 0;
  MulticastAddressRecord offered{};
  SessionRtmHooks hooks;
  hooks.multicastAddress = [&](MulticastAddressRecord* r) {
    ++asked;
    *r = offered;
    return offered.nWorkgroupPort != 0 ? S_OK : E_FAIL;
  };
  struct Case {
    int32_t generation;
    int32_t offeredPort;
    int32_t result;
    int asks;
  } cases[] = {
      {0x2600, 40001, 1, 0},  // older servers have no multicast
      {0x2730, 0, 0, 1},      // the server names no group
      {0x2730, 40001, 1, 1},  // receivers started
  };
  for (const Case& c : cases) {
    CServerVersion version;
    version.generation = c.generation;
    CVexaLink link(16, 16, 16);
    offered = MulticastAddressRecord{};
    offered.nWorkgroupPort = c.offeredPort;
    offered.nWorkgroupQueuePort = c.offeredPort + 1;
    offered.nAgentPort = c.offeredPort + 2;
    std::strcpy(offered.szGroup, "239.255.42.98");
    asked = 0;
    CSessionRtm rtm(&lines, &version, &link, tcpMode, overTcp, hooks, RtmReceiverOptions("127.0.0.1"));
    EXPECT_EQ(c.result, rtm.StartUdpRtm()) << c.generation << " " << c.offeredPort;
    EXPECT_EQ(c.asks, asked);
    if (c.asks == 1 && c.result == 1) {
      EXPECT_EQ(40001, link.MulticastAddress().nWorkgroupPort);
      EXPECT_EQ(1, rtm.StartUdpRtm());  // the group is known now: nothing more
      EXPECT_EQ(1, asked);
    }
  }
}

TEST(SessionRtm, ReceiverOptionsTakeOnlyTheServer) {
  unsetenv("VX_LINK_RTM_ANY_SENDER");
  EXPECT_EQ(htonl(0x0A000005u), RtmReceiverOptions("10.0.0.5").acceptedSender);
  for (const char* unknown : {static_cast<const char*>(nullptr), "pbx.invalid"}) {
    const UdpRtmOptions o = RtmReceiverOptions(unknown);
    EXPECT_EQ(0u, o.acceptedSender);
    EXPECT_FALSE(o.anySender) << "no address: nothing is taken";
  }
  setenv("VX_LINK_RTM_ANY_SENDER", "1", 1);
  EXPECT_EQ(0u, RtmReceiverOptions("10.0.0.5").acceptedSender);
  EXPECT_TRUE(RtmReceiverOptions("10.0.0.5").anySender);
  unsetenv("VX_LINK_RTM_ANY_SENDER");
}

// Without the server's address the receivers are not started and the group is not asked for: the
// subscriptions stay on TCP until a later switch finds the address.
TEST(SessionRtm, StartUdpRtmWaitsForTheServersAddress) {
  unsetenv("VX_LINK_RTM_ANY_SENDER");
  CLineTable lines;
  lines.Init();
  std::atomic<int32_t> tcpMode{0}, overTcp{0};
  CServerVersion version;
  version.generation = 0x2730;
  int asked = 0;
  uint32_t resolved = 0;
  SessionRtmHooks hooks;
  hooks.multicastAddress = [&](MulticastAddressRecord* r) {
    ++asked;
    *r = MulticastAddressRecord{};
    // FreeUdpPort gives ports that are actually free, because this call starts real receivers on
    // them.
    r->nWorkgroupPort = linksim::FreeUdpPort();
    r->nWorkgroupQueuePort = linksim::FreeUdpPort();
    r->nAgentPort = linksim::FreeUdpPort();
    std::strcpy(r->szGroup, "239.255.42.98");
    return S_OK;
  };
  // serverAddress returns whatever resolved holds at call time: 0 on the first call, so nothing is
  // asked for or started, then loopback, so the second call asks once and returns 1.
  hooks.serverAddress = [&] { return resolved; };
  CVexaLink link(16, 16, 16);
  CSessionRtm rtm(&lines, &version, &link, tcpMode, overTcp, hooks, RtmReceiverOptions(nullptr));
  EXPECT_EQ(0, rtm.StartUdpRtm());
  EXPECT_EQ(0, asked);
  EXPECT_EQ(0, link.MulticastAddress().nWorkgroupPort);
  EXPECT_EQ(0, link.RunningUdpReceivers());
  resolved = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(1, rtm.StartUdpRtm());
  EXPECT_EQ(1, asked);
}

}  // namespace
