// The line's state machine, driven one pass at a time on the test thread through fake calls.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "NetUtil.h"
#include "SipLine.h"
#include "SipParser.h"
#include "SipSdp.h"
#include "sip_test_host.h"
#include "softphone_fakes.h"
#include "temp_registry.h"
#include "virtual_time.h"

namespace {

using sptest::FakeCall;
using sptest::FakeLineHost;
using sptest::OpLog;
using Ops = std::vector<std::string>;
using Words = std::vector<int32_t>;

// What an event of a row carries.
enum class Carry { kNone, kOffer, kCurrent };

CLineEvt* MakeEvent(int32_t code, CSipCall* call, const char* digits = nullptr, bool local = true) {
  if (code == EV_DIGITS) {
    auto* d = new CLineDigitEvt();
    d->SetDigits(digits);
    d->bLocal = local ? 1 : 0;
    d->pCall = call;
    return d;
  }
  auto* e = code == EV_CALL_MODIFYED ? new CLineCallModifiedEvt() : new CLineEvt(code);
  e->pCall = call;
  return e;
}

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSipCallHost(&host_);
    CSipLine::SetRtpPortCounter(CSipLine::kFirstRtpPort);
  }
  void TearDown() override { SetSipCallHost(nullptr); }

  // Puts the line in `state` with the entry actions done, the current call set when asked.
  void Enter(int32_t state, bool withCall) {
    if (withCall) Adopt();
    line.ForceState(state, true);
  }
  // Makes `current` the line's call, as an offer taken in ST_IDLE does.
  void Adopt() {
    line.ForceState(CSipLine::ST_IDLE, true);
    line.PostEvent(MakeEvent(EV_CALL_PRESENT, &current));
    line.Step();
    log.Take();
    lineHost.Words();
  }

  vxtest::TempRegistry registry_;
  sptest::TempDataRoot dataRoot_;
  FakeHost host_;
  OpLog log;
  FakeLineHost lineHost;
  FakeCall current{log, "cur"};
  FakeCall offer{log, "offer"};
  CSipLine line{0, lineHost};
};

struct Row {
  const char* name;
  int32_t state;
  bool withCall;
  int32_t code;
  Carry carry;
  const char* digits;  // EV_DIGITS only
  bool local;
  Ops ops;
  Words words;
  int32_t next;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class LineTable : public LineTest, public ::testing::WithParamInterface<Row> {};

TEST_P(LineTable, EventGivesOperationsNotificationsAndNextState) {
  const Row& r = GetParam();
  Enter(r.state, r.withCall);
  CSipCall* carried = r.carry == Carry::kOffer     ? static_cast<CSipCall*>(&offer)
                      : r.carry == Carry::kCurrent ? static_cast<CSipCall*>(&current)
                                                   : nullptr;
  FakeCall placed(log, "new");
  lineHost.next = &placed;
  line.PostEvent(MakeEvent(r.code, carried, r.digits, r.local));
  line.Step();
  EXPECT_EQ(log.Take(), r.ops);
  EXPECT_EQ(lineHost.Words(), r.words);
  EXPECT_EQ(CSipLine::StateName(line.GetState()), std::string(CSipLine::StateName(r.next)));
  if (line.GetCurrentCall() == &placed) {
    // The placed call stays the line's: let it go before it does.
    line.ReleaseCall();
  }
}

constexpr int32_t I = CSipLine::ST_IDLE, OH = CSipLine::ST_OFFHOOK, SZ = CSipLine::ST_SEIZE,
                  RB = CSipLine::ST_RINGBACK, CN = CSipLine::ST_CONNECT, EX = CSipLine::ST_EXIT,
                  RG = CSipLine::ST_RINGING;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    States, LineTable,
    ::testing::Values(
        // ST_IDLE
        Row{"IdleOffHook", I, false, EV_OFF_HOOK, Carry::kNone, nullptr, true, {}, {}, OH},
        Row{"IdleOffer", I, false, EV_CALL_PRESENT, Carry::kOffer, nullptr, true,
            {"offer:LockByApp", "offer:Proceeding"}, {1}, RG},
        Row{"IdleTerminate", I, false, EV_CALL_TERMINATE, Carry::kNone, nullptr, true, {}, {}, I},
        Row{"IdleOnHookIsUnknown", I, false, EV_ON_HOOK, Carry::kNone, nullptr, true, {}, {}, I},
        Row{"IdleRegisterNotAdopted", I, false, EV_REGISTER, Carry::kOffer, nullptr, true, {}, {}, I},
        // ST_OFFHOOK
        Row{"OffHookOnHook", OH, false, EV_ON_HOOK, Carry::kNone, nullptr, true, {}, {}, EX},
        Row{"OffHookTerminate", OH, false, EV_CALL_TERMINATE, Carry::kNone, nullptr, true, {}, {}, EX},
        Row{"OffHookOfferBusy", OH, false, EV_CALL_PRESENT, Carry::kOffer, nullptr, true,
            {"offer:RejectCall(17)"}, {}, OH},
        Row{"OffHookDigitsWithoutHash", OH, false, EV_DIGITS, Carry::kNone, "1234", true, {}, {}, EX},
        Row{"OffHookDialHost", OH, false, EV_DIGITS, Carry::kNone, "127.0.0.2#", true,
            {"new:LockByApp", "new:PlaceCall(@127.0.0.2)"}, {3}, SZ},
        Row{"OffHookDialUserAtHost", OH, false, EV_DIGITS, Carry::kNone, "1000@127.0.0.2#", true,
            {"new:LockByApp", "new:PlaceCall(1000@127.0.0.2)"}, {3}, SZ},
        // ST_SEIZE
        Row{"SeizeOnHook", SZ, true, EV_ON_HOOK, Carry::kNone, nullptr, true, {}, {}, EX},
        Row{"SeizeTerminate", SZ, true, EV_CALL_TERMINATE, Carry::kNone, nullptr, true, {}, {}, EX},
        Row{"SeizeDigits", SZ, true, EV_DIGITS, Carry::kNone, "5", true, {}, {}, SZ},
        Row{"SeizeProceeding", SZ, true, EV_PROCEEDING, Carry::kNone, nullptr, true, {}, {}, SZ},
        Row{"SeizeAlerting", SZ, true, EV_ALERTING, Carry::kNone, nullptr, true, {}, {}, RB},
        Row{"SeizeConnect", SZ, true, EV_CONNECT, Carry::kNone, nullptr, true, {}, {}, CN},
        Row{"SeizeOfferBusy", SZ, true, EV_CALL_PRESENT, Carry::kOffer, nullptr, true, {"offer:RejectCall(17)"},
            {}, SZ},
        // ST_RINGBACK
        Row{"RingbackOnHook", RB, true, EV_ON_HOOK, Carry::kNone, nullptr, true, {}, {}, EX},
        Row{"RingbackTerminate", RB, true, EV_CALL_TERMINATE, Carry::kNone, nullptr, true, {}, {}, EX},
        Row{"RingbackDigits", RB, true, EV_DIGITS, Carry::kNone, "5", true, {}, {}, RB},
        Row{"RingbackConnect", RB, true, EV_CONNECT, Carry::kNone, nullptr, true, {}, {}, CN},
        Row{"RingbackAlertingIsUnknown", RB, true, EV_ALERTING, Carry::kNone, nullptr, true, {}, {}, RB},
        Row{"RingbackOfferBusy", RB, true, EV_CALL_PRESENT, Carry::kOffer, nullptr, true,
            {"offer:RejectCall(17)"}, {}, RB},
        // ST_RINGING
        Row{"RingingAnswered", RG, true, EV_OFF_HOOK, Carry::kNone, nullptr, true, {"cur:AnswerCall(4 18 0)"}, {},
            CN},
        Row{"RingingDeclined", RG, true, EV_ON_HOOK, Carry::kNone, nullptr, true,
            {"cur:RejectCall(21)", "cur:UnlockByApp"}, {}, EX},
        Row{"RingingTerminate", RG, true, EV_CALL_TERMINATE, Carry::kNone, nullptr, true, {}, {}, EX},
        Row{"RingingOfferBusy", RG, true, EV_CALL_PRESENT, Carry::kOffer, nullptr, true, {"offer:RejectCall(17)"},
            {}, RG},
        // ST_CONNECT
        Row{"ConnectOnHook", CN, true, EV_ON_HOOK, Carry::kNone, nullptr, true,
            {"cur:ReleaseCall", "cur:StopAudio", "cur:StopRTP", "cur:UnlockByApp"}, {5, 0}, EX},
        Row{"ConnectOfferBusy", CN, true, EV_CALL_PRESENT, Carry::kOffer, nullptr, true, {"offer:RejectCall(17)"},
            {}, CN},
        Row{"ConnectLocalDigits", CN, true, EV_DIGITS, Carry::kNone, "12*", true, {"cur:SendOBDtmf(12*,200)"}, {},
            CN},
        Row{"ConnectLocalM", CN, true, EV_DIGITS, Carry::kNone, "m", true, {"cur:ModifyCall"}, {}, CN},
        Row{"ConnectRemoteDigits", CN, true, EV_DIGITS, Carry::kCurrent, "5", false, {}, {}, CN},
        Row{"ConnectInfo", CN, true, EV_INFO, Carry::kCurrent, nullptr, true, {"cur:RespondInfo(200,Resp=4444)"},
            {}, CN},
        Row{"ConnectTerminate", CN, true, EV_CALL_TERMINATE, Carry::kNone, nullptr, true, {}, {}, EX},
        Row{"ConnectConnect", CN, true, EV_CONNECT, Carry::kNone, nullptr, true, {}, {}, CN},
        Row{"ConnectModifiedWithoutSdp", CN, true, EV_CALL_MODIFYED, Carry::kCurrent, nullptr, true,
            {"cur:ConfirmCall"}, {}, CN}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
// clang-format on

// Entry actions, once per entry: each row posts an event its state ignores, so that the pass
// does not wait.
struct EntryRow {
  const char* name;
  int32_t state;
  bool withCall;
  int32_t alertingRc;
  int32_t quietCode;
  Ops ops;
  Words words;
  int stops;
  int32_t next;
};

void PrintTo(const EntryRow& r, std::ostream* os) { *os << r.name; }

class LineEntry : public LineTest, public ::testing::WithParamInterface<EntryRow> {};

TEST_P(LineEntry, EntryActionsRunOnce) {
  const EntryRow& r = GetParam();
  if (r.withCall) Adopt();
  current.alertingRc = r.alertingRc;
  line.ForceState(r.state, false);
  line.PostEvent(MakeEvent(r.quietCode, nullptr));
  line.Step();
  EXPECT_EQ(log.Take(), r.ops);
  EXPECT_EQ(lineHost.Words(), r.words);
  EXPECT_EQ(lineHost.stops, r.stops);
  EXPECT_EQ(line.GetState(), r.next);
  if (r.next != r.state) return;
  // The next pass in the same state repeats nothing.
  line.PostEvent(MakeEvent(r.quietCode, nullptr));
  line.Step();
  EXPECT_EQ(log.Take(), Ops{});
  EXPECT_EQ(lineHost.Words(), Words{});
  EXPECT_EQ(lineHost.stops, r.stops);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    States, LineEntry,
    ::testing::Values(
        EntryRow{"IdleStopsPlayers", I, false, 0, EV_CALL_TERMINATE, {}, {}, 1, I},
        EntryRow{"RingingAlerts", RG, true, 0, EV_CONNECT, {"cur:Alerting"}, {2}, 0, RG},
        EntryRow{"RingingAlertingFailedSaysNothing", RG, true, -1, EV_CONNECT, {"cur:Alerting"}, {}, 0, RG},
        EntryRow{"ConnectStopsPlayersAndReports", CN, true, 0, EV_CONNECT, {}, {4}, 1, CN},
        EntryRow{"ExitReleases", EX, true, 0, EV_CONNECT,
                 {"cur:ReleaseCall", "cur:StopAudio", "cur:StopRTP", "cur:UnlockByApp"}, {5, 0}, 0, I},
        EntryRow{"ExitWithoutCallReleasesNothing", EX, false, 0, EV_CONNECT, {}, {5, -1}, 0, I}),
    [](const ::testing::TestParamInfo<EntryRow>& info) { return std::string(info.param.name); });
// clang-format on

// The events of another call (the keep-alive registration that failed, a caller the line turned
// away) are not the line's call's: in every state they change nothing and reach no state's table.
// The line's own call's end still ends it.
TEST_F(LineTest, OnlyItsOwnCallsEventsReachTheLine) {
  for (int32_t state : {SZ, RB, RG, CN}) {
    SCOPED_TRACE(CSipLine::StateName(state));
    Enter(state, true);
    for (int32_t code : {EV_CALL_TERMINATE, EV_CONNECT, EV_ALERTING, EV_INFO, EV_CALL_MODIFYED}) {
      line.PostEvent(MakeEvent(code, &offer));
    }
    line.PostEvent(MakeEvent(EV_DIGITS, &offer, "5", false));
    // The pass ends with an event that no state acts on.
    line.PostEvent(MakeEvent(EV_PROCEEDING, nullptr));
    line.Step();
    EXPECT_EQ(line.GetState(), state);
    EXPECT_EQ(log.Take(), Ops{});
    EXPECT_EQ(lineHost.Words(), Words{});
    line.PostEvent(MakeEvent(EV_CALL_TERMINATE, &current));
    line.Step();
    EXPECT_EQ(line.GetState(), EX);
    line.Step();  // the release
    log.Take();
    lineHost.Words();
  }
}

TEST_F(LineTest, DiallingFillsThePacket) {
  line.SetUserName("2001");
  line.SetDisplayName("Desk");
  FakeCall placed(log, "new");
  lineHost.next = &placed;
  line.ForceState(CSipLine::ST_OFFHOOK, true);
  line.PostEvent(MakeEvent(EV_DIGITS, nullptr, "1000@127.0.0.2#"));
  line.Step();
  EXPECT_STREQ(placed.placed.RemoteUser.GetBuffer(), "1000");
  EXPECT_STREQ(placed.placed.RemoteHost.GetBuffer(), "127.0.0.2");
  EXPECT_STREQ(placed.placed.LocalUser.GetBuffer(), "2001");
  EXPECT_STREQ(placed.placed.DisplayName.GetBuffer(), "Desk");
  // Without a bound address: the local address toward the far end, in From and Contact.
  const std::string route = NetGetLocalIpStrFor("127.0.0.2");
  EXPECT_EQ(std::string(placed.placed.LocalDomain.GetBuffer()), route);
  EXPECT_EQ(std::string(placed.placed.Contact.GetBuffer()), "sip:guest@" + route);
  // The INVITE offers the softphone's SDP, and its own codec list.
  CSipSdp sdp;
  placed.GetLocalSdp(&sdp);
  std::vector<int32_t> ids;
  sdp.GetCodecIds(ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 0, 18}));
  EXPECT_EQ(ntohs(sdp.m_RtpPort), 30000);
  std::vector<int32_t> own;
  placed.GetSupportedCodecList(own);
  EXPECT_EQ(own, (std::vector<int32_t>{4, 18, 0}));
  line.ReleaseCall();
}

// Bound to an address, the line names it and the stack's port: the far end's requests in the
// dialog come back where the stack listens.
TEST_F(LineTest, DiallingNamesTheBoundAddressAndPort) {
  lineHost.bound = inet_addr("127.0.0.9");
  lineHost.sipPort = 5070;
  FakeCall placed(log, "new");
  lineHost.next = &placed;
  line.ForceState(CSipLine::ST_OFFHOOK, true);
  line.PostEvent(MakeEvent(EV_DIGITS, nullptr, "1000@127.0.0.2#"));
  line.Step();
  EXPECT_STREQ(placed.placed.LocalDomain.GetBuffer(), "127.0.0.9");
  EXPECT_STREQ(placed.placed.Contact.GetBuffer(), "sip:guest@127.0.0.9:5070");
  line.ReleaseCall();
}

TEST_F(LineTest, AFailedPlacementStillSeizesAndANoCallReleaseReportsMinusOne) {
  FakeCall placed(log, "new");
  placed.placeRc = -1;
  lineHost.next = &placed;
  line.ForceState(CSipLine::ST_OFFHOOK, true);
  line.PostEvent(MakeEvent(EV_DIGITS, nullptr, "127.0.0.2#"));
  line.Step();
  EXPECT_EQ(line.GetState(), CSipLine::ST_SEIZE);
  EXPECT_EQ(lineHost.Words(), Words{});  // no "placed"
  line.ReleaseCall();
  log.Take();
  lineHost.Words();
  // Without a call, a release still reports "released" with -1.
  EXPECT_EQ(line.ReleaseCall(), -1);
  EXPECT_EQ(lineHost.Words(), (Words{5, -1}));
}

// A re-INVITE of the peer is the only road to a media start; one the line cannot take is refused
// and changes nothing.
struct ModifiedRow {
  const char* name;
  const char* addr;
  uint16_t port;
  bool rotate;
  Ops ops;
  uint16_t counterAfter;
  int16_t codec = kSipCodecPcmu;  // -1: no media line could be read
  int32_t direction = kSipSdpDirectionUnstated;
  int32_t answered = kSipSdpDirectionUnstated;  // the direction of the answer
  bool send = true;                              // the media send
  int32_t answeredPort = -1;                     // the port of the answer (-1: not looked at)
};

void PrintTo(const ModifiedRow& r, std::ostream* os) { *os << r.name; }

class LineModified : public LineTest, public ::testing::WithParamInterface<ModifiedRow> {};

TEST_P(LineModified, MediaFollowTheOffer) {
  const ModifiedRow& r = GetParam();
  Enter(CSipLine::ST_CONNECT, true);
  CSipSdp local;
  CSipLine::BuildLocalSdp(&local, "127.0.0.1");
  current.SetLocalSdp(&local);
  CSipSdp remote;
  remote.SetConnAddr(r.addr);
  remote.SetRtpPort(htons(r.port));
  if (r.codec >= 0) remote.AddCodec(SipCreateCodec(r.codec, static_cast<int16_t>(0xFFFF)));
  remote.m_Direction = r.direction;
  current.SetRemoteSdp(&remote);
  lineHost.rotate = r.rotate;
  auto* evt = static_cast<CLineCallModifiedEvt*>(MakeEvent(EV_CALL_MODIFYED, &current));
  evt->SetSdp(&remote);
  line.PostEvent(evt);
  line.Step();
  const Ops ops = log.Take();
  EXPECT_EQ(ops, r.ops);
  EXPECT_EQ(CSipLine::RtpPortCounter(), r.counterAfter);
  EXPECT_EQ(line.GetState(), CSipLine::ST_CONNECT);
  if (!current.answered.empty()) {
    EXPECT_EQ(current.answered.back(), r.answered);
    if (r.answeredPort >= 0) {
      EXPECT_EQ(current.answeredPorts.back(), r.answeredPort);
    }
  }
  if (ops.back() == "cur:StartAudio") {
    EXPECT_EQ(current.media().setup.send, r.send);
  }
  if (ops.back() == "cur:RefuseModifyCall(488)") {
    CSipSdp after;
    current.GetLocalSdp(&after);
    EXPECT_EQ(ntohs(after.m_RtpPort), 30000);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Offers, LineModified,
    ::testing::Values(
        ModifiedRow{"Held", "0.0.0.0", 6000, true, {"cur:ConfirmCall", "cur:StopAudio"}, 30000, kSipCodecPcmu,
                    kSipSdpDirectionUnstated, kSipSdpDirectionUnstated, true, 30000},
        // Port 0 declines the stream: the answer declines it too, and the media stop.
        ModifiedRow{"PortZeroIsDeclined", "127.0.0.2", 0, true, {"cur:ConfirmCall", "cur:StopAudio"}, 30000,
                    kSipCodecPcmu, kSipSdpDirectionUnstated, kSipSdpDirectionUnstated, true, 0},
        ModifiedRow{"UsableRotating", "127.0.0.2", 6000, true, {"cur:ConfirmCall", "cur:StartAudio"}, 30002},
        ModifiedRow{"UsableFixed", "127.0.0.2", 6000, false, {"cur:ConfirmCall", "cur:StartAudio"}, 30000},
        // A host name is not looked up: the media preparation refuses it, the port moves on.
        ModifiedRow{"HostName", "pbx.invalid", 6000, true, {"cur:ConfirmCall"}, 30002},
        ModifiedRow{"NoCommonCodecIsRefused", "127.0.0.2", 6000, true, {"cur:RefuseModifyCall(488)"}, 30000,
                    kSipCodecPcma},
        ModifiedRow{"UnreadableMediaIsRefused", "127.0.0.2", 0, true, {"cur:RefuseModifyCall(488)"}, 30000, -1},
        ModifiedRow{"NoAddressIsRefused", "", 6000, true, {"cur:RefuseModifyCall(488)"}, 30000},
        ModifiedRow{"SendOnlyHoldReceivesOnly", "127.0.0.2", 6000, true, {"cur:ConfirmCall", "cur:StartAudio"}, 30002,
                    kSipCodecPcmu, kSipSdpSendOnly, kSipSdpRecvOnly, false},
        ModifiedRow{"InactiveHoldStops", "127.0.0.2", 6000, true, {"cur:ConfirmCall", "cur:StopAudio"}, 30000,
                    kSipCodecPcmu, kSipSdpInactive, kSipSdpInactive},
        ModifiedRow{"RecvOnlyIsAnsweredSendOnly", "127.0.0.2", 6000, true, {"cur:ConfirmCall", "cur:StartAudio"},
                    30002, kSipCodecPcmu, kSipSdpRecvOnly, kSipSdpSendOnly, true}),
    [](const ::testing::TestParamInfo<ModifiedRow>& info) { return std::string(info.param.name); });
// clang-format on

// A session description read from `body` as a received message's is.
std::unique_ptr<CSipSdp> ReadSdp(const char* body) {
  static CSipParser parser;
  auto sdp = std::make_unique<CSipSdp>();
  sdp->SetParser(&parser);
  char line[CSipParser::kMaxLine + 1];
  if (parser.SetText(body, line) == 0) {
    do {
      sdp->Parse(line);
    } while (parser.ReadLine(line) == 0);
  }
  return sdp;
}

// The media lines of the call's local SDP, in order.
std::vector<std::string> MediaLines(FakeCall& call) {
  CSipSdp local;
  call.GetLocalSdp(&local);
  CAString body;
  local.BuildBody(body);
  std::vector<std::string> out;
  std::istringstream in(body.GetBuffer());
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("m=", 0) == 0) out.push_back(l.substr(0, l.find('\r')));
  }
  return out;
}

// An offer of several media lines: the line takes the first audio stream it can use and answers
// each offered line, the others with port 0; a re-INVITE whose audio is all declined (port 0) is
// answered so, and one with no audio stream the line can use is refused. The INVITE that offers a
// call with no audio stream to take (its audio all declined, or none the line can use) is refused
// and the line stays idle.
TEST_F(LineTest, OfTheOfferedStreamsTheFirstUsableIsTakenAndEachIsAnswered) {
  const struct {
    const char* name;
    const char* body;
    Ops ops;
    std::vector<std::string> answer;
    uint16_t remotePort;
  } rows[] = {
      {"video, audio of a codec the line lacks, audio it can use",
       "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=video 7000 RTP/AVP 31\r\nm=audio 6000 RTP/AVP 8\r\n"
       "m=audio 6002 RTP/AVP 0\r\n",
       {"cur:ConfirmCall", "cur:StartAudio"},
       {"m=video 0 RTP/AVP 31", "m=audio 0 RTP/AVP 8", "m=audio 30000 RTP/AVP 4 0 18"},
       6002},
      {"every audio stream declined",
       "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\nm=video 7000 RTP/AVP 31\r\n",
       {"cur:ConfirmCall", "cur:StopAudio"},
       {"m=audio 0 RTP/AVP 4 0 18", "m=video 0 RTP/AVP 31"},
       0},
      {"a declined stream and one the line cannot use",
       "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\nm=audio 6000 RTP/AVP 8\r\n",
       {"cur:RefuseModifyCall(488)"},
       {"m=audio 30000 RTP/AVP 4 0 18"},
       0},
      {"no audio stream", "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=video 7000 RTP/AVP 31\r\n",
       {"cur:RefuseModifyCall(488)"}, {"m=audio 30000 RTP/AVP 4 0 18"}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Enter(CSipLine::ST_CONNECT, true);
    CSipSdp local;
    CSipLine::BuildLocalSdp(&local, "127.0.0.1");
    current.SetLocalSdp(&local);
    auto* evt = static_cast<CLineCallModifiedEvt*>(MakeEvent(EV_CALL_MODIFYED, &current));
    evt->SetSdp(ReadSdp(r.body).get());
    line.PostEvent(evt);
    line.Step();
    EXPECT_EQ(log.Take(), r.ops);
    EXPECT_EQ(MediaLines(current), r.answer);
    if (r.remotePort != 0) {
      EXPECT_EQ(current.media().setup.remoteRtpPort, r.remotePort);
    }
    line.ReleaseCall();
    log.Take();
    lineHost.Words();
  }
  // The INVITE's offer, as the stack keeps it; a call the line takes is answered.
  const struct {
    const char* name;
    const char* body;
    Ops ops;
    std::vector<std::string> answer;
  } firsts[] = {
      {"audio beside video",
       "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\nm=video 7000 RTP/AVP 31\r\n",
       {"in:LockByApp", "in:Proceeding", "in:Alerting", "in:AnswerCall(4 18 0)"},
       {"m=audio 30000 RTP/AVP 4 0 18", "m=video 0 RTP/AVP 31"}},
      {"every audio stream declined",
       "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\nm=video 7000 RTP/AVP 31\r\n",
       {"in:RejectCall(488)"},
       {}},
      {"the audio stream declined", "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n",
       {"in:RejectCall(488)"}, {}},
      {"a declined stream and one the line cannot use",
       "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\nm=audio 6000 RTP/AVP 8\r\n",
       {"in:RejectCall(488)"},
       {}},
      {"no audio stream", "v=0\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=video 7000 RTP/AVP 31\r\n",
       {"in:RejectCall(488)"}, {}},
  };
  for (const auto& r : firsts) {
    SCOPED_TRACE(r.name);
    FakeCall called(log, "in");
    called.SetRemoteSdp(ReadSdp(r.body).get());
    line.ForceState(CSipLine::ST_IDLE, true);
    log.Take();
    line.PostEvent(MakeEvent(EV_CALL_PRESENT, &called));
    line.Step();
    if (r.answer.empty()) {
      EXPECT_EQ(log.Take(), r.ops);
      EXPECT_EQ(line.GetState(), CSipLine::ST_IDLE);
      EXPECT_EQ(line.GetCurrentCall(), nullptr);
      EXPECT_EQ(lineHost.Words(), Words{});  // no "incoming"
      continue;
    }
    line.PostEvent(MakeEvent(EV_OFF_HOOK, nullptr));
    line.Step();
    EXPECT_EQ(log.Take(), r.ops);
    EXPECT_EQ(MediaLines(called), r.answer);
    line.ReleaseCall();
    log.Take();
    lineHost.Words();
  }
}

// The 200 of a delayed offer (or of a re-INVITE without one) offered the local SDP: the peer's
// answer in the ACK starts the media on the offered port, and nothing is confirmed.
TEST_F(LineTest, AnAnswerInTheAckStartsTheMediaOnTheOfferedPort) {
  Enter(CSipLine::ST_CONNECT, true);
  lineHost.rotate = true;
  CSipSdp local;
  CSipLine::BuildLocalSdp(&local, "127.0.0.1");
  current.SetLocalSdp(&local);
  for (uint16_t port : {6000, 0}) {
    CSipSdp answer;
    answer.SetConnAddr("127.0.0.2");
    answer.SetRtpPort(htons(port));
    answer.AddCodec(SipCreateCodec(kSipCodecPcmu, 0));
    auto* evt = static_cast<CLineCallModifiedEvt*>(MakeEvent(EV_CALL_MODIFYED, &current));
    evt->SetSdp(&answer);
    evt->bAnswer = 1;
    line.PostEvent(evt);
    line.Step();
    if (port != 0) {
      EXPECT_EQ(log.Take(), Ops{"cur:StartAudio"});
      EXPECT_EQ(current.media().setup.localRtpPort, 30000);
      EXPECT_EQ(current.media().setup.remoteRtpPort, 6000);
      EXPECT_EQ(CSipLine::RtpPortCounter(), 30002);  // the next start takes the next port
    } else {
      EXPECT_EQ(log.Take(), Ops{"cur:StopAudio"});  // an answer that holds
    }
  }
  EXPECT_TRUE(current.answeredPorts.empty());
}

// While the ports rotate, each media start takes a new port: the answer to the re-INVITE that
// starts them names that port, through holds and resumes alike.
TEST_F(LineTest, EveryAnswerNamesThePortTheMediaListenOn) {
  Enter(CSipLine::ST_CONNECT, true);
  CSipSdp local;
  CSipLine::BuildLocalSdp(&local, "127.0.0.1");
  current.SetLocalSdp(&local);
  lineHost.rotate = true;
  std::vector<uint16_t> started;
  for (const char* addr : {"127.0.0.2", "0.0.0.0", "127.0.0.2", "0.0.0.0", "127.0.0.2", "127.0.0.2"}) {
    CSipSdp remote;
    remote.SetConnAddr(addr);
    remote.SetRtpPort(htons(6000));
    remote.AddCodec(SipCreateCodec(kSipCodecPcmu, 0));
    current.SetRemoteSdp(&remote);
    auto* evt = static_cast<CLineCallModifiedEvt*>(MakeEvent(EV_CALL_MODIFYED, &current));
    evt->SetSdp(&remote);
    line.PostEvent(evt);
    line.Step();
    const bool held = std::string(addr) == "0.0.0.0";
    EXPECT_EQ(log.Take().back(), held ? "cur:StopAudio" : "cur:StartAudio") << addr;
    if (held) continue;
    started.push_back(current.media().setup.localRtpPort);
    ASSERT_FALSE(current.answeredPorts.empty());
    EXPECT_EQ(current.answeredPorts.back(), started.back()) << "media start " << started.size();
  }
  EXPECT_EQ(started, (std::vector<uint16_t>{30000, 30002, 30004, 30006}));
}

// The line's own re-INVITE ("m") while the ports rotate: its offer names the port the media
// listen on (the counter moved on after they started), and the peer's answer in the 200 is taken:
// media that already run so go on, a changed answer restarts them on the offered port, a held one
// stops them. After the audio was declined the offer takes the counter's port, where the answer
// starts the media.
TEST_F(LineTest, TheLinesOwnReInviteOffersThePortTheMediaListenOnAndTakesTheAnswer) {
  Enter(CSipLine::ST_CONNECT, true);
  CSipSdp local;
  CSipLine::BuildLocalSdp(&local, "127.0.0.1");
  current.SetLocalSdp(&local);
  lineHost.rotate = true;
  auto peerSdp = [](const char* addr, uint16_t port) {
    auto sdp = std::make_unique<CSipSdp>();
    sdp->SetConnAddr(addr);
    sdp->SetRtpPort(htons(port));
    sdp->AddCodec(SipCreateCodec(kSipCodecPcmu, 0));
    return sdp;
  };
  // The peer's re-INVITE offers `sdp`.
  auto peerOffers = [&](const std::unique_ptr<CSipSdp>& sdp) {
    current.SetRemoteSdp(sdp.get());
    auto* evt = static_cast<CLineCallModifiedEvt*>(MakeEvent(EV_CALL_MODIFYED, &current));
    evt->SetSdp(sdp.get());
    line.PostEvent(evt);
    line.Step();
    return log.Take();
  };
  // "m": the port of the offer the re-INVITE carries.
  auto ownOffer = [&] {
    line.PostEvent(MakeEvent(EV_DIGITS, nullptr, "m"));
    line.Step();
    EXPECT_EQ(log.Take(), Ops{"cur:ModifyCall"});
    CSipSdp offer;
    current.GetLocalSdp(&offer);
    return ntohs(offer.m_RtpPort);
  };
  // The peer's 200 answers the re-INVITE with `sdp`.
  auto peerAnswers = [&](const std::unique_ptr<CSipSdp>& sdp) {
    current.SetRemoteSdp(sdp.get());
    auto* evt = new CLineConnectEvt();
    evt->pCall = &current;
    evt->bModifyConfirmed = 1;
    line.PostEvent(evt);
    line.Step();
    return log.Take();
  };

  EXPECT_EQ(peerOffers(peerSdp("127.0.0.2", 6000)), (Ops{"cur:ConfirmCall", "cur:StartAudio"}));
  EXPECT_EQ(CSipLine::RtpPortCounter(), 30002);
  const struct {
    const char* addr;
    uint16_t port;
    Ops ops;
    uint16_t remotePort;  // of the media started
  } answers[] = {
      {"127.0.0.2", 6000, {}, 0},                        // as before: the media go on
      {"127.0.0.2", 6002, {"cur:StartAudio"}, 6002},     // the peer moved
      {"0.0.0.0", 6002, {"cur:StopAudio"}, 0},           // it holds
      {"127.0.0.2", 6002, {"cur:StartAudio"}, 6002},     // and takes the call back
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(std::string(a.addr) + ":" + std::to_string(a.port));
    EXPECT_EQ(ownOffer(), 30000);
    EXPECT_EQ(peerAnswers(peerSdp(a.addr, a.port)), a.ops);
    if (a.remotePort != 0) {
      EXPECT_EQ(current.media().setup.localRtpPort, 30000);
      EXPECT_EQ(current.media().setup.remoteRtpPort, a.remotePort);
    }
    EXPECT_EQ(CSipLine::RtpPortCounter(), 30002);
  }

  // The peer declines the audio; the next own offer takes the counter's port.
  EXPECT_EQ(peerOffers(peerSdp("127.0.0.2", 0)), (Ops{"cur:ConfirmCall", "cur:StopAudio"}));
  EXPECT_EQ(ownOffer(), 30002);
  EXPECT_EQ(peerAnswers(peerSdp("127.0.0.2", 6004)), Ops{"cur:StartAudio"});
  EXPECT_EQ(current.media().setup.localRtpPort, 30002);
  EXPECT_EQ(CSipLine::RtpPortCounter(), 30004);
}

TEST(RtpPortCounter, MovesOnlyWhenRotatingAndWrapsAfter31000) {
  CSipLine::SetRtpPortCounter(CSipLine::kFirstRtpPort);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CSipLine::NextRtpPort(false), 30000);
  EXPECT_EQ(CSipLine::RtpPortCounter(), 30000);
  // The port each call uses is the counter at its media start; the counter moves on after it.
  std::vector<uint16_t> seen;
  for (int i = 0; i < 503; ++i) {
    seen.push_back(CSipLine::RtpPortCounter());
    CSipLine::NextRtpPort(true);
  }
  EXPECT_EQ(seen[0], 30000);
  EXPECT_EQ(seen[1], 30002);
  EXPECT_EQ(seen[500], 31000);  // used once per cycle
  EXPECT_EQ(seen[501], 30002);  // 30000 only by the first call
  EXPECT_EQ(seen[502], 30004);
}

TEST_F(LineTest, QuietConnectedCallSendsTheDummyOnlyForVexaWeb) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  for (const char* user : {"guest", "VexaWeb"}) {
    host_.sent.clear();
    line.SetUserName(user);
    Enter(CSipLine::ST_CONNECT, true);
    std::atomic<bool> done{false};
    std::thread step([&] {
      line.Step();
      done = true;
    });
    vxtest::AdvanceUntil(
        clock, [&] { return done.load(); }, 1000);
    step.join();
    if (std::string(user) == "VexaWeb") {
      ASSERT_EQ(host_.sent.size(), 1u);
      EXPECT_EQ(host_.sent[0].text, "dummy");
    } else {
      EXPECT_TRUE(host_.sent.empty());
    }
    line.ReleaseCall();
  }
}

TEST_F(LineTest, TheLineLogHoldsStateChangesAndEvents) {
  line.ForceState(CSipLine::ST_IDLE, true);
  line.PostEvent(MakeEvent(EV_OFF_HOOK, nullptr));
  line.Step();  // -> ST_OFFHOOK
  line.PostEvent(MakeEvent(EV_DIGITS, nullptr, "12"));
  line.Step();  // logs the change, then -> ST_EXIT
  line.Step();  // logs the change, releases
  ASSERT_TRUE(line.IsLogOn());
  FILE* f = std::fopen(cantivo::TraceFile(cantivo::kLineLogName).c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
  std::fclose(f);
  EXPECT_NE(text.find("** Got (EV_OFF_HOOK)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("** State Change (ST_IDLE->ST_OFFHOOK)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("** Got (EV_DIGITS(12,49,Local))\n"), std::string::npos) << text;
  EXPECT_NE(text.find("** [ReleaseCall]: call is already freed... May not be a problem.\n"),
            std::string::npos);
}

}  // namespace
