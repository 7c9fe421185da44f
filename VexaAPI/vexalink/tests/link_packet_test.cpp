/*
 * Checks the link's packet layer. CALinkParser builds packets from records with AddPayload and
 * DumpPacket, and takes them apart with LoadPacket followed by one GetPayload per record.
 * CLinkParamList encodes, parses and walks the parameters inside each record. Golden logon bytes
 * and the simulator's separate codec fix the exact wire layout, and the codec's EncodeOptions and
 * raw bodies produce damaged headers and records so that each refusal is exercised. A seeded
 * random round trip, the per-list limits and the code name and flag tables round out the checks.
 */
#include "link_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "golden_logon.h"
#include "link_codes.h"
#include "sim_codec.h"

using namespace vexacom;
using linksim::EncodeOptions;
using linksim::EncodePacket;
using linksim::SimParam;
using linksim::SimRecord;

namespace {

CLinkParamList LogonParams() {
  CLinkParamList l;
  // The address bytes are copied into an int so they lie in memory in the same order as the
  // simulator's block parameter. AddInt then encodes the value exactly like SimParam::Block with
  // type 1.
  const uint8_t addr[4] = {0x7F, 0, 0, 1};
  int32_t a;
  std::memcpy(&a, addr, 4);
  l.AddInt(0, 3);
  l.AddString(1, "201");
  l.AddString(2, "pw");
  l.AddString(3, "");
  // A null string is stored as an empty one, matching the simulator's Text(4, "").
  l.AddString(4, nullptr);
  l.AddInt(5, a);
  l.AddInt(6, a);
  return l;
}

// The bytes after the magic, as LoadPacket takes them.
std::vector<uint8_t> AfterMagic(const std::vector<uint8_t>& packet) {
  // LoadPacket and DumpPacket work on the bytes after the four-byte magic, so simulator packets
  // are cut the same way.
  return std::vector<uint8_t>(packet.begin() + 4, packet.end());
}

SimRecord RawRecord(int32_t type, int32_t code, std::vector<uint8_t> body, int32_t result = 0) {
  SimRecord r;
  r.type = type;
  r.code = code;
  r.result = result;
  // rawBody makes the codec write the body bytes as given instead of encoding parameters, so tests
  // can shape short or malformed record bodies.
  r.rawBody = true;
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(LinkPacket, BuildsTheGoldenLogonPacket) {
  CALinkParser parser;
  CLinkParamList params = LogonParams();
  ASSERT_EQ(parser.AddPayload(1, 0, 1, CMD_LOGON, &params), 0);
  // DumpPacket needs UsedLength plus four bytes, and its output is the golden packet without the
  // magic.
  std::vector<uint8_t> out(parser.UsedLength() + 4);
  ASSERT_EQ(parser.DumpPacket(static_cast<int32_t>(out.size()), out.data()), 0);
  ASSERT_EQ(out.size() + 4, sizeof kGoldenLogon);
  EXPECT_EQ(0, std::memcmp(out.data(), kGoldenLogon + 4, out.size()));

  // The simulator's own codec lays down the same bytes.
  SimRecord r;
  r.type = 1;
  r.sequenceId = 1;
  r.code = 1016;
  r.params = {SimParam::Int(0, 3),
              SimParam::Text(1, "201"),
              SimParam::Text(2, "pw"),
              SimParam::Text(3, ""),
              SimParam::Text(4, ""),
              SimParam::Block(5, 1, {0x7F, 0, 0, 1}),
              SimParam::Block(6, 1, {0x7F, 0, 0, 1})};
  EXPECT_EQ(EncodePacket({r}), std::vector<uint8_t>(kGoldenLogon, kGoldenLogon + sizeof kGoldenLogon));
}

TEST(LinkPacket, LoadsTheGoldenLogonPacket) {
  CALinkParser parser;
  // LoadPacket returns the number of records it accepted, which is one here.
  ASSERT_EQ(parser.LoadPacket(sizeof kGoldenLogon - 4, kGoldenLogon + 4), 1);
  LinkPayload p;
  ASSERT_EQ(parser.GetPayload(&p), 0);
  EXPECT_EQ(p.nType, 1);
  EXPECT_EQ(p.nSequenceId, 1);
  EXPECT_EQ(p.nCode, 1016);
  CLinkParamList l;
  ASSERT_EQ(l.Parse(p.DataLength(), p.data.data()), 0);
  EXPECT_EQ(l.Count(), 7);
  int32_t id, type, size;
  const uint8_t* d;
  ASSERT_EQ(l.Next(&id, &type, &size, &d), 0);
  // The second entry is the extension number "201".
  l.Next(&id, &type, &size, &d);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d)), "201");
  // Once the single record has been taken, GetPayload reports no more records.
  EXPECT_EQ(parser.GetPayload(&p), LINK_ERR_NO_MORE_RECORDS);
}

TEST(LinkPacket, LoadRefusals) {
  const std::vector<uint8_t> golden(kGoldenLogon, kGoldenLogon + sizeof kGoldenLogon);
  SimRecord cmd = RawRecord(1, 1002, {});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // after the magic
    int expected;
  };
  std::vector<uint8_t> flipped = AfterMagic(golden);
  // Flipping one bit inside a record leaves the header intact, so only the checksum catches it.
  flipped[30] ^= 0x01;
  // A value of -1 leaves that header field to the codec, so each row changes exactly one field.
  auto withHeader = [&](int32_t headerLength, int32_t count, int32_t total) {
    EncodeOptions o;
    o.headerLength = headerLength;
    o.recordCount = count;
    o.totalLength = total;
    return AfterMagic(EncodePacket({cmd}, o));
  };
  std::vector<uint8_t> trailing = AfterMagic(EncodePacket({cmd}));
  // Three bytes are inserted before the trailing checksum, so the packet runs longer than its
  // header's total.
  trailing.insert(trailing.end() - 4, {0, 0, 0});  // bytes the header does not account for
  std::vector<Case> cases = {
      {"one wrong record byte", flipped, LINK_ERR_CHECKSUM},
      {"header length 21", withHeader(21, -1, -1), LINK_ERR_HEADER},
      {"record count 0", withHeader(-1, 0, -1), LINK_ERR_HEADER},
      {"record count 21", withHeader(-1, 21, -1), LINK_ERR_HEADER},
      {"total 23", withHeader(-1, -1, 23), LINK_ERR_HEADER},
      {"total 65501", withHeader(-1, -1, 65501), LINK_ERR_HEADER},
      {"total longer than the bytes", withHeader(-1, -1, 200), LINK_ERR_HEADER},
      {"bytes beyond the total", trailing, LINK_ERR_HEADER},
      {"19 bytes", std::vector<uint8_t>(19), LINK_ERR_ARGUMENT},
      {"65501 bytes", std::vector<uint8_t>(65501), LINK_ERR_PACKET_TOO_LONG},
  };
  // Every refusal leaves the parser empty and ready for the next packet.
  for (const Case& c : cases) {
    CALinkParser parser;
    EXPECT_EQ(parser.LoadPacket(static_cast<int32_t>(c.bytes.size()), c.bytes.data()), c.expected) << c.name;
    EXPECT_EQ(parser.GetState(), CALinkParser::kEmpty) << c.name;
  }
}

TEST(LinkPacket, ValidateHeaderLimits) {
  auto header = [](int32_t hl, int32_t count, int32_t total) {
    std::vector<uint8_t> h(16);
    // The header length goes at offset 0, the record count at 4 and the total at 12. Bytes 8 to 11
    // stay zero.
    std::memcpy(&h[0], &hl, 4);
    std::memcpy(&h[4], &count, 4);
    std::memcpy(&h[12], &total, 4);
    return h;
  };
  struct Case {
    // A valid header returns the bytes left after it, the total less the header length: 24 - 20 =
    // 4 and 65500 - 20 = 65480. The header length must be exactly 20, the count 1 to 20 and the
    // total 24 to 65500.
    int32_t hl, count, total, expected;
  } cases[] = {{20, 1, 24, 4},
               {20, 20, 65500, 65480},
               {20, 0, 100, LINK_ERR_HEADER},
               {20, 21, 100, LINK_ERR_HEADER},
               {20, 1, 23, LINK_ERR_HEADER},
               {20, 1, 65501, LINK_ERR_HEADER},
               {21, 1, 100, LINK_ERR_HEADER}};
  for (const Case& c : cases) {
    auto h = header(c.hl, c.count, c.total);
    EXPECT_EQ(CALinkParser::ValidateHeader(16, h.data()), c.expected)
        << c.hl << " " << c.count << " " << c.total;
  }
  // Fewer than 16 header bytes are refused as an argument error.
  EXPECT_EQ(CALinkParser::ValidateHeader(15, header(20, 1, 24).data()), LINK_ERR_ARGUMENT);
}

TEST(LinkPacket, AddPayloadLimits) {
  CALinkParser parser;
  // A response record (type 2) without a parameter list is refused.
  EXPECT_EQ(parser.AddPayload(1, 0, 2, 1002, nullptr), LINK_ERR_ARGUMENT);

  // A list filled to its limit never makes a packet.
  CLinkParamList full;
  // Each entry costs seven header bytes, so this block fills the list exactly to kCapacity, which
  // is more than one packet record can carry.
  std::vector<uint8_t> block(CLinkParamList::kCapacity - 7);
  ASSERT_EQ(full.AddBlock(1, static_cast<int32_t>(block.size()), block.data()), 0);
  EXPECT_EQ(parser.AddPayload(1, 0, 1, 1002, &full), LINK_ERR_PACKET_TOO_LONG);

  // The largest packet built is one the receiving side accepts.
  CLinkParamList largest;
  // The block leaves room for exactly its entry header (7), the record header (24), the packet
  // header (16) and eight more bytes. The dumped packet plus its magic therefore comes to 65500,
  // the largest total ValidateHeader allows.
  std::vector<uint8_t> big(65500 - 8 - 16 - 24 - 7);
  ASSERT_EQ(largest.AddBlock(1, static_cast<int32_t>(big.size()), big.data()), 0);
  ASSERT_EQ(parser.AddPayload(1, 0, 1, 1002, &largest), 0);
  std::vector<uint8_t> out(parser.UsedLength() + 4);
  ASSERT_EQ(parser.DumpPacket(static_cast<int32_t>(out.size()), out.data()), 0);
  EXPECT_EQ(out.size() + 4, 65500u);
  CALinkParser loader;
  EXPECT_EQ(loader.LoadPacket(static_cast<int32_t>(out.size()), out.data()), 1);
  // A parser that holds a loaded packet refuses to build one.
  EXPECT_EQ(loader.AddPayload(1, 0, 1, 1002, nullptr), LINK_ERR_PACKET_STATE);

  CLinkParamList one;
  one.AddByte(1, 7);
  // This packet is already at its largest, so even a one-byte entry makes it too long.
  EXPECT_EQ(parser.AddPayload(2, 0, 1, 1002, &one), LINK_ERR_PACKET_TOO_LONG);

  // Twenty records fit; a twenty-first would make a packet no peer accepts.
  CALinkParser twenty;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(twenty.AddPayload(i, 0, 3, 5003, &one), 0);
  EXPECT_EQ(twenty.AddPayload(21, 0, 3, 5003, &one), LINK_ERR_PACKET_TOO_LONG);

  CALinkParser empty;
  // Dumping with no records is a state error, and a buffer shorter than the packet is refused.
  EXPECT_EQ(empty.DumpPacket(100, out.data()), LINK_ERR_PACKET_STATE);
  EXPECT_EQ(twenty.DumpPacket(10, out.data()), LINK_ERR_BUFFER_SMALL);
}

TEST(LinkPacket, RecordBodies) {
  struct Case {
    const char* name;
    SimRecord record;
    size_t dataLength;
    int32_t result;
  } cases[] = {
      {"response of 28 bytes", RawRecord(2, 1016, {}, 7), 0, 7},
      {"response of 29 bytes", RawRecord(2, 1016, {1}, 7), 0, 7},
      {"response of 30 bytes", RawRecord(2, 1016, {1, 2}, 7), 2, 7},
      {"command of 25 bytes", RawRecord(1, 1002, {1}), 0, 0},
      {"event of 26 bytes", RawRecord(3, 5003, {1, 2}), 2, 0},
  };
  // A record header is 24 bytes, and a response carries its result in four more. A one-byte body
  // comes back as no data while a two-byte body is kept, and only responses carry a result.
  for (const Case& c : cases) {
    const auto bytes = AfterMagic(EncodePacket({c.record}));
    CALinkParser parser;
    ASSERT_EQ(parser.LoadPacket(static_cast<int32_t>(bytes.size()), bytes.data()), 1) << c.name;
    LinkPayload p;
    ASSERT_EQ(parser.GetPayload(&p), 0) << c.name;
    EXPECT_EQ(p.data.size(), c.dataLength) << c.name;
    EXPECT_EQ(p.nResult, c.result) << c.name;
    EXPECT_EQ(parser.GetPayload(&p), LINK_ERR_NO_MORE_RECORDS) << c.name;
  }
}

TEST(LinkPacket, HostileRecordLengthsEndThePacket) {
  // Record length fields below 24 or past the packet: the reader stops there.
  for (int32_t badLength : {0, 23, 1000, -5}) {
    auto bytes = AfterMagic(EncodePacket({RawRecord(3, 5003, {1, 2, 3, 4}), RawRecord(3, 5004, {})}));
    // Patch the second record's length (masked) and fix the checksum.
    const size_t second = 16 + 24 + 4;
    for (int i = 0; i < 4; ++i)
      bytes[second + i] = static_cast<uint8_t>((badLength >> (8 * i)) & 0xFF) ^ linkwire::kBodyMask;
    uint32_t sum = linkwire::kChecksumStart;
    // The checksum starts at kChecksumStart and adds every byte before the last four, which is
    // where it is stored.
    for (size_t i = 0; i + 4 < bytes.size(); ++i) sum += bytes[i];
    std::memcpy(bytes.data() + bytes.size() - 4, &sum, 4);
    CALinkParser parser;
    // The header still counts two records, so LoadPacket reports 2, but the bad length stops
    // GetPayload after the first.
    ASSERT_EQ(parser.LoadPacket(static_cast<int32_t>(bytes.size()), bytes.data()), 2);
    LinkPayload p;
    EXPECT_EQ(parser.GetPayload(&p), 0);
    EXPECT_EQ(parser.GetPayload(&p), LINK_ERR_NO_MORE_RECORDS) << badLength;
  }
  CALinkParser idle;
  LinkPayload p;
  // Calling GetPayload before any load is a state error.
  EXPECT_EQ(idle.GetPayload(&p), LINK_ERR_PACKET_STATE);
}

TEST(LinkParamList, EdgeCases) {
  CLinkParamList l;
  int32_t id, type, size;
  const uint8_t* d;
  EXPECT_EQ(l.Next(&id, &type, &size, &d), LINK_ERR_PARAM_END);
  // A null data pointer is refused even on an empty list.
  EXPECT_EQ(l.Next(&id, &type, &size, nullptr), LINK_ERR_ARGUMENT);

  const uint8_t x = 1;
  // Types must lie in 0 to 5, and negative sizes and null data are refused.
  EXPECT_EQ(l.Add(1, 6, 1, &x), LINK_ERR_ARGUMENT);
  EXPECT_EQ(l.Add(1, -1, 1, &x), LINK_ERR_ARGUMENT);
  EXPECT_EQ(l.Add(1, 1, -1, &x), LINK_ERR_ARGUMENT);
  EXPECT_EQ(l.Add(1, 1, 1, nullptr), LINK_ERR_ARGUMENT);

  ASSERT_EQ(l.AddString(9, nullptr), 0);
  ASSERT_EQ(l.Next(&id, &type, &size, &d), LINK_ERR_PARAM_END);  // cursor stands at the end after Add
  l.Rewind();
  ASSERT_EQ(l.Next(&id, &type, &size, &d), 0);
  // A null string becomes a type-2 entry of one zero byte.
  EXPECT_EQ(type, 2);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(d[0], 0);

  ASSERT_EQ(l.Add(10, 4, 0, &x), 0);  // an entry without data
  l.Rewind();
  ASSERT_EQ(l.Next(&id, &type, &size, &d), 0);
  ASSERT_EQ(l.Next(&id, &type, &size, &d), 0);
  EXPECT_EQ(size, 0);
  // An entry of size 0 hands back a null data pointer.
  EXPECT_EQ(d, nullptr);

  CLinkParamList c;
  ASSERT_EQ(c.AddChar(1, 'x'), 0);
  c.Rewind();
  c.Next(&id, &type, &size, &d);
  // AddChar stores a type-2 entry of one byte.
  EXPECT_EQ(type, 2);
  EXPECT_EQ(size, 1);

  // Filling to the limit: the entry that does not fit leaves the list unchanged.
  CLinkParamList f;
  // The block with its 7-byte header, plus a 7-byte empty entry, fills the list to kCapacity
  // exactly.
  std::vector<uint8_t> block(CLinkParamList::kCapacity - 7 - 7);
  ASSERT_EQ(f.AddBlock(1, static_cast<int32_t>(block.size()), block.data()), 0);
  ASSERT_EQ(f.Add(2, 4, 0, &x), 0);
  EXPECT_EQ(f.AddByte(3, 1), LINK_ERR_PARAM_FULL);
  EXPECT_EQ(f.Length(), CLinkParamList::kCapacity);
  EXPECT_EQ(f.Count(), 2);

  std::vector<uint8_t> out(f.Length());
  // Dump refuses a zero size and a buffer one byte short.
  EXPECT_EQ(f.Dump(0, out.data()), LINK_ERR_ARGUMENT);
  EXPECT_EQ(f.Dump(f.Length() - 1, out.data()), LINK_ERR_BUFFER_SMALL);
  EXPECT_EQ(f.Dump(f.Length(), out.data()), 0);
}

TEST(LinkParamList, ParseRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int expected;
  } cases[] = {
      {"seven bytes, one entry without data", {1, 0, 0, 0, 4, 0, 0}, LINK_ERR_PARAM_BODY},
      {"last entry runs past the end",
       {1, 0, 0, 0, 1, 4, 0, 1, 2, 3, 4, 2, 0, 0, 0, 2, 9, 0, 'a'},
       LINK_ERR_PARAM_BODY},
      {"size field larger than body", {1, 0, 0, 0, 1, 0xFF, 0xFF, 1, 2, 3}, LINK_ERR_PARAM_BODY},
      {"bad type", {1, 0, 0, 0, 9, 1, 0, 1}, LINK_ERR_PARAM_BODY},
      {"trailing byte", {1, 0, 0, 0, 0, 1, 0, 5, 0}, LINK_ERR_PARAM_BODY},
      {"one byte entry", {1, 0, 0, 0, 0, 1, 0, 5}, 0},
  };
  for (const Case& c : cases) {
    CLinkParamList l;
    l.AddInt(1, 1);
    EXPECT_EQ(l.Parse(static_cast<int32_t>(c.body.size()), c.body.data()), c.expected) << c.name;
    if (c.expected != 0 && c.body.size() >= 8) {  // shorter bodies are refused before the list is touched
      // A failed parse also leaves the list empty, so Parse clears the int entry that was added
      // before it.
      EXPECT_EQ(l.Count(), 0) << c.name;
    }
  }
  CLinkParamList l;
  std::vector<uint8_t> huge(CLinkParamList::kCapacity + 1);
  // A body longer than kCapacity is refused, and a zero length or null data is an argument error.
  EXPECT_EQ(l.Parse(static_cast<int32_t>(huge.size()), huge.data()), LINK_ERR_PARAM_BODY);
  EXPECT_EQ(l.Parse(0, huge.data()), LINK_ERR_ARGUMENT);
  EXPECT_EQ(l.Parse(10, nullptr), LINK_ERR_ARGUMENT);
}

TEST(LinkPacket, RandomRoundTrips) {
  // The fixed seed makes every run build the same packets.
  std::mt19937 rng(20261213);
  for (int iteration = 0; iteration < 200; ++iteration) {
    const int records = 1 + static_cast<int>(rng() % 20);
    std::vector<CLinkParamList> lists(static_cast<size_t>(records));
    CALinkParser parser;
    parser.SetInstance(static_cast<int32_t>(rng() % 100));
    for (int r = 0; r < records; ++r) {
      CLinkParamList& l = lists[static_cast<size_t>(r)];
      const int entries = static_cast<int>(rng() % 8);
      for (int e = 0; e < entries; ++e) {
        const int type = static_cast<int>(rng() % 6);
        std::vector<uint8_t> data(rng() % 40);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // Add refuses null data even at size 0, so empty entries point at a dummy byte instead.
        const uint8_t none = 0;
        ASSERT_EQ(l.Add(static_cast<int32_t>(rng()), type, static_cast<int32_t>(data.size()),
                        data.empty() ? &none : data.data()),
                  0);
      }
      // Records alternate between types 1 and 3, so none of them needs a result. Each record gets
      // its own sequence, location and code to check after loading.
      ASSERT_EQ(parser.AddPayload(r, r * 3, (r % 2) ? 1 : 3, 1000 + r, &l), 0);
    }
    std::vector<uint8_t> out(parser.UsedLength() + 4);
    ASSERT_EQ(parser.DumpPacket(static_cast<int32_t>(out.size()), out.data()), 0);
    CALinkParser loader;
    ASSERT_EQ(loader.LoadPacket(static_cast<int32_t>(out.size()), out.data()), records);
    for (int r = 0; r < records; ++r) {
      LinkPayload p;
      ASSERT_EQ(loader.GetPayload(&p), 0);
      EXPECT_EQ(p.nSequenceId, r);
      EXPECT_EQ(p.nLocation, r * 3);
      EXPECT_EQ(p.nCode, 1000 + r);
      const CLinkParamList& l = lists[static_cast<size_t>(r)];
      // A list of Length 1 or less comes back as no data, as in the record-body cases.
      if (l.Length() > 1) {
        ASSERT_EQ(p.data.size(), static_cast<size_t>(l.Length()));
        EXPECT_EQ(0, std::memcmp(p.data.data(), l.Data(), p.data.size()));
      } else {
        EXPECT_TRUE(p.data.empty());
      }
    }
  }
}

TEST(LinkCodes, NamesAndFlags) {
  // Codes missing from the name tables give "UNKNOWN".
  EXPECT_STREQ(GetCmdCodeName(1076), "UNKNOWN");
  EXPECT_STREQ(GetRespCodeName(4000), "UNKNOWN");
  EXPECT_STREQ(GetCmdCodeName(1151), "CMD_UPDATE_CALLINFO");
  EXPECT_STREQ(GetCmdCodeName(1001), "CMD_SET_VERSION");
  EXPECT_STREQ(GetCmdCodeName(1016), "CMD_LOGON");
  EXPECT_STREQ(GetRespCodeName(0), "RESP_RC_OK");
  EXPECT_STREQ(GetRespCodeName(3998), "RESP_RC_ERROR");
  EXPECT_STREQ(GetRespCodeName(3127), "RESP_RC_NEED_REDIRECT");
  EXPECT_STREQ(GetEventCodeName(5000), "EV_CODE_RESET");
  EXPECT_STREQ(GetEventCodeName(5062), "EV_CODE_REMOTEEXT_ACTCHG");
  EXPECT_STREQ(GetEventCodeName(4999), "UNKNOWN");

  const std::vector<int32_t> skip = {1002, 1003, 1004, 1006, 1008, 1009, 1013, 1014, 1023,
                                     1033, 1046, 1077, 1090, 1091, 1092, 1131, 1146, 1150};
  const std::vector<int32_t> apc = {1051, 1052, 1053, 1054, 1055, 1056, 1057, 1060, 1063};
  int rows = 0;
  // Every code from 999 to 1152 is checked, so codes just outside the table must carry neither
  // flag.
  for (int32_t code = 999; code <= 1152; ++code) {
    const bool inSkip = std::find(skip.begin(), skip.end(), code) != skip.end();
    const bool inApc = std::find(apc.begin(), apc.end(), code) != apc.end();
    EXPECT_EQ(CommandSkipFlag(code), inSkip ? 1 : 0) << code;
    EXPECT_EQ(CommandApcFlag(code), inApc ? 1 : 0) << code;
  }
  // CommandFlags is indexed by code less 1000. A row counts only when its code equals its index,
  // which leaves out empty rows such as 1038.
  for (size_t i = 0; i < CommandFlags.size(); ++i)
    if (CommandFlags[i].code == static_cast<int32_t>(1000 + i)) ++rows;
  EXPECT_EQ(rows, 104);  // 1001 to 1150 less the empty rows
  EXPECT_NE(CommandFlags[1038 - 1000].code, 1038);
  EXPECT_EQ(CommandFlags[1150 - 1000].code, 1150);
}
