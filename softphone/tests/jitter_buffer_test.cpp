// The jitter buffer fed by a scripted source, timed on a virtual clock: ordering of packets that
// arrive out of order, pre-buffering, the wait for missing packets, late packets and duplicates,
// pool exhaustion, lost packets, the marker run, both wraps (timestamps, sequence numbers), and
// steps of the sender's timestamps and sequence numbers.
#include "JitterBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "media_testlib.h"
#include "platform/win/clock.h"

namespace {

using mediatest::RtpFields;
using mediatest::ScriptedSource;
using mediatest::WaitFor;

constexpr int kEmpty = -1;
constexpr int64_t kAny = std::numeric_limits<int64_t>::min();

struct Step {
  char kind;        // 'P' push, 'R' read, 'D' the counts as they are, without a read
  uint32_t ts;      // push: the packet's timestamp
  int seq;          // push: the packet's sequence number; read: the one expected, or kEmpty;
                    // counts: discarded
  bool marker;
  int64_t lost;     // read, counts: lost afterwards (as a signed 32-bit value), or kAny
  int waitedMs;     // read: how long it waited on the buffer's clock
  uint32_t ssrc;    // push
};
constexpr uint32_t kSsrc = 0x11223344;
Step P(uint32_t ts, int seq, bool marker = false, uint32_t ssrc = kSsrc) {
  return {'P', ts, seq, marker, kAny, 0, ssrc};
}
Step R(int expect, int waitedMs, int64_t lost = kAny) { return {'R', 0, expect, false, lost, waitedMs, 0}; }
Step D(int discarded, int64_t lost) { return {'D', 0, discarded, false, lost, 0, 0}; }

// Timestamps of the steps: half a second, three seconds, 2^30 back.
constexpr uint32_t kHalfSecond = 4000;
constexpr uint32_t kThreeSeconds = 24000;
constexpr uint32_t k2To30 = 1u << 30;

struct Case {
  const char* name;
  uint32_t frames;
  std::vector<Step> steps;
  uint32_t discarded;
  uint32_t late;
};

// Moves a virtual clock on by 1 ms whenever every thread that waits on it has seen the time: the
// buffer's waits then end at the same virtual times on every run (give or take the one tick a
// waiter that is leaving may still see), however the threads are scheduled.
class Ticker {
 public:
  Ticker()
      : scoped_(&clock_), thread_([this] {
          while (!stop_.load()) {
            if (clock_.Waiters() > 0 && clock_.Settled()) {
              clock_.Advance(1);
            } else {
              std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
          }
        }) {}
  ~Ticker() {
    stop_.store(true);
    thread_.join();
  }
  uint64_t Now() { return clock_.NowMs(); }

 private:
  platform::win::VirtualClock clock_;
  platform::win::ScopedClock scoped_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pushes one packet and waits until the buffer has taken it and asked for the next one (so a
// frame the pool had to give up is already discarded).
void Push(ScriptedSource& source, CRtpJitterBuffer& jb, const Step& s) {
  const uint32_t before = jb.Received();
  RtpFields f;
  f.ts = s.ts;
  f.seq = static_cast<uint16_t>(s.seq);
  f.marker = s.marker;
  f.ssrc = s.ssrc;
  const int calls = source.Calls();
  source.Push(f);
  ASSERT_TRUE(WaitFor([&] { return jb.Received() == before + 1 && source.Calls() > calls; }));
}

// Delay 240 (30 ms). Packets are pushed at once; each read is timed on the virtual clock.
TEST(JitterBuffer, ScriptedPacketTable) {
  const Case cases[] = {
      {"a read before any packet waits 30 ms and is empty", 3, {R(kEmpty, 30)}, 0, 0},
      {"the first packet is held for the delay", 3, {P(1000, 1), R(1, 30), P(1160, 2), R(2, 0)}, 0, 0},
      {"queued packets spanning half the delay end the pre-buffering",
       3,
       {P(1000, 1), P(1160, 2), R(1, 0), R(2, 0), R(kEmpty, 30)},
       0,
       0},
      {"packets that arrive out of order go out in order",
       5,
       {P(1000, 2), P(1320, 4), P(840, 1), P(1160, 3), R(1, 0), R(2, 0), R(3, 0), R(4, 0, 0)},
       0,
       0},
      {"a packet behind a gap waits twice the delay for the missing one, then goes",
       3,
       {P(160, 1), R(1, 30), P(480, 3), R(kEmpty, 30), R(3, 30, 1), P(640, 4), R(4, 0, 1)},
       0,
       0},
      {"the missing packet that comes while its successor waits goes first",
       4,
       {P(160, 1), R(1, 30), P(480, 3), P(320, 2), R(2, 0, 0), R(3, 0, 0)},
       0,
       0},
      {"a packet that comes after a later one went out is dropped as late, and counted at once",
       3,
       {P(160, 1), R(1, 30), P(480, 3), R(kEmpty, 30), R(3, 30, 1), P(320, 2), D(1, 0), R(kEmpty, 30), P(640, 4),
        R(4, 0, 0)},
       0,
       1},
      {"packets half a second behind, a little behind in sequence, are late: dropped, never a new timeline",
       3,
       {P(1000, 1), R(1, 30), P(1160 + kHalfSecond, 30), R(kEmpty, 30), R(30, 30, 28), P(1160, 2), P(1320, 3),
        D(2, 26), P(1320 + kHalfSecond, 31), R(31, 0, 26), P(1480, 4), D(3, 25), R(kEmpty, 30, 25)},
       0,
       3},
      {"late packets are counted while nothing plays",
       4,
       {P(30000, 10), R(10, 30), P(28000, 5), P(28240, 6), P(28480, 7), D(3, 0), R(kEmpty, 30, 0)},
       0,
       3},
      {"a timestamp step back of half a second, the sequence going on, restarts the timeline",
       3,
       {P(30000, 1), R(1, 30), P(30160, 2), R(2, 0), P(30320 - kHalfSecond, 3), R(3, 0, 0),
        P(30480 - kHalfSecond, 4), R(4, 0, 0)},
       0,
       0},
      {"a timestamp step back of three seconds restarts the timeline",
       3,
       {P(30000, 1), R(1, 30), P(30160, 2), R(2, 0), P(30320 - kThreeSeconds, 3), R(3, 0, 0),
        P(30480 - kThreeSeconds, 4), R(4, 0, 0), P(30640 - kThreeSeconds, 5), R(5, 0, 0)},
       0,
       0},
      {"a timestamp step of 2^30 back restarts the timeline",
       3,
       {P(30000, 1), R(1, 30), P(30160, 2), R(2, 0), P(30320 - k2To30, 3), R(3, 0, 0), P(30480 - k2To30, 4),
        R(4, 0, 0)},
       0,
       0},
      {"the old timeline's packet that comes behind the step plays first; after it went out, late",
       4,
       {P(30000, 1), R(1, 30), P(30320 - kThreeSeconds, 3), P(30160, 2), R(2, 0), R(3, 0, 0),
        P(30480 - kThreeSeconds, 5), R(kEmpty, 30), R(5, 30, 1), P(30480, 4), D(1, 0), P(30640 - kThreeSeconds, 6),
        R(6, 0, 0)},
       0,
       1},
      {"a jump of sequence and timestamps plays from its second packet, counted afresh",
       3,
       {P(30000, 1), R(1, 30), P(30160, 2), R(2, 0), P(900, 40000), D(1, 0), P(1060, 40001), R(40001, 0, 0),
        P(1220, 40002), R(40002, 0, 0)},
       0,
       1},
      {"a new source (the session took it in place of the old) plays from its first packet, counted afresh",
       3,
       {P(30000, 1), R(1, 30), P(30160, 2), R(2, 0), P(900, 40000, false, 0x5EC0AD00), R(40000, 0, 0),
        P(1060, 40001, false, 0x5EC0AD00), R(40001, 0, 0)},
       0,
       0},
      {"a marked packet that fits no timeline starts one at once",
       3,
       {P(30000, 1), R(1, 30), P(900, 40000, true), R(40000, 30, 0), P(1060, 40001), R(40001, 0, 0)},
       0,
       0},
      {"a late packet older than the first one played is not lost either",
       3,
       {P(320, 2), R(2, 30), P(160, 1), R(kEmpty, 30), P(480, 3), R(3, 0, 0)},
       0,
       1},
      {"a duplicate is dropped, never played twice",
       4,
       {P(160, 1), R(1, 30), P(320, 2), P(320, 2), R(2, 0), P(320, 2), R(kEmpty, 30, 0)},
       0,
       0},
      {"an exhausted pool nobody reads drops the oldest: discarded, not lost",
       3,
       {P(160, 1), P(320, 2), P(480, 3), R(2, 0), R(3, 0, 0)},
       1,
       0},
      {"an equal timestamp sorts before the newest",
       4,
       {P(240, 1), P(480, 2), P(480, 3), R(1, 0), R(kEmpty, 30), R(3, 30), R(2, 0)},
       0,
       0},
      {"timestamps wrapping past 2^32 keep their order",
       4,
       {P(0xFFFFFF00u, 1), P(0x60, 3), P(0xFFFFFFA0u, 2), R(1, 0), R(2, 0), R(3, 0)},
       0,
       0},
      {"a loss before the sequence wrap stays counted after it",
       3,
       {P(160, 65533), R(65533, 30), P(320, 65535), R(kEmpty, 30), R(65535, 30, 1), P(480, 0), R(0, 0, 1),
        P(640, 1), R(1, 0, 1)},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticker ticker;
    ScriptedSource source;
    CRtpJitterBuffer jb(&source, 240, c.frames);
    CRTPPacket out(CRtpJitterBuffer::kFramePayload);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.kind == 'P') {
        Push(source, jb, s);
        continue;
      }
      if (s.kind == 'D') {
        EXPECT_EQ(jb.Discarded(), static_cast<uint32_t>(s.seq));
        EXPECT_EQ(static_cast<int32_t>(jb.Lost()), s.lost);
        continue;
      }
      const uint64_t before = ticker.Now();
      ASSERT_TRUE(jb.Read(0, out));
      // A reader that has seen its deadline may still count as waiting for one more tick.
      EXPECT_NEAR(static_cast<int>(ticker.Now() - before), s.waitedMs, 1);
      if (s.seq == kEmpty) {
        EXPECT_EQ(out.GetPayloadLength(), 0);
      } else {
        EXPECT_EQ(out.GetPayloadLength(), 160);
        EXPECT_EQ(out.GetSequenceNumber(), static_cast<uint16_t>(s.seq));
      }
      if (s.lost != kAny) {
        EXPECT_EQ(static_cast<int32_t>(jb.Lost()), s.lost);
      }
    }
    EXPECT_EQ(jb.DiscardedTotal(), c.discarded);
    EXPECT_EQ(jb.Late(), c.late);
    // What the statistics report as discarded: dropped here, for either reason.
    EXPECT_EQ(jb.Discarded(), c.discarded + c.late);
  }
}

TEST(JitterBuffer, MarkerOnEveryPacketRearmsPreBufferingOnlyForTheFirstNine) {
  ScriptedSource source;
  CRtpJitterBuffer jb(&source, 240, 3);
  CRTPPacket out(CRtpJitterBuffer::kFramePayload);
  for (int k = 1; k <= 12; ++k) {
    SCOPED_TRACE(k);
    Push(source, jb, P(160u * k, k, true));
    EXPECT_EQ(jb.PreBuffering(), k < 10);
    ASSERT_TRUE(jb.Read(0, out));  // the pre-buffering ends with the delay
    EXPECT_EQ(out.GetSequenceNumber(), k);
  }
  // A packet without the marker ends the run: the next marked one counts from 1 again.
  Push(source, jb, P(160u * 13, 13));
  ASSERT_TRUE(jb.Read(0, out));
  Push(source, jb, P(160u * 14, 14, true));
  EXPECT_TRUE(jb.PreBuffering());
}

TEST(JitterBuffer, StopsWhenTheSourceEndsAndOnDestruction) {
  {
    ScriptedSource source;
    CRtpJitterBuffer jb(&source, 240, 3);
    CRTPPacket out(CRtpJitterBuffer::kFramePayload);
    EXPECT_TRUE(jb.Read(0, out));
    source.Close();
    ASSERT_TRUE(WaitFor([&] { return jb.Stopped(); }));
    EXPECT_FALSE(jb.Read(0, out));
  }
  // A source that never ends: the destructor wakes the thread's receive and joins it.
  ScriptedSource source;
  auto jb = std::make_unique<CRtpJitterBuffer>(&source, 240, 3);
  ASSERT_TRUE(WaitFor([&] { return source.Calls() > 0; }));
  jb.reset();
}

}  // namespace
