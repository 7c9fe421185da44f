/*
 * Builds the control's two WAV images in memory, a synthesized ring and a header-only silent wave;
 * each getter builds its image once, on first call, and returns a reference to that static vector.
 */
#include "sounds.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/audio/wav.h"

namespace qxsipphone {
namespace {

// Two bursts of 400 ms, 200 ms apart, of 440 Hz and 480 Hz mixed, with 10 ms ramps; then quiet.
std::vector<uint8_t> MakeRing() {
  platform::audio::PcmFormat format;
  format.sampleRate = 8000;
  format.channels = 1;
  format.bitsPerSample = 16;
  // The header is sized for kRingSamples two-byte samples, and the loop below appends exactly that
  // many.
  std::vector<uint8_t> image = platform::audio::WavHeader(format, kRingSamples * 2);
  constexpr uint32_t kBurst = 3200;
  constexpr uint32_t kRamp = 80;
  const uint32_t starts[] = {0, 4800};
  for (uint32_t i = 0; i < kRingSamples; ++i) {
    double level = 0;
    for (uint32_t start : starts) {
      if (i < start || i >= start + kBurst) continue;
      const uint32_t in = i - start;
      const uint32_t left = start + kBurst - 1 - i;
      // Bursts cover samples 0–3199 and 4800–7999, so from 8000 on the level stays 0; at sample 40
      // it is min(40, 3159)/80 = 0.5.
      level = std::min(1.0, std::min(in, left) / double(kRamp));
    }
    const double t = i / 8000.0;
    // Each tone peaks at 6000, so their sum stays within int16 at 12000.
    const double value =
        level * 6000.0 * (std::sin(2 * std::numbers::pi * 440 * t) + std::sin(2 * std::numbers::pi * 480 * t));
    const auto sample = static_cast<int16_t>(std::lround(value));
    image.push_back(static_cast<uint8_t>(sample & 0xFF));
    image.push_back(static_cast<uint8_t>((static_cast<uint16_t>(sample) >> 8) & 0xFF));
  }
  return image;
}

}  // namespace

const std::vector<uint8_t>& RingWave() {
  static const std::vector<uint8_t> image = MakeRing();
  return image;
}

const std::vector<uint8_t>& SilenceWave() {
  static const std::vector<uint8_t> image = [] {
    platform::audio::PcmFormat format;
    format.sampleRate = 22050;
    format.channels = 1;
    format.bitsPerSample = 8;
    return platform::audio::WavHeader(format, 0);
  }();
  return image;
}

}  // namespace qxsipphone
