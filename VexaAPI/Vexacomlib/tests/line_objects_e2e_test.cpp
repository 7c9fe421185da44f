// Line and call objects over a fixture line table of a session logged on at the simulated PBX:
// defaults without records, live reads, the order of a line's calls, the enumerator of an idle
// line, directions and the address word, generation gates, the activity on the wire, record
// control, removal while other threads read, late-bound use and the call events.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "call_info.h"
#include "com_object.h"
#include "declared_interfaces.h"
#include "objects/line_objects.h"
#include "platform/com/automation.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "platform/com/object.h"
#include "platform/win/clock.h"
#include "session/session.h"
#include "sim_events.h"
#include "sim_pbx.h"

namespace {

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::SimLine;
using linksim::SimPbx;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Variant;

// Converts an unsigned literal to HRESULT without a narrowing error in the constants below.
constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }
// These failure codes are compared exactly. kNoSuchLine also carries the error text kNoObjectText,
// and kWrongDirection carries none.
constexpr HRESULT kNoSuchLine = Hr(0x8004A008);
constexpr HRESULT kNoActiveCall = Hr(0x8004A00B);
constexpr HRESULT kWrongDirection = Hr(0x8004A00C);
constexpr const char* kNoObjectText = "Can not find specific object according input parameters";

// The line type defaults to a physical extension; the trunk and workgroup lines pass their type
// explicitly.
SimLine Line(int32_t pad, const std::string& number, int32_t type = vexacom::A_LINE_PHYSICALEXT) {
  SimLine l;
  l.pad = pad;
  l.number = number;
  l.type = type;
  return l;
}

// The description of the thread's error information ("" when there is none).
std::string ErrorText() {
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the thread's error object and clears it, and answers S_FALSE when
  // there is none. Each call therefore sees only errors set since the previous read.
  if (GetErrorInfo(0, info.GetAddressOf()) != S_OK) return "";
  Bstr d;
  info->GetDescription(d.Out());
  return d.Utf8();
}

// The text of a BSTR the caller owned ("<null>" for NULL), freed.
std::string Text(BSTR b) {
  const std::string s = b ? platform::com::BstrToUtf8(b) : "<null>";
  SysFreeString(b);
  return s;
}

// Calls a BSTR getter through a member pointer and returns its text. The HRESULT is reported
// through hr when one is given. b starts null, so a getter that fails without writing reads as
// "<null>".
template <class T>
std::string TextOf(T* object, HRESULT (T::*get)(BSTR*), HRESULT* hr = nullptr) {
  BSTR b = nullptr;
  const HRESULT r = (object->*get)(&b);
  if (hr) *hr = r;
  return Text(b);
}

// SessionID is 7000 + otherPad, so call 50 gets 7050 and call 300 gets 7300. OtherNum is the pad
// as text, and MyNum is always "200".
CallRecord Call(int32_t otherPad, int32_t direction, int32_t state = 2) {
  CallRecord c;
  c.OtherPad = otherPad;
  c.Direction = direction;
  c.State = state;
  c.SessionID = 7000 + otherPad;
  CopyBoundedText(c.OtherNum, std::to_string(otherPad));
  CopyBoundedText(c.MyNum, "200");
  return c;
}

// Keeps the first object of each event type a session fires.
class FirstObjectSink final : public IAEventNotification2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IAEventNotification2) return E_NOINTERFACE;
    *out = static_cast<IAEventNotification2*>(this);
    return S_OK;
  }
  // Reference counting does nothing. The sink lives as long as the fixture, so the session may
  // hold it through Advise without owning it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Only the first dispatch value of each event type is copied and kept; later ones are ignored.
  // Waiters are woken on every event so they can recheck their own type.
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT value) override {
    std::lock_guard<std::mutex> g(mu_);
    if (value.vt == VT_DISPATCH && !heard_.count(type)) heard_.emplace(type, Variant(value));
    cv_.notify_all();
    return S_OK;
  }
  // Waits up to 3000 ms for an object of the given type, then returns it, or null if none came in
  // time.
  ComPtr<IDispatch> Wait(int32_t type) {
    std::unique_lock<std::mutex> g(mu_);
    platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(3000),
                                            [&] { return heard_.count(type) != 0; });
    auto it = heard_.find(type);
    return ComPtr<IDispatch>(it == heard_.end() ? nullptr : it->second.Get().pdispVal);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, Variant> heard_;
};

class LineObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A 2000 ms response wait bounds each request to the simulated server.
    timing_.responseWaitMs = 2000;
    timing_.heartbeatMs = 60000;
    timing_.connectSettleMs = 0;
    SetSessionTiming(&timing_);
    ASSERT_NE(server_.Start(), 0);
    pbx_.AddLine(Line(100, "100"));
    pbx_.AddLine(Line(200, "200"));
    pbx_.AddLine(Line(300, "T300", vexacom::A_LINE_TRUNK));
    pbx_.AddLine(Line(500, "WG500", vexacom::A_LINE_WORKGROUP));
    LogOn(A_LOGON_TYPE_EXT, &access_, &session_);
    // s_ reaches the line table and server version directly; the cast takes session_ to be a
    // CASession.
    s_ = static_cast<CASession*>(session_.Get());
    // The fixture: 100 idle; 200 off hook with an inbound current call from 300 (address
    // 192.168.1.20) and two mapped calls, 50 outbound (access code '9') and 40 inbound through
    // workgroup 12.
    OnLine(100, [](CLineRecord& l) { l.State = 0; });
    OnLine(200, [](CLineRecord& l) {
      l.State = 4;
      // The current call is inbound (direction 1) from pad 300.
      l.currentCall = std::make_unique<CallRecord>(Call(300, 1));
      const uint8_t address[4] = {192, 168, 1, 20};
      std::memcpy(&l.currentCall->AddressWord, address, 4);
      CallRecord out = Call(50, 2);
      // On an outbound call, AddressWord holds the access code character '9'.
      out.AddressWord = '9';
      l.AddCall(50, out);
      // Direction 1 | 4 is the combination expected to read as A_CALL_TYPE_DIRECTION_WGPIN.
      CallRecord wg = Call(40, 1 | 4, 16);
      wg.Workgroup = 12;
      CopyBoundedText(wg.WorkgroupNum, "WG12");
      l.AddCall(40, wg);
    });
    ASSERT_EQ(session_->FindLineFromPad(200, line_.GetAddressOf()), S_OK);
    ASSERT_EQ(session_->FindLineFromPad(100, idle_.GetAddressOf()), S_OK);
  }
  void TearDown() override {
    // Line objects are released and the session disposed before the server stops and the apartment
    // closes, so no object is still in use when its transport and COM go away.
    line_.Reset();
    idle_.Reset();
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
    server_.Stop();
    SetSessionTiming(nullptr);
    CoUninitialize();
  }
  void LogOn(A_LOGON_TYPE type, ComPtr<ComObject<CAAccess>>* access, ComPtr<IASession>* session) {
    ASSERT_EQ(platform::com::CreateObject(access), S_OK);
    ASSERT_EQ((*access)->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ((*access)->put_Port(server_.Port()), S_OK);
    ASSERT_EQ((*access)->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), type, session->GetAddressOf()), S_OK);
    // Logon is complete for the tests once the server has seen command 1024.
    ASSERT_TRUE(server_.WaitForCommand(1024, 3000));
    for (const SimRecord& r : server_.Commands()) server_.WaitForCommand(r.code, 0);
  }
  template <class F>
  void OnLine(int32_t pad, F&& f) {
    CLineTable* t = s_->LineTable();
    LineTableLock lock(*t);
    CLineRecord* l = t->GetByPad(pad);
    ASSERT_NE(l, nullptr) << pad;
    f(*l);
  }
  ComPtr<IACall> FindCall(int32_t key) {
    ComPtr<IACall> c;
    EXPECT_EQ(line_->FindCall(key, c.GetAddressOf()), S_OK) << key;
    return c;
  }
  // The other pads of the calls in a VARIANT collection.
  static std::vector<int32_t> Keys(const VARIANT& v) {
    // Collects each call's OtherPad in collection order. This collection is indexed from 0, unlike
    // the workgroup member list, which starts at 1. An entry that is not a call contributes 0.
    std::vector<int32_t> keys;
    if (v.vt != VT_DISPATCH) return keys;
    ComPtr<IACollection> c;
    if (FAILED(v.pdispVal->QueryInterface(IID_IACollection, c.PutVoid()))) return keys;
    LONG n = 0;
    c->get_Count(&n);
    for (LONG i = 0; i < n; ++i) {
      ComPtr<IDispatch> d;
      c->item(Variant(static_cast<int32_t>(i)).Get(), d.GetAddressOf());
      ComPtr<IACall> call;
      LONG key = 0;
      if (d && SUCCEEDED(d->QueryInterface(IID_IACall, call.PutVoid()))) call->get_OtherPad(&key);
      keys.push_back(key);
    }
    return keys;
  }

  FirstObjectSink sink_;  // outlives the session
  SessionTiming timing_;
  LinkSimServer server_;
  SimPbx pbx_{server_};
  ComPtr<ComObject<CAAccess>> access_;
  ComPtr<IASession> session_;
  CASession* s_ = nullptr;
  ComPtr<IALine> line_, idle_;
};

TEST_F(LineObjects, SessionHandsOutLiveLines) {
  ComPtr<IALine> mine;
  ASSERT_EQ(session_->get_MyLine(mine.GetAddressOf()), S_OK);
  LONG pad = 0;
  EXPECT_EQ(mine->get_Pad(&pad), S_OK);
  EXPECT_EQ(pad, 100);
  ComPtr<IALine> byNumber;
  // The lower-case "t300" finds the line numbered "T300", so the lookup by number ignores case.
  ASSERT_EQ(session_->FindLine(Bstr(u"t300").Get(), byNumber.GetAddressOf()), S_OK);
  A_LINE_TYPE type{};
  EXPECT_EQ(byNumber->get_Type(&type), S_OK);
  EXPECT_EQ(type, vexacom::A_LINE_TRUNK);
  VARIANT all;
  VariantInit(&all);
  ASSERT_EQ(session_->get_Lines(Variant(static_cast<int32_t>(vexacom::A_LINE_PHYSICALEXT)).Get(), &all), S_OK);
  ComPtr<IACollection> lines;
  ASSERT_EQ(all.pdispVal->QueryInterface(IID_IACollection, lines.PutVoid()), S_OK);
  LONG n = 0;
  EXPECT_EQ(lines->get_Count(&n), S_OK);
  // Of the four lines, only 100 and 200 are physical extensions.
  EXPECT_EQ(n, 2);
  VariantClear(&all);
  EXPECT_NE(EventObjectMaker<ForwardRingFields>::Get(), nullptr) << "the session installed the call events";
  EXPECT_NE(EventObjectMaker<RecordEventFields>::Get(), nullptr);

  // Reads go to the table each time.
  EXPECT_EQ(TextOf(line_.Get(), &IALine::get_Number), "200");
  OnLine(200, [](CLineRecord& l) {
    CopyBoundedText(l.Number, "2000");
    // Bit 13 of SubType is what EnableCRMPlug is expected to report. AllowDND 3 and IsMailBoxFull
    // 5 show that any nonzero value reads as VARIANT_TRUE. EnableDigitEvent is not touched here,
    // so its true comes from the record as it stood.
    l.SubType = 1 << 13;
    l.AllowDND = 3;
    l.WorkgroupFlag = 1;
    l.IsMailBoxFull = 5;
    CopyBoundedText(l.DepartmentName, "Sales");
  });
  EXPECT_EQ(TextOf(line_.Get(), &IALine::get_Number), "2000");
  EXPECT_EQ(TextOf(line_.Get(), &IALine::get_DepartmentName), "Sales");
  const struct {
    const char* name;
    HRESULT (IALine::*get)(VARIANT_BOOL*);
  } flags[] = {{"EnableCRMPlug", &IALine::get_EnableCRMPlug},
               {"AllowDND", &IALine::get_AllowDND},
               {"IsWorkGroup", &IALine::get_IsWorkGroup},
               {"IsMailBoxFull", &IALine::get_IsMailBoxFull},
               {"EnableDigitEvent", &IALine::get_EnableDigitEvent}};
  for (const auto& f : flags) {
    VARIANT_BOOL b = VARIANT_FALSE;
    EXPECT_EQ((line_.Get()->*f.get)(&b), S_OK) << f.name;
    EXPECT_EQ(b, VARIANT_TRUE) << f.name;
  }
  EXPECT_EQ(line_->put_EnableDigitEvent(VARIANT_FALSE), S_OK);
  // The put reaches the table record itself, which now holds 0.
  OnLine(200, [](CLineRecord& l) { EXPECT_EQ(l.EnableDigitEvent, 0); });
}

TEST_F(LineObjects, LineWithoutRecordGivesDefaults) {
  ComPtr<IALine> gone;
  ASSERT_EQ(MakeLineObject(*s_, 999, gone.GetAddressOf()), S_OK);
  ComPtr<IALine> removed = line_;
  // The empty edit asserts that record 200 exists before it is removed.
  OnLine(200, [](CLineRecord&) {});
  {
    LineTableLock lock(*s_->LineTable());
    s_->LineTable()->Remove(200);
  }
  for (IALine* l : {gone.Get(), removed.Get()}) {
    A_LINE_STATE state{};
    A_TRUNK_DIRECTION direction{};
    A_TRUNK_TYPE trunkType{};
    A_LINE_TYPE type{};
    // activity and the two flags start at values other than the defaults, so each getter must
    // overwrite them.
    LONG activity = 9;
    VARIANT_BOOL digits = VARIANT_TRUE, control = VARIANT_TRUE;
    EXPECT_EQ(l->get_State(&state), S_OK);
    EXPECT_EQ(state, -1);
    EXPECT_EQ(l->get_TrunkDirection(&direction), S_OK);
    EXPECT_EQ(direction, 2);
    EXPECT_EQ(l->get_TrunkType(&trunkType), S_OK);
    EXPECT_EQ(trunkType, 1);
    EXPECT_EQ(l->get_Type(&type), S_OK);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(l->get_Activity(&activity), S_OK);
    EXPECT_EQ(activity, 0);
    EXPECT_EQ(l->get_EnableDigitEvent(&digits), S_OK);
    EXPECT_EQ(digits, VARIANT_FALSE);
    EXPECT_EQ(l->get_CanControlRecord(&control), S_OK);
    EXPECT_EQ(control, VARIANT_FALSE);
    HRESULT hr = S_OK;
    EXPECT_EQ(TextOf(l, &IALine::get_Number, &hr), "<null>");
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(TextOf(l, &IALine::get_FirstName, &hr), "<null>");
    // Call lookups fail with the "no object" text.
    ComPtr<IACall> call;
    EXPECT_EQ(l->get_ActiveCall(call.GetAddressOf()), kNoSuchLine);
    EXPECT_EQ(ErrorText(), kNoObjectText);
    VARIANT calls;
    VariantInit(&calls);
    EXPECT_EQ(l->get_Calls(&calls), kNoSuchLine);
    ComPtr<IEnumCall> e;
    EXPECT_EQ(l->EnumCall(e.GetAddressOf()), kNoSuchLine);
    EXPECT_EQ(l->FindCall(300, call.GetAddressOf()), kNoSuchLine);
  }
}

// The current call always comes first (300), then the mapped calls by key: 40 before 50, even
// though 50 was added first.
TEST_F(LineObjects, CallsComeCurrentFirstThenByKey) {
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(line_->get_Calls(&v), S_OK);
  EXPECT_EQ(Keys(v), (std::vector<int32_t>{300, 40, 50}));
  VariantClear(&v);

  ComPtr<IEnumCall> e;
  ASSERT_EQ(line_->EnumCall(e.GetAddressOf()), S_OK);
  IACall* got[5] = {};
  ULONG fetched = 0;
  // The request is for 5 of 3 calls. Each pointer returned in the raw array belongs to the caller
  // and is released in the loop.
  EXPECT_EQ(e->Next(5, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  std::vector<int32_t> keys;
  for (ULONG i = 0; i < fetched; ++i) {
    LONG k = 0;
    got[i]->get_OtherPad(&k);
    keys.push_back(k);
    got[i]->Release();
  }
  EXPECT_EQ(keys, (std::vector<int32_t>{300, 40, 50}));

  // The idle extension: an empty collection, but no enumerator.
  ASSERT_EQ(idle_->get_Calls(&v), S_OK);
  EXPECT_EQ(v.vt, VT_DISPATCH);
  EXPECT_TRUE(Keys(v).empty());
  VariantClear(&v);
  ComPtr<IEnumCall> none;
  // An idle line gives an empty collection from get_Calls, but EnumCall fails with kNoSuchLine and
  // leaves the pointer null.
  EXPECT_EQ(idle_->EnumCall(none.GetAddressOf()), kNoSuchLine);
  EXPECT_EQ(ErrorText(), kNoObjectText);
  EXPECT_EQ(none.Get(), nullptr);
}

TEST_F(LineObjects, ActiveCallFollowsTheLine) {
  auto active = [&](HRESULT* hr) {
    ComPtr<IACall> c;
    *hr = line_->get_ActiveCall(c.GetAddressOf());
    LONG k = 0;
    if (c) c->get_OtherPad(&k);
    return k;
  };
  HRESULT hr = S_OK;
  EXPECT_EQ(active(&hr), 300);
  // With the current call cleared, ActiveCallId 50 selects the mapped call with that key.
  OnLine(200, [](CLineRecord& l) {
    l.ClearCurrentCall();
    l.ActiveCallId = 50;
  });
  EXPECT_EQ(active(&hr), 50);
  OnLine(200, [](CLineRecord& l) { l.ActiveCallId = 0; });
  // With neither a current call nor an ActiveCallId, the lookup fails with kNoActiveCall and
  // writes no call.
  EXPECT_EQ(active(&hr), 0);
  EXPECT_EQ(hr, kNoActiveCall);
  EXPECT_EQ(ErrorText(), "Not find an active call");
  ComPtr<IACall> c;
  // The current call is not among the mapped calls, so clearing it leaves key 300 unknown to
  // FindCall.
  EXPECT_EQ(line_->FindCall(300, c.GetAddressOf()), kNoSuchLine) << "the current call was cleared";
}

TEST_F(LineObjects, CallDirectionsAndTheirAddressWord) {
  const struct {
    int32_t key;
    A_CALL_TYPE_DIRECTION direction;
    HRESULT addressHr;
    const char* address;
    HRESULT codeHr;
    const char* code;
  } rows[] = {
      {300, A_CALL_TYPE_DIRECTION_IN, S_OK, "192.168.1.20", kWrongDirection, "<null>"},
      {40, A_CALL_TYPE_DIRECTION_WGPIN, S_OK, "0.0.0.0", kWrongDirection, "<null>"},
      {50, A_CALL_TYPE_DIRECTION_OUT, kWrongDirection, "<null>", S_OK, "9"},
  };
  for (const auto& r : rows) {
    ComPtr<IACall> c = FindCall(r.key);
    ASSERT_TRUE(c) << r.key;
    A_CALL_TYPE_DIRECTION d{};
    EXPECT_EQ(c->get_Direction(&d), S_OK);
    EXPECT_EQ(d, r.direction) << r.key;
    HRESULT hr = S_OK;
    // Clearing the thread's error information first means ErrorText below reflects only the two
    // reads in this row.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(TextOf(c.Get(), &IACall::get_OtherIPAddr, &hr), r.address) << r.key;
    EXPECT_EQ(hr, r.addressHr) << r.key;
    EXPECT_EQ(TextOf(c.Get(), &IACall::get_TRKAccessCode, &hr), r.code) << r.key;
    EXPECT_EQ(hr, r.codeHr) << r.key;
    EXPECT_EQ(ErrorText(), "") << "0x8004A00C carries no error information";
  }
  // Outbound through a workgroup once the call names one.
  OnLine(200, [](CLineRecord& l) { CopyBoundedText(l.FindCall(50)->OutboundWgp, "OWG"); });
  A_CALL_TYPE_DIRECTION d{};
  EXPECT_EQ(FindCall(50)->get_Direction(&d), S_OK);
  EXPECT_EQ(d, A_CALL_TYPE_DIRECTION_WGPOUT);
  // An outbound call whose access code byte is 0 gives an empty text.
  OnLine(200, [](CLineRecord& l) { l.FindCall(50)->AddressWord = 0x100; });
  HRESULT hr = S_OK;
  EXPECT_EQ(TextOf(FindCall(50).Get(), &IACall::get_TRKAccessCode, &hr), "");
  EXPECT_EQ(hr, S_OK);
}

TEST_F(LineObjects, OtherIPAddrReadsTheWordInNetworkOrder) {
  // The address as the call information carries it (bytes 8..11 of the block, party A), filled
  // into a call record the way a ring fills it.
  std::vector<uint8_t> block(callinfo::kSize, 0);
  const uint8_t address[4] = {10, 20, 30, 40};
  std::memcpy(block.data() + callinfo::kPartyAAddress, address, 4);
  const int32_t partyA = 60;
  std::memcpy(block.data() + callinfo::kPartyAPad, &partyA, 4);
  OnLine(200, [&](CLineRecord& l) {
    CallRecord r;
    // The filled record takes its OtherPad from party A's pad (60), which then serves as its key
    // in the line's call map.
    ASSERT_EQ(FillCallRecord(&r, block.data(), kCalledDirection, nullptr, 0), 1);
    l.AddCall(r.OtherPad, r);
  });
  HRESULT hr = S_OK;
  EXPECT_EQ(TextOf(FindCall(partyA).Get(), &IACall::get_OtherIPAddr, &hr), "10.20.30.40");
  EXPECT_EQ(hr, S_OK);
}

TEST_F(LineObjects, EndedCallReadsDefaultsButKeepsItsKey) {
  // The call object is made while call 50 exists; its record is then removed behind it.
  ComPtr<IACall> c = FindCall(50);
  LONG session = 0;
  EXPECT_EQ(c->get_SessionID(&session), S_OK);
  EXPECT_EQ(session, 7050);
  EXPECT_EQ(TextOf(c.Get(), &IACall::get_OtherNum), "50");
  OnLine(200, [](CLineRecord& l) { l.RemoveCall(50); });
  A_CALL_STATE state{};
  EXPECT_EQ(c->get_State(&state), S_OK);
  EXPECT_EQ(state, -1);
  LONG key = 0, myPad = 9, workgroup = 9;
  EXPECT_EQ(c->get_OtherPad(&key), S_OK);
  EXPECT_EQ(key, 50);
  EXPECT_EQ(c->get_SessionID(&session), S_OK);
  EXPECT_EQ(session, 0);
  EXPECT_EQ(c->get_MyPad(&myPad), S_OK);
  EXPECT_EQ(myPad, 0);
  EXPECT_EQ(c->get_Workgroup(&workgroup), S_OK);
  EXPECT_EQ(workgroup, 0);
  A_CALL_TYPE_DIRECTION d = A_CALL_TYPE_DIRECTION_OUT;
  EXPECT_EQ(c->get_Direction(&d), S_OK);
  EXPECT_EQ(d, 0);
  HRESULT hr = S_OK;
  // With the direction reading 0, neither inbound nor outbound, OtherNum stays null with S_OK. The
  // two direction-bound texts fail with E_FAIL rather than kWrongDirection.
  EXPECT_EQ(TextOf(c.Get(), &IACall::get_OtherNum, &hr), "<null>");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(TextOf(c.Get(), &IACall::get_OtherIPAddr, &hr), "<null>");
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(TextOf(c.Get(), &IACall::get_TRKAccessCode, &hr), "<null>");
  EXPECT_EQ(hr, E_FAIL);
  // Its line is still the line that made it.
  ComPtr<IALine> l;
  ASSERT_EQ(c->get_Line(l.GetAddressOf()), S_OK);
  LONG pad = 0;
  l->get_Pad(&pad);
  EXPECT_EQ(pad, 200);
}

TEST_F(LineObjects, GenerationGates) {
  OnLine(200, [](CLineRecord& l) {
    l.EnableCentrexTrans = 1;
    CopyBoundedText(l.CentrexTransNumber, "8000");
    CopyBoundedText(l.FindCall(50)->OutboundWgp, "OWG");
  });
  ComPtr<IACall> c = FindCall(50);
  // 0x201F lies between the two gates: it is high enough for the Centrex properties, but not for
  // OutboundWgp. kGeneration2000 opens neither, and kGeneration2020 opens both.
  const struct {
    int32_t generation;
    HRESULT centrex, outbound;
  } rows[] = {
      {kGeneration2000, E_NOTIMPL, E_NOTIMPL},
      {0x201F, S_OK, E_NOTIMPL},
      {kGeneration2020, S_OK, S_OK},
  };
  for (const auto& r : rows) {
    // The generation is written straight into the session's version record, and every following
    // read checks it again.
    s_->ServerVersion()->generation = r.generation;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    HRESULT hr = S_OK;
    EXPECT_EQ(line_->get_EnableCentrexTrans(&enabled), r.centrex) << std::hex << r.generation;
    const std::string number = TextOf(line_.Get(), &IALine::get_CentrexTransNumber, &hr);
    EXPECT_EQ(hr, r.centrex);
    if (r.centrex == S_OK) {
      EXPECT_EQ(enabled, VARIANT_TRUE);
      EXPECT_EQ(number, "8000");
    }
    const std::string outbound = TextOf(c.Get(), &IACall::get_OutboundWgp, &hr);
    EXPECT_EQ(hr, r.outbound) << std::hex << r.generation;
    if (r.outbound == S_OK) {
      EXPECT_EQ(outbound, "OWG");
    }
  }
  // The library's own setters follow the same gate.
  auto* impl = static_cast<CALine*>(static_cast<IALine*>(line_.Get()));
  // The setter answers S_OK but stores only 8 of the 9 characters, so the record holds "12345678".
  EXPECT_EQ(impl->SetCentrexTransNumber("123456789"), S_OK);
  OnLine(200, [](CLineRecord& l) { EXPECT_STREQ(l.CentrexTransNumber, "12345678"); });
  s_->ServerVersion()->generation = kGeneration2000;
  // Below the Centrex gate, the library's own setter is refused with E_NOTIMPL, just like the
  // getters.
  EXPECT_EQ(impl->SetEnableCentrexTrans(VARIANT_FALSE), E_NOTIMPL);
}

TEST_F(LineObjects, ActivityGoesToTheServerAndResetToo) {
  EXPECT_EQ(line_->put_Activity(3), S_OK);
  SimRecord r;
  ASSERT_TRUE(server_.WaitForCommand(1023, 3000, &r));
  EXPECT_EQ(r.location, 100) << "the activity record goes to the session's own line";
  ASSERT_EQ(r.params.size(), 2u);
  EXPECT_EQ(r.params[0].AsInt(), 2048);
  const std::vector<uint8_t> block = {4, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(r.params[1].data, block);
  LONG activity = 0;
  EXPECT_EQ(line_->get_Activity(&activity), S_OK);
  EXPECT_EQ(activity, 3);

  EXPECT_EQ(line_->Reset(), S_OK);
  // Reset, unlike the activity, is addressed to the line's own pad, 200.
  ASSERT_TRUE(server_.WaitForCommand(1007, 3000, &r));
  EXPECT_EQ(r.location, 200);

  // A server refusal leaves the line's activity alone.
  pbx_.SetResult(1023, 5);
  // After the server refuses with result 5, put_Activity returns 0x8004A105 and the stored
  // activity stays 3.
  EXPECT_EQ(line_->put_Activity(7), Hr(0x8004A105));
  EXPECT_EQ(line_->get_Activity(&activity), S_OK);
  EXPECT_EQ(activity, 3);

  // Objects that outlive their session's logon refuse to send.
  session_->Dispose();
  // After Dispose, both requests that go to the server fail with E_FAIL. get_Activity still
  // succeeds because it reads the table.
  EXPECT_EQ(line_->put_Activity(1), E_FAIL);
  EXPECT_EQ(line_->Reset(), E_FAIL);
  EXPECT_EQ(line_->get_Activity(&activity), S_OK);
}

TEST_F(LineObjects, CanControlRecordTable) {
  const struct {
    uint8_t recording;
    int32_t controlPad;
    uint8_t flags;
    VARIANT_BOOL asExtension, asSupervisor;
  } rows[] = {
      {0, 0, 0, VARIANT_TRUE, VARIANT_TRUE},       // not recording
      {3, 0, 0, VARIANT_TRUE, VARIANT_TRUE},       // neither recording nor paused
      {1, 100, 32, VARIANT_TRUE, VARIANT_FALSE},   // own pad, the bit of other logons
      {2, 100, 64, VARIANT_FALSE, VARIANT_TRUE},   // own pad, the supervisor's bit
      {1, 101, 96, VARIANT_FALSE, VARIANT_FALSE},  // another controller
      {2, 100, 0, VARIANT_FALSE, VARIANT_FALSE},   // no right
  };
  auto check = [&](IALine* line, bool supervisor) {
    for (const auto& r : rows) {
      OnLine(200, [&](CLineRecord& l) {
        l.RecordingState = r.recording;
        l.RecordCtrlPad = r.controlPad;
        l.RecordCtrlFlags = r.flags;
      });
      VARIANT_BOOL can = 0;
      EXPECT_EQ(line->get_CanControlRecord(&can), S_OK);
      EXPECT_EQ(can, supervisor ? r.asSupervisor : r.asExtension)
          << supervisor << " " << int(r.recording) << " " << r.controlPad << " " << int(r.flags);
    }
  };
  check(line_.Get(), false);
  // The same logon raised to a supervisor's.
  ASSERT_EQ(session_->Upgrade(A_LOGON_TYPE_SUPERVISOR, Bstr(u"WG500").Get(), Bstr(u"").Get()), S_OK);
  ASSERT_EQ(s_->LogonType(), A_LOGON_TYPE_SUPERVISOR);
  check(line_.Get(), true);
}

TEST_F(LineObjects, RecordRemovedWhileOthersReadReadsAsNoLine) {
  ComPtr<IACall> c = FindCall(50);
  std::atomic<bool> stop{false};
  std::atomic<int> removals{0};
  std::optional<CLineRecord> saved;
  {
    LineTableLock lock(*s_->LineTable());
    // The saved copy is taken under the lock so the remover can put back a complete record each
    // time.
    saved.emplace(*s_->LineTable()->GetByPad(200));
  }
  // The record goes and comes back, over and over, while the reads run.
  std::thread remover([&] {
    while (!stop.load()) {
      {
        CLineTable* t = s_->LineTable();
        LineTableLock lock(*t);
        if (t->GetByPad(200) != nullptr) {
          t->Remove(200);
          removals.fetch_add(1);
        } else {
          t->Set(200, *saved);
        }
      }
      std::this_thread::yield();
    }
  });
  // Reads go on until the remover has taken the record away a few times among them.
  for (int i = 0; i < 300 || removals.load() < 20; ++i) {
    A_CALL_STATE state{};
    A_LINE_STATE lineState{};
    EXPECT_EQ(c->get_State(&state), S_OK);
    EXPECT_TRUE(state == 2 || state == -1) << state;
    EXPECT_EQ(line_->get_State(&lineState), S_OK);
    EXPECT_TRUE(lineState == 4 || lineState == -1) << lineState;
    const std::string other = TextOf(c.Get(), &IACall::get_OtherNum);
    EXPECT_TRUE(other == "50" || other == "<null>") << other;
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = line_->get_Calls(&v);
    EXPECT_TRUE(hr == S_OK || hr == kNoSuchLine);
    VariantClear(&v);
  }
  // The remover is stopped and joined before the fixture tears down. Record 200 may be left
  // present or absent.
  stop = true;
  remover.join();
}

TEST_F(LineObjects, LateBoundScriptDrivesLinesAndCalls) {
  using platform::com::CallMethod;
  using platform::com::GetProperty;
  using platform::com::PutProperty;
  ComPtr<IDispatch> session;
  ASSERT_EQ(session_->QueryInterface(IID_IDispatch, session.PutVoid()), S_OK);
  auto found = CallMethod(session.Get(), u"FindLineFromPad", {Variant(static_cast<int32_t>(200))});
  ASSERT_TRUE(found.ok());
  IDispatch* line = found.value.Get().pdispVal;
  EXPECT_EQ(GetProperty(line, u"Number").value.Get().vt, VT_BSTR);
  EXPECT_EQ(GetProperty(line, u"State").value.Get().lVal, 4);
  EXPECT_EQ(GetProperty(line, u"TrunkDirection").value.Get().lVal, 0);
  auto active = GetProperty(line, u"ActiveCall");
  ASSERT_TRUE(active.ok());
  IDispatch* call = active.value.Get().pdispVal;
  EXPECT_EQ(std::u16string(platform::com::BstrView(GetProperty(call, u"OtherIPAddr").value.Get().bstrVal)),
            u"192.168.1.20");
  EXPECT_EQ(GetProperty(call, u"Direction").value.Get().lVal, A_CALL_TYPE_DIRECTION_IN);
  // The current call's other pad is 300, so its SessionID is 7300.
  EXPECT_EQ(GetProperty(call, u"SessionID").value.Get().lVal, 7300);
  auto calls = GetProperty(line, u"Calls");
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(GetProperty(calls.value.Get().pdispVal, u"Count").value.Get().lVal, 3);
  auto byKey = CallMethod(line, u"FindCall", {Variant(static_cast<int32_t>(50))});
  ASSERT_TRUE(byKey.ok());
  EXPECT_EQ(std::u16string(platform::com::BstrView(GetProperty(byKey.value.Get().pdispVal, u"TRKAccessCode")
                                                       .value.Get()
                                                       .bstrVal)),
            u"9");
  auto wrong = GetProperty(byKey.value.Get().pdispVal, u"OtherIPAddr");
  // The late-bound layer may report the failure as DISP_E_EXCEPTION carrying the code in scode, or
  // as the plain HRESULT; either way the code must be kWrongDirection.
  EXPECT_EQ(wrong.hr == DISP_E_EXCEPTION ? wrong.scode : wrong.hr, kWrongDirection);
  auto missing = CallMethod(line, u"FindCall", {Variant(static_cast<int32_t>(77))});
  ASSERT_EQ(missing.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(missing.scode, kNoSuchLine);
  EXPECT_EQ(missing.description, kNoObjectText);
  // The exception also names the line object's source string.
  EXPECT_EQ(missing.source, "VexaComLib.ALine.1");
  EXPECT_TRUE(PutProperty(line, u"EnableDigitEvent", Variant::Bool(false)).ok());
  EXPECT_EQ(GetProperty(line, u"EnableDigitEvent").value.Get().boolVal, VARIANT_FALSE);
  EXPECT_TRUE(PutProperty(line, u"Activity", Variant(static_cast<int32_t>(2))).ok());
  // A late-bound put of Activity reaches the server as the same command 1023.
  EXPECT_TRUE(server_.WaitForCommand(1023, 3000));
}

TEST_F(LineObjects, AnswerTheirInterfaces) {
  ComPtr<IACall> call = FindCall(300);
  ComPtr<ComObject<CACallForwardRingEvent>> ring;
  ComPtr<ComObject<CACallRecordEvent>> record;
  ASSERT_EQ(platform::com::CreateObject(&ring), S_OK);
  ASSERT_EQ(platform::com::CreateObject(&record), S_OK);
  const struct {
    const char* cls;
    IUnknown* object;
    IID own;
  } rows[] = {{"ALine", line_.Get(), IID_IALine},
              {"ACall", call.Get(), IID_IACall},
              {"ACallForwardRingEvent", static_cast<IACallForwardRingEvent*>(ring.Get()), IID_IACallForwardRingEvent},
              {"ACallRecordEvent", static_cast<IACallRecordEvent*>(record.Get()), IID_IACallRecordEvent}};
  vxtest::DeclaredInterfaces library;
  for (const auto& r : rows) {
    const ClassConventions* c = ConventionsOf(r.cls);
    ASSERT_NE(c, nullptr) << r.cls;
    auto answers = [&](REFIID iid) {
      ComPtr<IUnknown> p;
      return SUCCEEDED(r.object->QueryInterface(iid, p.PutVoid()));
    };
    library.Expect(r.object, r.cls);
    EXPECT_EQ(answers(IID_IMarshal), c->marshaler) << r.cls;
    EXPECT_EQ(answers(IID_ISupportErrorInfo), c->supportErrorInfo) << r.cls;
    // The COM identity rule: IUnknown obtained directly and IUnknown obtained through IDispatch
    // must be the same pointer.
    ComPtr<IUnknown> a, b;
    r.object->QueryInterface(IID_IUnknown, a.PutVoid());
    r.object->QueryInterface(IID_IDispatch, b.PutVoid());
    ComPtr<IUnknown> viaDispatch;
    b->QueryInterface(IID_IUnknown, viaDispatch.PutVoid());
    EXPECT_EQ(a.Get(), viaDispatch.Get()) << r.cls << ": one identity";
    ComPtr<ISupportErrorInfo> sei;
    if (SUCCEEDED(r.object->QueryInterface(IID_ISupportErrorInfo, sei.PutVoid()))) {
      EXPECT_EQ(sei->InterfaceSupportsErrorInfo(r.own), S_OK) << r.cls;
    }
  }
}

// Members of 7 bytes: state, logged on, skill, line pad.
std::vector<uint8_t> Members(std::initializer_list<int32_t> pads) {
  std::vector<uint8_t> out;
  for (int32_t pad : pads) {
    // Every member gets state 4, logged on 1 and skill 2; only the pad, copied in host order,
    // differs.
    const uint8_t head[3] = {4, 1, 2};
    out.insert(out.end(), head, head + 3);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&pad), reinterpret_cast<const uint8_t*>(&pad) + 4);
  }
  return out;
}

TEST_F(LineObjects, WorkgroupMembersOfOneOrEveryWorkgroup) {
  using Answer = SimPbx::SimAnswer;
  using linksim::SimParam;
  auto pads = [](const VARIANT& v) {
    std::vector<std::pair<int32_t, int32_t>> out;  // {line pad, workgroup pad}
    ComPtr<IEnumWGMemberInfo> list;
    if (v.vt != VT_DISPATCH || FAILED(v.pdispVal->QueryInterface(IID_IEnumWGMemberInfo, list.PutVoid()))) return out;
    LONG n = 0;
    list->get_Count(&n);
    // The member list counts from 1 up to and including Count.
    for (LONG i = 1; i <= n; ++i) {
      VARIANT m;
      VariantInit(&m);
      list->item(i, &m);
      ComPtr<IWGMemberInfo> info;
      LONG pad = 0, wg = 0;
      if (m.vt == VT_DISPATCH && SUCCEEDED(m.pdispVal->QueryInterface(IID_IWGMemberInfo, info.PutVoid()))) {
        info->get_LinePad(&pad);
        info->get_WorkgroupPad(&wg);
      }
      out.emplace_back(pad, wg);
      VariantClear(&m);
    }
    return out;
  };
  using Pairs = std::vector<std::pair<int32_t, int32_t>>;
  VARIANT v;
  VariantInit(&v);
  // One workgroup: the request goes to its pad.
  pbx_.QueueAnswers(1028, {Answer{0, {SimParam::Int(1, 2), SimParam::Block(2, 2, Members({100, 200}))}}});
  ASSERT_EQ(session_->get_WGMember(Bstr(u"wg500").Get(), &v), S_OK);
  SimRecord r;
  ASSERT_TRUE(server_.WaitForCommand(1028, 3000, &r));
  // For one named workgroup, the request goes to the workgroup's own pad, 500, and every member
  // reports that pad as its workgroup.
  EXPECT_EQ(r.location, 500);
  EXPECT_EQ(pads(v), (Pairs{{100, 500}, {200, 500}}));
  VariantClear(&v);
  // Every workgroup: a series, members in arrival order with their workgroup.
  pbx_.QueueAnswers(1028, {Answer{0, {SimParam::Int(1, 1), SimParam::Block(2, 2, Members({100}))}, 500},
                           Answer{0, {SimParam::Int(1, 1), SimParam::Block(2, 2, Members({200}))}, 501}, Answer{3024}});
  ASSERT_EQ(session_->get_WGMember(nullptr, &v), S_OK);
  EXPECT_EQ(pads(v), (Pairs{{100, 500}, {200, 501}}));
  VariantClear(&v);
  // No member anywhere leaves the VARIANT as it was.
  v.vt = VT_I4;
  v.lVal = 42;
  ASSERT_EQ(session_->get_WGMember(Bstr(u"").Get(), &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  // The VARIANT held only an integer, so VariantInit is enough before it is reused.
  VariantInit(&v);
  // Not a workgroup: nothing asked, nothing filled; no such line: its error.
  const size_t before = server_.Commands().size();
  EXPECT_EQ(session_->get_WGMember(Bstr(u"200").Get(), &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(session_->get_WGMember(Bstr(u"999").Get(), &v), kNoSuchLine);
  EXPECT_EQ(session_->get_WGMember(Bstr(u"WG500").Get(), nullptr), E_INVALIDARG);
  // None of the refused or empty cases above sent a request to the server.
  EXPECT_EQ(server_.Commands().size(), before);

  // The typed enumerator over the same members.
  pbx_.QueueAnswers(1028, {Answer{0, {SimParam::Int(1, 3), SimParam::Block(2, 2, Members({100, 200, 300}))}}});
  ComPtr<IEnumWGMember> e;
  ASSERT_EQ(session_->EnumWGMember(Bstr(u"WG500").Get(), e.GetAddressOf()), S_OK);
  IWGMemberInfo* got[4] = {};
  ULONG fetched = 0;
  // The request is for 4 of 3 members. The three pointers in the raw array belong to the caller
  // and are released after the third pad is checked.
  EXPECT_EQ(e->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  LONG pad = 0;
  got[2]->get_LinePad(&pad);
  EXPECT_EQ(pad, 300);
  for (ULONG i = 0; i < fetched; ++i) got[i]->Release();
  ComPtr<IEnumWGMember> none;
  // A line that is not a workgroup gives E_INVALIDARG here, whereas get_WGMember answered S_OK
  // with an empty VARIANT.
  EXPECT_EQ(session_->EnumWGMember(Bstr(u"200").Get(), none.GetAddressOf()), E_INVALIDARG);
  pbx_.QueueAnswers(1028, {Answer{0, {SimParam::Int(1, 0)}}});
  // An answer with a member count of 0 is refused the same way, and no enumerator is handed out.
  EXPECT_EQ(session_->EnumWGMember(Bstr(u"WG500").Get(), none.GetAddressOf()), E_INVALIDARG);
  EXPECT_EQ(none.Get(), nullptr);
}

TEST_F(LineObjects, SessionFiresRealEventObjects) {
  FirstObjectSink& sink = sink_;
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(session_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
  ASSERT_EQ(container->FindConnectionPoint(IID_IAEventNotification2, point.GetAddressOf()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  // Both event filters are opened before the events are sent, so each event is delivered as an
  // object to the sink.
  ASSERT_EQ(session_->put_EventFilter1(-1), S_OK);
  ASSERT_EQ(session_->put_EventFilter2(0xFFF), S_OK);
  // 76 bytes hold 19 int32 counts. Index 17 at byte 68 is the TotalCount checked below.
  std::vector<uint8_t> record(76, 0);
  record[4 * 17] = 9;  // TotalCount
  ASSERT_TRUE(server_.SendEvent(5005, 100, linksim::events::Mwi(1, &record)));
  ASSERT_TRUE(server_.SendEvent(5040, 100, linksim::events::Recording(1, 100, 1)));
  ComPtr<IDispatch> mwi = sink.Wait(A_MWIEX_EVENT);
  ASSERT_TRUE(mwi);
  EXPECT_EQ(platform::com::GetProperty(mwi.Get(), u"TotalCount").value.Get().lVal, 9);
  EXPECT_EQ(platform::com::GetProperty(mwi.Get(), u"Enable").value.Get().boolVal, VARIANT_TRUE);
  ComPtr<IDispatch> rec = sink.Wait(A_RECORD_EVENT);
  ASSERT_TRUE(rec);
  EXPECT_EQ(platform::com::GetProperty(rec.Get(), u"IsStart").value.Get().boolVal, VARIANT_TRUE);
  EXPECT_EQ(platform::com::GetProperty(rec.Get(), u"RecordedLinePad").value.Get().lVal, 100);
  // The sink is unadvised here, before TearDown disposes the session.
  point->Unadvise(cookie);
}

// There is no fixture here, so the test opens and closes its own apartment. The event objects are
// built directly, without a session.
TEST(LineObjectEvents, CallEventsFromTheirRecords) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ComPtr<ComObject<CACallForwardRingEvent>> ring;
  ASSERT_EQ(platform::com::CreateObject(&ring), S_OK);
  ring->Set(ForwardRingFields{200, 300, "0123456789", "Caller"});
  BSTR b = nullptr;
  EXPECT_EQ(ring->get_callerID(&b), S_OK);
  EXPECT_EQ(Text(b), "0123456789");
  EXPECT_EQ(ring->get_callerName(&b), S_OK);
  EXPECT_EQ(Text(b), "Caller");
  LONG pad = 0;
  EXPECT_EQ(ring->get_LinePad(&pad), S_OK);
  EXPECT_EQ(pad, 200);
  EXPECT_EQ(ring->get_CallPad(&pad), S_OK);
  EXPECT_EQ(pad, 300);
  // The forward-ring event reports every null out-pointer as E_INVALIDARG.
  EXPECT_EQ(ring->get_callerID(nullptr), E_INVALIDARG);
  EXPECT_EQ(ring->get_callerName(nullptr), E_INVALIDARG);
  EXPECT_EQ(ring->get_LinePad(nullptr), E_INVALIDARG);
  EXPECT_EQ(ring->get_CallPad(nullptr), E_INVALIDARG);

  // The recording block {state, int32 pad, flags}: start is state 1 only.
  const struct {
    uint8_t state;
    VARIANT_BOOL start;
  } rows[] = {{1, VARIANT_TRUE}, {2, VARIANT_FALSE}, {0, VARIANT_FALSE}};
  for (const auto& r : rows) {
    ComPtr<ComObject<CACallRecordEvent>> rec;
    ASSERT_EQ(platform::com::CreateObject(&rec), S_OK);
    RecordEventFields f;
    f.location = 200;
    f.block[0] = r.state;
    const int32_t recorded = 123456;
    // Block byte 0 is the state, bytes 1..4 the recorded pad, and byte 5 the flags. None of the
    // getters checked here reads the flags.
    std::memcpy(f.block + 1, &recorded, 4);
    f.block[5] = 0xC0;
    rec->Set(f);
    VARIANT_BOOL start = 0;
    A_EXT_CALL_RECORDING_STATE state{};
    LONG p = 0, line = 0;
    EXPECT_EQ(rec->get_IsStart(&start), S_OK);
    EXPECT_EQ(start, r.start);
    EXPECT_EQ(rec->get_RecordingState(&state), S_OK);
    EXPECT_EQ(state, r.state);
    EXPECT_EQ(rec->get_Pad(&p), S_OK);
    EXPECT_EQ(p, recorded);
    EXPECT_EQ(rec->get_RecordedLinePad(&line), S_OK);
    // RecordedLinePad comes from f.location (200), not from the pad inside the block.
    EXPECT_EQ(line, 200);
    // The record event, unlike the forward-ring event, answers a null out-pointer with E_POINTER.
    EXPECT_EQ(rec->get_Pad(nullptr), E_POINTER);
  }
  // The forward-ring object is released before CoUninitialize. Each record event was already
  // released at the end of its loop iteration.
  ring.Reset();
  CoUninitialize();
}

}  // namespace
