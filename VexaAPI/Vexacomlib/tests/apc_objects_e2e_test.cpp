// The port-control object against the simulated PBX: attaching to a call the server reported,
// the command each method sends for it, the argument rules that send nothing, two objects with
// commands in flight at once, the call's data through the call-property object, the event objects
// at the client's sink and the object driven by name.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "objects/apc_objects.h"
#include "service_fixture.h"

namespace {

using namespace vexacom;
using linksim::SimCall;
using linksim::SimLine;
using linksim::SimParam;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComPtr;
using vxtest::Hr;
namespace ev = linksim::events;

// Drives the port-control object end to end against the simulated PBX. The fixture logs on with
// one trunk line and one extension, takes the object from the session's service, and presents a
// call whose handle and session id the tests then attach to. Each test calls the object's methods
// and reads back what the server recorded, matching integers and texts by membership in the sent
// record rather than by position. ApcCommands counts the port-control codes the server has seen,
// which lets a test show that rejected calls sent nothing. SeeRecording can replace CallRecord's
// recording steps and only captures its arguments in a global; TearDown clears it.
constexpr int32_t kHandle = 600;
constexpr int32_t kSid = 7001;
constexpr int32_t kTrunkPad = 300;
constexpr int32_t kExtPad = 101;

// Collects, in record order, the parameters of type 1 read as integers; Texts does the same for
// type 2 read as text.
std::vector<int32_t> Ints(const SimRecord& r) {
  std::vector<int32_t> out;
  for (const SimParam& p : r.params)
    if (p.type == 1) out.push_back(p.AsInt());
  return out;
}
std::vector<std::string> Texts(const SimRecord& r) {
  std::vector<std::string> out;
  for (const SimParam& p : r.params)
    if (p.type == 2) out.push_back(p.AsText());
  return out;
}
template <class T>
bool Has(const std::vector<T>& v, const T& x) {
  for (const T& e : v)
    if (e == x) return true;
  return false;
}

// What a recording start would have done, as call control's recording steps are handed it.
struct RecordingSeen {
  // The fields start at 0, -1, empty and false, so a test can tell which values SeeRecording
  // actually wrote.
  int32_t pad = 0, action = -1, type = -1, rate = -1;
  std::string file;
  bool append = false;
} recordingSeen;
// Replaces call control's recording steps: it stores its arguments and returns S_OK without
// sending anything to the server.
HRESULT SeeRecording(CASession&, int32_t pad, int32_t action, int32_t type, int32_t rate, const std::string& file,
                     bool append) {
  recordingSeen = {pad, action, type, rate, file, append};
  return S_OK;
}

class ApcE2E : public vxtest::ServiceFixture {
 protected:
  // Objects are installed before logon with the two lines. The extension's port text is what
  // get_Port later reads for a call whose handle is that line's pad.
  void SetUp() override {
    InstallApcObjects();
    SimLine trunk;
    trunk.pad = kTrunkPad;
    trunk.type = ::A_LINE_TRUNK;
    trunk.number = "TRK300";
    SimLine ext;
    ext.pad = kExtPad;
    ext.number = "101";
    ext.port = "P-101";
    LogOn({trunk, ext});
    apc_ = Service<IAAPC>(A_SERVICE_APC);
    ASSERT_TRUE(apc_);
    CallPresent(kHandle, kSid, "5550142");
  }
  void TearDown() override {
    // The recording steps are cleared and the object released before the base teardown runs.
    SetCallRecordSteps(nullptr);
    apc_.Reset();
    ServiceFixture::TearDown();
  }
  void CallPresent(int32_t handle, int32_t sid, const std::string& number) {
    SimCall call;
    call.sessionId = sid;
    call.callerNumber = number;
    call.aniNumber = "5550142";
    // Event 5021 on the session's own pad presents the call with its handle, caller number and a
    // fixed ANI number, which CallPropertiesReadAndWriteTheCallsData reads back.
    SendAndSettle(5021, kOwnPad, ev::ApcCallPresent(handle, call));
  }
  // The next command of this code (the server records a command once it has answered it).
  SimRecord Next(int32_t code) {
    SimRecord r;
    // If the command is not recorded within 5000 ms, the test is marked failed and an empty record
    // is still returned.
    EXPECT_TRUE(server_.WaitForCommand(code, 5000, &r)) << code;
    return r;
  }
  // The port-control commands the server has recorded.
  size_t ApcCommands() {
    size_t n = 0;
    // Codes 1049 to 1067, 1094 to 1096, 1136 to 1138, 1145, 1020 and 1090 are the ones the
    // port-control methods in these tests send.
    for (const SimRecord& r : server_.Commands())
      n += (r.code >= 1049 && r.code <= 1067) || (r.code >= 1094 && r.code <= 1096) ||
           (r.code >= 1136 && r.code <= 1138) || r.code == 1145 || r.code == 1020 || r.code == 1090;
    return n;
  }
  ComPtr<IAAPC> apc_;
};

TEST_F(ApcE2E, EachMethodSendsItsCommandForTheAttachedCall) {
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  BSTR number = nullptr;
  ASSERT_EQ(apc_->get_CallNumber(&number), S_OK);
  EXPECT_EQ(Bstr::Adopt(number).Utf8(), "5550142");
  // Each row names a method call, the command code it must send, and integers and texts that must
  // appear somewhere in that record. For example, PlayVoice with an empty cut-off sends the text
  // ALL, and a lower-case cut-off is sent upper-cased, so 1#*a becomes 1#*A. TransferTo's 204
  // shows up both as an integer and as text.
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    int32_t code;
    std::vector<int32_t> ints;         // among the ints sent
    std::vector<std::string> texts;    // among the texts sent
  } rows[] = {
      {"DropCall", [&] { return apc_->DropCall(); }, 1051, {kSid, kHandle}, {}},
      {"PlayDTMFTone", [&] { return apc_->PlayDTMFTone(Bstr(u"12#").Get()); }, 1057, {kSid, kHandle}, {"12#"}},
      {"TransferTo", [&] { return apc_->TransferTo(A_APC_TRANSFER_TYPE(2), Bstr(u"204").Get(), Bstr(u"204").Get(), 30); },
       1052, {kSid, kHandle, 2, 204, 30}, {"204"}},
      {"TransferToWG", [&] { return apc_->TransferToWG(Bstr(u"8001").Get(), 3, 45); }, 1052,
       {kSid, kHandle, 1, 8001, 45, 3}, {"8001"}},
      {"PlayVoice empty cut-off", [&] { return apc_->PlayVoice(Bstr(u"").Get(), Bstr(u"hello.vox").Get(), 9); }, 1053,
       {kSid, kHandle, 9}, {"ALL", "hello.vox"}},
      {"PlayVoice lower-case cut-off", [&] { return apc_->PlayVoice(Bstr(u"1#*a").Get(), Bstr(u"x.vox").Get(), 1); },
       1053, {kHandle}, {"1#*A"}},
      {"PlayVoiceEx", [&] { return apc_->PlayVoiceEx(Bstr(u"abc").Get(), Bstr(u"y.vox").Get(), 2, 4000); }, 1145,
       {kSid, kHandle, 2, 4000}, {"ABC", "y.vox"}},
      {"RecordVoice", [&] { return apc_->RecordVoice(Bstr(u"#").Get(), Bstr(u"rec\\").Get(), 3, A_APC_RECORD_MODE(1)); },
       1055, {kSid, kHandle, 3, 1}, {"#", "rec\\"}},
      {"StopPlayVoice", [&] { return apc_->StopPlayVoice(A_APC_STOP_PLAY_TYPE(1)); }, 1054, {kSid, kHandle}, {}},
      {"StopRecordVoice", [&] { return apc_->StopRecordVoice(A_APC_STOP_RECORD_TYPE(1)); }, 1056, {kSid, kHandle}, {}},
      {"SwitchMusic", [&] { return apc_->SwitchMusic(A_APC_SWITCHMUSIC_MODE(1)); }, 1058, {kSid, kHandle}, {}},
      {"ConnectTo", [&] { return apc_->ConnectTo(601); }, 1061, {kSid, kHandle, 601}, {}},
      {"PlayFiles", [&] { return apc_->PlayFiles(Bstr(u"").Get(), Bstr(u"/v").Get(), Bstr(u"a.vox|b.vox").Get(), 5); },
       1063, {kSid, kHandle, 5}, {"ALL", "/v", "a.vox|b.vox"}},
      {"PlayFiles 3000 characters",
       [&] { return apc_->PlayFiles(Bstr(u"").Get(), Bstr(u"").Get(), Bstr::FromUtf8(std::string(3000, 'f')).Get(), 5); },
       1063, {kHandle}, {std::string(3000, 'f')}},
      {"AnswerCall", [&] { return apc_->AnswerCall(602); }, 1065, {602}, {}},
      {"RejectCall 17", [&] { return apc_->RejectCall(5, A_REJECT_CAUSE(17)); }, 1066, {5, 17}, {}},
      {"PassCall", [&] { return apc_->PassCall(603); }, 1067, {603}, {}},
      {"CallRejectSet", [&] { return apc_->CallRejectSet(20, VARIANT_TRUE); }, 1064, {VARIANT_TRUE, 20}, {}},
      {"ConnectBridge", [&] { return apc_->ConnectBridge(12, A_APC_CONNX_TYPE(1), VARIANT_TRUE); }, 1095,
       {kHandle, 12}, {}},
      {"DisconnectBridge", [&] { return apc_->DisconnectBridge(12); }, 1096, {kSid, kHandle, 12}, {}},
      {"PlayTone", [&] { return apc_->PlayTone(A_APC_TONE_TYPE(2), 3); }, 1094, {kSid, kHandle, 3}, {}},
      {"SendFax", [&] { return apc_->SendFax(Bstr(u"f.tif").Get(), Bstr(u"L").Get(), Bstr(u"").Get(), 0); }, 1136,
       {kSid, kHandle, 0}, {"f.tif", "L"}},
      {"ReceiveFax", [&] { return apc_->ReceiveFax(Bstr(u"in.tif").Get(), 4); }, 1137, {kSid, kHandle, 4}, {"in.tif"}},
      {"CancelFax", [&] { return apc_->CancelFax(0); }, 1138, {kSid, kHandle, 0}, {}},
      {"PushURL 128 characters", [&] { return apc_->PushURL(Bstr::FromUtf8(std::string(128, 'u')).Get()); }, 1020,
       {kHandle}, {std::string(128, 'u')}},
  };
  // Rows run in order on the one attached call. Each row waits for its own command before the next
  // starts, so a missing command fails that row under its name.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.call(), S_OK);
    const SimRecord sent = Next(row.code);
    for (int32_t i : row.ints) EXPECT_TRUE(Has(Ints(sent), i)) << i;
    for (const std::string& t : row.texts) EXPECT_TRUE(Has(Texts(sent), t)) << t;
  }
  LONG other = 0;
  // SnatchLine reports another line, which the simulator gives as the pad plus 1000, so 101 gives
  // 1101.
  ASSERT_EQ(apc_->SnatchLine(kExtPad, &other), S_OK);
  EXPECT_EQ(other, kExtPad + 1000);
}

TEST_F(ApcE2E, ArgumentRulesSendNothing) {
  // Detached first.
  EXPECT_EQ(apc_->PushURL(Bstr(u"http://x").Get()), Hr(0x8004A00E));
  EXPECT_EQ(apc_->DropCall(), Hr(0x8004A00E));
  // Attach refuses handle 0 with a code of its own, while an unknown handle such as 999 gets the
  // same code as a detached object.
  EXPECT_EQ(apc_->Attach(0), Hr(0x8004ACBF));
  EXPECT_EQ(apc_->Attach(999), Hr(0x8004A00E));
  LONG handle = 0;
  EXPECT_EQ(apc_->get_CallHandle(&handle), Hr(0x8004A00E));
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  LONG* none = nullptr;
  // Each row's limit sits just past what EachMethodSendsItsCommandForTheAttachedCall accepts: 3001
  // against 3000 file characters, 129 against 128 URL characters, reject cause 18 against 17. The
  // S_OK rows are accepted but send no command either.
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT want;
  } rows[] = {
      {"PlayVoice file ending in a backslash", [&] { return apc_->PlayVoice(Bstr(u"").Get(), Bstr(u"dir\\").Get(), 1); },
       E_INVALIDARG},
      {"PlayVoice no cut-off", [&] { return apc_->PlayVoice(nullptr, Bstr(u"a.vox").Get(), 1); }, E_INVALIDARG},
      {"PlayVoice empty file", [&] { return apc_->PlayVoice(Bstr(u"").Get(), Bstr(u"").Get(), 1); }, E_INVALIDARG},
      {"PlayVoiceEx no file", [&] { return apc_->PlayVoiceEx(Bstr(u"").Get(), nullptr, 1, 0); }, E_INVALIDARG},
      {"RecordVoice empty file", [&] { return apc_->RecordVoice(Bstr(u"").Get(), Bstr(u"").Get(), 1, A_APC_RECORD_MODE(0)); },
       E_INVALIDARG},
      {"PlayDTMFTone empty", [&] { return apc_->PlayDTMFTone(Bstr(u"").Get()); }, E_INVALIDARG},
      {"PlayFiles 3001 characters",
       [&] { return apc_->PlayFiles(Bstr(u"").Get(), Bstr(u"").Get(), Bstr::FromUtf8(std::string(3001, 'f')).Get(), 1); },
       E_INVALIDARG},
      {"PlayFiles empty list", [&] { return apc_->PlayFiles(Bstr(u"").Get(), Bstr(u"").Get(), Bstr(u"").Get(), 1); },
       E_INVALIDARG},
      {"PlayFiles no path", [&] { return apc_->PlayFiles(Bstr(u"").Get(), nullptr, Bstr(u"a").Get(), 1); }, E_INVALIDARG},
      {"RejectCall 18", [&] { return apc_->RejectCall(5, A_REJECT_CAUSE(18)); }, E_INVALIDARG},
      {"RejectCall handle 0", [&] { return apc_->RejectCall(0, A_REJECT_CAUSE(17)); }, E_INVALIDARG},
      {"AnswerCall -1", [&] { return apc_->AnswerCall(-1); }, E_INVALIDARG},
      {"PassCall 0", [&] { return apc_->PassCall(0); }, E_INVALIDARG},
      {"ConnectTo 0", [&] { return apc_->ConnectTo(0); }, Hr(0x8004A00E)},
      {"TransferToWG without a workgroup", [&] { return apc_->TransferToWG(nullptr, 0, 0); }, E_FAIL},
      {"CallRejectSet 0", [&] { return apc_->CallRejectSet(0, VARIANT_TRUE); }, E_FAIL},
      {"SendFax negative tag", [&] { return apc_->SendFax(Bstr(u"f").Get(), Bstr(u"").Get(), Bstr(u"").Get(), -1); },
       E_INVALIDARG},
      {"SendFax no local id", [&] { return apc_->SendFax(Bstr(u"f").Get(), nullptr, Bstr(u"").Get(), 0); }, E_INVALIDARG},
      {"ReceiveFax file ending in a backslash", [&] { return apc_->ReceiveFax(Bstr(u"a\\").Get(), 0); }, E_INVALIDARG},
      {"CancelFax -1", [&] { return apc_->CancelFax(-1); }, E_INVALIDARG},
      {"PushURL 129 characters", [&] { return apc_->PushURL(Bstr::FromUtf8(std::string(129, 'u')).Get()); },
       E_INVALIDARG},
      {"SnatchLine without out value", [&] { return apc_->SnatchLine(kExtPad, none); }, E_POINTER},
      {"MakeCall empty destination", [&] { return apc_->MakeCall(Bstr(u"").Get(), nullptr); }, S_OK},
      {"MakeCallEx no destination", [&] { return apc_->MakeCallEx(nullptr, nullptr, VARIANT_TRUE, nullptr); }, S_OK},
      {"RingExtension no destination", [&] { return apc_->RingExtension(A_APC_RING_TYPE(0), nullptr); }, S_OK},
      {"MakeCallByTrk on an extension's pad",
       [&] { return apc_->MakeCallByTrk(Bstr(u"555").Get(), nullptr, VARIANT_FALSE, nullptr, kExtPad); }, E_INVALIDARG},
      {"MakeCallByTrk on no line", [&] { return apc_->MakeCallByTrk(Bstr(u"555").Get(), nullptr, VARIANT_FALSE, nullptr, 999); },
       E_INVALIDARG},
      {"CallRecord on an unknown number",
       [&] { return apc_->CallRecord(A_RECORDVOICE_ACTION(0), A_RECORDVOICE_DESTTYPE(1), A_RECORDVOICE_RATE(32),
                                     Bstr(u"r.wav").Get(), Bstr(u"777").Get(), VARIANT_FALSE); },
       Hr(0x8004ACBB)},
      {"CallRecord without a number",
       [&] { return apc_->CallRecord(A_RECORDVOICE_ACTION(0), A_RECORDVOICE_DESTTYPE(1), A_RECORDVOICE_RATE(32),
                                     Bstr(u"r.wav").Get(), nullptr, VARIANT_FALSE); },
       Hr(0x8004ACBB)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.call(), row.want) << row.name;
  // One command behind them all: it is the only one.
  ASSERT_EQ(apc_->DropCall(), S_OK);
  // The test waits for DropCall's command before counting, so the count includes it; a count of
  // one then shows that no row above sent anything.
  Next(1051);
  EXPECT_EQ(ApcCommands(), 1u);
  // Still attached to the same call.
  ASSERT_EQ(apc_->get_CallHandle(&handle), S_OK);
  EXPECT_EQ(handle, kHandle);
  // The 129-character URL carries its error text.
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(apc_->PushURL(Bstr::FromUtf8(std::string(129, 'u')).Get()), E_INVALIDARG);
  // The failing PushURL leaves its error on the thread, and GetErrorInfo takes it from there.
  ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(info->GetDescription(&text), S_OK);
  EXPECT_NE(Bstr::Adopt(text).Utf8().find("Invalid state for performing the operation"), std::string::npos);
}

TEST_F(ApcE2E, PlacingCallsSetsTheHandleOnlyOnSuccess) {
  ASSERT_EQ(apc_->MakeCallEx(Bstr(u"5551000").Get(), Bstr(u"77").Get(), VARIANT_TRUE, Bstr(u"120").Get()), S_OK);
  LONG handle = 0;
  ASSERT_EQ(apc_->get_CallHandle(&handle), S_OK);
  const LONG first = handle;
  // The new handle comes from the server's answer to the call command; the simulator gives a value
  // of at least 500.
  EXPECT_GE(first, 500);
  SimRecord made;
  ASSERT_TRUE(server_.WaitForCommand(1050, 1000, &made));
  EXPECT_TRUE(Has(Texts(made), std::string("5551000")));
  EXPECT_TRUE(Has(Ints(made), 1));  // tone detection
  // The server answers the next 1049 with result 3005. The method returns 0x8004A100 plus that
  // result and keeps the earlier handle.
  pbx_.SetResult(1049, 3005);
  EXPECT_EQ(apc_->RingExtension(A_APC_RING_TYPE(1), Bstr(u"101").Get()), Hr(0x8004A100 + 3005));
  ASSERT_EQ(apc_->get_CallHandle(&handle), S_OK);
  EXPECT_EQ(handle, first);
  // Placing a call through a trunk sets the handle to that trunk's pad, 300.
  ASSERT_EQ(apc_->MakeCallByTrk(Bstr(u"5552000").Get(), nullptr, VARIANT_FALSE, nullptr, kTrunkPad), S_OK);
  ASSERT_EQ(apc_->get_CallHandle(&handle), S_OK);
  EXPECT_EQ(handle, kTrunkPad);
  BSTR port = nullptr;
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  ASSERT_EQ(apc_->get_Port(&port), S_OK);
  // The call at handle 600 matches no line, so its port reads null; a call whose handle is the
  // extension's pad reads that line's port text.
  EXPECT_EQ(port, nullptr);
  CallPresent(kExtPad, 7002, "101");
  ASSERT_EQ(apc_->Attach(kExtPad), S_OK);
  ASSERT_EQ(apc_->get_Port(&port), S_OK);
  EXPECT_EQ(Bstr::Adopt(port).Utf8(), "P-101");
}

TEST_F(ApcE2E, CallRecordHandsTheLineAndRateToCallControlsRecording) {
  // Call control's recording: the trunk is recorded at rate 64 whatever the caller asked.
  ASSERT_EQ(apc_->CallRecord(A_RECORDVOICE_ACTION(0), A_RECORDVOICE_DESTTYPE(1), A_RECORDVOICE_RATE(32),
                             Bstr(u"r.wav").Get(), Bstr(u"TRK300").Get(), VARIANT_TRUE),
            S_OK);
  // With the default recording steps, the start goes out as command 1090. Parameter 1 is the pad,
  // and parameter 2 is a 137-byte block with the rate at offset 0, the file name from offset 8 and
  // the append flag in the last byte.
  const SimRecord start = Next(1090);
  ASSERT_GE(start.params.size(), 3u);
  EXPECT_EQ(start.params[1].AsInt(), kTrunkPad);
  const std::vector<uint8_t>& block = start.params[2].data;
  ASSERT_EQ(block.size(), 137u);
  int32_t rate = 0;
  std::memcpy(&rate, block.data(), 4);
  EXPECT_EQ(rate, 64);
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 8), "r.wav");
  EXPECT_EQ(block[136], 1);
  // From here the recording steps only capture their arguments, so the same call shows what call
  // control was handed.
  SetCallRecordSteps(&SeeRecording);
  ASSERT_EQ(apc_->CallRecord(A_RECORDVOICE_ACTION(0), A_RECORDVOICE_DESTTYPE(1), A_RECORDVOICE_RATE(32),
                             Bstr(u"r.wav").Get(), Bstr(u"TRK300").Get(), VARIANT_TRUE),
            S_OK);
  EXPECT_EQ(recordingSeen.pad, kTrunkPad);
  EXPECT_EQ(recordingSeen.rate, 64);
  EXPECT_EQ(recordingSeen.file, "r.wav");
  EXPECT_TRUE(recordingSeen.append);
  // Action 2 on the extension, with no file, keeps the requested rate of 32, whereas the trunk
  // case above replaced it with 64.
  ASSERT_EQ(apc_->CallRecord(A_RECORDVOICE_ACTION(2), A_RECORDVOICE_DESTTYPE(1), A_RECORDVOICE_RATE(32),
                             nullptr, Bstr(u"101").Get(), VARIANT_FALSE),
            S_OK);
  EXPECT_EQ(recordingSeen.pad, kExtPad);
  EXPECT_EQ(recordingSeen.action, 2);
  EXPECT_EQ(recordingSeen.rate, 32);
}

TEST_F(ApcE2E, TwoObjectsHaveTheirCommandsInFlightAtOnce) {
  // A second object from the same service, attached to a second presented call.
  ComPtr<IAAPC> other = Service<IAAPC>(A_SERVICE_APC);
  CallPresent(kHandle + 1, kSid + 1, "5550143");
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  ASSERT_EQ(other->Attach(kHandle + 1), S_OK);
  // The server answers neither until both have come, and then the later one first.
  pbx_.HoldAnswers(1053, 2);
  HRESULT a = E_FAIL, b = E_FAIL;
  // Each thread blocks in its call until the server releases both answers, so both commands are in
  // flight together and each reply must reach its own caller.
  std::thread t1([&] { a = apc_->PlayVoice(Bstr(u"").Get(), Bstr(u"one.vox").Get(), 1); });
  std::thread t2([&] { b = other->PlayVoice(Bstr(u"").Get(), Bstr(u"two.vox").Get(), 2); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, S_OK);
  EXPECT_EQ(b, S_OK);
  // The same hold is applied to MakeCall, whose answers carry the new handles.
  pbx_.HoldAnswers(1050, 2);
  HRESULT c = E_FAIL, d = E_FAIL;
  std::thread t3([&] { c = apc_->MakeCall(Bstr(u"5551").Get(), nullptr); });
  std::thread t4([&] { d = other->MakeCall(Bstr(u"5552").Get(), nullptr); });
  t3.join();
  t4.join();
  ASSERT_EQ(c, S_OK);
  ASSERT_EQ(d, S_OK);
  // Each object got the handle answered to its own command.
  LONG h1 = 0, h2 = 0;
  apc_->get_CallHandle(&h1);
  other->get_CallHandle(&h2);
  EXPECT_NE(h1, h2);
  // The number text in the recorded 1050 command shows which object sent it.
  const bool firstIsApc = Texts(Next(1050))[0] == "5551";
  // Handles are given in the order the commands arrived.
  EXPECT_EQ(firstIsApc ? h1 : h2, std::min(h1, h2));
}

TEST_F(ApcE2E, CallPropertiesReadAndWriteTheCallsData) {
  ComPtr<IAAPCCallPropt> property;
  // Before Attach, asking for the property object is refused with the detached code.
  EXPECT_EQ(apc_->get_CallProperty(property.GetAddressOf()), Hr(0x8004A00E));
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  ASSERT_EQ(apc_->get_CallProperty(property.GetAddressOf()), S_OK);
  // The simulator answers every data read with this one text, so each kind is checked in the
  // command sent rather than in the text read.
  pbx_.SetApcData("Acct=42");
  const struct {
    HRESULT (IAAPCCallPropt::*get)(BSTR*);
    int32_t kind;
  } reads[] = {{&IAAPCCallPropt::get_RawIVRData, 0}, {&IAAPCCallPropt::get_FormData, 1},
               {&IAAPCCallPropt::get_UserData, 2},   {&IAAPCCallPropt::get_URL, 3},
               {&IAAPCCallPropt::get_urlHistory, 4}, {&IAAPCCallPropt::get_AAHistoryData, 5}};
  // Each getter sends 1059 with its kind, 0 to 5 in the table's order, together with the call's
  // handle and session id.
  for (const auto& r : reads) {
    BSTR text = nullptr;
    ASSERT_EQ((property.Get()->*r.get)(&text), S_OK) << r.kind;
    EXPECT_EQ(Bstr::Adopt(text).Utf8(), "Acct=42");
    const std::vector<int32_t> ints = Ints(Next(1059));
    EXPECT_TRUE(Has(ints, r.kind) && Has(ints, kHandle) && Has(ints, kSid)) << r.kind;
  }
  ASSERT_EQ(property->put_UserData(Bstr(u"vip").Get()), S_OK);
  ASSERT_EQ(property->put_RawIVRData(Bstr(u"A=1").Get()), S_OK);
  ASSERT_EQ(property->put_SKLR(0x141), S_OK);  // the low byte: "A"
  ASSERT_EQ(property->put_SKLR(0x100), S_OK);  // low byte 0: the empty text
  const struct {
    int32_t kind;
    const char* text;
  } want[] = {{2, "vip"}, {0, "A=1"}, {6, "A"}, {6, ""}};
  // The four writes send 1060 in call order with kinds 2, 0, 6 and 6. When a record has no text
  // parameter, it is compared as the empty string.
  for (size_t i = 0; i < 4; ++i) {
    const SimRecord set = Next(1060);
    EXPECT_TRUE(Has(Ints(set), want[i].kind));
    const std::vector<std::string> texts = Texts(set);
    EXPECT_EQ(texts.empty() ? std::string() : texts[0], want[i].text) << i;
  }
  LONG sid = 0;
  ASSERT_EQ(property->get_SessionID(&sid), S_OK);
  EXPECT_EQ(sid, kSid);
  BSTR ani = nullptr;
  ASSERT_EQ(property->get_ANINum(&ani), S_OK);
  EXPECT_EQ(Bstr::Adopt(ani).Utf8(), "5550142");
  // The call is dropped: its record goes, the properties that read it fail.
  SendAndSettle(5025, kOwnPad, ev::ApcHandle(kHandle));
  EXPECT_EQ(property->get_ANINum(&ani), E_FAIL);
}

TEST_F(ApcE2E, EventObjectsReachTheSink) {
  CallPresent(kHandle + 5, kSid, "1");
  // Event 5022 carries the digit 7 for the call just presented with handle 605.
  SendAndSettle(5022, kOwnPad, ev::ApcDigit(kHandle + 5, '7'));
  ComPtr<IAAPCState> state = sink_.Object<IAAPCState>(A_APC_STATE_CHANGED, 1);
  ASSERT_TRUE(state);
  LONG handle = 0;
  A_APC_STATE s{};
  state->get_CallHandle(&handle);
  state->get_CurState(&s);
  EXPECT_EQ(handle, kHandle + 5);
  EXPECT_EQ(s, 0);
  ComPtr<IAAPCDigit> digit = sink_.Object<IAAPCDigit>(A_APC_DIGIT_EVENT, 0);
  ASSERT_TRUE(digit);
  BSTR text = nullptr;
  ASSERT_EQ(digit->get_Digit(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "7");
}

TEST_F(ApcE2E, QueryInterfaceAndBindingByName) {
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  ComPtr<IAAPCCallPropt> property;
  ASSERT_EQ(apc_->get_CallProperty(property.GetAddressOf()), S_OK);
  // Each object is checked to answer for its own interface and for IADDR.
  vxtest::ExpectComObject(apc_.Get(), IID_IAAPC, IID_IADDR);
  vxtest::ExpectComObject(property.Get(), IID_IAAPCCallPropt, IID_IADDR);

  ComPtr<IDispatch> script;
  ASSERT_EQ(apc_->QueryInterface(IID_IDispatch, script.PutVoid()), S_OK);
  platform::com::Variant digits(u"42#");
  // One positional argument and no named ones, which is how a script would pass the digits.
  DISPPARAMS call{digits.Ptr(), nullptr, 1, 0};
  ASSERT_EQ(script->Invoke(vxtest::DispId(script.Get(), u"PlayDTMFTone"), IID_NULL, 0, DISPATCH_METHOD, &call, nullptr, nullptr,
                           nullptr),
            S_OK);
  EXPECT_TRUE(Has(Texts(Next(1057)), std::string("42#")));
  platform::com::Variant result;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // A property is read by name through DISPATCH_PROPERTYGET with no arguments, and the handle
  // comes back in the VARIANT's long field.
  ASSERT_EQ(script->Invoke(vxtest::DispId(script.Get(), u"CallHandle"), IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.Out(),
                           nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.Get().lVal, kHandle);
  ComPtr<IDispatch> propertyScript;
  ASSERT_EQ(property->QueryInterface(IID_IDispatch, propertyScript.PutVoid()), S_OK);
  ASSERT_EQ(propertyScript->Invoke(vxtest::DispId(propertyScript.Get(), u"SessionID"), IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                                   result.Out(), nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.Get().lVal, kSid);
}

}  // namespace
