// The event families beyond line and call states, sent by the simulated PBX to a logged-on
// session: the small event objects at a sink, the records handed to the makers of other object
// families, the APC call map, the line table and the remote extensions they change.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "access.h"
#include "events/event_families.h"
#include "objects/small_events.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/win/clock.h"
#include "service_fixture.h"
#include "session/session.h"
#include "sim_events.h"
#include "sim_pbx.h"
#include "sim_rtm.h"
#include "temp_registry.h"

namespace {

using namespace vexacom;
namespace ev = linksim::events;
using linksim::LinkSimServer;
using linksim::SimCall;
using linksim::SimLine;
using linksim::SimPbx;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Variant;

using KeepingSink = vxtest::EventKeeper;

// What the makers of the other object families were handed, one line each.
std::mutex madeMu;
// Appended by the makers while the session processes events, and read by the test through Made(),
// so every access holds madeMu. SetUp clears it, so each test starts from an empty list.
std::vector<std::string> made;

// Each Describe overload flattens one field record into a single line that Keep<F> picks by
// overload resolution. The expected vectors in the tests compare these exact strings, so a changed
// format must change them too. For example, linePad 100, callPad 101, callerId "101" and
// callerName "Fwd" give "fwd 100 101 101/Fwd".
std::string Describe(const ForwardRingFields& f) {
  return "fwd " + std::to_string(f.linePad) + " " + std::to_string(f.callPad) + " " + f.callerId + "/" + f.callerName;
}
std::string Describe(const RecordEventFields& f) {
  // Only the first element of the block is shown, which is enough to tell records apart in the
  // expected lists.
  return "record " + std::to_string(f.location) + " " + std::to_string(f.block[0]);
}
std::string Describe(const ApcStateFields& f) {
  return "apc " + std::to_string(f.state) + " " + std::to_string(f.callHandle);
}
std::string Describe(const ApcDigitFields& f) { return "digit " + std::to_string(f.callHandle) + " " + f.digit; }
std::string Describe(const ApcCmdResultFields& f) {
  return "cmd " + std::to_string(f.callHandle) + " " + std::to_string(f.command) + " " + std::to_string(f.result) +
         " " + std::to_string(f.returnValue) + " " + std::to_string(f.returnValueEx);
}
std::string Describe(const FaxFields& f) {
  return "fax " + std::to_string(f.callHandle) + " " + std::to_string(f.faxTag) + " " + std::to_string(f.eventCode) +
         " " + std::to_string(f.eventValue);
}
std::string Describe(const QueueFields& f) {
  // Empty texts leave two spaces in a row. A record with every field at its default gives "queue
  // -1 0  0  0 ", as the second test expects.
  return "queue " + std::to_string(f.type) + " " + std::to_string(f.sessionId) + " " + f.wgNumber + " " +
         std::to_string(f.callPad) + " " + f.callerId + " " + std::to_string(f.priority) + " " + f.digit;
}
std::string Describe(const ConfigChangeFields& f) {
  return "config " + std::to_string(f.type) + " " + std::to_string(f.value) + " " + std::to_string(f.dataFlag) +
         " " + std::to_string(f.pad) + " " + f.number;
}
std::string Describe(const AgentLogStateFields& f) {
  return "agent " + std::to_string(f.agent) + " " + std::to_string(f.workgroup) + " " + std::to_string(f.state);
}
std::string Describe(const DdrFields& f) { return "ddr " + std::to_string(f.sequenceId); }
std::string Describe(const RemoteExtEventFields& f) {
  return "rmext " + std::to_string(f.type) + " " + f.extension + " " + std::to_string(f.state) + " " +
         std::to_string(f.activityId) + " " + f.activityName;
}
std::string Describe(const RtmRecordFields& f) {
  // The length and the first byte identify a record; an empty record shows -1 in place of a byte.
  // A 40-byte record of event type 512 that starts with 9 gives "rtm 512 40 9".
  return "rtm " + std::to_string(f.eventType) + " " + std::to_string(f.record.size()) + " " +
         std::to_string(f.record.empty() ? -1 : f.record[0]);
}
std::string Describe(const AccountNeedFields& f) {
  return "acc " + std::to_string(f.pad) + " " + std::to_string(f.needed);
}
std::string Describe(const MwiExFields& f) { return "mwiex " + std::to_string(f.pad) + " " + std::to_string(f.value); }

// Keeps the record's description and gives a stand-in object to fire.
template <class F>
HRESULT Keep(CASession&, const F& fields, IDispatch** out) {
  {
    // The description is kept before the object is created, so the record appears in the list even
    // when creation fails.
    std::lock_guard<std::mutex> g(madeMu);
    made.push_back(Describe(fields));
  }
  // Every family gets the same CConnectOK object; the tests check what the makers were handed, not
  // what this object holds.
  ComPtr<ComObject<CConnectOK>> object;
  const HRESULT hr = platform::com::CreateObject(&object);
  // On failure the error is returned and *out is left untouched.
  if (FAILED(hr)) return hr;
  *out = static_cast<IDispatch*>(object.Detach());
  // Detach passes the one reference to the caller through *out.
  return S_OK;
}

// Returns a copy taken under the lock, so a comparison works on a snapshot that later events
// cannot change.
std::vector<std::string> Made() {
  std::lock_guard<std::mutex> g(madeMu);
  return made;
}

// Any text containing the path "Sys/DNIS/Entry" gives type 7 and the fixed parameter "?x=1",
// whatever its query is. A false return makes the session fire nothing, so "Path:Nowhere" in the
// first test yields no config-service event.
bool ParseForTest(const std::string& text, ConfigServiceFields* out) {
  if (text.find("Sys/DNIS/Entry") == std::string::npos) return false;
  out->type = 7;
  out->param = "?x=1";
  return true;
}

// Ext(100, "100") gives a line with pad 100, number "100" and first name "Name100".
SimLine Ext(int32_t pad, const std::string& number) {
  SimLine l;
  l.pad = pad;
  l.number = number;
  l.firstName = "Name" + number;
  return l;
}

class EventFamilies : public ::testing::Test {
 protected:
  // The timing, the PBX lines, the makers and the parser are all put in place before the logon, so
  // the session sees them from its first event.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // With a 60-second heartbeat no heartbeat falls inside a test, and a zero connect settle time
    // lets the logon return without waiting.
    timing_.responseWaitMs = 3000;
    timing_.heartbeatMs = 60000;
    timing_.connectSettleMs = 0;
    // The session keeps a pointer to the member timing_, so TearDown must reset it to nullptr
    // before the fixture goes away.
    SetSessionTiming(&timing_);
    ASSERT_NE(server_.Start(), 0);
    pbx_.AddLine(Ext(100, "100"));
    pbx_.AddLine(Ext(101, "101"));
    EventObjectMaker<ForwardRingFields>::Set(Keep<ForwardRingFields>);
    EventObjectMaker<RecordEventFields>::Set(Keep<RecordEventFields>);
    EventObjectMaker<ApcStateFields>::Set(Keep<ApcStateFields>);
    EventObjectMaker<ApcDigitFields>::Set(Keep<ApcDigitFields>);
    EventObjectMaker<ApcCmdResultFields>::Set(Keep<ApcCmdResultFields>);
    EventObjectMaker<FaxFields>::Set(Keep<FaxFields>);
    EventObjectMaker<QueueFields>::Set(Keep<QueueFields>);
    EventObjectMaker<ConfigChangeFields>::Set(Keep<ConfigChangeFields>);
    EventObjectMaker<AgentLogStateFields>::Set(Keep<AgentLogStateFields>);
    EventObjectMaker<DdrFields>::Set(Keep<DdrFields>);
    EventObjectMaker<MwiExFields>::Set(Keep<MwiExFields>);
    SetConfigServiceParser(ParseForTest);
    {
      std::lock_guard<std::mutex> g(madeMu);
      made.clear();
    }
    ASSERT_EQ(platform::com::CreateObject(&access_), S_OK);
    // The address is given to Connect and the port is set after it; Logon uses both.
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port(server_.Port()), S_OK);
    ASSERT_EQ(access_->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, session_.GetAddressOf()), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(session_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
    // The sink is advised on the IAEventNotification2 point, which is where every sink_.Of lookup
    // below reads from.
    ASSERT_EQ(container->FindConnectionPoint(IID_IAEventNotification2, point_.GetAddressOf()), S_OK);
    ASSERT_EQ(point_->Advise(&sink_, &cookie_), S_OK);
    // -1 sets every bit of the first filter and 0xFFF sets the low twelve bits of the second, so
    // each family under test is fired unless a test narrows a filter.
    ASSERT_EQ(session_->put_EventFilter1(-1), S_OK);
    ASSERT_EQ(session_->put_EventFilter2(0xFFF), S_OK);
  }
  // The steps run in reverse order of SetUp: the sink is unadvised before the session is disposed,
  // and the session is disposed before the server stops. The makers and the parser are reset so no
  // later test calls Keep, and CoUninitialize comes last to pair with CoInitializeEx.
  void TearDown() override {
    // Clearing the sink first releases the event objects it holds while COM is still initialized.
    sink_.Clear();
    if (point_) point_->Unadvise(cookie_);
    point_.Reset();
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
    server_.Stop();
    EventObjectMaker<ForwardRingFields>::Set(nullptr);
    EventObjectMaker<RecordEventFields>::Set(nullptr);
    EventObjectMaker<ApcStateFields>::Set(nullptr);
    EventObjectMaker<ApcDigitFields>::Set(nullptr);
    EventObjectMaker<ApcCmdResultFields>::Set(nullptr);
    EventObjectMaker<FaxFields>::Set(nullptr);
    EventObjectMaker<QueueFields>::Set(nullptr);
    EventObjectMaker<ConfigChangeFields>::Set(nullptr);
    EventObjectMaker<AgentLogStateFields>::Set(nullptr);
    EventObjectMaker<DdrFields>::Set(nullptr);
    EventObjectMaker<MwiExFields>::Set(nullptr);
    SetConfigServiceParser(nullptr);
    SetSessionTiming(nullptr);
    CoUninitialize();
  }
  // Casts down to reach the session's tables; this holds only while session_ points at a
  // CASession.
  CASession* Session() { return static_cast<CASession*>(session_.Get()); }
  // A failed ASSERT here leaves only this helper, and the calling test goes on.
  void Send(int32_t code, int32_t location, const ev::Params& params) {
    ASSERT_TRUE(server_.SendEvent(code, location, params)) << code;
  }
  // Sends a connect-OK behind everything sent so far and waits for it: the events before it have
  // been processed then.
  void Settle() {
    // Counts the connect-OKs seen so far plus one, so a later Settle waits for a new one rather
    // than returning on an earlier one. After sink_.Clear() the count is 0, so it waits for 1.
    const size_t n = sink_.Of(A_LINE_CONNECTOK_EVENT2).size() + 1;
    ASSERT_TRUE(server_.SendEvent(5053, 100));
    ASSERT_TRUE(sink_.WaitForCount(A_LINE_CONNECTOK_EVENT2, n, 10000));
  }

  // Members are built in declaration order: pbx_ takes server_ by reference, so server_ must be
  // declared before it. registry_ is built first and destroyed last.
  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  LinkSimServer server_;
  SimPbx pbx_{server_};
  ComPtr<ComObject<CAAccess>> access_;
  ComPtr<IASession> session_;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  KeepingSink sink_;
};

TEST_F(EventFamilies, SmallEventObjectsReachTheSink) {
  ev::Park park{1, 0, 101, "801", "5551", "", "", "", 0, 0};
  Send(5006, 100, ev::ParkEvent(park));
  Send(5058, 100, ev::ConfMute(300, 1));
  Send(5059, 100, ev::ConfHost(301));
  Send(5032, 100, ev::Tone(100, 3, 4));
  Send(5014, 100, ev::Url("http://crm/x"));
  Send(5004, 100, ev::Digit("5"));
  Send(5004, 100, ev::TrunkDigit("12", 100, 0));
  Send(5004, 100, ev::TrunkDigit("9", 100, 1));  // a flagged trunk digit is not told
  SimCall call;
  call.aniNumber = "5559876";
  call.callerName = "Bo";
  Send(5051, 100, ev::TrunkRing(77, call));
  Send(5052, 100, ev::MmcRemove(4, 9, "5551", "800", 2));
  Send(5052, 100, ev::MmcDispatch(10, 100, 1));
  ev::OcMessage oc;
  oc.ownerPad = 100;
  oc.voice = 3;
  oc.callerId = "5552";
  Send(5020, 100, ev::OcExProc(oc));
  Send(5005, 100, ev::Mwi(2));
  Send(5005, 100, {linksim::SimParam::Int(1, 3), linksim::SimParam::Int(2, 0), linksim::SimParam::Int(3, 0)});
  Send(5055, 100, ev::Redundancy(1, 0));
  Send(5056, 100, ev::ConfigService("Sess:1,Act:1,Path:Sys/DNIS/Entry?x=1,Data:"));
  Send(5056, 100, ev::ConfigService("Act:1,Path:Nowhere"));
  Send(5013, 100, {});  // unknown: traced, and the next event is still processed
  Settle();

  // Index 0 is the first event of that kind in arrival order.
  auto parkEvent = sink_.Object<IParkEvent>(A_CALL_PARK_EVENT, 0);
  ASSERT_TRUE(parkEvent);
  LONG pad = 0;
  BSTR text = nullptr;
  parkEvent->get_CallerPad(&pad);
  EXPECT_EQ(pad, 101);
  ASSERT_EQ(parkEvent->get_Extension(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "801");

  // The two conference events keep their send order: the mute is at 0 and the host at 1.
  ASSERT_EQ(sink_.Of(A_CONFERENCE_EVENT2).size(), 2u);
  auto mute = sink_.Object<IConfEvent>(A_CONFERENCE_EVENT2, 0);
  auto host = sink_.Object<IConfEvent>(A_CONFERENCE_EVENT2, 1);
  A_CONFERENCE_EVENT_TYPE type{};
  VARIANT_BOOL muted = 0;
  mute->get_Type(&type);
  mute->get_Mute(&muted);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(muted, 1);
  host->get_Type(&type);
  host->get_CallPad(&pad);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(pad, 301);

  auto tone = sink_.Object<IToneEvent>(A_TONEDETECT_EVENT, 0);
  A_CALL_TYPE_DIRECTION direction{};
  tone->get_Direction(&direction);
  EXPECT_EQ(direction, 2);

  auto url = sink_.Object<IPushURLEvent>(A_PUSHURL_EVENT2, 0);
  ASSERT_EQ(url->get_URL(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "http://crm/x");

  ASSERT_EQ(sink_.Of(A_DIGIT_EVENT).size(), 1u);
  // A digit comes as a plain VARIANT whose lVal holds the character code, here '5'.
  EXPECT_EQ(sink_.Of(A_DIGIT_EVENT)[0].Get().lVal, '5');
  // Only the unflagged trunk digit "12" is told.
  ASSERT_EQ(sink_.Of(A_TRUNK_DIGIT_EVENT).size(), 1u);
  auto trunkDigit = sink_.Object<IATrunkDigitEvent>(A_TRUNK_DIGIT_EVENT, 0);
  ASSERT_EQ(trunkDigit->get_TrunkDigit(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "12");

  auto ring = sink_.Object<IATrunkRingEvent>(A_TRUNK_RING_EVENT2, 0);
  ring->get_CallHandle(&pad);
  EXPECT_EQ(pad, 77);
  ASSERT_EQ(ring->get_ANINum(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "5559876");

  ASSERT_EQ(sink_.Of(A_MMC_EVENT2).size(), 2u);
  auto removed = sink_.Object<IMMCEvent>(A_MMC_EVENT2, 0);
  ASSERT_EQ(removed->get_DestNumber(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "800");
  auto dispatched = sink_.Object<IMMCEvent>(A_MMC_EVENT2, 1);
  EXPECT_EQ(dispatched->get_AgentPad(&pad), S_OK);
  EXPECT_EQ(pad, 100);

  auto console = sink_.Object<IOCExProcEvent>(A_OC_EXPROC_EVENT, 0);
  console->get_vmMsgCount(&pad);
  EXPECT_EQ(pad, 3);

  // The raw three-parameter MWI send must not add a second notice.
  ASSERT_EQ(sink_.Of(A_MWI_EVENT).size(), 1u) << "three parameters are too many";
  EXPECT_EQ(sink_.Of(A_MWI_EVENT)[0].Get().lVal, 2);
  ASSERT_EQ(sink_.Of(A_REDUNDANCY_EVENT2).size(), 1u);
  // Redundancy(1, 0) arrives as a VT_BOOL that is true.
  EXPECT_EQ(sink_.Of(A_REDUNDANCY_EVENT2)[0].Get().vt, VT_BOOL);
  EXPECT_EQ(sink_.Of(A_REDUNDANCY_EVENT2)[0].Get().boolVal, VARIANT_TRUE);

  ASSERT_EQ(sink_.Of(A_CONFIG_SERVICE_EVENT2).size(), 1u) << "a text without a configuration path fires nothing";
  auto config = sink_.Object<IConfigServiceEvent>(A_CONFIG_SERVICE_EVENT2, 0);
  A_CONFIG_DATA_TYPE dataType{};
  config->get_Type(&dataType);
  EXPECT_EQ(dataType, 7);

  // The connect-OK sent by Settle is also kept by the sink, with the pad of the location it was
  // sent to, 100.
  auto connect = sink_.Object<IConnectOK>(A_LINE_CONNECTOK_EVENT2, 0);
  connect->get_LinePad(&pad);
  EXPECT_EQ(pad, 100);

  // With the second filter cleared none of its kinds is fired.
  sink_.Clear();
  // Only bit 0x8 of the second filter stays set.
  ASSERT_EQ(session_->put_EventFilter2(0x8), S_OK);
  Send(5058, 100, ev::ConfMute(300, 0));
  Send(5014, 100, ev::Url("http://crm/y"));
  // A line whose digit events are switched off is not told its digits.
  {
    // The line entry is changed under the table lock. The scope ends before any send, so event
    // processing can take the lock again.
    LineTableLock lock(*Session()->LineTable());
    Session()->LineTable()->GetByPad(100)->EnableDigitEvent = 0;
  }
  Send(5004, 100, ev::Digit("6"));
  Send(5004, 100, ev::TrunkDigit("7", 100, 0));
  Settle();
  // None of the four sends reached the sink: two were stopped by the filter and two by the line's
  // digit switch.
  EXPECT_TRUE(sink_.Of(A_CONFERENCE_EVENT2).empty());
  EXPECT_TRUE(sink_.Of(A_PUSHURL_EVENT2).empty());
  EXPECT_TRUE(sink_.Of(A_DIGIT_EVENT).empty());
  EXPECT_TRUE(sink_.Of(A_TRUNK_DIGIT_EVENT).empty());
}

TEST_F(EventFamilies, RecordsOfOtherFamiliesAndWhatTheHandlersKeep) {
  {
    RemoteExtMap* map = Session()->RemoteExts();
    ASSERT_NE(map, nullptr);
    std::lock_guard<std::mutex> g(map->lock);
    map->records["900"] = RemoteExtRecord{};
  }
  SimCall present;
  present.sessionId = 41;
  present.callerNumber = "5551";
  present.aniNumber = "5552";
  Send(5021, 100, ev::ApcCallPresent(500, present));
  SimCall other = present;
  other.callerNumber = "6666";
  Send(5021, 100, ev::ApcCallPresent(500, other));  // the first record stays
  Send(5022, 100, ev::ApcDigit(500, '7'));
  // These five words give "cmd 500 1145 0 3 4".
  Send(5023, 100, {ev::Words(1, {500, 1145, 0, 3, 4})});
  // These four words give "fax 500 1 2 3".
  Send(5026, 100, {ev::Words(1, {500, 1, 2, 3})});
  SimCall failed;
  // A session id of -1 still reaches the maker as "apc 5 501", but handle 501 never enters the
  // call map, which is why the map holds only 500 and 502.
  failed.sessionId = -1;
  Send(5024, 100, ev::ApcRingBack(501, failed));
  SimCall ringBack;
  ringBack.sessionId = 9;
  ringBack.calledNumber = "800";
  Send(5024, 100, ev::ApcRingBack(502, ringBack));
  Send(5027, 100, ev::ApcHandle(500));
  Settle();
  {
    ApcCallMap& apc = Session()->ApcCalls();
    std::lock_guard<std::mutex> g(apc.lock);
    // Handles 500 and 502 are kept. The second present for 500 reached the maker, yet it did not
    // replace the first record.
    ASSERT_EQ(apc.calls.size(), 2u);
    EXPECT_STREQ(apc.calls[500].CallNumber, "5551");
    EXPECT_STREQ(apc.calls[500].AniNumber, "5552");
    EXPECT_EQ(apc.calls[500].SessionId, 41);
    // The owner pad comes from the location the event was sent to, 100.
    EXPECT_EQ(apc.calls[500].OwnerPad, 100);
    EXPECT_STREQ(apc.calls[502].CallNumber, "800");
  }
  Send(5025, 100, ev::ApcHandle(500));
  Send(5025, 100, {ev::Words(1, {502})});  // the handle as a block
  Send(5010, 100, ev::InQueue(11, 300, "6000", 101, "5553", "Al", 2));
  ev::QueueRecord q;
  q.sessionId = 12;
  q.wgNumber = "6000";
  q.callPad = 101;
  q.callerId = "5554";
  q.extra = 4;
  // These sends give "queue 5 12 6000 101 5554 4 ", then a record with every field at its default,
  // then "queue 3 12 6000 101 5554 0 12" once digits are set.
  Send(5049, 100, ev::Queue(8, q));
  Send(5049, 100, ev::Queue(16, q));
  q.digits = "12";
  Send(5049, 100, ev::Queue(1, q));
  const std::string sales = "Sales";
  Send(5017, 100, ev::ConfigChange(0x100000, 1, 0, &sales));  // data flag 0: the name stays
  Send(5017, 100, ev::ConfigChange(0x100000, 1, 1, &sales));
  // This send adds no "config" line to the expected list.
  Send(5017, 100, ev::ConfigChange(3, 1));                    // not a change bit
  Send(5030, 100, ev::ConfigChange2(1, 5));
  // A forwarded ring to the own line: the caller's number stands in for the empty one.
  SimCall forwarded;
  // The empty caller number is replaced by the number of the line at pad 101, which gives "fwd 100
  // 101 101/Fwd".
  forwarded.callerPad = 101;
  forwarded.callerNumber = "";
  forwarded.calledName = "Fwd";
  forwarded.flags = 0x01;
  ASSERT_TRUE(pbx_.SendRing(100, forwarded));
  Send(5018, 100, ev::ConfigChange(0x20000, 0));              // all remote extensions go
  Send(5018, 101, ev::ConfigChange(16, 0));                   // line 101 goes
  Send(5015, 100, ev::AgentState(1, 300));
  Send(5019, 100, ev::Ddr(5, 100));  // no routing-request object: dropped
  Settle();

  // The list follows the send order exactly, so the events are handled one after another, in
  // order.
  EXPECT_EQ(Made(), (std::vector<std::string>{
                        "apc 0 500", "apc 0 500", "digit 500 7", "cmd 500 1145 0 3 4", "fax 500 1 2 3", "apc 5 501",
                        "apc 1 502", "apc 6 500", "apc 3 500", "apc 3 502", "queue 0 11 6000 101 5553 2 ",
                        "queue 5 12 6000 101 5554 4 ", "queue -1 0  0  0 ", "queue 3 12 6000 101 5554 0 12",
                        "config 18 1 0 100 ", "config 18 1 1 100 ", "config 15 5 0 100 ", "fwd 100 101 101/Fwd",
                        "config 18 0 0 100 ", "config 5 0 0 101 ", "agent 100 300 1"}));
  {
    ApcCallMap& apc = Session()->ApcCalls();
    std::lock_guard<std::mutex> g(apc.lock);
    EXPECT_TRUE(apc.calls.empty());
  }
  CLineTable* table = Session()->LineTable();
  {
    LineTableLock lock(*table);
    ASSERT_NE(table->GetByPad(100), nullptr);
    // Only the change sent with data flag 1 stored "Sales" as the department name.
    EXPECT_STREQ(table->GetByPad(100)->DepartmentName, "Sales");
    EXPECT_EQ(table->GetByPad(101), nullptr);
  }
  // The lock is held until the end of the test.
  std::lock_guard<std::mutex> g(Session()->RemoteExts()->lock);
  EXPECT_TRUE(Session()->RemoteExts()->records.empty());
}

TEST_F(EventFamilies, HostileBlocksAreDropped) {
  // Blocks shorter than their records, counts and texts past their ends: nothing is told, the
  // session keeps working.
  Send(5021, 100, {linksim::SimParam::Block(1, 4, std::vector<uint8_t>(511, 0))});
  Send(5024, 100, {linksim::SimParam::Block(1, 4, std::vector<uint8_t>(507, 0))});
  Send(5051, 100, {linksim::SimParam::Block(1, 4, std::vector<uint8_t>(507, 0))});
  Send(5020, 100, {linksim::SimParam::Block(1, 4, std::vector<uint8_t>(72, 'x'))});
  // Three words are too few here, while five worked in the second test.
  Send(5023, 100, {ev::Words(1, {500, 1, 2})});
  Send(5049, 100, {linksim::SimParam::Int(1, 8), ev::TaggedBlock(2, std::vector<uint8_t>(139, 'x'))});
  Send(5052, 100, {linksim::SimParam::Int(1, 4), ev::TaggedBlock(2, std::vector<uint8_t>(80, 'x'))});
  Send(5052, 100, {linksim::SimParam::Int(1, 1), linksim::SimParam::Block(2, 5, std::vector<uint8_t>(8, 0))});
  Send(5005, 100, {linksim::SimParam::Int(1, 1), linksim::SimParam::Block(2, 4, std::vector<uint8_t>(75, 0))});
  Send(5006, 100, {linksim::SimParam::Int(1, 1), linksim::SimParam::Int(2, 0)});
  Send(5040, 100, {linksim::SimParam::Block(1, 4, std::vector<uint8_t>(5, 0))});
  Send(5032, 100, {linksim::SimParam::Int(1, 1), linksim::SimParam::Text(2, "x")});
  Send(5056, 100, {linksim::SimParam::Int(1, 1)});
  Settle();
  // No maker was called for any of the malformed blocks.
  EXPECT_TRUE(Made().empty());
  for (int32_t type : {A_TRUNK_RING_EVENT2, A_OC_EXPROC_EVENT, A_MMC_EVENT2, A_CALL_PARK_EVENT, A_TONEDETECT_EVENT,
                       A_CONFIG_SERVICE_EVENT2})
    EXPECT_TRUE(sink_.Of(type).empty()) << type;
}

}  // namespace

TEST_F(EventFamilies, RemoteExtensionAccountCodeAndStorageServiceNotices) {
  using linksim::SimParam;
  // These two makers are installed for this test alone and reset at its end.
  EventObjectMaker<RemoteExtEventFields>::Set(Keep<RemoteExtEventFields>);
  EventObjectMaker<AccountNeedFields>::Set(Keep<AccountNeedFields>);
  SetConfigServiceParser(nullptr);  // the storage service's own reading
  {
    std::lock_guard<std::mutex> g(Session()->RemoteExts()->lock);
    Session()->RemoteExts()->records["900"] = RemoteExtRecord{};
  }
  // This gives "rmext 1 900 39 0 " and sets State 39 on the record for "900".
  Send(5061, 100, {SimParam::Text(1, "900"), SimParam::Int(2, 39)});
  // The 40-character activity name is cut to 32 characters, both in the notice and in the stored
  // record.
  Send(5062, 100, {SimParam::Text(1, "900"), SimParam::Int(2, 7), SimParam::Text(3, std::string(40, 'L'))});
  Send(5061, 100, {SimParam::Text(1, "901"), SimParam::Int(2, 2)});  // unknown: noticed, nothing kept
  Send(5061, 100, {SimParam::Int(1, 1), SimParam::Int(2, 2)});       // mistyped: dropped
  // Block {1, 0} at location 101 gives "acc 101 1"; block {0} at 100 gives "acc 100 0".
  Send(5041, 101, {SimParam::Block(1, 4, {1, 0})});
  Send(5041, 100, {SimParam::Block(1, 4, {0})});
  Send(5041, 100, {SimParam::Block(1, 4, {1}), SimParam::Int(2, 1)});  // one parameter only
  Send(5041, 100, {SimParam::Int(1, 1)});                                // not a block
  // The session's own parser reads the query "?x=12" as the parameter and type 7.
  Send(5056, 100, ev::ConfigService("Sess:1,Act:3,Path:Sys/DNIS/Entry?x=12,Data:abc"));
  Send(5056, 100, ev::ConfigService("Act:3,Path:Sys/Nowhere"));
  Settle();
  const std::vector<std::string> want = {
      "rmext 1 900 39 0 ",
      "rmext 0 900 -1 7 " + std::string(32, 'L'),
      "rmext 1 901 2 0 ",
      "acc 101 1",
      "acc 100 0",
  };
  EXPECT_EQ(Made(), want);
  {
    std::lock_guard<std::mutex> g(Session()->RemoteExts()->lock);
    const RemoteExtRecord& r = Session()->RemoteExts()->records.at("900");
    EXPECT_EQ(r.State, 39);
    EXPECT_EQ(r.ActivityID, 7);
    EXPECT_EQ(std::string(r.ActivityName), std::string(32, 'L'));
    EXPECT_EQ(Session()->RemoteExts()->records.count("901"), 0u);
  }
  // All three remote-extension notices reach the sink, the one for the unknown "901" included.
  ASSERT_EQ(sink_.Of(A_REMOTEEXT_EVENT2).size(), 3u);
  ASSERT_EQ(sink_.Of(A_LINE_NEEDACC_EVENT2).size(), 2u);
  ASSERT_EQ(sink_.Of(A_CONFIG_SERVICE_EVENT2).size(), 1u) << "an unknown path fires nothing";
  auto config = sink_.Object<IConfigServiceEvent>(A_CONFIG_SERVICE_EVENT2, 0);
  A_CONFIG_DATA_TYPE dataType{};
  config->get_Type(&dataType);
  EXPECT_EQ(dataType, 7);
  BSTR param = nullptr;
  config->get_Param(&param);
  EXPECT_EQ(platform::com::BstrToAnsi(param), "?x=12");
  SysFreeString(param);
  EventObjectMaker<RemoteExtEventFields>::Set(nullptr);
  EventObjectMaker<AccountNeedFields>::Set(nullptr);
}

TEST_F(EventFamilies, ApcCallHelpersWorkOnTheCallsTheEventsKept) {
  SimCall present;
  present.sessionId = 41;
  present.aniNumber = "5552";
  Send(5021, 100, ev::ApcCallPresent(500, present));
  Send(5022, 100, ev::ApcDigit(500, '1'));  // collection is off: not kept
  Settle();
  CASession* s = Session();
  ApcCallRecord record;
  // An unknown handle or a null record pointer both give -1.
  EXPECT_EQ(s->GetAPCCallInfoFromHandle(501, &record), -1);
  EXPECT_EQ(s->GetAPCCallInfoFromHandle(500, nullptr), -1);
  ASSERT_EQ(s->GetAPCCallInfoFromHandle(500, &record), 0);
  EXPECT_EQ(record.SessionId, 41);
  EXPECT_STREQ(record.AniNumber, "5552");
  EXPECT_EQ(s->EnableAPCCollectDigit(501, 1), -1);
  ASSERT_EQ(s->EnableAPCCollectDigit(500, 1), 0);
  Send(5022, 100, ev::ApcDigit(500, '4'));
  Settle();
  // APCCollectDigit appends directly: "4" from the event plus '2' gives "42".
  EXPECT_EQ(s->APCCollectDigit(500, '2'), 0);
  // The buffer holds two digits and the terminator.
  char digits[3];
  EXPECT_EQ(s->GetAPCCollectDigit(501, digits, sizeof digits), -1);
  EXPECT_EQ(s->GetAPCCollectDigit(500, digits, sizeof digits), 2);
  EXPECT_STREQ(digits, "42");
  EXPECT_EQ(s->GetAPCCollectDigit(500, digits, sizeof digits), 0) << "taken digits are cleared";
  // Four digits into a 3-byte buffer: the text is cut to "12" while the return value counts all 4.
  for (char d : {'1', '2', '3', '4'}) s->APCCollectDigit(500, d);
  EXPECT_EQ(s->GetAPCCollectDigit(500, digits, sizeof digits), 4) << "cut to the buffer, counted whole";
  EXPECT_STREQ(digits, "12");
}

TEST_F(EventFamilies, RealTimeMonitorRecordsBecomeTheirNotifications) {
  EventObjectMaker<RtmRecordFields>::Set(Keep<RtmRecordFields>);
  // A 40-byte record that starts with 9.
  std::vector<uint8_t> system(40, 0);
  system[0] = 9;
  // Under this generation the 40-byte record is taken as "rtm 512 40 9".
  Session()->ServerVersion()->generation = kGeneration2600;  // the older record family
  ASSERT_TRUE(server_.SendRecords({linksim::RtmTcpEvent(1, system)}));
  system[0] = 8;
  system.resize(54);
  Settle();
  // Under 0x3000 a 54-byte record is taken and gives "rtm 512 54 8", while the 55-byte one is
  // refused.
  Session()->ServerVersion()->generation = 0x3000;
  ASSERT_TRUE(server_.SendRecords({linksim::RtmTcpEvent(1, system)}));
  system.resize(55);  // more than a system record holds
  ASSERT_TRUE(server_.SendRecords({linksim::RtmTcpEvent(1, system)}));
  Settle();
  system.resize(54);
  // With the A_SYSRTM_EVENT bit cleared the record reaches neither the maker nor the sink, so both
  // counts stay at two.
  ASSERT_EQ(session_->put_EventFilter1(-1 & ~A_SYSRTM_EVENT), S_OK);
  ASSERT_TRUE(server_.SendRecords({linksim::RtmTcpEvent(1, system)}));
  Settle();
  const std::vector<std::string> want = {"rtm 512 40 9", "rtm 512 54 8"};
  EXPECT_EQ(Made(), want);
  EXPECT_EQ(sink_.Of(A_SYSRTM_EVENT).size(), 2u);
  EventObjectMaker<RtmRecordFields>::Set(nullptr);
}
