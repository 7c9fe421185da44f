// Calls through the whole stack: the state machine, the call operations and the registration and
// INFO operations, against sipp (child process) and against a raw UDP peer, all on 127.0.0.1.
// The owner's side runs on the test thread; the stack's own threads deliver the line events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SipDigest.h"
#include "SipProfile.h"
#include "sip_e2e_owner.h"

using namespace e2e;

namespace {

// How the owner treats what sipp starts.
enum class Owner {
  kAnswer,        // answer calls; release after the peer's BYE; confirm re-INVITEs
  kAnswerHangUp,  // answer, then release the call itself once it is connected
  kReject,        // reject with busy (486)
  kAlert,         // only alert (sipp cancels)
};

std::string Md5(const std::string& text) {
  char out[33] = {};
  SipMd5Hex(text.c_str(), out);
  return out;
}

// The owner's side of whatever sipp starts, on the test thread until sipp ends: every line event
// is taken from the queue and answered as an owner does.
void Serve(E2eOwner& owner, Sipp& sipp, Owner how) {
  for (;;) {
    std::unique_ptr<CLineEvt> e = owner.events.Next(10);
    if (e == nullptr) {
      if (sipp.Done()) return;
      continue;
    }
    CSipCall* call = e->pCall;
    ASSERT_NE(call, nullptr) << "event " << e->code << " without its call";
    switch (e->code) {
      case EV_CALL_PRESENT:
        if (how == Owner::kReject) {
          EXPECT_EQ(call->RejectCall(17, nullptr), 0);
        } else if (how == Owner::kAlert) {
          EXPECT_EQ(call->Alerting(nullptr), 0);
        } else {
          SetPendingSdp(call, 40500);
          EXPECT_EQ(call->AnswerCall(nullptr), 0);
          if (how == Owner::kAnswerHangUp) {
            EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_CONNECTED; }, 4000));
            EXPECT_EQ(call->ReleaseCall(nullptr), 0);
            EXPECT_EQ(call->GetState(), ST_DIED);
          }
        }
        break;
      case EV_CALL_MODIFYED:
        EXPECT_EQ(call->ConfirmCall(nullptr), 0);
        break;
      case EV_CALL_TERMINATE:
        call->ReleaseCall(nullptr);
        break;
      case EV_OPTIONS:
        EXPECT_EQ(call->GenSendResp(200, SIP_EVT_OPTIONS, nullptr), 0);
        call->MarkCallDestroyed();
        break;
      case EV_REGISTER: {
        // The first REGISTER is challenged; the second must carry a digest response that
        // matches the password.
        auto* r = dynamic_cast<CLineRegisterEvt*>(e.get());
        ASSERT_NE(r, nullptr);
        int32_t status = 401;
        if (r->bHasCredentials != 0) {
          const std::string ha1 =
              Md5(std::string(r->UserName.GetBuffer()) + ":" + r->Realm.GetBuffer() + ":s3cret");
          const std::string ha2 = Md5(std::string("REGISTER:") + r->Uri.GetBuffer());
          const std::string want = Md5(ha1 + ":" + r->Nonce.GetBuffer() + ":" + ha2);
          EXPECT_EQ(std::string(r->UserName.GetBuffer()), "alice");
          EXPECT_EQ(std::string(r->Response.GetBuffer()), want);
          if (want == r->Response.GetBuffer()) status = 200;
        }
        EXPECT_EQ(call->RespondRegister(status), 0);
        break;
      }
      case EV_SUBSCRIBE:
        EXPECT_EQ(call->RespondSubscribe(200), 0);
        call->SetMwiValues(2, 1);
        EXPECT_EQ(call->Notify(), 0);
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// sipp calls the stack

struct UacCase {
  const char* name;
  const char* scenario;
  const char* transport;
  Owner how;
  std::vector<int32_t> codes;  // the line events the owner must see, in order
  SipBuildProfile profile = SipBuildProfile::kProvider;
};

// The build profile for the life of a test.
class ProfileScope {
 public:
  explicit ProfileScope(SipBuildProfile p) { SipSetBuildProfile(p); }
  ~ProfileScope() { SipSetBuildProfile(SipBuildProfile::kProvider); }
};

void PrintTo(const UacCase& c, std::ostream* os) { *os << c.name; }

class SippCallsStack : public ::testing::TestWithParam<UacCase> {};

TEST_P(SippCallsStack, BothSidesSeeTheExchange) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
  const UacCase& c = GetParam();
  ProfileScope profile(c.profile);
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  const bool tcp = c.transport[0] == 't';
  const uint16_t stackPort = tcp ? owner.TcpLayer().GetListenPort() : owner.UdpPort();
  ASSERT_NE(stackPort, 0);
  std::vector<std::string> args = SippArgs(c.scenario, FreePort(tcp), c.transport);
  args.insert(args.begin(), "127.0.0.1:" + std::to_string(stackPort));
  args.insert(args.end(), {"-m", "1"});
  Sipp sipp(args);
  Serve(owner, sipp, c.how);
  EXPECT_EQ(sipp.Result(), 0) << sipp.Output();
  // sipp may end before the stack has handed its last event on (under load the stack's thread
  // can be kept waiting between its answer and the event).
  Eventually([&] { return owner.events.Codes() == c.codes; });
  EXPECT_EQ(owner.events.Codes(), c.codes);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SippCallsStack,
    ::testing::Values(
        UacCase{"ByeFromSipp", "uac_bye.xml", "u1", Owner::kAnswer, {EV_CALL_PRESENT, EV_CALL_TERMINATE}},
        UacCase{
            "ByeFromSippOverTcp", "uac_bye.xml", "t1", Owner::kAnswer, {EV_CALL_PRESENT, EV_CALL_TERMINATE}},
        UacCase{"ByeFromStack", "uac_stack_bye.xml", "u1", Owner::kAnswerHangUp, {EV_CALL_PRESENT}},
        UacCase{"CancelBeforeAnswer",
                "uac_cancel.xml",
                "u1",
                Owner::kAlert,
                {EV_CALL_PRESENT, EV_CALL_TERMINATE}},
        UacCase{"RejectedBusy", "uac_reject.xml", "u1", Owner::kReject, {EV_CALL_PRESENT}},
        UacCase{"ReInviteConfirmed",
                "uac_reinvite.xml",
                "u1",
                Owner::kAnswer,
                {EV_CALL_PRESENT, EV_CALL_MODIFYED, EV_CALL_TERMINATE}},
        UacCase{"Options", "options.xml", "u1", Owner::kAnswer, {EV_OPTIONS}},
        UacCase{"RegisterChallenged", "reg_client.xml", "u1", Owner::kAnswer, {EV_REGISTER, EV_REGISTER}},
        UacCase{"SubscribeNotify", "subscribe_mwi.xml", "u1", Owner::kAnswer, {EV_SUBSCRIBE}},
        // The softphone's build of the stack, where it differs (responses to its latest request
        // only, the CANCEL and lost-ACK rules).
        UacCase{"SoftphoneByeFromSipp",
                "uac_bye.xml",
                "u1",
                Owner::kAnswer,
                {EV_CALL_PRESENT, EV_CALL_TERMINATE},
                SipBuildProfile::kSoftphone},
        UacCase{"SoftphoneCancelBeforeAnswer",
                "uac_cancel.xml",
                "u1",
                Owner::kAlert,
                {EV_CALL_PRESENT, EV_CALL_TERMINATE},
                SipBuildProfile::kSoftphone},
        UacCase{"SoftphoneReInviteConfirmed",
                "uac_reinvite.xml",
                "u1",
                Owner::kAnswer,
                {EV_CALL_PRESENT, EV_CALL_MODIFYED, EV_CALL_TERMINATE},
                SipBuildProfile::kSoftphone}),
    [](const ::testing::TestParamInfo<UacCase>& i) { return std::string(i.param.name); });

// The INFO's digit reaches the owner as a remote digit.
TEST(SippCallsStackDigits, InfoDigitIsReported) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  std::vector<std::string> args = SippArgs("uac_info_dtmf.xml", FreePort());
  args.insert(args.begin(), "127.0.0.1:" + std::to_string(owner.UdpPort()));
  args.insert(args.end(), {"-m", "1"});
  Sipp sipp(args);
  std::unique_ptr<CLineEvt> present = owner.events.WaitFor(EV_CALL_PRESENT);
  ASSERT_NE(present, nullptr);
  SetPendingSdp(present->pCall, 40500);
  ASSERT_EQ(present->pCall->AnswerCall(nullptr), 0);
  std::unique_ptr<CLineEvt> digits = owner.events.WaitFor(EV_DIGITS);
  ASSERT_NE(digits, nullptr);
  auto* d = dynamic_cast<CLineDigitEvt*>(digits.get());
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->digits, "5");
  EXPECT_EQ(d->bLocal, 0);
  std::unique_ptr<CLineEvt> bye = owner.events.WaitFor(EV_CALL_TERMINATE);
  ASSERT_NE(bye, nullptr);
  bye->pCall->ReleaseCall(nullptr);
  EXPECT_EQ(sipp.Wait(), 0) << sipp.Output();
}

// A load run: sipp places calls at a fixed rate, the owner answers each one and releases it
// after sipp's BYE. No call may fail.
TEST(SippCallsStackLoad, TwoHundredCallsAtFiftyPerSecond) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  constexpr int kCalls = 200;
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  std::vector<std::string> args = SippArgs("uac_bye.xml", FreePort());
  args.insert(args.begin(), "127.0.0.1:" + std::to_string(owner.UdpPort()));
  args.insert(args.end(), {"-m", std::to_string(kCalls), "-r", "50", "-l", "40"});
  const auto start = std::chrono::steady_clock::now();
  Sipp sipp(args);
  Serve(owner, sipp, Owner::kAnswer);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(sipp.Result(), 0) << sipp.Output();
  EXPECT_EQ(owner.events.Count(EV_CALL_PRESENT), static_cast<size_t>(kCalls));
  EXPECT_EQ(owner.events.Count(EV_CALL_TERMINATE), static_cast<size_t>(kCalls));
  std::printf("load: %d calls answered and released in %.2f s (%.1f calls/s)\n", kCalls, secs, kCalls / secs);
}

// ---------------------------------------------------------------------------------------------
// The stack calls sipp

// sipp in server mode on a free port, started before the stack places its call. Ready once sipp
// itself holds the port: a free port can be taken by another process before sipp binds it, and
// sipp then ends at once, so the start is repeated on another port.
struct SippServer {
  explicit SippServer(const std::string& scenario, const std::vector<std::string>& more = {}) {
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      port = FreePort();
      std::vector<std::string> args = SippArgs(scenario, port);
      args.insert(args.end(), {"-m", "1"});
      args.insert(args.end(), more.begin(), more.end());
      sipp = std::make_unique<Sipp>(args);
      ready = sipp->WaitListening(port);
    }
  }
  uint16_t port = 0;
  std::unique_ptr<Sipp> sipp;
  bool ready = false;
};

// Places a call from the stack to 127.0.0.1:`port` with an SDP offer on RTP port 40100.
CSipCall* PlaceTo(E2eOwner& owner, uint16_t port, bool vendor = false,
                  const std::function<void(CSipCall*, sCallPacket&)>& setup = nullptr) {
  CSipCall* call = owner.NewCall(vendor);
  if (call == nullptr) return nullptr;
  SetPendingSdp(call, 40100);
  sCallPacket pkt = owner.PacketTo(port);
  if (setup) setup(call, pkt);
  if (call->PlaceCall(&pkt, nullptr) != 0) return nullptr;
  return call;
}

struct UasCase {
  const char* name;
  const char* scenario;
  bool vendor;      // a vendor call with its set-up values
  bool auth;        // the call has credentials
  int32_t outcome;  // the line event that ends the set-up
  int32_t status;   // its status (EV_CALL_TERMINATE)
};

void PrintTo(const UasCase& c, std::ostream* os) { *os << c.name; }

class StackCallsSipp : public ::testing::TestWithParam<UasCase> {};

TEST_P(StackCallsSipp, OutcomeAsSippPlaysIt) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  const UasCase& c = GetParam();
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  SippServer peer(c.scenario);
  ASSERT_TRUE(peer.ready) << peer.sipp->Output();
  CSipCall* call = PlaceTo(owner, peer.port, c.vendor, [&](CSipCall* call, sCallPacket& pkt) {
    if (c.auth) call->SetAuthInfo("alice", "s3cret");
    if (c.vendor) {
      CAParamTbl* t = pkt.GetParamTbl();
      t->SetByte("bInterCom", 1);
      t->SetInt("HotLinkId", 42);
      t->SetInt("RingCad1", 65537);
      t->SetInt("RingCad2", 3);
      pkt.SessId = 777;
      static_cast<CASipCall*>(call)->SetSupportedCodecList({0, 8});
    }
  });
  ASSERT_NE(call, nullptr);
  std::unique_ptr<CLineEvt> e = owner.events.WaitFor(c.outcome, 6000);
  ASSERT_NE(e, nullptr) << peer.sipp->Output();
  EXPECT_EQ(e->pCall, call);
  if (c.outcome == EV_CALL_TERMINATE) {
    EXPECT_EQ(StatusOf(e.get()), c.status);
  } else {
    EXPECT_EQ(call->ReleaseCall(nullptr), 0);
    EXPECT_EQ(call->GetState(), ST_DIED);
  }
  EXPECT_EQ(peer.sipp->Wait(), 0) << peer.sipp->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StackCallsSipp,
    ::testing::Values(UasCase{"AnsweredThenBye", "uas_answer.xml", false, false, EV_CONNECT, 0},
                      UasCase{"RejectedBusy", "uas_reject.xml", false, false, EV_CALL_TERMINATE, 486},
                      UasCase{"Challenged401", "uas_auth401.xml", false, true, EV_CONNECT, 0},
                      UasCase{"Challenged407", "uas_auth407.xml", false, true, EV_CONNECT, 0},
                      UasCase{"VendorHeaders", "uas_vendor.xml", true, false, EV_CALL_TERMINATE, 486}),
    [](const ::testing::TestParamInfo<UasCase>& i) { return std::string(i.param.name); });

// The owner releases the call while it rings: CANCEL; sipp answers 200 and then 487, which the
// stack acknowledges.
TEST(StackCallsSippCancel, ReleaseWhileRingingCancels) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  SippServer peer("uas_cancel.xml");
  ASSERT_TRUE(peer.ready) << peer.sipp->Output();
  CSipCall* call = PlaceTo(owner, peer.port);
  ASSERT_NE(call, nullptr);
  ASSERT_NE(owner.events.WaitFor(EV_ALERTING), nullptr) << peer.sipp->Output();
  EXPECT_EQ(call->GetState(), ST_SEIZE);
  call->ReleaseCall(nullptr);
  EXPECT_NE(owner.events.WaitFor(EV_CALL_TERMINATE, 2000), nullptr);
  EXPECT_EQ(peer.sipp->Wait(), 0) << peer.sipp->Output();
}

// A re-INVITE from the stack with a changed local SDP, accepted by sipp.
TEST(StackCallsSippModify, ReInviteWithNewPort) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  SippServer peer("uas_reinvite.xml");
  ASSERT_TRUE(peer.ready) << peer.sipp->Output();
  CSipCall* call = PlaceTo(owner, peer.port);
  ASSERT_NE(call, nullptr);
  std::unique_ptr<CLineEvt> connect = owner.events.WaitFor(EV_CONNECT);
  ASSERT_NE(connect, nullptr) << peer.sipp->Output();
  EXPECT_EQ(dynamic_cast<CLineConnectEvt*>(connect.get())->bModifyConfirmed, 0);
  ASSERT_EQ(call->WaitToSendModifyCall(), 0);
  SetPendingSdp(call, 40102);
  ASSERT_EQ(call->ModifyCall(nullptr), 0);
  std::unique_ptr<CLineEvt> confirmed = owner.events.WaitFor(EV_CONNECT);
  ASSERT_NE(confirmed, nullptr) << peer.sipp->Output();
  EXPECT_EQ(dynamic_cast<CLineConnectEvt*>(confirmed.get())->bModifyConfirmed, 1);
  EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_CONNECTED; }));
  EXPECT_EQ(call->ReleaseCall(nullptr), 0);
  EXPECT_EQ(peer.sipp->Wait(), 0) << peer.sipp->Output();
}

// Out-of-band DTMF from the stack: one INFO per digit, each answered before the next.
TEST(StackCallsSippDtmf, SendOBDtmfSendsOneInfoPerDigit) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  SippServer peer("uas_dtmf.xml");
  ASSERT_TRUE(peer.ready) << peer.sipp->Output();
  CSipCall* call = PlaceTo(owner, peer.port);
  ASSERT_NE(call, nullptr);
  ASSERT_NE(owner.events.WaitFor(EV_CONNECT), nullptr) << peer.sipp->Output();
  EXPECT_EQ(call->SendOBDtmf("1#", 160, nullptr), 0);
  EXPECT_EQ(call->ReleaseCall(nullptr), 0);
  EXPECT_EQ(peer.sipp->Wait(), 0) << peer.sipp->Output();
}

// The stack registers with sipp as registrar through the call manager's synchronous Register:
// challenged with 401, it registers again with credentials and is accepted.
TEST(StackRegisters, ManagerRegisterChallengedThenAccepted) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  SippServer peer("reg_registrar.xml");
  ASSERT_TRUE(peer.ready) << peer.sipp->Output();
  owner.registrarPort = peer.port;
  owner.authUser = "alice";
  owner.authPassword = "s3cret";
  sCallPacket pkt = owner.PacketTo(peer.port, "alice");
  pkt.flags |= sCallPacket::kStdRegistrar;
  pkt.RegExpires = 600;
  sRegisterResult out;
  EXPECT_EQ(owner.Register(&pkt, nullptr, &out), 0) << peer.sipp->Output();
  EXPECT_EQ(out.status, 200);
  delete out.pHeaders;
  EXPECT_EQ(peer.sipp->Wait(), 0) << peer.sipp->Output();
}

// The same exchange on a call of the owner's own: the answer reaches the owner as a line event.
TEST(StackRegisters, OwnCallRegisterChallengedThenAccepted) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  SippServer peer("reg_registrar.xml");
  ASSERT_TRUE(peer.ready) << peer.sipp->Output();
  CSipCall* call = owner.NewCall();
  ASSERT_NE(call, nullptr);
  call->SetAuthInfo("alice", "s3cret");
  call->SetRemoteIp(Loopback());
  call->SetRemotePort(htons(peer.port));
  sCallPacket pkt = owner.PacketTo(peer.port, "alice");
  pkt.RegExpires = 600;
  ASSERT_EQ(call->Register(&pkt, nullptr), 0);
  std::unique_ptr<CLineEvt> e = owner.events.WaitFor(EV_REGISTER_RESP, 6000);
  ASSERT_NE(e, nullptr) << peer.sipp->Output();
  EXPECT_EQ(StatusOf(e.get()), 200);
  EXPECT_EQ(call->GetState(), ST_IDLE);
  EXPECT_EQ(peer.sipp->Wait(), 0) << peer.sipp->Output();
}

// ---------------------------------------------------------------------------------------------
// A raw peer, for what sipp cannot show.

struct Dialog {
  std::string callId = "raw-call-1@127.0.0.1";
  std::string peerTag = "peer-tag-1";
  std::string stackTag;
  std::string branch = "z9hG4bK-raw-1";
};

std::string Sdp(int port) {
  return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

// A request of the peer toward the stack (the peer is the dialog's caller: From carries its tag).
std::string PeerRequest(const UdpPeer& peer, uint16_t stackPort, const Dialog& d, const std::string& method,
                        int cseq, const std::string& body = "", const std::string& type = "application/sdp",
                        const std::string& branch = "") {
  const std::string target = "sip:stack@127.0.0.1:" + std::to_string(stackPort);
  std::string m = method + " " + target + " SIP/2.0\r\n";
  m += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
       ";branch=" + (branch.empty() ? d.branch + "-" + method + std::to_string(cseq) : branch) + "\r\n";
  m += "From: <sip:peer@127.0.0.1:" + std::to_string(peer.Port()) + ">;tag=" + d.peerTag + "\r\n";
  m += "To: <" + target + ">" + (d.stackTag.empty() ? "" : ";tag=" + d.stackTag) + "\r\n";
  m += "Call-ID: " + d.callId + "\r\n";
  m += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  m += "Contact: <sip:peer@127.0.0.1:" + std::to_string(peer.Port()) + ">\r\n";
  m += "Max-Forwards: 70\r\n";
  if (!body.empty()) m += "Content-Type: " + type + "\r\n";
  m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return m;
}

// A response of the peer to a request of the stack, `toTag` added to its To when it has none.
std::string PeerResponse(const UdpPeer& peer, const std::string& request, const std::string& status,
                         const std::string& toTag, const std::string& body = "",
                         const std::string& cseq = "") {
  std::string to = HeaderOf(request, "To");
  if (TagOf(to).empty() && !toTag.empty()) to += ";tag=" + toTag;
  std::string m = "SIP/2.0 " + status + "\r\n";
  m += "Via: " + HeaderOf(request, "Via") + "\r\n";
  m += "From: " + HeaderOf(request, "From") + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Call-ID: " + HeaderOf(request, "Call-ID") + "\r\n";
  m += "CSeq: " + (cseq.empty() ? HeaderOf(request, "CSeq") : cseq) + "\r\n";
  m += "Contact: <sip:peer@127.0.0.1:" + std::to_string(peer.Port()) + ">\r\n";
  if (!body.empty()) m += "Content-Type: application/sdp\r\n";
  m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return m;
}

// A request of the peer inside a dialog the stack placed (the peer is the callee).
std::string CalleeRequest(const UdpPeer& peer, uint16_t stackPort, const std::string& invite,
                          const std::string& peerTag, const std::string& method, int cseq,
                          const std::string& body) {
  std::string m = method + " sip:stack@127.0.0.1:" + std::to_string(stackPort) + " SIP/2.0\r\n";
  m += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) + ";branch=z9hG4bK-callee-" +
       std::to_string(cseq) + "\r\n";
  m += "From: " + HeaderOf(invite, "To") + ";tag=" + peerTag + "\r\n";
  m += "To: " + HeaderOf(invite, "From") + "\r\n";
  m += "Call-ID: " + HeaderOf(invite, "Call-ID") + "\r\n";
  m += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  m += "Contact: <sip:peer@127.0.0.1:" + std::to_string(peer.Port()) + ">\r\n";
  if (!body.empty()) m += "Content-Type: application/sdp\r\n";
  m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return m;
}

int CSeqNumber(const std::string& msg) { return std::atoi(HeaderOf(msg, "CSeq").c_str()); }

class RawPeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(owner.Init(), 0); }

  // The peer calls the stack and the owner answers; returns the connected call.
  CSipCall* PeerCallsAndOwnerAnswers(Dialog& d) {
    peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, "INVITE", 1, Sdp(40200)));
    std::unique_ptr<CLineEvt> present = owner.events.WaitFor(EV_CALL_PRESENT);
    if (present == nullptr) return nullptr;
    CSipCall* call = present->pCall;
    SetPendingSdp(call, 40300);
    if (call->AnswerCall(nullptr) != 0) return nullptr;
    const std::string ok = peer.RecvMatching("SIP/2.0 200");
    if (ok.empty()) return nullptr;
    d.stackTag = TagOf(HeaderOf(ok, "To"));
    peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, "ACK", 1));
    if (!Eventually([&] { return call->GetState() == ST_CONNECTED; })) return nullptr;
    return call;
  }

  // The stack calls the peer, which answers; `invite` receives the stack's INVITE.
  CSipCall* StackCallsAndPeerAnswers(std::string& invite) {
    CSipCall* call = PlaceTo(owner, peer.Port());
    if (call == nullptr) return nullptr;
    invite = peer.RecvMatching("INVITE");
    if (invite.empty()) return nullptr;
    peer.Reply(PeerResponse(peer, invite, "200 OK", kCalleeTag, Sdp(40400)));
    if (peer.RecvMatching("ACK").empty()) return nullptr;
    if (owner.events.WaitFor(EV_CONNECT) == nullptr) return nullptr;
    return call;
  }

  // Starts the owner's re-INVITE with a local SDP on `rtpPort`.
  static void StartModify(CSipCall* call, uint16_t rtpPort) {
    ASSERT_EQ(call->WaitToSendModifyCall(), 0);
    SetPendingSdp(call, rtpPort);
    ASSERT_EQ(call->ModifyCall(nullptr), 0);
  }

  static constexpr const char* kCalleeTag = "callee-tag-9";
  E2eOwner owner;
  UdpPeer peer;
};

// Glare on the side that received the call: the peer's re-INVITE is answered 200 at once and
// reported; the own re-INVITE goes out again after the peer's ACK and completes.
TEST_F(RawPeer, GlareReceivingSideYields) {
  Dialog d;
  CSipCall* call = PeerCallsAndOwnerAnswers(d);
  ASSERT_NE(call, nullptr);
  StartModify(call, 40302);
  const std::string own = peer.RecvMatching("INVITE");
  ASSERT_FALSE(own.empty());
  const int ownCSeq = CSeqNumber(own);
  // The peer's re-INVITE crosses it.
  peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, "INVITE", 2, Sdp(40202)));
  const std::string ok = peer.RecvMatching("SIP/2.0 200", 1500, "2 INVITE");
  ASSERT_FALSE(ok.empty()) << "the receiving side must answer the peer's re-INVITE by itself";
  EXPECT_NE(owner.events.WaitFor(EV_CALL_MODIFYED, 2000), nullptr);
  peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, "ACK", 2));
  const std::string again = peer.RecvMatching("INVITE", 3000);
  ASSERT_FALSE(again.empty()) << "the own re-INVITE must go out again after the ACK";
  EXPECT_GT(CSeqNumber(again), ownCSeq);
  EXPECT_NE(again.find("m=audio 40302 "), std::string::npos) << again;
  peer.Reply(PeerResponse(peer, again, "200 OK", "", Sdp(40204)));
  EXPECT_FALSE(peer.RecvMatching("ACK").empty());
  std::unique_ptr<CLineEvt> connect = owner.events.WaitFor(EV_CONNECT);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(dynamic_cast<CLineConnectEvt*>(connect.get())->bModifyConfirmed, 1);
  EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_CONNECTED; }));
}

// Glare on the side that placed the call: the peer's re-INVITE is answered 491 Request Pending
// (RFC 3261 14.2) and not reported; the own re-INVITE completes.
TEST_F(RawPeer, GlarePlacingSideAnswersRequestPending) {
  std::string invite;
  CSipCall* call = StackCallsAndPeerAnswers(invite);
  ASSERT_NE(call, nullptr);
  StartModify(call, 40104);
  const std::string own = peer.RecvMatching("INVITE");
  ASSERT_FALSE(own.empty());
  peer.SendTo(owner.UdpPort(),
              CalleeRequest(peer, owner.UdpPort(), invite, kCalleeTag, "INVITE", 1, Sdp(40402)));
  const std::string pending = peer.RecvMatching("SIP/2.0 491", 2000, "1 INVITE");
  ASSERT_FALSE(pending.empty()) << "the peer's re-INVITE got no 491";
  EXPECT_EQ(HeaderOf(pending, "Via"), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                                          ";branch=z9hG4bK-callee-1");
  peer.SendTo(owner.UdpPort(), PeerResponse(peer, own, "200 OK", "", Sdp(40404)));
  EXPECT_FALSE(peer.RecvMatching("ACK").empty());
  std::unique_ptr<CLineEvt> connect = owner.events.WaitFor(EV_CONNECT);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(dynamic_cast<CLineConnectEvt*>(connect.get())->bModifyConfirmed, 1);
  EXPECT_EQ(owner.events.Count(EV_CALL_MODIFYED), 0u);
}

// CANCEL: the peer answers the CANCEL with 200 first and sends the INVITE's 487 later; that 487
// must still be acknowledged.
TEST_F(RawPeer, LateFourEightySevenIsAcknowledged) {
  CSipCall* call = PlaceTo(owner, peer.Port());
  ASSERT_NE(call, nullptr);
  const std::string invite = peer.RecvMatching("INVITE");
  ASSERT_FALSE(invite.empty());
  peer.Reply(PeerResponse(peer, invite, "180 Ringing", kCalleeTag));
  ASSERT_NE(owner.events.WaitFor(EV_ALERTING), nullptr);
  std::thread release([call] { call->ReleaseCall(nullptr); });
  const std::string cancel = peer.RecvMatching("CANCEL");
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(CSeqNumber(cancel), CSeqNumber(invite));
  // The provider's stack sends its CANCEL once.
  EXPECT_EQ(peer.RecvMatching("CANCEL", 1300), "") << "the CANCEL was sent again";
  peer.Reply(PeerResponse(peer, cancel, "200 OK", kCalleeTag));
  // Whatever the stack sends right after the 200 is not the 487's acknowledgement.
  while (!peer.Recv(300).empty()) {
  }
  peer.Reply(PeerResponse(peer, invite, "487 Request Terminated", kCalleeTag));
  const std::string ack = peer.RecvMatching("ACK", 2000);
  EXPECT_FALSE(ack.empty()) << "no ACK for a 487 that came after the 200 to the CANCEL";
  if (!ack.empty()) {
    EXPECT_EQ(HeaderOf(ack, "CSeq"), std::to_string(CSeqNumber(invite)) + " ACK");
    EXPECT_EQ(TagOf(HeaderOf(ack, "To")), kCalleeTag);
  }
  release.join();
  EXPECT_NE(owner.events.WaitFor(EV_CALL_TERMINATE, 1000), nullptr);
}

// The owner releases the ringing call and the peer's 200 crosses the CANCEL: it comes just before
// the CANCEL's answer (200, or 481 when the peer's INVITE had its answer already), or just after
// it. In both builds ACK then BYE reach the peer at once, the owner never hears of a connection,
// and its release returns within a second of the peer's answers.
struct CrossingCase {
  const char* name;
  SipBuildProfile profile;
  const char* cancelAnswer;
  bool answerFirst;  // the 200 to the INVITE before the CANCEL's answer
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class AnswerCrossingTheCancel : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(AnswerCrossingTheCancel, IsAcknowledgedAndHungUpAtOnce) {
  const CrossingCase& c = GetParam();
  ProfileScope profile(c.profile);
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  UdpPeer peer;
  CSipCall* call = PlaceTo(owner, peer.Port());
  ASSERT_NE(call, nullptr);
  const std::string invite = peer.RecvMatching("INVITE");
  ASSERT_FALSE(invite.empty());
  peer.Reply(PeerResponse(peer, invite, "180 Ringing", "crossing-tag"));
  ASSERT_NE(owner.events.WaitFor(EV_ALERTING), nullptr);
  std::atomic<int64_t> releasedAt{0};
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::thread release([&] {
    call->ReleaseCall(nullptr);
    releasedAt = now();
  });
  const std::string cancel = peer.RecvMatching("CANCEL");
  EXPECT_FALSE(cancel.empty());
  const std::string ok = PeerResponse(peer, invite, "200 OK", "crossing-tag", Sdp(40500));
  const std::string cancelAnswer = PeerResponse(peer, cancel, c.cancelAnswer, "crossing-tag");
  const int64_t answeredAt = now();
  peer.Reply(c.answerFirst ? ok : cancelAnswer);
  peer.Reply(c.answerFirst ? cancelAnswer : ok);
  const std::string ack = peer.RecvMatching("ACK", 1000);
  const std::string bye = peer.RecvMatching("BYE", 1000);
  EXPECT_EQ(HeaderOf(ack, "CSeq"), std::to_string(CSeqNumber(invite)) + " ACK") << ack;
  EXPECT_EQ(TagOf(HeaderOf(bye, "To")), "crossing-tag") << bye;
  EXPECT_EQ(HeaderOf(bye, "Call-ID"), HeaderOf(invite, "Call-ID")) << bye;
  if (!bye.empty()) peer.Reply(PeerResponse(peer, bye, "200 OK", ""));
  release.join();
  EXPECT_LT(releasedAt.load() - answeredAt, 1000);
  EXPECT_EQ(owner.events.Count(EV_CONNECT), 0u);
  // Nothing more: the BYE is not repeated, the answer not acknowledged again.
  for (std::string m; !(m = peer.Recv(1200)).empty();) {
    // (Only a repeat of the softphone's CANCEL sent before the answers came would be in order.)
    EXPECT_EQ(m.rfind("CANCEL ", 0), 0u) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AnswerCrossingTheCancel,
    ::testing::Values(
        CrossingCase{"ProviderAnswerThen200", SipBuildProfile::kProvider, "200 OK", true},
        CrossingCase{"ProviderAnswerThen481", SipBuildProfile::kProvider, "481 Call Does Not Exist", true},
        CrossingCase{"Provider200ThenAnswer", SipBuildProfile::kProvider, "200 OK", false},
        CrossingCase{"Provider481ThenAnswer", SipBuildProfile::kProvider, "481 Call Does Not Exist", false},
        CrossingCase{"SoftphoneAnswerThen200", SipBuildProfile::kSoftphone, "200 OK", true},
        CrossingCase{"SoftphoneAnswerThen481", SipBuildProfile::kSoftphone, "481 Call Does Not Exist", true},
        CrossingCase{"Softphone200ThenAnswer", SipBuildProfile::kSoftphone, "200 OK", false},
        CrossingCase{"Softphone481ThenAnswer", SipBuildProfile::kSoftphone, "481 Call Does Not Exist", false}),
    [](const ::testing::TestParamInfo<CrossingCase>& info) { return std::string(info.param.name); });

// An unanswered INVITE is sent again after one second (the stack's fixed interval); a call whose
// INVITE is still being retransmitted when the manager goes frees its timer with it
// (LeakSanitizer reports it otherwise).
TEST_F(RawPeer, InviteResentAfterOneSecondAndTimerFreedAtShutdown) {
  ASSERT_NE(PlaceTo(owner, peer.Port()), nullptr);
  const std::string first = peer.RecvMatching("INVITE");
  ASSERT_FALSE(first.empty());
  const auto sent = std::chrono::steady_clock::now();
  const std::string again = peer.RecvMatching("INVITE", 2000);
  const auto gap =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again, first);
  EXPECT_GE(gap.count(), 900);
  EXPECT_LE(gap.count(), 1400);
}

// A retransmitted INFO (same CSeq) is answered each time and reported once.
TEST_F(RawPeer, RetransmittedInfoReportedOnce) {
  Dialog d;
  CSipCall* call = PeerCallsAndOwnerAnswers(d);
  ASSERT_NE(call, nullptr);
  const std::string info = PeerRequest(peer, owner.UdpPort(), d, "INFO", 2, "Signal=7\r\nDuration=160\r\n",
                                       "application/dtmf-relay");
  peer.SendTo(owner.UdpPort(), info);
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 200", 2000, "2 INFO").empty());
  peer.SendTo(owner.UdpPort(), info);
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 200", 2000, "2 INFO").empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(owner.events.Count(EV_DIGITS), 1u);
}

// The answer to an OPTIONS is one a real peer takes: it carries the OPTIONS' Via (with its branch)
// and a To tag, and goes to the port the Via names.
TEST_F(RawPeer, OptionsAnswerReachesThePeerWithItsViaAndATag) {
  Dialog d;
  d.callId = "raw-options-1";
  peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, "OPTIONS", 1));
  std::unique_ptr<CLineEvt> e = owner.events.WaitFor(EV_OPTIONS);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->pCall->GenSendResp(200, SIP_EVT_OPTIONS, nullptr), 0);
  e->pCall->MarkCallDestroyed();
  const std::string ok = peer.RecvMatching("SIP/2.0 200", 2000);
  ASSERT_FALSE(ok.empty()) << "the answer did not reach the OPTIONS' sender";
  EXPECT_EQ(HeaderOf(ok, "Via"), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) + ";branch=" + d.branch +
                                     "-OPTIONS1");
  EXPECT_FALSE(TagOf(HeaderOf(ok, "To")).empty()) << ok;
  EXPECT_EQ(HeaderOf(ok, "CSeq"), "1 OPTIONS");
}

// An INVITE far over 2048 bytes (a long session description) arrives and is offered.
TEST_F(RawPeer, LongInviteIsOffered) {
  Dialog d;
  d.callId = "raw-long-1";
  std::string sdp = Sdp(40210);
  for (int i = 0; sdp.size() < 6000; ++i) sdp += "a=x-filler-" + std::to_string(i) + ":" + std::string(60, 'f') + "\r\n";
  peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, "INVITE", 1, sdp));
  std::unique_ptr<CLineEvt> present = owner.events.WaitFor(EV_CALL_PRESENT);
  ASSERT_NE(present, nullptr);
  CSipSdp remote;
  ASSERT_EQ(present->pCall->GetRemoteSdp(remote), 0);
  EXPECT_EQ(ntohs(remote.m_RtpPort), 40210);
  EXPECT_EQ(present->pCall->RejectCall(17, nullptr), 0);
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 486").empty());
}

// The peer's BYE, answered by the owner; the 200 is lost and the peer sends its BYE again after
// the call has gone: it is answered again. A request for no call at all is answered 400 at the
// sender's own port.
TEST_F(RawPeer, ByeRepeatedAfterTheCallEndedIsAnsweredAgain) {
  Dialog d;
  CSipCall* call = PeerCallsAndOwnerAnswers(d);
  ASSERT_NE(call, nullptr);
  const std::string bye = PeerRequest(peer, owner.UdpPort(), d, "BYE", 2);
  peer.SendTo(owner.UdpPort(), bye);
  std::unique_ptr<CLineEvt> end = owner.events.WaitFor(EV_CALL_TERMINATE);
  ASSERT_NE(end, nullptr);
  call->ReleaseCall(nullptr);
  ASSERT_FALSE(peer.RecvMatching("SIP/2.0 200", 2000, "2 BYE").empty());
  // Again while the ended call is still held by its owner, and again once it has been freed.
  peer.SendTo(owner.UdpPort(), bye);
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 200", 2000, "2 BYE").empty()) << "unanswered while held";
  call->UnlockByApp();
  EXPECT_TRUE(Eventually([&] { return owner.LiveCallCount() == 0; }));
  peer.SendTo(owner.UdpPort(), bye);
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 200", 2000, "2 BYE").empty()) << "unanswered once freed";

  Dialog stray;
  stray.callId = "raw-stray-1";
  peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), stray, "BYE", 7));
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 481", 2000, "7 BYE").empty()) << "no answer at the sender's port";
}

// Requests the stack used to leave unanswered: a re-INVITE while the peer's last one still waits
// for its answer and ACK gets 491 Request Pending, and the last one completes; once the peer's BYE
// ended the dialog, its re-INVITE, INFO and OPTIONS get 481, while the owner still holds the call
// and after it has been freed. Nothing of it reaches the owner.
TEST_F(RawPeer, RequestsWhileAReinviteIsPendingAndAfterTheByeAreAnswered) {
  Dialog d;
  CSipCall* call = PeerCallsAndOwnerAnswers(d);
  ASSERT_NE(call, nullptr);
  auto send = [&](const std::string& method, int cseq, const std::string& body = "") {
    peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, method, cseq, body));
  };
  send("INVITE", 2, Sdp(40202));
  ASSERT_NE(owner.events.WaitFor(EV_CALL_MODIFYED), nullptr);
  send("INVITE", 3, Sdp(40204));
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 491", 2000, "3 INVITE").empty()) << "before the answer";
  SetPendingSdp(call, 40302);
  ASSERT_EQ(call->ConfirmCall(nullptr), 0);
  const std::string ok = peer.RecvMatching("SIP/2.0 200", 2000, "2 INVITE");
  ASSERT_FALSE(ok.empty());
  send("INVITE", 4, Sdp(40206));
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 491", 2000, "4 INVITE").empty()) << "before the ACK";
  send("ACK", 2);
  EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_CONNECTED; }));

  send("BYE", 5);
  ASSERT_NE(owner.events.WaitFor(EV_CALL_TERMINATE), nullptr);
  const struct {
    const char* method;
    int cseq;
  } after[] = {{"INVITE", 6}, {"INFO", 7}, {"OPTIONS", 8}};
  for (const auto& r : after) {
    send(r.method, r.cseq, std::string(r.method) == "INVITE" ? Sdp(40208) : "");
    EXPECT_FALSE(peer.RecvMatching("SIP/2.0 481", 2000, std::to_string(r.cseq) + " " + r.method).empty())
        << r.method << " while the owner holds the call";
  }
  call->ReleaseCall(nullptr);
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 200", 2000, "5 BYE").empty());
  call->UnlockByApp();
  EXPECT_TRUE(Eventually([&] { return owner.LiveCallCount() == 0; }));
  for (const auto& r : after) {
    send(r.method, r.cseq + 10, std::string(r.method) == "INVITE" ? Sdp(40208) : "");
    EXPECT_FALSE(peer.RecvMatching("SIP/2.0 481", 2000, std::to_string(r.cseq + 10) + " " + r.method).empty())
        << r.method << " once the call was freed";
  }
  EXPECT_EQ(owner.events.Count(EV_CALL_MODIFYED), 1u);  // the first re-INVITE's
  EXPECT_EQ(owner.events.Count(EV_INFO), 0u);
  EXPECT_EQ(owner.events.Count(EV_OPTIONS), 0u);
}

// A CANCEL that crosses the 200: answered 200, no 487; the call goes on and the ACK connects it.
TEST_F(RawPeer, CancelAfterTheAnswerChangesNothing) {
  Dialog d;
  peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, "INVITE", 1, Sdp(40200)));
  std::unique_ptr<CLineEvt> present = owner.events.WaitFor(EV_CALL_PRESENT);
  ASSERT_NE(present, nullptr);
  CSipCall* call = present->pCall;
  SetPendingSdp(call, 40300);
  ASSERT_EQ(call->AnswerCall(nullptr), 0);
  const std::string ok = peer.RecvMatching("SIP/2.0 200");
  ASSERT_FALSE(ok.empty());
  d.stackTag = TagOf(HeaderOf(ok, "To"));
  Dialog cancel = d;
  cancel.stackTag.clear();
  peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), cancel, "CANCEL", 1, "", "", d.branch + "-INVITE1"));
  EXPECT_FALSE(peer.RecvMatching("SIP/2.0 200", 2000, "1 CANCEL").empty());
  EXPECT_EQ(peer.RecvMatching("SIP/2.0 487", 1200), "") << "a 487 after the 200";
  peer.SendTo(owner.UdpPort(), PeerRequest(peer, owner.UdpPort(), d, "ACK", 1));
  EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_CONNECTED; }));
  EXPECT_EQ(owner.events.Count(EV_CALL_TERMINATE), 0u);
}

// The owner hangs up and the peer answers its BYE 481 (it no longer knows the call): the call
// ends there, and the BYE is not sent again.
TEST_F(RawPeer, ByeAnswered481EndsTheCall) {
  Dialog d;
  CSipCall* call = PeerCallsAndOwnerAnswers(d);
  ASSERT_NE(call, nullptr);
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  ASSERT_EQ(call->ReleaseCall(&noWait), 0);
  const std::string bye = peer.RecvMatching("BYE");
  ASSERT_FALSE(bye.empty());
  peer.Reply(PeerResponse(peer, bye, "481 Call/Transaction Does Not Exist", ""));
  EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_DIED; }, 3000)) << "the call waits on";
  EXPECT_EQ(peer.RecvMatching("BYE", 1200), "") << "the BYE was sent again";
}

// ---------------------------------------------------------------------------------------------
// A raw TCP peer: a phone that keeps its connection, loses it, and comes back on a new one.

// One connection of the peer to the stack (or of the stack to the peer's listener), with the
// messages it receives cut out of the stream by their Content-Length.
class TcpConn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  // A connection to 127.0.0.1:`port`.
  static std::unique_ptr<TcpConn> To(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    a.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      return nullptr;
    }
    return std::make_unique<TcpConn>(fd);
  }
  ~TcpConn() {
    if (fd_ >= 0) close(fd_);
  }
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  bool Send(const std::string& text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Ends the connection with a reset, as a phone that lost its network looks once it is back.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }
  // The next message whose first line starts with `start` and that contains `also`; "" after
  // `ms` or once the stack has closed the connection.
  std::string RecvMatching(const std::string& start, int ms = 3000, const std::string& also = "") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (std::string m = Take(); !m.empty(); m = Take()) {
        if (m.compare(0, start.size(), start) == 0 && (also.empty() || m.find(also) != std::string::npos))
          return m;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      buf_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string Take() {
    const size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    const size_t body = static_cast<size_t>(std::atoi(HeaderOf(buf_.substr(0, end + 2), "Content-Length").c_str()));
    const size_t len = end + 4 + body;
    if (buf_.size() < len) return "";
    std::string m = buf_.substr(0, len);
    buf_.erase(0, len);
    return m;
  }
  int fd_;
  std::string buf_;
};

class RawTcpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(owner.Init(), 0);
    stackPort = owner.TcpLayer().GetListenPort();
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    peerPort = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (listener >= 0) close(listener);
  }

  // A connection the stack opened to the peer's port, within `ms`.
  std::unique_ptr<TcpConn> Accepted(int ms = 3000) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return nullptr;
    return std::make_unique<TcpConn>(accept(listener, nullptr, nullptr));
  }
  // A request of the peer: its Via and Contact name its own port (its Via the host `viaHost`).
  std::string Request(const Dialog& d, const std::string& method, int cseq, const std::string& body = "",
                      const std::string& viaHost = "127.0.0.1") const {
    const std::string target = "sip:stack@127.0.0.1:" + std::to_string(stackPort) + ";transport=tcp";
    const std::string me = "127.0.0.1:" + std::to_string(peerPort);
    std::string m = method + " " + target + " SIP/2.0\r\n";
    m += "Via: SIP/2.0/TCP " + viaHost + ":" + std::to_string(peerPort) + ";branch=" + d.branch + "-" + method +
         std::to_string(cseq) + "\r\n";
    m += "From: <sip:peer@" + me + ">;tag=" + d.peerTag + "\r\n";
    m += "To: <sip:stack@127.0.0.1>" + (d.stackTag.empty() ? "" : ";tag=" + d.stackTag) + "\r\n";
    m += "Call-ID: " + d.callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    m += "Contact: <sip:peer@" + me + ";transport=tcp>\r\nMax-Forwards: 70\r\n";
    if (method == "REGISTER") m += "Expires: 3600\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The owner answers a REGISTER 200 and lets the registration call go, as a registrar does.
  bool Registered(TcpConn& on, const Dialog& reg, int cseq) {
    on.Send(Request(reg, "REGISTER", cseq));
    std::unique_ptr<CLineEvt> e = owner.events.WaitFor(EV_REGISTER);
    if (e == nullptr || e->pCall->RespondRegister(200) != 0) return false;
    e->pCall->MarkCallDestroyed();
    e->pCall->UnlockByApp();
    return !on.RecvMatching("SIP/2.0 200", 3000, std::to_string(cseq) + " REGISTER").empty();
  }
  // The peer calls on `on` and the owner answers: the call, once the ACK has connected it.
  CSipCall* Answered(TcpConn& on, Dialog& d) {
    on.Send(Request(d, "INVITE", 1, Sdp(40200)));
    std::unique_ptr<CLineEvt> present = owner.events.WaitFor(EV_CALL_PRESENT);
    if (present == nullptr) return nullptr;
    CSipCall* call = present->pCall;
    SetPendingSdp(call, 40300);
    if (call->AnswerCall(nullptr) != 0) return nullptr;
    const std::string ok = on.RecvMatching("SIP/2.0 200", 3000, "1 INVITE");
    if (ok.empty()) return nullptr;
    d.stackTag = TagOf(HeaderOf(ok, "To"));
    on.Send(Request(d, "ACK", 1));
    return Eventually([&] { return call->GetState() == ST_CONNECTED; }) ? call : nullptr;
  }
  bool NoConnections() {
    return Eventually([&] { return owner.TcpLayer().ConnectionCount() == 0; });
  }

  E2eOwner owner;
  uint16_t stackPort = 0;
  int listener = -1;
  uint16_t peerPort = 0;
};

// A phone registers and calls on one connection: the registration's end leaves it open. The
// connection is reset in the call; the phone registers again on a new one (the same Call-ID)
// and hangs up there: the 200 to its BYE comes on the new connection.
TEST_F(RawTcpPeer, AnswersGoOnTheConnectionTheRequestCameOn) {
  std::unique_ptr<TcpConn> first = TcpConn::To(stackPort);
  ASSERT_NE(first, nullptr);
  Dialog reg;
  reg.callId = "tcp-reg-1@127.0.0.1";
  reg.peerTag = "reg-tag";
  ASSERT_TRUE(Registered(*first, reg, 1));
  Dialog d;
  d.callId = "tcp-call-1@127.0.0.1";
  CSipCall* call = Answered(*first, d);
  ASSERT_NE(call, nullptr) << "the call on the registration's connection was not answered on it";
  first->Reset();
  ASSERT_TRUE(NoConnections());

  std::unique_ptr<TcpConn> second = TcpConn::To(stackPort);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(Registered(*second, reg, 2));
  second->Send(Request(d, "BYE", 2));
  ASSERT_NE(owner.events.WaitFor(EV_CALL_TERMINATE), nullptr);
  EXPECT_EQ(call->ReleaseCall(nullptr), -1);  // answers the BYE; the call is gone then
  EXPECT_FALSE(second->RecvMatching("SIP/2.0 200", 3000, "2 BYE").empty()) << "the BYE's 200 went elsewhere";

  // The connection serves the phone's next call.
  Dialog next;
  next.callId = "tcp-call-2@127.0.0.1";
  next.branch = "z9hG4bK-raw-2";
  EXPECT_NE(Answered(*second, next), nullptr);
}

// The peer's connection is gone when the stack has something for it: its BYE goes on a new
// connection to the peer's Contact, and an answer to the address the request came from (the
// Via's "received") at the Via's port.
TEST_F(RawTcpPeer, AGoneConnectionIsReplacedByOneToThePeer) {
  std::unique_ptr<TcpConn> conn = TcpConn::To(stackPort);
  ASSERT_NE(conn, nullptr);
  Dialog d;
  CSipCall* call = Answered(*conn, d);
  ASSERT_NE(call, nullptr);
  conn->Reset();
  ASSERT_TRUE(NoConnections());
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  ASSERT_EQ(call->ReleaseCall(&noWait), 0);
  std::unique_ptr<TcpConn> back = Accepted();
  ASSERT_NE(back, nullptr) << "no connection for the BYE";
  const std::string bye = back->RecvMatching("BYE");
  ASSERT_FALSE(bye.empty());
  back->Send("SIP/2.0 200 OK\r\nVia: " + HeaderOf(bye, "Via") + "\r\nFrom: " + HeaderOf(bye, "From") +
             "\r\nTo: " + HeaderOf(bye, "To") + "\r\nCall-ID: " + HeaderOf(bye, "Call-ID") +
             "\r\nCSeq: " + HeaderOf(bye, "CSeq") + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_DIED; }));

  // The peer's Via names an address that is not its own.
  conn = TcpConn::To(stackPort);
  ASSERT_NE(conn, nullptr);
  Dialog other;
  other.callId = "tcp-call-3@127.0.0.1";
  other.branch = "z9hG4bK-raw-3";
  conn->Send(Request(other, "INVITE", 1, Sdp(40200), "192.0.2.1"));
  std::unique_ptr<CLineEvt> present = owner.events.WaitFor(EV_CALL_PRESENT);
  ASSERT_NE(present, nullptr);
  conn->Reset();
  ASSERT_TRUE(NoConnections());
  SetPendingSdp(present->pCall, 40300);
  ASSERT_EQ(present->pCall->AnswerCall(nullptr), 0);
  back = Accepted();
  ASSERT_NE(back, nullptr) << "no connection for the answer";
  EXPECT_FALSE(back->RecvMatching("SIP/2.0 200", 3000, "1 INVITE").empty());
}

// A phone behind NAT takes no connection and sends nothing on its own while its media are RTP: the
// connection of its call that is up outlasts the idle time, and the stack's BYE comes on it. Once
// the call has ended the connection is closed for its idleness.
TEST_F(RawTcpPeer, TheConnectionOfAnUpCallOutlastsTheIdleTime) {
  owner.TcpLayer().SetIdleTimes(1000, CSipTCPLayer::kDefaultMessageMs);
  std::unique_ptr<TcpConn> conn = TcpConn::To(stackPort);
  ASSERT_NE(conn, nullptr);
  Dialog d;
  CSipCall* call = Answered(*conn, d);
  ASSERT_NE(call, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(owner.TcpLayer().ConnectionCount(), 1) << "the call's connection was closed as idle";
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  ASSERT_EQ(call->ReleaseCall(&noWait), 0);
  const std::string bye = conn->RecvMatching("BYE");
  ASSERT_FALSE(bye.empty()) << "the BYE did not come on the call's connection";
  conn->Send("SIP/2.0 200 OK\r\nVia: " + HeaderOf(bye, "Via") + "\r\nFrom: " + HeaderOf(bye, "From") +
             "\r\nTo: " + HeaderOf(bye, "To") + "\r\nCall-ID: " + HeaderOf(bye, "Call-ID") +
             "\r\nCSeq: " + HeaderOf(bye, "CSeq") + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_DIED; }));
  EXPECT_TRUE(NoConnections());
}

// The peer's connection is gone and a new one to it is refused: what the stack sends fails at
// once (503), not after its resends. The probe of the dialog is answered 503 and the call stays;
// the BYE's failure ends the dialog.
TEST_F(RawTcpPeer, ARequestWhoseConnectIsRefusedFailsAtOnce) {
  std::unique_ptr<TcpConn> conn = TcpConn::To(stackPort);
  ASSERT_NE(conn, nullptr);
  Dialog d;
  CSipCall* call = Answered(*conn, d);
  ASSERT_NE(call, nullptr);
  conn->Reset();
  ASSERT_TRUE(NoConnections());
  close(listener);  // the peer takes no connection
  listener = -1;
  ASSERT_EQ(call->ProbeDialog(), 0);
  std::unique_ptr<CLineEvt> probed = owner.events.WaitFor(EV_OPTIONS_RESP, 1500);
  ASSERT_NE(probed, nullptr) << "the probe waited for its resends";
  EXPECT_EQ(StatusOf(probed.get()), 503);
  EXPECT_EQ(call->GetState(), ST_CONNECTED);
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  ASSERT_EQ(call->ReleaseCall(&noWait), 0);
  EXPECT_TRUE(Eventually([&] { return call->GetState() == ST_DIED; }, 1500))
      << "the BYE waited for its resends";
}

// The softphone's build resends its CANCEL every second until the peer answers it, and tells the
// owner once.
TEST(RawPeerSoftphone, CancelResentUntilAnswered) {
  ProfileScope profile(SipBuildProfile::kSoftphone);
  E2eOwner owner;
  ASSERT_EQ(owner.Init(), 0);
  UdpPeer peer;
  CSipCall* call = PlaceTo(owner, peer.Port());
  ASSERT_NE(call, nullptr);
  const std::string invite = peer.RecvMatching("INVITE");
  ASSERT_FALSE(invite.empty());
  peer.Reply(PeerResponse(peer, invite, "180 Ringing", "callee-tag-s"));
  ASSERT_NE(owner.events.WaitFor(EV_ALERTING), nullptr);
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  ASSERT_EQ(call->ReleaseCall(&noWait), 0);
  const std::string cancel = peer.RecvMatching("CANCEL");
  ASSERT_FALSE(cancel.empty());
  const std::string again = peer.RecvMatching("CANCEL", 1600);
  ASSERT_FALSE(again.empty()) << "the softphone's CANCEL was not sent again";
  EXPECT_EQ(again, cancel);
  peer.Reply(PeerResponse(peer, cancel, "200 OK", "callee-tag-s"));
  peer.Reply(PeerResponse(peer, cancel, "200 OK", "callee-tag-s"));
  EXPECT_EQ(peer.RecvMatching("CANCEL", 1600), "") << "sent again after its answer";
  peer.Reply(PeerResponse(peer, invite, "487 Request Terminated", "callee-tag-s"));
  EXPECT_FALSE(peer.RecvMatching("ACK", 2000).empty());
  EXPECT_NE(owner.events.WaitFor(EV_CALL_TERMINATE, 1000), nullptr);
  EXPECT_EQ(owner.events.Count(EV_CALL_TERMINATE), 1u);
}

}  // namespace
