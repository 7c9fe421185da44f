/*
 * Runs the SIP parser self-checks. Each check feeds a table of vectors through a replaceable set
 * of parsing services and reports every mismatch as an assertion that is caught on the spot, so
 * the run goes on. Services() holds one process-wide copy of those services, which starts as the
 * real parser functions. SetSipCheckServices swaps in another set and returns the previous one.
 * SipSelfCheck runs the Contact, URI, Record-Route, From tag, route list and substring checks in
 * that order, and every check returns 0 or nothing whatever it finds.
 */
#include "SipSelfCheck.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "AAssert.h"
#include "AString.h"
#include "LogManager.h"
#include "NetUtil.h"
#include "SipEvt.h"
#include "SipParser.h"

namespace {

// Adapts the parser's member function to the plain function pointer that the services table holds.
int RealParseContact(CSipParser& parser, CSipEvt* msg, const char* text) {
  return parser.ParseContact(msg, text);
}

int RealParseRouteList(SipStrList& list, const CAString& value) { return list.SipParseRouteList(value); }

void RealSubStr(const CAString& text, uint32_t first, uint32_t last, CAString& out) {
  text.SubStr(first, last, out);
}

// The static is initialised on first use, so a set swapped in before any check has run is the one
// the checks use.
SipCheckServices& Services() {
  static SipCheckServices services = SipRealCheckServices();
  return services;
}

// A failed check: the assertion, raised and caught right here. Its name ("SipCheckUris 9 uri")
// goes to the assertion hook only.
void CheckFailed(const char* routine, const char* id, const char* block = nullptr) {
  // Anything thrown, whether by building the name or by the assertion, stops here, so a failed
  // case never ends the run.
  try {
    std::string name = std::string(routine) + " " + id;
    if (block != nullptr) name += std::string(" ") + block;
    AAssert(name.c_str());
  } catch (...) {
  }
}

// The numbered form: vector 3 of the Contact table gives the name "SipCheckContact 3".
void CheckFailed(const char* routine, size_t number) {
  try {
    CheckFailed(routine, std::to_string(number).c_str());
  } catch (...) {
  }
}

// Parsed ports are in network order and expected ones in host order, so the expected port is
// converted before the compare (5060 becomes NetHtons(5060)).
bool PortDiffers(uint16_t got, uint16_t expected) { return got != NetHtons(expected); }

// The buffers of the URI cases: set once, never cleared between cases, so that a parser that
// leaves a part unwritten shows up in the next case.
struct UriBuffers {
  char user[CSipParser::kTokenSize] = {};
  char host[CSipParser::kTokenSize] = {};
  char displayName[CSipParser::kTokenSize] = {};
  char uri[CSipParser::kTokenSize] = {};
  char userParam[CSipParser::kTokenSize] = {};
  uint16_t port = 0;
};

// A case has three parts (uri, name-addr, user=), and each part fails on its own under its block
// name. A -1 status or any differing part is a failure.
void RunUriCase(const SipUriCase& c, UriBuffers& b) {
  const SipCheckServices& s = Services();

  int r = s.parseUri(c.input, b.user, sizeof b.user, b.host, sizeof b.host, &b.port);
  bool failed = r == -1 || std::strcmp(b.user, c.user) != 0 || std::strcmp(b.host, c.host) != 0 ||
                PortDiffers(b.port, c.port);
  if (failed) CheckFailed("SipCheckUris", c.id, "uri");

  r = s.parseNameAddr(c.input, b.displayName, sizeof b.displayName, b.uri, sizeof b.uri);
  failed = r == -1 || std::strcmp(b.displayName, c.displayName) != 0 || std::strcmp(b.uri, c.uri) != 0;
  if (failed) CheckFailed("SipCheckUris", c.id, "name-addr");

  // kAbsent requires the lookup to fail with -1, kPhone requires the value "phone", and kNone
  // skips the lookup.
  switch (c.userParam) {
    case SipUserParamForm::kAbsent:
      r = s.getUserParam(c.input, b.userParam);
      if (r != -1) CheckFailed("SipCheckUris", c.id, "user=");
      break;
    case SipUserParamForm::kPhone:
      r = s.getUserParam(c.input, b.userParam);
      failed = r == -1 || std::strcmp(b.userParam, "phone") != 0;
      if (failed) CheckFailed("SipCheckUris", c.id, "user=");
      break;
    case SipUserParamForm::kNone:
      break;
  }
}

}  // namespace

SipCheckServices SipRealCheckServices() {
  return SipCheckServices{&RealParseContact, &SipParseUri,      &SipParseNameAddr,   &SipGetUserParam,
                          &SipHostPortOf,    &SipGetParamValue, &RealParseRouteList, &RealSubStr};
}

// Returning the previous set lets a caller restore it after checking with other services.
SipCheckServices SetSipCheckServices(const SipCheckServices& services) {
  SipCheckServices previous = Services();
  Services() = services;
  return previous;
}

// ---- Contact values ----

int SipCheckContactVectors(CSipParser& parser, const SipContactVector* vectors, size_t count) {
  // Each vector's text is copied into this buffer and cut to 511 bytes before it is parsed.
  char text[512];
  for (size_t i = 0; i < count; ++i) {
    const SipContactVector& v = vectors[i];
    // A new event for each vector, so no field carries over from the previous one. Besides the
    // vector's values, a pass needs an empty display name and an Expires of -1.
    CSipEvt* msg = new CSipEvt();
    std::snprintf(text, sizeof text, "%s", v.text);
    const int status = Services().parseContact(parser, msg, text);
    const bool failed = status != 0 || msg->m_ContactUser != v.user || msg->m_ContactHost != v.host ||
                        PortDiffers(msg->m_ContactPort, v.port) || msg->m_ContactDisplayName != "" ||
                        msg->m_ContactUri != v.uri || msg->m_Expires != -1;
    if (failed) CheckFailed("SipCheckContact", i + 1);
    delete msg;
  }
  return 0;
}

int CSipParser::SipCheckContact() {
  return SipCheckContactVectors(*this, kSipContactVectors, std::size(kSipContactVectors));
}

// ---- name-addrs and URIs ----

int SipCheckUriCases(const SipUriCase* cases, size_t count) {
  UriBuffers buffers;
  for (size_t i = 0; i < count; ++i) {
    const SipUriCase& c = cases[i];
    // Only the case whose id matches kSipFramedUriCase runs between the Start and End debugger
    // lines, once. Every other case runs plainly.
    if (std::strcmp(c.id, kSipFramedUriCase) != 0) {
      RunUriCase(c, buffers);
      continue;
    }
    DebugPrintf("Start!!\n");
    for (int32_t pass = 0; pass < 1; ++pass) RunUriCase(c, buffers);
    DebugPrintf("End!!\n");
  }
  return 0;
}

int SipCheckUris() { return SipCheckUriCases(kSipUriCases, std::size(kSipUriCases)); }

// ---- Record-Route values and From tags ----

void SipCheckRecordRouteVectors(const SipRecordRouteVector* vectors, size_t count) {
  // Address and port serve every vector: a failed parse leaves the previous vector's values.
  uint32_t addr = 0;
  uint16_t port = 0;
  for (size_t i = 0; i < count; ++i) {
    const SipRecordRouteVector& v = vectors[i];
    const int status = Services().hostPortOf(v.text, &addr, &port, v.skipHeaderName);
    // The expected host is resolved, so that it compares with the parsed address as a number.
    const bool failed = status == -1 || addr != NetResolve(v.host) || PortDiffers(port, v.port);
    if (failed) CheckFailed("SipCheckRecordRoute", i + 1);
  }
}

void SipCheckRecordRoute() {
  SipCheckRecordRouteVectors(kSipRecordRouteVectors, std::size(kSipRecordRouteVectors));
}

void SipCheckFromTagVectors(const SipFromTagVector* vectors, size_t count) {
  char value[CSipParser::kTokenSize] = {};
  for (size_t i = 0; i < count; ++i) {
    const SipFromTagVector& v = vectors[i];
    const int status = Services().getParamValue(v.text, "tag=", value);
    const bool failed = status == -1 || std::strcmp(value, v.tag) != 0;
    if (failed) CheckFailed("SipCheckFromTag", i + 1);
  }
}

void SipCheckFromTag() { SipCheckFromTagVectors(kSipFromTagVectors, std::size(kSipFromTagVectors)); }

// ---- Route lists ----

int SipCheckRouteListVectors(const SipRouteListVector* vectors, size_t count) {
  SipStrList list;
  CAString value;
  // Numbers every check across all vectors: one for the count and one for each expected entry. A
  // first vector of 2 entries uses 1, 2 and 3, and the next vector starts at 4.
  size_t check = 0;
  for (size_t i = 0; i < count; ++i) {
    const SipRouteListVector& v = vectors[i];
    value = v.value;
    Services().parseRouteList(list, value);  // only the count and the entries decide
    ++check;
    if (list.Size() != v.count) CheckFailed("SipCheckRouteList", check);
    // The walk follows the expected entries, whatever the count gave, and never passes the end
    // of a shorter list: an entry that is not there fails its check.
    SipStrList::Iterator it = list.Begin();
    // The walk never reads past the vector's kMaxEntries expected entries, even when its count is
    // higher.
    for (size_t e = 0; e < v.count && e < SipRouteListVector::kMaxEntries; ++e) {
      ++check;
      if (it == list.End()) {
        CheckFailed("SipCheckRouteList", check);
        continue;
      }
      if (*it != v.entries[e]) CheckFailed("SipCheckRouteList", check);
      it++;
    }
    // Emptied so that each vector is parsed into an empty list.
    list.Clear();
  }
  return 0;
}

int SipCheckRouteList() {
  return SipCheckRouteListVectors(kSipRouteListVectors, std::size(kSipRouteListVectors));
}

// ---- the driver ----

void SipCheckSubStrs(const SipSubStrCheck* checks, size_t count) {
  CAString source;
  CAString result;
  source = kSipSubStrSource;
  for (size_t i = 0; i < count; ++i) {
    const SipSubStrCheck& c = checks[i];
    // Every check cuts the same source text. A mismatch is reported under its 1-based position in
    // the table.
    Services().subStr(source, c.first, c.last, result);
    if (result != c.expected) CheckFailed("SipSelfCheck SubStr", i + 1);
  }
}

void SipSelfCheck() {
  // The Contact checks run through the process-wide parser, so they go first and depend on it
  // alone. The other checks need no parser object.
  if (g_pSipParser != nullptr) {
    g_pSipParser->SipCheckContact();
  } else {
    // Without the process-wide parser the Contact checks cannot run: each of them fails.
    for (size_t i = 0; i < std::size(kSipContactVectors); ++i) CheckFailed("SipCheckContact", i + 1);
  }
  SipCheckUris();
  SipCheckRecordRoute();
  SipCheckFromTag();
  SipCheckRouteList();
  SipCheckSubStrs(kSipSubStrChecks, std::size(kSipSubStrChecks));
}
