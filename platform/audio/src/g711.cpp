/*
 * Converts 16-bit linear PCM samples to and from 8-bit G.711 mu-law and A-law codes, either one
 * sample at a time or over arrays. Each array form calls the single-sample form once per element,
 * so both buffers must hold count entries.
 */
#include "platform/audio/g711.h"

#include <bit>

namespace platform::audio {

namespace {
constexpr int kBias = 33;  // in 14-bit units
constexpr int kClip = 0x1FFF;
}  // namespace

// Works on a 14-bit magnitude: it drops two low bits, takes the one's complement of negatives,
// adds the bias and clamps. The segment is the bit width of magnitude >> 6, the mantissa is the
// four bits below the leading bit, and both are stored inverted. Example: sample 0 gives magnitude
// 33, segment 0, mantissa 0 and code 0x7F, which becomes 0xFF once the sign bit is set.
uint8_t MuLawEncode(int16_t sample) {
  const int x = sample >> 2;
  int magnitude = (x < 0 ? ~x : x) + kBias;
  if (magnitude > kClip) magnitude = kClip;
  const int segment = std::bit_width(static_cast<unsigned>(magnitude >> 6));  // 0..7
  const int mantissa = (magnitude >> (segment + 1)) & 0x0F;
  const int code = ((7 - segment) << 4) | (0x0F - mantissa);
  return static_cast<uint8_t>(x < 0 ? code : (code | 0x80));
}

// Inverts the code back, then rebuilds the magnitude with bias 0x84 and removes the bias again.
// Example: 0xFF inverts to 0, so exponent 0, mantissa 0, magnitude 0x84 - 0x84 = 0, positive.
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

// Example: sample 4096 gives ix 256, which is halved four times to 16 with exponent 5, so ix
// becomes 0x50, then 0xD0 with the sign bit, and 0x85 after the XOR.
uint8_t ALawEncode(int16_t sample) {
  // One's complement of negative samples; 0 <= ix < 2048.
  int ix = sample < 0 ? (~sample) >> 4 : sample >> 4;
  if (ix > 15) {
    int exponent = 1;
    while (ix > 16 + 15) {
      ix >>= 1;
      ++exponent;
    }
    ix -= 16;
    ix += exponent << 4;
  }
  if (sample >= 0) ix |= 0x80;
  return static_cast<uint8_t>(ix ^ 0x55);
}

// Example: 0x85 gives ix 0x50, exponent 5 and mantissa 16, then (16 << 4) + 8 = 264, shifted by 4
// to 4224, positive because the code is above 127.
int16_t ALawDecode(uint8_t code) {
  const int ix = (code ^ 0x55) & 0x7F;
  const int exponent = ix >> 4;
  int mantissa = ix & 0x0F;
  if (exponent > 0) mantissa += 16;
  mantissa = (mantissa << 4) + 8;
  if (exponent > 1) mantissa <<= exponent - 1;
  return static_cast<int16_t>(code > 127 ? mantissa : -mantissa);
}

void ALawEncode(const int16_t* samples, size_t count, uint8_t* codes) {
  for (size_t i = 0; i < count; ++i) codes[i] = ALawEncode(samples[i]);
}

void ALawDecode(const uint8_t* codes, size_t count, int16_t* samples) {
  for (size_t i = 0; i < count; ++i) samples[i] = ALawDecode(codes[i]);
}

}  // namespace platform::audio
