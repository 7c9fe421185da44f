/*
 * Tests the digest helpers: MD5 hex output, hex conversion, digest responses against known values
 * and random tokens. It also covers parsing challenges into an auth block, writing credentials
 * from it, constant-time comparison, and the nonce table that judges the nonces of this stack's
 * own challenges. The fixture keeps every log line in g_log, installs a name lookup that never
 * resolves, and clears the shared nonce table before and after each test. Parse runs the parser
 * and resolves address headers on any message it returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SipDigest.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"
#include "platform/win/clock.h"

namespace {

// Every log line seen while a DigestTest runs, searched later for the password text.
std::vector<std::string> g_log;
int32_t KeepLog(const char* line) {
  g_log.emplace_back(line);
  return 0;
}

// The buffer holds the 32 hex digits and the terminating null.
std::string Md5(const char* text) {
  char out[33];
  SipMd5Hex(text, out);
  return out;
}

// True only for exactly 32 characters, each a digit or a lowercase a to f.
bool IsLowerHex32(const char* s) {
  if (std::strlen(s) != 32) return false;
  for (const char* p = s; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    g_log.clear();
    SetSipLogHook(&KeepLog);
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
    SipNonceTable::Instance().Clear();
  }
  void TearDown() override {
    SetSipLogHook(nullptr);
    SetSipNameLookup(nullptr);
    SipNonceTable::Instance().Clear();
  }
  // Returns null when parsing fails, and resolves address headers only on a parsed message.
  std::unique_ptr<CSipEvt> Parse(const std::string& text) {
    std::unique_ptr<CSipEvt> m(parser_.Parse(text.c_str()));
    if (m != nullptr) m->ResolveAddressHeaders();
    return m;
  }

  CSipParser parser_;
};

// The expected values are lowercase, so the helper must write lowercase hex to match them
// character for character.
TEST(Md5Hex, Rfc1321Vectors) {
  const struct {
    const char* in;
    const char* md5;
  } vs[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : vs) EXPECT_EQ(Md5(v.in), v.md5) << v.in;
}

// Each byte becomes two lowercase digits, with a leading zero below 0x10.
TEST(Md5Hex, HexHelpers) {
  char two[3] = {};
  const struct {
    uint8_t value;
    const char* hex;
  } bytes[] = {{0x00, "00"}, {0x09, "09"}, {0x0a, "0a"}, {0xa0, "a0"}, {0xff, "ff"}, {0x5c, "5c"}};
  for (const auto& b : bytes) {
    SipByteToHex(b.value, two);
    EXPECT_STREQ(two, b.hex);
  }
  // Parsing accepts either case. A non-hex character counts as 0, so "zz" is 0 and "g1" is 1. A
  // missing second digit also counts as 0, so "1" gives 16 and "" gives 0.
  const struct {
    const char* text;
    uint8_t value;
  } pairs[] = {{"00", 0}, {"ff", 255}, {"FF", 255}, {"a0", 160}, {"1F", 31},
               {"zz", 0}, {"g1", 1},   {"1", 16},   {"", 0}};
  for (const auto& p : pairs) EXPECT_EQ(SipHexPairToByte(p.text), p.value) << p.text;
}

// Published examples: RFC 2617 section 3.5 (qop=auth), the RFC 2069 form without qop (with the
// RFC's corrected value), and RFC 7616 section 3.9.1 (MD5).
TEST(DigestResponse, PublishedExamples) {
  // Rows with an empty qop skip NewCnonce, so their response is formed without cnonce or nonce
  // count. Each row also checks that the given URI is stored as the digest URI.
  const struct {
    const char* user;
    const char* realm;
    const char* password;
    const char* nonce;
    const char* qop;
    const char* cnonce;
    const char* method;
    const char* uri;
    const char* response;
  } vs[] = {
      {"Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth",
       "0a4f113b", "GET", "/dir/index.html", "6629fae49393a05397450978507c4ef1"},
      {"Mufasa", "testrealm@host.com", "CircleOfLife", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", "", "GET",
       "/dir/index.html", "1949323746fe6a43ef61f9606e7febea"},
      {"Mufasa", "http-auth@example.org", "Circle of Life", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
       "auth", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "GET", "/dir/index.html",
       "8ca523f5e9506fed4657c9700eebdbec"},
  };
  for (const auto& v : vs) {
    sSipAuthBlock a;
    a.m_AuthUser = v.user;
    a.m_Realm = v.realm;
    a.m_Password = v.password;
    a.m_Nonce = v.nonce;
    a.m_Qop = v.qop;
    if (*v.qop != '\0') a.NewCnonce(v.cnonce);
    CAString uri;
    uri = v.uri;
    a.MakeDigestResponse(v.method, &uri);
    EXPECT_STREQ(a.m_Response.GetBuffer(), v.response) << v.realm << " qop=" << v.qop;
    EXPECT_STREQ(a.m_DigestUri.GetBuffer(), v.uri);
  }
}

// The count starts at 0, and each NewCnonce raises it before formatting eight lowercase hex
// digits, so 0xfffffffe becomes ffffffff.
TEST(DigestResponse, DigestUriKeptWhenNoneGivenAndNonceCountSequence) {
  sSipAuthBlock a;
  EXPECT_EQ(a.m_NonceCount, 0u);
  a.NewCnonce("0a4f113b");
  EXPECT_STREQ(a.m_NonceCountText.GetBuffer(), "00000001");
  a.NewCnonce("0a4f113c");
  EXPECT_STREQ(a.m_NonceCountText.GetBuffer(), "00000002");
  a.m_NonceCount = 0xfffffffe;
  a.NewCnonce("x");
  EXPECT_STREQ(a.m_NonceCountText.GetBuffer(), "ffffffff");

  // The Request-URI the call fixed first stays the digest URI when no new one can be formed.
  CAString first;
  first = "sip:100@10.0.0.1:5060";
  a.MakeDigestResponse("REGISTER", &first);
  const std::string r1 = a.m_Response.GetBuffer();
  // Passing no URI keeps the stored digest URI, so the response is the same as before.
  a.MakeDigestResponse("REGISTER", nullptr);
  EXPECT_STREQ(a.m_DigestUri.GetBuffer(), "sip:100@10.0.0.1:5060");
  EXPECT_EQ(a.m_Response.GetBuffer(), r1);
  EXPECT_TRUE(IsLowerHex32(a.m_Response.GetBuffer()));
}

// All 2000 tokens share one time value, so uniqueness must come from the random part. The host
// alternates between 300 characters and a short address.
TEST(RandomToken, ThirtyTwoLowerHexAndNeverRepeats) {
  std::set<std::string> seen;
  // A host name longer than any cut: the random part must still reach the hash.
  const std::string longHost(300, 'h');
  for (int i = 0; i < 2000; ++i) {
    char out[34];
    // A marker just past the 32 digits and their terminator.
    out[33] = 'X';
    SipMakeRandomToken(out, 1700000000, (i % 2 == 0) ? longHost.c_str() : "10.0.0.1");
    EXPECT_EQ(out[33], 'X');  // 33 bytes written at most
    ASSERT_TRUE(IsLowerHex32(out)) << out;
    EXPECT_TRUE(seen.insert(out).second) << "repeated token " << out;
  }
}

// Challenges as registrars and proxies write them, parsed and taken into the block.
TEST_F(DigestTest, ChallengeTable) {
  // From the rows: a qop list is answered with auth in either order, and with no qop the field is
  // empty. Spaces around = and commas are skipped, and a quoted value keeps its space or comma.
  // stale, algorithm and domain leave these four fields alone, and a 407 sets the proxy flag
  // rather than the WWW one.
  const struct {
    const char* header;
    bool proxy;
    const char* realm;
    const char* nonce;
    const char* opaque;
    const char* qop;
  } cases[] = {
      {"WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       false, "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41",
       "auth"},
      {"WWW-Authenticate: Digest realm=\"r\",nonce=\"n1\",qop=\"auth-int, auth\"", false, "r", "n1", "",
       "auth"},
      {"WWW-Authenticate: Digest realm=\"r\",nonce=\"n1\",qop=\"auth\",algorithm=MD5", false, "r", "n1", "",
       "auth"},
      {"WWW-Authenticate: Digest realm=\"r\",nonce=\"n1\",algorithm=MD5", false, "r", "n1", "", ""},
      {"WWW-Authenticate: Digest   realm = \"r\" ,  nonce=\"n 2\"", false, "r", "n 2", "", ""},
      {"Proxy-Authenticate: Digest realm=\"proxy.example\",nonce=\"abc\",opaque=\"o\",stale=TRUE", true,
       "proxy.example", "abc", "o", ""},
      {"WWW-Authenticate: Digest realm=\"with,comma\",nonce=\"n3\",domain=\"sip:a sip:b\"", false,
       "with,comma", "n3", "", ""},
  };
  for (const auto& c : cases) {
    auto m =
        Parse(std::string("SIP/2.0 ") + (c.proxy ? "407 Proxy Authentication Required" : "401 Unauthorized") +
              "\r\n" + c.header + "\r\n\r\n");
    ASSERT_NE(m, nullptr) << c.header;
    EXPECT_EQ(c.proxy ? m->m_bProxyAuthenticate : m->m_bWwwAuthenticate, 1) << c.header;
    sSipAuthBlock a;
    // TakeChallenge reads whichever authenticate header the message carries into a fresh block.
    a.TakeChallenge(*m);
    EXPECT_STREQ(a.m_Realm.GetBuffer(), c.realm) << c.header;
    EXPECT_STREQ(a.m_Nonce.GetBuffer(), c.nonce) << c.header;
    EXPECT_STREQ(a.m_Opaque.GetBuffer(), c.opaque) << c.header;
    EXPECT_STREQ(a.m_Qop.GetBuffer(), c.qop) << c.header;
  }
}

// A quoted qop list is answered with qop=auth, and the answer's text carries cnonce, nc and the
// response the published example gives; the password appears nowhere, not in the text, not in a log.
TEST_F(DigestTest, AnswerToQuotedQopListAndNoSecretInTextOrLog) {
  // Tracing is on so every log line the steps produce reaches g_log for the password search.
  SetSipTraceFlag(1);
  auto ch = Parse(
      "SIP/2.0 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n\r\n");
  ASSERT_NE(ch, nullptr);
  sSipAuthBlock a;
  a.m_AuthUser = "Mufasa";
  a.m_Password = "Circle Of Life";
  a.TakeChallenge(*ch);
  a.NewCnonce("0a4f113b");
  CAString uri;
  uri = "/dir/index.html";
  a.MakeDigestResponse("GET", &uri);
  EXPECT_STREQ(a.m_Response.GetBuffer(), "6629fae49393a05397450978507c4ef1");

  CSipByeEvt bye;
  // Neither Fill call writes anything until the block's matching send flag is set.
  a.FillProxyAuthorization(&bye);
  EXPECT_EQ(bye.m_bProxyAuthorization, 0);  // never asked to answer a proxy
  EXPECT_TRUE(bye.m_Response.IsEmpty());
  a.FillAuthorization(&bye);
  EXPECT_EQ(bye.m_bAuthorization, 0);

  // Setting only the proxy flag writes Proxy-Authorization and leaves the Authorization flag at 0.
  a.m_bSendProxyAuthorization = 1;
  a.FillProxyAuthorization(&bye);
  EXPECT_EQ(bye.m_bProxyAuthorization, 1);
  EXPECT_EQ(bye.m_bAuthorization, 0);
  CAString text;
  bye.WriteProxyAuthorization(text);
  EXPECT_STREQ(text.GetBuffer(),
               "Proxy-Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",response=\"6629fae49393a05397450978507c4ef1\","
               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\",cnonce=\"0a4f113b\",nc=00000001,qop=auth,"
               "uri=\"/dir/index.html\",algorithm=MD5\r\n");
  CAString whole;
  bye.BuildText(whole);
  // The whole message and every logged line are searched for the password's first word.
  EXPECT_EQ(std::string(whole.GetBuffer()).find("Circle"), std::string::npos);
  for (const auto& line : g_log) EXPECT_EQ(line.find("Circle"), std::string::npos) << line;
  SetSipTraceFlag(0);

  // Without qop, cnonce and nc stay out of the message.
  sSipAuthBlock plain;
  // Only the send flag, realm and nonce are set, and Authorization is still filled.
  plain.m_bSendAuthorization = 1;
  plain.m_Realm = "r";
  plain.m_Nonce = "n";
  CSipRegisterEvt reg;
  plain.FillAuthorization(&reg);
  EXPECT_EQ(reg.m_bAuthorization, 1);
  EXPECT_TRUE(reg.m_CNonce.IsEmpty());
  EXPECT_TRUE(reg.m_NC.IsEmpty());
}

// Different lengths compare unequal even when one is a prefix of the other, and two empty inputs
// are equal.
TEST(ConstTimeEquals, Cases) {
  EXPECT_TRUE(SipConstTimeEquals("abc", 3, "abc", 3));
  EXPECT_FALSE(SipConstTimeEquals("abc", 3, "abd", 3));
  EXPECT_FALSE(SipConstTimeEquals("abc", 3, "abcd", 4));
  EXPECT_TRUE(SipConstTimeEquals("", 0, "", 0));
  EXPECT_FALSE(SipConstTimeEquals("", 0, "a", 1));
}

// Builds a REGISTER whose Authorization carries the given nonce and a fixed response value. The
// kFresh verdicts below show the value does not affect Check.
std::string Authorization(const std::string& nonce) {
  return "REGISTER sip:10.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
         "From: <sip:100@10.0.0.1>;tag=1\r\nTo: <sip:100@10.0.0.1>\r\nCall-ID: c1\r\nCSeq: 2 REGISTER\r\n"
         "Authorization: Digest username=\"100\",realm=\"10.0.0.1\",nonce=\"" +
         nonce +
         "\",uri=\"sip:10.0.0.1\",response=\"0123456789abcdef0123456789abcdef\",algorithm=MD5\r\n"
         "Content-Length: 0\r\n\r\n";
}

// The stack remembers the nonces of its own challenges: a captured Authorization is good only
// for the peer it was issued to and only while fresh; afterwards it is challenged again.
TEST_F(DigestTest, ReplayedOrForeignNonceIsChallengedAgain) {
  // The virtual clock lets the test step to the exact edges of the lifetime.
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  SipNonceTable& t = SipNonceTable::Instance();
  const uint32_t phone = 0x0900000A;  // 10.0.0.9 in network order
  // A second peer written in the same byte order.
  const uint32_t other = 0x0A00000A;

  CAString nonce;
  t.Issue(phone, nonce);
  ASSERT_TRUE(IsLowerHex32(nonce.GetBuffer()));
  auto req = Parse(Authorization(nonce.GetBuffer()));
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(req->m_bAuthorization, 1);

  auto noCred =
      Parse("REGISTER sip:10.0.0.1 SIP/2.0\r\nCall-ID: c1\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(noCred, nullptr);
  // A request without Authorization gives kNoCredentials, not kUnknown.
  EXPECT_EQ(t.Check(phone, *noCred), SipNonceTable::Verdict::kNoCredentials);

  EXPECT_EQ(t.Check(phone, *req), SipNonceTable::Verdict::kFresh);
  EXPECT_EQ(t.Check(phone, *req), SipNonceTable::Verdict::kFresh);  // a refresh within the lifetime
  // The same credentials from another address are unknown, because the nonce is tied to the peer
  // it was issued to.
  EXPECT_EQ(t.Check(other, *req), SipNonceTable::Verdict::kUnknown);

  // A well-formed 32-hex nonce this table never issued is unknown, and so is a real nonce cut to
  // 31 characters.
  auto forged = Parse(Authorization("dcd98b7102dd2f0e8b11d0f600bfb0c0"));
  EXPECT_EQ(t.Check(phone, *forged), SipNonceTable::Verdict::kUnknown);
  auto prefix = Parse(Authorization(std::string(nonce.GetBuffer()).substr(0, 31)));
  EXPECT_EQ(t.Check(phone, *prefix), SipNonceTable::Verdict::kUnknown);

  // The nonce is fresh through lifetime minus 1 ms and stale from the lifetime on. It becomes
  // unknown once kStaleMemoryMs more has passed.
  clock.Advance(SipNonceTable::kLifetimeMs - 1);
  EXPECT_EQ(t.Check(phone, *req), SipNonceTable::Verdict::kFresh);
  clock.Advance(1);
  EXPECT_EQ(t.Check(phone, *req), SipNonceTable::Verdict::kStale);
  EXPECT_EQ(t.Check(phone, *req), SipNonceTable::Verdict::kStale);  // the same Authorization replayed
  clock.Advance(SipNonceTable::kStaleMemoryMs);
  EXPECT_EQ(t.Check(phone, *req), SipNonceTable::Verdict::kUnknown);

  // The fresh challenge for a stale nonce says so, in the ordinary challenge's form.
  CAString fresh;
  // A new nonce for the same peer differs from the first.
  t.Issue(phone, fresh);
  EXPECT_NE(fresh, nonce);
  CSipRespEvt stale(401, SIP_EVT_REGISTER);
  // The last argument adds stale=true after algorithm=MD5. Without it, no stale text appears.
  SipAddChallenge(&stale, "10.0.0.1", fresh.GetBuffer(), true);
  CAString text;
  stale.BuildText(text);
  EXPECT_NE(std::string(text.GetBuffer())
                .find(std::string("WWW-Authenticate: Digest realm=\"10.0.0.1\",nonce=\"") +
                      fresh.GetBuffer() + "\",algorithm=MD5,stale=true\r\n"),
            std::string::npos)
      << text.GetBuffer();
  CSipRespEvt plain(401, SIP_EVT_REGISTER);
  SipAddChallenge(&plain, "10.0.0.1", fresh.GetBuffer(), false);
  CAString plainText;
  plain.BuildText(plainText);
  EXPECT_NE(std::string(plainText.GetBuffer())
                .find(std::string("WWW-Authenticate: Digest realm=\"10.0.0.1\",nonce=\"") +
                      fresh.GetBuffer() + "\",algorithm=MD5\r\n"),
            std::string::npos)
      << plainText.GetBuffer();
  EXPECT_EQ(std::string(plainText.GetBuffer()).find("stale"), std::string::npos);
}

// Nothing is kept per nonce: however many challenges go out, to however many peers (a flood from
// the peer's own address among them), a nonce issued earlier stays good for its peer and its time,
// and a new key forgets every nonce.
TEST_F(DigestTest, NoncesSurviveAnyNumberOfChallenges) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  SipNonceTable& t = SipNonceTable::Instance();
  CAString first;
  // Peer 7 gets the first nonce. Of the 10000 issues after it, each one with i divisible by 3 goes
  // to peer 7 again and the rest go to other peers.
  t.Issue(7, first);
  for (uint32_t i = 0; i < 10000; ++i) {
    CAString n;
    t.Issue(i % 3 == 0 ? 7 : 100 + i, n);
  }
  // The early nonce is still fresh for peer 7 and unknown for peer 8.
  EXPECT_EQ(t.CheckNonce(7, first.GetBuffer()), SipNonceTable::Verdict::kFresh);
  EXPECT_EQ(t.CheckNonce(8, first.GetBuffer()), SipNonceTable::Verdict::kUnknown);
  std::string forged = first.GetBuffer();
  // Changing the last character to another hex digit makes the nonce unknown.
  forged[31] = forged[31] == 'a' ? 'b' : 'a';
  EXPECT_EQ(t.CheckNonce(7, forged.c_str()), SipNonceTable::Verdict::kUnknown);
  // The time it names is sealed too: a nonce that names another time is not ours.
  clock.Advance(1000);
  std::string moved = first.GetBuffer();
  // Changing character 11 makes it unknown too, while the untouched nonce stays fresh 1000 ms
  // later.
  moved[11] = moved[11] == '0' ? '1' : '0';
  EXPECT_EQ(t.CheckNonce(7, moved.c_str()), SipNonceTable::Verdict::kUnknown);
  EXPECT_EQ(t.CheckNonce(7, first.GetBuffer()), SipNonceTable::Verdict::kFresh);
  // After Clear the first nonce is unknown even for its own peer.
  t.Clear();
  EXPECT_EQ(t.CheckNonce(7, first.GetBuffer()), SipNonceTable::Verdict::kUnknown);
}

}  // namespace
