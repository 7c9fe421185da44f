/*
 * Checks two steps that turn a received real-time-monitor buffer into queued events.
 * CAUdpSocket::UnpackEntries rewrites queued-call records in place, expanding each compact call
 * block into fixed 163-byte QueuedCallEntry items. CVexaLink::QueueRtmRecords walks a buffer of
 * records and queues each whole one as an event. The unpack tests build records with RtmRecord and
 * CompactQueueBlock, grow the vector to leave room for the expansion, and pass the used length
 * plus an in/out room value that comes back as the unpacked length. Records that do not fit are
 * kept pending in order, and a record of any other type turns unpacking off.
 */
#include "udp_socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "link_packet.h"
#include "sim_rtm.h"
#include "vexa_link.h"

using namespace vexacom;
using linksim::CompactQueueBlock;
using linksim::RtmRecord;
using linksim::SimQueuedCall;

namespace {

// Reads a native-order int32 from a possibly unaligned position.
int32_t I32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// n calls with sessions 1000+i, numbered caller ids and names, and an empty last field.
std::vector<SimQueuedCall> Calls(int n) {
  std::vector<SimQueuedCall> calls;
  for (int i = 0; i < n; ++i) calls.push_back({1000 + i, "55500" + std::to_string(i), "N" + std::to_string(i), ""});
  return calls;
}

// 130 calls are capped at 128 entries: room comes back as 48 + 163 × 128 = 20912, with 48 being
// the 28-byte record head plus the 20-byte block head.
TEST(UnpackEntries, AtMost128EntriesPerRecord) {
  CAUdpSocket s;
  std::vector<uint8_t> bytes = RtmRecord(64, CompactQueueBlock(9, Calls(130)));
  const int32_t length = static_cast<int32_t>(bytes.size());
  // The extra space is room for the expansion; only `length` bytes are input.
  bytes.resize(65500);
  int32_t room = 65500;
  s.UnpackEntries(bytes.data(), length, &room);
  EXPECT_EQ(48 + 163 * 128, room);
  // The record's length field at offset 0 is rewritten to the unpacked size.
  EXPECT_EQ(room, I32(bytes.data()));
  uint16_t count;
  // The entry count sits 18 bytes into the block head, which starts at offset 28.
  std::memcpy(&count, bytes.data() + 28 + 18, 2);
  EXPECT_EQ(128, count);
  QueuedCallEntry last;
  // Entry 127 begins at 48 + 163 × 127 and holds the 128th call, session 1127.
  std::memcpy(&last, bytes.data() + 48 + 163 * 127, sizeof last);
  EXPECT_EQ(1127, last.nCallSession);
  EXPECT_STREQ("N127", last.szCallerName);
  EXPECT_TRUE(s.UnpackOn());
}

TEST(UnpackEntries, RecordsThatDoNotFitWaitInOrder) {
  CAUdpSocket s;
  std::vector<uint8_t> bytes;
  for (int32_t seq = 1; seq <= 3; ++seq) {
    const auto r = RtmRecord(64, CompactQueueBlock(seq, Calls(2)), seq);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  const int32_t length = static_cast<int32_t>(bytes.size());
  // One unpacked two-call record is 48 + 326 = 374 bytes.
  const int32_t unpacked = 48 + 2 * 163;
  bytes.resize(4096);
  // 474 bytes of room fit the first record but not a second 374-byte one.
  int32_t room = unpacked + 100;  // room for one
  s.UnpackEntries(bytes.data(), length, &room);
  EXPECT_EQ(unpacked, room);
  // The seq field at offset 8 shows that record 1 was unpacked first; records 2 and 3 wait, still
  // in order.
  EXPECT_EQ(1, I32(bytes.data() + 8));
  EXPECT_EQ(2u, s.PendingCount());
}

TEST(UnpackEntries, OtherDataTypesTurnUnpackingOff) {
  CAUdpSocket s;
  // Type 8 records are left byte for byte as they were.
  std::vector<uint8_t> bytes = RtmRecord(8, std::vector<uint8_t>(40, 1));
  const auto copy = bytes;
  int32_t room = static_cast<int32_t>(bytes.size());
  s.UnpackEntries(bytes.data(), room, &room);
  EXPECT_EQ(copy, bytes);
  EXPECT_FALSE(s.UnpackOn());
}

TEST(UnpackEntries, EntriesBeyondTheRecordDropIt) {
  CAUdpSocket s;
  // The block claims 50 entries but holds one, so the record is dropped and the good record (seq
  // 2) moves to the front: 48 + 163 bytes.
  std::vector<uint8_t> bytes = RtmRecord(64, CompactQueueBlock(9, Calls(1), 50), 1);  // claims 50
  const auto good = RtmRecord(64, CompactQueueBlock(9, Calls(1)), 2);
  bytes.insert(bytes.end(), good.begin(), good.end());
  const int32_t length = static_cast<int32_t>(bytes.size());
  bytes.resize(4096);
  int32_t room = 4096;
  s.UnpackEntries(bytes.data(), length, &room);
  EXPECT_EQ(48 + 163, room);
  EXPECT_EQ(2, I32(bytes.data() + 8));
}

// One link is reused across all cases, so the queued counts add up: 2 + 1 + 1 + 0 = 4, and one
// semaphore count is released for each queued event.
TEST(QueueRtmRecords, WholeRecordsOnly) {
  CVexaLink link(16, 16, 16);
  const auto a = RtmRecord(2, std::vector<uint8_t>(10, 1), 1);
  const auto b = RtmRecord(2, std::vector<uint8_t>(10, 2), 2);
  std::vector<uint8_t> headOnly = RtmRecord(2, {}, 3);  // no body: ends the walk
  struct Case {
    std::vector<std::vector<uint8_t>> parts;
    int32_t cut;  // bytes taken off the end
    int32_t queued;
  } cases[] = {
      {{a, b}, 0, 2},
      {{a, b}, 1, 1},
      {{a, headOnly, b}, 0, 1},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    for (const auto& p : c.parts) bytes.insert(bytes.end(), p.begin(), p.end());
    // Taking even one byte off b makes b incomplete, so only a is queued.
    bytes.resize(bytes.size() - static_cast<size_t>(c.cut));
    EXPECT_EQ(c.queued, link.QueueRtmRecords(bytes.data(), static_cast<int32_t>(bytes.size())));
  }
  EXPECT_EQ(4, link.QueuedEvents());
  EXPECT_EQ(4, link.EventSemaphore().Count());
}

// A record whose length field says anything at all, the lowest int32 and other negative ones
// included, ends the walk there; the whole records before it are queued.
TEST(QueueRtmRecords, ImpossibleLengthsDropTheRest) {
  const auto good = RtmRecord(2, std::vector<uint8_t>(10, 1), 1);
  // The values cover the extremes, negatives, zero, and values just around the smallest size; the
  // walk must stop at each of them without queuing the good record that follows.
  for (const int32_t length : {INT32_MIN, INT32_MIN + 27, -28, -1, 0, 27, 28, INT32_MAX}) {
    SCOPED_TRACE(length);
    CVexaLink link(16, 16, 16);
    std::vector<uint8_t> bad = RtmRecord(2, std::vector<uint8_t>(10, 2), 2);
    // Overwrites the length field at offset 0 of the second record.
    std::memcpy(bad.data(), &length, 4);
    std::vector<uint8_t> bytes = good;
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    bytes.insert(bytes.end(), good.begin(), good.end());
    EXPECT_EQ(1, link.QueueRtmRecords(bytes.data(), static_cast<int32_t>(bytes.size())));
    // Unpacking leaves such a record to the walk as well.
    std::vector<uint8_t> queue = RtmRecord(64, CompactQueueBlock(9, Calls(1)), 1);
    const size_t first = queue.size();
    queue.insert(queue.end(), bad.begin(), bad.end());
    // Offset 24 is the bad record's type field; setting it to the queued-call kind makes unpacking
    // meet the bad record.
    std::memcpy(queue.data() + first + 24, &kRtmKindQueuedCalls, 4);
    queue.resize(4096);
    int32_t room = 4096;
    CAUdpSocket s;
    s.UnpackEntries(queue.data(), static_cast<int32_t>(first + bad.size()), &room);
    // Only the first record is unpacked (48 + 163), and the bad one is neither unpacked nor kept
    // pending.
    EXPECT_EQ(48 + 163, room);
    EXPECT_EQ(0u, s.PendingCount());
  }
}

}  // namespace
