/*
 * Tests CSipParser and the free readers around it: URI, name-addr, header parameter, host-port and
 * route list. They are checked against fixed vectors, bounds and number edge cases, header-name
 * tables, bodies chosen by content type, resolution against a fake call directory, a
 * build-then-parse round trip and the torture message files. The ParserTest fixture creates the
 * keyword tables, captures log lines into g_log through the log hook, and installs a lookup that
 * never resolves, so no test reaches a name server. Its Parse helper mirrors the call manager by
 * resolving address headers right after parsing.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "source_root.h"
#include "SipBodies.h"
#include "SipEvt.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipProfile.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "platform/win/debug_output.h"
#include "sip_fake_call.h"

namespace {

// Every line the log hook receives. It is cleared in SetUp and again before checks that look for
// one specific message.
std::vector<std::string> g_log;
int32_t KeepLog(const char* line) {
  g_log.emplace_back(line);
  return 0;
}

// Matches whole lines exactly, so an expected message must include the trailing newline when the
// parser writes one (e.g. "Unknow SIP Evt! ->\n" followed by the first line).
bool Logged(const std::string& line) {
  for (const auto& l : g_log) {
    if (l == line) return true;
  }
  return false;
}

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    g_log.clear();
    SetSipLogHook(&KeepLog);
    // No test ever reaches a name server.
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
  }
  void TearDown() override {
    // Clearing both hooks keeps later suites from writing into g_log or calling a lookup installed
    // here.
    SetSipLogHook(nullptr);
    SetSipNameLookup(nullptr);
  }

  // A received message as the call manager reads it: parsed, then resolved against the directory.
  std::unique_ptr<CSipEvt> Parse(const std::string& text) {
    // Parse hands back an owned message, or null for a dropped one; the unique_ptr frees it.
    std::unique_ptr<CSipEvt> m(parser_.Parse(text.c_str()));
    // Resolution runs only on a parsed message. Checks on tags, display names and the contact port
    // below depend on this step.
    if (m != nullptr) m->ResolveAddressHeaders();
    return m;
  }

  // One parser is reused by every Parse call of a test; ReadLineLimits also drives its cursor
  // directly through SetText and ReadLine.
  CSipParser parser_;
};

// Each header must carry its own CRLF; the CRLF added here is the blank line that ends the header
// section before the body.
std::string Msg(const std::string& first, const std::string& headers, const std::string& body = "") {
  return first + "\r\n" + headers + "\r\n" + body;
}

// A complete, well-formed header set, used when a test varies only the first line.
const char kBasicHeaders[] =
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
    "From: \"Alice\" <sip:100@10.0.0.1>;tag=a1\r\n"
    "To: <sip:200@10.0.0.2>\r\n"
    "Call-ID: c1@10.0.0.1\r\n"
    "CSeq: 5 INVITE\r\n"
    "Contact: <sip:100@10.0.0.1:5062>\r\n";

}  // namespace

// ---- the start-up self-check vectors, as direct tests ----

TEST_F(ParserTest, SelfCheckContactVectors) {
  struct V {
    const char* text;
    uint16_t port;
    const char* uri;
  } vs[] = {{"contact:<sip:201@192.168.1.10:3959>", 3959, "sip:201@192.168.1.10:3959"},
            {"contact:<sip:201@192.168.1.10:4000;transport=udp>", 4000, "sip:201@192.168.1.10:4000"}};
  for (const V& v : vs) {
    CSipEvt m;
    // ParseContact is given the whole line, header name included, with a lowercase name and no
    // blank after the colon.
    ASSERT_EQ(parser_.ParseContact(&m, v.text), 0) << v.text;
    EXPECT_STREQ(m.m_ContactUser.GetBuffer(), "201");
    EXPECT_STREQ(m.m_ContactHost.GetBuffer(), "192.168.1.10");
    // Ports are kept in network byte order: 3959 is stored as htons(3959).
    EXPECT_EQ(m.m_ContactPort, htons(v.port));
    EXPECT_STREQ(m.m_ContactDisplayName.GetBuffer(), "");
    EXPECT_STREQ(m.m_ContactUri.GetBuffer(), v.uri);
    // -1 is the value left when no expires parameter appears.
    EXPECT_EQ(m.m_Expires, -1);
    // transport=udp leaves the TCP flag at 0, and the URI drops the transport parameter (see the
    // second row's expected uri).
    EXPECT_EQ(m.m_ContactIsTcp, 0);
  }
}

TEST_F(ParserTest, SelfCheckUriAndNameAddrVectors) {
  struct V {
    const char* in;
    const char* user;
    const char* host;
    uint16_t port;
    const char* display;
    const char* uri;
    int userParam;  // 0 absent, 1 "phone", 2 no block
  };
  // Rules these rows pin down. An unquoted display name keeps its trailing blank ("Alicia "), and
  // a quoted one loses its quotes. A missing port reads as 5060. A blank after "sip:" stays in the
  // URI while the user comes out empty. For a name-addr, the URI ends at '>', so header parameters
  // such as tag= are not part of it.
  const V vs[] = {
      {"\"Alicia\" <sip:13501234567@192.168.0.20:1234>", "13501234567", "192.168.0.20", 1234, "Alicia",
       "sip:13501234567@192.168.0.20:1234", 0},
      {"Alicia <sip:abcdefgh@example.com:30000>", "abcdefgh", "example.com", 30000, "Alicia ",
       "sip:abcdefgh@example.com:30000", 0},
      {"sip:abcde@example.com:4096", "abcde", "example.com", 4096, "", "sip:abcde@example.com:4096", 0},
      {"\"ABCDEFG\" <sip:1234567890@10.1.1.1:5060>;tag=a1b2c3d4-e5f6.7890-abcd.efgh-ijkl.mnop-qrst.uvwxy",
       "1234567890", "10.1.1.1", 5060, "ABCDEFG", "sip:1234567890@10.1.1.1:5060", 0},
      {"\"abcdef_1234\" <sip:1234@10.1.1.2:5060>;tag=123456-123456789012345", "1234", "10.1.1.2", 5060,
       "abcdef_1234", "sip:1234@10.1.1.2:5060", 0},
      {"\"ABCDEFGH,ABCDE \"<sip:1234567890@gw1-a.b2.example.com;user=phone;tp=x>;tag=123456789-1234567890123-",
       "1234567890", "gw1-a.b2.example.com", 5060, "ABCDEFGH,ABCDE ",
       "sip:1234567890@gw1-a.b2.example.com;user=phone;tp=x", 1},
      {"\"A\"<sip:1234567890@10.1.1.3;user=phone>;tag=a123;origin=10.9.9.9", "1234567890", "10.1.1.3", 5060, "A",
       "sip:1234567890@10.1.1.3;user=phone", 1},
      {"\"Hello World Abc\"<sip:1234567890@10.1.1.4;user=phone>;tag=b456", "1234567890", "10.1.1.4", 5060,
       "Hello World Abc", "sip:1234567890@10.1.1.4;user=phone", 1},
      {"123 <sip:123@10.1.1.5;transport=udp>;tag=0123456789abcde;epid=ABCD1234", "123", "10.1.1.5", 5060, "123 ",
       "sip:123@10.1.1.5;transport=udp", 0},
      {"Alicia <sip:bob@example.com>", "bob", "example.com", 5060, "Alicia ", "sip:bob@example.com", 0},
      {"<sip:carl@example.com>", "carl", "example.com", 5060, "", "sip:carl@example.com", 0},
      {"sip:bob@example.com", "bob", "example.com", 5060, "", "sip:bob@example.com", 0},
      {" <sip:bob@a.b.example.com>;tag=abcd_1234567890-1", "bob", "a.b.example.com", 5060, "",
       "sip:bob@a.b.example.com", 0},
      {"\"Abc+#-12345678\"<sip:1.2.3.4@10.1.1.6>", "1.2.3.4", "10.1.1.6", 5060, "Abc+#-12345678",
       "sip:1.2.3.4@10.1.1.6", 0},
      {"sip:10.1.1.7@10.1.1.8", "10.1.1.7", "10.1.1.8", 5060, "", "sip:10.1.1.7@10.1.1.8", 0},
      {"sip: abcdef.gh@Example.Com", "abcdef.gh", "Example.Com", 5060, "", "sip: abcdef.gh@Example.Com", 0},
      {"Abcdef* gh <sip:abcdef.gh@Example.Com>;tag=12345-ABC-D", "abcdef.gh", "Example.Com", 5060, "Abcdef* gh ",
       "sip:abcdef.gh@Example.Com", 0},
      {"Abcdef gh<sip:abcdef.gh@Example.Com>", "abcdef.gh", "Example.Com", 5060, "Abcdef gh",
       "sip:abcdef.gh@Example.Com", 0},
      {"\"Abcd\"<sip:%1abc#def@Example.Com>;tag=1234", "%1abc#def", "Example.Com", 5060, "Abcd",
       "sip:%1abc#def@Example.Com", 0},
      {"\"A. B. Abcd\" <sip:abc@abcd-abcdefghi.com>;tag=a12b", "abc", "abcd-abcdefghi.com", 5060, "A. B. Abcd",
       "sip:abc@abcd-abcdefghi.com", 0},
      {"\"Abcdef\" <sip:@10.1.1.9>", "", "10.1.1.9", 5060, "Abcdef", "sip:@10.1.1.9", 0},
      {"sip: 10.1.1.10:3456", "", "10.1.1.10", 3456, "", "sip: 10.1.1.10:3456", 0},
      {"<sip: 10.1.1.10:3456>", "", "10.1.1.10", 3456, "", "sip: 10.1.1.10:3456", 2},
      {" <sip:User_ABC123@10.1.1.11>;tag=12345", "User_ABC123", "10.1.1.11", 5060, "", "sip:User_ABC123@10.1.1.11", 0},
      {"<sip: 10.1.1.12>", "", "10.1.1.12", 5060, "", "sip: 10.1.1.12", 0},
      {"<sip: abcd>", "", "abcd", 5060, "", "sip: abcd", 0},
      {"\"abc12\" <sip:ABC12>;tag=01234567-89ab-cdef-0123-456789abcdef", "", "ABC12", 5060, "abc12", "sip:ABC12", 0},
  };
  char user[256] = "stale", host[256], display[256] = "stale", uri[256], value[256];
  for (const V& v : vs) {
    uint16_t port = 0;
    // The same raw text is passed whether it is a bare URI or a name-addr; the port comes back in
    // network order, 5060 when none is written.
    ASSERT_EQ(SipParseUri(v.in, user, sizeof user, host, sizeof host, &port), 0) << v.in;
    EXPECT_STREQ(user, v.user) << v.in;
    EXPECT_STREQ(host, v.host) << v.in;
    EXPECT_EQ(port, htons(v.port)) << v.in;
    ASSERT_EQ(SipParseNameAddr(v.in, display, sizeof display, uri, sizeof uri), 0) << v.in;
    EXPECT_STREQ(display, v.display) << v.in;
    EXPECT_STREQ(uri, v.uri) << v.in;
    // Rows marked 2 skip the user= check entirely; the other rows require -1 when no user= exists,
    // or "phone" when it does.
    if (v.userParam == 0) {
      EXPECT_EQ(SipGetUserParam(v.in, value), -1) << v.in;
    }
    if (v.userParam == 1) {
      EXPECT_EQ(SipGetUserParam(v.in, value), 0) << v.in;
      EXPECT_STREQ(value, "phone");
    }
  }
}

TEST_F(ParserTest, SelfCheckRecordRouteAndFromTagVectors) {
  struct V {
    // With afterColon true, the text carries the header name and reading starts after the first
    // ':'; with false, the text is the value itself.
    bool afterColon;
    const char* text;
    const char* host;
    uint16_t port;
  } vs[] = {{false, "<sip:10.2.2.1;lr=on;ftag=1234567890-123456>", "10.2.2.1", 5060},
            {true, "Record-Route: <sip:13512345678@10.2.2.2:1234>", "10.2.2.2", 1234},
            {true, "Record-Route: sip:13512345678@10.2.2.2:1234", "10.2.2.2", 1234},
            {true, "Record-Route: <sip: 10.2.2.2:1234>", "10.2.2.2", 1234},
            {true, "Record-Route: sip: 10.2.2.2:3456", "10.2.2.2", 3456}};
  for (const V& v : vs) {
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_EQ(SipHostPortOf(v.text, &addr, &port, v.afterColon), 0) << v.text;
    // These hosts are literals, so addr equals inet_addr of the same text and no lookup is
    // involved.
    EXPECT_EQ(addr, inet_addr(v.host)) << v.text;
    EXPECT_EQ(port, htons(v.port)) << v.text;
  }
  // The odd seeds 7 and 9 show that a failed read writes neither output.
  uint32_t addr = 7;
  uint16_t port = 9;
  EXPECT_EQ(SipHostPortOf(vs[0].text, &addr, &port, true), -1);  // the first ':' is the one of "sip:"
  EXPECT_EQ(addr, 7u);
  EXPECT_EQ(port, 9);

  const std::string head = "From: <sip:1234567890@10.3.3.3;user=phone>;tag=";
  struct T {
    std::string text;
    const char* tag;
  } ts[] = {{head + "a123", "a123"},
            {"From: <sip:abc-def@10.3.3.4>;tag=123_1234567890", "123_1234567890"},
            {head + "abc  ", "abc"},
            {head + "abcde  ;;word!  ", "abcde"},
            {"From: <sip:1@10.3.3.3>", ""}};
  for (const T& t : ts) {
    char value[256] = "stale";
    // The tag ends at the first blank or ';': "abc  " gives "abc" and "abcde  ;;word!  " gives
    // "abcde". A header with no tag= still returns 0, with value emptied from "stale".
    EXPECT_EQ(SipGetParamValue(t.text.c_str(), "tag=", value), 0);
    EXPECT_STREQ(value, t.tag) << t.text;
  }
}

TEST_F(ParserTest, SelfCheckRouteListVectors) {
  SipStrList list;
  CAString value;
  value = "<sip:alice@example.com;maddr=gw1.example.net>,<sip:alice@192.168.100.101>";
  // Parts are split at commas and each loses its leading blanks, so the three-route value yields
  // three clean entries.
  list.SipParseRouteList(value);
  ASSERT_EQ(list.Size(), 2u);
  SipStrList::Iterator it = list.Begin();
  EXPECT_STREQ((*it).GetBuffer(), "<sip:alice@example.com;maddr=gw1.example.net>");
  it++;
  EXPECT_STREQ((*it).GetBuffer(), "<sip:alice@192.168.100.101>");
  list.Clear();
  value = "  <sip:proxy01.example.com;lr>,  <sip:p1.e2.example.com;lr>, <sip:example.com>";
  list.SipParseRouteList(value);
  ASSERT_EQ(list.Size(), 3u);
  it = list.Begin();
  EXPECT_STREQ((*it).GetBuffer(), "<sip:proxy01.example.com;lr>");
  it++;
  EXPECT_STREQ((*it).GetBuffer(), "<sip:p1.e2.example.com;lr>");
  it++;
  EXPECT_STREQ((*it).GetBuffer(), "<sip:example.com>");

  SipStrList one;
  value = "  <sip:a;lr>";
  EXPECT_EQ(one.SipParseRouteList(value), 0);
  EXPECT_STREQ(one.Front().GetBuffer(), "  <sip:a;lr>");  // no comma: stored as it stands
  SipStrList trailing;
  value = "<sip:a>,  ";
  // A trailing part that is only blanks fails the call with -1, yet the part before it stays in
  // the list, leaving Size at 1.
  EXPECT_EQ(trailing.SipParseRouteList(value), -1);
  EXPECT_EQ(trailing.Size(), 1u);
  value = "   ";
  // An all-blank value also fails and appends nothing; the size stays 1 from the previous call on
  // the same list.
  EXPECT_EQ(trailing.SipParseRouteList(value), -1);
  EXPECT_EQ(trailing.Size(), 1u);
}

// ---- reader edge cases ----

TEST_F(ParserTest, UriReaderBoundsAndPorts) {
  char user[256], host[256];
  uint16_t port = 1;
  struct V {
    std::string in;
    int result;
    uint16_t port;
  } vs[] = {
      {"<sip:u@h:70000>", -1, 0},                       // beyond 65535: unreadable, not 4464
      {"<sip:u@h:0>", -1, 0},
      {"<sip:u@h:4294967296>", -1, 0},
      {"<sip:u@h:65535>", 0, 65535},
      {"sip:u@h:5061;transport=udp", 0, 5061},
      {"sip:u@h:", 0, 5060},
      // The port is the leading number: blanks and a sign before it, anything after it.
      {"sip:u@h:+5062", 0, 5062},
      {"<sip:u@h:\t5065>", 0, 5065},
      {"<sip:u@h:5064abc>", 0, 5064},
      {"<sip:u@h:-5060>", -1, 0},
      {"<sip:u@h:+>", -1, 0},
      {"<sip:u@h:65536>", -1, 0},
      {"<sip:" + std::string(300, 'u') + "@h>", -1, 0},  // a part that does not fit its buffer
      {"<sip:u@" + std::string(300, 'h') + ">", -1, 0},
      {"tel:+123", -1, 0},
      {"sip:", -1, 0},
  };
  for (const V& v : vs) {
    // The port is reset to 1 for each row, so a failing read that wrote the port would be caught.
    port = 1;
    EXPECT_EQ(SipParseUri(v.in.c_str(), user, sizeof user, host, sizeof host, &port), v.result) << v.in;
    if (v.result == 0) {
      EXPECT_EQ(port, htons(v.port)) << v.in;
    } else {
      EXPECT_EQ(port, 1) << "nothing written on failure: " << v.in;
    }
  }
  char display[256], addr[256];
  // A 300-character quoted display name cannot fit in 256 bytes, so the whole read fails rather
  // than truncating.
  EXPECT_EQ(SipParseNameAddr(("\"" + std::string(300, 'd') + "\" <sip:a@b>").c_str(), display, sizeof display,
                             addr, sizeof addr),
            -1);
  // These fail in turn on an unterminated quote, a quoted name followed by a bare URI, and a '<'
  // with no closing '>'.
  EXPECT_EQ(SipParseNameAddr("\"open <sip:a@b>", display, sizeof display, addr, sizeof addr), -1);
  EXPECT_EQ(SipParseNameAddr("\"x\" sip:a@b", display, sizeof display, addr, sizeof addr), -1);
  EXPECT_EQ(SipParseNameAddr("<sip:a@b", display, sizeof display, addr, sizeof addr), -1);
  // After the missing-'>' failure, addr is left as an empty string, not partial text.
  EXPECT_STREQ(addr, "");
  EXPECT_EQ(SipParseNameAddr("   ", display, sizeof display, addr, sizeof addr), -1);
  // The readers write only what fits the buffers they are given, and fail otherwise.
  struct Small {
    const char* in;
    size_t userSize, hostSize, displaySize, addrSize;
    int uri, nameAddr;
  } smalls[] = {
      {"\"Al\" <sip:al@h.io>", 3, 5, 3, 12, 0, 0},
      {"\"Al\" <sip:al@h.io>", 2, 5, 3, 12, -1, 0},   // user "al" needs 3
      {"\"Al\" <sip:al@h.io>", 3, 4, 2, 12, -1, -1},  // host "h.io" needs 5, display "Al" 3
      {"\"Al\" <sip:al@h.io>", 3, 5, 3, 11, 0, -1},   // addr-spec "sip:al@h.io" needs 12
      {"Al <sip:al@h.io>", 3, 5, 4, 12, 0, 0},
      {"Al <sip:al@h.io>", 3, 5, 3, 12, 0, -1},  // display "Al " needs 4
      {"sip:al@h.io", 3, 5, 1, 12, 0, 0},
      {"sip:al@h.io", 3, 5, 1, 11, 0, -1},
  };
  for (const Small& c : smalls) {
    SCOPED_TRACE(c.in);
    // Each buffer is exactly the size given, counting the terminating NUL, so "al" fits in 3 bytes
    // but not in 2.
    std::vector<char> u(c.userSize), h(c.hostSize), d(c.displaySize), a(c.addrSize);
    uint16_t p = 0;
    EXPECT_EQ(SipParseUri(c.in, u.data(), u.size(), h.data(), h.size(), &p), c.uri);
    EXPECT_EQ(SipParseNameAddr(c.in, d.data(), d.size(), a.data(), a.size()), c.nameAddr);
  }
  char value[256] = "x";
  EXPECT_EQ(SipGetUserParam("<sip:a@b;user=ip", value), -1);  // the text ended the value
  // Even when -1 is returned because the text ended, the value read so far ("ip") is written.
  EXPECT_STREQ(value, "ip");
  // A 300-character tag does not fit value's 256 bytes; the reader still returns 0 but leaves
  // value empty.
  EXPECT_EQ(SipGetParamValue(("tag=" + std::string(300, 't')).c_str(), "tag=", value), 0);
  EXPECT_STREQ(value, "");
}

TEST_F(ParserTest, HeaderParameterRule) {
  // Only parameters after the address count. A tag= inside the URI's brackets or inside a quoted
  // display name is ignored, and ftag does not match tag. Names match in any case, with blanks
  // allowed around '='. A value ends at a blank, ';' or ','. A backslash-escaped quote does not
  // close the display name, so the "<x>" inside it is not taken as the address.
  struct V {
    const char* value;
    const char* tag;
  } vs[] = {
      {" <sip:a@h>;tag=abc;x=y", "abc"},
      {" <sip:a@h;ftag=zz;tag=uri>;tag=hdr", "hdr"},
      {" \"tag=no;tag=x\" <sip:a@h>", ""},
      {" <sip:a@h>;ftag=f", ""},
      {" sip:a@h;tag=bare", "bare"},
      {" <sip:a@h> ; TAG = spaced ,next", "spaced"},
      {" <sip:a@h>;tag=abc def", "abc"},
      {" \"q\\\"<x>\" <sip:a@h>;tag=esc", "esc"},
  };
  for (const V& v : vs) {
    CAString tag;
    // The tag comes back through the CAString argument; when nothing matches it stays empty.
    SipGetHeaderParam(v.value, "tag", tag);
    EXPECT_STREQ(tag.GetBuffer(), v.tag) << v.value;
  }
}

TEST_F(ParserTest, ReadLineLimits) {
  // The buffer holds kMaxLine + 1 bytes; the rows below show a 399-character line fitting and a
  // 400-character one being refused.
  char line[CSipParser::kMaxLine + 1];
  const std::string ok(399, 'a');
  const std::string text = ok + "\r\nnext";  // the parser reads the caller's text in place
  // SetText binds the text and reads its first line into line in the same call.
  ASSERT_EQ(parser_.SetText(text.c_str(), line), 0);
  EXPECT_EQ(std::string(line), ok);
  ASSERT_EQ(parser_.ReadLine(line), 0);
  EXPECT_STREQ(line, "next");
  // -1 signals that the text has no more lines.
  EXPECT_EQ(parser_.ReadLine(line), -1);
  const std::string tooLong = std::string(400, 'a') + "\r\nnext";
  // A first line that is too long fails the bind and leaves the cursor null.
  EXPECT_EQ(parser_.SetText(tooLong.c_str(), line), -1);
  EXPECT_EQ(parser_.GetCursor(), nullptr);

  // CR LF CR LF: the empty line is read as such; bare LF swallows it.
  ASSERT_EQ(parser_.SetText("A\r\n\r\nbody", line), 0);
  ASSERT_EQ(parser_.ReadLine(line), 0);
  EXPECT_STREQ(line, "");
  ASSERT_EQ(parser_.ReadLine(line), 0);
  EXPECT_STREQ(line, "body");
  // With bare LF the blank line is skipped, so the next read returns "body" directly.
  ASSERT_EQ(parser_.SetText("A\n\nbody", line), 0);
  ASSERT_EQ(parser_.ReadLine(line), 0);
  EXPECT_STREQ(line, "body");
}

TEST_F(ParserTest, FirstLines) {
  // Status codes must be exactly three digits from 100 to 699, and the rest of the line is free
  // text. Requests need an uppercase known method at the start: "INVITEX" still reads as INVITE
  // (5000), "invite" is dropped, and so are PRACK and REFER.
  struct V {
    const char* first;
    int32_t code;  // 0: no message
  } vs[] = {
      {"SIP/2.0 200 OK", 200},
      {"SIP/2.0 180", 180},
      {"SIP/2.0  486 Busy", 486},
      {"SIP/2.0 699 x", 699},
      {"SIP/2.0 4294967496 OK", 0},  // would wrap to 200 with a 64-bit reader
      {"SIP/2.0 4294967301 better not break the receiver", 0},
      {"SIP/2.0 2000 OK", 0},
      {"SIP/2.0 099 x", 0},
      {"SIP/2.0 700 x", 0},
      {"SIP/2.0 20 OK", 0},
      {"SIP/2.0 20x OK", 0},
      {"SIP/2.0", 0},
      {"INVITE sip:a@b SIP/2.0", 5000},
      {"INVITEX sip:a@b SIP/2.0", 5000},
      {"invite sip:a@b SIP/2.0", 0},
      {"NOTIFY sip:a@b SIP/2.0", 5008},
      {"PRACK sip:a@b SIP/2.0", 0},
      {"REFER sip:a@b SIP/2.0", 0},
      {"SUBSCRIBE sip:a@b SIP/2.0", 5007},
      {"", 0},
  };
  for (const V& v : vs) {
    g_log.clear();
    auto m = Parse(Msg(v.first, kBasicHeaders));
    if (v.code == 0) {
      EXPECT_EQ(m, nullptr) << v.first;
      // Each dropped first line is logged with the line itself between newlines.
      EXPECT_TRUE(Logged(std::string("Unknow SIP Evt! ->\n") + v.first + "\n")) << v.first;
    } else {
      ASSERT_NE(m, nullptr) << v.first;
      EXPECT_EQ(m->m_EvtCode, v.code) << v.first;
    }
  }
}

TEST_F(ParserTest, RequestLinesAndHeaderTable) {
  // The header names here mix compact forms (f, i, v, m, l, s), a blank before the colon ("T :")
  // and unknown names, to exercise the name table on a real message.
  auto m = Parse(Msg("INVITE  sip:200@10.0.0.2 SIP/2.0",
                     "T : <sip:200@10.0.0.2>\r\n"
                     "f: \"A\" <sip:100@10.0.0.1>;tag=x1\r\n"
                     "FromLoopbackMaster: No\r\n"
                     "i: cid-1\r\n"
                     "v: SIP/2.0/UDP 10.0.0.1, SIP/2.0/UDP 10.0.0.3\r\n"
                     "Via:    \r\n"
                     "m: <sip:100@10.0.0.1:5070;transport=TCP>;expires=60\r\n"
                     "l: 0\r\n"
                     "s: Hello\r\n"
                     "SendingComplete: Yes\r\n"
                     "SessionID: S9\r\n"
                     "KELDCallType: 3\r\n"
                     "Allow: INVITE, ACK,OPTIONS, BYE\r\n"
                     "Allow-Events: NOTIFY\r\n"
                     "Record-Route: <sip:10.0.0.8;lr>, <sip:10.0.0.9;lr>\r\n"
                     "UserSpecific:   U2\r\n"
                     "User-Agent: phone 1\r\n"
                     "CSeq: 4294967297 INVITE\r\n"
                     "Expires: 99999999999\r\n"
                     "To-Be: not-to\r\n"
                     "INVITE: not the request line\r\n"
                     "o: message-summary\r\n"
                     "Max-Forwards: 69\r\n"));
  ASSERT_NE(m, nullptr);
  // The cast checks that the parser built the INVITE subclass, which carries Subject, SessionID
  // and the other INVITE-only fields.
  auto* inv = dynamic_cast<CSipInviteEvt*>(m.get());
  ASSERT_NE(inv, nullptr);
  EXPECT_STREQ(m->m_RequestUri.GetBuffer(), "sip:200@10.0.0.2");
  EXPECT_STREQ(m->m_ToUri.GetBuffer(), "sip:200@10.0.0.2");
  EXPECT_STREQ(m->m_FromUser.GetBuffer(), "100");
  EXPECT_STREQ(m->m_FromTag.GetBuffer(), "x1");
  EXPECT_STREQ(m->m_FromDisplayName.GetBuffer(), "A");
  // "FromLoopbackMaster: No" reads as 0.
  EXPECT_EQ(m->m_LoopbackMaster, 0);
  EXPECT_STREQ(m->m_CallId.GetBuffer(), "cid-1");
  ASSERT_EQ(m->m_ViaList.Size(), 1u);
  // The Via value is stored whole as one entry, even with two comma-separated hops, and the blank
  // "Via:" line adds no entry.
  EXPECT_STREQ(m->m_ViaList.Front().GetBuffer(), "SIP/2.0/UDP 10.0.0.1, SIP/2.0/UDP 10.0.0.3");
  EXPECT_EQ(m->m_ContactPort, htons(5070));
  // transport=TCP in the compact Contact sets the TCP flag, unlike transport=udp in the Contact
  // vectors.
  EXPECT_EQ(m->m_ContactIsTcp, 1);
  EXPECT_EQ(m->m_Expires, 60);  // the Contact's expires= came after the Expires header's value
  EXPECT_STREQ(inv->m_Subject.GetBuffer(), "Hello");
  EXPECT_EQ(inv->m_SendingComplete, 1);
  EXPECT_STREQ(inv->m_SessionID.GetBuffer(), "S9");
  EXPECT_STREQ(inv->m_KELDCallType.GetBuffer(), "3");
  // m_AllowBits is a bit set; this is the value expected from the Allow and Allow-Events lines
  // above.
  EXPECT_EQ(m->m_AllowBits, 1u | 2u | 4u | 8u | 128u);
  EXPECT_EQ(m->m_RecordRoute.Size(), 2u);
  EXPECT_STREQ(m->m_UserSpecific.GetBuffer(), "U2");
  EXPECT_STREQ(m->m_UserAgent.GetBuffer(), "phone 1");
  EXPECT_EQ(m->m_CSeq, 0xFFFFFFFFu);  // saturated
  ASSERT_NE(m->GetExtraHeaders(), nullptr);
  // Names match whole: a longer name that begins with a known one is a header of its own, and
  // no line after the first is a request line.
  EXPECT_STREQ(m->GetExtraHeaders()->FindValue("To-Be"), "not-to");
  EXPECT_STREQ(m->GetExtraHeaders()->FindValue("INVITE"), "not the request line");
  EXPECT_STREQ(m->m_RequestUri.GetBuffer(), "sip:200@10.0.0.2");
  // In an INVITE, the compact name "o" is not consumed as a field and is kept among the extra
  // headers with its value.
  EXPECT_STREQ(m->GetExtraHeaders()->FindValue("o"), "message-summary");
  EXPECT_STREQ(m->GetExtraHeaders()->FindValue("Max-Forwards"), "69");

  // A request line holding only the method still yields a message; the missing URI is logged and
  // m_RequestUri stays empty.
  auto nothing = Parse(Msg("INVITE", "CSeq: 1 INVITE\r\n"));
  ASSERT_NE(nothing, nullptr);
  EXPECT_TRUE(Logged("Parse URI err1!"));
  EXPECT_TRUE(nothing->m_RequestUri.IsEmpty());

  auto sub = Parse(Msg("SUBSCRIBE  sip:a@b SIP/2.0", "Event: message-summary\r\nExpires: 3600\r\n"));
  auto* s = dynamic_cast<CSipSubScribeEvt*>(sub.get());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->m_SubUri.IsEmpty());  // two blanks after the method name
  EXPECT_STREQ(s->m_Event.GetBuffer(), "message-summary");
  EXPECT_EQ(s->m_Expires, 3600);
  auto sub2 = Parse(Msg("SUBSCRIBE sip:a@b SIP/2.0", ""));
  // With a single blank after the method, the subscription URI is read.
  EXPECT_STREQ(dynamic_cast<CSipSubScribeEvt*>(sub2.get())->m_SubUri.GetBuffer(), "sip:a@b");
}

// An Expires that is no number of seconds (negative, unreadable, empty) is marked, in the header
// and in a Contact's expires parameter, of a REGISTER and of a SUBSCRIBE alike.
TEST_F(ParserTest, ExpiresThatIsNoNumberOfSecondsIsMarked) {
  // m_bBadExpires marks a value that is not a plain number of seconds, while m_Expires still holds
  // what was read. "+5" reads as 5 but is marked, "6O" reads its leading 6, and "abc" or an empty
  // value read as 0. With comma-separated contacts, the first one's expires=30 is used.
  const struct {
    const char* method;
    const char* header;
    int32_t expires;
    uint8_t bad;
  } rows[] = {
      {"REGISTER", "Expires: 3600\r\n", 3600, 0},
      {"REGISTER", "Expires:  60 \r\n", 60, 0},
      {"REGISTER", "Expires: -5\r\n", -5, 1},
      {"REGISTER", "Expires: +5\r\n", 5, 1},
      {"REGISTER", "Expires: abc\r\n", 0, 1},
      {"REGISTER", "Expires: 6O\r\n", 6, 1},
      {"REGISTER", "Expires:\r\n", 0, 1},
      {"REGISTER", "Contact: <sip:a@10.0.0.1>;expires=-1\r\n", -1, 1},
      {"REGISTER", "Contact: <sip:a@10.0.0.1>;expires=30, <sip:b@10.0.0.2>\r\n", 30, 0},
      {"SUBSCRIBE", "Event: message-summary\r\nExpires: -5\r\n", -5, 1},
      {"SUBSCRIBE", "Event: message-summary\r\nExpires: 600\r\n", 600, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.header);
    auto m = Parse(Msg(std::string(r.method) + " sip:10.0.0.2 SIP/2.0",
                       std::string("Call-ID: x\r\nCSeq: 1 ") + r.method + "\r\n" + r.header));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_Expires, r.expires);
    EXPECT_EQ(m->m_bBadExpires, r.bad);
  }
}

// Names match whole and in any case, compact one-letter forms map to their full headers, and
// everything else is kOther.
TEST(SipHeaderIds, NamesMatchWholeInAnyCase) {
  using H = SipHeaderId;
  const struct {
    const char* name;
    H id;
  } cases[] = {
      {"to", H::kTo},
      {"FROM", H::kFrom},
      {"call-id", H::kCallId},
      {"cseq", H::kCSeq},
      {"VIA", H::kVia},
      {"contact", H::kContact},
      {"content-TYPE", H::kContentType},
      {"Content-length", H::kContentLength},
      {"allow", H::kAllow},
      {"allow-events", H::kAllowEvents},
      {"record-route", H::kRecordRoute},
      {"user-agent", H::kUserAgent},
      {"userspecific", H::kUserSpecific},
      {"fromloopbackmaster", H::kFromLoopbackMaster},
      {"AUTHORIZATION", H::kAuthorization},
      {"proxy-authorization", H::kProxyAuthorization},
      {"www-authenticate", H::kWwwAuthenticate},
      {"proxy-authenticate", H::kProxyAuthenticate},
      {"expires", H::kExpires},
      {"subject", H::kSubject},
      {"sendingcomplete", H::kSendingComplete},
      {"sessionid", H::kSessionId},
      {"keldcalltype", H::kKeldCallType},
      {"EVENT", H::kEvent},
      {"subscription-state", H::kSubscriptionState},
      // Compact forms, in either case.
      {"T", H::kTo},
      {"f", H::kFrom},
      {"I", H::kCallId},
      {"v", H::kVia},
      {"M", H::kContact},
      {"c", H::kContentType},
      {"L", H::kContentLength},
      {"s", H::kSubject},
      {"O", H::kEvent},
      // Anything else: other letters, prefixes and extensions of known names, same length and
      // first letter as a known name, characters that fold to letters only by a bit.
      {"x", H::kOther},
      {"k", H::kOther},
      {"Tox", H::kOther},
      {"Fro", H::kOther},
      {"Froms", H::kOther},
      {"Call-IDs", H::kOther},
      {"Contacz", H::kOther},
      {"Call_ID", H::kOther},
      {"Max-Forwards", H::kOther},
      {"Proxy-Authorizations", H::kOther},
      {"@o", H::kOther},
      {"[", H::kOther},
      {"T\xd0", H::kOther},
  };
  for (const auto& c : cases) {
    // The length is passed explicitly, so the name need not end in a NUL where the length ends.
    EXPECT_EQ(SipHeaderIdOf(c.name, std::strlen(c.name)), c.id) << c.name;
  }
  // A zero length is no name, even though the text begins with "To".
  EXPECT_EQ(SipHeaderIdOf("To", 0), H::kOther);
  // The name of a line: blanks before the colon left out; no colon, no name.
  const SipHeaderName blanks("Call-ID \t: x");
  EXPECT_EQ(blanks.id, H::kCallId);
  EXPECT_STREQ(blanks.Value(true), "x");
  const SipHeaderName none("Call-ID x");
  EXPECT_EQ(none.id, H::kOther);
  // With no colon, the line has no value at all, so Value returns nullptr.
  EXPECT_EQ(none.Value(false), nullptr);
}

TEST_F(ParserTest, ResponsesAndCSeqMethods) {
  // The CSeq number saturates at 0xFFFFFFFF on overflow and for a negative number, and an empty
  // value gives 0. GetMethodCode returns -1 for an unknown or missing method; for known ones it
  // gives the same codes m_EvtCode uses for requests, e.g. 5000 for INVITE.
  struct V {
    const char* cseq;
    uint32_t number;
    int method;
  } vs[] = {{"CSeq: 8 BYE", 8, 5003},           {"CSeq: 1 FOO", 1, -1},
            {"CSeq: 12", 12, -1},               {"CSeq: 36893488147419103232 OPTIONS", 0xFFFFFFFFu, 5002},
            {"CSeq: -1 INVITE", 0xFFFFFFFFu, 5000}, {"CSeq:", 0, -1}};
  for (const V& v : vs) {
    auto m = Parse(Msg("SIP/2.0 200 OK", std::string(v.cseq) + "\r\n"));
    auto* r = dynamic_cast<CSipRespEvt*>(m.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_CSeq, v.number) << v.cseq;
    EXPECT_EQ(r->GetMethodCode(), v.method) << v.cseq;
  }
}

TEST_F(ParserTest, DigestParameters) {
  // RFC 2617's own challenge: the qop list before the nonce keeps both.
  auto m = Parse(Msg("SIP/2.0 401 Unauthorized",
                     "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->m_bWwwAuthenticate, 1);
  EXPECT_STREQ(m->m_Realm.GetBuffer(), "testrealm@host.com");
  EXPECT_STREQ(m->m_Nonce.GetBuffer(), "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  EXPECT_STREQ(m->m_Opaque.GetBuffer(), "5ccc069c403ebaf9f0171e9517f40e41");
  // From qop="auth,auth-int" only the first token, auth, is kept.
  EXPECT_STREQ(m->m_Qop.GetBuffer(), "auth");

  auto c = Parse(Msg("REGISTER sip:pbx SIP/2.0",
                     "Authorization: Digest username=\"100\",realm=\"pbx\",nonce=\"n,1\",uri=\"sip:pbx\","
                     "response=\"r\",qop=auth,nc=00000001,cnonce=\"c\",algorithm=MD5,stale=FALSE\r\n"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->m_bAuthorization, 1);
  EXPECT_STREQ(c->m_Username.GetBuffer(), "100");
  // A comma inside a quoted value does not split parameters, so nonce "n,1" is kept whole.
  EXPECT_STREQ(c->m_Nonce.GetBuffer(), "n,1");
  EXPECT_STREQ(c->m_DigestUri.GetBuffer(), "sip:pbx");
  EXPECT_STREQ(c->m_Qop.GetBuffer(), "auth");
  EXPECT_STREQ(c->m_NC.GetBuffer(), "00000001");
  EXPECT_STREQ(c->m_CNonce.GetBuffer(), "c");

  auto p = Parse(Msg("SIP/2.0 407 Proxy Authentication Required",
                     "Proxy-Authenticate: Digest realm=\"r\",nonce=\"unterminated\r\n"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_bProxyAuthenticate, 1);
  // An unterminated quoted value leaves that parameter empty, while realm, read before it, is
  // kept.
  EXPECT_STREQ(p->m_Realm.GetBuffer(), "r");
  EXPECT_TRUE(p->m_Nonce.IsEmpty());

  g_log.clear();
  auto e = Parse(Msg("SIP/2.0 401 Unauthorized", "WWW-Authenticate: Digest\r\n"));
  // A Digest header with no parameters at all is logged as a parse error.
  EXPECT_TRUE(Logged("Parse Err! in Digest!\n"));
}

TEST_F(ParserTest, FromToAndTagsFromTheAddrSpec) {
  auto m = Parse(Msg("INVITE sip:200@10.0.0.2 SIP/2.0",
                     "From: \"sip:100@10.0.0.5\" <sip:attacker@10.9.9.9;user=phone>;tag=t1;x=y\r\n"
                     "To: \"Bob sip:\" <sip:200@10.0.0.2>\r\n"));
  ASSERT_NE(m, nullptr);
  // User, host, URI and user param all come from the addr-spec inside the angle brackets. A quoted
  // display name that looks like a URI is kept only as display text.
  EXPECT_STREQ(m->m_FromUser.GetBuffer(), "attacker");
  EXPECT_STREQ(m->m_FromHost.GetBuffer(), "10.9.9.9");
  EXPECT_STREQ(m->m_FromUri.GetBuffer(), "sip:attacker@10.9.9.9;user=phone");
  EXPECT_STREQ(m->m_FromUriParam.GetBuffer(), "phone");
  EXPECT_STREQ(m->m_FromDisplayName.GetBuffer(), "sip:100@10.0.0.5");
  EXPECT_STREQ(m->m_FromTag.GetBuffer(), "t1");
  EXPECT_STREQ(m->m_ToUser.GetBuffer(), "200");
  EXPECT_STREQ(m->m_ToDisplayName.GetBuffer(), "Bob sip:");

  g_log.clear();
  auto bad = Parse(Msg("INVITE sip:200@10.0.0.2 SIP/2.0", "From: <sips:a@b>\r\nTo: \"open <sip:a@b>\r\n"));
  ASSERT_NE(bad, nullptr);
  // A sips: URI in From and an unterminated quote in To each fail that header; each failure logs
  // two lines, one from the reader and one from the parser.
  EXPECT_TRUE(Logged("Parse error in FromHf1\n"));
  EXPECT_TRUE(Logged("Err Parse From Hf!\n"));
  EXPECT_TRUE(Logged("Parse error in ToHf2\n"));
  EXPECT_TRUE(Logged("Err Parse To Hf!\n"));
}

TEST_F(ParserTest, BodiesByContentType) {
  const std::string sdp = "v=0\r\nc=IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";
  // The header name and the content type are matched in any case, so "content-type:
  // Application/SDP" still yields an SDP body.
  auto inv = Parse(Msg("INVITE sip:a@b SIP/2.0", "content-type: Application/SDP\r\n", sdp));
  ASSERT_NE(inv, nullptr);
  ASSERT_NE(inv->GetSdp(), nullptr);
  // The m= line lists payload types 0 and 101, giving two codecs.
  EXPECT_EQ(inv->GetSdp()->Codecs().size(), 2u);
  EXPECT_EQ(inv->GetSdp()->GetCodecPayloadType(500), 101);
  EXPECT_EQ(inv->GetSdp()->m_RtpPort, htons(4000));

  auto info = Parse(Msg("INFO sip:a@b SIP/2.0", "Content-Type: application/sdp\r\n", sdp));
  ASSERT_NE(info, nullptr);
  // An INFO carrying an SDP body gets no body object at all.
  EXPECT_EQ(info->GetBody(), nullptr);
  auto dtmf = Parse(Msg("INFO sip:a@b SIP/2.0", "c: application/dtmf-relay\r\n", "Signal=11\r\nDuration=160\r\n"));
  auto* i = dynamic_cast<CSipInfoEvt*>(dtmf.get());
  ASSERT_NE(i, nullptr);
  ASSERT_NE(i->m_pDtmfBody, nullptr);
  // Signal=11 in a dtmf-relay body is expected to read as '#'.
  EXPECT_EQ(i->m_pDtmfBody->signal, '#');
  EXPECT_EQ(i->m_pDtmfBody->duration, 160);

  // Body lines are never read as headers.
  auto b = Parse(Msg("BYE sip:a@b SIP/2.0", "Call-ID: one\r\n", "Call-ID: two\r\n"));
  EXPECT_STREQ(b->m_CallId.GetBuffer(), "one");

  // A line of any length is read, and so is every line after it.
  auto longLine = Parse(Msg("BYE sip:a@b SIP/2.0", "Call-ID: kept\r\nX-Long: " + std::string(4000, 'x') + "\r\nCSeq: 9 BYE\r\n"));
  ASSERT_NE(longLine, nullptr);
  EXPECT_STREQ(longLine->m_CallId.GetBuffer(), "kept");
  EXPECT_EQ(longLine->m_CSeq, 9u);
}

TEST_F(ParserTest, ResolvesAgainstTheCallOrTheHeaders) {
  // With no call in the directory, the headers alone fill the fields. Once dir.call is set, the
  // call's remote display name replaces the received one, its tags replace the received ones only
  // when marked as set, and its cached contact replaces the Contact port.
  FakeDirectory dir;
  dir.localAddr = inet_addr("10.0.0.2");
  ScopedDirectory scoped(&dir);
  const std::string req = Msg("BYE sip:200@10.0.0.2 SIP/2.0",
                              "From: <sip:100@10.0.0.1>;tag=ra\r\nTo: <sip:200@10.0.0.2>;tag=lb;x=1\r\n"
                              "Contact: <sip:100@10.0.0.1:5066>\r\nCall-ID: c9\r\n");
  auto plain = Parse(req);
  EXPECT_EQ(plain->GetDstAddr(), inet_addr("10.0.0.2"));
  EXPECT_EQ(plain->GetCall(), nullptr);
  EXPECT_EQ(plain->m_ContactPort, htons(5066));

  FakeCall call;
  call.rDisplay = "Remote";
  call.rUri = "sip:100@10.0.0.1";
  call.rUser = "100";
  call.rHost = "10.0.0.1";
  call.lUri = "sip:200@10.0.0.2";
  call.lUser = "200";
  call.lHost = "10.0.0.2";
  call.contactCached = true;
  call.cUri = "sip:100@10.0.0.1:5090";
  call.cHost = "10.0.0.1";
  call.cPort = htons(5090);
  dir.call = &call;
  auto withCall = Parse(req);
  EXPECT_EQ(withCall->GetCall(), &call);
  EXPECT_STREQ(withCall->m_FromDisplayName.GetBuffer(), "Remote");
  EXPECT_STREQ(withCall->m_FromTag.GetBuffer(), "ra");        // remote tag not fixed: as received
  EXPECT_STREQ(withCall->m_ToTag.GetBuffer(), "lb");          // the one rule: cut at ';'
  // contactCached makes the call's port 5090 win over the header's 5066.
  EXPECT_EQ(withCall->m_ContactPort, htons(5090));
  call.remoteTagSet = true;
  call.remoteTag = "fixed";
  call.localTagSet = true;
  call.localTag = "mine";
  call.contactCached = false;
  auto fixed = Parse(req);
  EXPECT_STREQ(fixed->m_FromTag.GetBuffer(), "fixed");
  EXPECT_STREQ(fixed->m_ToTag.GetBuffer(), "mine");
  EXPECT_EQ(fixed->m_ContactPort, htons(5066));  // read from the header

  call.overlap = true;
  // With overlap set, the To user and display name are kept as received ("2001", "T") rather than
  // taken from the call's local party ("200").
  auto overlap = Parse(Msg("INVITE sip:2001@10.0.0.2 SIP/2.0", "To: \"T\" <sip:2001@10.0.0.2>\r\n"));
  EXPECT_STREQ(overlap->m_ToUser.GetBuffer(), "2001");
  EXPECT_STREQ(overlap->m_ToDisplayName.GetBuffer(), "T");

  auto resp = Parse(Msg("SIP/2.0 200 OK", "From: <sip:200@10.0.0.2>;tag=mine\r\nTo: <sip:100@10.0.0.1>;tag=t2;y\r\n"));
  EXPECT_STREQ(resp->m_FromUri.GetBuffer(), "sip:200@10.0.0.2");
  EXPECT_STREQ(resp->m_FromTag.GetBuffer(), "mine");
  // In this response the To tag is the call's remoteTag ("fixed"), not the received t2; the From
  // tag "mine" matches both the header and the call's localTag.
  EXPECT_STREQ(resp->m_ToTag.GetBuffer(), "fixed");
  EXPECT_STREQ(resp->m_ToHost.GetBuffer(), "10.0.0.1");
}

TEST_F(ParserTest, HostNamesNeverBlockAndLiteralsNeverLookUp) {
  int lookups = 0;
  // This lookup replaces the fixture's, counting calls and never resolving.
  SetSipNameLookup([&](const std::string&) {
    ++lookups;
    return kSipAddrNone;
  });
  uint32_t addr = 0;
  uint16_t port = 0;
  EXPECT_EQ(SipHostPortOf("<sip:10.1.2.3:5070;lr>", &addr, &port, false), 0);
  EXPECT_EQ(addr, inet_addr("10.1.2.3"));
  EXPECT_EQ(lookups, 0);
  // A host name is looked up once; it fails to resolve, yet the read still returns 0 with addr set
  // to kSipAddrNone.
  EXPECT_EQ(SipHostPortOf("<sip:proxy.invalid;lr>", &addr, &port, false), 0);
  EXPECT_EQ(addr, kSipAddrNone);
  EXPECT_EQ(lookups, 1);
}

TEST_F(ParserTest, RoundTripKeepsTheFields) {
  SetSipLocalIpStr("10.0.0.1");
  CSipInviteEvt out;
  out.m_RequestUri = "sip:200@10.0.0.2";
  out.m_ToUri = "sip:200@10.0.0.2";
  out.m_ToDisplayName = "Bob";
  out.m_FromUri = "sip:100@10.0.0.1;user=phone";
  out.m_FromDisplayName = "Alice Smith";
  out.m_FromTag = "a1";
  out.m_CallId = "rt@10.0.0.1";
  out.m_ViaList.Append("SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK7");
  out.m_CSeq = 42;
  out.m_ContactUri = "sip:100@10.0.0.1:5062";
  out.m_AllowBits = 1 | 2 | 4 | 8 | 16 | 32;
  out.m_Subject = "s";
  out.m_SessionID = "sess";
  out.m_KELDCallType = "k";
  // 2 is written, but the check after the round trip expects 1.
  out.m_SendingComplete = 2;
  out.SetSrcAddr(inet_addr("10.0.0.1"));
  out.SetDstAddr(inet_addr("10.0.0.2"));
  out.CreateSdpBody();
  // SetDefault supplies the codecs expected back as ids 4, 0, 8 and 18, in that order, and
  // AddCodec appends one more, expected back as 500.
  out.GetSdp()->SetDefault();
  CSipPayloadMap map;
  out.GetSdp()->AddCodec(SipCreateCallCodec(500, map));
  CAString text;
  out.BuildText(text);
  auto in = Parse(text.GetBuffer());
  ASSERT_NE(in, nullptr);
  auto* inv = dynamic_cast<CSipInviteEvt*>(in.get());
  ASSERT_NE(inv, nullptr);
  EXPECT_STREQ(in->m_RequestUri.GetBuffer(), "sip:200@10.0.0.2");
  EXPECT_STREQ(in->m_ToUri.GetBuffer(), "sip:200@10.0.0.2");
  EXPECT_STREQ(in->m_ToDisplayName.GetBuffer(), "Bob");
  EXPECT_STREQ(in->m_FromUri.GetBuffer(), "sip:100@10.0.0.1;user=phone");
  EXPECT_STREQ(in->m_FromHost.GetBuffer(), "10.0.0.1");
  EXPECT_STREQ(in->m_FromDisplayName.GetBuffer(), "Alice Smith");
  EXPECT_STREQ(in->m_FromTag.GetBuffer(), "a1");
  EXPECT_STREQ(in->m_CallId.GetBuffer(), "rt@10.0.0.1");
  EXPECT_EQ(in->m_CSeq, 42u);
  EXPECT_STREQ(in->m_ContactUri.GetBuffer(), "sip:100@10.0.0.1:5062");
  EXPECT_EQ(in->m_AllowBits, out.m_AllowBits);
  EXPECT_STREQ(inv->m_Subject.GetBuffer(), "s");
  EXPECT_STREQ(inv->m_SessionID.GetBuffer(), "sess");
  EXPECT_EQ(inv->m_SendingComplete, 1);  // "Yes" reads as 1
  ASSERT_NE(in->GetSdp(), nullptr);
  std::vector<int32_t> ids;
  in->GetSdp()->GetCodecIds(ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 0, 8, 18, 500}));
  EXPECT_EQ(in->GetSdp()->FindCodec(4)->GetAnnex(), 0);
  EXPECT_STREQ(in->GetSdp()->m_ConnAddr.GetBuffer(), "10.0.0.1");
  // Building the SDP of the parsed message gives the same text as the original, so the SDP writer
  // and reader agree on every field they carry.
  CAString again;
  in->GetSdp()->BuildBody(again);
  CAString first;
  out.GetSdp()->BuildBody(first);
  EXPECT_STREQ(again.GetBuffer(), first.GetBuffer());
  SetSipLocalIpStr("");
}

// Headers kept as they came are written back so that the message reads the same: a name that
// began with blanks does not fold into the line before it, and a name that reads as the length
// is left out (the writer frames the message itself).
TEST_F(ParserTest, KeptHeadersAreWrittenBackSoThatTheMessageReadsTheSame) {
  // Per the checks below, the line ": X-Odd" is written back as "X-Odd: " with an empty value, and
  // neither ":l: 99" nor ":L : 7" appears in the output.
  auto in = Parse(Msg("NOTIFY sip:a@10.0.0.2 SIP/2.0", "Content-Type\r\n: X-Odd\r\n:l: 99\r\n:L : 7\r\nX-After: 1\r\n"));
  ASSERT_NE(in, nullptr);
  ASSERT_NE(in->GetExtraHeaders(), nullptr);
  CAString text;
  in->BuildText(text);
  const std::string out = text.GetBuffer();
  EXPECT_NE(out.find("\r\nX-Odd: \r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\r\nl:"), std::string::npos) << out;
  EXPECT_EQ(out.find("\r\nL :"), std::string::npos) << out;
  // Parsing the written text again gives the same event code and keeps X-After, which follows the
  // odd lines.
  auto again = Parse(out);
  ASSERT_NE(again, nullptr) << out;
  EXPECT_EQ(again->m_EvtCode, in->m_EvtCode);
  ASSERT_NE(again->GetExtraHeaders(), nullptr);
  EXPECT_STREQ(again->GetExtraHeaders()->FindValue("X-After"), "1");
}

// An empty quoted display name is an empty name in the provider's and the softphone's stack alike.
TEST(SipParserProfiles, EmptyQuotedDisplayNameIsReadAsEmptyInBothBuilds) {
  SipKeywordsCreate();
  const std::string text =
      "INVITE sip:200@192.0.2.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK-1\r\n"
      "From: \"\" <sip:15550100003@192.0.2.5:5060>;tag=f1\r\n"
      "To: \"\"<sip:200@192.0.2.1>\r\n"
      "Call-ID: e-1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  // Both profiles run the same checks on the free reader and on a full parse.
  for (SipBuildProfile profile : {SipBuildProfile::kProvider, SipBuildProfile::kSoftphone}) {
    SCOPED_TRACE(static_cast<int>(profile));
    SipSetBuildProfile(profile);
    char display[256] = "x", addr[256];
    EXPECT_EQ(SipParseNameAddr("\"\" <sip:15550100003@198.51.100.9:5060>", display, sizeof display, addr,
                               sizeof addr),
              0);
    EXPECT_STREQ(display, "");
    EXPECT_STREQ(addr, "sip:15550100003@198.51.100.9:5060");
    CSipParser parser;
    std::unique_ptr<CSipEvt> msg(parser.Parse(text.c_str()));
    ASSERT_NE(msg, nullptr);
    msg->ResolveAddressHeaders();
    EXPECT_TRUE(msg->m_FromDisplayName.IsEmpty());
    EXPECT_TRUE(msg->m_FromUri == "sip:15550100003@192.0.2.5:5060");
    EXPECT_TRUE(msg->m_FromTag == "f1");
    EXPECT_TRUE(msg->m_ToDisplayName.IsEmpty());
    EXPECT_TRUE(msg->m_ToUri == "sip:200@192.0.2.1");
  }
  // Leaves the global profile at kProvider for the tests that run after this one.
  SipSetBuildProfile(SipBuildProfile::kProvider);
}

// ---- RFC 4475 torture messages: what this parser does with each ----

namespace {

std::string TortureDir() {
  // VxSourcePath places the torture files under the source tree.
  return VxSourcePath("sipstack/tests/data/torture/");
}

struct Torture {
  const char* name;
  // code 0 means the parser must drop the message; sdp is compared with m_bSdpBody.
  int32_t code;  // 0: no message (dropped)
  uint32_t cseq;
  const char* requestUri;
  const char* callId;
  const char* fromUser;
  const char* fromHost;
  const char* fromTag;
  const char* toUser;
  const char* contactHost;
  int32_t expires;
  size_t vias;
  int sdp;
};

}  // namespace

TEST_F(ParserTest, Rfc4475TortureMessages) {
  const Torture rows[] = {
#include "sip_torture_rows.inc"
  };
  // The count check makes a row lost from the include file fail here instead of silently testing
  // less.
  EXPECT_EQ(sizeof rows / sizeof rows[0], 49u);
  for (const Torture& t : rows) {
    // Binary mode keeps the CR LF bytes exactly as stored in the files.
    std::ifstream in(TortureDir() + t.name + ".dat", std::ios::binary);
    ASSERT_TRUE(in.good()) << t.name;
    std::stringstream ss;
    ss << in.rdbuf();
    auto m = Parse(ss.str());
    if (t.code == 0) {
      EXPECT_EQ(m, nullptr) << t.name;
      // For a dropped message, null is the only check.
      continue;
    }
    ASSERT_NE(m, nullptr) << t.name;
    EXPECT_EQ(m->m_EvtCode, t.code) << t.name;
    EXPECT_EQ(m->m_CSeq, t.cseq) << t.name;
    EXPECT_STREQ(m->m_RequestUri.GetBuffer(), t.requestUri) << t.name;
    EXPECT_STREQ(m->m_CallId.GetBuffer(), t.callId) << t.name;
    EXPECT_STREQ(m->m_FromUser.GetBuffer(), t.fromUser) << t.name;
    EXPECT_STREQ(m->m_FromHost.GetBuffer(), t.fromHost) << t.name;
    EXPECT_STREQ(m->m_FromTag.GetBuffer(), t.fromTag) << t.name;
    EXPECT_STREQ(m->m_ToUser.GetBuffer(), t.toUser) << t.name;
    EXPECT_STREQ(m->m_ContactHost.GetBuffer(), t.contactHost) << t.name;
    EXPECT_EQ(m->m_Expires, t.expires) << t.name;
    EXPECT_EQ(m->m_ViaList.Size(), t.vias) << t.name;
    EXPECT_EQ(m->m_bSdpBody, t.sdp) << t.name;
  }
}

// The valid messages of RFC 4475 that this stack takes (the three with methods it does not know
// are dropped) are read whole: folded lines, names in any case and compact forms in either case,
// lines of any length, escaped display names and a second message after the first's body.
TEST_F(ParserTest, ValidTortureMessagesReadWhole) {
  // Maps a field name to the text of one parsed field. An "x:" prefix reads an extra header
  // ("absent" if missing), and "rtp-port" gives "none" without an SDP body.
  auto field = [](CSipEvt& m, const std::string& f) -> std::string {
    if (f == "code") return std::to_string(m.m_EvtCode);
    if (f == "request-uri") return m.m_RequestUri.GetBuffer();
    if (f == "call-id") return m.m_CallId.GetBuffer();
    if (f == "from-display") return m.m_FromDisplayName.GetBuffer();
    if (f == "from-user") return m.m_FromUser.GetBuffer();
    if (f == "from-tag") return m.m_FromTag.GetBuffer();
    if (f == "to-display") return m.m_ToDisplayName.GetBuffer();
    if (f == "to-uri") return m.m_ToUri.GetBuffer();
    if (f == "to-tag") return m.m_ToTag.GetBuffer();
    if (f == "contact-user") return m.m_ContactUser.GetBuffer();
    if (f == "contact-host") return m.m_ContactHost.GetBuffer();
    if (f == "vias") return std::to_string(m.m_ViaList.Size());
    if (f == "via") return m.m_ViaList.IsEmpty() ? "" : m.m_ViaList.Front().GetBuffer();
    // The stored port is in network order, so ntohs turns it into a number such as 49217.
    if (f == "rtp-port") return m.GetSdp() != nullptr ? std::to_string(ntohs(m.GetSdp()->m_RtpPort)) : "none";
    if (f.rfind("x:", 0) == 0) {
      const char* v = m.GetExtraHeaders() != nullptr ? m.GetExtraHeaders()->FindValue(f.c_str() + 2) : nullptr;
      return v != nullptr ? v : "absent";
    }
    // A misspelled field name in the rows fails the test instead of comparing against an empty
    // string.
    ADD_FAILURE() << "no field " << f;
    return "";
  };
  const struct {
    const char* name;
    const char* field;
    std::string value;
  } rows[] = {
      {"wsinv", "to-uri", "sip:vivekg@chair-dnrc.example.com"},
      {"wsinv", "from-display", "J Rosenberg \\\""},
      {"wsinv", "from-tag", "98asjd8"},
      {"wsinv", "via", "SIP  /   2.0 /UDP 192.0.2.2;branch=390skdjuw"},
      {"wsinv", "vias", "2"},
      {"wsinv", "x:NewFangledHeader", "newfangled value continued newfangled value"},
      {"wsinv", "rtp-port", "49217"},
      {"esc01", "contact-user", "cal%6Cer"},
      {"esc01", "contact-host", "host5.example.net"},
      {"esc01", "rtp-port", "49217"},
      {"escnull", "contact-user", "%00%00"},
      {"lwsdisp", "from-display", "caller"},
      {"longreq", "call-id", "longreq.one" + [] {
         // The long values are built by repetition, e.g. 20 copies of "really" inside the Call-ID.
         std::string r;
         for (int i = 0; i < 20; ++i) r += "really";
         return r;
       }() + "longcallid"},
      {"longreq", "from-user", [] {
         std::string r;
         for (int i = 0; i < 5; ++i) r += "amazinglylongcallername";
         return r;
       }()},
      {"longreq", "to-display",
       "I have a user name of " + [] {
         std::string r;
         for (int i = 0; i < 10; ++i) r += "extreme";
         return r;
       }() + " proportion"},
      {"longreq", "contact-host", "host5.example.net"},
      {"longreq", "vias", "34"},
      {"longreq", "rtp-port", "49217"},
      {"dblreq", "code", "5005"},
      {"dblreq", "call-id", "dblreq.0ha0isndaksdj99sdfafnl3lk233412"},
      {"dblreq", "rtp-port", "none"},
      {"semiuri", "request-uri", "sip:user;par=u%40example.net@example.com"},
      {"semiuri", "x:Accept",
       "application/sdp, application/pkcs7-mime, multipart/mixed, multipart/signed, message/sip, message/sipfrag"},
      {"transports", "vias", "5"},
      {"transports", "call-id", "transports.kijh4akdnaqjkwendsasfdj"},
      {"unreason", "code", "200"},
      {"unreason", "to-tag", "2229"},
      {"unreason", "rtp-port", "49217"},
      {"noreason", "code", "100"},
      {"noreason", "to-tag", "902jndnke3"},
  };
  for (const auto& r : rows) {
    std::ifstream in(TortureDir() + r.name + ".dat", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Only the first message is parsed; for dblreq the second message after the body does not
    // change the Call-ID or add an SDP body.
    auto m = Parse(ss.str());
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(field(*m, r.field), r.value) << r.name << " " << r.field;
  }
}
