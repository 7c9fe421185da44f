// The ALSA backend through ALSA's user-space "null" and "file" devices, with a configuration of
// this test's own (no sound card needed).
#include "platform/audio/alsa_backend.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/audio/mmsystem.h"
#include "platform/audio/wav.h"
#include "platform/win/event.h"
#include "temp_dir.h"

using platform::audio::Direction;
using platform::audio::PcmFormat;
using platform::audio::PcmStream;

namespace {

// Writes a known ramp as in.raw and an ALSA configuration into a temporary directory, then points
// ALSA_CONFIG_PATH at that configuration. It drops ALSA's cached global configuration so that the
// backend made next reads it. TearDown restores the variable and drops the cache again.
class AlsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    in_.resize(2400);
    // A sawtooth within -10000..9999, so a dropped, repeated or reordered sample changes the data.
    for (size_t i = 0; i < in_.size(); ++i) in_[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
    std::ofstream(dir_ / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(in_.data()), static_cast<std::streamsize>(in_.size() * 2));
    std::ofstream conf(dir_ / "asound.conf");
    conf << "pcm.!default { type null hint { show on description \"Test default\" } }\n"
         << "pcm.null { type null hint { show on description \"Discard\" } }\n"
         << "pcm.vxsink { type null hint { show on description \"Test sink\" } }\n"
         << "pcm.vxfile { type file slave.pcm \"vxsink\" file \"" << dir_.path() << "/out.raw\" infile \"" << dir_.path()
         << "/in.raw\" format \"raw\" hint { show on description \"Test file\" } }\n";
    conf.close();
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    if (old) previous_ = old;
    ::setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    snd_config_update_free_global();
    backend_ = platform::audio::MakeAlsaBackend();
  }
  void TearDown() override {
    backend_.reset();
    if (previous_.empty()) {
      ::unsetenv("ALSA_CONFIG_PATH");
    } else {
      ::setenv("ALSA_CONFIG_PATH", previous_.c_str(), 1);
    }
    snd_config_update_free_global();
  }

  // Reads out.raw as native 16-bit samples; a missing file gives an empty vector.
  std::vector<int16_t> Output() {
    std::vector<uint8_t> bytes;
    platform::audio::ReadWholeFile(dir_ / "out.raw", &bytes);
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }

  audiotest::TempDir dir_;
  std::string previous_;
  std::vector<int16_t> in_;
  std::shared_ptr<platform::audio::Backend> backend_;
};

TEST_F(AlsaTest, ListsTheHintedDevicesDefaultFirstWithoutTheDiscardDevice) {
  for (Direction d : {Direction::kCapture, Direction::kPlayback}) {
    const std::vector<std::string> names = backend_->Devices(d);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "default");
    EXPECT_NE(std::find(names.begin(), names.end(), "vxfile"), names.end());
    // null is defined with a hint like the others, yet it must be left out of the list.
    EXPECT_EQ(std::find(names.begin(), names.end(), "null"), names.end());
    EXPECT_EQ(backend_->DefaultDevice(d), "default");
  }
  std::unique_ptr<PcmStream> stream;
  // A name the configuration does not define maps to MMSYSERR_BADDEVICEID.
  EXPECT_EQ(backend_->Open(Direction::kPlayback, "nosuchdevice", PcmFormat{}, &stream), MMSYSERR_BADDEVICEID);
}

TEST_F(AlsaTest, CapturesTheFileDevicesInputSampleForSample) {
  std::unique_ptr<PcmStream> stream;
  ASSERT_EQ(backend_->Open(Direction::kCapture, "vxfile", PcmFormat{}, &stream), MMSYSERR_NOERROR);
  std::vector<int16_t> got(in_.size());
  // Ten reads of 240 frames cover all 2400 samples of in.raw.
  for (size_t at = 0; at < got.size(); at += 240) ASSERT_EQ(stream->Read(got.data() + at, 240), 240);
  EXPECT_EQ(got, in_);
  stream->Finish(false);
}

TEST_F(AlsaTest, WaveOutputReachesTheFileDevice) {
  platform::audio::ScopedBackend scoped(backend_);
  UINT id = WAVE_MAPPER;
  std::string name;
  for (UINT i = 0; platform::audio::WaveDeviceName(Direction::kPlayback, i, &name); ++i) {
    if (name == "vxfile") id = i;
  }
  ASSERT_NE(id, WAVE_MAPPER);
  // 8000 Hz mono 16-bit: block align 2 and 16000 bytes a second, as ValidFormat requires.
  WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
  platform::win::Event done(false, false);
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, id, &f, reinterpret_cast<DWORD_PTR>(&done), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  // Ten headers of 480 bytes each point straight into in_, 240 samples apart.
  std::vector<WAVEHDR> headers(in_.size() / 240);
  for (size_t k = 0; k < headers.size(); ++k) {
    headers[k] = WAVEHDR{};
    headers[k].lpData = reinterpret_cast<LPSTR>(in_.data() + k * 240);
    headers[k].dwBufferLength = 480;
    waveOutPrepareHeader(out, &headers[k], sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &headers[k], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  while (!platform::audio::WaveHeaderDone(headers.back())) ASSERT_EQ(done.Wait(10000), WAIT_OBJECT_0);
  // Close joins the worker after the last buffer, so out.raw is complete when it is read.
  ASSERT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(Output(), in_);
}

}  // namespace
