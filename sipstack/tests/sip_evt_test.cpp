/*
 * Checks that the SIP message classes turn their fields into exact wire texts, write no extra
 * header line from a written value, map status and method codes to names, tell whether a message
 * belongs to a call or a dead-call record, and pick a reply host, port and route set. Each test
 * fills a message, calls `BuildText` through `Text` and compares the result with a golden string
 * built from the shared header pieces. The fixture installs `KeepLog` as the stack's log hook, so
 * `g_log` collects what `BuildText` logs for codes it cannot write. `SetUp` must create the
 * keywords and set the local IP before any message is built. `TearDown` removes the hook again.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SipBodies.h"
#include "SipEvt.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "sip_fake_call.h"

namespace {

// The lines the stack's log hook received. It is cleared in `SetUp`, and again before each
// response case, so that a size check counts only the lines one `BuildText` wrote.
std::vector<std::string> g_log;
int32_t KeepLog(const char* line) {
  g_log.emplace_back(line);
  return 0;
}

// The header block that `Fill`'s values produce, in the order `BuildText` writes it. Requests put
// it after the request line and CSeq. Responses put it after the status line and follow it with
// Contact, then CSeq.
const char kHead[] =
    "To: \"Bob\" <sip:200@10.0.0.2>\r\n"
    "From: \"Alice\" <sip:100@10.0.0.1>;tag=a1\r\n"
    "Call-ID: c1@10.0.0.1\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
    "Max-Forwards: 70\r\n";
// Ends every message without a body: a zero length, then the blank line.
const char kNoBody[] = "Content-Length: 0\r\n\r\n";
const char kContact[] = "Contact: sip:100@10.0.0.1:5060\r\n";

// Gives one set of dialog fields to every case. CSeq 7 shows up as "CSeq: 7 ..." in each expected
// text. Source and destination differ here, and the expected texts then hold no FromLoopbackMaster
// line.
void Fill(CSipEvt& m) {
  m.m_RequestUri = "sip:200@10.0.0.2";
  m.m_ToUri = "sip:200@10.0.0.2";
  m.m_ToDisplayName = "Bob";
  m.m_FromUri = "sip:100@10.0.0.1";
  m.m_FromDisplayName = "Alice";
  m.m_FromTag = "a1";
  m.m_CallId = "c1@10.0.0.1";
  m.m_ViaList.Append("SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1");
  m.m_CSeq = 7;
  m.SetSrcAddr(inet_addr("10.0.0.1"));
  m.SetDstAddr(inet_addr("10.0.0.2"));
  m.m_ContactUri = "sip:100@10.0.0.1:5060";
}

// Digest fields. Whatever order they are set in, the expected Authorization line lists them as
// username, realm, nonce, response, uri, then algorithm=MD5.
void Credentials(CSipEvt& m) {
  m.m_Username = "100";
  m.m_Realm = "pbx";
  m.m_Nonce = "n1";
  m.m_Response = "r1";
  m.m_DigestUri = "sip:pbx";
}

// Copies the built text into a std::string so that a failing EXPECT_EQ prints both texts.
std::string Text(CSipEvt& m) {
  CAString text;
  m.BuildText(text);
  return text.GetBuffer();
}

// The tail of a message with a body; the length is the body's byte count. For example,
// "Signal=11\r\nDuration=160\r\n" gives Content-Length 25 (9+2+12+2).
std::string WithLength(const std::string& type, const std::string& body) {
  return "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class EvtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    SetSipLocalIpStr("10.0.0.1");
    g_log.clear();
    SetSipLogHook(&KeepLog);
  }
  // Removing the hook keeps later tests from appending to `g_log` after this fixture has gone.
  void TearDown() override {
    SetSipLogHook(nullptr);
    SetSipLocalIpStr("");
  }
};

}  // namespace

TEST_F(EvtTest, RequestGoldenTexts) {
  const std::string h = kHead;
  const std::string authLine =
      "Authorization: Digest username=\"100\",realm=\"pbx\",nonce=\"n1\",response=\"r1\",uri=\"sip:pbx\","
      "algorithm=MD5\r\n";
  struct Case {
    const char* name;
    std::function<CSipEvt*()> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"INVITE",
       [] {
         auto* m = new CSipInviteEvt();
         Fill(*m);
         // As the expected texts show, bit 1 adds no method name. Here 63 yields five names, and
         // REGISTER's AllowBits of 1 yields an empty Allow line. An INVITE also writes SessionID
         // and KELDCallType even when they are empty.
         m->m_AllowBits = 1 | 2 | 4 | 8 | 16 | 32;
         return m;
       },
       "INVITE sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 INVITE\r\n" + h +
           "Allow: INVITE,ACK,BYE,CANCEL,INFO\r\nSessionID: \r\nKELDCallType: \r\n" + kContact + kNoBody},
      {"ACK",
       [] {
         auto* m = new CSipAckEvt();
         Fill(*m);
         return m;
       },
       "ACK sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 ACK\r\n" + h + kNoBody},
      {"BYE with proxy credentials only",
       [] {
         auto* m = new CSipByeEvt();
         Fill(*m);
         Credentials(*m);
         // With both flags set, the expected BYE holds only the Proxy- form of the credentials
         // line.
         m->m_bProxyAuthorization = 1;
         m->m_bAuthorization = 1;  // BYE never writes Authorization
         return m;
       },
       "BYE sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 BYE\r\n" + h + kContact + "Proxy-" + authLine + kNoBody},
      {"CANCEL",
       [] {
         auto* m = new CSipCancelEvt();
         Fill(*m);
         return m;
       },
       "CANCEL sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 CANCEL\r\n" + h + kNoBody},
      {"REGISTER",
       [] {
         auto* m = new CSipRegisterEvt();
         Fill(*m);
         Credentials(*m);
         m->m_bAuthorization = 1;
         // REGISTER writes both forms, Proxy-Authorization first, and its Expires after Contact.
         m->m_bProxyAuthorization = 1;
         m->m_Expires = 3600;
         m->m_AllowBits = 1;
         return m;
       },
       "REGISTER sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 REGISTER\r\n" + h + "Allow: \r\n" + kContact + "Proxy-" +
           authLine + authLine + "Expires: 3600\r\n" + kNoBody},
      {"OPTIONS with an SDP body still writes none",
       [] {
         auto* m = new CSipOptionsEvt();
         Fill(*m);
         m->m_Expires = 0;
         // The SDP body created here is not written (Content-Length 0), while Expires 0 still is:
         // a zero is not treated as absent.
         m->CreateSdpBody();
         return m;
       },
       "OPTIONS sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 OPTIONS\r\n" + h + kContact + "Expires: 0\r\n" + kNoBody},
      {"INFO with DTMF",
       [] {
         auto* m = new CSipInfoEvt();
         Fill(*m);
         // The expected body shows '#' written as Signal=11 and the duration written as given.
         m->CreateDtmfBody()->signal = '#';
         m->m_pDtmfBody->duration = 160;
         return m;
       },
       "INFO sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 INFO\r\n" + h + kContact +
           WithLength("application/dtmf-relay", "Signal=11\r\nDuration=160\r\n")},
      {"INFO without DTMF",
       [] {
         auto* m = new CSipInfoEvt();
         Fill(*m);
         return m;
       },
       "INFO sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 INFO\r\n" + h + kContact + kNoBody},
      {"SUBSCRIBE",
       [] {
         auto* m = new CSipSubScribeEvt();
         Fill(*m);
         m->m_Expires = 5;  // the fixed Expires is written instead
         return m;
       },
       "SUBSCRIBE sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 SUBSCRIBE\r\n" + h + kContact +
           "Event: message-summary\r\nExpires: 86400\r\nAccept: application/simple-message-summary\r\n" + kNoBody},
      {"NOTIFY terminated",
       [] {
         auto* m = new CSipNotifyEvt();
         Fill(*m);
         m->m_Event = "message-summary";
         // A terminated state gets ";reason=timeout" appended. The body reports Messages-Waiting
         // yes and "Voice-Message: new/old", here 2/5.
         m->m_SubscriptionState = "terminated";
         m->m_MsgAccount = "sip:200@10.0.0.2";
         m->m_NewMsgs = 2;
         m->m_OldMsgs = 5;
         return m;
       },
       "NOTIFY sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 NOTIFY\r\n" + h + kContact +
           "Event: message-summary\r\nSubscription-State: terminated;reason=timeout\r\n" +
           WithLength("application/simple-message-summary",
                      "Messages-Waiting: yes\r\nMessage-Account: sip:200@10.0.0.2\r\nVoice-Message: 2/5\r\n")},
      {"NOTIFY active",
       [] {
         auto* m = new CSipNotifyEvt();
         Fill(*m);
         m->m_Event = "message-summary";
         // An active state is written as given. Zero counts give "no" and 0/0, and the empty
         // account still writes its header.
         m->m_SubscriptionState = "active;expires=60";
         return m;
       },
       "NOTIFY sip:200@10.0.0.2 SIP/2.0\r\nCSeq: 7 NOTIFY\r\n" + h + kContact +
           "Event: message-summary\r\nSubscription-State: active;expires=60\r\n" +
           WithLength("application/simple-message-summary",
                      "Messages-Waiting: no\r\nMessage-Account: \r\nVoice-Message: 0/0\r\n")},
  };
  for (const Case& c : cases) {
    // Each factory returns a new message; unique_ptr frees it after the comparison.
    std::unique_ptr<CSipEvt> m(c.make());
    EXPECT_EQ(Text(*m), c.expected) << c.name;
  }
}

TEST_F(EvtTest, InviteWithEveryHeader) {
  CSipInviteEvt m;
  Fill(m);
  // With equal source and destination the FromLoopbackMaster line appears; m_LoopbackMaster 0
  // writes No, 1 writes Yes.
  m.SetDstAddr(m.GetSrcAddr());  // a loopback peer
  m.m_LoopbackMaster = 0;
  m.m_RouteSet.Append("<sip:10.0.0.9;lr>");
  m.m_RecordRoute.Append("<sip:10.0.0.8;lr>");
  // The expected text shows that this value is not written; a fixed User-Agent value is written
  // instead.
  m.m_UserAgent = "anything";
  m.m_UserSpecific = "U1";
  SipHeaderList extra;
  extra.Add("X-Vexa", "1");
  m.AddExtraHeaders(&extra);
  m.m_AllowBits = 1 | 2 | 8 | 256;
  // 2 writes Yes here, and 0 writes No below.
  m.m_SendingComplete = 2;
  Credentials(m);
  m.m_Qop = "auth";
  m.m_CNonce = "cn";
  m.m_NC = "00000001";
  m.m_Opaque = "op";
  m.m_bAuthorization = 1;
  // Written as "<tel:8001>" followed by ";reason=no-answer".
  m.m_Diversion = "8001";
  m.m_SessionID = "S1";
  m.m_KELDCallType = "K2";
  // The trailing space is kept and the name stays unquoted: "Contact: Alice <sip:...>".
  m.m_ContactDisplayName = "Alice ";
  m.m_Subject = "Hi";
  m.m_ToTag = "b2";
  // The parameter goes inside the From angle brackets, before the tag.
  m.m_FromUriParam = "user=phone";
  m.CreateSdpBody();
  m.GetSdp()->SetDefault();
  CAString body;
  // The body is built from the same default SDP, so the expected text need not hard-code it.
  m.GetSdp()->BuildBody(body);
  const std::string expected =
      "INVITE sip:200@10.0.0.2 SIP/2.0\r\n"
      "CSeq: 7 INVITE\r\n"
      "To: \"Bob\" <sip:200@10.0.0.2>;tag=b2\r\n"
      "From: \"Alice\" <sip:100@10.0.0.1;user=phone>;tag=a1\r\n"
      "FromLoopbackMaster: No\r\n"
      "Call-ID: c1@10.0.0.1\r\n"
      "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
      "Route: <sip:10.0.0.9;lr>\r\n"
      "Record-Route: <sip:10.0.0.8;lr>\r\n"
      "User-Agent: Norvane IP Phone 0.1\r\n"
      "Max-Forwards: 70\r\n"
      "UserSpecific: U1\r\n"
      "X-Vexa: 1\r\n"
      "Allow: INVITE,BYE,SUBSCRIBE\r\n"
      "SendingComplete: Yes\r\n"
      "Authorization: Digest username=\"100\",realm=\"pbx\",nonce=\"n1\",response=\"r1\",opaque=\"op\","
      "cnonce=\"cn\",nc=00000001,qop=auth,uri=\"sip:pbx\",algorithm=MD5\r\n"
      "Diversion: <tel:8001> ;reason=no-answer\r\n"
      "SessionID: S1\r\n"
      "KELDCallType: K2\r\n"
      "Contact: Alice <sip:100@10.0.0.1:5060>\r\n"
      "Subject: Hi\r\n" +
      WithLength("application/sdp", body.GetBuffer());
  EXPECT_EQ(Text(m), expected);

  m.m_SendingComplete = 0;
  m.m_LoopbackMaster = 1;
  const std::string t = Text(m);
  EXPECT_NE(t.find("SendingComplete: No\r\n"), std::string::npos);
  EXPECT_NE(t.find("FromLoopbackMaster: Yes\r\n"), std::string::npos);
}

TEST_F(EvtTest, ResponseGoldenTexts) {
  const std::string h = kHead;
  struct Case {
    int code;
    int method;
    bool challenge;
    std::string expected;
  };
  // Only the 401 case expects this header, with realm, nonce and algorithm only. The 407 case sets
  // the same challenge fields and expects no authenticate header.
  const std::string www = "WWW-Authenticate: Digest realm=\"pbx\",nonce=\"n1\",algorithm=MD5\r\n";
  const std::vector<Case> cases = {
      {100, SIP_EVT_INVITE, false, "SIP/2.0 100 Trying\r\n" + h + kContact + "CSeq: 7 INVITE\r\n" + kNoBody},
      {180, SIP_EVT_INVITE, false, "SIP/2.0 180 Ringing\r\n" + h + kContact + "CSeq: 7 INVITE\r\n" + kNoBody},
      {200, SIP_EVT_BYE, false, "SIP/2.0 200 OK\r\n" + h + kContact + "CSeq: 7 BYE\r\n" + kNoBody},
      {400, SIP_EVT_OPTIONS, false, "SIP/2.0 400 Bad Request\r\n" + h + kContact + "CSeq: 7 OPTIONS\r\n" + kNoBody},
      {401, SIP_EVT_REGISTER, true,
       "SIP/2.0 401 Unauthorized\r\n" + h + kContact + "CSeq: 7 REGISTER\r\n" + www + kNoBody},
      {406, SIP_EVT_INVITE, false, "SIP/2.0 406 Not Acceptable\r\n" + h + kContact + "CSeq: 7 INVITE\r\n" + kNoBody},
      {407, SIP_EVT_INVITE, true,
       "SIP/2.0 407 Proxy Authentication Required\r\n" + h + kContact + "CSeq: 7 INVITE\r\n" + kNoBody},
      {486, SIP_EVT_INVITE, false, "SIP/2.0 486 Busy Here\r\n" + h + kContact + "CSeq: 7 INVITE\r\n" + kNoBody},
      {487, SIP_EVT_INVITE, false,
       "SIP/2.0 487 Request Cancelled\r\n" + h + kContact + "CSeq: 7 INVITE\r\n" + kNoBody},
      {488, SIP_EVT_INVITE, false,
       "SIP/2.0 488 Not Acceptable Here\r\n" + h + kContact + "CSeq: 7 INVITE\r\n" + kNoBody},
      {603, SIP_EVT_SUBSCRIBE, false, "SIP/2.0 603 Decline\r\n" + h + kContact + "CSeq: 7 SUBSCRIBE\r\n" + kNoBody},
      {200, SIP_EVT_NOTIFY, false, "SIP/2.0 200 OK\r\n" + h + kContact + "CSeq: 7 Invalid Evt Code\r\n" + kNoBody},
      {200, -1, false, "SIP/2.0 200 OK\r\n" + h + kContact + "CSeq: 7 Invalid Evt Code\r\n" + kNoBody},
      {183, SIP_EVT_INVITE, false, ""},
      {405, SIP_EVT_INVITE, false, ""},
  };
  for (const Case& c : cases) {
    // The constructor takes the status code and the method that CSeq names. The NOTIFY method and
    // -1 both give "Invalid Evt Code".
    CSipRespEvt m(c.code, c.method);
    Fill(m);
    if (c.challenge) {
      Credentials(m);
      m.m_bWwwAuthenticate = 1;
    }
    g_log.clear();
    EXPECT_EQ(Text(m), c.expected) << c.code;
    // For codes 183 and 405, `BuildText` writes nothing and logs exactly one "Un-Handled Evt"
    // line.
    if (c.expected.empty()) {
      ASSERT_EQ(g_log.size(), 1u);
      EXPECT_EQ(g_log[0], "Un-Handled Evt " + std::to_string(c.code) + "! in BuildText..\n");
    }
  }

  // A 200 with SDP and an Expires 0 line.
  CSipRespEvt ok(200, SIP_EVT_INVITE);
  Fill(ok);
  // For a 200 to INVITE, Expires 0 is written after CSeq and before the SDP body.
  ok.m_Expires = 0;
  ok.CreateSdpBody();
  ok.GetSdp()->SetDefault();
  CAString body;
  ok.GetSdp()->BuildBody(body);
  EXPECT_EQ(Text(ok), "SIP/2.0 200 OK\r\n" + h + kContact + "CSeq: 7 INVITE\r\nExpires: 0\r\n" +
                          WithLength("application/sdp", body.GetBuffer()));
}

TEST_F(EvtTest, OptionalHeadersAndEmptyFields) {
  // An empty request URI leaves two spaces on the request line. Call-ID and Max-Forwards are
  // written even when unset, while To, From, Via and Contact are not.
  CSipAckEvt m;  // nothing set but the Call-ID line and Max-Forwards
  EXPECT_EQ(Text(m), std::string("ACK  SIP/2.0\r\nCSeq: 0 ACK\r\nFromLoopbackMaster: Yes\r\nCall-ID: \r\n"
                                 "Max-Forwards: 70\r\n") +
                         kNoBody);
  CSipAckEvt n;
  Fill(n);
  n.m_ToUri = "";  // the whole To header goes, display name and tag too
  n.m_ToTag = "t";
  n.m_FromUri = "";
  n.m_ContactUri = "";
  const std::string t = Text(n);
  EXPECT_EQ(t.find("To:"), std::string::npos);
  EXPECT_EQ(t.find("From:"), std::string::npos);
  // The largest 32-bit CSeq prints as 4294967295, unsigned and in full.
  n.m_CSeq = 0xFFFFFFFFu;
  EXPECT_NE(Text(n).find("CSeq: 4294967295 ACK\r\n"), std::string::npos);
}

TEST_F(EvtTest, WrittenValuesCannotInjectHeaders) {
  CSipInviteEvt m;
  Fill(m);
  // A quote or backslash inside a display name is escaped with a backslash. The check below
  // expects "Eve\" <sip:evil@x>\\" inside the quotes.
  m.m_FromDisplayName = "Eve\" <sip:evil@x>\\";
  m.m_ToDisplayName = "Bob\r\nX-Injected: 1";
  m.m_SessionID = "S\r\nX-Injected: 2";
  m.m_UserSpecific = "U\nX-Injected: 3";
  m.m_Subject = "S\rX-Injected: 4";
  m.m_CallId = "c\r\n\r\nBYE sip:x SIP/2.0";
  SipHeaderList extra;
  extra.Add("X-A\r\nX-Injected", "5\r\nX-Injected: 6");
  m.AddExtraHeaders(&extra);
  const std::string t = Text(m);
  // No line of the text may start with the injected header name or with a second request line.
  EXPECT_EQ(t.find("\r\nX-Injected"), std::string::npos) << t;
  EXPECT_EQ(t.find("\r\nBYE"), std::string::npos) << t;
  EXPECT_NE(t.find("From: \"Eve\\\" <sip:evil@x>\\\\\" <sip:100@10.0.0.1>;tag=a1\r\n"), std::string::npos) << t;
  // Every line ends in CR LF and no CR or LF stands alone.
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      EXPECT_EQ(t[i + 1], '\n');
    }
    if (t[i] == '\n') {
      EXPECT_EQ(t[i - 1], '\r');
    }
  }
}

TEST_F(EvtTest, LongCallIdIsEchoedWhole) {
  CSipRespEvt m(400, SIP_EVT_INVITE);
  Fill(m);
  // A 3000-character Call-ID alongside a 2000-character Via entry in a 400 must come back whole in
  // the Call-ID line.
  const std::string id(3000, 'k');
  m.m_CallId = id.c_str();
  m.m_ViaList.Append(std::string(2000, 'v').c_str());
  const std::string t = Text(m);
  EXPECT_NE(t.find("Call-ID: " + id + "\r\n"), std::string::npos);
}

TEST_F(EvtTest, CodeTextAndMethodCodes) {
  // SipCodeText covers both status codes and the method codes from 5000. 5007 names SUBSCRIBE, but
  // 5008 gets no name, although SipMethodCode gives 5008 for NOTIFY.
  EXPECT_STREQ(CSipEvt::SipCodeText(487), "Request Cancelled");
  EXPECT_STREQ(CSipEvt::SipCodeText(5007), "SUBSCRIBE");
  EXPECT_STREQ(CSipEvt::SipCodeText(5008), "Invalid Evt Code");
  EXPECT_STREQ(CSipEvt::SipCodeText(181), "Invalid Evt Code");
  EXPECT_EQ(SipMethodCode("INVITE"), 5000);
  EXPECT_EQ(SipMethodCode("INFO"), 5006);
  EXPECT_EQ(SipMethodCode("NOTIFY"), 5008);
  // Matching is by prefix and case-sensitive: "INVITEX" gives 5000, while "invite" and an unknown
  // method give -1.
  EXPECT_EQ(SipMethodCode("INVITEX"), 5000);
  EXPECT_EQ(SipMethodCode("invite"), -1);
  EXPECT_EQ(SipMethodCode("PRACK"), -1);
}

TEST_F(EvtTest, BelongsToCallAndDeadCalls) {
  FakeCall call;
  call.callId = "c1";
  call.remoteTag = "r";
  call.localTag = "l";
  struct Case {
    bool response;
    const char* callId;
    const char* fromTag;
    bool remoteSet, localSet;
    bool expect;
  };
  // Each row is {response, Call-ID, From tag, remote tag set, local tag set, expected}. By these
  // rows, a request matches only on an equal Call-ID (case counts, so "C1" fails) and a From tag
  // equal to the call's remote tag, when that tag is set. A response needs the local tag instead.
  const Case cases[] = {
      {false, "c1", "r", true, false, true},   {false, "c1", "r", false, true, false},
      {false, "c1", "x", true, true, false},   {false, "c2", "r", true, true, false},
      {false, "c1", "l", true, true, false},   {true, "c1", "l", false, true, true},
      {true, "c1", "l", true, false, false},   {true, "c1", "r", true, true, false},
      {true, "C1", "l", true, true, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CSipEvt> m(c.response ? static_cast<CSipEvt*>(new CSipRespEvt(200, 5000)) : new CSipByeEvt());
    m->m_CallId = c.callId;
    m->m_FromTag = c.fromTag;
    call.remoteTagSet = c.remoteSet;
    call.localTagSet = c.localSet;
    EXPECT_EQ(m->BelongsToCall(&call), c.expect) << c.response << c.callId << c.fromTag;
  }
  CSipByeEvt bye;
  EXPECT_FALSE(bye.BelongsToCall(nullptr));

  // With a tag, a dead-call record matches only an equal From tag, and an empty tag does not
  // match. Without a tag, the Call-ID alone decides.
  CSipDeadCallRec rec;
  rec.m_CallId = "c1";
  rec.m_Tag = "t";
  rec.m_bHasTag = true;
  bye.m_CallId = "c1";
  bye.m_FromTag = "t";
  EXPECT_TRUE(bye.MatchesDeadCall(&rec));
  bye.m_FromTag = "u";
  EXPECT_FALSE(bye.MatchesDeadCall(&rec));
  bye.m_FromTag = "";
  EXPECT_FALSE(bye.MatchesDeadCall(&rec));
  rec.m_bHasTag = false;
  rec.m_Tag = "";
  EXPECT_TRUE(bye.MatchesDeadCall(&rec));
  bye.m_CallId = "c2";
  EXPECT_FALSE(bye.MatchesDeadCall(&rec));
  EXPECT_FALSE(bye.MatchesDeadCall(nullptr));
}

TEST_F(EvtTest, ReplyHostPortAndRouteSets) {
  CSipInviteEvt req;
  req.SetSrcAddr(inet_addr("192.0.2.9"));
  req.SetSrcPort(htons(5070));
  req.m_FromHost = "from.example";
  // For a request, the From host is used with port 5060; Contact's host and port take over once
  // set.
  EXPECT_STREQ(req.GetReplyHost(), "from.example");
  EXPECT_EQ(req.GetReplyPort(), htons(5060));
  req.m_ContactHost = "10.0.0.5";
  req.m_ContactPort = htons(5062);
  EXPECT_STREQ(req.GetReplyHost(), "10.0.0.5");
  EXPECT_EQ(req.GetReplyPort(), htons(5062));
  // With this From user, the request's source address and port are used instead.
  req.m_FromUser = "VexaWeb";
  EXPECT_STREQ(req.GetReplyHost(), "192.0.2.9");
  EXPECT_EQ(req.GetReplyPort(), htons(5070));

  CSipRespEvt resp(200, 5000);
  resp.m_ToHost = "to.example";
  resp.m_FromUser = "VexaWeb";
  // A response uses the To host, and Contact's host once set, even with the same From user.
  EXPECT_STREQ(resp.GetReplyHost(), "to.example");
  resp.m_ContactHost = "10.0.0.6";
  EXPECT_STREQ(resp.GetReplyHost(), "10.0.0.6");

  FakeCall call;
  call.cUri = "sip:200@10.0.0.2:5060";
  FakeDirectory dir;
  ScopedDirectory scoped(&dir);
  // With an empty Record-Route, the call's route set stays as it was.
  resp.BuildRouteSet(&call);  // no Record-Route: nothing happens
  EXPECT_TRUE(call.routeSet.IsEmpty());
  call.recordRoute.Append("A");
  call.recordRoute.Append("B");
  call.routeSet.Append("old");
  auto Entries = [&] {
    std::vector<std::string> out;
    for (const CAString& s : call.routeSet) out.emplace_back(s.GetBuffer());
    return out;
  };
  resp.BuildRouteSet(&call);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"B", "A", "<sip:200@10.0.0.2:5060;lr>"}));
  req.BuildRouteSet(&call);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"A", "B", "<sip:200@10.0.0.2:5060;lr>"}));
  // When the directory asks for the standard route set, the contact entry is no longer appended.
  dir.stdRouteSet = true;
  req.BuildRouteSet(&call);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"A", "B"}));
}
