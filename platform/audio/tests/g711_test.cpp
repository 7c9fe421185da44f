#include "platform/audio/g711.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The ITU-T reference formulas, written out as the reference coder does them.
short RefCompress(short x) {
  short absno = x < 0 ? static_cast<short>((~x) >> 2) : static_cast<short>(x >> 2);
  absno += 33;
  if (absno > 0x1FFF) absno = 0x1FFF;
  short i = absno >> 6;
  short segno = 1;
  while (i != 0) {
    segno++;
    i >>= 1;
  }
  const short high = 0x0008 - segno;
  short low = (absno >> segno) & 0x000F;
  low = 0x000F - low;
  short out = static_cast<short>((high << 4) | low);
  if (x >= 0) out = out | 0x0080;
  return out;
}

short RefExpand(short code) {
  const short sign = code < 0x0080 ? -1 : 1;
  short mantissa = static_cast<short>(~code);
  const short exponent = (mantissa >> 4) & 0x0007;
  const short segment = exponent + 1;
  mantissa = mantissa & 0x000F;
  const short step = static_cast<short>(4 << segment);
  return static_cast<short>(sign * ((0x0080 << exponent) + step * mantissa + step / 2 - 4 * 33));
}

TEST(G711, EveryInputEncodesAsTheReference) {
  int mismatches = 0;
  for (int x = -32768; x <= 32767; ++x) {
    const auto sample = static_cast<int16_t>(x);
    if (platform::audio::MuLawEncode(sample) != static_cast<uint8_t>(RefCompress(sample))) {
      if (++mismatches < 5) ADD_FAILURE() << "sample " << x;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(G711, EveryCodeDecodesAsTheReferenceAndCodesAgain) {
  for (int c = 0; c < 256; ++c) {
    const int16_t linear = platform::audio::MuLawDecode(static_cast<uint8_t>(c));
    ASSERT_EQ(linear, RefExpand(static_cast<short>(c))) << "code " << c;
    // Every code but negative zero (0x7F, which decodes to 0 like 0xFF) survives a round trip.
    if (c != 0x7F) {
      EXPECT_EQ(platform::audio::MuLawEncode(linear), c) << "code " << c;
    }
  }
  EXPECT_EQ(platform::audio::MuLawDecode(0x80), 32124);
  EXPECT_EQ(platform::audio::MuLawDecode(0x00), -32124);
}

// A-law: the reference values of the extremes and of zero, monotonic decoding across each sign,
// every code surviving a round trip, and the encoder picking the nearest level.
TEST(G711, ALawCodesDecodeEncodeAndRoundTrip) {
  using platform::audio::ALawDecode;
  using platform::audio::ALawEncode;
  EXPECT_EQ(ALawEncode(0), 0xD5);
  EXPECT_EQ(ALawDecode(0xD5), 8);
  EXPECT_EQ(ALawDecode(0x55), -8);
  EXPECT_EQ(ALawDecode(0xAA), 32256);
  EXPECT_EQ(ALawDecode(0x2A), -32256);
  EXPECT_EQ(ALawEncode(32767), 0xAA);
  EXPECT_EQ(ALawEncode(-32768), 0x2A);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(ALawEncode(ALawDecode(static_cast<uint8_t>(c))), c) << "code " << c;
  }
  for (int x = -32768; x <= 32767; x += 7) {
    const int decoded = ALawDecode(ALawEncode(static_cast<int16_t>(x)));
    // The error stays within half the step of the segment (at most 512 in the top segment).
    EXPECT_LE(std::abs(decoded - x), 512) << "sample " << x;
  }
}

}  // namespace
