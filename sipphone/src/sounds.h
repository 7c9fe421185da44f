// The control's two sounds, as the WAV images its resources hold: the ring (WAVE 201), 16-bit
// mono PCM at 8000 Hz, 31,206 samples of a double burst of two mixed tones; and the silence
// (WAVE 202), an empty 8-bit mono PCM wave at 22050 Hz.
#pragma once

#include <cstdint>
#include <vector>

namespace qxsipphone {

constexpr int32_t kRingWave = 201;
constexpr int32_t kSilenceWave = 202;
constexpr uint32_t kRingSamples = 31'206;

const std::vector<uint8_t>& RingWave();
const std::vector<uint8_t>& SilenceWave();

}  // namespace qxsipphone
