// The fixed vectors of the start-up self-check of the stack's own parsing. The self-check compiles
// them in; the tests read the same tables, so the two never drift apart.
//
// Every host the checks resolve is a dotted IPv4 address: the self-check never needs a name server.
#pragma once

#include <cstddef>
#include <cstdint>

// A Contact header text and the Contact fields its parse must leave in a fresh message. Every
// vector expects an empty display name and the constructor's expires of -1.
struct SipContactVector {
  const char* text;
  const char* user;
  const char* host;
  uint16_t port;  // host order; compared in network order
  const char* uri;
};

inline constexpr SipContactVector kSipContactVectors[] = {
    {"contact:<sip:301@192.0.2.10:3959>", "301", "192.0.2.10", 3959, "sip:301@192.0.2.10:3959"},
    {"contact:<sip:301@192.0.2.10:4000;transport=udp>", "301", "192.0.2.10", 4000, "sip:301@192.0.2.10:4000"},
};

// What the "user=" lookup of a case must give.
enum class SipUserParamForm : uint8_t {
  kAbsent,  // no "user=": the lookup gives -1
  kPhone,   // the lookup succeeds with exactly "phone"
  kNone,    // the case makes no "user=" check
};

// One name-addr or URI case: the URI check (user, host, port), the name-addr check (display name,
// URI) and the "user=" check.
struct SipUriCase {
  const char* id;
  const char* input;
  const char* user;
  const char* host;
  uint16_t port;  // host order; compared in network order
  const char* displayName;
  const char* uri;
  SipUserParamForm userParam;
};

// The case that runs alone between "Start!!" and "End!!".
inline constexpr const char* kSipFramedUriCase = "9";

inline constexpr SipUriCase kSipUriCases[] = {
    {"1", "\"Caller\" <sip:15550100001@192.0.2.21:1234>", "15550100001", "192.0.2.21", 1234, "Caller",
     "sip:15550100001@192.0.2.21:1234", SipUserParamForm::kAbsent},
    {"2", "Office <sip:frontdsk@example.com:30000>", "frontdsk", "example.com", 30000, "Office ",
     "sip:frontdsk@example.com:30000", SipUserParamForm::kAbsent},
    {"3", "sip:alpha@example.net:4096", "alpha", "example.net", 4096, "", "sip:alpha@example.net:4096",
     SipUserParamForm::kAbsent},
    {"4",
     "\"GATEWAY\" <sip:5550100002@198.51.100.7:5060>;tag=a1b2c3d4-e5f6.7890-abcd.ef01-2345.6789-abcdef.1",
     "5550100002", "198.51.100.7", 5060, "GATEWAY", "sip:5550100002@198.51.100.7:5060",
     SipUserParamForm::kAbsent},
    {"5", "\"office_0042\" <sip:4711@198.51.100.8:5060>;tag=123456-123456789012345", "4711", "198.51.100.8",
     5060, "office_0042", "sip:4711@198.51.100.8:5060", SipUserParamForm::kAbsent},
    // An empty quoted display name.
    {"5a", "\"\" <sip:15550100003@198.51.100.9:5060>", "15550100003", "198.51.100.9", 5060, "",
     "sip:15550100003@198.51.100.9:5060", SipUserParamForm::kAbsent},
    {"6",
     "\"SWITCHBD,FRONT "
     "\"<sip:5550100004@gw-1.site2.example.com;user=phone;tp=x>;tag=123456789-1234567890123-",
     "5550100004", "gw-1.site2.example.com", 5060, "SWITCHBD,FRONT ",
     "sip:5550100004@gw-1.site2.example.com;user=phone;tp=x", SipUserParamForm::kPhone},
    {"7", "\"A\"<sip:5550100005@203.0.113.5;user=phone>;tag=b123;origin=203.0.113.99", "5550100005",
     "203.0.113.5", 5060, "A", "sip:5550100005@203.0.113.5;user=phone", SipUserParamForm::kPhone},
    {"8", "\"Support Counter\"<sip:5550100006@203.0.113.6;user=phone>;tag=c456", "5550100006", "203.0.113.6",
     5060, "Support Counter", "sip:5550100006@203.0.113.6;user=phone", SipUserParamForm::kPhone},
    {"9", "301 <sip:301@203.0.113.7;transport=udp>;tag=0123456789abcde;epid=AB12CD34", "301", "203.0.113.7",
     5060, "301 ", "sip:301@203.0.113.7;transport=udp", SipUserParamForm::kAbsent},
    {"10", "Lounge <sip:ops@example.org>", "ops", "example.org", 5060, "Lounge ", "sip:ops@example.org",
     SipUserParamForm::kAbsent},
    {"11", "<sip:desk@example.org>", "desk", "example.org", 5060, "", "sip:desk@example.org",
     SipUserParamForm::kAbsent},
    {"12", "sip:ops@example.org", "ops", "example.org", 5060, "", "sip:ops@example.org",
     SipUserParamForm::kAbsent},
    {"13", " <sip:ops@pbx.east.example.com>;tag=abcd_1234567890-1", "ops", "pbx.east.example.com", 5060, "",
     "sip:ops@pbx.east.example.com", SipUserParamForm::kAbsent},
    {"14", "\"Desk+#-4455667\"<sip:198.51.100.3@192.0.2.44>", "198.51.100.3", "192.0.2.44", 5060,
     "Desk+#-4455667", "sip:198.51.100.3@192.0.2.44", SipUserParamForm::kAbsent},
    {"15", "sip:198.51.100.15@192.0.2.15", "198.51.100.15", "192.0.2.15", 5060, "",
     "sip:198.51.100.15@192.0.2.15", SipUserParamForm::kAbsent},
    {"16", "sip: office.hq@Example.Com", "office.hq", "Example.Com", 5060, "", "sip: office.hq@Example.Com",
     SipUserParamForm::kAbsent},
    {"17", "Office* hq <sip:office.hq@Example.Com>;tag=12345-ABC-D", "office.hq", "Example.Com", 5060,
     "Office* hq ", "sip:office.hq@Example.Com", SipUserParamForm::kAbsent},
    {"18", "Office hq<sip:office.hq@Example.Com>", "office.hq", "Example.Com", 5060, "Office hq",
     "sip:office.hq@Example.Com", SipUserParamForm::kAbsent},
    {"19", "\"Desk\"<sip:%1abc#def@Example.Com>;tag=1234", "%1abc#def", "Example.Com", 5060, "Desk",
     "sip:%1abc#def@Example.Com", SipUserParamForm::kAbsent},
    {"20", "\"A. B. Desk\" <sip:ops@main-switchbrd.example>;tag=a12b", "ops", "main-switchbrd.example", 5060,
     "A. B. Desk", "sip:ops@main-switchbrd.example", SipUserParamForm::kAbsent},
    {"21", "\"Caller\" <sip:@192.0.2.21>", "", "192.0.2.21", 5060, "Caller", "sip:@192.0.2.21",
     SipUserParamForm::kAbsent},
    {"22", "sip: 192.0.2.22:3456", "", "192.0.2.22", 3456, "", "sip: 192.0.2.22:3456",
     SipUserParamForm::kAbsent},
    {"23", "<sip: 192.0.2.22:3456>", "", "192.0.2.22", 3456, "", "sip: 192.0.2.22:3456",
     SipUserParamForm::kNone},
    {"24", " <sip:User_ABC123@192.0.2.24>;tag=12345", "User_ABC123", "192.0.2.24", 5060, "",
     "sip:User_ABC123@192.0.2.24", SipUserParamForm::kAbsent},
    {"25", "<sip: 192.0.2.25>", "", "192.0.2.25", 5060, "", "sip: 192.0.2.25", SipUserParamForm::kAbsent},
    {"26", "<sip: host>", "", "host", 5060, "", "sip: host", SipUserParamForm::kAbsent},
    {"27", "\"pbx01\" <sip:PBX01>;tag=01234567-89ab-cdef-0123-456789abcdef", "", "PBX01", 5060, "pbx01",
     "sip:PBX01", SipUserParamForm::kAbsent},
};

// A Record-Route value (or a URI) and the address and port it names.
struct SipRecordRouteVector {
  bool skipHeaderName;
  const char* text;
  const char* host;  // dotted IPv4
  uint16_t port;     // host order; compared in network order
};

inline constexpr SipRecordRouteVector kSipRecordRouteVectors[] = {
    {false, "<sip:192.0.2.31;lr=on;ftag=1234567890-123456>", "192.0.2.31", 5060},
    {true, "Record-Route: <sip:15550100007@198.51.100.32:1234>", "198.51.100.32", 1234},
    {true, "Record-Route: sip:15550100007@198.51.100.32:1234", "198.51.100.32", 1234},
    {true, "Record-Route: <sip: 198.51.100.32:1234>", "198.51.100.32", 1234},
    {true, "Record-Route: sip: 198.51.100.32:3456", "198.51.100.32", 3456},
};

// A From header text and the value of its "tag=".
struct SipFromTagVector {
  const char* text;
  const char* tag;
};

inline constexpr SipFromTagVector kSipFromTagVectors[] = {
    {"From: <sip:5550100008@203.0.113.40;user=phone>;tag=a123", "a123"},
    {"From: <sip:front-desk@203.0.113.41>;tag=123_1234567890", "123_1234567890"},
    {"From: <sip:5550100008@203.0.113.40;user=phone>;tag=abc  ", "abc"},
    {"From: <sip:5550100008@203.0.113.40;user=phone>;tag=abcde  ;;word!  ", "abcde"},
};

// A Route list value, the number of entries it splits into, and those entries in order.
struct SipRouteListVector {
  static constexpr size_t kMaxEntries = 3;
  const char* value;
  size_t count;
  const char* entries[kMaxEntries];
};

inline constexpr SipRouteListVector kSipRouteListVectors[] = {
    {"<sip:alpha@example.com;maddr=gw1.example.net>,<sip:alpha@192.168.100.101>",
     2,
     {"<sip:alpha@example.com;maddr=gw1.example.net>", "<sip:alpha@192.168.100.101>", nullptr}},
    {"  <sip:proxy01.example.com;lr>,  <sip:edge1.zone2.example.com;lr>, <sip:example.org>",
     3,
     {"<sip:proxy01.example.com;lr>", "<sip:edge1.zone2.example.com;lr>", "<sip:example.org>"}},
};

// A substring of "12345": first and last position (both inclusive) and the expected text.
struct SipSubStrCheck {
  uint32_t first;
  uint32_t last;
  const char* expected;
};

inline constexpr const char* kSipSubStrSource = "12345";

inline constexpr SipSubStrCheck kSipSubStrChecks[] = {
    {1, 10000, "2345"},
    {0, 4, "12345"},
    {3, 7, "45"},
    {4, 4, "5"},
};
