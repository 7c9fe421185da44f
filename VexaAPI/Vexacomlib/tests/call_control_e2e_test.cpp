// The call-control object against the simulated PBX: what each member sends for the own line's
// calls, the hook-flash transfer and conference, calls placed by server generation, call
// recording, and the softphone members on an IP-extension session with a stand-in core.
#include "objects/call_control.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "call_control_testlib.h"
#include "host/cantivo_extension.h"
#include "line_table.h"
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
using linksim::SimParam;
using linksim::SimPbx;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComPtr;
using vxtest::Shape;

constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }
// kNoCall is the result members give when the own line has no call to act on; the first test pairs
// it with the error text "Not find an active call".
constexpr HRESULT kNoCall = Hr(0x8004A00B);
// kBadState is the result when a call exists but its state does not allow the member; the tests
// pair it with "Invalid state for performing the operation".
constexpr HRESULT kBadState = Hr(0x8004A00C);

// GetErrorInfo hands over and clears the thread's error object, so each call reads only the latest
// error once; with no error set the result is an empty string.
std::string ErrorText() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.GetAddressOf()) != S_OK) return "";
  Bstr d;
  info->GetDescription(d.Out());
  return d.Utf8();
}

// The stand-in core's log, reached through a handle of the test's.
std::string TakeCoreLog() {
  // The library is opened by path again; while the fixture's handle or the session keeps it
  // loaded, this returns the same loaded copy, so the core's state survives the dlclose below.
  void* lib = ::dlopen(FAKE_CANTIVO_SO, RTLD_NOW | RTLD_LOCAL);
  auto take = reinterpret_cast<void (*)(char*, size_t)>(::dlsym(lib, "FakeCoreTakeLog"));
  // The log is read into 8192 bytes and returned up to its first zero byte; the tests expect each
  // take to return only what was logged since the previous take.
  std::vector<char> buffer(8192);
  take(buffer.data(), buffer.size());
  ::dlclose(lib);
  return buffer.data();
}

// The tests set 0 to let the core's calls succeed and -1 to make them refuse.
void SetCoreResult(int32_t result) {
  void* lib = ::dlopen(FAKE_CANTIVO_SO, RTLD_NOW | RTLD_LOCAL);
  reinterpret_cast<void (*)(int32_t)>(::dlsym(lib, "FakeCoreSetResult"))(result);
  ::dlclose(lib);
}

int32_t CoreNotify(int32_t code, int32_t word0, int32_t word1) {
  void* lib = ::dlopen(FAKE_CANTIVO_SO, RTLD_NOW | RTLD_LOCAL);
  // The fourth argument is always 1 here; the tests comment code 0 with word0 5 as "released" and
  // word0 2 as "alerting", with word1 the call.
  const int32_t r = reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t, int32_t)>(::dlsym(lib, "FakeCoreNotify"))(
      code, word0, word1, 1);
  ::dlclose(lib);
  return r;
}

// A softphone seam that records the auto-answer switch.
class ArmRecorder final : public ISoftphoneWrapper {
 public:
  HRESULT Initialize() override { return S_OK; }
  void Uninitialize() override {}
  // Reporting false means the session always sees this softphone as not started.
  bool Started() override { return false; }
  void Attach(CASession*) override {}
  HRESULT KeepAliveRegister(const char*, int32_t, uint32_t, int32_t, int32_t) override { return S_OK; }
  // Records the latest switch and counts the switches; both are atomic so the test can read them
  // without a lock.
  void SetAutoAnswer(bool on) override {
    armed = on;
    ++switches;
  }
  std::atomic<bool> armed{false};
  std::atomic<int> switches{0};
};

// Each test starts with COM initialized multithreaded, shortened session and call-control timings,
// a running simulated server and three lines whose pads equal their numbers; TearDown puts every
// global setting back.
class CallControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Responses are awaited 1500 ms, the heartbeat is pushed to 600000 ms so none fires during a
    // test, and no settle time follows the connect.
    timing_.responseWaitMs = 1500;
    timing_.heartbeatMs = 600000;
    timing_.connectSettleMs = 0;
    SetSessionTiming(&timing_);
    CallControlTiming quick;
    // The soft-off-hook wait bounds how long a hook flash waits for dial tone; at 600 ms the
    // conference case without dial tone fails quickly.
    quick.softOffHookMs = 600;
    quick.conferenceSettleMs = 10;
    quick.perDialledCharMs = 1;
    SetCallControlTiming(&quick);
    // A zero return is treated as failure to start.
    ASSERT_NE(server_.Start(), 0);
    for (const auto& [pad, number] : {std::pair{100, "100"}, {101, "101"}, {102, "102"}}) {
      SimLine l;
      l.pad = pad;
      l.number = number;
      pbx_.AddLine(l);
    }
  }
  void TearDown() override {
    // The order matters: the control goes before the session is disposed, the server stops only
    // after the session is gone, and the fake library's handle is closed last, after the session
    // has unloaded the core.
    control_.Reset();
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
    server_.Stop();
    SetCallControlTiming(nullptr);
    SetSessionTiming(nullptr);
    SetSessionPlatform(SessionPlatform{});
    CCantivoExtension::SetCorePath("");
    if (fake_ != nullptr) ::dlclose(fake_);
    CoUninitialize();
  }
  // Logs on as extension 100 with an empty password, waits up to 3000 ms for the server to see
  // command 1024, then gets the call-control service; s_ gives the tests the session's own
  // accessors such as GetLineState and ServerVersion.
  void LogOn(A_LOGON_TYPE type = A_LOGON_TYPE_EXT) {
    ASSERT_EQ(platform::com::CreateObject(&access_), S_OK);
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port(server_.Port()), S_OK);
    ASSERT_EQ(access_->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), type, session_.GetAddressOf()), S_OK);
    s_ = static_cast<CASession*>(session_.Get());
    ASSERT_TRUE(server_.WaitForCommand(1024, 3000));
    ComPtr<IDispatch> service;
    ASSERT_EQ(session_->GetServiceObj(A_SERVICE_CALLCONTROL, service.GetAddressOf()), S_OK);
    ASSERT_EQ(service->QueryInterface(IID_IACallControl, control_.PutVoid()), S_OK);
  }
  // Logs on as an IP extension whose softphone is the stand-in core.
  void LogOnSoftphone() {
    SessionPlatform platform;
    // Both hooks are set before LogOn so the logon picks them up: the platform reports PBX
    // services as not running and the core path points at the fake library.
    platform.pbxServicesRunning = [] { return false; };
    SetSessionPlatform(platform);
    CCantivoExtension::SetCorePath(FAKE_CANTIVO_SO);
    // Held for the whole test, so that the core's log outlives the session's unload.
    fake_ = ::dlopen(FAKE_CANTIVO_SO, RTLD_NOW | RTLD_LOCAL);
    LogOn(A_LOGON_TYPE_IPEXT);
    // Whatever the core logged while starting is discarded so each check sees only its own
    // entries.
    TakeCoreLog();
  }
  // Puts a call from `pad` on the own line in `state` (15 ringing, else a state change).
  void CallIn(int32_t pad, int32_t state, int32_t session = 7) {
    SimCall call;
    // The default session id 7 is what the user-data commands later carry.
    call.sessionId = session;
    call.callerPad = pad;
    call.callerNumber = std::to_string(pad);
    call.calledPad = 100;
    ASSERT_TRUE(pbx_.SendRing(100, call));
    // A ring already leaves the line in state 15, so only other states need a state change before
    // the wait.
    if (state != 15) {
      ASSERT_TRUE(pbx_.SendStateChange(100, state, pad, std::to_string(pad)));
    }
    ASSERT_TRUE(WaitOwnState(state));
  }
  bool WaitOwnState(int32_t state) {
    for (int i = 0; i < 300; ++i) {
      if (s_->GetLineState(100) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  SimRecord Next(int32_t code) {
    SimRecord r;
    // On a timeout the failure names the code and an empty record comes back, whose Shape is "".
    EXPECT_TRUE(server_.WaitForCommand(code, 3000, &r)) << code;
    return r;
  }
  size_t Sent(int32_t code) {
    size_t n = 0;
    // Counts over a snapshot of the server's log, so a command still in flight is not counted.
    for (const SimRecord& r : server_.Commands()) n += r.code == code;
    return n;
  }
  // The codes sent since `from` commands, in order.
  std::vector<int32_t> CodesSince(size_t from) {
    // `from` is usually Commands().size() taken just before an action, so the result is exactly
    // what that action sent.
    std::vector<int32_t> out;
    const std::vector<SimRecord> all = server_.Commands();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].code);
    return out;
  }

  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  LinkSimServer server_;
  // pbx_ is built on server_, which is why server_ is declared, and so constructed, before it.
  SimPbx pbx_{server_};
  ComPtr<platform::com::ComObject<CAAccess>> access_;
  ComPtr<IASession> session_;
  ComPtr<IACallControl> control_;
  CASession* s_ = nullptr;
  // Set by LogOnSoftphone and closed in TearDown, so the library stays loaded for the whole test.
  void* fake_ = nullptr;
};

TEST_F(CallControlTest, DialAndTransferByHookFlashOrServer) {
  LogOn();
  // 31 characters is accepted and 32 refused, which puts the dial limit at 31 characters.
  const Bstr n31(std::u16string(31, u'5')), n32(std::u16string(32, u'5'));
  EXPECT_EQ(control_->Dial(n31.Get()), S_OK);
  EXPECT_EQ(Shape(Next(1012)), "t" + std::string(31, '5'));
  // Counted after the valid dial, so the refused dials and the redirect with no call must add
  // nothing.
  const size_t before = server_.Commands().size();
  const Bstr empty(u"");
  // A number that is too long, empty or null is refused with E_INVALIDARG.
  for (BSTR bad : {n32.Get(), empty.Get(), static_cast<BSTR>(nullptr)}) EXPECT_EQ(control_->Dial(bad), E_INVALIDARG);
  EXPECT_EQ(control_->RedirectEx(Bstr(u"102").Get(), A_CALL_TYPE_PSTN, nullptr), kNoCall);
  EXPECT_EQ(ErrorText(), "Not find an active call");
  EXPECT_EQ(server_.Commands().size(), before);

  CallIn(101, A_LINE_STATE_CONNECTED);
  size_t from = server_.Commands().size();
  // With a connected call a PSTN redirect keys "F", the target and the "*9" suffix in one
  // dialling, then sends command 1013 with 0, and nothing else.
  EXPECT_EQ(control_->RedirectEx(Bstr(u"102").Get(), A_CALL_TYPE_PSTN, Bstr(u"*9").Get()), S_OK);
  EXPECT_EQ(Shape(Next(1012)), "tF102*9");
  EXPECT_EQ(Shape(Next(1013)), "i0");
  EXPECT_EQ(CodesSince(from), (std::vector<int32_t>{1012, 1013}));
  // "F" and 31 digits do not fit one dialling: nothing is keyed and the call is not hung up.
  from = server_.Commands().size();
  // "F" plus 31 digits makes 32 characters, one over the limit the Dial case found.
  EXPECT_EQ(control_->Redirect(n31.Get()), E_INVALIDARG);
  EXPECT_EQ(CodesSince(from), std::vector<int32_t>{});
  // The simulator stops answering 1013, so the redirect gets no reply to its on-hook.
  pbx_.SetSilent(1013, true);
  EXPECT_EQ(control_->Redirect(Bstr(u"102").Get()), Hr(0x8004A003)) << "the unanswered on-hook is a failure";
  pbx_.ClearOverrides();
  // An IP redirect keys nothing and sends a single command 1005 with the caller's pad 101, the
  // target, 2 and a 4-byte block.
  EXPECT_EQ(control_->RedirectEx(Bstr(u"102").Get(), A_CALL_TYPE_IP, nullptr), S_OK);
  EXPECT_EQ(Shape(Next(1005)), "i101 t102 i2 b4");
}

TEST_F(CallControlTest, AnswerHoldAndDropFollowTheCallsState) {
  LogOn();
  // With no call on the line Answer, Hold and AnswerEx all give kNoCall.
  EXPECT_EQ(control_->Answer(), kNoCall);
  EXPECT_EQ(control_->Hold(), kNoCall);
  EXPECT_EQ(control_->AnswerEx(101), kNoCall);
  CallIn(101, A_LINE_STATE_RING);
  // Answer and AnswerEx on the ringing caller's pad send the same command 1003 with pad 101.
  EXPECT_EQ(control_->Answer(), S_OK);
  EXPECT_EQ(Shape(Next(1003)), "i101");
  EXPECT_EQ(control_->AnswerEx(101), S_OK);
  EXPECT_EQ(Shape(Next(1003)), "i101");
  ASSERT_TRUE(pbx_.SendStateChange(100, A_LINE_STATE_CONNECTED, 101, "101"));
  ASSERT_TRUE(WaitOwnState(A_LINE_STATE_CONNECTED));
  // Once connected, answering is a state error rather than a missing call.
  EXPECT_EQ(control_->AnswerEx(0), kBadState);
  EXPECT_EQ(ErrorText(), "Invalid state for performing the operation");
  // Hold and HoldEx on pad 101 send the same 1006 with 0; a pad with no call, such as 555, gives
  // kNoCall.
  EXPECT_EQ(control_->Hold(), S_OK);
  EXPECT_EQ(Shape(Next(1006)), "i101 i0");
  EXPECT_EQ(control_->HoldEx(101), S_OK);
  EXPECT_EQ(Shape(Next(1006)), "i101 i0");
  EXPECT_EQ(control_->HoldEx(555), kNoCall);

  ComPtr<IALine> line;
  ASSERT_EQ(session_->get_MyLine(line.GetAddressOf()), S_OK);
  ComPtr<IACall> call;
  ASSERT_EQ(line->FindCall(101, call.GetAddressOf()), S_OK);
  // UnHold refuses a call that is not held; null call pointers give E_POINTER for UnHold and Drop
  // alike.
  EXPECT_EQ(control_->UnHold(call.Get()), kBadState) << "not held";
  EXPECT_EQ(control_->UnHold(nullptr), E_POINTER);
  EXPECT_EQ(control_->Drop(nullptr), E_POINTER);
  EXPECT_EQ(control_->Drop(call.Get()), S_OK);
  EXPECT_EQ(Shape(Next(1004)), "i101");
  // Ring needs an idle line, and the dropped call has not yet left it in the simulator's view.
  EXPECT_EQ(control_->Ring(), kBadState) << "the line is not idle";
  LONG result = 0;
  EXPECT_EQ(control_->MakeRespCall(Bstr(u"1").Get(), A_CALL_TYPE_PSTN, nullptr, nullptr, &result), E_NOTIMPL);
}

TEST_F(CallControlTest, UnHoldAndMakeCallArmTheSoftphoneOnlyForACallThatIsSent) {
  // The recorder is handed to the session through the platform hook, so the session's auto-answer
  // switches land in it.
  ArmRecorder phone;
  SessionPlatform platform;
  platform.softphone = [&]() -> ISoftphoneWrapper* { return &phone; };
  SetSessionPlatform(platform);
  LogOn();
  // Each row sets the server generation, an optional two-character TAC and a forced server result
  // for command 1002, then checks the result, the shape sent and whether the softphone ended up
  // armed.
  const struct {
    int32_t generation;
    const char* tac;  // null: none given
    int32_t result;   // the server's answer
    HRESULT want;
    const char* shape;  // "" nothing sent
    bool armed;
  } rows[] = {
      {0, nullptr, 0, E_NOTIMPL, "", false},
      {kGeneration2000, nullptr, 0, S_OK, "t555 i1 b4 i0", true},
      {kGeneration2600, "81", 0, S_OK, "t555 i1 b4 tACC i0 i19780 i56", true},
      {kGeneration2600, nullptr, 0, S_OK, "t555 i1 b4 tACC i0 i19780 i57", true},
      {kGeneration2600, nullptr, 3005, ResultHResult(3005), "t555 i1 b4 tACC i0 i19780 i57", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.generation);
    // Generation 0 is not implemented and sends nothing; 2000 sends the short form and 2600 adds
    // the account code, 19780 and a last value that is 56 with TAC "81" and 57 without.
    s_->ServerVersion()->generation = row.generation;
    pbx_.ClearOverrides();
    // Result 3005 comes back as ResultHResult(3005), and the arm is taken back, so a call the
    // server refuses leaves the softphone disarmed.
    if (row.result != 0) pbx_.SetResult(1002, row.result);
    // The recorder is reset for each row, so an arm left from an earlier row cannot pass the next
    // one.
    phone.armed = false;
    phone.switches = 0;
    const size_t before = Sent(1002);
    EXPECT_EQ(control_->MakeCallEx(Bstr(u"555").Get(), A_CALL_TYPE_PSTN, nullptr, Bstr(u"ACC").Get(),
                                   A_DIALINGPLAN_MANU, row.tac ? Bstr(std::u16string(row.tac, row.tac + 2)).Get() : nullptr),
              row.want);
    EXPECT_EQ(phone.armed, row.armed);
    // An empty expected shape means nothing may be sent, checked by the count of 1002 commands.
    if (*row.shape == 0) {
      EXPECT_EQ(Sent(1002), before);
    } else {
      EXPECT_EQ(Shape(Next(1002)), row.shape);
    }
  }
  pbx_.ClearOverrides();
  // An empty number is refused before anything is sent.
  EXPECT_EQ(control_->MakeCall(Bstr(u"").Get(), A_CALL_TYPE_PSTN, nullptr), E_INVALIDARG);

  // UnHold on a held call sends 1006 with the pad and 1, where Hold sends 0, and arms the
  // softphone.
  s_->ServerVersion()->generation = kGeneration2600;
  CallIn(101, A_LINE_STATE_HOLD);
  ComPtr<IALine> line;
  ASSERT_EQ(session_->get_MyLine(line.GetAddressOf()), S_OK);
  ComPtr<IACall> held;
  ASSERT_EQ(line->FindCall(101, held.GetAddressOf()), S_OK);
  phone.armed = false;
  EXPECT_EQ(control_->UnHold(held.Get()), S_OK);
  EXPECT_EQ(Shape(Next(1006)), "i101 i1");
  EXPECT_TRUE(phone.armed);
  // When the server fails the unhold, the failure is returned and the arm is undone.
  pbx_.SetResult(1006, 3005);
  EXPECT_EQ(control_->UnHold(held.Get()), ResultHResult(3005));
  EXPECT_FALSE(phone.armed) << "disarmed after the failure";
}

TEST_F(CallControlTest, CallRecordingByGenerationActionAndRate) {
  LogOn();
  const Bstr name(u"rec/a.wav"), unknown(u"999");
  // Each row gives generation, action, destination type, rate and extension, the result, the
  // command expected (0 when nothing may be sent) and, for 1090, the block size.
  const struct {
    int32_t generation;
    int32_t action, type, rate;
    BSTR ext;
    HRESULT want;
    int32_t code;  // 0 nothing sent
    size_t block;
  } rows[] = {
      {kGeneration2000, 0, 1, 32, nullptr, E_NOTIMPL, 0, 0},
      {kGeneration2600, 0, 1, 48, nullptr, E_INVALIDARG, 0, 0},
      {0, 0, 1, 48, nullptr, E_INVALIDARG, 0, 0},
      {kGeneration2600, 0, 2, 32, nullptr, E_INVALIDARG, 0, 0},
      {kGeneration2600, 0, 0, 32, nullptr, E_NOTIMPL, 0, 0},
      {kGeneration2600, 3, 1, 32, nullptr, E_INVALIDARG, 0, 0},
      {kGeneration2500, 1, 1, 32, nullptr, E_NOTIMPL, 0, 0},
      {kGeneration2600, 1, 1, 32, nullptr, S_OK, 1091, 0},
      {kGeneration2600, 2, 1, 32, nullptr, S_OK, 1092, 0},
      {kGeneration2600, 0, 1, 64, nullptr, S_OK, 1090, 137},
      {kGeneration2520, 0, 1, 32, nullptr, S_OK, 1090, 136},
      {kGeneration2600, 1, 1, 32, unknown.Get(), Hr(0x8004ACBB), 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.generation) + "/" + std::to_string(row.action) + "/" + std::to_string(row.type) +
                 "/" + std::to_string(row.rate));
    // The refusals seen: generation 2000 and type 0 are not implemented, rate 48, type 2 and
    // action 3 are invalid, action 1 on 2500 is not implemented, and an unknown extension "999"
    // gives 0x8004ACBB before anything is sent.
    s_->ServerVersion()->generation = row.generation;
    const size_t before = server_.Commands().size();
    EXPECT_EQ(control_->CallRecord(static_cast<A_RECORDVOICE_ACTION>(row.action),
                                   static_cast<A_RECORDVOICE_DESTTYPE>(row.type),
                                   static_cast<A_RECORDVOICE_RATE>(row.rate), name.Get(), row.ext, VARIANT_TRUE),
              row.want);
    if (row.code == 0) {
      // A refused row must send nothing at all, so the whole log size is compared.
      EXPECT_EQ(server_.Commands().size(), before);
      continue;
    }
    const SimRecord r = Next(row.code);
    // Actions 1 and 2 send 1091 and 1092 carrying only the own pad 100.
    if (row.code != 1090) {
      EXPECT_EQ(Shape(r), "i100");
      continue;
    }
    // Action 0 sends 1090 with 1, the own pad and a block.
    ASSERT_EQ(r.params.size(), 3u);
    EXPECT_EQ(r.params[0].AsInt(), 1);
    EXPECT_EQ(r.params[1].AsInt(), 100);
    const std::vector<uint8_t>& b = r.params[2].data;
    ASSERT_EQ(b.size(), row.block);
    // The block holds the rate at offset 0, 5000 at offset 4 and the zero-terminated name from
    // offset 8; 4 + 4 + a 128-byte name field makes the 136 sent for 2520.
    int32_t rate = 0, fixed = 0;
    std::memcpy(&rate, b.data(), 4);
    std::memcpy(&fixed, b.data() + 4, 4);
    EXPECT_EQ(rate, row.rate);
    EXPECT_EQ(fixed, 5000);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 8), "rec/a.wav");
    // Generation 2600 adds a byte at 136, set to 1 here because VARIANT_TRUE was passed.
    if (row.block == 137) {
      EXPECT_EQ(b[136], 1) << "append";
    }
  }
  // The name's field holds 127 characters; a longer name is refused rather than cut.
  s_->ServerVersion()->generation = kGeneration2600;
  const size_t before = server_.Commands().size();
  // 128 characters leaves no room for the terminator in the 128-byte field, so the call is refused
  // and nothing is sent.
  EXPECT_EQ(control_->CallRecord(A_RECORDVOICE_ACTION(0), A_RECORDVOICE_DESTTYPE(1), A_RECORDVOICE_RATE(32),
                                 Bstr(std::u16string(128, u'n')).Get(), Bstr(u"101").Get(), VARIANT_FALSE),
            E_INVALIDARG);
  EXPECT_EQ(server_.Commands().size(), before);
}

TEST_F(CallControlTest, ConferenceMembersUrlsUserDataAndMedia) {
  LogOn();
  const struct {
    std::function<HRESULT()> call;
    const char* shape;
  } subs[] = {
      {[&] { return control_->ConferenceJoinMember(101); }, "i101 i1"},
      {[&] { return control_->ConferenceDropMember(101); }, "i101 i2"},
      {[&] { return control_->ConferenceSetHost(102); }, "i102 i5"},
      {[&] { return control_->ConferenceMute(101, VARIANT_TRUE); }, "i101 i6"},
      {[&] { return control_->ConferenceMute(101, VARIANT_FALSE); }, "i101 i7"},
  };
  // Each conference member sends 1093 with the pad and an operation value: join 1, drop 2, set
  // host 5, mute 6 and unmute 7.
  for (const auto& sub : subs) {
    EXPECT_EQ(sub.call(), S_OK) << sub.shape;
    EXPECT_EQ(Shape(Next(1093)), sub.shape);
  }
  // Holding a member: only held + hold and conference-held + unhold send anything.
  const struct {
    int32_t state;
    VARIANT_BOOL hold;
    const char* shape;
  } members[] = {
      {A_CALL_STATE_HOLD, VARIANT_TRUE, "i101 i3"},
      {A_CALL_STATE_HOLD, VARIANT_FALSE, ""},
      {A_CALL_STATE_HOLD_CONFERENCE, VARIANT_FALSE, "i101 i4"},
      {A_CALL_STATE_HOLD_CONFERENCE, VARIANT_TRUE, ""},
      {A_CALL_STATE_CONNECTED, VARIANT_TRUE, ""},
  };
  // The call starts ringing and each row then moves it to the row's state before asking to hold or
  // release it.
  CallIn(101, A_LINE_STATE_RING);
  for (const auto& m : members) {
    SCOPED_TRACE(m.state);
    ASSERT_TRUE(pbx_.SendStateChange(100, m.state, 101, "101"));
    ASSERT_TRUE(WaitOwnState(m.state));
    const size_t before = Sent(1093);
    // ConferenceHoldMember returns S_OK even when the state calls for nothing to be sent.
    EXPECT_EQ(control_->ConferenceHoldMember(m.hold, 101), S_OK);
    if (*m.shape == 0) {
      EXPECT_EQ(Sent(1093), before);
    } else {
      EXPECT_EQ(Shape(Next(1093)), m.shape);
    }
  }
  // A pad with no call returns the lookup's own failure, 0x8004A008, rather than kNoCall.
  EXPECT_EQ(control_->ConferenceHoldMember(VARIANT_TRUE, 555), Hr(0x8004A008)) << "the lookup's failure comes back";

  // A URL of 128 characters is sent with the call's pad 101; 129 is refused, with the state
  // error's text.
  EXPECT_EQ(control_->PushURL(Bstr(std::u16string(128, u'u')).Get()), S_OK);
  EXPECT_EQ(Shape(Next(1020)), "i101 t" + std::string(128, 'u'));
  EXPECT_EQ(control_->PushURL(Bstr(std::u16string(129, u'u')).Get()), E_INVALIDARG);
  EXPECT_EQ(ErrorText(), "Invalid state for performing the operation");

  // User data goes by the call's session id.
  EXPECT_EQ(control_->SetUserData(101, Bstr(u"order 12").Get()), S_OK);
  EXPECT_EQ(Shape(Next(1026)), "i7 torder 12");
  EXPECT_EQ(control_->ClearUserData(101), S_OK);
  EXPECT_EQ(Shape(Next(1154)), "i7");
  // Pad 0 is refused as an argument, while a pad with no call gives E_FAIL.
  EXPECT_EQ(control_->SetUserData(0, Bstr(u"x").Get()), E_INVALIDARG);
  EXPECT_EQ(control_->ClearUserData(555), E_FAIL);

  LONG stop = -1;
  // PlayEx with a voice file sends 1009 with 0, 0, "ALL" and the file name; Play sends 1 as its
  // second value.
  EXPECT_EQ(control_->PlayEx(A_MEDIA_METHOD_PLAY, A_MEDIA_TYPE_VOICEFILE, Bstr(u"a.wav").Get(), nullptr, -5, &stop),
            S_OK);
  EXPECT_EQ(Shape(Next(1009)), "i0 i0 tALL ta.wav");
  EXPECT_EQ(control_->Play(Bstr(u"p1").Get()), S_OK);
  EXPECT_EQ(Shape(Next(1009)), "i0 i1 tALL tp1");
  // An empty name is refused, as is recording to a prompt.
  EXPECT_EQ(control_->PlayEx(A_MEDIA_METHOD_PLAY, A_MEDIA_TYPE_PROMPT, Bstr(u"").Get(), nullptr, 0, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(control_->Record(A_MEDIA_METHOD_RECORD, A_MEDIA_TYPE_PROMPT, Bstr(u"r.wav").Get(), nullptr), E_INVALIDARG);
  // Recording a voice file sends 1010 with 1, 0, the "#" given and the name.
  EXPECT_EQ(control_->Record(A_MEDIA_METHOD_RECORD, A_MEDIA_TYPE_VOICEFILE, Bstr(u"r.wav").Get(), Bstr(u"#").Get()),
            S_OK);
  EXPECT_EQ(Shape(Next(1010)), "i1 i0 t# tr.wav");
  EXPECT_EQ(control_->Pickup(A_PICKUP_TYPE_WGQUEUE, 9, Bstr(u"Sales").Get()), S_OK);
  EXPECT_EQ(Shape(Next(1077)), "i2 i9 tSales");
  // A null account code is refused; "77" is sent as the only parameter of 1146.
  EXPECT_EQ(control_->SetAccountCode(nullptr), E_INVALIDARG);
  EXPECT_EQ(control_->SetAccountCode(Bstr(u"77").Get()), S_OK);
  EXPECT_EQ(Shape(Next(1146)), "t77");
}

TEST_F(CallControlTest, ConferenceByHookFlashRestoresTheFilterOnEveryWayOut) {
  LogOn();
  // A known filter value lets the test check that every conference path puts it back.
  ASSERT_EQ(session_->put_EventFilter1(0x1234), S_OK);
  // The timeout must lie from 1 to 600: 0, 601 and -5 are refused.
  for (LONG bad : {0, 601, -5}) EXPECT_EQ(control_->ConferenceEx(Bstr(u"102").Get(), bad), E_INVALIDARG) << bad;
  EXPECT_EQ(control_->Conference(Bstr(u"102").Get()), kNoCall);
  CallIn(101, A_LINE_STATE_RING);
  EXPECT_EQ(control_->Conference(Bstr(u"102").Get()), kBadState) << "ringing, not connected";
  ASSERT_TRUE(pbx_.SendStateChange(100, A_LINE_STATE_CONNECTED, 101, "101"));
  ASSERT_TRUE(WaitOwnState(A_LINE_STATE_CONNECTED));

  // The keys sent since command `from`; they go out without waiting for an answer, so the last
  // `n` are given time to arrive.
  auto keyedSince = [&](size_t from, size_t n) {
    std::vector<std::string> keyed;
    // Rebuilds the list of 1012 shapes from `from` every 10 ms, up to 300 times, until `n` are
    // found; if fewer arrive it returns what it has.
    for (int i = 0; i < 300 && keyed.size() < n; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      keyed.clear();
      const std::vector<SimRecord> all = server_.Commands();
      for (size_t k = from; k < all.size(); ++k)
        if (all[k].code == 1012) keyed.push_back(Shape(all[k]));
    }
    return keyed;
  };

  // No dial tone after the flash: the flash is undone and the filter comes back.
  size_t from = server_.Commands().size();
  // Nothing answers the flash, so after 600 ms without dial tone the member fails; the second "F"
  // undoes the first, and no other command is sent.
  EXPECT_EQ(control_->ConferenceEx(Bstr(u"102").Get(), 600), E_FAIL);
  EXPECT_EQ(keyedSince(from, 2), (std::vector<std::string>{"tF", "tF"}));
  EXPECT_EQ(CodesSince(from), (std::vector<int32_t>{1012, 1012}));
  LONG filter = 0;
  session_->get_EventFilter1(&filter);
  EXPECT_EQ(filter, 0x1234);

  // The PBX gives dial tone after the flash and joins after the number: the "#" ends it.
  CallControlTiming patient = CurrentCallControlTiming();
  patient.softOffHookMs = 15000;
  SetCallControlTiming(&patient);
  std::atomic<bool> stop{false};
  std::thread pbx([&] {
    // `seen` keeps each command handled once: "F" gets a soft-off-hook state and "102" a
    // waiting-for-on-hook state, after which the member keys "#".
    size_t seen = 0;
    while (!stop.load()) {
      const std::vector<SimRecord> all = server_.Commands();
      for (; seen < all.size(); ++seen) {
        if (all[seen].code != 1012) continue;
        const std::string keys = all[seen].params.at(0).AsText();
        if (keys == "F") pbx_.SendStateChange(100, A_LINE_STATE_SOFTOFFHOOK, 0, "");
        if (keys == "102") pbx_.SendStateChange(100, A_LINE_STATE_XFER_WAITFORONHOOK, 0, "");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  from = server_.Commands().size();
  EXPECT_EQ(control_->ConferenceEx(Bstr(u"102").Get(), 30), S_OK);
  EXPECT_EQ(keyedSince(from, 3), (std::vector<std::string>{"tF", "t102", "t#"}));
  session_->get_EventFilter1(&filter);
  EXPECT_EQ(filter, 0x1234);
  // The thread is stopped and joined before the test ends, since it uses server_ and pbx_.
  stop.store(true);
  pbx.join();
}

TEST_F(CallControlTest, TwoConferencesAtOnceLeaveTheFilterAsItWas) {
  LogOn();
  ASSERT_EQ(session_->put_EventFilter1(0x4321), S_OK);
  CallIn(101, A_LINE_STATE_CONNECTED);
  ComPtr<IDispatch> second;
  // A second call-control object from the same session runs a conference at the same time as the
  // first.
  ASSERT_EQ(session_->GetServiceObj(A_SERVICE_CALLCONTROL, second.GetAddressOf()), S_OK);
  ComPtr<IACallControl> other;
  ASSERT_EQ(second->QueryInterface(IID_IACallControl, other.PutVoid()), S_OK);
  // Both fail after their 1-second timeout with no dial tone; whichever ends last must not put
  // back a filter value the other had set.
  std::thread a([&] { EXPECT_EQ(control_->ConferenceEx(Bstr(u"102").Get(), 1), E_FAIL); });
  std::thread b([&] { EXPECT_EQ(other->ConferenceEx(Bstr(u"102").Get(), 1), E_FAIL); });
  a.join();
  b.join();
  LONG filter = 0;
  session_->get_EventFilter1(&filter);
  EXPECT_EQ(filter, 0x4321);
}

TEST_F(CallControlTest, SoftphoneMembersWithoutASoftphone) {
  LogOn();
  VARIANT_BOOL v = VARIANT_TRUE;
  // With no softphone, accept, mute and echo settings fail, while the device, TOS and ring setters
  // return S_OK unchecked (TOS 300 included, which the core case refuses); only a null audio
  // device fails.
  EXPECT_EQ(control_->AcceptCantivoCall(VARIANT_TRUE), E_FAIL);
  EXPECT_EQ(control_->SetCantivoMute(VARIANT_TRUE), E_FAIL);
  EXPECT_EQ(control_->SetCantivoES(VARIANT_TRUE, 10), E_FAIL);
  EXPECT_EQ(control_->SetCantivoAudioDevice(Bstr(u"hw:1").Get()), S_OK);
  EXPECT_EQ(control_->SetCantivoAudioDevice(nullptr), E_FAIL);
  EXPECT_EQ(control_->SetCantivoRingDevice(Bstr(u"hw:1").Get()), S_OK);
  EXPECT_EQ(control_->SetCantivoTos(300), S_OK);
  EXPECT_EQ(control_->EnableCantivoRing(VARIANT_TRUE), S_OK);
  // The getters report false rather than failing; only a null out pointer is refused.
  EXPECT_EQ(control_->GetCantivoMute(&v), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  v = VARIANT_TRUE;
  EXPECT_EQ(control_->GetCantivoOnline(&v), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  EXPECT_EQ(control_->GetCantivoOnline(nullptr), E_POINTER);
  EXPECT_EQ(session_->EnableCantivoTrace(VARIANT_TRUE), E_FAIL);
}

TEST_F(CallControlTest, SoftphoneMembersDriveTheCore) {
  LogOnSoftphone();
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT want;
    const char* log;
  } rows[] = {
      {"accept", [&] { return control_->AcceptCantivoCall(VARIANT_TRUE); }, S_OK, "AnswerCall 0\n"},
      {"reject", [&] { return control_->AcceptCantivoCall(VARIANT_FALSE); }, S_OK, "RejectCall 0\n"},
      {"mute", [&] { return control_->SetCantivoMute(VARIANT_TRUE); }, S_OK, "SetConfig 1 01000000\n"},
      {"echo", [&] { return control_->SetCantivoES(VARIANT_TRUE, 20); }, S_OK, "SetConfig 0 01001400\n"},
      {"echo refused", [&] { return control_->SetCantivoES(VARIANT_TRUE, 200); }, E_INVALIDARG, ""},
      {"audio device", [&] { return control_->SetCantivoAudioDevice(Bstr(u"hw:1").Get()); }, S_OK,
       "SetConfig 2 hw:1\n"},
      {"empty ring device", [&] { return control_->SetCantivoRingDevice(Bstr(u"").Get()); }, E_INVALIDARG, ""},
      {"tos 255", [&] { return control_->SetCantivoTos(255); }, S_OK, "SetConfig 5 ff000000\n"},
      {"tos 300", [&] { return control_->SetCantivoTos(300); }, E_INVALIDARG, ""},
      {"tos -1", [&] { return control_->SetCantivoTos(-1); }, E_INVALIDARG, ""},
      {"ring", [&] { return control_->EnableCantivoRing(VARIANT_TRUE); }, S_OK, "RingEP 0 1\n"},
      {"trace", [&] { return session_->EnableCantivoTrace(VARIANT_FALSE); }, S_OK, "SetConfig 4 00000000\n"},
  };
  // Each row checks the member's result and the core's log; the refused rows expect an empty log,
  // so their arguments are checked before the core is called.
  for (const auto& row : rows) {
    EXPECT_EQ(row.call(), row.want) << row.name;
    EXPECT_EQ(TakeCoreLog(), row.log) << row.name;
  }
  SetCoreResult(-1);
  // The core's -1 comes back unchanged as the member's result.
  EXPECT_EQ(control_->SetCantivoRingDevice(Bstr(u"hw:2").Get()), -1) << "the core's refusal comes back";
  TakeCoreLog();

  // The softphone answers first; only when it cannot does the server get CMD_ANSWER.
  CallIn(101, A_LINE_STATE_RING);
  SetCoreResult(0);
  // Answer tries the softphone first: with result 0 the core answers and no 1003 is sent; with -1
  // the server gets 1003 for pad 101.
  const size_t answers = Sent(1003);
  EXPECT_EQ(control_->Answer(), S_OK);
  EXPECT_EQ(TakeCoreLog(), "AnswerCall 0\n");
  EXPECT_EQ(Sent(1003), answers);
  SetCoreResult(-1);
  EXPECT_EQ(control_->Answer(), S_OK);
  EXPECT_EQ(Shape(Next(1003)), "i101");
  SetCoreResult(0);
  TakeCoreLog();

  // Online (the logon's start): Drop goes to the softphone whatever call is named.
  VARIANT_BOOL online = VARIANT_FALSE;
  // The softphone is online from the logon, so Drop goes to the core as DropCall 0 even with a
  // null call, and the server gets no 1004.
  EXPECT_EQ(control_->GetCantivoOnline(&online), S_OK);
  EXPECT_EQ(online, VARIANT_TRUE);
  const size_t drops = Sent(1004);
  EXPECT_EQ(control_->Drop(nullptr), S_OK);
  EXPECT_EQ(TakeCoreLog(), "DropCall 0\n");
  EXPECT_EQ(Sent(1004), drops);
  // The release resets the core's mute setting and takes the softphone offline, so the next Drop
  // takes the server's path, which refuses the null call with E_POINTER.
  CoreNotify(0, 5, 0);  // released
  EXPECT_EQ(TakeCoreLog(), "SetConfig 1 00000000\n");
  EXPECT_EQ(control_->GetCantivoOnline(&online), S_OK);
  EXPECT_EQ(online, VARIANT_FALSE);
  EXPECT_EQ(control_->Drop(nullptr), E_POINTER) << "offline: the server's drop";
}

// The ringing softphone reaches the session's clients as line state 38 of the own line, unless
// an armed answer takes the call; after Dispose the core is gone and late news reaches nobody.
TEST_F(CallControlTest, RingingSoftphoneIsALineStateUnlessAnAnswerIsArmed) {
  LogOnSoftphone();
  // The sink is attached through the session's connection point so line-state events can be
  // checked.
  vxtest::LineStateSink sink;
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(session_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IAEventNotification2, point.GetAddressOf()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

  CoreNotify(0, 5, 0);  // released: the first arm below is taken
  TakeCoreLog();
  // Generation 2600 lets MakeCall be sent, which arms the softphone's answer.
  s_->ServerVersion()->generation = kGeneration2600;
  EXPECT_EQ(control_->MakeCall(Bstr(u"555").Get(), A_CALL_TYPE_PSTN, nullptr), S_OK);
  // The armed answer takes this alerting call 4 at once, and no line state reaches the sink.
  CoreNotify(0, 2, 4);  // alerting: answered at once
  EXPECT_EQ(TakeCoreLog(), "AnswerCall 4\n");
  EXPECT_EQ(sink.Heard(), std::vector<std::string>{});
  CoreNotify(0, 2, 5);  // the next one rings
  EXPECT_EQ(TakeCoreLog(), "");
  EXPECT_EQ(sink.Heard(), std::vector<std::string>{"100 38>38"});
  // The sink is detached before the session is disposed.
  point->Unadvise(cookie);

  control_.Reset();
  // Dispose uninitializes the core and clears the current extension; a later core event must not
  // create a new one.
  ASSERT_EQ(session_->Dispose(), S_OK);
  EXPECT_EQ(TakeCoreLog(), "Uninitialize\n");
  EXPECT_EQ(CCantivoExtension::Current(), nullptr);
  CoreNotify(0, 2, 6);
  EXPECT_EQ(CCantivoExtension::Current(), nullptr) << "late news loads nothing";
  EXPECT_EQ(TakeCoreLog(), "");
}

}  // namespace
