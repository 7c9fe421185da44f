// G.711 mu-law and A-law. Mu-law as the ITU-T reference coder computes it: the encoder takes
// the 16-bit sample as a 14-bit value (arithmetic shift right by 2; negative values in one's
// complement), the decoder gives the 14-bit value scaled back to 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::audio {

uint8_t MuLawEncode(int16_t sample);
int16_t MuLawDecode(uint8_t code);
void MuLawEncode(const int16_t* samples, size_t count, uint8_t* codes);
void MuLawDecode(const uint8_t* codes, size_t count, int16_t* samples);

// A-law as the ITU-T reference coder computes it: 12 significant bits of the 16-bit sample
// (negative values in one's complement), even bits inverted.
uint8_t ALawEncode(int16_t sample);
int16_t ALawDecode(uint8_t code);
void ALawEncode(const int16_t* samples, size_t count, uint8_t* codes);
void ALawDecode(const uint8_t* codes, size_t count, int16_t* samples);

}  // namespace platform::audio
