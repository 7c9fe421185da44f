/*
 * Exercises the call object against a fake host that records each packet sent with its address and
 * port, and counts socket closes and frees, so a test can read back exactly what a call produced.
 * The fixture installs that host, a name lookup that never resolves, and a cleared nonce table
 * before each test, and removes them afterwards, so tests share no state. The cases cover CSeq
 * ordering, Via and Request-URI forming, and the choice of destination for requests and responses.
 * They also cover ACK and response building, digest challenges and nonce verdicts, tick-counter
 * wraparound, deferred freeing, log lines and reads that race a locked writer thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "SipCall.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "platform/win/clock.h"
#include "sip_test_host.h"

namespace {

class CallTest : public ::testing::Test {
 protected:
  // The lookup returns kSipAddrNone for every name, so only literal addresses yield a destination.
  // The nonce table is a single shared instance and is cleared so one test's nonces cannot satisfy
  // another.
  void SetUp() override {
    SipKeywordsCreate();
    SetSipCallHost(&host_);
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
    SipNonceTable::Instance().Clear();
  }
  // Detaching the host and the lookup leaves nothing pointing at this fixture's members once it is
  // destroyed.
  void TearDown() override {
    SetSipCallHost(nullptr);
    SetSipNameLookup(nullptr);
    SipNonceTable::Instance().Clear();
  }
  // The tests read its sent list (text, addr, port), its closed and freed counters, and set its
  // loss switch directly.
  FakeHost host_;
};

// A new call starts with local CSeq 1, both ports 5060 in network order, no expiry, no TCP socket
// and the host's local address. Its remote CSeq reads as all ones until one is accepted.
TEST_F(CallTest, NewCallAndRemoteCSeq) {
  CSipCall c(nullptr);
  EXPECT_EQ(c.lCSeq, 1u);
  EXPECT_EQ(c.GetRemoteCSeq(), 0xFFFFFFFFu);
  EXPECT_EQ(c.m_RemotePort, htons(5060));
  EXPECT_EQ(c.m_LocalPort, htons(5060));
  EXPECT_EQ(c.m_Expires, -1);
  EXPECT_EQ(c.m_TcpSocket, -1);
  EXPECT_EQ(c.GetLocalIp(), Ip("10.1.2.3"));
  CAString t;
  c.GetLocalAddrText(t);
  EXPECT_STREQ(t.GetBuffer(), "10.1.2.3");

  // The steps run in order against the running remote CSeq. 0 is taken first. Repeats of 0 and 7
  // and the lower 6 are refused. Jumps such as 0 to 7 and 8 to 0xFFFFFFFE are accepted, so only
  // strictly larger values pass.
  const struct {
    uint32_t cseq;
    bool accepted;
  } steps[] = {{0, true}, {0, false}, {7, true}, {7, false}, {6, false}, {8, true}, {0xFFFFFFFE, true}};
  for (const auto& s : steps) EXPECT_EQ(c.AcceptRemoteCSeq(s.cseq), s.accepted) << s.cseq;
  EXPECT_EQ(c.GetRemoteCSeq(), 0xFFFFFFFEu);

  // The largest CSeq is accepted once, not taken for "none yet" and accepted again.
  CSipCall top(nullptr);
  // All ones is both the first CSeq here and the value GetRemoteCSeq reports before any, so
  // whether one was accepted must be tracked apart from the number. Afterwards nothing can exceed
  // it, so even 1 is refused.
  EXPECT_TRUE(top.AcceptRemoteCSeq(0xFFFFFFFF));
  EXPECT_FALSE(top.AcceptRemoteCSeq(0xFFFFFFFF));
  EXPECT_FALSE(top.AcceptRemoteCSeq(1));
}

TEST_F(CallTest, ViaText) {
  CSipCall c(nullptr);
  {
    // The capture counts assertion failures inside this scope instead of letting them stop the
    // test.
    vexa::AssertCapture asserts;
    EXPECT_TRUE(c.GetTopVia().IsEmpty());  // nothing built yet: raised, caught, empty
    EXPECT_EQ(asserts.Asserts(), 1u);
  }
  // SetLocalPort takes network order and the Via shows host order. The branch suffix counts up
  // with each Via built: b1, then b2.
  c.SetLocalPort(htons(10060));
  CAString via;
  c.BuildVia(via);
  EXPECT_STREQ(via.GetBuffer(), "SIP/2.0/UDP 10.1.2.3:10060;rport;branch=z9hG4bKb1");
  EXPECT_STREQ(c.GetTopVia().GetBuffer(), via.GetBuffer());
  // Transport 1 switches the Via to TCP. The rebuilt text shows the new local address and the next
  // branch number.
  c.m_Transport = 1;
  c.SetLocalIp(Ip("192.168.7.20"));
  c.BuildVia(via);
  EXPECT_STREQ(via.GetBuffer(), "SIP/2.0/TCP 192.168.7.20:10060;rport;branch=z9hG4bKb2");
}

// The rows show the precedence: a Contact replaces the remote URL, and the first route replaces
// both. The route's ;lr and transport parameters are dropped, a missing port becomes 5060 and a
// user part is kept. A route with no colon cannot be formed.
TEST_F(CallTest, RequestUriTable) {
  const struct {
    const char* route;  // null: no route set
    const char* contact;
    const char* expected;  // null: cannot be formed
  } cases[] = {
      {nullptr, "", "sip:200@10.0.0.2"},
      {nullptr, "sip:200@10.0.0.77:5062", "sip:200@10.0.0.77:5062"},
      {"<sip:proxy.example;lr>", "", "sip:proxy.example:5060"},
      {"<sip:10.0.0.5:5070;lr>", "", "sip:10.0.0.5:5070"},
      {"<sip:100@10.0.0.5:5070;lr;transport=udp>", "", "sip:100@10.0.0.5:5070"},
      {"no-colon-here", "", nullptr},
  };
  for (const auto& k : cases) {
    CSipCall c(nullptr);
    c.m_RemoteSipUrl = "sip:200@10.0.0.2";
    c.m_ContactUri = k.contact;
    if (k.route != nullptr) c.m_RouteSet.Append(k.route);
    CAString out;
    // Seeding the output shows that a failed call leaves the caller's string as it was.
    out = "unchanged";
    vexa::AssertCapture asserts;
    const bool ok = c.GetRequestUriText(out);
    // Only the unformable route raises an assertion, exactly once.
    EXPECT_EQ(asserts.Asserts(), k.expected == nullptr ? 1u : 0u);
    if (k.expected == nullptr) {
      EXPECT_FALSE(ok) << k.route;
      EXPECT_STREQ(out.GetBuffer(), "unchanged");
      EXPECT_TRUE(c.m_RequestUri.IsEmpty());
      continue;
    }
    EXPECT_TRUE(ok);
    EXPECT_STREQ(out.GetBuffer(), k.expected) << (k.route ? k.route : "(no route)");
    // Fixed once: a Contact or route set learned later does not change it.
    c.m_ContactUri = "sip:other@10.9.9.9";
    c.m_RouteSet.Clear();
    c.m_RouteSet.Append("<sip:elsewhere.example;lr>");
    c.GetRequestUri(out);
    EXPECT_STREQ(out.GetBuffer(), k.expected);
  }
}

TEST_F(CallTest, DestinationPrecedence) {
  const uint32_t explicitA = Ip("10.0.0.1"), proxy = Ip("10.0.0.2"), route = Ip("10.0.0.3"),
                 via = Ip("10.0.0.4"), remote = Ip("10.0.0.5");
  // The outbound proxy carries the requests of calls this side places (direction 2) and of those
  // outside a dialog (0); responses go where the Via says.
  const struct {
    bool explicitSet, proxySet, routeSet, viaSet;
    int32_t direction;
    const char* remoteUser;
    uint32_t reqAddr;
    uint16_t reqPort;
    uint32_t respAddr;
    uint16_t respPort;
  } cases[] = {
      {true, true, true, true, 1, "200", explicitA, 7000, explicitA, 7000},
      {false, true, true, true, 2, "200", proxy, 5060, via, 5080},
      {false, true, false, false, 0, "200", proxy, 5060, remote, 5090},
      {false, true, true, true, 1, "200", route, 5070, via, 5080},
      {false, true, false, true, 1, "200", remote, 5090, via, 5080},
      {false, false, true, true, 2, "200", route, 5070, via, 5080},
      {false, false, false, true, 1, "200", remote, 5090, via, 5080},
      {false, false, false, true, 1, "VexaWeb", remote, 5090, remote, 5090},
      {false, false, false, false, 1, "200", remote, 5090, remote, 5090},
  };
  // The call is rebuilt for each row, so route sets, Via lists and the stored destination never
  // carry over.
  for (const auto& k : cases) {
    CSipCall c(nullptr);
    c.SetCallDirection(k.direction);
    c.m_RemoteUser = k.remoteUser;
    c.m_RemoteAddr = remote;
    c.m_RemotePort = htons(5090);
    if (k.explicitSet) {
      c.SetRemoteIp(explicitA);
      c.SetRemotePort(htons(7000));
    }
    if (k.proxySet) c.SetOutboundProxy(proxy);
    if (k.routeSet) c.m_RouteSet.Append("<sip:10.0.0.3:5070;lr>");
    if (k.viaSet) c.m_ViaList.Append("SIP/2.0/UDP 10.0.0.4:5080;branch=z9hG4bKx;received=1.2.3.4;rport=9999");
    c.ParseTopVia();
    uint16_t port = 0;
    EXPECT_EQ(c.GetDestination(&port), k.reqAddr);
    EXPECT_EQ(ntohs(port), k.reqPort);
    EXPECT_EQ(c.m_DestAddr.sin_addr.s_addr, 0u);  // GetDestination stores nothing
    // Both Resolve calls write m_DestAddr, so the second overwrites the first and the checks
    // follow each call.
    c.ResolveRequestDest();
    EXPECT_EQ(c.GetDestIp(), k.reqAddr);
    EXPECT_EQ(ntohs(c.m_DestAddr.sin_port), k.reqPort);
    c.ResolveResponseDest();
    EXPECT_EQ(c.GetDestIp(), k.respAddr) << k.remoteUser << " " << k.direction;
    EXPECT_EQ(ntohs(c.m_DestAddr.sin_port), k.respPort);
  }
}

// A missing port, or one past 16 bits such as 99999, falls back to 5060, and spaces before the
// sent-by are skipped. A host name gives kSipAddrNone through the fixture's lookup but keeps its
// port. A bare host:port without the protocol prefix is accepted.
TEST_F(CallTest, TopViaSentBy) {
  const struct {
    const char* via;
    uint32_t addr;
    uint16_t port;
  } cases[] = {
      {"SIP/2.0/UDP 10.0.0.4;branch=z9hG4bKx", Ip("10.0.0.4"), 5060},
      {"SIP/2.0/UDP   10.0.0.4:5080 ;branch=z9hG4bKx", Ip("10.0.0.4"), 5080},
      {"SIP/2.0/TCP 10.0.0.4:99999;branch=z9hG4bKx", Ip("10.0.0.4"), 5060},
      {"SIP/2.0/UDP phone.example:5062", kSipAddrNone, 5062},
      {"10.0.0.8:5064", Ip("10.0.0.8"), 5064},
  };
  for (const auto& k : cases) {
    CSipCall c(nullptr);
    c.m_ViaList.Append(k.via);
    c.ParseTopVia();
    EXPECT_EQ(c.m_ViaAddr, k.addr) << k.via;
    EXPECT_EQ(ntohs(c.m_ViaPort), k.port) << k.via;
  }
  // With no Via at all both fields stay zero, unlike the 5060 default used when a Via lacks a
  // port.
  CSipCall none(nullptr);
  none.ParseTopVia();
  EXPECT_EQ(none.m_ViaAddr, 0u);
  EXPECT_EQ(none.m_ViaPort, 0);
}

// Sets up a dialog this side started, with local CSeq 4 so the ACK's number can be checked.
void DialogOut(CSipCall& c) {
  c.m_Call_ID = "call-1";
  c.m_LocalTag = "lt";
  c.m_RemoteTag = "rt";
  c.m_LocalSipUrl = "sip:100@10.1.2.3";
  c.m_RemoteSipUrl = "sip:200@10.0.0.5";
  c.m_RemoteAddr = Ip("10.0.0.5");
  c.lCSeq = 4;
}

TEST_F(CallTest, AckForming) {
  CSipCall c(nullptr);
  DialogOut(c);
  c.m_RouteSet.Append("<sip:10.0.0.3:5070;lr>");
  CAString inviteVia;
  c.BuildVia(inviteVia);
  // The pending local SDP flag is set so the test can see the ACK clear it.
  c.m_bLocalSdpPending = 1;

  ASSERT_EQ(c.GenSendAck(false), 0);  // ACK of a failure: the INVITE's Via
  ASSERT_EQ(host_.sent.size(), 1u);
  const std::string& a = host_.sent[0].text;
  EXPECT_EQ(a.rfind("ACK sip:10.0.0.3:5070 SIP/2.0\r\n", 0), 0u) << a;
  EXPECT_NE(a.find("Via: " + std::string(inviteVia.GetBuffer()) + "\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("CSeq: 4 ACK\r\n"), std::string::npos);
  EXPECT_NE(a.find("Route: <sip:10.0.0.3:5070;lr>"), std::string::npos) << a;
  EXPECT_NE(a.find("Norvane IP Phone 0.1"), std::string::npos);
  EXPECT_EQ(host_.sent[0].addr, Ip("10.0.0.3"));
  EXPECT_EQ(host_.sent[0].port, 5070);
  EXPECT_EQ(c.m_bLocalSdpPending, 0);

  // The INVITE's Via used b1, so the new branch for a 2xx ACK is the second one built.
  ASSERT_EQ(c.GenSendAck(true), 0);  // ACK of a 2xx: a new branch
  EXPECT_NE(host_.sent[1].text.find("branch=z9hG4bKb2"), std::string::npos);

  // Destroying closes through the host once and a second mark does not close again. A destroyed
  // call refuses the ACK, so only 2 packets were ever sent.
  c.MarkCallDestroyed();
  EXPECT_TRUE(c.IsDelPending());
  EXPECT_EQ(host_.closed, 1);
  c.MarkCallDestroyed();
  EXPECT_EQ(host_.closed, 1);
  EXPECT_EQ(c.GenSendAck(true), -1);
  EXPECT_EQ(host_.sent.size(), 2u);
}

// Sets up an incoming dialog whose top Via names port 5062 with an empty rport, and accepts remote
// CSeq 12 as the request being answered.
void DialogIn(CSipCall& c) {
  c.m_Call_ID = "in-1";
  c.m_LocalTag = "lt";
  c.m_RemoteTag = "rt";
  c.m_LocalSipUrl = "sip:pbx@10.1.2.3";
  c.m_RemoteSipUrl = "sip:100@10.0.0.9";
  c.m_RemoteAddr = Ip("10.0.0.9");
  c.m_RemotePort = htons(5060);
  c.m_ViaList.Append("SIP/2.0/UDP 10.0.0.9:5062;branch=z9hG4bKp1;rport");
  c.ParseTopVia();
  c.AcceptRemoteCSeq(12);
}

// A response takes its CSeq number from the accepted remote CSeq and its method from the event. It
// goes to the Via sent-by port rather than the remote port 5060.
TEST_F(CallTest, ResponseForming) {
  CSipCall c(nullptr);
  DialogIn(c);
  // Expires is copied into the REGISTER 200, which also carries a Contact with the local URL.
  c.m_Expires = 3600;
  ASSERT_EQ(c.GenSendResp(200, SIP_EVT_REGISTER, nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  const std::string& r = host_.sent[0].text;
  EXPECT_EQ(r.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Via: SIP/2.0/UDP 10.0.0.9:5062;branch=z9hG4bKp1;rport\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("CSeq: 12 REGISTER\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Expires: 3600"), std::string::npos) << r;
  EXPECT_NE(r.find("Contact:"), std::string::npos) << r;
  EXPECT_NE(r.find("sip:pbx@10.1.2.3"), std::string::npos);
  EXPECT_EQ(host_.sent[0].addr, Ip("10.0.0.9"));
  EXPECT_EQ(host_.sent[0].port, 5062);  // the Via sent-by port

  // Headers passed in the parameter are appended, and a 486 to an INVITE carries no Contact.
  CSipCallParam extra;
  extra.pHeaders = new SipHeaderList();
  extra.pHeaders->Add("X-Extra", "1");
  ASSERT_EQ(c.GenSendResp(486, SIP_EVT_INVITE, &extra), 0);
  EXPECT_EQ(host_.sent[1].text.find("Contact:"), std::string::npos) << host_.sent[1].text;
  EXPECT_NE(host_.sent[1].text.find("X-Extra: 1\r\n"), std::string::npos);

  // One final response per INVITE: the same one may go again, another one never.
  EXPECT_EQ(c.GenSendResp(200, SIP_EVT_INVITE, nullptr), -1);
  EXPECT_EQ(c.RejectCall(21, nullptr), -1);
  EXPECT_EQ(c.Proceeding(nullptr), -1);
  EXPECT_EQ(c.GetInviteFinalStatus(), 486);
  EXPECT_EQ(host_.sent.size(), 2u);
  // The fake host drops the next send while GenSendResp still returns 0. The repeated 486 then
  // goes out.
  host_.loss = true;
  ASSERT_EQ(c.GenSendResp(486, SIP_EVT_INVITE, nullptr), 0);
  EXPECT_EQ(host_.sent.size(), 2u);  // the simulated loss dropped it, once
  ASSERT_EQ(c.GenSendResp(486, SIP_EVT_INVITE, nullptr), 0);
  EXPECT_EQ(host_.sent.size(), 3u);
  // A re-INVITE is a transaction of its own.
  c.AcceptRemoteCSeq(13);
  EXPECT_EQ(c.GetInviteFinalStatus(), 0);
  ASSERT_EQ(c.GenSendResp(200, SIP_EVT_INVITE, nullptr), 0);
  EXPECT_EQ(host_.sent.size(), 4u);
}

// A 401 carries the local address as realm and a fresh nonce each time; the nonce is sealed to
// the peer, and credentials with an expired one make the next 401 say stale=true.
TEST_F(CallTest, ChallengeAndNonceCheck) {
  // A virtual clock stands in for real time within this scope, so the nonce lifetime can be
  // crossed exactly.
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  CSipCall c(nullptr);
  DialogIn(c);
  // The realm is the call's local address, 10.1.2.3.
  ASSERT_EQ(c.GenSendResp(401, SIP_EVT_REGISTER, nullptr), 0);
  EXPECT_NE(host_.sent[0].text.find("WWW-Authenticate: Digest realm=\"10.1.2.3\",nonce=\""),
            std::string::npos)
      << host_.sent[0].text;
  EXPECT_NE(host_.sent[0].text.find("\",algorithm=MD5\r\n"), std::string::npos) << host_.sent[0].text;

  ASSERT_EQ(c.GenSendResp(401, SIP_EVT_REGISTER, nullptr), 0);
  ASSERT_EQ(c.GenSendResp(401, SIP_EVT_REGISTER, nullptr), 0);
  // Takes the text between nonce=" and the next quote.
  auto nonceOf = [](const std::string& t) {
    const size_t p = t.find("nonce=\"") + 7;
    return t.substr(p, t.find('"', p) - p);
  };
  const std::string n1 = nonceOf(host_.sent[1].text), n2 = nonceOf(host_.sent[2].text);
  EXPECT_EQ(n1.size(), 32u);
  EXPECT_NE(n1, n2);

  CSipParser parser;
  // The digest value in these requests is all zeros. A kFresh verdict still comes back, so only
  // the nonce and peer decide the verdict.
  auto withNonce = [&](const std::string& n) {
    std::unique_ptr<CSipEvt> m(parser.Parse(
        ("REGISTER sip:10.1.2.3 SIP/2.0\r\nCall-ID: in-1\r\nCSeq: 13 REGISTER\r\n"
         "Authorization: Digest username=\"100\",realm=\"10.1.2.3\",nonce=\"" +
         n +
         "\",uri=\"sip:10.1.2.3\",response=\"00000000000000000000000000000000\"\r\nContent-Length: 0\r\n\r\n")
            .c_str()));
    if (m != nullptr) m->ResolveAddressHeaders();
    return m;
  };
  auto good = withNonce(n2);
  auto never = withNonce("ffffffffffffffffffffffffffffffff");
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(c.CheckCredentialsNonce(good.get()), SipNonceTable::Verdict::kFresh);
  EXPECT_EQ(c.CheckCredentialsNonce(never.get()), SipNonceTable::Verdict::kUnknown);
  // At exactly the lifetime the nonce turns stale, and that verdict marks the next 401 with
  // stale=true. The 401 after it has no flag, so the mark is used once.
  clock.Advance(SipNonceTable::kLifetimeMs);
  EXPECT_EQ(c.CheckCredentialsNonce(good.get()), SipNonceTable::Verdict::kStale);
  ASSERT_EQ(c.GenSendResp(401, SIP_EVT_REGISTER, nullptr), 0);
  EXPECT_NE(host_.sent[3].text.find(",algorithm=MD5,stale=true\r\n"), std::string::npos)
      << host_.sent[3].text;
  ASSERT_EQ(c.GenSendResp(401, SIP_EVT_REGISTER, nullptr), 0);
  EXPECT_EQ(host_.sent[4].text.find("stale"), std::string::npos);
}

// With no Contact or route, the call takes its digest URI from the remote URL. The fixed cnonce
// replaces the random one so the response matches a known value.
TEST_F(CallTest, DigestThroughTheCall) {
  CSipCall c(nullptr);
  c.m_RemoteSipUrl = "/dir/index.html";
  c.m_Auth.m_AuthUser = "Mufasa";
  c.m_Auth.m_Password = "Circle Of Life";
  c.m_Auth.m_Realm = "testrealm@host.com";
  c.m_Auth.m_Nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  c.m_Auth.m_Qop = "auth";
  // NewCnonce makes a random 32-character cnonce and sets the nonce count to 1.
  c.NewCnonce();
  EXPECT_STREQ(c.m_Auth.m_NonceCountText.GetBuffer(), "00000001");
  EXPECT_EQ(c.m_Auth.m_Cnonce.GetLength(), 32u);
  c.m_Auth.m_Cnonce = "0a4f113b";
  c.MakeDigestResponse("GET");
  EXPECT_STREQ(c.m_Auth.m_Response.GetBuffer(), "6629fae49393a05397450978507c4ef1");
  // A route set learned later does not change the digest URI.
  c.m_RouteSet.Append("<sip:10.0.0.3;lr>");
  c.MakeDigestResponse("GET");
  EXPECT_STREQ(c.m_Auth.m_DigestUri.GetBuffer(), "/dir/index.html");

  // A remote host text far longer than the old fixed field still makes tokens.
  c.m_RemoteAddrText = std::string(255, 'p').c_str();
  CAString a, b;
  // Two tokens made back to back from the same host text still differ.
  c.MakeNonceToken(a);
  c.MakeNonceToken(b);
  EXPECT_EQ(a.GetLength(), 32u);
  EXPECT_NE(a, b);
  CAString copy;
  // All 255 characters are copied out.
  c.GetRemoteAddrText(copy);
  EXPECT_EQ(copy.GetLength(), 255u);
}

// An SDP with RTP port 0 is stored and read back as given.
TEST_F(CallTest, RemoteSdpTurnedOff) {
  CSipCall c(nullptr);
  CSipSdp off;
  off.SetRtpPort(0);
  c.SetRemoteSdp(&off);
  CSipSdp out;
  ASSERT_EQ(c.GetRemoteSdp(out), 0);
  EXPECT_EQ(out.m_RtpPort, 0);

  CSipCall d(nullptr);
  CSipSdp none;
  // With no remote SDP ever set, GetRemoteSdp returns -6.
  EXPECT_EQ(d.GetRemoteSdp(none), -6);
  CSipSdp on;
  on.SetDefault();
  on.SetConnAddr("10.0.0.5");
  on.SetRtpPort(htons(4000));
  d.SetRemoteSdp(&on);
  // A port-0 SDP over an active one changes only the port, and the earlier connection address
  // stays.
  d.SetRemoteSdp(&off);
  ASSERT_EQ(d.GetRemoteSdp(out), 0);
  EXPECT_EQ(out.m_RtpPort, 0);
  EXPECT_STREQ(out.m_ConnAddr.GetBuffer(), "10.0.0.5");
  EXPECT_NE(out.FindCodec(0), nullptr);  // codecs kept
}

// Deadlines set 5000 ms ahead from 999 ms before the wrap fall about 4000 ms after the counter
// passes zero. A plain comparison of raw tick values would take them for already past.
TEST_F(CallTest, TimesAcrossTickWrap) {
  // The offset is process-wide, so it is saved here and restored at the end.
  const uint32_t saved = platform::win::TickCountOffset();
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  // Put the tick counter 1 s before its wrap.
  platform::win::SetTickCountOffset(0);
  // The offset is zeroed before TickCount is read, so the value read is not shifted by an earlier
  // offset.
  platform::win::SetTickCountOffset(static_cast<uint32_t>(0xFFFFFFFFu - platform::win::TickCount() - 999));
  CSipCall c(nullptr);
  // A new call has no expiry set, so it is not expired.
  EXPECT_FALSE(c.IsExpired());
  c.SetFreeTime(5000);
  c.SetExpireTime(5000);
  EXPECT_FALSE(c.IsFreeTimeDue());
  EXPECT_FALSE(c.IsExpired());
  // At 4999 ms nothing is due, and at 5000 ms both deadlines are reached.
  clock.Advance(4999);
  EXPECT_FALSE(c.IsFreeTimeDue());
  clock.Advance(1);
  EXPECT_TRUE(c.IsFreeTimeDue());
  EXPECT_TRUE(c.IsExpired());
  // Almost a whole kTickWindowMs later the deadline still reads as due.
  clock.Advance(CSipCall::kTickWindowMs - 1);
  EXPECT_TRUE(c.IsFreeTimeDue());
  platform::win::SetTickCountOffset(saved);
}

// Unlocking a live call frees nothing. Destroying a locked call defers the free until UnlockByApp,
// which then frees it through the host once.
TEST_F(CallTest, AppLockAndDeletePending) {
  CSipCall c(nullptr);
  EXPECT_EQ(c.LockByApp(), 0);
  EXPECT_TRUE(c.IsAppLocked());
  EXPECT_EQ(c.UnlockByApp(), 0);
  EXPECT_EQ(host_.freed, 0);
  EXPECT_FALSE(c.IsAppLocked());
  c.LockByApp();
  c.MarkCallDestroyed();
  c.UnlockByApp();
  EXPECT_EQ(host_.freed, 1);
  EXPECT_FALSE(c.IsAppLocked());
}

// Collects the lines the call's own log hook receives.
std::vector<std::string> g_callLog;
int32_t CallLog(const char* line) {
  g_callLog.emplace_back(line);
  return 0;
}

// Call log lines go to the call's own hook; trace lines only while tracing is on.
TEST_F(CallTest, LogLines) {
  g_callLog.clear();
  CSipCall c(nullptr);
  c.m_Name = "(1,2)";
  EXPECT_EQ(c.SetLogHook(&CallLog), 0);
  // Tracing is off, so this state change is not logged.
  c.SetState(1);
  EXPECT_TRUE(g_callLog.empty());
  SetSipTraceFlag(1);
  c.SetState(2);
  c.m_RemoteAddr = Ip("10.0.0.5");
  c.m_RemotePort = htons(5090);
  c.ResolveRequestDest();
  // Sends 9 bytes to the destination just resolved. The log line shows the sent and requested
  // counts, and the ports in host order.
  c.SendPacket("OPTIONS x", 9, nullptr);
  // The repeated all-ones CSeq is refused and logged as old.
  EXPECT_TRUE(c.AcceptRemoteCSeq(0xFFFFFFFF));
  EXPECT_FALSE(c.AcceptRemoteCSeq(0xFFFFFFFF));
  // Tracing is off again, yet the destroyed call's failed ACK is still logged. The state stays 2
  // because destroying does not change it.
  SetSipTraceFlag(0);
  c.MarkCallDestroyed();
  EXPECT_EQ(c.GenSendAck(false), -1);
  EXPECT_EQ(c.GetState(), 2);
  // Each line starts with the call's name, and states 1 and 2 are logged by name.
  const std::vector<std::string> expected = {
      "(1,2) Sip State Change (ST_CONNECTED->ST_DIED)",
      "(1,2) UDP Sent(9/9) SrcPort(5060), RmtPort(5090), RmtIP(10.0.0.5)\r\nOPTIONS x",
      "(1,2) SeqId is old! We should ignore this evt!!",
      "(1,2) GenSendAck failed, because call is destoryed\n",
  };
  EXPECT_EQ(g_callLog, expected);
}

// The owner's copy accessors run while the message thread changes the same strings.
TEST_F(CallTest, AccessorsRaceTheMessageThread) {
  CSipCall c(nullptr);
  std::atomic<bool> stop{false};
  // The writer holds the call's lock for each round. Lengths run from 16 to 215 characters (16
  // plus i mod 200), so the copies meet buffers of changing size.
  std::thread rtMain([&] {
    for (int i = 0; i == 0 || !stop.load(); ++i) {  // at least one write, however late it starts
      CAAutoLock lock(&c);
      const std::string v(static_cast<size_t>(16 + (i % 200)), static_cast<char>('a' + i % 26));
      c.m_RemoteTag = v.c_str();
      c.m_RemoteUser = v.c_str();
      c.m_RemoteAddrText = v.c_str();
      c.m_Call_ID = v.c_str();
      c.m_RemoteAddr = static_cast<uint32_t>(i);
    }
  });
  CAString s;
  // The owner calls the copy accessors 20000 times while the writer runs.
  for (int i = 0; i < 20000; ++i) {
    c.GetRemoteTag(s);
    c.GetRemoteUser(s);
    c.GetRemoteAddrText(s);
    c.GetCallId(s);
    (void)c.GetRemoteIp();
    (void)c.GetState();
  }
  stop = true;
  rtMain.join();
  // The loop guarantees at least one write and every value written is at least 16 characters, so
  // after the join the call ID has length 16 or more.
  c.GetCallId(s);
  EXPECT_GE(s.GetLength(), 16u);
}

}  // namespace
