// The speech coders on real speech: espeak-ng speaks a sentence, sox makes it 8 kHz mono.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "platform/audio/voice_coders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio/wav.h"
#include "temp_dir.h"

using platform::audio::G7231Coder;
using platform::audio::G729Decoder;
using platform::audio::G729Encoder;

namespace {

std::vector<int16_t> g_speech;  // 8 kHz mono, whole 30 ms frames

class VoiceCoders : public ::testing::Test {
 protected:
  // Makes the speech once for the whole suite inside a temporary directory that is removed when
  // temp goes out of scope. A failure of the commands, the read or the parse leaves g_speech
  // empty, and SetUp then skips every test.
  static void SetUpTestSuite() {
    const audiotest::TempDir temp;
    const std::string& dir = temp.path();
    if (dir.empty()) return;
    const std::string cmd = "espeak-ng -w " + dir + "/s.wav 'The quick brown fox jumps over the lazy dog, "
                            "and the softphone carries every word of it.' >/dev/null 2>&1 && sox " +
                            dir + "/s.wav -r 8000 -c 1 -b 16 -e signed-integer " + dir + "/s8.wav >/dev/null 2>&1";
    std::vector<uint8_t> bytes;
    platform::audio::WavInfo info;
    if (std::system(cmd.c_str()) == 0 && platform::audio::ReadWholeFile(dir + "/s8.wav", &bytes) &&
        platform::audio::ParseWav(bytes.data(), bytes.size(), &info)) {
      // Turns bytes into 16-bit samples, rounded down to whole frames: 100000 data bytes give
      // 50000 samples, of which 208 frames, or 49920 samples, are kept.
      g_speech.resize(info.dataBytes / 2 / 240 * 240);
      std::memcpy(g_speech.data(), bytes.data() + info.dataOffset, g_speech.size() * 2);
    }
  }
  void SetUp() override {
    // Fewer than 8000 samples, one second at 8 kHz, means the speech could not be made.
    if (g_speech.size() < 8000) GTEST_SKIP() << "espeak-ng and sox are needed for speech";
  }
};

double Energy(const std::vector<int16_t>& s) {
  double e = 0;
  for (int16_t v : s) e += static_cast<double>(v) * v;
  return e;
}

// Signal-to-noise ratio in dB of test against reference over the shorter length. Noise is clamped
// to at least 1, so identical inputs give a finite value. For example, reference energy 1e6 and
// noise 1e4 give 20 dB.
double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test) {
  double noise = 0;
  const size_t n = std::min(reference.size(), test.size());
  for (size_t i = 0; i < n; ++i) noise += std::pow(static_cast<double>(reference[i]) - test[i], 2);
  return 10 * std::log10(Energy(reference) / std::max(noise, 1.0));
}

// libavcodec's own G.729 decoder, an independent reading of the same bitstream.
std::vector<int16_t> DecodeWithLibavcodec(const std::vector<uint8_t>& stream) {
  // Returns an empty vector when the decoder is missing or does not open, which the size assertion
  // in the test then reports as a failure.
  std::vector<int16_t> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_G729);
  if (codec == nullptr) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Feeds the stream as 10-byte frames, one packet each; a trailing partial frame is dropped.
  for (size_t at = 0; at + 10 <= stream.size(); at += 10) {
    // libavcodec may read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past a packet's end, so each
    // frame is copied into a zeroed, padded buffer.
    uint8_t padded[10 + AV_INPUT_BUFFER_PADDING_SIZE] = {};
    std::memcpy(padded, stream.data() + at, 10);
    packet->data = padded;
    packet->size = 10;
    if (avcodec_send_packet(ctx, packet) < 0) break;
    while (avcodec_receive_frame(ctx, frame) == 0) {
      for (int i = 0; i < frame->nb_samples; ++i) {
        // Reads only data[0], the first plane; float samples are scaled to the 16-bit range.
        if (frame->format == AV_SAMPLE_FMT_S16 || frame->format == AV_SAMPLE_FMT_S16P) {
          out.push_back(reinterpret_cast<const int16_t*>(frame->data[0])[i]);
        } else if (frame->format == AV_SAMPLE_FMT_FLT || frame->format == AV_SAMPLE_FMT_FLTP) {
          out.push_back(static_cast<int16_t>(reinterpret_cast<const float*>(frame->data[0])[i] * 32767));
        }
      }
      av_frame_unref(frame);
    }
  }
  packet->data = nullptr;
  packet->size = 0;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return out;
}

TEST_F(VoiceCoders, G729BitstreamReadsAlikeInBothDecoders) {
  G729Encoder encoder;
  ASSERT_TRUE(encoder.ok());
  std::vector<uint8_t> stream;
  // Each 80-sample step yields one 10-byte frame.
  for (size_t at = 0; at + 80 <= g_speech.size(); at += 80) {
    uint8_t frame[10];
    ASSERT_EQ(encoder.Encode(g_speech.data() + at, frame), 10);
    stream.insert(stream.end(), frame, frame + 10);
  }
  // A stream whose every frame is damaged: what the threshold must reject.
  std::vector<uint8_t> damaged = stream;
  for (size_t at = 0; at < damaged.size(); at += 10) {
    // XORs the even bytes 2, 4, 6 and 8 of every frame, leaving bytes 0 and 1 of each frame
    // unchanged.
    for (size_t i = 2; i < 10; i += 2) damaged[at + i] ^= 0xA5;
  }
  const auto decodeOurs = [](const std::vector<uint8_t>& bits) {
    G729Decoder decoder;
    std::vector<int16_t> out(bits.size() / 10 * 80);
    // Each frame decodes into its own 80-sample slot of the preallocated output.
    for (size_t k = 0; k < bits.size() / 10; ++k) EXPECT_TRUE(decoder.Decode(bits.data() + 10 * k, out.data() + 80 * k));
    return out;
  };
  const std::vector<int16_t> ours = decodeOurs(stream);
  const std::vector<int16_t> theirs = DecodeWithLibavcodec(stream);
  // Equal lengths mean libavcodec returned as many samples as our decoder for the same frames.
  ASSERT_EQ(theirs.size(), ours.size());
  const double agreement = SnrDb(ours, theirs);
  const double againstDamaged = SnrDb(ours, DecodeWithLibavcodec(damaged));
  RecordProperty("agreement_db", std::to_string(agreement));
  RecordProperty("damaged_db", std::to_string(againstDamaged));
  // Over 15 dB of agreement on the clean stream, against under 5 dB on the damaged one, shows the
  // threshold separates a matching reading of the bitstream from a wrong one.
  EXPECT_GT(agreement, 15.0);
  EXPECT_LT(againstDamaged, 5.0);
  // The decoded speech carries the speech's energy (within 3 dB).
  EXPECT_LT(std::abs(10 * std::log10(Energy(ours) / Energy(g_speech))), 3.0);
}

TEST_F(VoiceCoders, G7231RoundTripKeepsTheSpeechEnergy) {
  // Constructed with true for the encoding side and false for the decoding side, going by how each
  // is used below.
  G7231Coder encoder(true);
  G7231Coder decoder(false);
  ASSERT_TRUE(encoder.ok()) << encoder.OpenResult();
  ASSERT_TRUE(decoder.ok()) << decoder.OpenResult();
  std::vector<int16_t> decoded(g_speech.size());
  for (size_t at = 0; at + 240 <= g_speech.size(); at += 240) {
    uint8_t frame[24];
    // Preset to -1 so the check below shows that Encode wrote it.
    int stage = -1;
    ASSERT_EQ(encoder.Encode(g_speech.data() + at, frame, &stage), 0);
    EXPECT_EQ(stage, 0);
    // The size is read from the frame's first byte; here every encoded frame must be the 24-byte
    // kind.
    EXPECT_EQ(G7231Coder::FrameBytes(frame[0]), 24);
    ASSERT_EQ(decoder.Decode(frame, 24, decoded.data() + at, &stage), 0);
  }
  const double ratioDb = 10 * std::log10(Energy(decoded) / Energy(g_speech));
  RecordProperty("energy_ratio_db", std::to_string(ratioDb));
  EXPECT_LT(std::abs(ratioDb), 3.0);
}

// Null, oversized, empty and short frames are each refused, while a whole zeroed 24-byte frame
// decodes.
TEST(VoiceCodersErrors, BadFramesAreRefused) {
  G7231Coder decoder(false);
  ASSERT_TRUE(decoder.ok());
  int16_t out[240];
  int stage = 0;
  EXPECT_NE(decoder.Decode(nullptr, 24, out, &stage), 0);
  const uint8_t frame[25] = {};
  EXPECT_NE(decoder.Decode(frame, 25, out, &stage), 0);
  EXPECT_NE(decoder.Decode(frame, 0, out, &stage), 0);
  // A 24-byte frame cut short is the library's to refuse; it must not read past what it got.
  EXPECT_NE(decoder.Decode(frame, 10, out, &stage), 0);
  EXPECT_EQ(decoder.Decode(frame, 24, out, &stage), 0);
}

}  // namespace
