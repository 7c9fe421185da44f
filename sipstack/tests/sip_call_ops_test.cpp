/*
 * Exercises a SIP call's outgoing and incoming operations against a host object that records every
 * message sent, under a virtual clock, so retransmission timers fire only when a test moves time.
 * The OpsTest fixture installs the host, a name lookup and the timer library in SetUp, and undoes
 * them in TearDown. Helpers put calls into set states (placed, incoming, connected) by writing
 * their members directly. Tests compare sent texts byte for byte with fixed messages and check
 * CSeq, state and timer payloads. Blocking operations run on a second thread while the main thread
 * advances the clock; a last test runs a call manager's background thread to release a posted
 * call.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ASipCall.h"
#include "SipCallManager.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipProfile.h"
#include "SipReTransTimer.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "sip_test_host.h"
#include "virtual_time.h"

namespace {

using platform::win::VirtualClock;

// The port is stored in network byte order, so callers pass host order; SmallMembers compares
// m_RtpPort against htons(4020) for a port of 4020.
void MakeSdp(CSipSdp& sdp, const char* addr, uint16_t port) {
  sdp.SetDefault();
  sdp.SetConnAddr(addr);
  sdp.SetRtpPort(htons(port));
}

// The text a retransmission timer of the call holds, or "(none)".
std::string TimerText(CATimer* t) {
  // dynamic_cast yields null both for an absent timer and for a timer of another class, so either
  // case compares as "(none)" and shows as a readable mismatch, not a crash.
  auto* r = dynamic_cast<CSipReTransTimer*>(t);
  return r != nullptr ? std::string(r->Text.GetBuffer()) : "(none)";
}

// Each test gets a fresh fixture, so the clock, the clock installation and the host's record of
// sent messages start anew for every test.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    SetSipCallHost(&host_);
    // Every name resolves to kSipAddrNone, so no test depends on a resolver; each remote host used
    // here is a dotted address.
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
    // A fatal assertion in SetUp skips the test body, and gtest still runs TearDown afterwards.
    ASSERT_EQ(InitATimerLib(), 0);
    // Clearing the shared log means HasExact only finds lines written by the current test.
    calllog::Clear();
  }
  void TearDown() override {
    // Restores the globals that tests change: the trace flag set by the release time-out test and
    // the build profile switched by the CANCEL cases. Later tests therefore start with tracing off
    // and the provider profile.
    UninitATimerLib();
    SetSipCallHost(nullptr);
    SetSipNameLookup(nullptr);
    SetSipTraceFlag(0);
    SipSetBuildProfile(SipBuildProfile::kProvider);
  }

  // The name "(1,2)" prefixes the call's log lines, as in "(1,2) Err!!Time out for release!\n",
  // and the hook routes those lines to calllog for searching.
  static void Name(CSipCall& c) {
    c.SetName("(1,2)");
    c.SetLogHook(calllog::Hook);
  }

  // These values reappear in kInvite: request URI and To use RemoteUser and RemoteHost, From uses
  // LocalUser and LocalDomain, and the quoted name is "Desk 1".
  static sCallPacket Packet() {
    sCallPacket pkt;
    pkt.RemoteHost = "10.9.8.7";
    pkt.RemoteUser = "200";
    pkt.LocalUser = "100";
    pkt.LocalDomain = "10.1.2.3";
    pkt.DisplayName = "Desk 1";
    return pkt;
  }

  // An outgoing call that has sent its INVITE (with an SDP offer); the sent list is emptied.
  void Placed(CSipCall& c) {
    Name(c);
    CSipSdp sdp;
    MakeSdp(sdp, "10.1.2.3", 4000);
    c.SetLocalSdp(&sdp);
    // The pending flag makes PlaceCall put the offer in the INVITE; the first test shows the flag
    // cleared once the INVITE is out.
    c.SetLocalSdpPending(true);
    sCallPacket pkt = Packet();
    ASSERT_EQ(c.PlaceCall(&pkt, nullptr), 0);
    // Only the record is emptied; the INVITE timer stays armed, so tests that must not see resends
    // cancel timers themselves.
    host_.sent.clear();
  }

  // An incoming call as the INVITE handler leaves it: the peer's dialog data, ST_INCOME_PROCEED.
  static void Incoming(CSipCall& c) {
    Name(c);
    // These members hold what the peer's INVITE would supply; the Call-ID, tags and CSeq reappear
    // in k100, k180 and k200.
    c.m_Call_ID = "peer-call";
    c.m_RemoteAddr = Ip("10.9.8.7");
    c.m_RemoteAddrText = "10.9.8.7";
    c.m_RemoteSipUrl = "sip:300@10.9.8.7";
    c.m_RemoteDisplayName = "Peer";
    c.m_RemoteTag = "ptag";
    c.m_bRemoteTagSet = 1;
    c.m_LocalSipUrl = "sip:100@10.1.2.3";
    c.m_LocalTag = "tag-1";
    c.m_bLocalTagSet = 1;
    // 41 is the peer's CSeq, echoed as "CSeq: 41 INVITE" in every response.
    c.rCSeq = 41;
    c.m_ViaList.Append("SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKpeer");
    c.ParseTopVia();
    // The state is written last, after the dialog data it describes.
    c.m_State = ST_INCOME_PROCEED;
  }

  // A connected outgoing dialog.
  void Connected(CSipCall& c) {
    Placed(c);
    // The remote tag "ptag" is what the BYE's To line carries in kBye.
    c.m_RemoteTag = "ptag";
    c.m_bRemoteTagSet = 1;
    c.m_State = ST_CONNECTED;
  }

  // Returns "(nothing)" instead of calling back() on an empty vector, which would be undefined.
  std::string Last() { return host_.sent.empty() ? "(nothing)" : host_.sent.back().text; }

  // Runs a waiting operation on another thread while the clock is moved on in steps; `elapsed`
  // gets the virtual time that passed. Callers cancel the call's timers first, so that only the
  // operation sees the time move.
  int32_t Driven(const std::function<int32_t()>& op, uint64_t* elapsed = nullptr) {
    // done is atomic because the main thread's predicate reads it while the worker writes it.
    std::atomic<bool> done{false};
    // rc is a plain int because it is read only after join, which orders the worker's write before
    // the read.
    int32_t rc = 0;
    const uint64_t t0 = clock_.NowMs();
    // The operation runs on its own thread because it blocks until the clock moves, and only the
    // main thread moves it.
    std::thread t([&] {
      rc = op();
      done = true;
    });
    vxtest::AdvanceUntil(
        clock_, [&] { return done.load(); }, 20);
    t.join();
    // The elapsed time includes the final step taken after the operation returned, so callers
    // check lower bounds only.
    if (elapsed != nullptr) *elapsed = clock_.NowMs() - t0;
    return rc;
  }

  // Time stands still unless a test moves it, so the retransmission timers never fire by themselves.
  VirtualClock clock_;
  // Declared after clock_, so clock_ is constructed first and outlives the installation that
  // points at it; members are destroyed in reverse order.
  platform::win::ScopedClock scoped_{&clock_};
  // Records each sent message's text, address and port, counts opened transports, and exposes
  // transportResult and branches for tests to set.
  FakeHost host_;
};

// The initial INVITE built from Packet() plus the UserSpecific, SessionID and Diversion values of
// the first test: CSeq 2, branch b1, and an offer whose o= version is 0 with RTP port 4000.
const char* const kInvite =
    "INVITE sip:200@10.9.8.7 SIP/2.0\r\n"
    "CSeq: 2 INVITE\r\n"
    "To: <sip:200@10.9.8.7>\r\n"
    "From: \"Desk 1\" <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "Call-ID: call-1\r\n"
    "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb1\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "UserSpecific: us\r\n"
    "Diversion: <tel:5551234> ;reason=no-answer\r\n"
    "SessionID: 77\r\n"
    "KELDCallType: \r\n"
    "Contact: sip:100@10.1.2.3\r\n"
    "Subject: No Subject\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 212\r\n"
    "\r\n"
    "v=0\r\n"
    "o=KvSIP 0 0 IN IP4 10.1.2.3\r\n"
    "s=SIP Call\r\n"
    "c=IN IP4 10.1.2.3\r\n"
    "t=0 0\r\n"
    "m=audio 4000 RTP/AVP 4 0 8 18\r\n"
    "a=rtpmap:4 G723/8000\r\n"
    "a=fmtp:4 annexa=no\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n";
// The repeated INVITE after the held digits "3" and "4": the request URI keeps the first digits
// "12" while To carries "1234"; there is no body, and flags 0 adds "SendingComplete: No".
const char* const kOverlapInvite =
    "INVITE sip:12@10.9.8.7 SIP/2.0\r\n"
    "CSeq: 2 INVITE\r\n"
    "To: <sip:1234@10.9.8.7>\r\n"
    "From: \"Desk 1\" <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "Call-ID: call-1\r\n"
    "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb1\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "SendingComplete: No\r\n"
    "SessionID: \r\n"
    "KELDCallType: \r\n"
    "Content-Length: 0\r\n"
    "\r\n";
// The responses k100, k180 and k200 echo the peer's Call-ID, From tag, Via and CSeq 41, and add
// the local tag to To.
const char* const k100 =
    "SIP/2.0 100 Trying\r\n"
    "To: <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "From: \"Peer\" <sip:300@10.9.8.7>;tag=ptag\r\n"
    "Call-ID: peer-call\r\n"
    "Via: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKpeer\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "CSeq: 41 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
const char* const k180 =
    "SIP/2.0 180 Ringing\r\n"
    "To: <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "From: \"Peer\" <sip:300@10.9.8.7>;tag=ptag\r\n"
    "Call-ID: peer-call\r\n"
    "Via: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKpeer\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "CSeq: 41 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
// Unlike the provisional responses, the 200 carries the call's Record-Route, a Contact and the
// answer with RTP port 4002.
const char* const k200 =
    "SIP/2.0 200 OK\r\n"
    "To: <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "From: \"Peer\" <sip:300@10.9.8.7>;tag=ptag\r\n"
    "Call-ID: peer-call\r\n"
    "Via: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKpeer\r\n"
    "Record-Route: <sip:10.0.0.1;lr>\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "Contact: sip:100@10.1.2.3\r\n"
    "CSeq: 41 INVITE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 212\r\n"
    "\r\n"
    "v=0\r\n"
    "o=KvSIP 0 0 IN IP4 10.1.2.3\r\n"
    "s=SIP Call\r\n"
    "c=IN IP4 10.1.2.3\r\n"
    "t=0 0\r\n"
    "m=audio 4002 RTP/AVP 4 0 8 18\r\n"
    "a=rtpmap:4 G723/8000\r\n"
    "a=fmtp:4 annexa=no\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n";
const char* const k486 =
    "SIP/2.0 486 Busy Here\r\n"
    "To: <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "From: \"Peer\" <sip:300@10.9.8.7>;tag=ptag\r\n"
    "Call-ID: peer-call\r\n"
    "Via: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKpeer\r\n"
    "Max-Forwards: 70\r\n"
    "CSeq: 41 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
// The CANCEL reuses the INVITE's CSeq number 2 and branch b1 with method CANCEL, and To has no tag
// because none was received.
const char* const kCancel =
    "CANCEL sip:200@10.9.8.7 SIP/2.0\r\n"
    "CSeq: 2 CANCEL\r\n"
    "To: <sip:200@10.9.8.7>\r\n"
    "From: \"Desk 1\" <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "Call-ID: call-1\r\n"
    "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb1\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
// The BYE takes the next CSeq, 3, and a new branch b2, and its To carries the remote tag ptag.
const char* const kBye =
    "BYE sip:200@10.9.8.7 SIP/2.0\r\n"
    "CSeq: 3 BYE\r\n"
    "To: <sip:200@10.9.8.7>;tag=ptag\r\n"
    "From: \"Desk 1\" <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "Call-ID: call-1\r\n"
    "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb2\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "Contact: sip:100@10.1.2.3\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
// The re-INVITE also takes CSeq 3, adds a Route from the route set, raises the o= version from 0
// to 1 and offers port 4010.
const char* const kReInvite =
    "INVITE sip:200@10.9.8.7 SIP/2.0\r\n"
    "CSeq: 3 INVITE\r\n"
    "To: <sip:200@10.9.8.7>;tag=ptag\r\n"
    "From: \"Desk 1\" <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "Call-ID: call-1\r\n"
    "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb2\r\n"
    "Route: <sip:10.0.0.1;lr>\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "SessionID: \r\n"
    "KELDCallType: \r\n"
    "Contact: sip:100@10.1.2.3\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 212\r\n"
    "\r\n"
    "v=0\r\n"
    "o=KvSIP 0 1 IN IP4 10.1.2.3\r\n"
    "s=SIP Call\r\n"
    "c=IN IP4 10.1.2.3\r\n"
    "t=0 0\r\n"
    "m=audio 4010 RTP/AVP 4 0 8 18\r\n"
    "a=rtpmap:4 G723/8000\r\n"
    "a=fmtp:4 annexa=no\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n";
// A 200 to the peer's re-INVITE with no body and no Record-Route; X-Test comes from the header
// list passed to ConfirmCall.
const char* const kConfirm =
    "SIP/2.0 200 OK\r\n"
    "To: <sip:100@10.1.2.3>;tag=tag-1\r\n"
    "From: \"Peer\" <sip:300@10.9.8.7>;tag=ptag\r\n"
    "Call-ID: peer-call\r\n"
    "Via: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKpeer\r\n"
    "User-Agent: Norvane IP Phone 0.1\r\n"
    "Max-Forwards: 70\r\n"
    "X-Test: 1\r\n"
    "Contact: sip:100@10.1.2.3\r\n"
    "CSeq: 41 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

}  // namespace

TEST_F(OpsTest, PlaceCallSendsTheInviteAndArmsItsTimer) {
  CSipCall c(nullptr);
  Name(c);
  CSipSdp sdp;
  MakeSdp(sdp, "10.1.2.3", 4000);
  c.SetLocalSdp(&sdp);
  c.SetLocalSdpPending(true);
  c.m_AllowMethods = SIP_ALLOW_INVITE | SIP_ALLOW_ACK | SIP_ALLOW_BYE | SIP_ALLOW_CANCEL;
  sCallPacket pkt = Packet();
  pkt.UserSpecific = "us";
  pkt.SessionID = "77";
  pkt.Diversion = "5551234";
  ASSERT_EQ(c.PlaceCall(&pkt, nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].text, kInvite);
  EXPECT_EQ(host_.sent[0].addr, Ip("10.9.8.7"));
  // With RemotePort left unset the INVITE goes to port 5060; the next case sets it explicitly.
  EXPECT_EQ(host_.sent[0].port, 5060);
  EXPECT_EQ(host_.transportsOpened, 1);
  EXPECT_EQ(c.GetState(), ST_SEIZE);
  EXPECT_EQ(c.GetCallDirection(), 2);
  // The first INVITE goes out with CSeq 2, the value in kInvite, and the last request CSeq follows
  // it.
  EXPECT_EQ(c.lCSeq, 2u);
  EXPECT_EQ(c.m_LastReqCSeq, 2u);
  EXPECT_EQ(c.m_bLocalSdpPending, 0);
  // The INVITE timer holds the exact text sent, which is what it resends.
  EXPECT_EQ(TimerText(c.m_pInviteTimer), host_.sent[0].text);

  // An explicit port goes with the resolved remote address.
  CSipCall p(nullptr);
  // RemotePort is in network order, so htons(5080) shows up as 5080 in the record.
  pkt.RemotePort = htons(5080);
  ASSERT_EQ(p.PlaceCall(&pkt, nullptr), 0);
  EXPECT_EQ(host_.sent.back().port, 5080);

  // No transport toward the destination: nothing is sent.
  host_.transportResult = -1;
  CSipCall none(nullptr);
  const size_t before = host_.sent.size();
  EXPECT_EQ(none.PlaceCall(&pkt, nullptr), -1);
  EXPECT_EQ(host_.sent.size(), before);
  EXPECT_EQ(none.m_pInviteTimer, nullptr);
}

TEST_F(OpsTest, PartiesOfThePlacedCall) {
  const struct {
    uint8_t flags;
    const char* remoteUser;
    const char* localUser;
    const char* displayName;
    const char* to;    // To URL
    const char* from;  // From URL
    const char* shownName;
    // complete is true when the sent text has no "SendingComplete: No" line, which is so in every
    // row with flags 1.
    bool complete;  // no SendingComplete line
  } cases[] = {
      {1, "200", "100", "Desk 1", "sip:200@10.9.8.7", "sip:100@10.1.2.3", "Desk 1", true},
      {1, "", "", "", "sip:guest@10.9.8.7", "sip:guest@10.1.2.3", "", true},
      {0, "", "100", "A.b*+-_ 9", "sip:@10.9.8.7", "sip:100@10.1.2.3", "A.b*+-_ 9", false},
      {0, "12", "100", "Smith, J", "sip:12@10.9.8.7", "sip:100@10.1.2.3", "Unknown", false},
      {1, "200", "100", "\xc3\x89mile", "sip:200@10.9.8.7", "sip:100@10.1.2.3", "Unknown", true},
      {1, "200", "100", "a\"b", "sip:200@10.9.8.7", "sip:100@10.1.2.3", "Unknown", true},
  };
  CSipParser parser;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.displayName);
    host_.sent.clear();
    CSipCall c(nullptr);
    sCallPacket pkt = Packet();
    pkt.flags = k.flags;
    pkt.RemoteUser = k.remoteUser;
    pkt.LocalUser = k.localUser;
    pkt.DisplayName = k.displayName;
    ASSERT_EQ(c.PlaceCall(&pkt, nullptr), 0);
    ASSERT_EQ(host_.sent.size(), 1u);
    auto msg = ParseSip(parser, host_.sent[0].text);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg->m_ToUri.GetBuffer(), k.to);
    EXPECT_STREQ(msg->m_RequestUri.GetBuffer(), k.to);
    EXPECT_STREQ(msg->m_FromUri.GetBuffer(), k.from);
    EXPECT_STREQ(c.m_LocalDisplayName.GetBuffer(), k.shownName);
    EXPECT_EQ(host_.sent[0].text.find("SendingComplete: No\r\n") == std::string::npos, k.complete);
  }
}

TEST_F(OpsTest, OverlapDigitsWaitForTheHundredAndRepeatTheTransaction) {
  CSipCall c(nullptr);
  Name(c);
  sCallPacket pkt = Packet();
  pkt.flags = 0;
  pkt.RemoteUser = "12";
  ASSERT_EQ(c.PlaceCall(&pkt, nullptr), 0);
  const std::string via = c.GetTopVia().GetBuffer();
  host_.sent.clear();

  // Until a 100 has arrived, each digit is added to m_DialDigits and nothing is sent, yet Dial
  // still returns 0.
  EXPECT_EQ(c.Dial("3"), 0);  // no 100 yet: held
  EXPECT_EQ(c.Dial("4"), 0);
  EXPECT_TRUE(host_.sent.empty());
  // Setting m_bGot100 by hand takes the place of a received 100 Trying.
  c.m_bGot100 = 1;
  // Dial with no digit sends the held ones: one INVITE, To "1234", with the same top Via and CSeq
  // 2, so it repeats the transaction instead of starting a new one.
  EXPECT_EQ(c.Dial(nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].text, kOverlapInvite);
  EXPECT_STREQ(c.GetTopVia().GetBuffer(), via.c_str());
  EXPECT_EQ(c.lCSeq, 2u);
  EXPECT_EQ(c.m_LastReqCSeq, 2u);
  EXPECT_TRUE(c.m_DialDigits.IsEmpty());
  // After the 100 a new digit goes out at once and adds to what was dialled, giving To "12345".
  EXPECT_EQ(c.Dial("5"), 0);
  EXPECT_NE(Last().find("To: <sip:12345@10.9.8.7>"), std::string::npos) << Last();

  c.m_State = ST_CONNECTED;
  // Digits are refused once the call is connected.
  EXPECT_EQ(c.Dial("6"), -1);
  c.m_State = ST_SEIZE;
  // After MarkCallDestroyed every operation here refuses; InternalModifyCall reports -4 where
  // ModifyCall reports -1.
  c.MarkCallDestroyed();
  EXPECT_EQ(c.Dial("6"), -1);
  EXPECT_EQ(c.PlaceCall(&pkt, nullptr), -1);
  EXPECT_EQ(c.InternalPlaceCall(&pkt, nullptr), -1);
  EXPECT_EQ(c.ModifyCall(nullptr), -1);
  EXPECT_EQ(c.InternalModifyCall(true, nullptr), -4);
  // Two messages in all: the repeated INVITE and the one for digit "5".
  EXPECT_EQ(host_.sent.size(), 2u);
}

TEST_F(OpsTest, IncomingCallProceedsAlertsAndAnswersOnce) {
  CSipCall c(nullptr);
  Incoming(c);
  c.m_AllowMethods = SIP_ALLOW_INVITE | SIP_ALLOW_BYE;
  c.m_RecordRoute.Append("<sip:10.0.0.1;lr>");
  CSipSdp sdp;
  MakeSdp(sdp, "10.1.2.3", 4002);
  c.SetLocalSdp(&sdp);
  c.SetLocalSdpPending(true);

  // Each step sends one response to the Via's sent-by, in the order 100, 180, 200.
  EXPECT_EQ(c.Proceeding(nullptr), 0);
  EXPECT_EQ(c.Alerting(nullptr), 0);
  EXPECT_EQ(c.AnswerCall(nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 3u);
  EXPECT_EQ(host_.sent[0].text, k100);
  EXPECT_EQ(host_.sent[1].text, k180);
  EXPECT_EQ(host_.sent[2].text, k200);
  for (const Sent& s : host_.sent) {  // toward the Via's sent-by
    EXPECT_EQ(s.addr, Ip("10.9.8.7"));
    EXPECT_EQ(s.port, 5070);
  }
  // Answering sets the answered flag and arms the answer timer with the 200's text, while the
  // state stays ST_INCOME_PROCEED.
  EXPECT_EQ(c.IsAnswered(), 1);
  EXPECT_EQ(TimerText(c.m_pAnswerCallTimer), host_.sent[2].text);
  EXPECT_EQ(c.GetState(), ST_INCOME_PROCEED);

  // A second answer returns 0 without sending anything.
  EXPECT_EQ(c.AnswerCall(nullptr), 0);  // already answered
  c.m_State = ST_CONNECTED;
  // Once connected, Alerting returns -1 while AnswerCall still returns 0; neither sends.
  EXPECT_EQ(c.Alerting(nullptr), -1);
  EXPECT_EQ(c.AnswerCall(nullptr), 0);
  EXPECT_EQ(host_.sent.size(), 3u);

  c.MarkCallDestroyed();
  // A destroyed call makes these four return -4 and RejectCall return -1, all without sending.
  EXPECT_EQ(c.Proceeding(nullptr), -4);
  EXPECT_EQ(c.Alerting(nullptr), -4);
  EXPECT_EQ(c.AnswerCall(nullptr), -4);
  EXPECT_EQ(c.ConfirmCall(nullptr), -4);
  EXPECT_EQ(c.RejectCall(17, nullptr), -1);
  EXPECT_EQ(host_.sent.size(), 3u);
}

// A rejection is repeated like an answer until the peer's ACK.
TEST_F(OpsTest, RejectionsAreSentAndRepeated) {
  const struct {
    int32_t cause;
    int32_t result;
    int32_t status;
  } cases[] = {{17, 0, 486}, {21, 0, 603}, {16, -1, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cause);
    host_.sent.clear();
    CSipCall c(nullptr);
    Incoming(c);
    EXPECT_EQ(c.RejectCall(k.cause, nullptr), k.result);
    EXPECT_EQ(c.m_RejectStatus, k.status);
    EXPECT_EQ(c.m_bRejected, k.status != 0 ? 1 : 0);
    // Rejecting leaves the state at ST_INCOME_PROCEED, like answering.
    EXPECT_EQ(c.GetState(), ST_INCOME_PROCEED);
    if (k.status == 0) {
      EXPECT_TRUE(host_.sent.empty());
      EXPECT_EQ(c.m_pAnswerCallTimer, nullptr);
      EXPECT_TRUE(calllog::HasExact("Unsupport Cause=16"));
      continue;
    }
    ASSERT_EQ(host_.sent.size(), 1u);
    if (k.status == 486) {
      EXPECT_EQ(host_.sent[0].text, k486);
    }
    EXPECT_EQ(host_.sent[0].text.rfind("SIP/2.0 " + std::to_string(k.status) + " ", 0), 0u);
    // The answer timer carries the rejection, so it is repeated until the ACK.
    EXPECT_EQ(TimerText(c.m_pAnswerCallTimer), host_.sent[0].text);
    // The same text as any other response to the INVITE of that status.
    CSipCall twin(nullptr);
    Incoming(twin);
    // An identical call sending the same status through GenSendResp yields the same text, so a
    // rejection is an ordinary response to the INVITE.
    twin.GenSendResp(k.status, SIP_EVT_INVITE, nullptr);
    EXPECT_EQ(host_.sent.back().text, host_.sent[0].text);
  }
}

TEST_F(OpsTest, ReleaseCancelsAnUnansweredInviteOnceInTheProvider) {
  const struct {
    SipBuildProfile profile;
    bool resent;
  } cases[] = {{SipBuildProfile::kProvider, false}, {SipBuildProfile::kSoftphone, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.profile));
    SipSetBuildProfile(k.profile);
    // Resetting the branch counter before Placed makes the INVITE's branch b1 again, which kCancel
    // shares.
    host_.branches = 0;
    CSipCall c(nullptr);
    Placed(c);
    const std::string via = c.GetTopVia().GetBuffer();
    CReleaseCallParam noWait;
    // bNoWait makes ReleaseCall return right after sending, so the call is not marked for
    // deletion.
    noWait.bNoWait = 1;
    EXPECT_EQ(c.ReleaseCall(&noWait), 0);
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(host_.sent[0].text, kCancel);
    EXPECT_NE(host_.sent[0].text.find("Via: " + via + "\r\n"), std::string::npos);
    EXPECT_EQ(c.lCSeq, 2u);
    EXPECT_EQ(c.m_LastReqCSeq, 2u);
    // The state stays ST_SEIZE while m_bReleasing records that a release is under way.
    EXPECT_EQ(c.GetState(), ST_SEIZE);
    EXPECT_EQ(c.m_bReleasing, 1);
    EXPECT_EQ(c.m_pCancelTimer != nullptr, k.resent);
    if (k.resent) {
      EXPECT_EQ(TimerText(c.m_pCancelTimer), host_.sent[0].text);
    }
    EXPECT_FALSE(c.IsDelPending());
  }
}

// Without an answer to the CANCEL the release gives up after 5000 ms of the clock.
TEST_F(OpsTest, ReleaseWaitsForTheEndAndGivesUpAfterFiveSeconds) {
  // TearDown sets the trace flag back to 0.
  SetSipTraceFlag(1);
  CSipCall c(nullptr);
  Placed(c);
  // With the timers cancelled, moving the clock by 5000 ms does not make the INVITE or CANCEL
  // resend.
  c.CancelAllTimers();
  uint64_t elapsed = 0;
  // Without a parameter ReleaseCall waits for the call to end; no answer comes, so after at least
  // 5000 virtual ms it returns 0 and marks the call for deletion.
  EXPECT_EQ(Driven([&] { return c.ReleaseCall(nullptr); }, &elapsed), 0);
  EXPECT_GE(elapsed, 5000u);
  EXPECT_TRUE(c.IsDelPending());
  EXPECT_TRUE(calllog::HasExact("(1,2) Err!!Time out for release!\n"));
  // The call now counts as destroyed, so a second release returns -1.
  EXPECT_EQ(c.ReleaseCall(nullptr), -1);  // destroyed now
  // Only the CANCEL was sent; the cancelled timers produced no resends.
  EXPECT_EQ(host_.sent.size(), 1u);
}

TEST_F(OpsTest, ReleaseByState) {
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  const struct {
    const char* label;
    int32_t state;
    bool answered;
    bool sent;  // a BYE
    int32_t stateAfter;
  } cases[] = {
      {"connected", ST_CONNECTED, false, true, ST_CONNECTED},
      {"re-INVITE answered", ST_INCOME_MODIFY_WAIT_FOR_ACK, false, true, ST_CONNECTED},
      {"own re-INVITE waiting", ST_MODIFY_WAIT_FOR_RSP, false, true, ST_CONNECTED},
      {"answered, no ACK", ST_INCOME_PROCEED, true, true, ST_CONNECTED},
      {"ringing", ST_INCOME_PROCEED, false, false, ST_INCOME_PROCEED},
      {"idle", ST_IDLE, false, false, ST_IDLE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    host_.sent.clear();
    host_.branches = 0;
    CSipCall c(nullptr);
    Connected(c);
    c.m_State = k.state;
    if (k.answered) {
      c.m_bAnswered = 1;
      // An answer timer with CSeq 41 is armed to represent a 200 still being repeated for want of
      // an ACK.
      c.SetupAnswerCallTimer(41, CAString(), nullptr);
    }
    // An armed INVITE timer represents the call's own re-INVITE still waiting for its answer.
    if (k.state == ST_MODIFY_WAIT_FOR_RSP) c.SetupInviteTimer(2, CAString(), nullptr);
    EXPECT_EQ(c.ReleaseCall(&noWait), 0);
    // Where a BYE goes out, the answered states end as ST_CONNECTED; a call only ringing, or idle,
    // keeps its state and logs the refusal.
    EXPECT_EQ(c.GetState(), k.stateAfter);
    if (!k.sent) {
      EXPECT_TRUE(host_.sent.empty());
      EXPECT_TRUE(calllog::HasExact(std::string("Release Invalild SIP State ") + SipStateName(k.state)));
      continue;
    }
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(host_.sent[0].text, kBye);
    // The BYE follows the INVITE's CSeq 2, so it takes 3.
    EXPECT_EQ(c.lCSeq, 3u);
    EXPECT_EQ(c.m_LastReqCSeq, 3u);
    EXPECT_EQ(c.m_bByeSent, 1);
    EXPECT_EQ(TimerText(c.m_pByeTimer), host_.sent[0].text);
    EXPECT_EQ(c.m_pAnswerCallTimer, nullptr);  // the unacknowledged 200 is no longer repeated
    if (k.state == ST_MODIFY_WAIT_FOR_RSP) {
      EXPECT_EQ(c.m_pInviteTimer, nullptr);  // nor the re-INVITE without its answer
    }
  }
}

TEST_F(OpsTest, ReleaseAfterThePeersByeAnswersItAndEnds) {
  CSipCall c(nullptr);
  Incoming(c);
  c.m_State = ST_CONNECTED;
  // The peer's BYE has arrived; release then answers it with a 200 even though the call is already
  // destroyed.
  c.m_bRemoteByeReceived = 1;
  c.MarkCallDestroyed();  // answered even so
  // The call is destroyed, so ReleaseCall returns -1 after answering, and leaves it in ST_DIED
  // marked for deletion.
  EXPECT_EQ(c.ReleaseCall(nullptr), -1);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_NE(host_.sent[0].text.find(" BYE\r\n"), std::string::npos);
  EXPECT_EQ(c.GetState(), ST_DIED);
  EXPECT_TRUE(c.IsDelPending());
}

// The message thread ends the dialog while the owner's release waits on the clock.
TEST_F(OpsTest, ReleaseReturnsWhenTheHandlerEndsTheCall) {
  CSipCall c(nullptr);
  Connected(c);
  c.CancelAllTimers();
  std::atomic<bool> done{false};
  std::atomic<int32_t> rc{99};
  const uint64_t t0 = clock_.NowMs();
  std::thread owner([&] {
    rc = c.ReleaseCall(nullptr);
    done = true;
  });
  // The local CSeq reaching 3 shows that the BYE has gone out and the release is waiting.
  vxtest::AdvanceUntil(
      clock_, [&] { return c.GetLocalCSeq() == 3; }, 20);  // the BYE is out
  // The state change a message handler would make when the dialog ends.
  c.SetState(ST_DIED);
  vxtest::AdvanceUntil(
      clock_, [&] { return done.load(); }, 20);
  owner.join();
  // The release armed a BYE timer; it is cancelled before the call is destroyed at the end of the
  // test.
  c.CancelAllTimers();
  EXPECT_EQ(rc.load(), 0);
  // A release ended by the state change returns 0 and does not mark the call for deletion.
  EXPECT_FALSE(c.IsDelPending());
  EXPECT_LT(clock_.NowMs() - t0, 1000u);  // well before the BYE's first resend
}

TEST_F(OpsTest, WaitForStateAndWaitToSendModifyCall) {
  CSipCall c(nullptr);
  Connected(c);
  c.CancelAllTimers();
  // A call already in the wanted state returns 0 even with a time-out of 0.
  EXPECT_EQ(c.WaitForState(ST_CONNECTED, 0), 0);
  uint64_t elapsed = 0;
  // With no change the wait returns -2; for a 100 ms limit at least 120 ms of the clock passed.
  EXPECT_EQ(Driven([&] { return c.WaitForState(ST_DIED, 100); }, &elapsed), -2);
  EXPECT_GE(elapsed, 120u);

  const struct {
    int32_t state;
    uint8_t remoteBye;
    int32_t result;
    bool timesOut;
    int32_t stateAfter;
  } cases[] = {
      {ST_CONNECTED, 0, 0, false, ST_MODIFY_WAIT_FOR_RSP},
      {ST_IDLE, 0, -1, false, ST_IDLE},
      {ST_DIED, 0, -1, false, ST_DIED},
      {ST_CONNECTED, 1, -1, false, ST_CONNECTED},
      {ST_SEIZE, 0, -2, true, ST_SEIZE},
      {ST_MODIFY_WAIT_FOR_RSP, 0, -2, true, ST_MODIFY_WAIT_FOR_RSP},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    c.SetState(k.state);
    c.m_bRemoteByeReceived = k.remoteBye;
    EXPECT_EQ(Driven([&] { return c.WaitToSendModifyCall(); }, &elapsed), k.result);
    if (k.timesOut) {
      EXPECT_GE(elapsed, 5000u);
    }
    EXPECT_EQ(c.GetState(), k.stateAfter);
  }

  // The peer's re-INVITE exchange ends while the preparation waits: it then goes ahead.
  c.m_bRemoteByeReceived = 0;
  c.SetState(ST_INCOME_MODIFY_WAIT_FOR_ACK);
  std::atomic<bool> done{false};
  std::atomic<int32_t> rc{99};
  const uint64_t t0 = clock_.NowMs();
  std::thread owner([&] {
    rc = c.WaitToSendModifyCall();
    done = true;
  });
  vxtest::AdvanceUntil(
      clock_,
      [&] {
        // After 200 ms the predicate ends the peer's exchange as a handler would; the waiting
        // preparation then proceeds and takes the dialog.
        if (clock_.NowMs() - t0 >= 200 && c.GetState() == ST_INCOME_MODIFY_WAIT_FOR_ACK)
          c.SetState(ST_CONNECTED);
        return done.load();
      },
      20);
  owner.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(c.GetState(), ST_MODIFY_WAIT_FOR_RSP);

  c.MarkCallDestroyed();
  // The clock stands still outside Driven, so the -4 shows the wait ended on the deletion mark
  // without waiting out the 5000 ms.
  EXPECT_EQ(c.WaitForState(ST_DIED, 5000), -4);
}

// On the real clock a waiter sleeps until the state changes: the change, the delete-pending mark
// and the time-out each end the wait with their result, whichever thread makes the change.
TEST_F(OpsTest, WaitForStateOnTheRealClockEndsWithTheChange) {
  // Removing the virtual clock makes the waits use real time; Restore puts clock_ back at the end
  // of the test, before scoped_ is destroyed.
  platform::win::SetClock(nullptr);
  struct Restore {
    platform::win::Clock* clock;
    ~Restore() { platform::win::SetClock(clock); }
  } restore{&clock_};
  CSipCall c(nullptr);
  Connected(c);
  c.CancelAllTimers();
  EXPECT_EQ(c.WaitForState(ST_DIED, 0), -2);  // gives up at the first 20 ms step
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    std::atomic<int32_t> rc{99};
    // A limit of 60000 ms means a passing test shows that the change, not the time-out, ended the
    // wait.
    std::thread owner([&] { rc = c.WaitForState(ST_DIED, 60000); });
    // The change may land before or after the waiter starts; in both cases it returns 0 for the
    // state and -4 for the deletion mark.
    if (destroy)
      c.MarkCallDestroyed();
    else
      c.SetState(ST_DIED);
    owner.join();
    EXPECT_EQ(rc.load(), destroy ? -4 : 0);
    // The state is reset for the next round; the deletion mark set in the last round is not
    // undone.
    c.SetState(ST_CONNECTED);
  }
}

TEST_F(OpsTest, ReInviteOnlyAfterThePreparationAndOnlyWhenTheMediaMoved) {
  CSipCall c(nullptr);
  Connected(c);
  c.m_RouteSet.Append("<sip:10.0.0.1;lr>");
  CSipSdp sdp;
  MakeSdp(sdp, "10.1.2.3", 4010);
  c.SetLocalSdp(&sdp);
  c.SetLocalSdpPending(true);
  // Without WaitToSendModifyCall first, ModifyCall refuses and sends nothing.
  EXPECT_EQ(c.ModifyCall(nullptr), -1);  // not prepared
  EXPECT_TRUE(host_.sent.empty());

  ASSERT_EQ(c.WaitToSendModifyCall(), 0);
  EXPECT_EQ(c.ModifyCall(nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  // The re-INVITE goes to the address the INVITE used, with CSeq 3 and the INVITE timer armed with
  // its text.
  EXPECT_EQ(host_.sent[0].text, kReInvite);       // the offer's version went up
  EXPECT_EQ(host_.sent[0].addr, Ip("10.9.8.7"));  // where the INVITE went
  EXPECT_EQ(c.lCSeq, 3u);
  EXPECT_EQ(c.m_LastReqCSeq, 3u);
  EXPECT_EQ(c.GetState(), ST_MODIFY_WAIT_FOR_RSP);
  EXPECT_EQ(TimerText(c.m_pInviteTimer), host_.sent[0].text);

  // The same address and port again: nothing to send, the call is connected.
  c.m_State = ST_CONNECTED;
  ASSERT_EQ(c.WaitToSendModifyCall(), 0);
  c.SetLocalSdpPending(true);
  // When the offer keeps the same address and port, ModifyCall returns 2 without sending and the
  // call returns to ST_CONNECTED.
  EXPECT_EQ(c.ModifyCall(nullptr), 2);
  EXPECT_EQ(c.GetState(), ST_CONNECTED);
  EXPECT_EQ(host_.sent.size(), 1u);
  // Forced (the handlers' resend), it goes out all the same.
  EXPECT_EQ(c.InternalModifyCall(true, nullptr), 0);
  EXPECT_EQ(host_.sent.size(), 2u);
  EXPECT_EQ(c.lCSeq, 4u);
}

TEST_F(OpsTest, ConfirmAnswersThePeersReInvite) {
  CSipCall c(nullptr);
  Incoming(c);
  c.m_State = ST_CONNECTED;
  // With no re-INVITE from the peer to answer, ConfirmCall returns 0 and sends nothing.
  EXPECT_EQ(c.ConfirmCall(nullptr), 0);  // no re-INVITE to answer
  EXPECT_TRUE(host_.sent.empty());
  c.m_State = ST_INCOME_MODIFY_WAIT_FOR_ACK;
  c.m_DestAddr.sin_port = htons(5099);  // the current destination, not resolved again
  c.m_DestAddr.sin_addr.s_addr = Ip("10.9.8.7");
  // The extra header list is created with new and handed over through param.pHeaders; its X-Test
  // line appears in kConfirm.
  auto* extra = new SipHeaderList();
  extra->Add("X-Test", "1");
  CSipCallParam param;
  param.pHeaders = extra;
  EXPECT_EQ(c.ConfirmCall(&param), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].text, kConfirm);
  EXPECT_EQ(host_.sent[0].port, 5099);
  // The confirm timer holds the 200 so that it is repeated until the peer's ACK.
  EXPECT_EQ(TimerText(c.m_pConfirmModifyTimer), host_.sent[0].text);
}

TEST_F(OpsTest, RestoredDialogIsConnectedAndReleasesWithItsData) {
  CSipCall c(nullptr);
  Name(c);
  c.RestoreCallContext(1, Ip("10.1.2.3"), Ip("10.9.8.8"), htons(5062), "sip:300@10.9.8.8:5062", "saved-call",
                       9, "ltag", "Me", "", "sip:100@10.1.2.3", "<sip:100@10.1.2.3:5060>", 20, "rtag", "You",
                       nullptr, "sip:300@10.9.8.8");
  // A restored dialog counts as connected and answered, with no exchange of messages.
  EXPECT_EQ(c.GetState(), ST_CONNECTED);
  EXPECT_EQ(c.IsAnswered(), 1);
  EXPECT_EQ(c.GetDestIp(), Ip("10.9.8.8"));
  CAString t;
  c.GetLocalAddrText(t);
  EXPECT_STREQ(t.GetBuffer(), "10.1.2.3");
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  EXPECT_EQ(c.ReleaseCall(&noWait), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  CSipParser parser;
  auto bye = ParseSip(parser, host_.sent[0].text);
  ASSERT_NE(bye, nullptr);
  EXPECT_EQ(bye->m_EvtCode, SIP_EVT_BYE);
  EXPECT_STREQ(bye->m_RequestUri.GetBuffer(), "sip:300@10.9.8.8:5062");
  EXPECT_STREQ(bye->m_CallId.GetBuffer(), "saved-call");
  // The BYE takes the next CSeq after the restored 9, and goes to the restored port 5062.
  EXPECT_EQ(bye->m_CSeq, 10u);
  EXPECT_NE(host_.sent[0].text.find(";tag=ltag\r\n"), std::string::npos);
  EXPECT_NE(host_.sent[0].text.find(";tag=rtag\r\n"), std::string::npos);
  EXPECT_EQ(host_.sent[0].port, 5062);
}

TEST_F(OpsTest, ForkedAnswerIsEndedWithAByeToItsContact) {
  CSipCall c(nullptr);
  Connected(c);
  // With no response given, nothing is sent.
  c.RejectForkingResponse(nullptr);
  EXPECT_TRUE(host_.sent.empty());
  CSipParser parser;
  auto fork = ParseSip(parser,
                       "SIP/2.0 200 OK\r\n"
                       "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb1\r\n"
                       "From: \"Desk 1\" <sip:100@10.1.2.3>;tag=tag-1\r\n"
                       "To: <sip:200@10.9.8.7>;tag=fork2\r\n"
                       "Call-ID: call-1\r\n"
                       "CSeq: 2 INVITE\r\n"
                       "Contact: \"Other\" <sip:200@10.9.8.99:5090>\r\n"
                       "Content-Length: 0\r\n\r\n",
                       "10.9.8.99", 5090);
  ASSERT_NE(fork, nullptr);
  // The BYE goes to the fork's address and port and reuses CSeq 2, and its To line carries the
  // call's own remote tag ptag.
  c.RejectForkingResponse(fork.get());
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].addr, Ip("10.9.8.99"));
  EXPECT_EQ(host_.sent[0].port, 5090);
  auto bye = ParseSip(parser, host_.sent[0].text);
  ASSERT_NE(bye, nullptr);
  EXPECT_EQ(bye->m_EvtCode, SIP_EVT_BYE);
  EXPECT_EQ(bye->m_CSeq, 2u);
  EXPECT_NE(host_.sent[0].text.find("To: <sip:200@10.9.8.7>;tag=ptag\r\n"), std::string::npos)
      << host_.sent[0].text;
  EXPECT_STREQ(bye->m_CallId.GetBuffer(), "call-1");
  // Ending the fork also moves the call's destination to the fork's address.
  EXPECT_EQ(c.GetDestIp(), Ip("10.9.8.99"));
}

TEST_F(OpsTest, SmallMembers) {
  CSipCall c(nullptr);
  // A null name is stored as an empty string.
  c.SetName(nullptr);
  EXPECT_STREQ(c.GetName(), "");
  c.SetName("(3,4)");
  EXPECT_STREQ(c.GetName(), "(3,4)");
  CSipSdp out;
  EXPECT_FALSE(c.HasLocalSdp());
  // With no local SDP set, GetLocalSdp returns -7.
  EXPECT_EQ(c.GetLocalSdp(&out), -7);
  CSipSdp sdp;
  MakeSdp(sdp, "10.1.2.3", 4020);
  c.SetLocalSdp(&sdp);
  ASSERT_TRUE(c.HasLocalSdp());
  EXPECT_EQ(c.GetLocalSdp(&out), 0);
  EXPECT_EQ(out.m_RtpPort, htons(4020));
  c.SetModifyCallPending(true);
  EXPECT_TRUE(c.GetModifyCallPending());
  c.SetModifyCallPending(false);
  EXPECT_FALSE(c.GetModifyCallPending());

  // The base takes what nobody took and frees it (the sanitizer would report a leak).
  std::vector<std::string> debug;
  // SetDebugOutputHook returns the previous hook, which is put back before the assertions so a
  // failing check leaves no hook pointing at local data.
  auto prev = platform::win::SetDebugOutputHook([&](std::string_view t) { debug.emplace_back(t); });
  auto* evt = new CLineEvt(EV_ALERTING);
  // The base filter returns the event unchanged, so the event still has to be delivered.
  EXPECT_EQ(c.FilterLineEvt(evt), evt);
  c.OnLineEvtNotify(evt);
  platform::win::SetDebugOutputHook(std::move(prev));
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug[0].rfind("Please override OnLineEvtNotify!\n", 0), 0u);
}

// The vendor call's operations end in the plain call's: its INVITE carries the vendor headers.
TEST_F(OpsTest, VendorCallPlacesAnswersAndModifiesThroughThePlainCall) {
  CASipCall c(nullptr);
  // The codec list 0, 8 appears in the INVITE as "ASupportedCodec: 0 8".
  c.SetSupportedCodecList({0, 8});
  sCallPacket pkt = Packet();
  pkt.SessId = 7;
  ASSERT_EQ(c.PlaceCall(&pkt, nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].text.rfind("INVITE sip:200@10.9.8.7 SIP/2.0\r\n", 0), 0u);
  EXPECT_NE(host_.sent[0].text.find("ASupportedCodec: 0 8"), std::string::npos) << host_.sent[0].text;
  EXPECT_EQ(c.ModifyCall(nullptr), -1);  // not prepared
  // An outgoing call has nothing to answer, so AnswerCall returns 0 without sending.
  EXPECT_EQ(c.AnswerCall(nullptr), 0);   // not an incoming call
  EXPECT_EQ(host_.sent.size(), 1u);
}

// The background thread releases a posted call with the call's own release.
namespace {
// Records each ReleaseCall parameter instead of releasing; the mutex is there because the
// manager's background thread calls ReleaseCall while the test thread polls Count.
class ReleaseRecordingCall : public CSipCall {
 public:
  ReleaseRecordingCall() : CSipCall(nullptr) {}
  int32_t ReleaseCall(CReleaseCallParam* p) override {
    std::lock_guard<std::mutex> g(mu);
    params.push_back(p);
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return params.size();
  }
  std::mutex mu;
  std::vector<CReleaseCallParam*> params;
};

class BgManager : public CSipCallManager {
 public:
  using CSipCallManager::CSipCallManager;
  // Shutdown runs in the derived destructor, before the base part of the manager is torn down.
  ~BgManager() override { Shutdown(); }
};
}  // namespace

TEST(CallManagerBackground, PostedCallIsReleasedByItsOwnOperation) {
  SipServerSettings s;
  // The manager binds to the loopback address.
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = 0;
  s.port1 = 0;
  std::mutex mu;
  std::vector<std::string> debug;
  auto prev = platform::win::SetDebugOutputHook([&](std::string_view t) {
    std::lock_guard<std::mutex> g(mu);
    debug.emplace_back(t);
  });
  // The call is declared before the manager's block, so it outlives the manager and its background
  // thread.
  ReleaseRecordingCall call;
  {
    BgManager man(s);
    ASSERT_EQ(man.Init(), 0);
    // Posting a null call is refused with -1.
    EXPECT_EQ(man.PostBgRelease(nullptr), -1);
    EXPECT_EQ(man.PostBgRelease(&call), 0);
    // This test uses the real clock, so it polls for up to 10 seconds instead of moving time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (call.Count() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(call.Count(), 1u);
    // The background thread calls the call's own ReleaseCall with a null parameter.
    EXPECT_EQ(call.params[0], nullptr);
    EXPECT_FALSE(call.IsDelPending());  // the thread does not mark it itself
  }
  // The hook is restored only after the manager is destroyed, so lines written during shutdown are
  // counted too.
  platform::win::SetDebugOutputHook(std::move(prev));
  std::lock_guard<std::mutex> g(mu);
  size_t n = 0;
  // One posted call gives exactly one "BackGround Release the Call!!" line.
  for (const std::string& d : debug) n += d.rfind("BackGround Release the Call!!\n", 0) == 0 ? 1 : 0;
  EXPECT_EQ(n, 1u);
}
