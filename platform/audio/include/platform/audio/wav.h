// RIFF WAVE files of linear PCM: reading a header from bytes that come from outside, writing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/backend.h"

namespace platform::audio {

struct WavInfo {
  PcmFormat format;
  size_t dataOffset = 0;  // where the samples begin
  size_t dataBytes = 0;   // bounded by the bytes given, whole frames only
};

// Reads the header of a PCM WAV image of `size` bytes: the "fmt " chunk (format 1, or the
// extensible format with a PCM sub-format; 8 or 16 bits; 1 or 2 channels; a rate of 1000 to
// 192000) and the "data" chunk. Chunks are walked within the bounds given; a data chunk that claims
// more than is there is cut. False for anything else.
bool ParseWav(const uint8_t* data, size_t size, WavInfo* info);

// The 44-byte header of a PCM WAV with `dataBytes` of samples.
std::vector<uint8_t> WavHeader(const PcmFormat& format, uint32_t dataBytes);

// Reads a whole file; false when it cannot be read or is larger than `limit` bytes.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, size_t limit = 256u << 20);

}  // namespace platform::audio
