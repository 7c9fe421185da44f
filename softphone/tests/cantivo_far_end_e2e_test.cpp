// The core against a raw SIP peer at the moments where the far end's answer crosses what the core
// does: the host hangs up a ringing call just as the PBX answers it (the 200 crosses the CANCEL),
// the PBX refuses the core's own re-INVITE (491, 500, 603), and the registrar refuses the
// keep-alive registration outright. Each test has addresses of its own (127.0.0.6x, 7x, 8x): calls
// the core places go to port 5060 of its address, registrations to a free port.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "ARegistry.h"
#include "CantivoSettings.h"
#include "RtpTrace.h"
#include "cantivo_e2e.h"
#include "media_e2e.h"

namespace {

using namespace cantivo_e2e;
using Events = std::vector<int32_t>;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The answer to a request: its Vias, From, Call-ID and CSeq (or `cseq`), its To with `tag` when it
// has none, and `extra` headers and the SDP `body`.
std::string ResponseTo(const std::string& request, const std::string& status, const std::string& tag = "pbx-callee",
                       const std::string& body = "", const std::string& cseq = "") {
  std::string vias;
  std::istringstream lines(request);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Via:", 0) == 0) vias += line + "\n";
  }
  std::string to = e2e::HeaderOf(request, "To");
  if (e2e::TagOf(to).empty() && !tag.empty()) to += ";tag=" + tag;
  std::string text = "SIP/2.0 " + status + "\r\n" + vias + "From: " + e2e::HeaderOf(request, "From") + "\r\nTo: " +
                     to + "\r\nCall-ID: " + e2e::HeaderOf(request, "Call-ID") +
                     "\r\nCSeq: " + (cseq.empty() ? e2e::HeaderOf(request, "CSeq") : cseq) + "\r\n";
  if (body.empty()) return text + "Content-Length: 0\r\n\r\n";
  return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string Sdp(const std::string& addr, uint16_t port, int version = 1) {
  return "v=0\r\no=pbx 1 " + std::to_string(version) + " IN IP4 " + addr + "\r\ns=-\r\nc=IN IP4 " + addr +
         "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

int CSeqOf(const std::string& msg) { return std::atoi(e2e::HeaderOf(msg, "CSeq").c_str()); }

// ---------------------------------------------------------------------------------------------
// The host hangs up as the PBX answers

// The host hangs up the ringing call; the PBX's 200 to the INVITE comes just before its 200 (or
// 481) to the CANCEL. The core acknowledges the 200 and ends the call with a BYE at once, and the
// line is released within a second: the host never sees the call connected.
class HangUpAsThePbxAnswers : public CoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HangUpAsThePbxAnswers, TheCallEndsAtBothEndsAtOnce) {
  const std::string pbxAddr = std::string("127.0.0.6") + (std::strncmp(GetParam(), "200", 3) == 0 ? "1" : "2");
  vxtest::FixedPortTurn turn(pbxAddr, 5060);
  e2e::UdpPeer pbx(5060, inet_addr(pbxAddr.c_str()));
  ASSERT_EQ(pbx.Port(), 5060);
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLineReady());
  Recorder& rec = Recorder::Instance();
  const std::string number = "1000@" + pbxAddr;
  int32_t id = -1;
  ASSERT_EQ(api.MakeCall(static_cast<int32_t>(number.size()), number.c_str(), &id), 0);
  const std::string invite = pbx.RecvMatching("INVITE", 5000);
  ASSERT_FALSE(invite.empty());
  pbx.Reply(ResponseTo(invite, "180 Ringing"));
  ASSERT_TRUE(e2e::Eventually([&] { return LineLog().find("(ST_SEIZE->ST_RINGBACK)") != std::string::npos; }));

  ASSERT_EQ(api.DropCall(0), 0);
  const std::string cancel = pbx.RecvMatching("CANCEL", 3000);
  ASSERT_FALSE(cancel.empty());
  const int64_t answeredAt = NowMs();
  pbx.Reply(ResponseTo(invite, "200 OK", "pbx-callee", Sdp(pbxAddr, 40600)));
  pbx.Reply(ResponseTo(cancel, GetParam()));
  const std::string ack = pbx.RecvMatching("ACK", 1000);
  const std::string bye = pbx.RecvMatching("BYE", 1000);
  ASSERT_FALSE(ack.empty()) << "the 200 was not acknowledged";
  EXPECT_EQ(e2e::HeaderOf(ack, "CSeq"), std::to_string(CSeqOf(invite)) + " ACK");
  ASSERT_FALSE(bye.empty()) << "no BYE after the ACK: the call stays up at the PBX";
  EXPECT_EQ(e2e::TagOf(e2e::HeaderOf(bye, "To")), "pbx-callee");
  pbx.Reply(ResponseTo(bye, "200 OK"));
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED, 5000));
  EXPECT_LT(NowMs() - answeredAt, 1000) << "the line was released late";
  for (int32_t e : rec.CallEvents()) EXPECT_NE(e, CANTIVO_CALL_CONNECTED);
  // Nothing more reaches the PBX: the BYE was answered.
  for (std::string m; !(m = pbx.Recv(1200)).empty();) ADD_FAILURE() << m;
}

INSTANTIATE_TEST_SUITE_P(CancelAnswers, HangUpAsThePbxAnswers,
                         ::testing::Values("200 OK", "481 Call/Transaction Does Not Exist"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 3) == "200" ? "Ok" : "NoTransaction";
                         });

// ---------------------------------------------------------------------------------------------
// The PBX refuses the core's own re-INVITE

// The PBX calls, the host answers, the PBX's re-INVITE starts the media both ways. The host's "m"
// sends the core's own re-INVITE, which the PBX refuses: the refusal is acknowledged once, the
// re-INVITE is not sent again, the media go on as they were, and the next re-INVITE goes out: after
// a 491 by the core itself within 2 s (it did not make the Call-ID), after any other refusal as soon
// as the host asks again.
class OwnReinviteRefused : public CoreTest, public ::testing::WithParamInterface<int> {
 protected:
  std::string Request(const std::string& method, int cseq, const std::string& sdp = "") {
    const std::string uri = "sip:2001@127.0.0.1:" + std::to_string(sipPort);
    std::string text = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peer_ + ":" +
                       std::to_string(pbx_->Port()) + ";branch=z9hG4bK-" + method + std::to_string(cseq) +
                       "\r\nFrom: <sip:pbx@" + peer_ + ">;tag=pbx\r\nTo: <" + uri + ">" +
                       (toTag_.empty() ? "" : ";tag=" + toTag_) + "\r\nCall-ID: refused-reinvite@" + peer_ +
                       "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:pbx@" + peer_ + ":" +
                       std::to_string(pbx_->Port()) + ">\r\nMax-Forwards: 70\r\n";
    if (sdp.empty()) return text + "Content-Length: 0\r\n\r\n";
    return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
           "\r\n\r\n" + sdp;
  }
  void Send(const std::string& text) { pbx_->SendTo(sipPort, text); }
  std::string OkTo(int cseq, const std::string& method) {
    return pbx_->RecvMatching("SIP/2.0 200", 5000, "CSeq: " + std::to_string(cseq) + " " + method);
  }
  // Packets the core received, as its last statistics say.
  uint32_t ReceivedByCore() {
    const auto stats = Recorder::Instance().Stats();
    cantivo::RtpStatsPayload p{};
    if (!stats.empty()) std::memcpy(&p, stats.back().payload, sizeof p);
    return p.packetsReceived;
  }
  // Audio flows both ways: more RTP reaches the PBX from the core's port, and the core counts more
  // of the PBX's.
  ::testing::AssertionResult AudioBothWays() {
    const size_t sent = media_->RtpCount();
    const uint32_t received = ReceivedByCore();
    if (!mediatest::WaitFor([&] { return media_->RtpCount() > sent + 10 && ReceivedByCore() > received + 10; },
                            5000)) {
      return ::testing::AssertionFailure() << "sent " << media_->RtpCount() - sent << ", received "
                                           << ReceivedByCore() - received;
    }
    for (const auto& d : media_->Taken()) {
      if (!d.rtcp && d.fromPort != corePort_) {
        return ::testing::AssertionFailure() << "RTP from port " << d.fromPort << ", not " << corePort_;
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::string peer_;
  std::string toTag_;
  uint16_t corePort_ = 0;
  std::unique_ptr<e2e::UdpPeer> pbx_;
  std::unique_ptr<mediae2e::RecordingPeer> media_;
};

TEST_P(OwnReinviteRefused, AckedOnceNotResentMediaGoOnAndTheNextReinviteGoesOut) {
  const int status = GetParam();
  peer_ = "127.0.0.7" + std::to_string(status % 10);
  RegSetDwordAt(HKEY_CURRENT_USER, cantivo::kSettingsKey, cantivo::kRtpTrace, 200);  // statistics five times a second
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLineReady());
  Recorder& rec = Recorder::Instance();
  pbx_ = std::make_unique<e2e::UdpPeer>(0, inet_addr(peer_.c_str()));
  media_ = std::make_unique<mediae2e::RecordingPeer>(peer_.c_str());

  Send(Request("INVITE", 1, Sdp(peer_, media_->port(), 1)));
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING));
  ASSERT_EQ(api.AnswerCall(0), 0);
  const std::string ok = OkTo(1, "INVITE");
  ASSERT_FALSE(ok.empty());
  toTag_ = e2e::TagOf(e2e::HeaderOf(ok, "To"));
  Send(Request("ACK", 1));
  Send(Request("INVITE", 2, Sdp(peer_, media_->port(), 2)));
  const std::string answer = OkTo(2, "INVITE");
  std::smatch port;
  ASSERT_TRUE(std::regex_search(answer, port, std::regex("m=audio ([0-9]+) "))) << answer;
  corePort_ = static_cast<uint16_t>(std::stoi(port[1]));
  Send(Request("ACK", 2));
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    mediatest::RtpFields f;
    f.ssrc = 0x5EED0002;
    for (uint16_t seq = 1; !stop; ++seq) {
      f.seq = seq;
      f.ts = 160u * seq;
      media_->rtp().SendTo(mediatest::RtpBytes(f), corePort_, inet_addr("127.0.0.1"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      thread.join();
    }
  } joiner{stop, stream};
  ASSERT_TRUE(AudioBothWays());

  // The core's own re-INVITE, refused.
  ASSERT_EQ(api.SendDigits("m", 1), 0);
  const std::string reinvite = pbx_->RecvMatching("INVITE", 5000);
  ASSERT_FALSE(reinvite.empty());
  const int cseq = CSeqOf(reinvite);
  pbx_->Reply(ResponseTo(reinvite, std::to_string(status) + " Refused", ""));
  const int64_t refusedAt = NowMs();
  const std::string ack = pbx_->RecvMatching("ACK", 1000);
  ASSERT_FALSE(ack.empty()) << "the refusal was not acknowledged";
  EXPECT_EQ(e2e::HeaderOf(ack, "CSeq"), std::to_string(cseq) + " ACK");
  EXPECT_EQ(e2e::HeaderOf(ack, "Via"), e2e::HeaderOf(reinvite, "Via"));  // the re-INVITE's transaction

  // Nothing of the refused re-INVITE again; after a 491 the core tries once more on its own.
  std::string next;
  for (std::string m; next.empty() && !(m = pbx_->Recv(status == 491 ? 2500 : 1500)).empty();) {
    if (m.rfind("INVITE ", 0) == 0 && CSeqOf(m) != cseq) {
      next = m;
    } else {
      ADD_FAILURE() << "after the ACK: " << m;
    }
  }
  if (status == 491) {
    ASSERT_FALSE(next.empty()) << "the re-INVITE was not tried again after its 491";
    EXPECT_LT(NowMs() - refusedAt, 2500);
  } else {
    EXPECT_TRUE(next.empty()) << next;
    ASSERT_TRUE(AudioBothWays());
    ASSERT_EQ(api.SendDigits("m", 1), 0);
    next = pbx_->RecvMatching("INVITE", 1000);
    ASSERT_FALSE(next.empty()) << "the host's next re-INVITE did not go out";
  }
  EXPECT_EQ(CSeqOf(next), cseq + 1);
  EXPECT_NE(next.find("m=audio " + std::to_string(corePort_) + " "), std::string::npos) << next;
  pbx_->Reply(ResponseTo(next, "200 OK", "", Sdp(peer_, media_->port(), 3)));
  EXPECT_FALSE(pbx_->RecvMatching("ACK", 1000).empty());
  EXPECT_TRUE(AudioBothWays());

  Send(Request("BYE", 3));
  EXPECT_FALSE(OkTo(3, "BYE").empty());
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED));
}

INSTANTIATE_TEST_SUITE_P(Refusals, OwnReinviteRefused, ::testing::Values(491, 500, 603));

// ---------------------------------------------------------------------------------------------
// The registrar refuses the keep-alive registration

// A refusal other than a challenge is final: the REGISTER is not sent again, and the keep-alive
// goes on (a new registration a period later) instead of waiting through ten resends; the main log
// names the refusal. The REGISTER is resent every second, as by default.
class RegisterRefused : public CoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(RegisterRefused, IsFinalAtOnce) {
  const int status = GetParam();
  const std::string addr = status == 403 ? "127.0.0.81" : status == 404 ? "127.0.0.82" : "127.0.0.83";
  e2e::UdpPeer registrar(0, inet_addr(addr.c_str()));
  ASSERT_NE(registrar.Port(), 0);
  SetEnv("VX_CANTIVO_REGISTRAR_PORT", std::to_string(registrar.Port()));
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(api.SIPKARegister("2001", 4, inet_addr(addr.c_str()), 1, 0), 0);
  const std::string first = registrar.RecvMatching("REGISTER", 5000);
  ASSERT_FALSE(first.empty());
  registrar.Reply(ResponseTo(first, std::to_string(status) + " Refused", "registrar"));
  // The next registration comes a period (a second) later; a resend of the refused one would have
  // come after a second, the next registration after ten.
  const std::string next = registrar.RecvMatching("REGISTER", 6000);
  ASSERT_FALSE(next.empty()) << "the keep-alive waited for the refused registration";
  EXPECT_NE(e2e::HeaderOf(next, "Call-ID"), e2e::HeaderOf(first, "Call-ID")) << "the refused REGISTER was sent again";
  registrar.Reply(ResponseTo(next, "200 OK", "registrar"));
  ASSERT_EQ(api.Uninitialize(), 0);
  const std::string log = MainLog();
  EXPECT_NE(log.find("SIP Register of 2001 at " + addr + " refused (" + std::to_string(status) + ")."),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RegisterRefused, ::testing::Values(403, 404, 503));

}  // namespace
