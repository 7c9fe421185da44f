#include "platform/audio/g711.h"

#include <bit>

namespace platform::audio {

namespace {
constexpr int kBias = 33;  // in 14-bit units
constexpr int kClip = 0x1FFF;
}  // namespace

uint8_t MuLawEncode(int16_t sample) {
  const int x = sample >> 2;
  int magnitude = (x < 0 ? ~x : x) + kBias;
  if (magnitude > kClip) magnitude = kClip;
  const int segment = std::bit_width(static_cast<unsigned>(magnitude >> 6));  // 0..7
  const int mantissa = (magnitude >> (segment + 1)) & 0x0F;
  const int code = ((7 - segment) << 4) | (0x0F - mantissa);
  return static_cast<uint8_t>(x < 0 ? code : (code | 0x80));
}

int16_t MuLawDecode(uint8_t code) {
  const int inverted = static_cast<uint8_t>(~code);
  const int exponent = (inverted >> 4) & 7;
  const int mantissa = inverted & 0x0F;
  const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  return static_cast<int16_t>((inverted & 0x80) ? -magnitude : magnitude);
}

void MuLawEncode(const int16_t* samples, size_t count, uint8_t* codes) {
  for (size_t i = 0; i < count; ++i) codes[i] = MuLawEncode(samples[i]);
}

void MuLawDecode(const uint8_t* codes, size_t count, int16_t* samples) {
  for (size_t i = 0; i < count; ++i) samples[i] = MuLawDecode(codes[i]);
}

}  // namespace platform::audio
