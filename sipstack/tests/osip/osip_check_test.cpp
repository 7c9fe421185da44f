// Every message the stack writes is read back by an independent SIP parser (libosip2), and its
// session descriptions by that library's SDP parser.
#ifdef __clang__
// libosip2's accessor macros pass string literals as char*.
#pragma clang diagnostic ignored "-Wwritable-strings"
#endif
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SipBodies.h"
#include "SipEvt.h"
#include "SipNet.h"
#include "SipScan.h"
#include "SipSdp.h"

namespace {

// Owns one libosip2 message for the length of a Check call, freeing it even when an ASSERT returns
// early.
struct OsipMessage {
  osip_message_t* msg = nullptr;
  OsipMessage() { osip_message_init(&msg); }
  ~OsipMessage() { osip_message_free(msg); }
};

// Owns one libosip2 SDP message in the same way.
struct OsipSdp {
  sdp_message_t* sdp = nullptr;
  OsipSdp() { sdp_message_init(&sdp); }
  ~OsipSdp() { sdp_message_free(sdp); }
};

std::string Str(const char* s) { return s != nullptr ? s : ""; }

// Sets every header field that Check later reads back, plus auth, allow and expiry fields whose
// only test is that the result still parses.
void Fill(CSipEvt& m) {
  m.m_RequestUri = "sip:201@192.168.1.20:5060";
  m.m_ToUri = "sip:201@192.168.1.20";
  // The display name contains a quote and a backslash, so the writer's escaping inside a quoted
  // string is exercised.
  m.m_ToDisplayName = "Desk \"201\" \\ A";
  m.m_FromUri = "sip:100@192.168.1.10;user=phone";
  m.m_FromDisplayName = "Reception";
  m.m_FromTag = "8f2a61c0";
  m.m_ToTag = "77ab";
  m.m_CallId = "5b1c0f3e9a7d4e21@192.168.1.10";
  m.m_ViaList.Append("SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bK74bf9");
  m.m_RouteSet.Append("<sip:192.168.1.1;lr>");
  m.m_RecordRoute.Append("<sip:192.168.1.2;lr>");
  m.m_CSeq = 4711;
  m.m_ContactUri = "sip:100@192.168.1.10:5060";
  m.m_UserAgent = "x";
  m.m_UserSpecific = "u";
  // Sets the low nine bits, a value of 511.
  m.m_AllowBits = 1 | 2 | 4 | 8 | 16 | 32 | 64 | 128 | 256;
  m.m_Expires = 3600;
  m.m_Username = "100";
  m.m_Realm = "192.168.1.1";
  m.m_Nonce = "0a4f113b7c2d9e8f6a5b4c3d2e1f0a9b";
  m.m_Response = "6629fae49393a05397450978507c4ef1";
  m.m_DigestUri = "sip:192.168.1.1";
  m.m_Qop = "auth";
  m.m_CNonce = "0a4f113b";
  m.m_NC = "00000001";
  m.SetSrcAddr(inet_addr("192.168.1.10"));
  m.SetDstAddr(inet_addr("192.168.1.10"));  // a loopback peer: FromLoopbackMaster is written too
}

// Adds a default session description with one codec built from an empty payload map; Check expects
// the resulting audio line, port and payload list.
void AddSdp(CSipEvt& m) {
  m.CreateSdpBody();
  m.GetSdp()->SetDefault();
  CSipPayloadMap map;
  m.GetSdp()->AddCodec(SipCreateCallCodec(500, map));
}

class OsipCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    parser_init();
    SipKeywordsCreate();
  }
  void SetUp() override { SetSipLocalIpStr("192.168.1.10"); }
  void TearDown() override { SetSipLocalIpStr(""); }

  // Parses `text` with libosip2 and checks what every message must carry.
  void Check(CSipEvt& built, const std::string& name, bool sdp) {
    CAString out;
    built.BuildText(out);
    // A std::string copy lets the Content-Length check below work on byte offsets.
    const std::string text = out.GetBuffer();
    ASSERT_FALSE(text.empty()) << name;
    OsipMessage o;
    ASSERT_EQ(osip_message_parse(o.msg, text.data(), text.size()), 0) << name << "\n" << text;
    osip_message_t* m = o.msg;
    ASSERT_NE(m->call_id, nullptr) << name;
    // osip splits the Call-ID at the @, so rejoining number and host must give Fill's value.
    EXPECT_EQ(Str(osip_call_id_get_number(m->call_id)) + "@" + Str(osip_call_id_get_host(m->call_id)),
              "5b1c0f3e9a7d4e21@192.168.1.10")
        << name;
    ASSERT_NE(m->cseq, nullptr) << name;
    EXPECT_EQ(Str(m->cseq->number), "4711") << name;
    ASSERT_NE(m->from, nullptr) << name;
    EXPECT_EQ(Str(m->from->url->username), "100") << name;
    EXPECT_EQ(Str(m->from->url->host), "192.168.1.10") << name;
    osip_generic_param_t* tag = nullptr;
    osip_from_get_tag(m->from, &tag);
    ASSERT_NE(tag, nullptr) << name;
    EXPECT_EQ(Str(tag->gvalue), "8f2a61c0") << name;
    ASSERT_NE(m->to, nullptr) << name;
    EXPECT_EQ(Str(m->to->url->username), "201") << name;
    EXPECT_EQ(Str(m->to->displayname), "\"Desk \\\"201\\\" \\\\ A\"") << name;
    EXPECT_EQ(osip_list_size(&m->vias), 1) << name;
    // In a request, the method in the request line must match the CSeq method; in a response, the
    // status line must carry the code the event was built with.
    if (MSG_IS_REQUEST(m)) {
      EXPECT_EQ(Str(m->sip_method), Str(m->cseq->method)) << name;
      EXPECT_EQ(Str(m->req_uri->host), "192.168.1.20") << name;
    } else {
      EXPECT_EQ(m->status_code, built.m_EvtCode) << name;
    }
    ASSERT_NE(m->content_length, nullptr) << name;
    // Content-Length must equal the bytes after the first blank line; for example, 500 bytes of
    // text with CRLFCRLF at offset 300 give 500 - 300 - 4 = 196.
    const size_t headerEnd = text.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(Str(m->content_length->value), std::to_string(text.size() - headerEnd - 4)) << name;
    osip_body_t* body = nullptr;
    osip_message_get_body(m, 0, &body);
    // Without SDP only the header checks above apply; the body that was fetched goes unchecked.
    if (!sdp) return;
    ASSERT_NE(body, nullptr) << name;
    ASSERT_NE(m->content_type, nullptr);
    EXPECT_EQ(Str(m->content_type->type) + "/" + Str(m->content_type->subtype), "application/sdp") << name;
    OsipSdp s;
    ASSERT_EQ(sdp_message_parse(s.sdp, body->body), 0) << name << "\n" << body->body;
    EXPECT_EQ(Str(sdp_message_m_media_get(s.sdp, 0)), "audio") << name;
    EXPECT_EQ(Str(sdp_message_m_port_get(s.sdp, 0)), "10062") << name;
    // Position -1 reads the session-level c= line rather than one inside a media block.
    EXPECT_EQ(Str(sdp_message_c_addr_get(s.sdp, -1, 0)), "192.168.1.10") << name;
    // The fifth payload on the first m= line must be 101, and the sixth attribute of that block
    // must pair it with telephone-event at 8000 Hz.
    EXPECT_EQ(Str(sdp_message_m_payload_get(s.sdp, 0, 4)), "101") << name;
    EXPECT_EQ(Str(sdp_message_a_att_value_get(s.sdp, 0, 5)), "101 telephone-event/8000") << name;
  }
};

}  // namespace

TEST_F(OsipCheck, EveryRequestWithAndWithoutSdp) {
  // Each factory builds a fresh event, so no state carries over from one pass to the next; the
  // unique_ptr deletes it through CSipEvt.
  const std::vector<std::pair<std::string, std::function<CSipEvt*()>>> makers = {
      {"INVITE", [] { return new CSipInviteEvt(); }},
      {"ACK", [] { return new CSipAckEvt(); }},
      {"OPTIONS", [] { return new CSipOptionsEvt(); }},
      {"BYE", [] { return new CSipByeEvt(); }},
      {"CANCEL", [] { return new CSipCancelEvt(); }},
      {"REGISTER", [] { return new CSipRegisterEvt(); }},
      {"INFO", [] { return new CSipInfoEvt(); }},
      {"SUBSCRIBE", [] { return new CSipSubScribeEvt(); }},
      {"NOTIFY", [] { return new CSipNotifyEvt(); }},
  };
  for (const auto& [name, make] : makers) {
    for (int withSdp = 0; withSdp < 2; ++withSdp) {
      std::unique_ptr<CSipEvt> m(make());
      Fill(*m);
      // Both authorization flags are set on every request, so the parse check covers messages
      // built with these headers enabled.
      m->m_bAuthorization = 1;
      m->m_bProxyAuthorization = 1;
      // The dynamic_casts give type-specific fields only to the type they belong to; every other
      // type skips these blocks.
      if (auto* inv = dynamic_cast<CSipInviteEvt*>(m.get())) {
        inv->m_SendingComplete = 0;
        inv->m_Diversion = "8001";
        inv->m_Subject = "call";
        inv->m_SessionID = "S1";
      }
      if (auto* info = dynamic_cast<CSipInfoEvt*>(m.get())) {
        // The INFO body gets a signal because a dtmf-relay body without one writes nothing at all.
        info->CreateDtmfBody()->signal = '#';
      }
      if (auto* n = dynamic_cast<CSipNotifyEvt*>(m.get())) {
        n->m_Event = "message-summary";
        n->m_SubscriptionState = "terminated";
        n->m_NewMsgs = 1;
      }
      // Only INVITE and ACK carry a session description; the others never write one.
      const bool sdp = withSdp == 1 && (name == "INVITE" || name == "ACK" || name == "BYE" || name == "CANCEL");
      // The body is added to every request on the second pass, even where Check is told not to
      // inspect it, so adding it must never break the parse.
      if (withSdp == 1) AddSdp(*m);
      Check(*m, name + (withSdp ? " with SDP" : ""), sdp);
    }
  }
}

TEST_F(OsipCheck, EveryResponseWithAndWithoutSdp) {
  // The codes span provisional, success and error responses, each built as a response to INVITE.
  for (int code : {100, 180, 200, 400, 401, 406, 407, 486, 487, 603}) {
    for (int withSdp = 0; withSdp < 2; ++withSdp) {
      CSipRespEvt m(code, SIP_EVT_INVITE);
      Fill(m);
      // The WWW-Authenticate flag is set for every code, not only 401.
      m.m_bWwwAuthenticate = 1;
      if (withSdp == 1) AddSdp(m);
      Check(m, std::to_string(code) + (withSdp ? " with SDP" : ""), withSdp == 1);
    }
  }
}
