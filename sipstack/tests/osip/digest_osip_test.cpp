// The challenges and answers of the digest code, read back by an independent SIP parser
// (libosip2): a stale challenge is still one WWW-Authenticate header, and an answer carries the
// values a registrar recomputes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <osipparser2/osip_parser.h>

#include <string>

#include "SipDigest.h"
#include "SipEvt.h"
#include "SipNet.h"
#include "SipScan.h"

namespace {

// Turns a null accessor result into an empty string, so a missing parameter compares as "" instead
// of reaching the std::string constructor with a null pointer.
std::string Str(const char* s) { return s != nullptr ? s : ""; }

// Owns one libosip2 message: the constructor allocates it and the destructor frees it, so an
// ASSERT that leaves the test early still releases it.
struct OsipMessage {
  osip_message_t* msg = nullptr;
  OsipMessage() { osip_message_init(&msg); }
  ~OsipMessage() { osip_message_free(msg); }
};

// Gives each built message the Call-ID, CSeq, From tag, To, request URI and single Via that the
// tests need before BuildText can produce text to parse.
void Dialog(CSipEvt& m) {
  m.m_RequestUri = "sip:10.0.0.1";
  m.m_ToUri = "sip:100@10.0.0.1";
  m.m_FromUri = "sip:100@10.0.0.1";
  m.m_FromTag = "a1";
  m.m_CallId = "c1@10.0.0.9";
  m.m_CSeq = 2;
  m.m_ViaList.Append("SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1");
}

class DigestOsip : public ::testing::Test {
 protected:
  // parser_init prepares libosip2 once for the suite, and SipKeywordsCreate builds the keyword
  // table that the stack's writers rely on.
  static void SetUpTestSuite() {
    parser_init();
    SipKeywordsCreate();
  }
  // Builds the wire text and hands osip its exact length; if the parse fails, the whole text is
  // printed with the failure.
  void Parse(CSipEvt& m, OsipMessage& o) {
    CAString text;
    m.BuildText(text);
    ASSERT_EQ(osip_message_parse(o.msg, text.GetBuffer(), text.GetLength()), 0) << text.GetBuffer();
  }
};

TEST_F(DigestOsip, ChallengesPlainAndStale) {
  // The same checks run for a fresh challenge and a stale one, so staleness must change only a
  // parameter.
  for (bool stale : {false, true}) {
    CSipRespEvt r(401, SIP_EVT_REGISTER);
    Dialog(r);
    SipAddChallenge(&r, "10.0.0.1", "0123456789abcdef0123456789abcdef", stale);
    OsipMessage o;
    Parse(r, o);
    // A stale challenge written as a second header would make this count 2.
    ASSERT_EQ(osip_list_size(&o.msg->www_authenticates), 1) << stale;
    osip_www_authenticate_t* w = nullptr;
    osip_message_get_www_authenticate(o.msg, 0, &w);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Str(osip_www_authenticate_get_auth_type(w)), "Digest");
    // osip keeps the quotes of quoted-string values, so realm and nonce compare with their quotes,
    // while algorithm and stale are bare tokens.
    EXPECT_EQ(Str(osip_www_authenticate_get_realm(w)), "\"10.0.0.1\"");
    EXPECT_EQ(Str(osip_www_authenticate_get_nonce(w)), "\"0123456789abcdef0123456789abcdef\"");
    EXPECT_EQ(Str(osip_www_authenticate_get_algorithm(w)), "MD5");
    // For the non-stale pass, Str maps an absent stale parameter to "".
    EXPECT_EQ(Str(osip_www_authenticate_get_stale(w)), stale ? "true" : "");
  }
}

TEST_F(DigestOsip, AnswerCarriesWhatARegistrarRecomputes) {
  sSipAuthBlock a;
  a.m_AuthUser = "100";
  a.m_Password = "secret";
  a.m_Realm = "10.0.0.1";
  a.m_Nonce = "0123456789abcdef0123456789abcdef";
  a.m_Qop = "auth";
  // A fixed cnonce makes the response hash deterministic, so the registrar side below can
  // recompute it.
  a.NewCnonce("fedcba9876543210fedcba9876543210");
  CAString uri;
  uri = "sip:10.0.0.1";
  a.MakeDigestResponse("REGISTER", &uri);
  a.m_bSendAuthorization = 1;
  CSipRegisterEvt reg;
  Dialog(reg);
  a.FillAuthorization(&reg);
  OsipMessage o;
  Parse(reg, o);
  osip_authorization_t* au = nullptr;
  osip_message_get_authorization(o.msg, 0, &au);
  ASSERT_NE(au, nullptr);
  EXPECT_EQ(Str(osip_authorization_get_username(au)), "\"100\"");
  EXPECT_EQ(Str(osip_authorization_get_realm(au)), "\"10.0.0.1\"");
  EXPECT_EQ(Str(osip_authorization_get_uri(au)), "\"sip:10.0.0.1\"");
  EXPECT_EQ(Str(osip_authorization_get_message_qop(au)), "auth");
  // Nonce count is eight hex digits, and this is the first use of the nonce.
  EXPECT_EQ(Str(osip_authorization_get_nonce_count(au)), "00000001");
  EXPECT_EQ(Str(osip_authorization_get_cnonce(au)), "\"fedcba9876543210fedcba9876543210\"");

  // The registrar's side, from the parsed values alone.
  char ha1[33], ha2[33], resp[33];
  // HA1 is MD5 of "user:realm:password"; the buffer holds 32 hex digits plus the terminator.
  SipMd5Hex("100:10.0.0.1:secret", ha1);
  // HA2 is MD5 of "method:digest-uri", with the same URI the Authorization header carried.
  SipMd5Hex("REGISTER:sip:10.0.0.1", ha2);
  // For qop=auth the response is MD5 of "HA1:nonce:nc:cnonce:qop:HA2", and every piece matches a
  // value checked above.
  const std::string text = std::string(ha1) + ":0123456789abcdef0123456789abcdef:00000001:" +
                           "fedcba9876543210fedcba9876543210:auth:" + ha2;
  SipMd5Hex(text.c_str(), resp);
  EXPECT_EQ(Str(osip_authorization_get_response(au)), "\"" + std::string(resp) + "\"");
}

}  // namespace
