// The keep-alive registration fails while the core's call is connected: its registrar never
// answers, refuses (403) or challenges again and again. Raw peers play the PBX (its SIP, and the
// RTP it streams and records) and the registrar. The call stays up with audio both ways; the
// failure is the registration's, and the main log says so. The PBX hangs up at the end; its
// re-INVITE after that finds no dialog. The registrar is at a free port; each test has addresses
// of its own (127.0.0.9x, where the core takes its RTP port), so that tests side by side never meet.
// The REGISTER is resent every 100 ms: a registration that gets no answer fails after 1 s, not 10;
// a refusal ends it at once.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "ARegistry.h"
#include "CantivoSettings.h"
#include "RtpTrace.h"
#include "cantivo_e2e.h"
#include "media_e2e.h"

namespace {

using namespace cantivo_e2e;
using Events = std::vector<int32_t>;

// A SIP peer on a UDP socket of its own: message texts to any address, and every message it
// received, with its source.
class TextPeer {
 public:
  struct Message {
    std::string text;
    uint32_t from = 0;
    uint16_t fromPort = 0;
  };
  explicit TextPeer(const char* addr, uint16_t port = 0) : udp_(addr, port) {}
  uint16_t port() const { return udp_.port(); }

  void SendTo(const std::string& text, uint32_t addr, uint16_t port) {
    udp_.SendTo(mediatest::Bytes(text.begin(), text.end()), port, addr);
  }
  // The next message within `ms` (an empty text after the time).
  Message Recv(int ms) {
    Message m;
    pollfd p{udp_.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return m;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(udp_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return m;
    m = {std::string(buf, static_cast<size_t>(n)), from.sin_addr.s_addr, ntohs(from.sin_port)};
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(m.text);
    return m;
  }
  // The next message that starts with `start` and holds `also`, within `ms`; others are kept in
  // what was seen and skipped.
  std::string RecvMatching(const std::string& start, const std::string& also, int ms = 8000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return "";
      const Message m = Recv(static_cast<int>(left));
      if (m.text.rfind(start, 0) == 0 && m.text.find(also) != std::string::npos) return m.text;
    }
  }
  // Every message received so far, after taking what is still waiting.
  std::vector<std::string> Seen() {
    while (!Recv(100).text.empty()) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  mediatest::UdpPeer udp_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The answer to a request: its Vias, From, Call-ID and CSeq; its To with a tag.
std::string ResponseTo(const std::string& request, const std::string& status, const std::string& extra = "") {
  std::string vias;
  std::istringstream lines(request);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Via:", 0) == 0) vias += line + "\n";
  }
  std::string to = e2e::HeaderOf(request, "To");
  if (e2e::TagOf(to).empty()) to += ";tag=registrar";
  return "SIP/2.0 " + status + "\r\n" + vias + "From: " + e2e::HeaderOf(request, "From") + "\r\nTo: " + to +
         "\r\nCall-ID: " + e2e::HeaderOf(request, "Call-ID") + "\r\nCSeq: " + e2e::HeaderOf(request, "CSeq") +
         "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

enum class Registrar { kSilent, kRefuses, kChallenges };

// The registrar at a free port of `addr`: it fails the first registration as `how` says, and
// accepts (200) every registration after it.
class RegistrarPeer {
 public:
  RegistrarPeer(const char* addr, Registrar how) : peer_(addr), how_(how) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~RegistrarPeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return peer_.port(); }
  // The registrations seen (their Call-IDs), in order.
  size_t Registrations() {
    std::lock_guard<std::mutex> lock(mu_);
    return callIds_.size();
  }

 private:
  void Loop() {
    int nonce = 0;
    while (!stop_) {
      const TextPeer::Message m = peer_.Recv(20);
      if (m.text.rfind("REGISTER ", 0) != 0) continue;
      const std::string callId = e2e::HeaderOf(m.text, "Call-ID");
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (callIds_.empty() || callIds_.back() != callId) callIds_.push_back(callId);
        first = callIds_.size() == 1;
      }
      std::string answer;
      if (!first) {
        answer = ResponseTo(m.text, "200 OK", "Expires: 60\r\n");
      } else if (how_ == Registrar::kRefuses) {
        answer = ResponseTo(m.text, "403 Forbidden");
      } else if (how_ == Registrar::kChallenges) {
        answer = ResponseTo(m.text, "401 Unauthorized",
                            "WWW-Authenticate: Digest realm=\"pbx.test\", nonce=\"n" +
                                std::to_string(++nonce) + "\", algorithm=MD5\r\n");
      }
      if (!answer.empty()) peer_.SendTo(answer, m.from, m.fromPort);
    }
  }

  TextPeer peer_;
  const Registrar how_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> callIds_;
  std::thread thread_;
};

// Streams mu-law RTP (20 ms packets) from the peer's RTP socket to the core until it goes.
class Streamer {
 public:
  Streamer(mediae2e::RecordingPeer& from, uint32_t toAddr, uint16_t toPort) {
    thread_ = std::thread([&from, toAddr, toPort, this] {
      mediatest::RtpFields f;
      f.ssrc = 0x5EED0001;
      for (uint16_t seq = 1; !stop_; ++seq) {
        f.seq = seq;
        f.ts = 160u * seq;
        from.rtp().SendTo(mediatest::RtpBytes(f), toPort, toAddr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Streamer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RegistrarDuringCall : public CoreTest, public ::testing::WithParamInterface<Registrar> {
 protected:
  // The PBX's requests in the dialog with the core.
  std::string Request(const std::string& method, int cseq, const std::string& sdp = "") {
    const std::string uri = "sip:2001@" + core_ + ":" + std::to_string(sipPort);
    std::string text = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peer_ + ":" +
                       std::to_string(pbx_->port()) + ";branch=z9hG4bK-" + method + std::to_string(cseq) +
                       "\r\nFrom: <sip:pbx@" + peer_ + ">;tag=pbx\r\nTo: <" + uri + ">" +
                       (toTag_.empty() ? "" : ";tag=" + toTag_) + "\r\nCall-ID: registrar-call@" + peer_ +
                       "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:pbx@" + peer_ +
                       ":" + std::to_string(pbx_->port()) + ">\r\nMax-Forwards: 70\r\n";
    if (sdp.empty()) return text + "Content-Length: 0\r\n\r\n";
    return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
           "\r\n\r\n" + sdp;
  }
  std::string Offer(int version) {
    return "v=0\r\no=pbx 1 " + std::to_string(version) + " IN IP4 " + peer_ + "\r\ns=-\r\nc=IN IP4 " + peer_ +
           "\r\nt=0 0\r\nm=audio " + std::to_string(media_->port()) +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  }
  void Send(const std::string& text) { pbx_->SendTo(text, inet_addr(core_.c_str()), sipPort); }
  // The 200 to the PBX's request of CSeq `cseq`.
  std::string OkTo(int cseq, const std::string& method) {
    return pbx_->RecvMatching("SIP/2.0 200", "CSeq: " + std::to_string(cseq) + " " + method);
  }
  // The PBX's requests go from `peer_`, its media to `media_`; the PBX calls and the host answers.
  void AnswerThePbxsCall() {
    pbx_ = std::make_unique<TextPeer>(peer_.c_str());
    media_ = std::make_unique<mediae2e::RecordingPeer>(peer_.c_str());
    Send(Request("INVITE", 1, Offer(1)));
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING));
    ASSERT_EQ(api.AnswerCall(0), 0);
    const std::string ok = OkTo(1, "INVITE");
    ASSERT_FALSE(ok.empty());
    toTag_ = e2e::TagOf(e2e::HeaderOf(ok, "To"));
    Send(Request("ACK", 1));
  }
  // Packets the core received, as its last statistics say.
  uint32_t ReceivedByCore() {
    const auto stats = rec.Stats();
    cantivo::RtpStatsPayload p{};
    if (!stats.empty()) std::memcpy(&p, stats.back().payload, sizeof p);
    return p.packetsReceived;
  }

  std::string core_;
  std::string peer_;
  std::string toTag_;
  std::unique_ptr<TextPeer> pbx_;
  std::unique_ptr<mediae2e::RecordingPeer> media_;
  Recorder& rec = Recorder::Instance();
};

TEST_P(RegistrarDuringCall, TheCallStaysUpWithAudioBothWaysAndTheFailureIsTheRegistrations) {
  const int n = static_cast<int>(GetParam());
  core_ = "127.0.0.9" + std::to_string(1 + 2 * n);
  peer_ = "127.0.0.9" + std::to_string(2 + 2 * n);
  RegistrarPeer registrar(peer_.c_str(), GetParam());
  ASSERT_NE(registrar.port(), 0);
  SetEnv("VX_CANTIVO_SIP_ADDR", core_);
  SetEnv("VX_CANTIVO_REGISTRAR_PORT", std::to_string(registrar.port()));
  SetEnv("VX_CANTIVO_REGISTER_RESEND_MS", "100");
  RegSetDwordAt(HKEY_CURRENT_USER, cantivo::kSettingsKey, cantivo::kRtpTrace,
                200);  // statistics five times a second
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLineReady());

  // The PBX calls, the host answers, the PBX starts the media with a re-INVITE.
  ASSERT_NO_FATAL_FAILURE(AnswerThePbxsCall());
  Send(Request("INVITE", 2, Offer(2)));
  const std::string answer = OkTo(2, "INVITE");
  std::smatch port;
  ASSERT_TRUE(std::regex_search(answer, port, std::regex("m=audio ([0-9]+) "))) << answer;
  Send(Request("ACK", 2));
  Streamer stream(*media_, inet_addr(core_.c_str()), static_cast<uint16_t>(std::stoi(port[1])));
  ASSERT_TRUE(mediatest::WaitFor([&] { return media_->RtpCount() > 0 && ReceivedByCore() > 0; }, 10000));

  // The registration fails; the keep-alive goes on with a new one once it has.
  ASSERT_EQ(api.SIPKARegister("2001", 4, inet_addr(peer_.c_str()), 1, 0), 0);
  ASSERT_TRUE(mediatest::WaitFor([&] { return registrar.Registrations() >= 2; }, 15000))
      << "no registration after the first one ended";

  // The call is up, and audio goes on both ways.
  EXPECT_EQ(rec.CallEvents(), (Events{CANTIVO_CALL_INCOMING, CANTIVO_CALL_ALERTING, CANTIVO_CALL_CONNECTED}));
  const size_t sent = media_->RtpCount();
  const uint32_t received = ReceivedByCore();
  EXPECT_TRUE(
      mediatest::WaitFor([&] { return media_->RtpCount() > sent + 10 && ReceivedByCore() > received; }, 5000))
      << "sent " << media_->RtpCount() - sent << ", received " << ReceivedByCore() - received;

  // The PBX hangs up; the core never did.
  Send(Request("BYE", 3));
  EXPECT_FALSE(OkTo(3, "BYE").empty());
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED));
  // A re-INVITE after the BYE finds no dialog.
  Send(Request("INVITE", 4, Offer(3)));
  EXPECT_FALSE(pbx_->RecvMatching("SIP/2.0 481", "CSeq: 4 INVITE").empty());
  for (const std::string& m : pbx_->Seen()) EXPECT_NE(m.rfind("BYE ", 0), 0u) << m;
  ASSERT_EQ(api.Uninitialize(), 0);
  const std::string log = MainLog();
  const std::string failed =
      "SIP Register of 2001 at " + peer_ + (GetParam() == Registrar::kRefuses ? " refused (403)" : " failed");
  EXPECT_NE(log.find(failed), std::string::npos) << log;
  EXPECT_EQ(log.find(failed), log.rfind(failed)) << "only the first registration failed";
}

// The host quits while the registrar never answers and a call is connected: the call's BYE goes
// out at once and the core is gone soon after, while the REGISTER's wait (ten resends a second
// apart) is left behind. The PBX answers the BYE as any peer does.
class QuitWhileRegistering : public RegistrarDuringCall {};

TEST_F(QuitWhileRegistering, TheCallsByeGoesOutAtOnceAndTheCoreIsGoneWithinTwoSeconds) {
  core_ = "127.0.0.97";
  peer_ = "127.0.0.98";
  TextPeer registrar(peer_.c_str());  // silent
  SetEnv("VX_CANTIVO_SIP_ADDR", core_);
  SetEnv("VX_CANTIVO_REGISTRAR_PORT", std::to_string(registrar.port()));
  SetEnv("VX_CANTIVO_REGISTER_RESEND_MS", "1000");
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLineReady());

  ASSERT_NO_FATAL_FAILURE(AnswerThePbxsCall());
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_CONNECTED));
  ASSERT_EQ(api.SIPKARegister("2001", 4, inet_addr(peer_.c_str()), 30, 0), 0);
  ASSERT_FALSE(registrar.RecvMatching("REGISTER ", "", 5000).empty());

  using SteadyClock = std::chrono::steady_clock;
  const auto quit = SteadyClock::now();
  SteadyClock::time_point goneAt;
  std::thread host([&] {
    EXPECT_EQ(api.Uninitialize(), 0);
    goneAt = SteadyClock::now();
  });
  const std::string bye = pbx_->RecvMatching("BYE ", "", 15000);
  const auto byeAt = SteadyClock::now();
  if (!bye.empty()) pbx_->SendTo(ResponseTo(bye, "200 OK"), inet_addr(core_.c_str()), sipPort);
  host.join();
  ASSERT_FALSE(bye.empty());
  EXPECT_LT(byeAt - quit, std::chrono::seconds(1));
  EXPECT_LT(goneAt - quit, std::chrono::seconds(2));
  EXPECT_EQ(MainLog().find("SIP Register of 2001"), std::string::npos) << "a stopped wait is no failure";
}

std::string RegistrarName(const ::testing::TestParamInfo<Registrar>& info) {
  static const char* const kNames[] = {"Silent", "Refuses", "Challenges"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Registrars, RegistrarDuringCall,
                         ::testing::Values(Registrar::kSilent, Registrar::kRefuses, Registrar::kChallenges),
                         RegistrarName);

}  // namespace
