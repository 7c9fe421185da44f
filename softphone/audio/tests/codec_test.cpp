/*
 * Tests the G.711, G.723.1 and G.729 coders against memory sound devices. Decoding splits a
 * payload into frames, plays each one and hands its samples to the owner as echo reference.
 * Encoding reads a captured block, passes it through the owner's echo suppression, then encodes
 * it. A recording owner logs the sample count each hook receives and can refuse suppression.
 * Misused coders, coders that never opened and closed channels are checked by their return values
 * and exact log lines.
 */
#include "codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_channel.h"
#include "audio_testlib.h"
#include "echo_suppressor.h"
#include "platform/audio/g711.h"
#include "temp_registry.h"

using audiotest::LogCollector;
using audiotest::MemoryDevices;

namespace {

// Records each hook's sample count before forwarding to a real CEchoControl, so a test can check
// both what the codec passed and what suppression did to it.
class RecordingOwner : public CCodecOwner {
 public:
  int32_t PutEchoReference(int16_t* samples, int32_t count) override {
    references.push_back(count);
    return echo.PutEchoReference(samples, count);
  }
  int32_t SuppressEcho(int16_t* samples, int32_t count) override {
    suppressed.push_back(count);
    // A nonzero refuse is returned in place of suppressing; the G.729 encode check sets -1 and
    // then expects 0 bytes produced.
    return refuse != 0 ? refuse : echo.SuppressEcho(samples, count);
  }
  CEchoControl echo;
  std::vector<int32_t> references;
  std::vector<int32_t> suppressed;
  int32_t refuse = 0;
};

class CodecTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so both channels close before devices_ removes the
  // memory backend they were opened on.
  void SetUp() override {
    ASSERT_EQ(capture_.Open("mic"), 0);
    ASSERT_EQ(playback_.Open("spk"), 0);
  }
  // Plays a payload as the receive thread does: decode calls until it is used up or a call
  // takes nothing. Returns the bytes each call used.
  std::vector<int32_t> Play(CCodec& codec, const std::vector<uint8_t>& payload) {
    std::vector<int32_t> used;
    size_t at = 0;
    while (at < payload.size()) {
      int32_t n = 0;
      EXPECT_EQ(codec.Decode(payload.data() + at, static_cast<int32_t>(payload.size() - at), &n), 0);
      used.push_back(n);
      // A call that uses 0 bytes ends the loop. That is how a trailing partial frame, such as 15
      // G.729 bytes, shows as {10, 0} instead of spinning forever.
      if (n == 0) break;
      at += static_cast<size_t>(n);
    }
    return used;
  }

  vxtest::TempRegistry registry_;
  MemoryDevices devices_;
  LogCollector log_;
  CAudioChannel capture_{CAudioChannel::kCapture};
  CAudioChannel playback_{CAudioChannel::kPlayback};
  RecordingOwner owner_;
};

// Only the first byte varies. In the G.723.1 cases its low two bits pick the frame size: 0x01
// gives 20 bytes, 0x02 gives 4 and 0x03 gives 1.
std::vector<uint8_t> Bytes(size_t n, uint8_t first, uint8_t fill = 0x5A) {
  std::vector<uint8_t> v(n, fill);
  if (n > 0) v[0] = first;
  return v;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(CodecTest, PayloadsAreDecodedFrameByFrameAndPlayed) {
  enum Kind { kG711, kG723, kG729 };
  struct Case {
    const char* what;
    Kind kind;
    std::vector<uint8_t> payload;
    std::vector<int32_t> used;        // per decode call
    std::vector<int32_t> references;  // echo samples per call
    size_t played;                    // bytes
  };
  // G.711 uses at most 1920 bytes a call, one byte per sample, so 2000 bytes go as 1920 then 80
  // and play as 4000 bytes. G.729 uses 10 bytes per 80-sample frame, and a 2-byte frame is used as
  // 0. Every G.723.1 frame decodes to 240 samples whatever its size, the 1-byte one included.
  const Case cases[] = {
      {"G.711 240 bytes", kG711, Bytes(240, 0xFF), {240}, {240}, 480},
      {"G.711 beyond 1920 bytes", kG711, Bytes(2000, 0xFF), {1920, 80}, {1920, 80}, 4000},
      {"G.729 one frame", kG729, Bytes(10, 0x12), {10}, {80}, 160},
      {"G.729 two frames", kG729, Bytes(20, 0x12), {10, 10}, {80, 80}, 320},
      {"G.729 frame and a half", kG729, Bytes(15, 0x12), {10, 0}, {80, 0}, 160},
      {"G.729 comfort-noise frame", kG729, Bytes(2, 0x12), {0}, {0}, 0},
      {"G.723.1 20 + 4 bytes", kG723, Cat(Bytes(20, 0x01), Bytes(4, 0x02)), {20, 4}, {240, 240}, 960},
      {"G.723.1 untransmitted", kG723, Bytes(1, 0x03), {1}, {240}, 480},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CCodec> codec;
    if (c.kind == kG711) codec = std::make_unique<CCodecG711>(CCodec::kDecoder);
    if (c.kind == kG723) codec = std::make_unique<CCodecG723>(CCodec::kDecoder);
    if (c.kind == kG729) codec = std::make_unique<CCodecG729>(CCodec::kDecoder);
    ASSERT_EQ(codec->OpenCodec(), 0) << c.what;
    codec->SetAudioChannel(&playback_);
    codec->SetOwner(&owner_);
    owner_.references.clear();
    devices_.backend->ClearPlayed("spk");
    EXPECT_EQ(Play(*codec, c.payload), c.used) << c.what;
    EXPECT_EQ(owner_.references, c.references) << c.what;
    size_t expectedWrites = 0;
    // Each reference call's bytes are rounded up to 480-byte slots. For example, 1920 samples are
    // 3840 bytes, or 8 slots, and 80 samples are 1 slot, so the 2000-byte case waits for 9 writes.
    for (int32_t r : c.references) expectedWrites += (static_cast<size_t>(r) * 2 + 479) / 480;
    ASSERT_TRUE(devices_.backend->WaitForWrites("spk", expectedWrites, 10000)) << c.what;
    EXPECT_EQ(devices_.backend->Played("spk").size(), c.played) << c.what;
  }
}

TEST_F(CodecTest, ADecoderThatFailsConsumesThePayloadAndPlaysOneFrameOfSilence) {
  // Coders that were never opened stand for library state that could not be made.
  CCodecG723 g723(CCodec::kDecoder);
  CCodecG729 g729(CCodec::kDecoder);
  for (CCodec* codec : {static_cast<CCodec*>(&g723), static_cast<CCodec*>(&g729)}) {
    codec->SetAudioChannel(&playback_);
    codec->SetOwner(&owner_);
    devices_.backend->ClearPlayed("spk");
    owner_.references.clear();
    // Twenty-four bytes starting with 0x00 are one full G.723.1 frame and more than one G.729
    // frame, so the used count reveals each coder's own frame size.
    const std::vector<uint8_t> payload = Bytes(24, 0x00, 0x33);
    int32_t used = 0;
    ASSERT_EQ(codec->Decode(payload.data(), 24, &used), 0);
    const size_t frameBytes = static_cast<size_t>(codec->SamplesPerFrame()) * 2;
    EXPECT_EQ(used, codec->FrameBytes());
    ASSERT_TRUE(devices_.backend->WaitForWrites("spk", 1, 10000));
    EXPECT_EQ(devices_.backend->Played("spk"), std::vector<uint8_t>(frameBytes, 0));
    EXPECT_EQ(owner_.references, std::vector<int32_t>{codec->SamplesPerFrame()});
  }
}

TEST_F(CodecTest, EncoderReadsSuppressesAndEncodes) {
  std::vector<int16_t> speech(240);
  // A falling ramp from 4000 down to 4000 - 31*239 = -3409, so every suppressed sample differs
  // from its raw one.
  for (size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<int16_t>(4000 - 31 * static_cast<int>(i));
  for (bool suppress : {false, true}) {
    CCodecG711 codec(CCodec::kEncoder);
    codec.SetAudioChannel(&capture_);
    codec.SetOwner(&owner_);
    // Reset zeroes the suppressor. The 240 samples are then three 80-sample frames, all within the
    // first four near-end frames, and each is shifted right by 2.
    owner_.echo.Reset();
    owner_.echo.SetEnabled(suppress);
    devices_.backend->PushCaptureSamples("mic", speech);
    std::vector<uint8_t> payload(240, 0);
    int32_t produced = -1;
    ASSERT_EQ(codec.Encode(payload.data(), &produced), S_OK);
    EXPECT_EQ(produced, 240);
    // Near-end speech alone is shifted right by 2 in its first frames.
    for (size_t i = 0; i < speech.size(); ++i) {
      const int16_t heard = suppress ? static_cast<int16_t>(speech[i] >> 2) : speech[i];
      ASSERT_EQ(payload[i], platform::audio::MuLawEncode(heard)) << "sample " << i << (suppress ? " suppressed" : "");
    }
  }
  // Both passes are counted: the codec calls SuppressEcho even when suppression is disabled, and
  // CEchoControl itself skips the work.
  EXPECT_EQ(owner_.suppressed, (std::vector<int32_t>{240, 240}));

  // Refused by the echo suppression: nothing is produced. (A channel's slots keep the size of
  // its first read: G.729 blocks need a channel of their own.)
  capture_.Close();
  CAudioChannel capture(CAudioChannel::kCapture);
  ASSERT_EQ(capture.Open("mic"), 0);
  CCodecG729 g729(CCodec::kEncoder);
  ASSERT_EQ(g729.OpenCodec(), 0);
  g729.SetAudioChannel(&capture);
  g729.SetOwner(&owner_);
  devices_.backend->PushCaptureSamples("mic", std::vector<int16_t>(160, 100));
  uint8_t frame[10];
  int32_t produced = -1;
  // The first encode goes through; the same call after refuse is set still returns S_OK, but with
  // 0 bytes produced.
  ASSERT_EQ(g729.Encode(frame, &produced), S_OK);
  EXPECT_EQ(produced, 10);
  owner_.refuse = -1;
  ASSERT_EQ(g729.Encode(frame, &produced), S_OK);
  EXPECT_EQ(produced, 0);
}

TEST_F(CodecTest, G723EncoderGivesOne24ByteFrame) {
  CCodecG723 codec(CCodec::kEncoder);
  ASSERT_EQ(codec.OpenCodec(), 0);
  codec.SetAudioChannel(&capture_);
  codec.SetOwner(&owner_);
  std::vector<int16_t> tone(240);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i % 20 < 10 ? 3000 : -3000);
  devices_.backend->PushCaptureSamples("mic", tone);
  uint8_t frame[24];
  int32_t produced = 0;
  ASSERT_EQ(codec.Encode(frame, &produced), S_OK);
  EXPECT_EQ(produced, 24);
  // Its low two bits are 0, the value FrameSize maps to a full 24-byte frame.
  EXPECT_EQ(frame[0] & 3, 0);
  EXPECT_EQ(CCodecG723::FrameSize(0x00), 24);
  EXPECT_EQ(CCodecG723::FrameSize(0xFD), 20);
  EXPECT_EQ(CCodecG723::FrameSize(0x02), 4);
  EXPECT_EQ(CCodecG723::FrameSize(0x07), 1);
  // An encoder whose coder never opened fails every block (and so ends the transmit thread).
  CCodecG723 closed(CCodec::kEncoder);
  closed.SetAudioChannel(&capture_);
  devices_.backend->PushCaptureSamples("mic", tone);
  EXPECT_EQ(closed.Encode(frame, &produced), E_FAIL);
}

TEST_F(CodecTest, MisuseAndMissingChannels) {
  CCodecG711 decoder(CCodec::kDecoder);
  CCodecG711 encoder(CCodec::kEncoder);
  uint8_t buffer[240] = {};
  int32_t n = 0;
  // Contains compares whole lines, so the tabs, colons and trailing newlines in these log texts
  // must match exactly.
  EXPECT_EQ(decoder.Encode(buffer, &n), -1);
  EXPECT_TRUE(log_.Contains("Codec\tAttempt to decode from encoder"));
  EXPECT_EQ(encoder.Decode(buffer, 8, &n), -1);
  EXPECT_TRUE(log_.Contains("Codec: Attempt to encode from decoder"));
  EXPECT_EQ(encoder.Encode(buffer, &n), E_FAIL);
  EXPECT_TRUE(log_.Contains("Codec\tNo audio channel for read\n"));
  EXPECT_EQ(decoder.Decode(buffer, 8, &n), -1);
  EXPECT_TRUE(log_.Contains("Codec: No audio channel for write"));
  encoder.SetAudioChannel(&capture_);
  // Closing a channel after it is attached makes the next read or write fail: encode then gives
  // E_FAIL and decode -1.
  capture_.Close();
  EXPECT_EQ(encoder.Encode(buffer, &n), E_FAIL);
  EXPECT_TRUE(log_.Contains("Codec\tAudio read failed:\n"));
  decoder.SetAudioChannel(&playback_);
  playback_.Close();
  EXPECT_EQ(decoder.Decode(buffer, 8, &n), -1);
  EXPECT_TRUE(log_.Contains("Codec Write failed: \n"));
  EXPECT_STREQ(kCodecG7231.name, "G.723.1");
  EXPECT_STREQ(kCodecG711u.name, "G.711u");
  EXPECT_STREQ(kCodecG729A.name, "G.729A");
}

}  // namespace
