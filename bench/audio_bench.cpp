// Speed of the voice codecs and the echo suppressor, and the pacing of the file sound device.
//   frames/s: "items_per_second" (G.711: 30 ms blocks of 240 samples; G.729A: 10 ms frames;
//   G.723.1: 30 ms frames). Needed per call: 33.3 blocks/s, 100 frames/s, 33.3 frames/s.
//   Echo suppressor: ns per 80-sample frame is the time per iteration.
//   Pacing: the gaps between 30 ms capture reads of a call's sound card channel on the paced file
//   device at real time (mean, standard deviation, extremes in ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio_channel.h"
#include "echo_suppressor.h"
#include "platform/audio/backend.h"
#include "platform/audio/file_backend.h"
#include "platform/audio/g711.h"
#include "platform/audio/voice_coders.h"

namespace {

// Two seconds of a voiced, speech-like signal: harmonics of a wandering pitch with noise.
const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> speech = [] {
    std::vector<int16_t> s(16000);
    uint32_t noise = 12345;
    double phase = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const double pitch = 120 + 40 * std::sin(2 * M_PI * i / 4000.0);
      phase += 2 * M_PI * pitch / 8000;
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
      noise = noise * 1103515245 + 12345;
      v += ((noise >> 16) % 2000 - 1000) / 4000.0;
      s[i] = static_cast<int16_t>(v * 6000);
    }
    return s;
  }();
  return speech;
}

void BM_G711Encode(benchmark::State& state) {
  const auto& s = Speech();
  uint8_t out[240];
  size_t at = 0;
  for (auto _ : state) {
    platform::audio::MuLawEncode(s.data() + at, 240, out);
    benchmark::DoNotOptimize(out);
    at = (at + 240) % (s.size() - 240);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G711Encode);

void BM_G711Decode(benchmark::State& state) {
  std::vector<uint8_t> codes(240);
  platform::audio::MuLawEncode(Speech().data(), 240, codes.data());
  int16_t out[240];
  for (auto _ : state) {
    platform::audio::MuLawDecode(codes.data(), 240, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G711Decode);

void BM_G729Encode(benchmark::State& state) {
  platform::audio::G729Encoder encoder;
  const auto& s = Speech();
  uint8_t frame[10];
  size_t at = 0;
  for (auto _ : state) {
    encoder.Encode(s.data() + at, frame);
    at = (at + 80) % (s.size() - 80);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G729Encode);

void BM_G729Decode(benchmark::State& state) {
  platform::audio::G729Encoder encoder;
  platform::audio::G729Decoder decoder;
  const auto& s = Speech();
  std::vector<uint8_t> stream;
  for (size_t at = 0; at + 80 <= s.size(); at += 80) {
    uint8_t frame[10];
    encoder.Encode(s.data() + at, frame);
    stream.insert(stream.end(), frame, frame + 10);
  }
  int16_t out[80];
  size_t at = 0;
  for (auto _ : state) {
    decoder.Decode(stream.data() + at, out);
    at = (at + 10) % stream.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G729Decode);

void BM_G7231Encode(benchmark::State& state) {
  platform::audio::G7231Coder encoder(true);
  const auto& s = Speech();
  uint8_t frame[24];
  size_t at = 0;
  for (auto _ : state) {
    encoder.Encode(s.data() + at, frame, nullptr);
    at = (at + 240) % (s.size() - 240);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G7231Encode);

void BM_G7231Decode(benchmark::State& state) {
  platform::audio::G7231Coder encoder(true);
  platform::audio::G7231Coder decoder(false);
  const auto& s = Speech();
  std::vector<uint8_t> stream;
  for (size_t at = 0; at + 240 <= s.size(); at += 240) {
    uint8_t frame[24];
    encoder.Encode(s.data() + at, frame, nullptr);
    stream.insert(stream.end(), frame, frame + 24);
  }
  int16_t out[240];
  size_t at = 0;
  for (auto _ : state) {
    decoder.Decode(stream.data() + at, 24, out, nullptr);
    at = (at + 24) % stream.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G7231Decode);

// Double talk: the microphone carries speech and an echo of the reference.
void BM_EchoSuppressorFrame(benchmark::State& state) {
  const auto& s = Speech();
  CEchoSuppressor suppressor{};
  std::vector<int16_t> mic(80);
  size_t at = 0;
  for (auto _ : state) {
    for (int i = 0; i < 80; ++i) mic[i] = static_cast<int16_t>(s[at + i] / 2 + s[(at + i + 4000) % s.size()] / 4);
    suppressor.ProcessFrame(mic.data(), s.data() + at);
    benchmark::DoNotOptimize(mic.data());
    at = (at + 80) % (s.size() - 80);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoSuppressorFrame);

void BM_PacedCapture30ms(benchmark::State& state) {
  platform::audio::ScopedBackend scoped(platform::audio::MakeFileBackend(platform::audio::FileBackendConfig{}));
  CAudioChannel capture(CAudioChannel::kCapture);
  if (capture.Open("file") != 0) {
    state.SkipWithError("cannot open the file device");
    return;
  }
  int16_t block[240];
  capture.Read(block, 480);  // starts recording
  std::vector<double> gaps;
  auto last = std::chrono::steady_clock::now();
  for (auto _ : state) {
    capture.Read(block, 480);
    const auto now = std::chrono::steady_clock::now();
    gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  capture.Close();
  // The first reads drain slots recorded while recording started.
  const size_t skip = std::min<size_t>(gaps.size(), 10);
  double sum = 0, sq = 0, lo = 1e9, hi = 0;
  for (size_t i = skip; i < gaps.size(); ++i) {
    sum += gaps[i];
    sq += gaps[i] * gaps[i];
    lo = std::min(lo, gaps[i]);
    hi = std::max(hi, gaps[i]);
  }
  const double n = static_cast<double>(gaps.size() - skip);
  if (n > 0) {
    const double mean = sum / n;
    state.counters["gap_mean_ms"] = mean;
    state.counters["gap_sd_ms"] = std::sqrt(std::max(0.0, sq / n - mean * mean));
    state.counters["gap_min_ms"] = lo;
    state.counters["gap_max_ms"] = hi;
  }
}
BENCHMARK(BM_PacedCapture30ms)->Iterations(110)->Unit(benchmark::kMillisecond);

}  // namespace
