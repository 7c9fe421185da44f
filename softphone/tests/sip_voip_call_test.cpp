// The softphone's calls: the factory, the media preparation and the INFO tone map.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "AAssert.h"
#include "ASipDefs.h"
#include "SipEvt.h"
#include "SipLine.h"
#include "SipSdp.h"
#include "platform/win/debug_output.h"
#include "sip_test_host.h"
#include "softphone_fakes.h"
#include "temp_registry.h"

namespace {

using sptest::OpLog;
using Ops = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Factory

struct FactoryRow {
  // Used as the test's name by the instantiation's name generator and by PrintTo, so each row
  // needs a distinct name made only of letters and digits.
  const char* name;
  // When false, CreateSoftphoneCall gets a null parameter pointer, as for a call the softphone
  // places itself; the INVITE built by the test is then not passed to the factory.
  bool param;
  bool received;  // flag bit 0 clear: a request the stack received
  const char* toUser;
  uint32_t pbx;      // 0: no PBX known
  uint32_t src;      // source of the request
  // A "refused" row is still expected to produce a CInfoCall; this test only tells it apart from
  // "info" by the row's name.
  const char* made;  // "voip", "info" or "refused"
};

// Lets gtest print a failing row by its name instead of dumping its bytes.
void PrintTo(const FactoryRow& r, std::ostream* os) { *os << r.name; }

class Factory : public ::testing::TestWithParam<FactoryRow> {};

// Builds an INVITE with the row's To user and source address, creates the call through the
// factory, and checks the call's dynamic type and that its local address and port come from the
// factory context.
TEST_P(Factory, MakesTheCallTheRequestAsksFor) {
  const FactoryRow& r = GetParam();
  OpLog log;
  sptest::FakeSoftphoneMedia media(log);
  CLineLink link;
  CSipInviteEvt invite;
  invite.m_ToUser = r.toUser;
  invite.SetSrcAddr(r.src);
  CNewCallParam param;
  // Only received rows clear kOutgoing; the other rows keep the flags CNewCallParam starts with.
  if (r.received) param.flags &= static_cast<uint8_t>(~CNewCallParam::kOutgoing);
  param.pMsg = &invite;
  cantivo::CallFactoryContext ctx;
  ctx.link = &link;
  ctx.pbxAddr = r.pbx;
  ctx.localAddr = inet_addr("127.0.0.1");
  ctx.localPort = 5072;
  std::unique_ptr<CSipCall> call(cantivo::CreateSoftphoneCall(r.param ? &param : nullptr, ctx));
  // The factory is expected to return a call for every row, including the one without a parameter
  // and the refused one.
  ASSERT_NE(call, nullptr);
  // Any class that is neither CSipVoIPCall nor CInfoCall is classed as "other", which no row
  // expects, so such a call fails the row.
  const std::string made = dynamic_cast<CSipVoIPCall*>(call.get()) != nullptr ? "voip"
                           : dynamic_cast<CInfoCall*>(call.get()) != nullptr  ? "info"
                                                                              : "other";
  EXPECT_EQ(made, std::string(r.made) == "refused" ? "info" : r.made);
  EXPECT_EQ(call->GetLocalIp(), inet_addr("127.0.0.1"));
  // m_LocalPort holds network byte order, so ntohs turns it back into 5072 before comparing.
  EXPECT_EQ(ntohs(call->m_LocalPort), 5072);
}

// inet_addr gives network byte order, which is the form CallFactoryContext::pbxAddr and SetSrcAddr
// are given here.
const uint32_t kPbx = inet_addr("10.0.0.9");
const uint32_t kOther = inet_addr("10.0.0.66");

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Calls, Factory,
    ::testing::Values(FactoryRow{"OwnPlacedCall", false, false, "", 0, 0, "voip"},
                      FactoryRow{"StackOriginated", true, false, "LineInfo", 0, 0, "voip"},
                      FactoryRow{"ReceivedInvite", true, true, "1000", 0, 0, "voip"},
                      FactoryRow{"ReceivedLineInfo", true, true, "LineInfo", 0, kOther, "info"},
                      FactoryRow{"LineInfoFromThePbx", true, true, "LineInfo", kPbx, kPbx, "info"},
                      FactoryRow{"LineInfoFromElsewhere", true, true, "LineInfo", kPbx, kOther, "refused"},
                      FactoryRow{"LineInfoCaseMatters", true, true, "lineinfo", 0, 0, "voip"}),
    [](const ::testing::TestParamInfo<FactoryRow>& info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------------------------
// Media preparation

struct MediaRow {
  const char* name;
  // Codec ids added to the remote description in this order.
  std::vector<int16_t> offered;
  const char* addr;
  uint16_t port;
  bool send;
  CSipVoIPCall::MediaPrep result;
  int32_t codecType;  // -1: no shared codec
};

void PrintTo(const MediaRow& r, std::ostream* os) { *os << r.name; }

class SetupMedia : public ::testing::TestWithParam<MediaRow> {
 protected:
  // Installs the fake host for each test and removes it again, so no later test sees a host that
  // has gone out of scope.
  void SetUp() override { SetSipCallHost(&host_); }
  void TearDown() override { SetSipCallHost(nullptr); }
  FakeHost host_;
};

// Gives SetupMedia a local description that has its own RTP port and a remote offer, then checks
// the result code, the chosen codec and the addresses and ports handed to the media session.
TEST_P(SetupMedia, ChoosesTheCodecAndFillsTheSession) {
  const MediaRow& r = GetParam();
  OpLog log;
  vexa::AssertCapture asserts;
  platform::win::DebugOutputCapture debug;
  sptest::FakeCall call(log, "cur");
  call.SetLocalIp(inet_addr("127.0.0.1"));
  CSipSdp stored;
  // The description stored in the call is the one BuildLocalSdp produces; its port is the value
  // the call must still hold after SetupMedia.
  CSipLine::BuildLocalSdp(&stored, "127.0.0.1");
  call.SetLocalSdp(&stored);
  // The media take the port of the description they are given; the call's own stays as it was.
  CSipSdp local;
  local.CopyFrom(stored);
  // Local RTP port 30010 is expected back as localRtpPort 30010 and localRtcpPort 30011.
  local.SetRtpPort(htons(30010));
  CSipSdp remote;
  remote.SetConnAddr(r.addr);
  remote.SetRtpPort(htons(r.port));
  // Each offered id becomes one codec of the remote description.
  for (int16_t id : r.offered) remote.AddCodec(SipCreateCodec(id, static_cast<int16_t>(0xFFFF)));

  EXPECT_EQ(call.SetupMedia(local, remote, r.send), r.result);
  CSipSdp after;
  call.GetLocalSdp(&after);
  // SetupMedia must not write the port of the description it was given into the call's stored
  // local description.
  EXPECT_EQ(after.m_RtpPort, stored.m_RtpPort);
  // Without a shared codec, the test expects one assertion and the debug line and checks nothing
  // in the media setup. The kNoAddress rows still carry a codec, so their setup is checked in
  // full.
  if (r.codecType < 0) {
    EXPECT_EQ(asserts.Asserts(), 1u);
    EXPECT_TRUE(debug.Contains("Unable to find match audio codec!"));
    return;
  }
  const cantivo::MediaSetup& s = call.media().setup;
  EXPECT_EQ(s.txCodecType, r.codecType);
  EXPECT_EQ(s.rxCodecType, r.codecType);
  EXPECT_EQ(s.send, r.send);
  EXPECT_EQ(s.localAddr, inet_addr("127.0.0.1"));
  EXPECT_EQ(s.localRtpPort, 30010);
  EXPECT_EQ(s.localRtcpPort, 30011);
  EXPECT_EQ(s.remoteAddr, inet_addr(r.addr));
  EXPECT_EQ(s.remoteRtpPort, r.port);
  // RTCP is expected one port above RTP, for example 6000 gives 6001.
  EXPECT_EQ(s.remoteRtcpPort, r.port + 1);
}

using Prep = CSipVoIPCall::MediaPrep;
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Offers, SetupMedia,
    ::testing::Values(MediaRow{"G711AndG729GiveG711", {kSipCodecPcmu, kSipCodecG729}, "127.0.0.2", 6000, true, Prep::kReady, 4},
                      MediaRow{"G723First", {kSipCodecG729, kSipCodecPcmu, kSipCodecG723}, "127.0.0.2", 6000, true, Prep::kReady, 9},
                      MediaRow{"G729Only", {kSipCodecG729}, "127.0.0.2", 6002, true, Prep::kReady, 11},
                      MediaRow{"ReceiveOnly", {kSipCodecPcmu}, "127.0.0.2", 6002, false, Prep::kReady, 4},
                      MediaRow{"ALawOnlyHasNoCodec", {kSipCodecPcma}, "127.0.0.2", 6000, true, Prep::kNoCodec, -1},
                      MediaRow{"NullAddress", {kSipCodecPcmu}, "0.0.0.0", 6000, true, Prep::kNoAddress, 4},
                      MediaRow{"HostName", {kSipCodecPcmu}, "pbx.example", 6000, true, Prep::kNoAddress, 4}),
    [](const ::testing::TestParamInfo<MediaRow>& info) { return std::string(info.param.name); });
// clang-format on

TEST(SetupMediaEcho, TakesTheManagersEchoSetting) {
  OpLog log;
  sptest::FakeSoftphoneMedia media(log);
  SipServerSettings settings;
  settings.bindAddr = inet_addr("127.0.0.1");
  settings.port0 = 0;
  settings.port1 = 0;
  // Ports 0 and 0 in the settings; the manager is used here only for its echo values.
  CSIPCallMgr mgr(settings);
  int32_t enable = -1;
  int32_t threshold = -1;
  mgr.GetEcho(&enable, &threshold);
  EXPECT_EQ(enable, 1);  // suppression on until the host says otherwise
  EXPECT_EQ(threshold, 0);
  // Set before the call is made, so the call must read the manager's values when it prepares
  // media, not keep defaults.
  mgr.SetEcho(0, 77);
  sptest::FakeCall call(log, "cur", nullptr, &mgr);
  CSipSdp local;
  CSipLine::BuildLocalSdp(&local, "127.0.0.1");
  CSipSdp remote;
  // The remote copy of the local description offers the same codecs, so a shared codec exists and
  // only the address differs.
  remote.CopyFrom(local);
  remote.SetConnAddr("127.0.0.2");
  EXPECT_EQ(call.SetupMedia(local, remote, true), CSipVoIPCall::MediaPrep::kReady);
  EXPECT_EQ(call.media().setup.echoEnable, 0);
  EXPECT_EQ(call.media().setup.echoThreshold, 77);
}

// ---------------------------------------------------------------------------------------------
// INFO tones

struct ToneRow {
  int32_t infoTone;
  int32_t repeat;
  Ops ops;
};

class InfoTones : public ::testing::TestWithParam<ToneRow> {};

// The call is built with PBX address 0, so no source is rejected and each tone row reaches the
// players.
TEST_P(InfoTones, PlayTheMappedToneOrStop) {
  const ToneRow& r = GetParam();
  OpLog log;
  sptest::BareCallMgr mgr(std::make_unique<sptest::FakePlayers>(log));
  CInfoCall call(nullptr, &mgr, 0, false);
  // Allocated with new and handed to OnLineEvtNotify; the test does not delete it afterwards.
  auto* evt = new CALinePlayToneEvt();
  evt->toneId = r.infoTone;
  evt->repCount = r.repeat;
  call.OnLineEvtNotify(evt);
  // Take empties the log, so the comparison covers only this event; tones without a mapping are
  // expected to leave the log empty.
  EXPECT_EQ(log.Take(), r.ops) << SipToneName(r.infoTone);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Map, InfoTones,
    ::testing::Values(ToneRow{SIP_TONE_NULL, -1, {"StopPlayers"}}, ToneRow{SIP_TONE_RINGBACK, -1, {"PlayTone(2,-1)"}},
                      ToneRow{SIP_TONE_BUSY, 3, {"PlayTone(1,3)"}}, ToneRow{SIP_TONE_RECORD, 1, {}},
                      ToneRow{SIP_TONE_EXT_DIALTONE, -1, {"PlayTone(5,-1)"}},
                      ToneRow{SIP_TONE_INT_DIALTONE, -1, {"PlayTone(4,-1)"}},
                      ToneRow{SIP_TONE_BROKEN_DIALTONE, 3, {"PlayTone(4,3)"}},
                      ToneRow{SIP_TONE_CONF_DIALTONE, 2, {"PlayTone(4,2)"}}, ToneRow{SIP_TONE_HOWLER, 3, {}},
                      ToneRow{SIP_TONE_TEST, 3, {}}, ToneRow{SIP_TONE_REORDER, 1, {"PlayTone(9,1)"}},
                      ToneRow{SIP_TONE_ERROR, 1, {"PlayTone(3,1)"}},
                      ToneRow{SIP_TONE_CALL_WAITING, 1, {"PlayTone(8,1)"}},
                      ToneRow{SIP_TONE_BROKEN_RINGBACK, 1, {"PlayTone(2,1)"}},
                      ToneRow{SIP_TONE_BC_MSG_WAITING, 1, {}}, ToneRow{SIP_TONE_ER_4, 1, {}}),
    [](const ::testing::TestParamInfo<ToneRow>& info) { return std::string(SipToneName(info.param.infoTone)); });
// clang-format on

TEST(InfoControl, OnlyThePbxDrivesTheTonesOnceItIsKnown) {
  OpLog log;
  sptest::BareCallMgr mgr(std::make_unique<sptest::FakePlayers>(log));
  platform::win::DebugOutputCapture debug;
  CInfoCall call(nullptr, &mgr, inet_addr("10.0.0.9"), false);
  for (const char* from : {"10.0.0.66", "10.0.0.9"}) {
    // The call judges each tone event by this source address, so it is set before each pair.
    call.m_LastReqSrcAddr = inet_addr(from);
    auto* play = new CALinePlayToneEvt();
    play->toneId = SIP_TONE_BUSY;
    play->repCount = 2;
    call.OnLineEvtNotify(play);
    auto* stop = new CALineStopToneEvt();
    stop->toneId = SIP_TONE_BUSY;
    call.OnLineEvtNotify(stop);
  }
  EXPECT_EQ(log.Take(), (Ops{"PlayTone(1,2)", "StopPlayers"}));
  EXPECT_TRUE(debug.Contains("CInfoCall EV_AMSG_PLAY_TONE = BUSY, RepCount=2\n"));
  EXPECT_TRUE(debug.Contains("CInfoCall EV_AMSG_STOP_TONE = BUSY\n"));
  EXPECT_TRUE(debug.Contains("CInfoCall tone ignored: not sent by the PBX\n"));
  // Message waiting and monitoring are only written down.
  auto* light = new CALineMsgWaitLightEvt();
  light->bOn = true;
  call.OnLineEvtNotify(light);
  auto* monitor = new CALineMonitorEvt();
  // Target port given in network order; the debug line must show it as 4000, with the other
  // address left at zero.
  monitor->monitor.targetAddr = inet_addr("10.1.1.1");
  monitor->monitor.targetPort = htons(4000);
  call.OnLineEvtNotify(monitor);
  // Neither the waiting light nor monitoring may touch the players.
  EXPECT_EQ(log.Take(), Ops{});
  EXPECT_TRUE(debug.Contains("CInfoCall EV_AMSG_WAIT_LIGHT = 1\n"));
  EXPECT_TRUE(
      debug.Contains("CInfoCall EV_AMSG_MONITOR = 0, TargetIP= (10.1.1.1,4000), OtherIP= (0.0.0.0,0)\n"));
}

TEST(VoIPCallEvents, GoToTheLineOrAreDroppedWithTheAssertion) {
  OpLog log;
  // Points VX_DATA_ROOT at a fresh folder while the line exists.
  sptest::TempDataRoot root;
  sptest::FakeLineHost host;
  CSipLine line(0, host);
  CLineLink link;
  sptest::FakeCall call(log, "cur", &link);
  vexa::AssertCapture asserts;
  // The link has no line yet, so the event is dropped and exactly one assertion is expected.
  call.OnLineEvtNotify(new CLineEvt(EV_ALERTING));  // no line yet
  EXPECT_EQ(asserts.Asserts(), 1u);
  link.Attach(&line);
  call.OnLineEvtNotify(new CLineEvt(EV_ALERTING));
  CLineEvt* got = nullptr;
  // A wait of 0 is expected to return 0 and hand over the queued alerting event at once.
  ASSERT_EQ(line.WaitEvent(&got, 0), 0);
  EXPECT_EQ(got->code, EV_ALERTING);
  // Detached explicitly so the link no longer holds the line when the locals are destroyed.
  link.Detach();
}

}  // namespace
