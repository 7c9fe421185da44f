/*
 * Tests UnpackQueuedCalls, which rewrites a record body in place so that the compact queue entries
 * inside its block parameter become fixed-size QueuedCallEntry records with their caller id, name
 * and DNIS copied out of a shared text area. QueueEventBody builds the input body as three
 * parameters: the event kind, the block (tag, block length, a 20-byte head with the entry count at
 * bytes 18-19, the compact entries, then the texts), and a trailing int 77. Read parses the
 * unpacked body back with CLinkParamList. The tests cover normal unpacking, the 128-entry cap,
 * bodies that must be left unchanged, out-of-range offsets, truncated input and the path through
 * CALinkParser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link_packet.h"
#include "sim_codec.h"

using namespace vexacom;
using linksim::SimParam;

namespace {

// Per-entry inputs for QueueEventBody: offset is where this entry's texts start in the text area,
// and the three lengths are read from there in the order id, name, DNIS.
struct Compact {
  int32_t session;
  uint16_t offset;
  uint8_t idLen, nameLen, dnisLen;
};

void Put32(std::vector<uint8_t>& v, int32_t x) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&x);
  v.insert(v.end(), p, p + 4);
}

// An RTM-data event body of kind 64: the queue directory head, compact entries and a text area.
std::vector<uint8_t> QueueEventBody(const std::vector<Compact>& entries, const std::string& texts,
                                    int32_t tag = 5, int32_t kind = 64, int32_t countOverride = -1) {
  // The head is all zero apart from one marker byte and the count, so any other change to it would
  // show up.
  std::vector<uint8_t> block(20, 0);
  block[0] = 0x11;  // something recognisable in the head
  // countOverride lets a case claim more entries than are written, as "count beyond the block"
  // does with 500.
  const uint16_t count = static_cast<uint16_t>(countOverride >= 0 ? countOverride : entries.size());
  std::memcpy(&block[18], &count, 2);
  for (const Compact& c : entries) {
    CompactQueuedCall e{};
    e.nCallSession = c.session;
    // Times are derived from the session so each entry can be told apart: session 7 gives 1007 and
    // 2007.
    e.nCallTime = 1000 + c.session;
    e.nPriorityTime = 2000 + c.session;
    e.nPriority = 3;
    e.nSkillLevel = 4;
    e.nCallType = 5;
    e.nTextOffset = c.offset;
    e.nCallerIdLength = c.idLen;
    e.nCallerNameLength = c.nameLen;
    e.nDnisLength = c.dnisLen;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&e);
    block.insert(block.end(), raw, raw + sizeof e);
  }
  block.insert(block.end(), texts.begin(), texts.end());
  std::vector<uint8_t> data;
  Put32(data, tag);
  // The stored length covers only the block, so Read expects the parameter size to be 8 more (tag
  // plus length).
  Put32(data, static_cast<int32_t>(block.size()));
  data.insert(data.end(), block.begin(), block.end());
  linksim::SimRecord r;
  r.params = {SimParam::Int(1, kind), SimParam::Block(2, 5, data), SimParam::Int(3, 77)};
  return linksim::EncodeRecordBody(r);
}

struct Unpacked {
  std::vector<QueuedCallEntry> entries;
  uint16_t headCount = 0;
  int32_t lastParam = 0;
};

// Expects an already unpacked body: it skips parameter 1, reads the block from parameter 2 and the
// int from parameter 3.
Unpacked Read(const std::vector<uint8_t>& body) {
  Unpacked u;
  CLinkParamList l;
  EXPECT_EQ(l.Parse(static_cast<int32_t>(body.size()), body.data()), 0);
  int32_t id, type, size;
  const uint8_t* d;
  l.Next(&id, &type, &size, &d);
  l.Next(&id, &type, &size, &d);
  int32_t blockLength;
  std::memcpy(&blockLength, d + 4, 4);
  EXPECT_EQ(size, 8 + blockLength);
  std::memcpy(&u.headCount, d + 8 + 18, 2);
  // The reader treats everything after the 20-byte head as unpacked entries of 163 bytes each, so
  // a leftover text area would have to be shorter than one entry.
  const int32_t n = (blockLength - 20) / 163;
  for (int32_t i = 0; i < n; ++i) {
    QueuedCallEntry e;
    std::memcpy(&e, d + 8 + 20 + i * 163, sizeof e);
    u.entries.push_back(e);
  }
  l.Next(&id, &type, &size, &d);
  std::memcpy(&u.lastParam, d, 4);
  return u;
}

}  // namespace

TEST(QueuedCalls, UnpacksEntriesAndTexts) {
  auto body = QueueEventBody({{7, 0, 3, 4, 2}, {8, 9, 2, 0, 1}},
                             "123Anna55"
                             "99X");
  // Entry 0 reads 3, 4 and 2 bytes from offset 0 ("123", "Anna", "55"); entry 1 reads 2, 0 and 1
  // bytes from offset 9 ("99", "", "X").
  ASSERT_EQ(UnpackQueuedCalls(body), 1);
  const Unpacked u = Read(body);
  ASSERT_EQ(u.entries.size(), 2u);
  EXPECT_EQ(u.headCount, 2);
  EXPECT_EQ(+u.entries[0].nCallSession, 7);
  EXPECT_STREQ(u.entries[0].szCallerId, "123");
  EXPECT_STREQ(u.entries[0].szCallerName, "Anna");
  EXPECT_STREQ(u.entries[0].szDnis, "55");
  EXPECT_EQ(+u.entries[0].nCallTime, 1007);
  EXPECT_EQ(+u.entries[0].nPriorityTime, 2007);
  EXPECT_EQ(u.entries[0].nCallType, 5);
  EXPECT_STREQ(u.entries[1].szCallerId, "99");
  EXPECT_STREQ(u.entries[1].szCallerName, "");
  EXPECT_STREQ(u.entries[1].szDnis, "X");
  EXPECT_EQ(u.lastParam, 77);  // parameters after the block survive
}

// 130 entries go in; the unpacked block must keep the first 128 and rewrite the head count to
// match.
TEST(QueuedCalls, KeepsAtMost128Entries) {
  std::vector<Compact> entries;
  for (int i = 0; i < 130; ++i) entries.push_back({i, 0, 0, 0, 0});
  auto body = QueueEventBody(entries, "");
  ASSERT_EQ(UnpackQueuedCalls(body), 1);
  const Unpacked u = Read(body);
  EXPECT_EQ(u.entries.size(), 128u);
  EXPECT_EQ(u.headCount, 128);
  EXPECT_EQ(+u.entries[127].nCallSession, 127);
}

TEST(QueuedCalls, HostileBlocks) {
  const std::string longText(300, 'z');
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int expected;
  } cases[] = {
      {"tag 4 is left alone", QueueEventBody({{1, 0, 1, 1, 1}}, "abc", 4), 0},
      {"kind 63 is left alone", QueueEventBody({{1, 0, 1, 1, 1}}, "abc", 5, 63), 0},
      {"count beyond the block", QueueEventBody({{1, 0, 1, 1, 1}}, "abc", 5, 64, 500), 0},
  };
  // Each rejected case must return 0 and leave every byte of the body as it was.
  for (Case& c : cases) {
    const auto before = c.body;
    EXPECT_EQ(UnpackQueuedCalls(c.body), c.expected) << c.name;
    EXPECT_EQ(c.body, before) << c.name;
  }

  // Offsets and lengths past the text area: only what lies inside is copied, cut to the field.
  auto body = QueueEventBody({{1, 250, 200, 255, 255}, {2, 0, 255, 255, 255}, {3, 60000, 5, 5, 5}}, longText);
  ASSERT_EQ(UnpackQueuedCalls(body), 1);
  const Unpacked u = Read(body);
  ASSERT_EQ(u.entries.size(), 3u);
  // Entry 0 starts at 250 with 200 bytes, so only 50 lie inside and the id field takes 40 of them;
  // its name would start at 450, past the end, so it stays empty.
  EXPECT_EQ(std::string(u.entries[0].szCallerId), std::string(40, 'z'));
  EXPECT_STREQ(u.entries[0].szCallerName, "");
  EXPECT_EQ(std::string(u.entries[1].szCallerId), std::string(40, 'z'));
  EXPECT_EQ(std::string(u.entries[1].szCallerName), std::string(45, 'z'));  // the area ends at 300
  EXPECT_STREQ(u.entries[1].szDnis, "");
  EXPECT_STREQ(u.entries[2].szCallerId, "");

  // Truncated bodies never read past their end.
  auto good = QueueEventBody({{1, 0, 1, 1, 1}}, "abc");
  // Feeds every prefix of a valid body; the result is ignored, and each call only has to return
  // without reading out of bounds.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<long>(cut));
    UnpackQueuedCalls(part);
  }
}

TEST(QueuedCalls, ThroughTheParser) {
  linksim::SimRecord ev;
  ev.type = 3;
  ev.code = 5016;
  ev.rawBody = true;
  ev.body = QueueEventBody({{9, 0, 1, 1, 1}}, "abc");
  const auto packet = linksim::EncodePacket({ev});
  CALinkParser parser;
  // The first 4 bytes of the encoded packet are skipped; LoadPacket reports 1 record and
  // GetPayload then yields the unpacked body.
  ASSERT_EQ(parser.LoadPacket(static_cast<int32_t>(packet.size() - 4), packet.data() + 4), 1);
  LinkPayload p;
  ASSERT_EQ(parser.GetPayload(&p), 0);
  const Unpacked u = Read(p.data);
  ASSERT_EQ(u.entries.size(), 1u);
  // Lengths 1, 1, 1 over "abc" give id "a", name "b" and DNIS "c", so "b" shows the second text
  // was cut at the right place.
  EXPECT_STREQ(u.entries[0].szCallerName, "b");
}
