// Real-time monitoring through a logged-on session against the simulated PBX: subscriptions over
// TCP that move to multicast (with frames lost and reordered) and back to TCP when multicast
// stops, the event objects at a client sink, the monitored-extension list, and the numbers the
// directory events ask of their session, also after it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "access.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/win/clock.h"
#include "rtm/rtm_entries.h"
#include "rtm/rtm_events.h"
#include "service_fixture.h"
#include "session/session.h"
#include "sim_pbx.h"
#include "sim_rtm.h"
#include "temp_registry.h"

namespace {

using namespace vexacom;
using linksim::SimLine;
using linksim::SimPbx;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Variant;

constexpr int32_t kRealTimeMonitor = 1015;
constexpr int32_t kSetMonitorEntry = 1033;
constexpr int32_t kWorkgroupPad = 200;
const char kGroup[] = "239.255.42.98";

// Keeps the events of one connection point.
using Sink = vxtest::EventKeeper;

SimLine Line(int32_t pad, const std::string& number, int32_t type = 1) {
  SimLine l;
  l.pad = pad;
  l.number = number;
  l.type = type;
  return l;
}

// {pad, code} of each entry of a real-time-monitor command, and the entry size.
using Sent = std::vector<std::pair<int32_t, int>>;
Sent Entries(const SimRecord& r, size_t* entrySize = nullptr) {
  Sent out;
  const int32_t count = r.params.empty() ? 0 : r.params[0].AsInt();
  for (const auto& p : r.params) {
    if (p.id != 1 || count <= 0) continue;
    const size_t size = p.data.size() / static_cast<size_t>(count);
    if (entrySize) *entrySize = size;
    for (size_t at = 0; at + size <= p.data.size(); at += size) {
      int32_t pad;
      std::memcpy(&pad, &p.data[at], 4);
      out.emplace_back(pad, p.data[at + 4]);
    }
  }
  return out;
}

// A workgroup directory record of the workgroup with this many calls waiting.
std::vector<uint8_t> WorkgroupDirectory(int32_t pad, uint16_t callsInQueue) {
  std::vector<uint8_t> r(kWgDirSize, 0);
  std::memcpy(&r[0], &pad, 4);
  std::memcpy(&r[9], &callsInQueue, 2);
  return r;
}

class RtmSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    timing_.responseWaitMs = 3000;
    timing_.heartbeatMs = 60000;
    timing_.connectSettleMs = 0;
    timing_.rtmTickMs = 20;
    timing_.rtmSwitchAfterMs = 200;
    timing_.rtmPauseAfterSwitchMs = 1;
    SetSessionTiming(&timing_);
    // The simulator sends on the loopback interface; the receivers join there.
    ::setenv("VX_LINK_RTM_INTERFACE", "127.0.0.1", 1);
    ASSERT_NE(server_.Start(), 0);
    pbx_.AddLine(Line(100, "100"));
    pbx_.AddLine(Line(101, "101"));
    pbx_.AddLine(Line(kWorkgroupPad, "200", 3));  // a workgroup
    // The workgroup stream comes from the simulator's sender; the other two stay silent.
    const int32_t ports[3] = {linksim::FreeUdpPort(), linksim::FreeUdpPort(), linksim::FreeUdpPort()};
    sender_ = std::make_unique<linksim::SimRtmMulticast>(kGroup, static_cast<uint16_t>(ports[0]));
    ASSERT_TRUE(sender_->Ok());
    // The multicast record {workgroup, queue and agent ports, group, stream identifier}.
    std::vector<uint8_t> address(kMulticastRecordSize, 0);
    std::memcpy(address.data(), ports, sizeof ports);
    std::memcpy(&address[12], kGroup, sizeof kGroup);
    const std::string guid = sender_->GuidText();
    std::memcpy(&address[32], guid.data(), guid.size());
    pbx_.SetSysConfig(4096, {address});
    // Lost frames asked for over the link are sent again.
    server_.SetScript([this](const SimRecord& c) {
      if (c.code == linksim::kSimReqMcPacket) {
        requests_ += static_cast<int>(sender_->AnswerRequest(c).size());
        return std::vector<SimRecord>{};
      }
      return pbx_.Answer(c);
    });
  }
  void TearDown() override {
    LogOff();
    server_.SetScript(nullptr);
    server_.Stop();
    ::unsetenv("VX_LINK_RTM_INTERFACE");
    SetSessionTiming(nullptr);
    CoUninitialize();
  }
  void LogOn() {
    ASSERT_EQ(platform::com::CreateObject(&access_), S_OK);
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port(server_.Port()), S_OK);
    ASSERT_EQ(access_->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, session_.GetAddressOf()), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(session_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(IID_IAEventNotification2, point_.GetAddressOf()), S_OK);
    ASSERT_EQ(point_->Advise(&sink_, &cookie_), S_OK);
    ASSERT_EQ(session_->put_EventFilter1(-1), S_OK);
  }
  void LogOff() {
    if (point_) point_->Unadvise(cookie_);
    point_.Reset();
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
  }
  CASession* Session() { return static_cast<CASession*>(session_.Get()); }
  ComPtr<IARTMEntries> Subscriptions(std::initializer_list<std::pair<int32_t, A_RTM_OPERATION>> entries) {
    ComPtr<ComObject<CARTMEntries>> list;
    EXPECT_EQ(platform::com::CreateObject(&list), S_OK);
    for (const auto& [pad, op] : entries) {
      LONG index = 0;
      list->AddEntry(pad, op, 1, &index);
    }
    ComPtr<IARTMEntries> out;
    list->QueryInterface(IID_IARTMEntries, out.PutVoid());
    return out;
  }
  Sent NextMonitorCommand(size_t* entrySize = nullptr) {
    SimRecord r;
    if (!server_.WaitForCommand(kRealTimeMonitor, 10000, &r)) return {{-1, -1}};
    return Entries(r, entrySize);
  }
  // Takes the commands of a code until one whose first parameter is `first`.
  bool WaitForCommandWith(int32_t code, int32_t first) {
    SimRecord r;
    while (server_.WaitForCommand(code, 5000, &r))
      if (!r.params.empty() && r.params[0].AsInt() == first) return true;
    return false;
  }
  bool TcpMode() {
    VARIANT_BOOL on = VARIANT_FALSE;
    EXPECT_EQ(session_->IsRtmTcpMode(&on), S_OK);
    return on == VARIANT_TRUE;
  }

  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  linksim::LinkSimServer server_;
  SimPbx pbx_{server_};
  std::unique_ptr<linksim::SimRtmMulticast> sender_;
  ComPtr<ComObject<CAAccess>> access_;
  ComPtr<IASession> session_;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  Sink sink_;
  std::atomic<int> requests_{0};
};

TEST_F(RtmSession, SubscriptionMovesToMulticastAndBackToTcp) {
  LogOn();
  // The receivers give up after a short silence (the queue and agent streams stay silent).
  Session()->Link()->link->SetUdpWaitMs(2000);
  ASSERT_EQ(session_->SetRTMEntryEx(Subscriptions({{kWorkgroupPad, A_RTM_START}}).Get(), VARIANT_FALSE), S_OK);
  EXPECT_EQ(NextMonitorCommand(), (Sent{{kWorkgroupPad, 0}})) << "first over TCP";
  EXPECT_TRUE(TcpMode());

  // Data over TCP while the subscription is young.
  ASSERT_TRUE(server_.SendRecords({linksim::RtmTcpEvent(2, WorkgroupDirectory(kWorkgroupPad, 1))}));
  auto first = sink_.WaitForObjects<IWGDirRTMEvent>(A_WKGDIR_RTM_EVENT, 1);
  ASSERT_EQ(first.size(), 1u);
  BSTR number = nullptr;
  ASSERT_EQ(first[0]->get_WGNum(&number), S_OK);
  EXPECT_EQ(Bstr::Adopt(number).Utf8(), "200");

  // Old enough: stopped on TCP, the group asked for, the multicast subscriptions sent.
  EXPECT_EQ(NextMonitorCommand(), (Sent{{kWorkgroupPad, 1}}));
  EXPECT_TRUE(WaitForCommandWith(1027, 4096));
  EXPECT_EQ(NextMonitorCommand(), (Sent{{kWorkgroupPad, 6}, {kWorkgroupPad, 4}}));
  const uint64_t deadline = platform::win::DeadlineAfter(5000);
  while (TcpMode() && platform::win::CurrentClock().NowMs() < deadline) platform::win::CurrentClock().SleepMs(10);
  EXPECT_FALSE(TcpMode());
  // The receivers join the group before the first frame is sent.
  const uint64_t joining = platform::win::DeadlineAfter(10000);
  while (Session()->Link()->link->JoinedUdpReceivers() < 3 && platform::win::CurrentClock().NowMs() < joining)
    platform::win::CurrentClock().SleepMs(1);
  ASSERT_EQ(Session()->Link()->link->JoinedUdpReceivers(), 3) << "the three receivers joined the group";

  // Multicast: frame 17 lost (asked for again), 18 and 19 swapped.
  auto record = [](uint16_t calls) { return linksim::RtmRecord(2, WorkgroupDirectory(kWorkgroupPad, calls)); };
  sender_->Lose({17});
  EXPECT_EQ(sender_->SendData(record(2)), 16);
  EXPECT_EQ(sender_->SendData(record(3)), 17);
  sender_->SendDataReordered({record(4), record(5)}, {1, 0});
  auto all = sink_.WaitForObjects<IWGDirRTMEvent>(A_WKGDIR_RTM_EVENT, 5);
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < all.size(); ++i) {
    LONG calls = 0;
    ASSERT_TRUE(all[i]);
    ASSERT_EQ(all[i]->get_NumCallInQ(&calls), S_OK);
    EXPECT_EQ(calls, static_cast<LONG>(i + 1)) << "in order, the lost one recovered";
  }
  // The script counts a request once it has sent the frame again, which the client may already
  // have delivered.
  const uint64_t asked = platform::win::DeadlineAfter(5000);
  while (requests_.load() < 1 && platform::win::CurrentClock().NowMs() < asked)
    platform::win::CurrentClock().SleepMs(10);
  EXPECT_GE(requests_.load(), 1) << "the lost frame was asked for over the link";

  // The silent streams stop their receivers: the subscriptions go back to TCP, period 1.
  size_t size = 0;
  EXPECT_EQ(NextMonitorCommand(&size), (Sent{{kWorkgroupPad, 0}}));
  EXPECT_EQ(size, 10u);
  const uint64_t back = platform::win::DeadlineAfter(5000);
  while (!TcpMode() && platform::win::CurrentClock().NowMs() < back) platform::win::CurrentClock().SleepMs(10);
  EXPECT_TRUE(TcpMode());
}

TEST_F(RtmSession, SubscriptionFormsByServer) {
  const struct {
    int32_t version;
    bool tcpForm;  // SetTcpRTMEntry instead of SetRTMEntry
    size_t entrySize;
    Sent sent;
  } rows[] = {
      {0x2600, false, 9, {{kWorkgroupPad, 0}, {101, 1}}},     // older: straight to the command
      {0x2730, true, 10, {{kWorkgroupPad, 0}, {101, 1}}},     // TCP only: every operation as given
      {0x2730, false, 10, {{kWorkgroupPad, 0}}},              // newer: starts on TCP first
  };
  for (const auto& r : rows) {
    pbx_.SetVersion(r.version, 1300);
    LogOn();
    auto entries = Subscriptions({{kWorkgroupPad, A_RTM_START}, {101, A_RTM_STOP}});
    const HRESULT hr = r.tcpForm ? session_->SetTcpRTMEntry(entries.Get(), VARIANT_FALSE)
                                 : session_->SetRTMEntry(entries.Get());
    EXPECT_EQ(hr, S_OK) << r.version;
    size_t size = 0;
    EXPECT_EQ(NextMonitorCommand(&size), r.sent) << r.version << " " << r.tcpForm;
    EXPECT_EQ(size, r.entrySize) << r.version;
    EXPECT_EQ(session_->SetRTMEntry(nullptr), E_POINTER);
    LogOff();
  }
}

TEST_F(RtmSession, MonitoredExtensionsAreReadAndSent) {
  pbx_.AddRemoteExt("7001", "Remote");
  LogOn();
  ComPtr<IAMonitorEntries> read;
  ASSERT_EQ(session_->get_MonitorEntries(read.GetAddressOf()), S_OK);
  LONG count = 0;
  ASSERT_EQ(read->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);  // the three lines the simulator reports
  LONG pad = 0;
  VARIANT_BOOL enable = 0;
  ASSERT_EQ(read->GetEntry(2, &pad, &enable), S_OK);
  EXPECT_EQ(pad, kWorkgroupPad);
  EXPECT_EQ(enable, VARIANT_TRUE);

  ComPtr<ComObject<CAMonitorEntries>> list;
  ASSERT_EQ(platform::com::CreateObject(&list), S_OK);
  LONG index = 0;
  list->AddEntry(101, VARIANT_TRUE, &index);
  list->AddEntry(999, VARIANT_TRUE, &index);  // no such line: left out
  list->AddEntry(kWorkgroupPad, VARIANT_FALSE, &index);
  list->AddRemoteExtEntry(Bstr(u"7001").Get(), VARIANT_TRUE, &index);
  list->AddRemoteExtEntry(Bstr(u"7999").Get(), VARIANT_TRUE, &index);  // unknown remote: left out
  list->put_ExtNum(0, Bstr(u"101").Get());
  ASSERT_EQ(session_->put_MonitorEntries(list.Get()), S_OK);
  SimRecord sent;
  ASSERT_TRUE(server_.WaitForCommand(kSetMonitorEntry, 5000, &sent));
  ASSERT_EQ(sent.params.size(), 2u);
  EXPECT_EQ(sent.params[0].AsInt(), 3);
  const std::vector<uint8_t>& bytes = sent.params[1].data;
  ASSERT_EQ(bytes.size(), 3u * 22u);
  // {kind, enable, pad, number[16]}: other line, workgroup, remote extension.
  const struct {
    uint8_t kind, enable;
    int32_t pad;
    const char* number;
  } want[] = {{2, 1, 101, "101"}, {1, 0, kWorkgroupPad, ""}, {3, 1, 0, "7001"}};
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* e = &bytes[i * 22];
    int32_t p = 0;
    std::memcpy(&p, e + 2, 4);
    EXPECT_EQ(e[0], want[i].kind) << i;
    EXPECT_EQ(e[1], want[i].enable) << i;
    EXPECT_EQ(p, want[i].pad) << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(e + 6), want[i].number) << i;
  }
  // Nothing that counts: nothing is sent.
  ASSERT_EQ(list->Clear(), S_OK);
  list->AddEntry(999, VARIANT_TRUE, &index);
  EXPECT_EQ(session_->put_MonitorEntries(list.Get()), S_OK);
  EXPECT_FALSE(server_.WaitForCommand(kSetMonitorEntry, 300));
  EXPECT_EQ(session_->put_MonitorEntries(nullptr), E_POINTER);
  EXPECT_EQ(session_->get_MonitorEntries(nullptr), E_POINTER);
}

TEST_F(RtmSession, DirectoryEventsAskTheSessionForNumbersWhileItLasts) {
  LogOn();
  auto make = [&](int32_t type, const std::vector<uint8_t>& record) {
    RtmRecordFields f;
    f.eventType = type;
    f.record = record;
    ComPtr<IDispatch> d;
    EXPECT_EQ(MakeRtmEventObject(*Session(), f, d.GetAddressOf()), S_OK);
    return d;
  };
  std::vector<uint8_t> agentRecord(kAgentDirSize, 0);
  const int32_t agentPad = 101, unknownPad = 999;
  std::memcpy(&agentRecord[0], &agentPad, 4);
  agentRecord[15] = 2;
  std::memcpy(&agentRecord[kAgentDirHead], &kWorkgroupPad, 4);
  std::memcpy(&agentRecord[kAgentDirHead + kAgentDirEntry], &unknownPad, 4);
  ComPtr<IAgentDirRTMEvent> agent;
  make(A_AGENTDIR_RTM_EVENT, agentRecord)->QueryInterface(IID_IAgentDirRTMEvent, agent.PutVoid());
  ComPtr<IWGDirRTMEvent> kept, late;
  make(A_WKGDIR_RTM_EVENT, WorkgroupDirectory(kWorkgroupPad, 0))->QueryInterface(IID_IWGDirRTMEvent, kept.PutVoid());
  make(A_WKGDIR_RTM_EVENT, WorkgroupDirectory(kWorkgroupPad, 0))->QueryInterface(IID_IWGDirRTMEvent, late.PutVoid());
  ComPtr<IAgentCumRTMEvent> stranger;
  std::vector<uint8_t> cum(kAgentCumSize, 0);
  std::memcpy(&cum[0], &unknownPad, 4);
  make(A_AGENTCUM_RTM_EVENT, cum)->QueryInterface(IID_IAgentCumRTMEvent, stranger.PutVoid());
  ASSERT_TRUE(agent && kept && late && stranger);

  BSTR text = nullptr;
  ASSERT_EQ(agent->get_AgentNum(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "101");
  ASSERT_EQ(agent->get_WGNum(0, &text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "200");
  EXPECT_EQ(agent->get_WGNum(1, &text), E_FAIL) << "no line of that pad";
  EXPECT_EQ(stranger->get_AgentNum(&text), E_FAIL);
  ASSERT_EQ(kept->get_WGNum(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "200");

  // The session goes; the events stay with the client.
  LogOff();
  ASSERT_EQ(kept->get_WGNum(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "200") << "kept from the first call";
  text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(late->get_WGNum(&text), S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(agent->get_AgentNum(&text), E_FAIL);
  EXPECT_EQ(agent->get_WGNum(0, &text), E_FAIL);
}

}  // namespace
