/*
 * Tests the parser self-check SipSelfCheck and its check routines, against the real parser and
 * against deliberately broken services installed through SetSipCheckServices. EventRecord hooks
 * assertion raises and debugger output into one ordered, mutex-guarded list, so a test can compare
 * the exact raise texts and the Start/End frame around them. ServicesSwap puts the previous
 * services back when it leaves scope. The fixture makes sure a process-wide parser exists, and it
 * counts log lines and name lookups through hooks that resolve nothing, so tests can show that a
 * run neither logs nor asks a name server. The vector tables the checks use are also read directly
 * as ordinary parser tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AAssert.h"
#include "AString.h"
#include "NetUtil.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipSelfCheck.h"
#include "platform/win/debug_output.h"

namespace {

// SetUp resets these counters, and tests read them after a run.
std::atomic<int> g_sipLogLines{0};
// Every log line is counted and reported as handled with 0.
int32_t CountSipLog(const char*) {
  ++g_sipLogLines;
  return 0;
}
std::atomic<int> g_nameLookups{0};

// The assertion hook and the debugger output written into one ordered record.
class EventRecord {
 public:
  EventRecord() {
    // The previous hooks are kept for the destructor. Raises are prefixed with "raise " so that
    // they can be told apart from debugger text in the same list.
    prevAssert_ = vexa::SetAssertHook([this](const vexa::RaisedAssertion& a) { Add("raise " + a.text); });
    prevDebug_ = platform::win::SetDebugOutputHook([this](std::string_view t) { Add(std::string(t)); });
  }
  ~EventRecord() {
    // The hooks capture this, so they must be swapped back before the record is destroyed, or a
    // later raise or output would reach a dead object.
    vexa::SetAssertHook(std::move(prevAssert_));
    platform::win::SetDebugOutputHook(std::move(prevDebug_));
  }
  // This returns a copy taken under the lock, so callers never see the list while a hook is adding
  // to it.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  // The texts handed to the assertion hook, in order.
  std::vector<std::string> Raised() const {
    std::vector<std::string> out;
    // rfind with position 0 is a prefix test, and substr(6) drops the "raise " prefix.
    for (const auto& e : Events())
      if (e.rfind("raise ", 0) == 0) out.push_back(e.substr(6));
    return out;
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  vexa::AssertHook prevAssert_;
  platform::win::DebugOutputHook prevDebug_;
};

// Puts a broken service in place for one test.
class ServicesSwap {
 public:
  // SetSipCheckServices returns the services it replaces, and the destructor puts them back.
  explicit ServicesSwap(const SipCheckServices& s) : previous_(SetSipCheckServices(s)) {}
  ~ServicesSwap() { SetSipCheckServices(previous_); }

 private:
  SipCheckServices previous_;
};

// An unknown id records a test failure and still returns a valid reference, namely the first case.
const SipUriCase& UriCase(const char* id) {
  for (const auto& c : kSipUriCases)
    if (std::strcmp(c.id, id) == 0) return c;
  ADD_FAILURE() << "no case " << id;
  return kSipUriCases[0];
}

// This builds the raise texts SipCheckUris gives, one for each case id and the given block, for
// example "SipCheckUris 24 user=".
std::vector<std::string> UriBlocks(std::initializer_list<const char*> ids, const char* block) {
  std::vector<std::string> out;
  for (const char* id : ids) out.push_back(std::string("SipCheckUris ") + id + " " + block);
  return out;
}

// This builds raise texts of the form "<routine> <number>", for example "SipCheckContact 2".
std::vector<std::string> Numbered(const char* routine, std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(std::string(routine) + " " + std::to_string(n));
  return out;
}

class SelfCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    // A parser is created only when none exists, so a process parser set up elsewhere is used as
    // it is.
    if (g_pSipParser == nullptr) {
      owned_ = std::make_unique<CSipParser>();
      g_pSipParser = owned_.get();
    }
    g_sipLogLines = 0;
    SetSipLogHook(&CountSipLog);
    g_nameLookups = 0;
    // Every lookup is counted and fails, so any host that needs a name server would not resolve.
    SetSipNameLookup([](const std::string&) {
      ++g_nameLookups;
      return kSipAddrNone;
    });
  }
  void TearDown() override {
    SetSipLogHook(nullptr);
    SetSipNameLookup(nullptr);
    // The global is cleared only when it points at the parser this fixture owns, and that happens
    // before owned_ is destroyed with the fixture.
    if (owned_ && g_pSipParser == owned_.get()) g_pSipParser = nullptr;
  }

  std::unique_ptr<CSipParser> owned_;
};

// ---- the whole run against the real parser ----

TEST_F(SelfCheckTest, RealParserRaisesNothingAndFramesTheNinthCaseOnce) {
  // In a clean run the only events are the two frame texts.
  EventRecord record;
  const uint64_t before = vexa::RaisedAssertionCount();
  EXPECT_NO_THROW(SipSelfCheck());
  EXPECT_EQ(vexa::RaisedAssertionCount(), before);
  EXPECT_EQ(record.Events(), (std::vector<std::string>{"Start!!\n\r\n", "End!!\n\r\n"}));
  EXPECT_EQ(g_sipLogLines.load(), 0);  // nothing logged
  EXPECT_EQ(g_nameLookups.load(), 0);  // no name server asked
}

TEST_F(SelfCheckTest, SecondRunRaisesNothingEither) {
  // The parser's work buffer and the process-wide state carry nothing from one run to the next.
  vexa::AssertCapture capture;
  SipSelfCheck();
  SipSelfCheck();
  EXPECT_EQ(capture.Count(), 0u);
}

// ---- the vector tables as direct parser tests ----

TEST_F(SelfCheckTest, UriCasesReadAsTheTableSays) {
  for (const SipUriCase& c : kSipUriCases) {
    SCOPED_TRACE(std::string("case ") + c.id + ": " + c.input);
    // Stale text in every buffer: a part the input lacks must come back empty, not left over.
    char user[256] = "stale", host[256] = "stale", display[256] = "stale", uri[256] = "stale",
         value[256] = "stale";
    uint16_t port = 0;
    // The port comes back in network byte order, hence htons on the table's value.
    ASSERT_EQ(SipParseUri(c.input, user, sizeof user, host, sizeof host, &port), 0);
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, htons(c.port));
    ASSERT_EQ(SipParseNameAddr(c.input, display, sizeof display, uri, sizeof uri), 0);
    EXPECT_STREQ(display, c.displayName);
    EXPECT_STREQ(uri, c.uri);
    // Only the absent and "phone" forms of the user parameter are checked here: absent must give
    // -1, and "phone" must give 0 with the value written.
    if (c.userParam == SipUserParamForm::kAbsent) {
      EXPECT_EQ(SipGetUserParam(c.input, value), -1);
    }
    if (c.userParam == SipUserParamForm::kPhone) {
      EXPECT_EQ(SipGetUserParam(c.input, value), 0);
      EXPECT_STREQ(value, "phone");
    }
  }
}

TEST_F(SelfCheckTest, EmptyQuotedDisplayNameIsAnEmptyName) {
  char display[256] = "stale", uri[256] = "";
  // An empty quoted name is accepted with or without a blank before '<', but a bare URI after it
  // is refused.
  EXPECT_EQ(SipParseNameAddr("\"\" <sip:201@192.0.2.1>;tag=9", display, sizeof display, uri, sizeof uri), 0);
  EXPECT_STREQ(display, "");
  EXPECT_STREQ(uri, "sip:201@192.0.2.1");
  EXPECT_EQ(SipParseNameAddr("\"\"<sip:201@192.0.2.1>", display, sizeof display, uri, sizeof uri), 0);
  EXPECT_STREQ(uri, "sip:201@192.0.2.1");
  EXPECT_EQ(SipParseNameAddr("\"\" sip:201@192.0.2.1", display, sizeof display, uri, sizeof uri),
            -1);  // still needs a '<'
  // A From header with it is read whole.
  CSipEvt msg;
  EXPECT_EQ(g_pSipParser->ParseFrom(&msg, "From: \"\" <sip:201@192.0.2.1>;tag=9"), 0);
  EXPECT_STREQ(msg.m_FromDisplayName.GetBuffer(), "");
  EXPECT_STREQ(msg.m_FromUser.GetBuffer(), "201");
}

TEST_F(SelfCheckTest, ContactRecordRouteFromTagAndRouteVectorsReadAsTheTablesSay) {
  for (const SipContactVector& v : kSipContactVectors) {
    SCOPED_TRACE(v.text);
    CSipEvt msg;
    // Every contact vector is expected to have no display name and to leave m_Expires at -1.
    ASSERT_EQ(g_pSipParser->ParseContact(&msg, v.text), 0);
    EXPECT_STREQ(msg.m_ContactUser.GetBuffer(), v.user);
    EXPECT_STREQ(msg.m_ContactHost.GetBuffer(), v.host);
    EXPECT_EQ(msg.m_ContactPort, htons(v.port));
    EXPECT_STREQ(msg.m_ContactDisplayName.GetBuffer(), "");
    EXPECT_STREQ(msg.m_ContactUri.GetBuffer(), v.uri);
    EXPECT_EQ(msg.m_Expires, -1);
  }
  for (const SipRecordRouteVector& v : kSipRecordRouteVectors) {
    SCOPED_TRACE(v.text);
    in_addr dotted{};
    // Each vector's host is a dotted address, so the reader needs no name server to resolve it.
    ASSERT_EQ(inet_pton(AF_INET, v.host, &dotted), 1);  // resolved without a name server
    uint32_t addr = 0;
    uint16_t port = 0;
    // Whether the header name is skipped first comes from the vector itself.
    ASSERT_EQ(SipHostPortOf(v.text, &addr, &port, v.skipHeaderName), 0);
    EXPECT_EQ(addr, inet_addr(v.host));
    EXPECT_EQ(port, htons(v.port));
  }
  // The first vector read after the header-name skip: its first ':' is the one of "sip:".
  uint32_t addr = 1;
  uint16_t port = 2;
  EXPECT_EQ(SipHostPortOf(kSipRecordRouteVectors[0].text, &addr, &port, true), -1);
  EXPECT_EQ(addr, 1u);
  EXPECT_EQ(port, 2);
  for (const SipFromTagVector& v : kSipFromTagVectors) {
    char value[256] = "stale";
    EXPECT_EQ(SipGetParamValue(v.text, "tag=", value), 0);
    EXPECT_STREQ(value, v.tag) << v.text;
  }
  for (const SipRouteListVector& v : kSipRouteListVectors) {
    // Entries must match the table in order, and i walks v.entries alongside the list.
    SipStrList list;
    CAString value;
    value = v.value;
    EXPECT_EQ(list.SipParseRouteList(value), 0) << v.value;
    ASSERT_EQ(list.Size(), v.count) << v.value;
    size_t i = 0;
    for (const CAString& e : list) EXPECT_STREQ(e.GetBuffer(), v.entries[i++]);
  }
}

// ---- each group against a deliberately broken service: exactly the expected raises ----

TEST_F(SelfCheckTest, ContactChecksAgainstBrokenParses) {
  struct Row {
    const char* what;
    int (*parse)(CSipParser&, CSipEvt*, const char*);
    std::vector<std::string> raised;
  };
  // The expected raises per row show which checks each break trips. The last row shows that every
  // vector gets a fresh CSipEvt, whose port starts at htons(5060).
  const Row rows[] = {
      {"URI keeps its parameters",
       [](CSipParser& p, CSipEvt* m, const char* t) {
         const int r = p.ParseContact(m, t);
         const char* lt = std::strchr(t, '<');
         // Everything between '<' and '>', parameters included, is written as the URI.
         m->m_ContactUri.Assign(lt + 1, static_cast<int32_t>(std::strchr(t, '>') - lt - 1));
         return r;
       },
       Numbered("SipCheckContact", {2})},
      {"a missing expires written as 0",
       [](CSipParser& p, CSipEvt* m, const char* t) {
         const int r = p.ParseContact(m, t);
         m->m_Expires = 0;
         return r;
       },
       Numbered("SipCheckContact", {1, 2})},
      {"port in host order",
       [](CSipParser& p, CSipEvt* m, const char* t) {
         const int r = p.ParseContact(m, t);
         m->m_ContactPort = ntohs(m->m_ContactPort);
         return r;
       },
       Numbered("SipCheckContact", {1, 2})},
      {"every parse fails, fields already right",
       [](CSipParser& p, CSipEvt* m, const char* t) {
         // The fields are right but the result is -1, and both checks still raise, so the return
         // value is part of each check.
         p.ParseContact(m, t);
         return -1;
       },
       Numbered("SipCheckContact", {1, 2})},
      {"a message reused from the first vector would show it",
       [](CSipParser& p, CSipEvt* m, const char* t) {
         // Fails when the message is not fresh: a fresh one has the constructor's values.
         if (m->m_ContactUser != "" || m->m_ContactPort != htons(5060)) return -1;
         return p.ParseContact(m, t);
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SipCheckServices s = SipRealCheckServices();
    // Only the contact parser is replaced, and every other service stays real.
    s.parseContact = row.parse;
    ServicesSwap swap(s);
    EventRecord record;
    // SipCheckContact returns 0 however many checks fail, so failures show only as raises.
    EXPECT_EQ(g_pSipParser->SipCheckContact(), 0);
    EXPECT_EQ(record.Raised(), row.raised);
  }
}

TEST_F(SelfCheckTest, UriChecksAgainstBrokenReaders) {
  struct Row {
    const char* what;
    SipCheckServices services;
    std::vector<std::string> raised;
  };
  std::vector<Row> rows;
  std::vector<std::string> all;
  // Every case's uri block compares the port, so a port in host order fails them all.
  for (const auto& c : kSipUriCases) all.push_back(std::string("SipCheckUris ") + c.id + " uri");

  SipCheckServices s = SipRealCheckServices();
  s.parseUri = [](const char* t, char* u, size_t us, char* h, size_t hs, uint16_t* p) {
    const int r = SipParseUri(t, u, us, h, hs, p);
    *p = ntohs(*p);
    return r;
  };
  rows.push_back({"port stored in host order fails every URI block", s, all});

  s = SipRealCheckServices();
  s.parseNameAddr = [](const char* t, char* d, size_t ds, char* a, size_t as) {
    const int r = SipParseNameAddr(t, d, ds, a, as);
    // Trailing blanks are cut from the display name.
    for (size_t n = std::strlen(d); n > 0 && d[n - 1] == ' '; --n) d[n - 1] = '\0';
    return r;
  };
  rows.push_back({"display names trimmed", s, UriBlocks({"2", "6", "9", "10", "17"}, "name-addr")});

  s = SipRealCheckServices();
  s.parseUri = [](const char* t, char* u, size_t us, char* h, size_t hs, uint16_t* p) {
    char keep[256];
    // The buffer's earlier text is kept so that it can be put back when the user part comes out
    // empty.
    std::strcpy(keep, u);
    const int r = SipParseUri(t, u, us, h, hs, p);
    if (u[0] == '\0') std::strcpy(u, keep);  // a missing user part not written
    return r;
  };
  rows.push_back(
      {"an empty user part left unwritten", s, UriBlocks({"21", "22", "23", "25", "26", "27"}, "uri")});

  s = SipRealCheckServices();
  s.parseNameAddr = [](const char* t, char* d, size_t ds, char* a, size_t as) {
    char keep[256];
    std::strcpy(keep, d);
    const int r = SipParseNameAddr(t, d, ds, a, as);
    if (d[0] == '\0') std::strcpy(d, keep);  // a missing display name not written
    return r;
  };
  rows.push_back(
      {"an empty display name left unwritten", s,
       UriBlocks({"3", "5a", "11", "12", "13", "15", "16", "22", "23", "24", "25", "26"}, "name-addr")});

  s = SipRealCheckServices();
  s.parseUri = [](const char* t, char* u, size_t us, char* h, size_t hs, uint16_t* p) {
    const int r = SipParseUri(t, u, us, h, hs, p);
    // Blank after "sip:" kept in the host of a URI without a user part.
    const char* sip = std::strstr(t, "sip: ");
    if (r == 0 && sip != nullptr && u[0] == '\0') {
      std::string keep = std::string(" ") + h;
      std::strcpy(h, keep.c_str());
    }
    return r;
  };
  rows.push_back({"blank after sip: kept in the host", s, UriBlocks({"22", "23", "25", "26"}, "uri")});

  s = SipRealCheckServices();
  s.getUserParam = [](const char* t, char* v) {
    // "user" matched without its '=' and without regard to case.
    const int r = SipGetUserParam(t, v);
    // strcasestr matches "user" anywhere and in any case. It reports success without writing the
    // value.
    if (r == -1 && strcasestr(t, "user") != nullptr) return 0;
    return r;
  };
  rows.push_back({"user lookup without its equals sign", s, UriBlocks({"24"}, "user=")});

  s = SipRealCheckServices();
  s.getUserParam = [](const char* t, char* v) {
    const int r = SipGetUserParam(t, v);
    // A found value is rewritten as "Phone", which the check's "phone" must not accept.
    if (r == 0) std::strcpy(v, "Phone");
    return r;
  };
  rows.push_back({"user value in another letter case", s, UriBlocks({"6", "7", "8"}, "user=")});

  s = SipRealCheckServices();
  s.parseNameAddr = [](const char* t, char* d, size_t ds, char* a, size_t as) {
    // Any input without '<' is refused, so the raises name the cases that are bare URIs.
    if (std::strchr(t, '<') == nullptr) return -1;  // a bare URI rejected
    return SipParseNameAddr(t, d, ds, a, as);
  };
  rows.push_back({"bare URIs rejected", s, UriBlocks({"3", "12", "15", "16", "22"}, "name-addr")});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ServicesSwap swap(row.services);
    EventRecord record;
    // SipCheckUris also returns 0 whatever it raises.
    EXPECT_EQ(SipCheckUris(), 0);
    EXPECT_EQ(record.Raised(), row.raised);
  }
}

TEST_F(SelfCheckTest, NinthCaseFailingEveryBlockStillEndsTheFrameOnce) {
  SipCheckServices s = SipRealCheckServices();
  s.parseUri = [](const char* t, char* u, size_t us, char* h, size_t hs, uint16_t* p) {
    // Only case 9's input fails, and each service looks that input up through UriCase on every
    // call.
    return std::strcmp(t, UriCase("9").input) == 0 ? -1 : SipParseUri(t, u, us, h, hs, p);
  };
  s.parseNameAddr = [](const char* t, char* d, size_t ds, char* a, size_t as) {
    return std::strcmp(t, UriCase("9").input) == 0 ? -1 : SipParseNameAddr(t, d, ds, a, as);
  };
  s.getUserParam = [](const char* t, char* v) {
    if (std::strcmp(t, UriCase("9").input) == 0) {
      // Case 9 reports a user parameter, but with the value "x" instead of "phone".
      std::strcpy(v, "x");
      return 0;
    }
    return SipGetUserParam(t, v);
  };
  ServicesSwap swap(s);
  EventRecord record;
  EXPECT_EQ(SipCheckUris(), 0);
  // Each of case 9's three blocks raises once, all between the single Start and End texts.
  EXPECT_EQ(record.Events(), (std::vector<std::string>{"Start!!\n\r\n", "raise SipCheckUris 9 uri",
                                                       "raise SipCheckUris 9 name-addr",
                                                       "raise SipCheckUris 9 user=", "End!!\n\r\n"}));
}

TEST_F(SelfCheckTest, WrongExpectationsRaiseOncePerBlockAndLaterBlocksRun) {
  // Case 4 expected with a wrong host and a wrong display name: one raise for each of its two
  // blocks, however many of their comparisons differ; its "user=" block and case 5 pass.
  SipUriCase cases[] = {UriCase("4"), UriCase("5")};
  cases[0].host = "192.0.2.250";
  cases[0].port = 5061;
  cases[0].displayName = "OTHER";
  cases[0].uri = "sip:other@192.0.2.250";
  EventRecord record;
  // SipCheckUriCases runs any array of cases with the same blocks and raise texts.
  EXPECT_EQ(SipCheckUriCases(cases, std::size(cases)), 0);
  EXPECT_EQ(record.Raised(), (std::vector<std::string>{"SipCheckUris 4 uri", "SipCheckUris 4 name-addr"}));
}

TEST_F(SelfCheckTest, RecordRouteAndFromTagChecksAgainstBrokenReaders) {
  {
    // A failed read leaves the previous vector's address and port, which would match: still a
    // failed check.
    SipCheckServices s = SipRealCheckServices();
    s.hostPortOf = [](const char* t, uint32_t* a, uint16_t* p, bool skip) {
      // Raise numbers count vectors from 1, so failing index 2 gives raise 3 even though the
      // earlier address and port would match.
      return std::strcmp(t, kSipRecordRouteVectors[2].text) == 0 ? -1 : SipHostPortOf(t, a, p, skip);
    };
    ServicesSwap swap(s);
    EventRecord record;
    SipCheckRecordRoute();
    EXPECT_EQ(record.Raised(), Numbered("SipCheckRecordRoute", {3}));
  }
  {
    // The host resolved with its parameters: only the first vector has any.
    SipCheckServices s = SipRealCheckServices();
    s.hostPortOf = [](const char* t, uint32_t* a, uint16_t* p, bool skip) {
      char host[256];
      // Skipping the header name means jumping past the first ':' in the text.
      if (skip) t = std::strchr(t, ':') + 1;
      const int r = SipParseUri(t, nullptr, 0, host, sizeof host, p);
      // inet_addr is given the host text as the URI parser returns it. Only the first vector has
      // parameters, so only raise 1 is expected.
      if (r == 0) *a = inet_addr(host);  // never a name lookup
      return r;
    };
    ServicesSwap swap(s);
    EventRecord record;
    SipCheckRecordRoute();
    EXPECT_EQ(record.Raised(), Numbered("SipCheckRecordRoute", {1}));
  }
  {
    // The first vector given with the header-name skip fails on the real reader.
    SipRecordRouteVector v[std::size(kSipRecordRouteVectors)];
    std::copy(std::begin(kSipRecordRouteVectors), std::end(kSipRecordRouteVectors), v);
    v[0].skipHeaderName = true;
    EventRecord record;
    SipCheckRecordRouteVectors(v, std::size(v));
    EXPECT_EQ(record.Raised(), Numbered("SipCheckRecordRoute", {1}));
  }
  {
    // Trailing blanks kept: the value is no longer cut at its first blank.
    SipCheckServices s = SipRealCheckServices();
    s.getParamValue = [](const char* t, const char* name, char* v) {
      // The value runs to the next ';', so trailing blanks stay in it.
      const char* p = strcasestr(t, name) + std::strlen(name);
      const size_t n = std::strcspn(p, ";");
      std::memcpy(v, p, n);
      v[n] = '\0';
      return 0;
    };
    ServicesSwap swap(s);
    EventRecord record;
    SipCheckFromTag();
    EXPECT_EQ(record.Raised(), Numbered("SipCheckFromTag", {3, 4}));
  }
  {
    // A reader that reports -1 fails even with the right value.
    SipCheckServices s = SipRealCheckServices();
    s.getParamValue = [](const char* t, const char* name, char* v) {
      SipGetParamValue(t, name, v);
      // The read is right, but it reports -1 for the vector whose tag is "abc", which is the
      // third, hence raise 3.
      return std::strcmp(v, "abc") == 0 ? -1 : 0;
    };
    ServicesSwap swap(s);
    EventRecord record;
    SipCheckFromTag();
    EXPECT_EQ(record.Raised(), Numbered("SipCheckFromTag", {3}));
  }
}

TEST_F(SelfCheckTest, RouteListChecksAgainstBrokenSplitters) {
  struct Row {
    const char* what;
    int (*split)(SipStrList&, const CAString&);
    std::vector<std::string> raised;
  };
  const Row rows[] = {
      {"blanks before the entries kept",
       [](SipStrList& l, const CAString& v) {
         std::string s = v.GetBuffer();
         // The text is split at every comma with no trimming, so blanks before entries are kept.
         for (size_t start = 0;;) {
           const size_t comma = s.find(',', start);
           l.Append(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start).c_str());
           if (comma == std::string::npos) return 0;
           start = comma + 1;
         }
       },
       Numbered("SipCheckRouteList", {5, 6, 7})},
      {"only the first entry kept: never walked past the end",
       [](SipStrList& l, const CAString& v) {
         SipStrList all;
         const int r = all.SipParseRouteList(v);
         // Only the list's first entry is passed on, so every vector with more than one entry
         // fails.
         l.Append(all.Front());
         return r;
       },
       Numbered("SipCheckRouteList", {1, 3, 4, 6, 7})},
      {"an extra entry appended: only the counts fail",
       [](SipStrList& l, const CAString& v) {
         const int r = l.SipParseRouteList(v);
         // The entries are right but there is one too many, so only vectors 1 and 4 raise.
         l.Append("<sip:extra.example.com>");
         return r;
       },
       Numbered("SipCheckRouteList", {1, 4})},
      {"parameters dropped",
       [](SipStrList& l, const CAString& v) {
         const int r = l.SipParseRouteList(v);
         for (auto it = l.Begin(); it != l.End(); ++it) {
           std::string e = it->GetBuffer();
           const size_t semi = e.find(';');
           // Each entry is cut at its first ';' and closed again with '>'.
           if (semi != std::string::npos) *it = (e.substr(0, semi) + ">").c_str();
         }
         return r;
       },
       Numbered("SipCheckRouteList", {2, 5, 6})},
      {"a -1 result with the right entries",
       [](SipStrList& l, const CAString& v) {
         l.SipParseRouteList(v);
         // A -1 result raises nothing when the entries are right, so this check compares entries
         // only.
         return -1;
       },
       {}},
      {"nothing appended", [](SipStrList&, const CAString&) { return -1; },
       Numbered("SipCheckRouteList", {1, 2, 3, 4, 5, 6, 7})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SipCheckServices s = SipRealCheckServices();
    s.parseRouteList = row.split;
    ServicesSwap swap(s);
    EventRecord record;
    EXPECT_EQ(SipCheckRouteList(), 0);
    EXPECT_EQ(record.Raised(), row.raised);
  }
}

TEST_F(SelfCheckTest, SubStrChecksAgainstAnExclusiveLastPosition) {
  SipCheckServices s = SipRealCheckServices();
  s.subStr = [](const CAString& text, uint32_t first, uint32_t last, CAString& out) {
    // last is treated as exclusive here, while the real SubStr evidently takes it as inclusive.
    // Equal positions give an empty result.
    text.SubStr(first, last == 0 ? 0 : last - 1, out);
    if (first == last) out = "";  // nothing between equal positions
  };
  ServicesSwap swap(s);
  EventRecord record;
  SipSelfCheck();
  EXPECT_EQ(record.Raised(), Numbered("SipSelfCheck SubStr", {2, 4}));
}

TEST_F(SelfCheckTest, EveryServiceBrokenEveryRoutineStillRunsToTheEnd) {
  // The services start default-constructed, and every member is set below.
  SipCheckServices s;
  s.parseContact = [](CSipParser&, CSipEvt*, const char*) { return -1; };
  s.parseUri = [](const char*, char*, size_t, char*, size_t, uint16_t*) { return -1; };
  s.parseNameAddr = [](const char*, char*, size_t, char*, size_t) { return -1; };
  s.getUserParam = [](const char*, char*) { return -1; };
  s.hostPortOf = [](const char*, uint32_t*, uint16_t*, bool) { return -1; };
  s.getParamValue = [](const char*, const char*, char* v) {
    v[0] = '\0';
    return -1;
  };
  s.parseRouteList = [](SipStrList&, const CAString&) { return -1; };
  s.subStr = [](const CAString&, uint32_t, uint32_t, CAString& out) { out = ""; };
  ServicesSwap swap(s);
  EventRecord record;
  EXPECT_NO_THROW(SipSelfCheck());
  const size_t uriCases = std::size(kSipUriCases);
  // Contact 2, URI and name-addr blocks of every case, the three "phone" lookups (an absent
  // lookup expects -1), Record-Route 5, From 4, Route list 7, substrings 4.
  EXPECT_EQ(record.Raised().size(), 2 + 2 * uriCases + 3 + 5 + 4 + 7 + 4);
  const auto events = record.Events();
  // However many checks fail, the frame is written only once.
  EXPECT_EQ(std::count(events.begin(), events.end(), "Start!!\n\r\n"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "End!!\n\r\n"), 1);
  // The substring checks run last, so their fourth raise ends the list.
  EXPECT_EQ(record.Raised().back(), "SipSelfCheck SubStr 4");
}

TEST_F(SelfCheckTest, WithoutTheProcessParserTheContactChecksFailAndTheRestRuns) {
  CSipParser* saved = g_pSipParser;
  // With no process parser, only the two contact checks raise. The parser is restored right after
  // the run, before any expectation.
  g_pSipParser = nullptr;
  EventRecord record;
  SipSelfCheck();
  g_pSipParser = saved;
  EXPECT_EQ(record.Raised(), Numbered("SipCheckContact", {1, 2}));
}

}  // namespace
