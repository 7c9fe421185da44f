// The session's operations against the simulated PBX: the message-waiting update and call
// information on the asynchronous road, the extension's ports, the storage service, workgroup
// settings, multimedia contacts, outbound-call routing, pick-up, relocation, line lookups with
// their type filter, and the small members.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "access.h"
#include "link_switches.h"
#include "platform/com/apartment.h"
#include "platform/com/automation.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/win/clock.h"
#include "session/session.h"
#include "sim_pbx.h"
#include "temp_registry.h"

namespace {

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::SimCall;
using linksim::SimLine;
using linksim::SimPbx;
using linksim::SimPort;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComPtr;

// Casts an unsigned literal to HRESULT, so that codes with the high bit set can be compared with
// what the session returns.
constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }

// Keeps the asynchronous results a session fires.
class AsyncSink final : public IAEventNotification2 {
 public:
  // One asynchronous result as the sink saw it. It keeps the command code, result and location,
  // plus the HRESULTs that the event's call-info and extra-call-info getters returned, not the
  // objects they handed out.
  struct Heard {
    int32_t code, result, location;
    HRESULT callInfo, extraInfo;
  };
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAEventNotification2) {
      *out = static_cast<IAEventNotification2*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release only count references and never delete. The sink is a fixture member, so a
  // session dropping its last reference must not free it.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  // Only asynchronous command responses that carry a non-null dispatch pointer are recorded.
  // Anything else, including an object without IAsyncCmdResultEvent, is acknowledged with S_OK and
  // dropped, so the session never sees a failure from the sink.
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT value) override {
    if (type != A_ASYNCCMD_RESPONSE_EVENT2 || value.vt != VT_DISPATCH || value.pdispVal == nullptr) return S_OK;
    ComPtr<IAsyncCmdResultEvent> e;
    if (FAILED(value.pdispVal->QueryInterface(IID_IAsyncCmdResultEvent, e.PutVoid()))) return S_OK;
    Heard h{};
    A_RESPONSE_ASYNCCOMMAND code{};
    LONG result = 0, location = 0;
    e->get_CommandCode(&code);
    e->get_CommandResult(&result);
    e->get_Location(&location);
    IACallInfo* info = nullptr;
    IAExtraCallInfo* extra = nullptr;
    // A test can tell whether a call block came along by whether the getter succeeded. So the
    // getters' own return codes are stored in place of the interfaces.
    h = {static_cast<int32_t>(code), result, location, e->get_CallInfo(&info), e->get_ExtraCallInfo(&extra)};
    // The interfaces are released at once because only their codes are kept.
    if (info) info->Release();
    if (extra) extra->Release();
    // The getters above run before the lock is taken. Pushing under the lock and notifying all
    // waiters lets WaitFor recheck the list.
    std::lock_guard<std::mutex> g(mu_);
    heard_.push_back(h);
    cv_.notify_all();
    return S_OK;
  }
  // Waits up to 5000 ms for any recorded result with this code and copies the first match in
  // arrival order. A result that arrived before the call counts too. Results are never removed, so
  // later calls can find the same one again. Returns false when the deadline passes.
  bool WaitFor(int32_t code, Heard* out) {
    std::unique_lock<std::mutex> g(mu_);
    return platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(5000), [&] {
      for (const Heard& h : heard_)
        if (h.code == code) {
          *out = h;
          return true;
        }
      return false;
    });
  }

 private:
  std::atomic<ULONG> refs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Heard> heard_;
};

// Builds a line for the simulated PBX. The type defaults to a physical extension.
SimLine Line(int32_t pad, const std::string& number, int32_t type = vexacom::A_LINE_PHYSICALEXT) {
  SimLine l;
  l.pad = pad;
  l.number = number;
  l.type = type;
  return l;
}

// The pads the session asked line objects for.
std::mutex gMadeMu;
// Pads requested through RecordingLineMaker, in call order. Both the maker and the test read this
// under gMadeMu.
std::vector<int32_t> gMade;
// Installed as the session's line-object factory. It records the pad and returns S_OK with a null
// line, so lookups can be observed without building real line objects.
HRESULT RecordingLineMaker(CASession&, int32_t pad, IALine** out) {
  std::lock_guard<std::mutex> g(gMadeMu);
  gMade.push_back(pad);
  *out = nullptr;
  return S_OK;
}

// The records the session handed to the remote-extension object.
std::vector<std::string> gRemoteSeen;
// Clears the list on each call, so gRemoteSeen holds only the records of the latest request. The
// object it hands back is null.
HRESULT RecordingRemoteExtMaker(const std::vector<RemoteExtRecord>& records, IDispatch** out) {
  gRemoteSeen.clear();
  for (const RemoteExtRecord& r : records) gRemoteSeen.push_back(r.ExtNum);
  *out = nullptr;
  return S_OK;
}

class Operations : public ::testing::Test {
 protected:
  // The order matters here. The COM multithreaded apartment comes first. The current options are
  // saved so TearDown can restore them. Timing is shortened before connecting: a 2000 ms response
  // wait, a 60000 ms heartbeat that stays out of these short tests, and no settle delay. The lines
  // and remote extensions are put into the PBX before logon, so that the logon sees them. The
  // session logs on as extension 100.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    savedOptions_ = AccessOptions();
    timing_.responseWaitMs = 2000;
    timing_.heartbeatMs = 60000;
    timing_.connectSettleMs = 0;
    SetSessionTiming(&timing_);
    ASSERT_NE(server_.Start(), 0);
    pbx_.AddLine(Line(100, "100"));
    pbx_.AddLine(Line(101, "EXT101"));
    pbx_.AddLine(Line(300, "T300", vexacom::A_LINE_TRUNK));
    pbx_.AddLine(Line(500, "WG500", vexacom::A_LINE_WORKGROUP));
    pbx_.AddLine(Line(501, "WG501", vexacom::A_LINE_WORKGROUP));
    pbx_.AddRemoteExt("700", "Ann");
    pbx_.AddRemoteExt("701", "Bob");
    ASSERT_EQ(platform::com::CreateObject(&access_), S_OK);
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port(server_.Port()), S_OK);
    ASSERT_EQ(access_->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, session_.GetAddressOf()), S_OK);
    // The raw CASession pointer gives the tests the session's internal members.
    s_ = static_cast<CASession*>(session_.Get());
    // The logon's commands are taken, so that Sent() sees only what a test sends.
    ASSERT_TRUE(server_.WaitForCommand(1024, 3000));
    // Waiting on each recorded code with a zero timeout takes those commands. Afterwards Sent()
    // finds only commands issued by the test itself.
    for (const SimRecord& r : server_.Commands()) server_.WaitForCommand(r.code, 0);
  }
  // Undoes SetUp in reverse. The session is disposed while the server still runs, the server is
  // stopped before timing and options are restored, and COM is uninitialized last.
  void TearDown() override {
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
    server_.Stop();
    SetSessionTiming(nullptr);
    SetAccessOptions(savedOptions_);
    CoUninitialize();
  }
  // Connects the sink to the session's event connection point. The cookie is not kept, so the sink
  // stays advised for as long as the session exists.
  void Advise(IUnknown* sink) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(session_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(IID_IAEventNotification2, point.GetAddressOf()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
  }
  // The next command of this code the server received (it records a command just after it has
  // answered it).
  SimRecord Sent(int32_t code) {
    SimRecord r;
    // On timeout the failure message names the code and an empty record comes back. A following
    // params.at(0) then throws, which gtest reports as a failure.
    EXPECT_TRUE(server_.WaitForCommand(code, 3000, &r)) << code;
    return r;
  }
  // StorageConfig with `value` in; the value it hands back.
  HRESULT Storage(int32_t action, int32_t type, const char16_t* param, const char16_t* value, std::u16string* out) {
    // The value is copied into a BSTR that goes in and out. StorageConfig may replace it, and
    // whatever it holds afterwards is converted and then freed here.
    BSTR v = platform::com::BstrFrom(value);
    const HRESULT hr = session_->StorageConfig(static_cast<A_CONFIG_ACTION_TYPE>(action),
                                               static_cast<A_CONFIG_DATA_TYPE>(type), Bstr(param).Get(), &v);
    *out = std::u16string(platform::com::BstrView(v));
    SysFreeString(v);
    return hr;
  }
  template <class F>
  auto OnLine(int32_t pad, F&& f) {
    // Runs f on the record of the given pad while holding the table lock, and returns f's result.
    // GetByPad is dereferenced without a check, so the pad must exist.
    CLineTable* t = s_->LineTable();
    LineTableLock lock(*t);
    return f(*t->GetByPad(pad));
  }

  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  int32_t savedOptions_ = 0;
  AsyncSink sink_;  // outlives the session
  LinkSimServer server_;
  // pbx_ is built on server_ and therefore has to be declared after it.
  SimPbx pbx_{server_};
  ComPtr<platform::com::ComObject<CAAccess>> access_;
  ComPtr<IASession> session_;
  CASession* s_ = nullptr;
};

// The MWI update returns S_OK and its outcome arrives as an asynchronous result with code 1150,
// located at the own pad 100. Both info getters fail with the same code because no call block
// accompanies it. Sent shows that the text "2/5" went out unchanged.
TEST_F(Operations, MessageWaitingUpdateComesBackAsAsyncResult) {
  Advise(&sink_);
  EXPECT_EQ(s_->CMD_MWI_UPDATE("2/5"), S_OK);
  AsyncSink::Heard h{};
  ASSERT_TRUE(sink_.WaitFor(1150, &h));
  EXPECT_EQ(h.result, 0);
  EXPECT_EQ(h.location, 100);
  EXPECT_EQ(h.callInfo, Hr(0x8004A00E));
  EXPECT_EQ(h.extraInfo, Hr(0x8004A00E));
  EXPECT_EQ(Sent(1150).params.at(0).AsText(), "2/5");
}

TEST_F(Operations, CallInformationTakesTheAsyncRoadWithWardlex) {
  Advise(&sink_);
  SimCall call;
  call.sessionId = 77;
  call.callerPad = 100;
  call.calledPad = 101;
  call.calledNumber = "EXT101";
  pbx_.SetCall(100, call);
  SetAccessOptions(vexacom::A_OPT_FOR_WARDLEX | ::A_OPT_WARDLX_SYNCCALLINFO);
  EXPECT_EQ(session_->GetCallInfo(100), S_OK);
  AsyncSink::Heard h{};
  ASSERT_TRUE(sink_.WaitFor(1024, &h));
  EXPECT_EQ(h.result, 0);
  EXPECT_NE(h.callInfo, Hr(0x8004A00E)) << "the call's block came with it";
  EXPECT_EQ(h.extraInfo, Hr(0x8004A00E));
  OnLine(100, [](CLineRecord& l) {
    CallRecord* c = l.FindCall(101);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->SessionID, 77);
  });
}

TEST_F(Operations, PortList) {
  // The ports show that each number is the first two fields as zero-padded two-digit parts: {3,5}
  // gives "0305" and {12,0} gives "1200". A third field of 1 reads as used and 2 as unused.
  pbx_.SetPorts({{3, 5, 1}, {12, 0, 2}, {1, 1, 0}, {1, 2, 1}, {7, 8, 1}});  // two answers and the end
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(session_->get_ExtPort(&v), S_OK);
  ASSERT_EQ(v.vt, VT_DISPATCH);
  // A script reaches the list by name.
  EXPECT_EQ(platform::com::GetProperty(v.pdispVal, u"Count").value.Get().lVal, 5);
  // A script's item(2) yields "1200", the second port, so script indexes start at 1.
  const auto second = platform::com::CallMethod(v.pdispVal, u"item", {platform::com::Variant(2)});
  ASSERT_EQ(second.value.vt(), VT_DISPATCH);
  EXPECT_EQ(platform::com::GetProperty(second.value.Get().pdispVal, u"Number").value.Utf8(), "1200");
  ComPtr<IEnumPort> ports;
  ASSERT_EQ(v.punkVal->QueryInterface(IID_IEnumPort, ports.PutVoid()), S_OK);
  VariantClear(&v);
  LONG count = 0;
  ASSERT_EQ(ports->get_Count(&count), S_OK);
  EXPECT_EQ(count, 5);
  const struct {
    LONG index;
    const char16_t* number;
    VARIANT_BOOL used;
  } rows[] = {{1, u"0305", VARIANT_TRUE}, {0, u"0305", VARIANT_TRUE}, {2, u"1200", VARIANT_FALSE}, {5, u"0708", VARIANT_TRUE}};
  for (const auto& r : rows) {
    VARIANT item;
    VariantInit(&item);
    ASSERT_EQ(ports->item(r.index, &item), S_OK) << r.index;
    ComPtr<IAPort> port;
    ASSERT_EQ(item.pdispVal->QueryInterface(IID_IAPort, port.PutVoid()), S_OK);
    Bstr number;
    VARIANT_BOOL used = 0;
    ASSERT_EQ(port->get_Number(number.Out()), S_OK);
    ASSERT_EQ(port->get_IsUsed(&used), S_OK);
    EXPECT_EQ(number.View(), std::u16string_view(r.number)) << r.index;
    EXPECT_EQ(used, r.used) << r.index;
    VariantClear(&item);
  }
  VARIANT item;
  VariantInit(&item);
  EXPECT_EQ(ports->item(6, &item), E_FAIL);

  ComPtr<IEnumPortInfo> e;
  ASSERT_EQ(session_->EnumExtPort(e.GetAddressOf()), S_OK);
  IAPort* got[8] = {};
  ULONG fetched = 0;
  // Asking for 8 when only 5 exist returns S_FALSE with fetched set to 5. The caller owns and
  // releases each fetched port.
  EXPECT_EQ(e->Next(8, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 5u);
  for (ULONG i = 0; i < fetched; ++i) got[i]->Release();

  // Without the list's end the ports of the answers that came are kept.
  pbx_.SetPortListEnd(false);
  VariantInit(&v);
  ASSERT_EQ(session_->get_ExtPort(&v), S_OK);
  ASSERT_EQ(v.vt, VT_DISPATCH);
  ports.Reset();
  ASSERT_EQ(v.punkVal->QueryInterface(IID_IEnumPort, ports.PutVoid()), S_OK);
  VariantClear(&v);
  ASSERT_EQ(ports->get_Count(&count), S_OK);
  EXPECT_EQ(count, 5);

  // Silencing code 1125 leaves the direct Cmd_GET_LINEPORT without any reply, which gives the
  // error code below.
  pbx_.SetSilent(1125, true);
  EXPECT_EQ(s_->Cmd_GET_LINEPORT(&v), Hr(0x8004A002)) << "no answer at all";
}

TEST_F(Operations, StorageService) {
  std::u16string value;
  // Action 3 with type 7 and param "abc" sends a text whose path is "Sys/DNIS/Entry" followed by
  // the param, with empty data. Type 57 is rejected with E_INVALIDARG.
  EXPECT_EQ(Storage(3, 7, u"abc", u"", &value), S_OK);
  EXPECT_EQ(Sent(1086).params.at(0).AsText(), "Act:3,Path:Sys/DNIS/Entryabc,Data:");
  EXPECT_EQ(Storage(1, 57, u"", u"", &value), E_INVALIDARG);

  // The simulated storage keeps what SET wrote under type 34 and "@x=100", so the GET that follows
  // reads "hello" back.
  ASSERT_EQ(Storage(A_CONFIG_ACTION_SET, 34, u"@x=100", u"hello", &value), S_OK);
  ASSERT_EQ(Storage(A_CONFIG_ACTION_GET, 34, u"@x=100", u"", &value), S_OK);
  EXPECT_EQ(value, u"hello") << "the reply's data replaces the value";

  const struct {
    const char* reply;
    HRESULT want;
    const char16_t* value;
  } rows[] = {{"Resp:0,Data:abc", S_OK, u"abc"}, {"<RspCode>3005</RspCode>,Data:", E_FAIL, u""}, {"Resp:0", S_OK, u""}};
  for (const auto& r : rows) {
    pbx_.SetStorageReply(r.reply);
    EXPECT_EQ(Storage(A_CONFIG_ACTION_GET, 0, u"", u"stale", &value), r.want) << r.reply;
    EXPECT_EQ(value, r.value) << r.reply;
  }
}

TEST_F(Operations, WorkgroupSettings) {
  pbx_.SetWorkgroupConfig(500, 1, 7);
  pbx_.SetWorkgroupConfig(500, 8, 2);
  pbx_.SetWorkgroupConfig(500, 64, 1);
  pbx_.SetWorkgroupConfig(500, 4, 9);
  VARIANT out;
  VariantInit(&out);
  for (A_WG_CONFIG_TYPE kind : {static_cast<A_WG_CONFIG_TYPE>(1), static_cast<A_WG_CONFIG_TYPE>(8),
                                static_cast<A_WG_CONFIG_TYPE>(64), static_cast<A_WG_CONFIG_TYPE>(4)})
    EXPECT_EQ(session_->GetWorkgroupConfig(500, kind, &out), S_OK) << kind;
  // Kind 2 is not one of the accepted kinds, so the call fails with E_INVALIDARG.
  EXPECT_EQ(session_->GetWorkgroupConfig(500, static_cast<A_WG_CONFIG_TYPE>(2), &out), E_INVALIDARG);
  OnLine(500, [](CLineRecord& l) {
    EXPECT_EQ(l.WGQPriority, 7);
    EXPECT_EQ(l.WGMMCType, 2);
    EXPECT_EQ(l.EnableAGAccessWGVM, 1);
    return 0;
  });
  OnLine(501, [](CLineRecord& l) {
    EXPECT_EQ(l.WGQPriority, 0) << "kind 4 and other lines change nothing";
    return 0;
  });
}

// The contact id 9000 comes from the simulated PBX. Command 1126 carries an int of 1 and a
// 3360-byte block. The caller number sits at offset 0, the workgroup "500" at 107 and the last
// text "u" at 3220. The three ints 60, 2 and 3 fill offsets 3348 to 3359, which closes the block,
// since 3348 + 12 = 3360.
TEST_F(Operations, ContactsRoutingPickupAndRelocation) {
  LONG contact = 0;
  ASSERT_EQ(session_->MMCDispatch(Bstr(u"5551234").Get(), Bstr(u"Ann").Get(), Bstr(u"500").Get(), Bstr(u"h").Get(),
                                  Bstr(u"f").Get(), Bstr(u"i").Get(), Bstr(u"u").Get(), 60, 2,
                                  static_cast<A_MMC_TYPE>(3), &contact),
            S_OK);
  EXPECT_EQ(contact, 9000);
  const SimRecord mmc = Sent(1126);
  ASSERT_EQ(mmc.params.size(), 2u);
  EXPECT_EQ(mmc.params[0].AsInt(), 1);
  const std::vector<uint8_t>& block = mmc.params[1].data;
  ASSERT_EQ(block.size(), 3360u);
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data()), "5551234");
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 107), "500");
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 3220), "u");
  int32_t words[3];
  std::memcpy(words, block.data() + 3348, sizeof words);
  EXPECT_EQ(words[0], 60);
  EXPECT_EQ(words[1], 2);
  EXPECT_EQ(words[2], 3);
  // Null texts with an empty workgroup are rejected with E_INVALIDARG.
  EXPECT_EQ(session_->MMCDispatch(nullptr, nullptr, Bstr(u"").Get(), nullptr, nullptr, nullptr, nullptr, 0, 0,
                                  static_cast<A_MMC_TYPE>(0), &contact),
            E_INVALIDARG);

  // Type 11 fails without any command reaching the server, as the unchanged command count shows.
  // Type 12 sends 1022 with 0x4000 and returns the route text of the reply.
  const size_t before = server_.Commands().size();
  std::string route;
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG_OCR(11, "555", &route), E_FAIL);
  EXPECT_EQ(server_.Commands().size(), before) << "nothing sent";
  ASSERT_EQ(s_->Cmd_GET_EXTCONFIG_OCR(12, "555", &route), S_OK);
  EXPECT_EQ(route, "OCR:555");
  EXPECT_EQ(Sent(1022).params.at(0).AsInt(), 0x4000);

  // In asynchronous mode with 1077 silenced, the pickup still returns S_OK, since it does not wait
  // for the reply. The number travels as the third parameter. The mode is switched back off so
  // later calls wait for their replies again.
  ASSERT_EQ(session_->put_EnableCommandAsync(VARIANT_TRUE), S_OK);
  pbx_.SetSilent(1077, true);
  EXPECT_EQ(s_->Cmd_CALLPICKUP(1, 42, "WG500"), S_OK) << "answered the asynchronous way";
  EXPECT_EQ(Sent(1077).params.at(2).AsText(), "WG500");
  ASSERT_EQ(session_->put_EnableCommandAsync(VARIANT_FALSE), S_OK);

  VARIANT port;
  VariantInit(&port);
  port.vt = VT_BSTR;
  port.bstrVal = platform::com::BstrFrom(u"0102");
  // The port is passed as a BSTR. Command 1124 carries 1 for VARIANT_TRUE first and the port text
  // third. After VariantClear the port is VT_EMPTY, and that empty port goes into the next call
  // together with an empty number.
  EXPECT_EQ(session_->RelocateExt(VARIANT_TRUE, Bstr(u"101").Get(), port), S_OK);
  VariantClear(&port);
  const SimRecord relocate = Sent(1124);
  ASSERT_EQ(relocate.params.size(), 3u);
  EXPECT_EQ(relocate.params[0].AsInt(), 1);
  EXPECT_EQ(relocate.params[2].AsText(), "0102");
  EXPECT_EQ(session_->RelocateExt(VARIANT_FALSE, Bstr(u"").Get(), port), E_INVALIDARG);
}

TEST_F(Operations, LineLookupsAndTheTypeFilter) {
  // Every line object in this test goes through the recorder until it is uninstalled below.
  CASession::SetLineObjectMaker(&RecordingLineMaker);
  // The guard keeps gMadeMu locked for the lambda's scope. It is unlocked around get_Lines because
  // the maker locks the same mutex, and relocked before gMade is copied. The unlock and lock must
  // stay paired, or the guard would unlock a mutex it no longer holds.
  auto lines = [&](const VARIANT& type, HRESULT* hr) {
    std::lock_guard<std::mutex> g(gMadeMu);
    gMade.clear();
    VARIANT out;
    VariantInit(&out);
    gMadeMu.unlock();
    *hr = session_->get_Lines(type, &out);
    gMadeMu.lock();
    VariantClear(&out);
    return gMade;
  };
  // The pads follow the order in which SetUp added the lines.
  const std::vector<int32_t> all{100, 101, 300, 500, 501}, workgroups{500, 501};
  VARIANT empty, missing, wg, text, number;
  VariantInit(&empty);
  VariantInit(&missing);
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  VariantInit(&wg);
  wg.vt = VT_I4;
  wg.lVal = vexacom::A_LINE_WORKGROUP;
  Bstr abc(u"abc"), three(u"3");
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = abc.Get();
  VariantInit(&number);
  number.vt = VT_BSTR;
  number.bstrVal = three.Get();
  // An empty VARIANT and VT_ERROR with DISP_E_PARAMNOTFOUND, which is how automation passes an
  // omitted optional argument, both select every line. The workgroup type as VT_I4, or as text
  // that converts to it, selects only 500 and 501. Non-numeric text fails with DISP_E_TYPEMISMATCH
  // and makes no line.
  const struct {
    const char* what;
    const VARIANT* type;
    HRESULT want;
    std::vector<int32_t> pads;
  } rows[] = {
      {"no argument", &empty, S_OK, all},
      {"missing argument", &missing, S_OK, all},
      {"workgroups", &wg, S_OK, workgroups},
      {"a number as text", &number, S_OK, workgroups},
      {"text", &text, DISP_E_TYPEMISMATCH, {}},
  };
  for (const auto& r : rows) {
    HRESULT hr = S_OK;
    EXPECT_EQ(lines(*r.type, &hr), r.pads) << r.what;
    EXPECT_EQ(hr, r.want) << r.what;
  }

  ComPtr<IALine> line;
  {
    std::lock_guard<std::mutex> g(gMadeMu);
    gMade.clear();
  }
  // Of these lookups, only the two that succeed ask the maker for an object, which is why gMade
  // ends as {101, 300}.
  EXPECT_EQ(session_->FindLine(Bstr(u"ext101").Get(), line.GetAddressOf()), S_OK) << "case does not count";
  EXPECT_EQ(session_->FindLine(Bstr(u"").Get(), line.GetAddressOf()), E_INVALIDARG);
  EXPECT_EQ(session_->FindLine(Bstr(u"999").Get(), line.GetAddressOf()), Hr(0x8004A008));
  EXPECT_EQ(session_->FindLineFromPad(0, line.GetAddressOf()), E_INVALIDARG);
  EXPECT_EQ(session_->FindLineFromPad(999, line.GetAddressOf()), Hr(0x8004A008));
  EXPECT_EQ(session_->FindLineFromPad(300, line.GetAddressOf()), S_OK);
  {
    std::lock_guard<std::mutex> g(gMadeMu);
    EXPECT_EQ(gMade, (std::vector<int32_t>{101, 300}));
  }
  CASession::SetLineObjectMaker(nullptr);
  // The match ignores case but must be exact: "WG50" is only a prefix and yields 0.
  EXPECT_EQ(s_->FindLinePadByNumber("Wg500"), 500);
  EXPECT_EQ(s_->FindLinePadByNumber("WG50"), 0);
  EXPECT_EQ(session_->GetLineInfoFromPad(-1), E_INVALIDARG);
  EXPECT_EQ(session_->GetLineInfoFromPad(999), Hr(0x8004A008));
  // The number is resolved to pad 101 first, and the request for that pad goes out as command
  // 1021.
  EXPECT_EQ(session_->GetLineInfo(Bstr(u"ext101").Get()), S_OK);
  EXPECT_EQ(Sent(1021).params.at(0).AsInt(), 101);
  EXPECT_EQ(session_->ResetLine(0), Hr(0x8004A008));
  BSTR mine = nullptr;
  // Returns the logon number "100". The caller frees the BSTR.
  ASSERT_EQ(session_->get_MyLineNum(&mine), S_OK);
  EXPECT_EQ(platform::com::BstrToAnsi(mine), "100");
  SysFreeString(mine);
}

TEST_F(Operations, SmallMembersAndHelpers) {
  // The rows run in order on the same link, so the wait expected in a row can depend on the rows
  // before it. The in-range values 30 and 180 come back as the same seconds in milliseconds.
  CVexaLink& link = *s_->Link()->link;
  const struct {
    LONG seconds;
    uint32_t wait;
  } rows[] = {{29, 60000}, {181, 60000}, {30, 30000}, {180, 180000}, {-5, 180000}};
  for (const auto& r : rows) {
    EXPECT_EQ(session_->SetRtmUdpRecvTimeOut(r.seconds), S_OK);
    EXPECT_EQ(link.UdpWaitMs(), r.wait) << r.seconds;
  }
  EXPECT_EQ(session_->Degrade(A_LOGON_TYPE_EXT, Bstr(u"WG500").Get()), S_OK);
  EXPECT_EQ(session_->put_EnableCommandAsync(VARIANT_TRUE), S_OK);
  EXPECT_EQ(session_->put_EnableCommandAsync(VARIANT_FALSE), S_OK);
  // Starts at VARIANT_TRUE so the getter must actually write false.
  VARIANT_BOOL on = VARIANT_TRUE;
  EXPECT_EQ(session_->get_EnableCommandAsync(&on), S_OK);
  EXPECT_EQ(on, VARIANT_FALSE);

  EXPECT_EQ(session_->GetLineVMInfo(100), S_OK);
  EXPECT_EQ(OnLine(100, [](CLineRecord& l) { return l.VMInfo; }), 0x00020001);
  EXPECT_EQ(session_->GetLineVMInfo(0), E_INVALIDARG);
  EXPECT_EQ(session_->GetLineVMInfo(999), Hr(0x8004A008));
  EXPECT_EQ(session_->GetSessionExtraCallInfo(101, 4711), S_OK);
  EXPECT_EQ(OnLine(101, [](CLineRecord& l) { return l.ExtraCallInfoSession; }), 4711);

  // The department name comes from the server: it is held to its field.
  const std::string long_name(40, 'd');
  // Of the 40 characters, 31 survive, which leaves room in the field for a terminator.
  s_->UpdateLineDepartmentName(101, long_name.c_str(), long_name.size());
  EXPECT_EQ(OnLine(101, [](CLineRecord& l) { return std::string(l.DepartmentName); }), std::string(31, 'd'));
  s_->UpdateLineDepartmentName(101, "Sales", 5);
  EXPECT_EQ(OnLine(101, [](CLineRecord& l) { return std::string(l.DepartmentName); }), "Sales");

  // Caller names: trunk calls only, and only calls the own line has in a fitting state.
  EXPECT_EQ(session_->SetCallerName(0, Bstr(u"x").Get()), E_INVALIDARG);
  EXPECT_EQ(session_->SetCallerName(300, nullptr), E_INVALIDARG);
  EXPECT_EQ(session_->SetCallerName(999, Bstr(u"x").Get()), E_FAIL);
  EXPECT_EQ(session_->SetCallerName(101, Bstr(u"x").Get()), Hr(0x8004A009));
  EXPECT_EQ(session_->SetCallerName(300, Bstr(u"x").Get()), Hr(0x8004A00B));
  OnLine(100, [](CLineRecord& l) {
    CallRecord c;
    c.OtherPad = 300;
    c.State = 4;
    l.AddCall(300, c);
    return 0;
  });
  EXPECT_EQ(session_->SetCallerName(300, Bstr(u"x").Get()), Hr(0x8004A00C));
  OnLine(100, [](CLineRecord& l) { return l.FindCall(300)->State = 2; });
  const std::u16string name(80, u'n');
  // The 80-character name is stored as 64 characters. Command 1151 carries the trunk pad 300 and
  // 1.
  EXPECT_EQ(session_->SetCallerName(300, Bstr(name).Get()), S_OK);
  EXPECT_EQ(OnLine(100, [](CLineRecord& l) { return std::string(l.FindCall(300)->OtherName); }), std::string(64, 'n'));
  const SimRecord update = Sent(1151);
  ASSERT_EQ(update.params.size(), 3u);
  EXPECT_EQ(update.params[0].AsInt(), 300);
  EXPECT_EQ(update.params[1].AsInt(), 1);
}

TEST_F(Operations, RemoteExtensions) {
  EXPECT_TRUE(s_->IsRemoteExt("700"));
  EXPECT_FALSE(s_->IsRemoteExt("702"));
  // Reads a record under the remote-extension lock. at() throws if the number is not in the list.
  auto record = [&](const char* number) {
    std::lock_guard<std::mutex> g(s_->RemoteExts()->lock);
    return s_->RemoteExts()->records.at(number);
  };
  CLinkParamList state;
  state.AddString(1, "700");
  state.AddInt(2, 5);
  // Rewind puts the reader back at the first parameter, so the handler reads what was added.
  state.Rewind();
  EXPECT_TRUE(s_->Process_REMOTEEXT_STCHG(state));
  EXPECT_EQ(record("700").State, 5);
  const std::string longName(40, 'a');
  CLinkParamList activity;
  activity.AddString(1, "700");
  activity.AddInt(2, 3);
  activity.AddString(3, longName.c_str());
  activity.Rewind();
  EXPECT_TRUE(s_->Process_REMOTEEXT_ACTCHG(activity));
  EXPECT_EQ(record("700").ActivityID, 3);
  EXPECT_EQ(std::string(record("700").ActivityName), std::string(32, 'a')) << "at most 32 characters";
  // A number sent as an int instead of text is refused, and so is the unknown 799. Both handlers
  // return false.
  CLinkParamList mistyped;
  mistyped.AddInt(1, 700);
  mistyped.AddInt(2, 9);
  mistyped.Rewind();
  EXPECT_FALSE(s_->Process_REMOTEEXT_STCHG(mistyped));
  CLinkParamList unknown;
  unknown.AddString(1, "799");
  unknown.AddInt(2, 9);
  unknown.Rewind();
  EXPECT_FALSE(s_->Process_REMOTEEXT_STCHG(unknown));

  // A fresh query of one extension sets it offline again and keeps its activity.
  EXPECT_EQ(s_->Cmd_GET_REMOTEEXT("700"), S_OK);
  EXPECT_EQ(record("700").State, vexacom::A_LINE_STATE_RMEXT_OFFLINE);
  EXPECT_EQ(record("700").ActivityID, 3);

  CASession::SetRemoteExtObjectMaker(&RecordingRemoteExtMaker);
  IDispatch* out = nullptr;
  // A number selects only its own record. A null number selects all of them in order. An unknown
  // number still returns S_OK, but the maker receives an empty list. The maker's null object
  // leaves out null.
  EXPECT_EQ(session_->GetRemoteExt(Bstr(u"701").Get(), &out), S_OK);
  EXPECT_EQ(gRemoteSeen, (std::vector<std::string>{"701"}));
  EXPECT_EQ(session_->GetRemoteExt(nullptr, &out), S_OK);
  EXPECT_EQ(gRemoteSeen, (std::vector<std::string>{"700", "701"}));
  EXPECT_EQ(session_->GetRemoteExt(Bstr(u"799").Get(), &out), S_OK);
  EXPECT_TRUE(gRemoteSeen.empty());
  CASession::SetRemoteExtObjectMaker(nullptr);

  // A number removes only that extension, while nullptr removes every remaining one.
  s_->RemoteDeletedRemoteExt("700");
  EXPECT_FALSE(s_->IsRemoteExt("700"));
  EXPECT_TRUE(s_->IsRemoteExt("701"));
  s_->RemoteDeletedRemoteExt(nullptr);
  EXPECT_FALSE(s_->IsRemoteExt("701"));
}

}  // namespace
