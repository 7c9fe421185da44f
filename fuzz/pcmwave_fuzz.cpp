// WAVE images given to the toolbar's audio converter: the reader of 16-bit mono 8 kHz PCM, and
// the encoder and decoder on what it gives.
#include <cstddef>
#include <cstdint>

#include "AudioConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<int16_t> samples;
  if (!agentcontrol::ParsePcmWave(data, size, &samples)) return 0;
  if (samples.size() > size / 2) __builtin_trap();
  if (samples.size() > 4096) samples.resize(4096);
  const std::vector<uint8_t> codes = agentcontrol::EncodeAdpcm(samples);
  if (codes.size() != (samples.size() + 1) / 2) __builtin_trap();
  if (agentcontrol::DecodeAdpcm(codes.data(), codes.size()).size() != 2 * codes.size()) __builtin_trap();
  return 0;
}
