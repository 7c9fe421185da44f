// The jitter buffer fed by a scripted source: ordering, pre-buffering and the "future" rule
// (p/o/n), pool exhaustion, lost packets, the marker run, and both wraps (timestamps, sequence
// numbers).
#include "JitterBuffer.h"

#include <gtest/gtest.h>

#include <limits>

#include "media_testlib.h"

namespace {

using mediatest::RtpFields;
using mediatest::ScriptedSource;
using mediatest::WaitFor;

constexpr int kEmpty = -1;
constexpr int64_t kAny = std::numeric_limits<int64_t>::min();

struct Step {
  bool push;
  uint32_t ts;      // push: the packet's timestamp; read: the play timestamp
  int seq;          // push: the packet's sequence number; read: the one expected, or kEmpty
  bool marker;
  int64_t lost;     // read: lost afterwards (as a signed 32-bit value), or kAny
};
Step P(uint32_t ts, int seq, bool marker = false) { return {true, ts, seq, marker, kAny}; }
Step R(uint32_t play, int expect, int64_t lost = kAny) { return {false, play, expect, false, lost}; }

struct Case {
  const char* name;
  uint32_t frames;
  std::vector<Step> steps;
  uint32_t discarded;
};

// Pushes one packet and waits until the buffer has queued it and asked for the next one (so a
// frame the pool had to give up is already discarded).
void Push(ScriptedSource& source, CRtpJitterBuffer& jb, const Step& s) {
  const uint32_t before = jb.Received();
  RtpFields f;
  f.ts = s.ts;
  f.seq = static_cast<uint16_t>(s.seq);
  f.marker = s.marker;
  const int calls = source.Calls();
  source.Push(f);
  ASSERT_TRUE(WaitFor([&] { return jb.Received() == before + 1 && source.Calls() > calls; }));
}

TEST(JitterBuffer, ScriptedPacketTable) {
  constexpr uint32_t kFar = 100000;
  const Case cases[] = {
      {"a read before any packet is empty", 3, {R(0, kEmpty)}, 0},
      {"the first packet goes out at once for a distant play position", 3, {P(1000, 1), R(0, 1)}, 0},
      {"an equal timestamp sorts before the newest", 4,
       {P(240, 1), P(480, 2), P(480, 3), R(kFar, 1), R(kFar, 3), R(kFar, 2)}, 0},
      {"an exhausted pool drops the oldest: discarded, not lost", 3,
       {P(160, 1), P(320, 2), P(480, 3), R(kFar, 2, kAny), R(kFar, 3, 0)}, 1},
      {"a gap of 3 is 3 lost", 3, {P(160, 1), R(kFar, 1), P(800, 5), R(kFar, 5, 3)}, 0},
      {"a late packet gives a negative gap", 3,
       {P(160, 1), R(kFar, 1), P(480, 3), R(kFar, 3, 1), P(320, 2), R(kFar, 2, -1), P(640, 4), R(kFar, 4, 0)}, 0},
      {"a duplicate that reaches the buffer is handed out twice and offsets a loss", 4,
       {P(160, 1), R(kFar, 1), P(480, 3), R(kFar, 3, 1), P(480, 3), R(kFar, 3, 0)}, 0},
      {"pre-buffering holds until the queue spans half the delay", 4,
       {P(1000, 1, true), R(1100, kEmpty), P(1100, 2), R(1100, kEmpty), P(1200, 3), R(1100, 1)}, 0},
      {"a play position too far back takes the packet; one within the delay waits", 4,
       {P(1000, 1), P(1160, 2), P(1320, 3), R(900, 1), R(1100, kEmpty), R(1160, 2)}, 0},
      {"near timestamp 0 the future rule still holds", 4,
       {P(100, 1), P(200, 2), R(50, kEmpty), P(300, 3), R(100, 1), R(150, kEmpty), R(200, 2)}, 0},
      {"timestamps wrapping past 2^32 keep their order", 4,
       {P(0xFFFFFF00u, 1), P(0x60, 3), P(0xFFFFFFA0u, 2), R(0xFFFFFF00u, 1), R(0xFFFFFF00u, 2),
        R(0xFFFFFF00u, 3)},
       0},
      {"a loss before the sequence wrap stays counted after it", 3,
       {P(160, 65533), R(kFar, 65533), P(320, 65535), R(kFar, 65535, 1), P(480, 0), R(kFar, 0, 1), P(640, 1),
        R(kFar, 1, 1)},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source;
    CRtpJitterBuffer jb(&source, 240, c.frames);
    CRTPPacket out(CRtpJitterBuffer::kFramePayload);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.push) {
        Push(source, jb, s);
        continue;
      }
      ASSERT_TRUE(jb.Read(s.ts, out));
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
    EXPECT_EQ(jb.Discarded(), c.discarded);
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
    ASSERT_TRUE(jb.Read(100000, out));  // a distant play position ends the pre-buffering
    EXPECT_EQ(out.GetSequenceNumber(), k);
  }
  // A packet without the marker ends the run: the next marked one counts from 1 again.
  Push(source, jb, P(160u * 13, 13));
  ASSERT_TRUE(jb.Read(100000, out));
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
