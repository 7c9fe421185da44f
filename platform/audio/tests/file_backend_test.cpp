/*
 * Tests the file-backed audio backend under a virtual clock. Covered are reads paced at a speed
 * factor, capture paced from waveInStart, capture from WAV or raw input followed by silence,
 * streaming of a large sparse input, and playback into WAV files. Playback is appended across
 * opens within one process, and a stream opened while another is open writes to a neighbouring
 * file. Streams block on the virtual clock, so each test drives time itself, either step by step
 * or through RunPaced.
 */
#include "platform/audio/file_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/audio/backend.h"
#include "platform/audio/mmsystem.h"
#include "platform/audio/wav.h"
#include "platform/win/clock.h"
#include "temp_dir.h"
#include "virtual_time.h"

using platform::audio::Direction;
using platform::audio::FileBackendConfig;
using platform::audio::PcmFormat;
using platform::audio::PcmStream;

namespace {

class FileBackendTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_ / name; }

  void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // Returns a WAV file's data chunk as native 16-bit samples, and records a test failure if the
  // file can't be read or parsed.
  std::vector<int16_t> WavSamples(const std::string& path, PcmFormat* format = nullptr) {
    std::vector<uint8_t> bytes;
    platform::audio::WavInfo info;
    if (!platform::audio::ReadWholeFile(path, &bytes) || !platform::audio::ParseWav(bytes.data(), bytes.size(), &info)) {
      ADD_FAILURE() << "no WAV at " << path;
      return {};
    }
    if (format) *format = info.format;
    std::vector<int16_t> s(info.dataBytes / 2);
    std::memcpy(s.data(), bytes.data() + info.dataOffset, s.size() * 2);
    return s;
  }

  audiotest::TempDir dir_;
};

// Runs `body` on a thread while virtual time moves on, until it returns.
void RunPaced(platform::win::VirtualClock& clock, const std::function<void()>& body) {
  // The thread runs body while AdvanceUntil moves the clock on until done is set, so a paced call
  // cannot block forever on time that never passes.
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  vxtest::AdvanceUntil(clock, [&] { return done.load(); }, 1);
  t.join();
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

TEST_F(FileBackendTest, ReadsArePacedByTheClockAtTheSpeedFactor) {
  struct Case {
    double speed;
    uint64_t stepMs;  // virtual time between two 240-frame reads
  };
  // Speed 3 makes each read due in a third of the time, so the 30 ms step becomes 10.
  for (const Case c : {Case{1.0, 30}, Case{3.0, 10}}) {
    platform::win::VirtualClock clock;
    platform::win::ScopedClock scoped(&clock);
    auto backend = platform::audio::MakeFileBackend(FileBackendConfig{"", "", c.speed, "file"});
    std::unique_ptr<PcmStream> stream;
    ASSERT_EQ(backend->Open(Direction::kCapture, "file", PcmFormat{}, &stream), MMSYSERR_NOERROR);
    const uint64_t origin = clock.NowMs();
    std::atomic<int> reads{0};
    std::thread reader([&] {
      int16_t buffer[240];
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(stream->Read(buffer, 240), 240);
        reads++;
      }
    });
    // For each read, one millisecond before it is due it must not have returned, and once the
    // clock reaches the due time it must return within the spin limit.
    for (int k = 0; k < 4; ++k) {
      const uint64_t due = origin + (k + 1) * c.stepMs;
      clock.Set(due - 1);
      // Real time for the reader to return early if pacing were wrong, since the virtual clock
      // alone would not show it.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(reads.load(), k) << "read " << k << " came early at speed " << c.speed;
      clock.Set(due);
      for (int spin = 0; spin < 10000 && reads.load() == k; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(reads.load(), k + 1) << "read " << k << " is late at speed " << c.speed;
    }
    reader.join();
  }
}

// A capture device opened a while before it starts records from its start: the buffers queued
// then are filled one buffer's time apart, not all at once for the time it sat open.
TEST_F(FileBackendTest, RecordingIsPacedFromItsStartNotFromTheOpen) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  // ScopedBackend makes this backend the one the wave API opens devices on.
  platform::audio::ScopedBackend backend(platform::audio::MakeFileBackend(FileBackendConfig{}));
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = 16000;
  HWAVEIN in = nullptr;
  ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // The device sits open for a virtual second before buffers are queued and recording starts.
  clock.Advance(1000);
  std::vector<std::vector<int16_t>> data(4, std::vector<int16_t>(240));  // 30 ms each
  std::vector<WAVEHDR> headers(4);
  for (size_t i = 0; i < headers.size(); ++i) {
    headers[i].lpData = reinterpret_cast<LPSTR>(data[i].data());
    headers[i].dwBufferLength = 480;
    ASSERT_EQ(waveInPrepareHeader(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
  const auto done = [&] {
    size_t n = 0;
    for (const WAVEHDR& h : headers) n += platform::audio::WaveHeaderDone(h) ? 1 : 0;
    return n;
  };
  // Until the recorder waits on the clock for its next buffer (or, paced from the open, has
  // filled them all).
  const auto waiting = [&] {
    for (int spin = 0; spin < 10000; ++spin) {
      if ((clock.Waiters() > 0 && clock.Settled()) || done() == headers.size()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (size_t k = 0; k < headers.size(); ++k) {
    waiting();
    // After k steps of 30 ms from the start, exactly k buffers are done; pacing from the open
    // would have finished all four at once.
    EXPECT_EQ(done(), k) << "at " << k * 30 << " ms after the start";
    clock.Advance(30);
    for (int spin = 0; spin < 10000 && done() == k; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(done(), k + 1);
  }
  // All four are done, so the queue is empty and Close succeeds.
  EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(FileBackendTest, CaptureGivesTheFileThenSilence) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  const std::vector<int16_t> speech = {5, -6, 7, -8, 9};
  // A header for 10 data bytes, which are the five 16-bit samples appended next.
  std::vector<uint8_t> wav = platform::audio::WavHeader(PcmFormat{}, 10);
  const std::vector<uint8_t> samples = Bytes(speech);
  wav.insert(wav.end(), samples.begin(), samples.end());
  WriteFile(Path("in.wav"), wav);
  WriteFile(Path("in.raw"), samples);
  // A data chunk that claims more than the file holds gives what is there.
  std::vector<uint8_t> claims = platform::audio::WavHeader(PcmFormat{}, 1000);
  claims.insert(claims.end(), samples.begin(), samples.end());
  WriteFile(Path("claims.wav"), claims);
  for (const char* name : {"in.wav", "in.raw", "claims.wav"}) {
    // Speed 1000 keeps the virtual time needed for pacing small.
    auto backend = platform::audio::MakeFileBackend(FileBackendConfig{Path(name), "", 1000.0, "file"});
    std::unique_ptr<PcmStream> stream;
    ASSERT_EQ(backend->Open(Direction::kCapture, "file", PcmFormat{}, &stream), MMSYSERR_NOERROR);
    // Filled with 99 so that the three frames past the five-sample input must be overwritten with
    // silence.
    std::vector<int16_t> got(8, 99);
    RunPaced(clock, [&] { EXPECT_EQ(stream->Read(got.data(), 8), 8); });
    EXPECT_EQ(got, (std::vector<int16_t>{5, -6, 7, -8, 9, 0, 0, 0})) << name;
  }
  // A WAV of another format is refused, and so is a missing file.
  auto backend = platform::audio::MakeFileBackend(FileBackendConfig{Path("in.wav"), "", 1.0, "file"});
  std::unique_ptr<PcmStream> stream;
  // Asking for a format other than the one in in.wav is refused, and so is a name other than the
  // configured "file".
  EXPECT_EQ(backend->Open(Direction::kCapture, "file", PcmFormat{16000, 1, 16}, &stream), WAVERR_BADFORMAT);
  EXPECT_EQ(backend->Open(Direction::kCapture, "other", PcmFormat{}, &stream), MMSYSERR_BADDEVICEID);
  backend = platform::audio::MakeFileBackend(FileBackendConfig{Path("missing.wav"), "", 1.0, "file"});
  // A missing input file fails at the open, not at the first read.
  EXPECT_EQ(backend->Open(Direction::kCapture, "file", PcmFormat{}, &stream), MMSYSERR_ERROR);
}

// The samples are read from the file as they are due: a file far larger than one would hold in
// memory (sparse here) opens at once and gives its samples from the start.
TEST_F(FileBackendTest, CaptureStreamsALargeFileInPieces) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  WriteFile(Path("big.raw"), Bytes({11, -12, 13}));
  // Extends the file to 300 MiB of zeros without writing them, so the input is three samples
  // followed by silence.
  ASSERT_EQ(::truncate(Path("big.raw").c_str(), off_t{300} << 20), 0);
  auto backend = platform::audio::MakeFileBackend(FileBackendConfig{Path("big.raw"), "", 1000.0, "file"});
  std::unique_ptr<PcmStream> stream;
  ASSERT_EQ(backend->Open(Direction::kCapture, "file", PcmFormat{}, &stream), MMSYSERR_NOERROR);
  std::vector<int16_t> got(4, 99);
  RunPaced(clock, [&] { EXPECT_EQ(stream->Read(got.data(), 4), 4); });
  EXPECT_EQ(got, (std::vector<int16_t>{11, -12, 13, 0}));
}

TEST_F(FileBackendTest, PlaybackAppendsWithinTheProcessAndConcurrentStreamsWriteBeside) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  const std::string out = Path("out.wav");
  WriteFile(out, {1, 2, 3});  // left from an earlier run: replaced
  auto backend = platform::audio::MakeFileBackend(FileBackendConfig{"", out, 1000.0, "file"});
  const auto play = [&](PcmStream& s, std::vector<int16_t> samples) {
    RunPaced(clock, [&] {
      EXPECT_EQ(s.Write(samples.data(), static_cast<uint32_t>(samples.size())), static_cast<int64_t>(samples.size()));
    });
  };
  std::unique_ptr<PcmStream> first;
  std::unique_ptr<PcmStream> second;
  ASSERT_EQ(backend->Open(Direction::kPlayback, "file", PcmFormat{}, &first), MMSYSERR_NOERROR);
  // Both streams are open at once on the same device.
  ASSERT_EQ(backend->Open(Direction::kPlayback, "file", PcmFormat{}, &second), MMSYSERR_NOERROR);
  play(*first, {1, 2, 3});
  play(*second, {9, 9});
  // Only the first stream's samples are in out.wav; the second stream, opened while the first was
  // open, writes out-2.wav.
  EXPECT_EQ(WavSamples(out), (std::vector<int16_t>{1, 2, 3}));  // readable while open
  first.reset();
  second.reset();
  // Opened again after both have closed, the device appends to out.wav rather than replacing it.
  ASSERT_EQ(backend->Open(Direction::kPlayback, "file", PcmFormat{}, &first), MMSYSERR_NOERROR);
  play(*first, {4, 5});
  first.reset();
  EXPECT_EQ(WavSamples(out), (std::vector<int16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(WavSamples(Path("out-2.wav")), (std::vector<int16_t>{9, 9}));
  EXPECT_EQ(backend->Open(Direction::kPlayback, "file", PcmFormat{8000, 2, 16}, &first), WAVERR_BADFORMAT);
}

}  // namespace
