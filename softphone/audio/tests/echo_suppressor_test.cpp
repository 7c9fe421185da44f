#include "echo_suppressor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A frame whose sum of magnitudes is 64 x `energy`, in samples of at most 64 x 500.
std::vector<int16_t> FrameOfEnergy(int energy) {
  std::vector<int16_t> frame(80, 0);
  for (size_t i = 0; i < frame.size() && energy > 0; ++i) {
    const int part = std::min(energy, 500);
    frame[i] = static_cast<int16_t>(64 * part);
    energy -= part;
  }
  return frame;
}

struct Segment {
  int frames;
  std::vector<int16_t> mic;  // every captured frame of the segment
  std::vector<int16_t> ref;  // every reference frame of the segment
  std::vector<int16_t> out;  // the first captured sample after each frame
};

std::vector<int16_t> Constant(int16_t v) { return std::vector<int16_t>(80, v); }
std::vector<int16_t> Repeat(int16_t v, int n) { return std::vector<int16_t>(n, v); }
std::vector<int16_t> Join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Runs the segments frame by frame through a fresh suppressor and compares every frame's first
// captured sample; returns the final state.
CEchoSuppressor RunSegments(const std::string& name, const std::vector<Segment>& segments) {
  CEchoSuppressor s{};
  int frame = 0;
  for (const Segment& seg : segments) {
    EXPECT_EQ(seg.out.size(), static_cast<size_t>(seg.frames)) << name;
    for (int k = 0; k < seg.frames; ++k, ++frame) {
      std::vector<int16_t> mic = seg.mic;
      s.ProcessFrame(mic.data(), seg.ref.data());
      if (k < static_cast<int>(seg.out.size())) {
        EXPECT_EQ(mic[0], seg.out[k]) << name << ", frame " << frame + 1;
      }
    }
  }
  return s;
}

TEST(EchoSuppressor, Scenarios) {
  {
    // Silence and a quiet room: the talk state stays 0 and nothing is attenuated.
    const CEchoSuppressor s = RunSegments("silence", {{5, Constant(0), Constant(0), Repeat(0, 5)},
                                              {10, Constant(4), Constant(0), Repeat(4, 10)}});
    EXPECT_EQ(s.talkState, 0u);
    EXPECT_EQ(s.micSum, 50u);
  }
  {
    // Near end alone: shifted by 2 in the first four frames, talk state 2 at the fourth, then
    // near talk passes the samples unchanged while the reference sum stays at or below 460.
    CEchoSuppressor s{};
    for (int frame = 1; frame <= 8; ++frame) {
      std::vector<int16_t> mic = Constant(1024);
      const std::vector<int16_t> ref = Constant(0);
      s.ProcessFrame(mic.data(), ref.data());
      EXPECT_EQ(mic[79], frame <= 4 ? 256 : 1024) << "frame " << frame;
      EXPECT_EQ(s.nearTalk, frame >= 5 ? 1 : 0) << "frame " << frame;
      EXPECT_EQ(s.talkState, frame <= 2 ? 0u : (frame == 3 ? 1u : 2u)) << "frame " << frame;
    }
  }
  {
    // Far end alone with a faint echo: no attenuation until the microphone sum passes 100, then
    // a shift growing with the reference sum's bucket.
    const CEchoSuppressor s =
        RunSegments("far end", {{12, Constant(64), Constant(128), {64, 4, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0}}});
    EXPECT_EQ(s.talkState, 0u);
    EXPECT_EQ(s.refSum, 1600u);
    EXPECT_EQ(s.hold, 6u);
  }
  {
    // Double talk: near-dominated frames reach near talk, which attenuates by 1 above a reference
    // sum of 460.
    RunSegments("double talk", {{8, Constant(1024), Constant(1024), {16, 8, 4, 2, 512, 512, 512, 512}}});
  }
  {
    // The hold counter: built to 6 while the microphone is not negligible, then the far end
    // grows loud (ratio at most 14): the snapshot is taken at 6, a rising reference sum gives
    // 3, 2, then 1, and past 18 the counter and the attenuation drop.
    const std::vector<int16_t> mic = FrameOfEnergy(16);
    const CEchoSuppressor s =
        RunSegments("hold counter", {{10, mic, FrameOfEnergy(100), {1024, 1024, 1024, 1024, 1024, 1024, 32, 32, 16, 16}},
                             {5, mic, FrameOfEnergy(10000), Repeat(1, 5)},
                             {15, mic, FrameOfEnergy(10000),
                              Join({{1}, Repeat(128, 2), Repeat(256, 4), Repeat(512, 6), Repeat(1024, 2)})}});
    EXPECT_EQ(s.refSnapshot, 60400u);
    EXPECT_EQ(s.hold, 0u);
    EXPECT_EQ(s.active, 0u);
  }
}

// Bucket of the reference sum once ten equal frames have filled the history.
TEST(EchoSuppressor, ReferenceBuckets) {
  struct Case {
    int refEnergy;
    int shift;
  };
  const Case cases[] = {{46, 4}, {47, 5}, {82, 5}, {83, 6}, {146, 6}, {147, 7}, {259, 7},
                        {260, 8}, {461, 8}, {462, 9}, {820, 9}, {821, 10}};
  for (const Case& c : cases) {
    CEchoSuppressor s{};
    const std::vector<int16_t> ref = FrameOfEnergy(c.refEnergy);
    int16_t last = 0;
    for (int k = 0; k < 12; ++k) {
      std::vector<int16_t> mic = FrameOfEnergy(16);
      s.ProcessFrame(mic.data(), ref.data());
      last = mic[0];
    }
    EXPECT_EQ(s.refSum, static_cast<uint32_t>(10 * c.refEnergy));
    EXPECT_EQ(last, 1024 >> c.shift) << "reference energy " << c.refEnergy;
  }
}

TEST(EchoControl, TheRingWrapsForBothPositions) {
  CEchoControl echo;
  const std::vector<int16_t> zeros(9560, 0);
  const std::vector<int16_t> loud(80, 64);
  ASSERT_EQ(echo.PutEchoReference(zeros.data(), static_cast<int32_t>(zeros.size())), 0);
  ASSERT_EQ(echo.PutEchoReference(loud.data(), 80), 0);  // 40 at the end, 40 at the start
  std::vector<int16_t> mic(80 * 119, 0);
  ASSERT_EQ(echo.SuppressEcho(mic.data(), 80), 0);
  EXPECT_EQ(echo.State().refEnergy, 40);  // frame 0 reads samples 0..79
  ASSERT_EQ(echo.SuppressEcho(mic.data(), 80 * 118), 0);
  EXPECT_EQ(echo.State().refEnergy, 0);  // frame 118 reads 9440..9519
  ASSERT_EQ(echo.SuppressEcho(mic.data(), 80 + 79), 0);  // a partial frame is left alone
  EXPECT_EQ(echo.State().refEnergy, 40);  // 9520..9599
  ASSERT_EQ(echo.SuppressEcho(mic.data(), 80), 0);
  EXPECT_EQ(echo.State().refEnergy, 40);  // back to 0..79
  EXPECT_EQ(echo.SuppressEcho(nullptr, 80), -1);

  // The write position is at 40 now: a reference there would be read by the next frame (80..159).
  ASSERT_EQ(echo.PutEchoReference(loud.data(), 80), 0);
  echo.ClearReference();
  ASSERT_EQ(echo.SuppressEcho(mic.data(), 80), 0);
  EXPECT_EQ(echo.State().refEnergy, 0);

  // Disabled: nothing is stored, nothing is changed.
  echo.Reset();
  echo.SetEnabled(false);
  ASSERT_EQ(echo.PutEchoReference(loud.data(), 80), 0);
  std::vector<int16_t> speech(160, 1024);
  ASSERT_EQ(echo.SuppressEcho(speech.data(), 160), 0);
  EXPECT_EQ(speech, std::vector<int16_t>(160, 1024));
  EXPECT_EQ(echo.State().micSum, 0u);
  echo.SetEnabled(true);
  ASSERT_EQ(echo.SuppressEcho(speech.data(), 80), 0);
  EXPECT_EQ(echo.State().refEnergy, 0);
  EXPECT_EQ(speech[0], 256);
}

}  // namespace
