// The softphone core against sipp as the PBX: calls both ways, the softphone's SDP and headers,
// re-INVITEs (refused, holding, without an offer), a delayed offer, CANCEL, stale answers, the
// PBX's control dialog and the keep-alive registration. Calls the softphone places go to port
// 5060, registrations to port 10060 of an address of its own per test (127.0.0.2x and 3x), so that
// tests running side by side never meet.
#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <regex>
#include <thread>

#include "ARegistry.h"
#include "CantivoSettings.h"
#include "RtpTrace.h"
#include "cantivo_e2e.h"

namespace {

using namespace cantivo_e2e;
using Events = std::vector<int32_t>;

// The time of day in seconds, as sipp writes it in its message trace.
double NowOfDay() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + ts.tv_nsec / 1e9;
}

class SippCore : public CoreTest {
 protected:
  void SetUp() override {
    if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    CoreTest::SetUp();
    if (startInSetUp_) StartAndWait();
  }
  void StartAndWait() {
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WaitLineReady());
  }
  // An inbound call answered by the host once it rings.
  void AnswerWhenRinging(Pbx& pbx) {
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING)) << pbx.Output();
    EXPECT_EQ(api.AnswerCall(0), 0);
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_CONNECTED)) << pbx.Output();
  }
  int32_t Call(const std::string& number) {
    int32_t id = -1;
    const int32_t rc = api.MakeCall(static_cast<int32_t>(number.size()), number.c_str(), &id);
    EXPECT_EQ(id, 0);
    return rc;
  }

  bool startInSetUp_ = true;
  Recorder& rec = Recorder::Instance();
};

// ---------------------------------------------------------------------------------------------
// The PBX calls the softphone

TEST_F(SippCore, InboundCallAnsweredReinvitedHeldAndEndedByThePbx) {
  auto pbx = Pbx::Calling("pbx_calls_in.xml", sipPort);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_INCOMING)) << pbx->Output();
  AnswerWhenRinging(*pbx);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
  EXPECT_EQ(rec.CallEvents(), (Events{1, 2, 4, 5}));
  // 100 Trying before 180 Ringing, both before the answer.
  std::string order;
  for (const Pbx::Message& m : pbx->Messages()) {
    if (!m.received) continue;
    for (const char* status : {"SIP/2.0 100", "SIP/2.0 180", "SIP/2.0 200"}) {
      if (m.text.find(status) != std::string::npos && order.find(status + 8) == std::string::npos) {
        order += status + 8;
        order += ",";
      }
    }
  }
  EXPECT_EQ(order.substr(0, 12), "100,180,200,");
  ASSERT_EQ(api.Uninitialize(), 0);
  // The stack's lines, with what it received and sent.
  const std::string sip = SipLog();
  EXPECT_TRUE(
      std::regex_search(sip, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}### SipCallMan \(0\) recv UDP)")));
  EXPECT_NE(sip.find("\nINVITE sip:2001@"), std::string::npos);
  const std::string line = LineLog();
  for (const char* text : {"** State Change (ST_IDLE->ST_RINGING)\n", "** Alerting is called, rc = 0\n",
                           "** AnswerCall is called, rc = 0\n", "** Got (EV_CALL_MODIFYED)\n",
                           "** State Change (ST_CONNECT->ST_EXIT)\n"}) {
    EXPECT_NE(line.find(text), std::string::npos) << text;
  }
}

TEST_F(SippCore, InboundCallDigitsReinviteAndTheHostHangsUp) {
  auto pbx = Pbx::Calling("pbx_calls_in_host_hangs_up.xml", sipPort);
  AnswerWhenRinging(*pbx);
  EXPECT_EQ(api.SendDigits("5", 1), 0);
  EXPECT_EQ(api.SendDigits("m", 1), 0);  // a re-INVITE, not a digit
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(api.DropCall(0), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
  // The release of the call, then the release step of ST_EXIT, which finds no call left.
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED));
  EXPECT_EQ(rec.ReleaseResults(), (std::vector<int32_t>{0, -1}));
}

TEST_F(SippCore, InboundCallDeclinedWhileRinging) {
  auto pbx = Pbx::Calling("pbx_calls_in_declined.xml", sipPort);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING)) << pbx->Output();
  EXPECT_EQ(api.RejectCall(0), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
  EXPECT_EQ(rec.ReleaseResults(), std::vector<int32_t>{-1});  // the declined call was already let go
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
  EXPECT_EQ(rec.CallEvents(), (Events{1, 2, 5}));
}

TEST_F(SippCore, AReinviteBeforeTheAckIsAnsweredAsAReinvite) {
  auto pbx = Pbx::Calling("pbx_calls_in_lost_ack.xml", sipPort);
  AnswerWhenRinging(*pbx);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
}

TEST_F(SippCore, ASecondStartReplacesTheCallback) {
  ASSERT_EQ(Start(RecordB), 0);
  auto pbx = Pbx::Calling("pbx_calls_in_declined.xml", sipPort);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING)) << pbx->Output();
  EXPECT_EQ(api.RejectCall(0), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
  EXPECT_EQ(rec.CallEvents(0), Events{});
  EXPECT_EQ(rec.CallEvents(1), (Events{1, 2, 5}));
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
}

TEST_F(SippCore, StoppingWhileACallRingsTellsTheHostNothingMore) {
  auto pbx = Pbx::Calling("pbx_calls_in_stopped.xml", sipPort);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING)) << pbx->Output();
  EXPECT_EQ(api.Uninitialize(), 0);
  // The line released its call while stopping; the host had been let go before.
  EXPECT_NE(LineLog().find("** ReleaseCall is called, rc = "), std::string::npos);
  EXPECT_EQ(rec.CallEvents(), (Events{1, 2}));
}

// ---------------------------------------------------------------------------------------------
// The softphone calls the PBX

TEST_F(SippCore, OutboundCallAnsweredAndEndedByThePbx) {
  auto pbx = Pbx::Serving("pbx_answers.xml", "127.0.0.21", 5060);
  ASSERT_TRUE(pbx->Listening());
  EXPECT_EQ(Call("1000@127.0.0.21"), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_PLACED)) << pbx->Output();
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_CONNECTED)) << pbx->Output();
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
  EXPECT_EQ(rec.CallEvents(), (Events{3, 4, 5}));
}

TEST_F(SippCore, OutboundCallEndedByTheHost) {
  auto pbx = Pbx::Serving("pbx_answers_host_hangs_up.xml", "127.0.0.22", 5060);
  ASSERT_TRUE(pbx->Listening());
  EXPECT_EQ(Call("1000@127.0.0.22"), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_CONNECTED)) << pbx->Output();
  // The line takes no second call while it has one.
  EXPECT_EQ(Call("1000@127.0.0.22"), CANTIVO_E_FAIL);
  EXPECT_EQ(api.DropCall(0), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED));
  EXPECT_EQ(rec.ReleaseResults(), (std::vector<int32_t>{0, -1}));
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
}

TEST_F(SippCore, TheCancelOfAnUnansweredCallIsResentEverySecond) {
  auto pbx = Pbx::Serving("pbx_cancel.xml", "127.0.0.23", 5060);
  ASSERT_TRUE(pbx->Listening());
  EXPECT_EQ(Call("1000@127.0.0.23"), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_PLACED)) << pbx->Output();
  ASSERT_TRUE(
      e2e::Eventually([&] { return LineLog().find("(ST_SEIZE->ST_RINGBACK)") != std::string::npos; }));
  EXPECT_EQ(api.DropCall(0), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED, 10000)) << pbx->Output();
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
  // Sent at once, then again at 1, 2, 3 and 4 s while unanswered.
  const std::vector<double> cancels = pbx->RequestTimes("CANCEL");
  ASSERT_GE(cancels.size(), 5u) << pbx->Output();
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_GT(cancels[i] - cancels[i - 1], 0.8) << i;
    EXPECT_LT(cancels[i] - cancels[i - 1], 1.6) << i;
  }
}

TEST_F(SippCore, AStaleAnswerIsIgnored) {
  auto pbx = Pbx::Serving("pbx_stale_answer.xml", "127.0.0.24", 5060);
  ASSERT_TRUE(pbx->Listening());
  EXPECT_EQ(Call("1000@127.0.0.24"), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_CONNECTED)) << pbx->Output();
  EXPECT_EQ(api.SendDigits("7", 1), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
}

// ---------------------------------------------------------------------------------------------
// The PBX's control dialog

TEST_F(SippCore, TheControlDialogIsAnsweredAtOnceAndRaisesNoCallEvent) {
  auto pbx = Pbx::Calling("pbx_line_info.xml", sipPort);
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
  EXPECT_EQ(rec.CallEvents(), Events{});
  EXPECT_EQ(LineLog().find("Got ("), std::string::npos);
}

TEST_F(SippCore, TheControlDialogOfAnotherHostIsRefusedOnceThePbxIsKnown) {
  auto registrar = Pbx::Serving("pbx_registrar_ok.xml", "127.0.0.25", 10060, 5);
  ASSERT_TRUE(registrar->Listening());
  EXPECT_EQ(api.SIPKARegister("2001", 4, inet_addr("127.0.0.25"), 30, 0), 0);
  auto pbx = Pbx::Calling("pbx_line_info_refused.xml", sipPort);
  EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
  EXPECT_EQ(rec.CallEvents(), Events{});
}

// ---------------------------------------------------------------------------------------------
// Keep-alive registration

TEST_F(SippCore, KeepAliveRegistersWithBothCapabilitiesAnswersTheChallengeAndKeepsItsTime) {
  auto registrar = Pbx::Serving("pbx_registrar.xml", "127.0.0.26", 10060, 3);
  ASSERT_TRUE(registrar->Listening());
  const double started = NowOfDay();
  EXPECT_EQ(api.SIPKARegister("2001", 4, inet_addr("127.0.0.26"), 1, 0), 0);
  EXPECT_EQ(registrar->Wait(15000), 0) << registrar->Output();
  const std::vector<double> first = registrar->RequestTimes("REGISTER");
  // Each registration: when its first REGISTER came, and when the registrar's 200 before it went
  // (the end of the previous registration, from which the keep-alive counts its time).
  std::vector<double> times, lastOk;
  double ok = started;
  for (const Pbx::Message& m : registrar->Messages()) {
    if (!m.received && m.text.find("SIP/2.0 200") != std::string::npos) ok = m.time;
    if (m.received && m.text.find("REGISTER sip:") != std::string::npos &&
        m.text.find("Authorization:") == std::string::npos) {
      times.push_back(m.time);
      lastOk.push_back(ok);
    }
  }
  ASSERT_EQ(times.size(), 3u) << registrar->Output();
  EXPECT_EQ(first.size(), 6u);  // each one answered the challenge
  EXPECT_GT(times[0] - started, 0.8);
  EXPECT_LT(times[0] - started, 1.6);
  for (size_t i = 1; i < times.size(); ++i) {
    // The period, then one more second, counted from the end of the previous registration: the
    // registrar's challenge and answer take what they take on a busy machine.
    EXPECT_GT(times[i] - times[i - 1], 1.8) << i;
    EXPECT_GT(times[i] - lastOk[i], 1.8) << i;
    EXPECT_LT(times[i] - lastOk[i], 2.6) << i;
  }
  // The standard form (no called user: the stack's "NewReg"), from the extension.
  const std::string all = registrar->Output();
  EXPECT_NE(all.find("REGISTER sip:NewReg@127.0.0.26 SIP/2.0"), std::string::npos) << all;
  EXPECT_NE(all.find("From: <sip:2001@"), std::string::npos) << all;
}

class SippCoreStartedLater : public SippCore {
 protected:
  SippCoreStartedLater() { startInSetUp_ = false; }
};

TEST_F(SippCoreStartedLater, RegisterModeOneAddressesTheRegistrarsHostAlone) {
  ASSERT_EQ(RegSetDwordAt(HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\Norvane Zirozididereri, Inc.\\VexaWare\\Service Providers\\Selkar",
                          "RegisterMode", 7),
            0);
  StartAndWait();
  auto registrar = Pbx::Serving("pbx_registrar_ok.xml", "127.0.0.27", 10060);
  ASSERT_TRUE(registrar->Listening());
  EXPECT_EQ(api.SIPKARegister("2001", 4, inet_addr("127.0.0.27"), 30, 0), 0);
  EXPECT_EQ(registrar->Wait(10000), 0) << registrar->Output();
  EXPECT_NE(registrar->Output().find("REGISTER sip:127.0.0.27 SIP/2.0"), std::string::npos)
      << registrar->Output();
}

// What the statistics trace wrote of one media start: its local RTP port, and the most it counted
// sent and received.
struct MediaStart {
  int localPort = 0;
  uint32_t sent = 0;
  uint32_t received = 0;
};

// The core with the keep-alive registration running (its flag rotates the RTP ports), a statistics
// line every second, and sipp at `pbxAddr` as the PBX that streams mu-law after media starts.
class SippMedia : public SippCore {
 protected:
  SippMedia() { startInSetUp_ = false; }
  void StartRegistered(const char* coreAddr, const char* pbxAddr, int32_t flag) {
    SetEnv("VX_CANTIVO_SIP_ADDR", coreAddr);
    RegSetDwordAt(HKEY_CURRENT_USER, cantivo::kSettingsKey, cantivo::kRtpTrace, 1000);
    StartAndWait();
    registrar_ = Pbx::Serving("pbx_registrar_ok.xml", pbxAddr, 10060, 5);
    ASSERT_TRUE(registrar_->Listening());
    EXPECT_EQ(api.SIPKARegister("2001", 4, inet_addr(pbxAddr), 30, flag), 0);
  }
  // The scenario template `name` with @STREAM@ filled in: `ms` of mu-law.
  std::string Scenario(const std::string& name, int ms) {
    const std::string stream = registry_.dir() + "/tone.ulaw";
    std::ofstream(stream, std::ios::binary) << std::string(static_cast<size_t>(8 * ms), '\x55');
    std::string xml = ReadFile(std::string(SOFTPHONE_SIPP_DIR) + name);
    for (size_t at; (at = xml.find("@STREAM@")) != std::string::npos;) xml.replace(at, 8, stream);
    const std::string path = registry_.dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << xml;
    return path;
  }
  // sipp at `pbxAddr` calls the core at `coreAddr` with the template `name` streaming `ms` each
  // time; the host answers, and the call runs until sipp hangs up.
  std::unique_ptr<Pbx> AnsweredCall(const std::string& name, int ms, const char* pbxAddr, const char* coreAddr) {
    auto pbx = Pbx::CallingWithMedia(Scenario(name, ms), pbxAddr, std::string(coreAddr) + ":" + std::to_string(sipPort));
    EXPECT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING)) << pbx->Output();
    EXPECT_EQ(api.AnswerCall(0), 0);
    EXPECT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED, 40000)) << pbx->Output();
    EXPECT_EQ(pbx->Wait(40000), 0) << pbx->Output();
    return pbx;
  }
  // Each media start of the call, from the statistics trace (read once the core has stopped and
  // flushed it).
  std::vector<MediaStart> MediaStarts() {
    std::vector<MediaStart> out;
    std::istringstream in(ReadFile(TraceFolder() / cantivo::kRtpTraceLogName));
    const std::regex start(R"(Codec is \S+, [0-9.]+:([0-9]+) <=> )");
    const std::regex counts(R"(Packet sent/recv\[ *([0-9]+)/ *([0-9]+)\])");
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, start)) {
        out.push_back({std::stoi(m[1]), 0, 0});
      } else if (!out.empty() && std::regex_search(line, m, counts)) {
        out.back().sent = std::max<uint32_t>(out.back().sent, static_cast<uint32_t>(std::stoul(m[1])));
        out.back().received = std::max<uint32_t>(out.back().received, static_cast<uint32_t>(std::stoul(m[2])));
      }
    }
    return out;
  }
  // The RTP port that the core's 200 to the INVITE of CSeq `cseq` names, and the session id and
  // version of its origin line (-1 when there is no such answer).
  struct Answer {
    int port = -1;
    long sessionId = -1;
    int version = -1;
  };
  static Answer AnswerTo(const Pbx& pbx, int cseq) {
    Answer a;
    const std::regex media(R"(m=audio ([0-9]+) )");
    const std::regex origin(R"(o=0 ([0-9]+) ([0-9]+) IN IP4)");
    for (const Pbx::Message& msg : pbx.Messages()) {
      std::smatch m;
      if (!msg.received || msg.text.find("SIP/2.0 200") == std::string::npos ||
          msg.text.find("CSeq: " + std::to_string(cseq) + " INVITE") == std::string::npos) {
        continue;
      }
      if (std::regex_search(msg.text, m, media)) a.port = std::stoi(m[1]);
      if (std::regex_search(msg.text, m, origin)) {
        a.sessionId = std::stol(m[1]);
        a.version = std::stoi(m[2]);
      }
    }
    return a;
  }

  std::unique_ptr<Pbx> registrar_;
};

// A call held and resumed twice while the ports rotate: each media start takes a new port, which
// the answer to its re-INVITE names, with the session's version raised (RFC 3264 8); sipp streams
// to the port of each answer and the core counts what arrives at each media start.
TEST_F(SippMedia, AudioArrivesAfterEveryResumeWhileThePortsRotate) {
  StartRegistered("127.0.0.31", "127.0.0.30", 1);
  auto pbx = AnsweredCall("pbx_hold_resume_template.xml", 2000, "127.0.0.30", "127.0.0.31");
  ASSERT_EQ(api.Uninitialize(), 0);
  const std::vector<MediaStart> starts = MediaStarts();
  ASSERT_EQ(starts.size(), 3u) << pbx->Output();
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_GT(starts[i].received, 0u) << "media start " << i + 1;
    EXPECT_GT(starts[i].sent, 0u) << "media start " << i + 1;
  }
  // One session, its version raised with each answer that says something new: the resumes move
  // the port, the holds by address change nothing.
  const Answer first = AnswerTo(*pbx, 1);
  std::vector<int> ports, versions;
  for (int cseq = 1; cseq <= 6; ++cseq) {
    const Answer a = AnswerTo(*pbx, cseq);
    EXPECT_EQ(a.sessionId, first.sessionId) << cseq;
    ports.push_back(a.port);
    versions.push_back(a.version);
  }
  EXPECT_EQ(ports, (std::vector<int>{30000, 30000, 30000, 30002, 30002, 30004}));
  EXPECT_EQ(versions, (std::vector<int>{0, 0, 0, 1, 1, 2}));
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i].localPort, 30000 + 2 * static_cast<int>(i));
}

// The core's own re-INVITE ("m") while the ports rotate: its offer names the port the media
// listen on, though the port counter moved on when they started, and sipp streams there after its
// 200; once more after the far end held and resumed the call on the next port. Audio goes both
// ways through each media start, which the own re-INVITEs leave running.
TEST_F(SippMedia, TheCoresOwnReinviteOffersThePortItsMediaListenOnWhileThePortsRotate) {
  StartRegistered("127.0.0.39", "127.0.0.38", 1);
  auto pbx = Pbx::CallingWithMedia(Scenario("pbx_own_reinvite_template.xml", 2000), "127.0.0.38",
                                   "127.0.0.39:" + std::to_string(sipPort));
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING)) << pbx->Output();
  EXPECT_EQ(api.AnswerCall(0), 0);
  // A media start is the statistics line of all zeros its trace begins with, after a line that
  // counted what the media before it sent.
  auto starts = [&] {
    size_t n = 0;
    bool counted = true;
    for (const sCantivoNotify& note : rec.Stats()) {
      cantivo::RtpStatsPayload p{};
      std::memcpy(&p, note.payload, sizeof p);
      const bool zero = p.packetsSent == 0 && p.packetsReceived == 0;
      if (zero && counted) ++n;
      counted = !zero;
    }
    return n;
  };
  // The far end's re-INVITE starts the media, its resume restarts them: "m" after each.
  for (size_t start = 1; start <= 2; ++start) {
    ASSERT_TRUE(e2e::Eventually([&] { return starts() >= start; }, 20000)) << pbx->Output();
    EXPECT_EQ(api.SendDigits("m", 1), 0);
  }
  EXPECT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED, 40000)) << pbx->Output();
  EXPECT_EQ(pbx->Wait(40000), 0) << pbx->Output();
  ASSERT_EQ(api.Uninitialize(), 0);
  std::vector<int> offered;
  for (const Pbx::Message& m : pbx->Messages()) {
    std::smatch port;
    if (m.received && m.text.find_first_not_of('\n') == m.text.find("INVITE ") &&
        std::regex_search(m.text, port, std::regex("m=audio ([0-9]+) "))) {
      offered.push_back(std::stoi(port[1]));
    }
  }
  EXPECT_EQ(offered, (std::vector<int>{30000, 30002})) << pbx->Output();
  const std::vector<MediaStart> media = MediaStarts();
  ASSERT_EQ(media.size(), 2u) << pbx->Output();
  for (size_t i = 0; i < media.size(); ++i) {
    EXPECT_EQ(media[i].localPort, 30000 + 2 * static_cast<int>(i));
    EXPECT_GT(media[i].received, 0u) << "media start " << i + 1;
    EXPECT_GT(media[i].sent, 0u) << "media start " << i + 1;
  }
}

// Offers the core cannot take are refused with 488 and change nothing: no port moves, the media
// go on; a usable offer afterwards restarts them on the next port. That last offer has a video
// line and a second audio stream around the one the core takes: the answer has a line for each,
// the others refused with port 0 (the template checks them), so its version is raised whatever
// the port. With and without rotating ports.
class SippRefused : public SippMedia, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SippRefused, AnOfferWithoutACommonCodecOrUnreadableIsRefusedAndChangesNothing) {
  const int32_t flag = GetParam();
  StartRegistered(flag != 0 ? "127.0.0.33" : "127.0.0.35", flag != 0 ? "127.0.0.32" : "127.0.0.34", flag);
  auto pbx = AnsweredCall("pbx_refused_offers_template.xml", 1000, flag != 0 ? "127.0.0.32" : "127.0.0.34",
                          flag != 0 ? "127.0.0.33" : "127.0.0.35");
  ASSERT_EQ(api.Uninitialize(), 0);
  const int next = flag != 0 ? 30002 : 30000;
  EXPECT_EQ(AnswerTo(*pbx, 2).port, 30000);
  EXPECT_EQ(AnswerTo(*pbx, 6).port, next);
  EXPECT_EQ(AnswerTo(*pbx, 6).version, 1);
  const std::vector<MediaStart> starts = MediaStarts();
  ASSERT_EQ(starts.size(), 2u) << pbx->Output();
  EXPECT_EQ(starts[0].localPort, 30000);
  EXPECT_EQ(starts[1].localPort, next);
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_GT(starts[i].received, 0u) << "media start " << i + 1;
    EXPECT_GT(starts[i].sent, 0u) << "media start " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Flag, SippRefused, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return info.param != 0 ? std::string("Rotating") : std::string("Fixed");
                         });

// A call offered without SDP starts its media from the answer in the ACK. The far end's holds: with
// a=sendonly the core answers recvonly and only receives (it sends nothing), with a=inactive it
// answers inactive and stops; a resume restarts both ways. A re-INVITE without an offer is
// answered with the session as the offer and the call goes on with audio.
TEST_F(SippMedia, DelayedOfferHoldsFromTheFarEndAndAReinviteWithoutAnOffer) {
  StartRegistered("127.0.0.37", "127.0.0.36", 1);
  auto pbx = AnsweredCall("pbx_holds_template.xml", 1000, "127.0.0.36", "127.0.0.37");
  ASSERT_EQ(api.Uninitialize(), 0);
  const std::vector<MediaStart> starts = MediaStarts();
  ASSERT_EQ(starts.size(), 4u) << pbx->Output();
  // The delayed offer's media, the receive-only hold, the resume, the re-INVITE without an offer.
  EXPECT_EQ(starts[0].localPort, 30000);
  EXPECT_EQ(starts[1].localPort, 30002);
  EXPECT_EQ(starts[2].localPort, 30004);
  EXPECT_EQ(starts[3].localPort, 30006);
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_GT(starts[i].received, 0u) << "media start " << i + 1;
  EXPECT_GT(starts[0].sent, 0u);
  EXPECT_EQ(starts[1].sent, 0u);
  EXPECT_GT(starts[2].sent, 0u);
  EXPECT_GT(starts[3].sent, 0u);
  // The offer in the 200 to the re-INVITE without one is the session as it stands.
  const Answer resumed = AnswerTo(*pbx, 4);
  const Answer offered = AnswerTo(*pbx, 5);
  EXPECT_EQ(offered.sessionId, resumed.sessionId);
  EXPECT_EQ(offered.port, 30006);
  EXPECT_EQ(offered.version, resumed.version + 1);
}

// With the keep-alive running and its flag set, each media start moves the RTP port on by 2.
class SippPorts : public SippCore, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SippPorts, TheSecondCallUsesTheNextPortOnlyWithTheFlag) {
  const int32_t flag = GetParam();
  const std::string registrarAddr = flag != 0 ? "127.0.0.28" : "127.0.0.29";
  auto registrar = Pbx::Serving("pbx_registrar_ok.xml", registrarAddr, 10060, 5);
  ASSERT_TRUE(registrar->Listening());
  EXPECT_EQ(api.SIPKARegister("2001", 4, inet_addr(registrarAddr.c_str()), 30, flag), 0);
  std::vector<std::string> ports;
  for (int call = 0; call < 2; ++call) {
    auto pbx = Pbx::Calling("pbx_calls_in_again.xml", sipPort);
    AnswerWhenRinging(*pbx);
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx->Output();
    EXPECT_EQ(pbx->Wait(), 0) << pbx->Output();
    for (const Pbx::Message& m : pbx->Messages()) {
      std::smatch port;
      if (m.received && std::regex_search(m.text, port, std::regex("m=audio ([0-9]+) RTP/AVP 4 0 18"))) {
        ports.push_back(port[1]);
        break;
      }
    }
  }
  const std::vector<std::string> want =
      flag != 0 ? std::vector<std::string>{"30000", "30002"} : std::vector<std::string>{"30000", "30000"};
  EXPECT_EQ(ports, want);
}

INSTANTIATE_TEST_SUITE_P(Flag, SippPorts, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return info.param != 0 ? std::string("Rotating") : std::string("Fixed");
                         });

}  // namespace
