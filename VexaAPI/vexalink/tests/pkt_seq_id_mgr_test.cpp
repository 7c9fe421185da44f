#include "pkt_seq_id_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win/clock.h"
#include "sim_rtm.h"

using namespace vexacom;
using linksim::RtmFrame;
using linksim::RtmSyncFrame;
using linksim::SimGuid;

namespace {

const SimGuid kGuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const SimGuid kOtherGuid = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Each frame carries its own id as its 4 data bytes, so the output shows the delivered order.
std::vector<uint8_t> Frame(int32_t id, const SimGuid& guid = kGuid) {
  std::vector<uint8_t> data(4);
  std::memcpy(data.data(), &id, 4);
  return RtmFrame(id, guid, data);
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> frames) {
  std::vector<uint8_t> d;
  for (const auto& f : frames) d.insert(d.end(), f.begin(), f.end());
  return d;
}

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() : scoped_(&clock_) {
    tracker_.Reset();
    tracker_.Configure(30, 20, kGuid.data());
  }

  // Feeds one datagram; returns the ids delivered.
  std::vector<int32_t> Feed(const std::vector<uint8_t>& datagram, int32_t capacity = 4096) {
    std::vector<uint8_t> out(static_cast<size_t>(capacity) + 1);
    int32_t room = capacity;
    EXPECT_EQ(0, tracker_.Process(out.data(), datagram.data(), &room, static_cast<int32_t>(datagram.size())));
    EXPECT_EQ(0, room % 4);
    std::vector<int32_t> ids(static_cast<size_t>(room / 4));
    if (room > 0) std::memcpy(ids.data(), out.data(), static_cast<size_t>(room));
    return ids;
  }
  std::vector<int32_t> Lost(bool* fine = nullptr) {
    int32_t ids[64];
    int32_t count = 64;
    const bool ok = tracker_.GetLostIds(ids, &count);
    if (fine) *fine = ok;
    return std::vector<int32_t>(ids, ids + count);
  }
  void Seconds(int s) { clock_.Advance(static_cast<uint64_t>(s) * 1000); }

  platform::win::VirtualClock clock_;
  platform::win::ScopedClock scoped_;
  CPktSeqIDMgr tracker_;
};

using V = std::vector<int32_t>;

TEST_F(TrackerTest, GapIsRequestedOnceAndFilledInOrder) {
  EXPECT_EQ(V{}, Lost());  // first look: nothing received yet
  EXPECT_EQ((V{100, 101}), Feed(Join({Frame(100), Frame(101)})));
  EXPECT_EQ(V{}, Feed(Frame(103)));  // 102 missing, 103 held
  EXPECT_EQ(V{102}, Lost());
  EXPECT_EQ(V{}, Lost());  // asked for once only
  EXPECT_EQ((V{102, 103}), Feed(Frame(102)));
  EXPECT_EQ(V{104}, Feed(Frame(104)));
  EXPECT_EQ(0, tracker_.HeldBytes());
}

TEST_F(TrackerTest, MissingIdIsGivenUpAfterTheHoldTime) {
  Feed(Join({Frame(100), Frame(101), Frame(103)}));
  Seconds(29);
  EXPECT_EQ(V{}, Feed(RtmSyncFrame(103, kGuid)));
  Seconds(1);
  EXPECT_EQ(V{103}, Feed(RtmSyncFrame(103, kGuid)));  // any datagram 30 s later drains
  EXPECT_EQ(V{}, Feed(Frame(102)));                     // too late: an old duplicate
  EXPECT_EQ(V{104}, Feed(Frame(104)));
}

TEST_F(TrackerTest, SyncFrames) {
  EXPECT_EQ(V{}, Feed(RtmSyncFrame(99, kGuid)));  // sets the numbering
  EXPECT_EQ(V{100}, Feed(Frame(100)));
  Feed(RtmSyncFrame(100, kGuid));  // names the id just before the expected one: nothing
  EXPECT_EQ(V{}, Lost());
  Feed(RtmSyncFrame(102, kGuid));  // names the one after the expected one: both missing
  EXPECT_EQ((V{101, 102}), Lost());
  EXPECT_EQ((V{101, 102, 103}), Feed(Join({Frame(102), Frame(101), Frame(103)})));
}

TEST_F(TrackerTest, FarOrOldIdsAreDropped) {
  Feed(Frame(100));
  EXPECT_EQ(V{}, Feed(Frame(101 + 300)));  // 300 steps beyond the oldest pending slot (101)
  EXPECT_EQ(V{}, Feed(Frame(100)));        // a duplicate
  EXPECT_EQ(V{}, Feed(Frame(99)));
  EXPECT_EQ(V{101}, Feed(Frame(101)));
  EXPECT_EQ(V{}, Lost());
  EXPECT_EQ(V{}, Feed(Frame(101 + 299)));  // held behind 298 missing ids
  EXPECT_EQ(64u, Lost().size());          // 64 per request
}

TEST_F(TrackerTest, IdsWrapTo16) {
  EXPECT_EQ(16, CPktSeqIDMgr::NextId(CPktSeqIDMgr::kLastDataId));
  EXPECT_EQ(16, CPktSeqIDMgr::NextId(0));
  EXPECT_EQ(1, CPktSeqIDMgr::Distance(CPktSeqIDMgr::kLastDataId, 16));
  const int32_t last = CPktSeqIDMgr::kLastDataId;
  EXPECT_EQ((V{last - 1, last}), Feed(Join({Frame(last - 1), Frame(last)})));
  EXPECT_EQ(V{}, Feed(Frame(17)));  // 16 missing across the wrap
  EXPECT_EQ(V{16}, Lost());
  EXPECT_EQ((V{16, 17}), Feed(Frame(16)));
  EXPECT_EQ(V{}, Feed(Frame(last)));  // the id before the wrap is old now
}

TEST_F(TrackerTest, InvalidIdsAreSkippedByTheirSize) {
  Feed(Frame(100));
  const auto d = Join({Frame(0), Frame(2), Frame(15), Frame(CPktSeqIDMgr::kLastDataId + 1), Frame(101)});
  EXPECT_EQ(V{101}, Feed(d));
}

TEST_F(TrackerTest, AnotherStreamEndsTheDatagram) {
  Feed(Frame(100));
  EXPECT_EQ(V{101}, Feed(Join({Frame(101), Frame(102, kOtherGuid), Frame(103)})));
  EXPECT_EQ(V{102}, Feed(Frame(102)));
}

TEST_F(TrackerTest, ReusedSlotIsRequestedAgain) {
  Feed(Join({Frame(100), Frame(102)}));
  EXPECT_EQ(V{101}, Lost());
  Feed(Frame(101));
  for (int32_t id = 103; id <= 100 + CPktSeqIDMgr::kSlots; ++id) Feed(Frame(id));
  // 401 lands in the slot 101 had; it goes missing and is asked for again.
  Feed(Frame(402));
  EXPECT_EQ(V{401}, Lost());
}

TEST_F(TrackerTest, SmallOutputHoldsFramesForLater) {
  EXPECT_EQ(V{}, Feed(Frame(100), 3));  // does not fit: held
  EXPECT_EQ((V{100, 101}), Feed(Frame(101)));
  // A datagram with more than fits: the call ends when the output is full.
  EXPECT_EQ((V{102, 103}), Feed(Join({Frame(102), Frame(103), Frame(104)}), 8));
  // 104 was never looked at: it counts as missing.
  EXPECT_EQ(V{}, Feed(Frame(105)));
  EXPECT_EQ(V{104}, Lost());
  EXPECT_EQ((V{104, 105}), Feed(Frame(104)));
}

TEST_F(TrackerTest, StreamRunningBadly) {
  bool fine = true;
  Lost(&fine);
  Feed(Frame(100));
  Feed(Frame(110));  // 9 missing of 11
  EXPECT_EQ(9u, Lost(&fine).size());
  EXPECT_TRUE(fine);  // the missing slots are younger than the window start
  Seconds(31);
  Feed(RtmSyncFrame(110, kGuid));
  Lost(&fine);
  EXPECT_FALSE(fine);

  tracker_.Reset();
  tracker_.Configure(30, 20, kGuid.data());
  Lost(&fine);
  Feed(Frame(500));
  Seconds(179);
  Lost(&fine);
  EXPECT_TRUE(fine);
  Seconds(1);
  Lost(&fine);
  EXPECT_FALSE(fine);  // 180 s without a frame
}

TEST_F(TrackerTest, MalformedFramesStayInsideTheDatagram) {
  Feed(Frame(100));
  auto shortSize = Frame(101);
  shortSize[20] = 10;  // frame size below its head
  auto hugeSize = Frame(101);
  hugeSize[23] = 0x7F;
  auto zero = Frame(101);
  std::memset(&zero[20], 0, 4);
  auto sync = RtmSyncFrame(150, kGuid);
  sync.resize(27);  // a sync frame cut short
  const std::vector<uint8_t> cases[] = {shortSize, hugeSize, zero, sync, {1, 0, 0}, Frame(101, kOtherGuid)};
  for (const auto& c : cases) EXPECT_EQ(V{}, Feed(c));
  EXPECT_EQ(V{}, Lost());
  EXPECT_EQ(V{101}, Feed(Frame(101)));
}

}  // namespace
