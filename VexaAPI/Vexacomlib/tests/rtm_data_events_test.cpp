/*
 * Drives CRtmDataEvents with hand-built real-time-monitor records and logs every notification it
 * passes to a sink. Params wraps a record into a parameter list: parameter 0 holds the record
 * type, and parameter 1 holds a block whose 32-bit value at offset 4 claims the record length,
 * with the record itself following from offset 8. The fixture registers three lines so that merged
 * records can be named by the line number of their workgroup or agent pad. Newer records are fed
 * through Process_RTM_DATA_48 and older ones through Process_RTM_DATA with a version word; tests
 * then count the sink's tags and read fields at fixed offsets.
 */
#include "rtm/rtm_data_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_rtm.h"
#include "udp_socket.h"
#include "vexa_link.h"

using namespace vexacom;

namespace {

using Bytes = std::vector<uint8_t>;

// One notification: the sink tag it arrived under and a copy of its bytes.
struct Fired {
  std::string what;
  Bytes record;
};

class Sink : public IRtmEventSink {
 public:
  std::vector<Fired> fired;
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (const auto& f : fired) n += f.what == what;
    return n;
  }
  // Returns the newest record with that tag, or a static empty vector when there is none, so
  // callers can test empty() before indexing.
  const Bytes& Last(const std::string& what) const {
    for (auto it = fired.rbegin(); it != fired.rend(); ++it)
      if (it->what == what) return it->record;
    static const Bytes none;
    return none;
  }

 private:
  // Copies the n bytes so that later checks read the sink's own buffer, not the caller's.
  void Add(const char* what, const uint8_t* r, int32_t n) { fired.push_back({what, Bytes(r, r + n)}); }
  void Notify_SysRTMEvent(const uint8_t* r, int32_t n) override { Add("sys", r, n); }
  void Notify_WgTMEvent(const uint8_t* r, int32_t n) override { Add("wg", r, n); }
  void Notify_AgentRTMEvent(const uint8_t* r, int32_t n) override { Add("agent", r, n); }
  void Notify_AgentRTMEventEx(const uint8_t* r, int32_t n) override { Add("agentEx", r, n); }
  void Notify_WgQueueRTMEvent(const uint8_t* r, int32_t n) override { Add("queue", r, n); }
  void Notify_WgRTMEvent_V48(const uint8_t* r, int32_t n) override { Add("wgDir48", r, n); }
  void Notify_WgRTMEvent_CUM_V48(const uint8_t* r, int32_t n) override { Add("wgCum48", r, n); }
  void Notify_AgentRTMEvent_48(const uint8_t* r, int32_t n) override { Add("agentDir48", r, n); }
  void Notify_AgentRTMEvent_CUM_48(const uint8_t* r, int32_t n) override { Add("agentCum48", r, n); }
  void Notify_AgentRTMEvent_WGCUM_48(const uint8_t* r, int32_t n) override { Add("agentWgCum48", r, n); }
  void Notify_WgQueueRTMEvent_48(const uint8_t* r, int32_t n) override { Add("queue48", r, n); }
};

// These helpers memcpy at any offset, so they need no alignment and use host byte order.
void Put32(Bytes& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
int32_t Get32(const Bytes& b, size_t at) {
  int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
uint16_t Get16(const Bytes& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, &b[at], 2);
  return v;
}
// Reads up to the first zero byte from at onward, so the field read must be terminated inside the
// buffer.
std::string Text(const Bytes& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b[at])); }

// Bytes 0 to 3 of the block stay zero. A non-negative claimed value replaces the true length,
// which lets a test make a block claim more than it holds, as in 11 against 10 bytes.
CLinkParamList Params(int32_t type, const Bytes& record, int32_t claimed = -1) {
  Bytes block(8 + record.size());
  Put32(block, 4, claimed >= 0 ? claimed : static_cast<int32_t>(record.size()));
  std::memcpy(block.data() + 8, record.data(), record.size());
  CLinkParamList p;
  p.AddInt(0, type);
  p.Add(1, 5, static_cast<int32_t>(block.size()), block.data());
  return p;
}

constexpr int32_t kWg = 201, kAgent = 101, kWg2 = 202;

class RtmDataEventsTest : public ::testing::Test {
 protected:
  // events_ is declared after lines_ and sink_, so both exist when their addresses are passed
  // here. The lines are added afterwards, in the body.
  RtmDataEventsTest() : events_(&lines_, &sink_) {
    lines_.Init();
    AddLine(kWg, "6001");
    AddLine(kWg2, "6002");
    AddLine(kAgent, "1001");
  }
  void AddLine(int32_t pad, const char* number) {
    CLineRecord r;
    r.pad = pad;
    std::strcpy(r.Number, number);
    lines_.Set(pad, r);
  }
  void Feed48(int32_t type, const Bytes& record) {
    CLinkParamList p = Params(type, record);
    events_.Process_RTM_DATA_48(0, p);
  }
  void FeedOld(int32_t type, const Bytes& record, int32_t version) {
    CLinkParamList p = Params(type, record);
    events_.Process_RTM_DATA(0, p, version);
  }
  // The fields are written into a 39-byte buffer first, and size then cuts or pads it, so a short
  // record loses its later fields and a long one gains zero bytes.
  static Bytes WgDir(int32_t pad, uint16_t inQueue, size_t size = 39) {
    Bytes r(39, 0);
    Put32(r, 0, pad);
    r[4] = 3;
    Put32(r, 5, 777);
    Put16(r, 9, inQueue);
    Put16(r, 11, 4);
    Put32(r, 13, 0x12345);  // only the low 16 bits fit
    Put16(r, 35, 9);        // agents logged in
    r.resize(size);
    return r;
  }
  // The six 32-bit counters at 27 + 4*i hold 1 to 6, which the merge sums into 21 abandoned calls;
  // the in and out calls, 10 and 20, become 30.
  static Bytes WgCum(int32_t pad) {
    Bytes r(89, 0);
    Put32(r, 0, pad);
    Put16(r, 9, 15);  // period
    for (int i = 0; i < 6; ++i) Put32(r, 27 + 4 * i, i + 1);  // abandoned in queue .. to others: 1..6
    Put16(r, 57, 95);                                          // service level
    Put32(r, 23, 3);                                           // queue overflows
    Put32(r, 73, 10);                                          // in calls
    Put32(r, 81, 20);                                          // out calls
    return r;
  }
  // A 20-byte head, with the group count at byte 15, is followed by one 18-byte entry per group:
  // the group pad at +0, 1 at +4 (read back as logged in) and 7 at +13 (read back as the reason
  // code).
  static Bytes AgentDir(int32_t pad, uint8_t status, std::vector<int32_t> groups) {
    Bytes r(20 + 18 * groups.size(), 0);
    Put32(r, 0, pad);
    Put32(r, 4, 555);
    r[8] = status;
    Put16(r, 9, 0x0102);
    r[15] = static_cast<uint8_t>(groups.size());
    for (size_t k = 0; k < groups.size(); ++k) {
      Put32(r, 20 + 18 * k, groups[k]);
      r[20 + 18 * k + 4] = 1;
      r[20 + 18 * k + 13] = 7;
    }
    return r;
  }
  static Bytes AgentCum(int32_t pad) {
    Bytes r(40, 0);
    Put32(r, 0, pad);
    Put16(r, 22, 12);
    return r;
  }
  // A 15-byte head, with the group count at byte 10, is followed by one 32-byte entry per group,
  // whose value 3600 at +28 comes back as the login duration.
  static Bytes AgentWgCum(int32_t pad, std::vector<int32_t> groups) {
    Bytes r(15 + 32 * groups.size(), 0);
    Put32(r, 0, pad);
    r[10] = static_cast<uint8_t>(groups.size());
    for (size_t k = 0; k < groups.size(); ++k) {
      Put32(r, 15 + 32 * k, groups[k]);
      Put32(r, 15 + 32 * k + 28, 3600);
    }
    return r;
  }

  CLineTable lines_;
  Sink sink_;
  CRtmDataEvents events_;
};

// A workgroup event needs both a directory and a cumulative record for the pad, whichever arrives
// first. The merged record is 112 bytes and starts with the line number "6001". The raw records
// are still forwarded under their own tags.
TEST_F(RtmDataEventsTest, WorkgroupEventFiresOnceBothKindsAreMerged) {
  Feed48(RTM_WG_CUM_48, WgCum(kWg));
  EXPECT_EQ(0u, sink_.Count("wg"));
  Feed48(RTM_WG_DIR_48, WgDir(kWg, 2));
  ASSERT_EQ(1u, sink_.Count("wg"));
  const Bytes& w = sink_.Last("wg");
  ASSERT_EQ(112u, w.size());
  EXPECT_EQ("6001", Text(w, 0));
  EXPECT_EQ(2, Get16(w, 34));               // calls in queue
  EXPECT_EQ(0x2345, Get16(w, 40));          // longest wait, low 16 bits
  EXPECT_EQ(9, Get16(w, 44));               // agents logged in
  EXPECT_EQ(30, Get16(w, 68));              // calls: in + out
  EXPECT_EQ(21, Get16(w, 98));              // abandoned before answer: the six summed
  EXPECT_EQ(7, Get16(w, 100));              // to voice mail: with and without a message
  EXPECT_EQ(15, Get16(w, 64));              // period
  EXPECT_EQ(3, Get16(w, 108));              // queue overflows
  EXPECT_EQ(95, Get16(w, 110));             // service level
  EXPECT_EQ(1u, sink_.Count("wgDir48"));
  EXPECT_EQ(1u, sink_.Count("wgCum48"));
  // Two directories in a row, then the cumulative record: one event, with the second's values.
  Feed48(RTM_WG_DIR_48, WgDir(kWg, 5));
  Feed48(RTM_WG_DIR_48, WgDir(kWg, 6));
  EXPECT_EQ(1u, sink_.Count("wg"));
  Feed48(RTM_WG_CUM_48, WgCum(kWg));
  ASSERT_EQ(2u, sink_.Count("wg"));
  EXPECT_EQ(6, Get16(sink_.Last("wg"), 34));
}

// A 40-byte directory is dropped without being forwarded or merged, so only kWg's workgroup is
// counted. A 6-byte one is accepted and adds kWg2, with its missing fields read as zero.
TEST_F(RtmDataEventsTest, DirectorySizeLimit) {
  Feed48(RTM_WG_DIR_48, WgDir(kWg, 1, 39));
  Feed48(RTM_WG_DIR_48, WgDir(kWg2, 1, 40));  // too long: neither merged nor forwarded
  EXPECT_EQ(1u, sink_.Count("wgDir48"));
  EXPECT_EQ(1u, events_.WorkgroupCount());
  // A short record reads as zeros past its end.
  Feed48(RTM_WG_DIR_48, WgDir(kWg2, 1, 6));
  EXPECT_EQ(2u, events_.WorkgroupCount());
}

// Every event needs fresh records of all three kinds: in each round the count stays at round - 1
// until the third kind arrives. The merged record is 5297 bytes, with per-group entries 81 bytes
// apart starting at offset 113. Group 999 has no line, so its entry keeps an empty name.
TEST_F(RtmDataEventsTest, AgentEventNeedsAllThreeKindsEachTime) {
  const std::vector<std::pair<int32_t, Bytes>> kinds = {
      {RTM_AGENT_WGCUM_48, AgentWgCum(kAgent, {kWg, 999})},
      {RTM_AGENT_DIR_48, AgentDir(kAgent, 3, {kWg, 999})},
      {RTM_AGENT_CUM_48, AgentCum(kAgent)},
  };
  for (int round = 1; round <= 2; ++round) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      EXPECT_EQ(static_cast<size_t>(round - 1), sink_.Count("agentEx"));
      Feed48(kinds[i].first, kinds[i].second);
    }
    ASSERT_EQ(static_cast<size_t>(round), sink_.Count("agentEx"));
  }
  const Bytes& a = sink_.Last("agentEx");
  ASSERT_EQ(5297u, a.size());
  EXPECT_EQ("1001", Text(a, 0));
  EXPECT_EQ(5, a[21]);                  // directory status 3
  EXPECT_EQ(2, a[22]);                  // low byte of the mask
  EXPECT_EQ(2, Get16(a, 59));           // two groups
  EXPECT_EQ(12, Get32(a, 81));          // extension in-calls from the cumulative record
  EXPECT_EQ("6001", Text(a, 113));      // entry 0 named by its workgroup's line
  EXPECT_EQ(1, Get32(a, 113 + 17));     // logged in
  EXPECT_EQ(7, Get32(a, 113 + 29));     // reason code
  EXPECT_EQ(3600, Get32(a, 113 + 73));  // login duration
  EXPECT_EQ("", Text(a, 113 + 81));     // entry 1: no such workgroup line, left as it was
}

// Directory status maps 2 to 2, 3 to 5, 4 to 4 and 6 to 1; 1, 5 and the unknown 9 all map to 0.
// Each status is fed twice, so the mapping is checked both for an agent the merge has just met and
// for one it already holds.
TEST_F(RtmDataEventsTest, AgentStatusMapping) {
  const std::pair<uint8_t, uint8_t> table[] = {{2, 2}, {3, 5}, {4, 4}, {6, 1}, {1, 0}, {5, 0}, {9, 0}};
  for (const auto& [from, to] : table) {
    for (int pass = 0; pass < 2; ++pass) {  // the first pass of the table meets a new agent
      Feed48(RTM_AGENT_DIR_48, AgentDir(kAgent, from, {}));
      Feed48(RTM_AGENT_CUM_48, AgentCum(kAgent));
      Feed48(RTM_AGENT_WGCUM_48, AgentWgCum(kAgent, {}));
      ASSERT_FALSE(sink_.Last("agentEx").empty());
      EXPECT_EQ(to, sink_.Last("agentEx")[21]) << int(from);
    }
  }
}

// A record whose head pad has no line creates no merge state, but the raw record is still passed
// on.
TEST_F(RtmDataEventsTest, UnknownHeadPadMergesNothing) {
  Feed48(RTM_AGENT_DIR_48, AgentDir(999, 2, {}));
  Feed48(RTM_WG_DIR_48, WgDir(999, 1));
  EXPECT_EQ(0u, events_.AgentCount());
  EXPECT_EQ(0u, events_.WorkgroupCount());
  EXPECT_EQ(1u, sink_.Count("agentDir48"));  // still forwarded
}

// The input has a 20-byte head and 128 entries of 163 bytes, 20 + 128*163 = 20884 bytes; the
// output has a 36-byte head and 115-byte entries, 36 + 128*115 = 14756. The waiting count of 200
// is copied as given, even though only 128 entries exist. In each entry the 41-byte name with no
// terminator is cut to 40 characters, and the fields at +152 and +45 move to +45 and +49.
TEST_F(RtmDataEventsTest, QueueDirectoryBecomesTheQueueRecord) {
  Bytes r(20884, 0);
  Put32(r, 0, kWg);
  r[5] = 1;
  Put16(r, 18, 200);
  for (int k = 0; k < 128; ++k) {
    Put32(r, 20 + 163 * k, 5000 + k);
    std::memset(&r[20 + 163 * k + 4], 'x', 41);  // no terminator
    std::strcpy(reinterpret_cast<char*>(&r[20 + 163 * k + 45]), "Caller");
    Put32(r, 20 + 163 * k + 152, 42);
  }
  Feed48(RTM_WG_QUEUE_DIR_48, r);
  ASSERT_EQ(1u, sink_.Count("queue"));
  const Bytes& q = sink_.Last("queue");
  ASSERT_EQ(14756u, q.size());
  EXPECT_EQ("6001", Text(q, 0));
  EXPECT_EQ(1, Get32(q, 18));
  EXPECT_EQ(200, Get16(q, 34));
  const size_t last = 36 + 115 * 127;
  EXPECT_EQ(5127, Get32(q, last));
  EXPECT_EQ(std::string(40, 'x'), Text(q, last + 4));
  EXPECT_EQ(42, Get32(q, last + 45));
  EXPECT_EQ("Caller", Text(q, last + 49));
  EXPECT_EQ(1u, sink_.Count("queue48"));
}

// For the older family the accepted size depends on type and version. A 110-byte workgroup record
// is forwarded at version 0x2020 but not at 0x2000, while 108 bytes passes at 0x2000. System
// records must be 54 bytes. A queue record of 14757 bytes, and the unknown type 16, fire nothing.
// Whatever does fire keeps its original size.
TEST_F(RtmDataEventsTest, OlderFamily) {
  struct Case {
    int32_t type;
    size_t size;
    int32_t version;
    const char* fired;  // nullptr: nothing
  } cases[] = {
      {RTM_OLD_WORKGROUP, 110, 0x2000, nullptr}, {RTM_OLD_WORKGROUP, 110, 0x2020, "wg"},
      {RTM_OLD_WORKGROUP, 108, 0x2000, "wg"},    {RTM_OLD_WORKGROUP, 50, 0, nullptr},
      {RTM_SYSTEM, 54, 0x2500, "sys"},           {RTM_SYSTEM, 55, 0x2500, nullptr},
      {RTM_OLD_WG_QUEUE, 14757, 0x2600, nullptr}, {RTM_OLD_AGENT, 9000, 0x2600, "agent"},
      {RTM_OLD_AGENT_EX, 10, 0x2600, "agentEx"}, {16, 10, 0x2600, nullptr},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so every case's count of notifications starts from zero.
    sink_.fired.clear();
    FeedOld(c.type, Bytes(c.size, 1), c.version);
    if (c.fired == nullptr) {
      EXPECT_TRUE(sink_.fired.empty()) << c.type << " " << c.size;
    } else {
      ASSERT_EQ(1u, sink_.fired.size()) << c.type << " " << c.size;
      EXPECT_EQ(c.fired, sink_.fired[0].what);
      EXPECT_EQ(c.size, sink_.fired[0].record.size());
    }
  }
}

// Three lists must each be dropped without any notification: one with no data block, one whose
// block claims 11 bytes but holds 10, and one with its type and block under swapped ids.
TEST_F(RtmDataEventsTest, MalformedParametersAreDropped) {
  CLinkParamList onlyType;
  onlyType.AddInt(0, RTM_SYSTEM);
  events_.Process_RTM_DATA_48(0, onlyType);
  CLinkParamList overclaimed = Params(RTM_SYSTEM, Bytes(10, 0), 11);  // claims more than it holds
  events_.Process_RTM_DATA_48(0, overclaimed);
  CLinkParamList swapped;
  swapped.Add(0, 5, 8, Bytes(8, 0).data());
  swapped.AddInt(1, RTM_SYSTEM);
  events_.Process_RTM_DATA(0, swapped, 0x2000);
  EXPECT_TRUE(sink_.fired.empty());
}

// The same queue directory over the link and over multicast reaches the merge as the same record.
TEST_F(RtmDataEventsTest, BothTransportsGiveTheSameRecord) {
  // A two-entry compact queue block goes once through a TCP packet decoded by the link and once
  // through a multicast record unpacked by the socket; both must reach Process_RTM_DATA_48 as
  // identical records.
  const Bytes compact = linksim::CompactQueueBlock(kWg, {{71, "5550001", "Ann", "800"}, {72, "5550002", "Bob", ""}});
  auto deliver = [this](CVexaLink& link) {
    int32_t location, sequence, code;
    CLinkParamList params;
    ASSERT_EQ(LINK_OK, link.GetEvent(&location, &sequence, &code, &params));
    EXPECT_EQ(5016, code);
    events_.Process_RTM_DATA_48(location, params);
  };
  {  // over TCP: the link's packet decoding unpacks the entries
    CVexaLink link(16, 16, 16);
    const Bytes packet = linksim::EncodePacket({linksim::RtmTcpEvent(RTM_WG_QUEUE_DIR_48, compact, 7)});
    // DispatchPayload receives the packet without its first four bytes.
    link.DispatchPayload(static_cast<int32_t>(packet.size() - 4), packet.data() + 4);
    deliver(link);
  }
  {  // over multicast: the socket unpacks the entries, the receive loop queues the record
    CVexaLink link(16, 16, 16);
    CAUdpSocket socket;
    Bytes bytes = linksim::RtmRecord(RTM_WG_QUEUE_DIR_48, compact, 1, 7);
    const int32_t length = static_cast<int32_t>(bytes.size());
    bytes.resize(4096);
    int32_t room = 4096;
    // room goes in as the buffer's 4096-byte capacity and comes back as the unpacked length, which
    // QueueRtmRecords then reads.
    socket.UnpackEntries(bytes.data(), length, &room);
    ASSERT_EQ(1, link.QueueRtmRecords(bytes.data(), room));
    deliver(link);
  }
  // Each transport yields the merged "queue" record followed by the forwarded directory, so
  // fired[0] and fired[2] are the merged records and fired[1] and fired[3] the forwarded
  // directories. Entry 1 starts at 36 + 115.
  ASSERT_EQ(4u, sink_.fired.size());
  ASSERT_EQ("queue", sink_.fired[0].what);  // merged first, then forwarded
  ASSERT_EQ("queue", sink_.fired[2].what);
  EXPECT_EQ(sink_.fired[0].record, sink_.fired[2].record);
  EXPECT_EQ(sink_.fired[1].record, sink_.fired[3].record);  // the forwarded directories too
  const Bytes& q = sink_.fired[0].record;
  EXPECT_EQ(2, Get16(q, 34));
  EXPECT_EQ(72, Get32(q, 36 + 115));
  EXPECT_EQ("5550002", Text(q, 36 + 115 + 4));
  EXPECT_EQ("Bob", Text(q, 36 + 115 + 49));
}

}  // namespace
