/*
 * Tests WavHeader and ParseWav. A 44-byte header written for a format parses back to the same
 * format, offset and size. Chunks before "fmt " are walked with their pad byte, and a data size
 * larger than the buffer is cut to the whole frames actually present. Single-field changes that
 * make the file other than plain PCM are refused, as is every truncated header and an fmt chunk
 * with tag 0xFFFE.
 */
#include "platform/audio/wav.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::audio::ParseWav;
using platform::audio::PcmFormat;
using platform::audio::WavHeader;
using platform::audio::WavInfo;

namespace {

// Stores x little-endian at byte offset at, the byte order of RIFF fields.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// A header followed by bytes of 0x11 filler samples.
std::vector<uint8_t> WithSamples(const PcmFormat& f, uint32_t bytes) {
  std::vector<uint8_t> v = WavHeader(f, bytes);
  v.resize(v.size() + bytes, 0x11);
  return v;
}

TEST(Wav, HeaderRoundTrip) {
  const PcmFormat f{22050, 2, 16};
  const std::vector<uint8_t> image = WithSamples(f, 400);
  ASSERT_EQ(WavHeader(f, 400).size(), 44u);
  WavInfo info;
  ASSERT_TRUE(ParseWav(image.data(), image.size(), &info));
  EXPECT_EQ(info.format, f);
  EXPECT_EQ(info.dataOffset, 44u);
  EXPECT_EQ(info.dataBytes, 400u);
}

TEST(Wav, ChunksAreWalkedWithinBounds) {
  // An odd-sized chunk before "fmt " is padded; the data chunk may claim more than is there.
  std::vector<uint8_t> image = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  // The data chunk claims 0x7FFFFFFF bytes, far more than follow.
  const std::vector<uint8_t> pcm = WavHeader(PcmFormat{8000, 1, 16}, 0x7FFFFFFF);
  // Skips the new header's own 12-byte RIFF/WAVE preamble and keeps its fmt and data chunks.
  image.insert(image.end(), pcm.begin() + 12, pcm.end());
  image.insert(image.end(), 101, 0);
  WavInfo info;
  ASSERT_TRUE(ParseWav(image.data(), image.size(), &info));
  // The 12-byte preamble plus the LIST chunk (8 + 3 + 1 pad) gives 24. Then fmt (8 + 16) and the
  // data chunk header (8) add 32.
  EXPECT_EQ(info.dataOffset, 24u + 32u);
  // 101 bytes follow, but 16-bit mono frames are 2 bytes each, so 100 are kept.
  EXPECT_EQ(info.dataBytes, 100u);  // cut to what is there, in whole frames
}

TEST(Wav, RefusesWhatIsNotPlainPcm) {
  const std::vector<uint8_t> good = WithSamples(PcmFormat{8000, 1, 16}, 8);
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  // Each case overwrites bytes at a fixed offset of the 44-byte header: fmt size at 16, format tag
  // at 20, channels at 22, rate at 24, block align at 32 and bits at 34.
  const Case cases[] = {
      {"not RIFF", 0, {'R', 'I', 'F', 'X'}},
      {"not WAVE", 8, {'A', 'V', 'I', ' '}},
      {"mu-law", 20, {7, 0}},
      {"three channels", 22, {3, 0}},
      {"24 bits", 34, {24, 0}},
      {"rate 0", 24, {0, 0, 0, 0}},
      {"block align", 32, {4, 0}},
      {"short fmt", 16, {12, 0, 0, 0}},
      {"fmt past the end", 16, {0xF0, 0xFF, 0xFF, 0x7F}},
      {"data before fmt", 12, {'d', 'a', 't', 'a'}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v = good;
    std::copy(c.bytes.begin(), c.bytes.end(), v.begin() + static_cast<ptrdiff_t>(c.at));
    WavInfo info;
    EXPECT_FALSE(ParseWav(v.data(), v.size(), &info)) << c.what;
  }
  // A header cut anywhere short of 44 bytes fails.
  for (size_t n = 0; n < 44; ++n) {
    WavInfo info;
    EXPECT_FALSE(ParseWav(good.data(), n, &info)) << "cut at " << n;
  }
  std::vector<uint8_t> extensible = good;
  // An fmt chunk of size 40 with tag 0xFFFE is refused as well.
  Put32(extensible, 16, 40);
  extensible[20] = 0xFE;
  extensible[21] = 0xFF;
  WavInfo info;
  EXPECT_FALSE(ParseWav(extensible.data(), extensible.size(), &info));
}

}  // namespace
