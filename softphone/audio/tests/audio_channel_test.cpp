#include "audio_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio_testlib.h"
#include "platform/win/registry.h"
#include "temp_registry.h"

using audiotest::LogCollector;
using audiotest::MemoryDevices;

namespace {

void SetMachineDword(const char* key, const char* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

void SetSoundMapper(const char* name, const char* value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\Sound Mapper", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(std::strlen(value) + 1));
  RegCloseKey(k);
}

TEST(Amplify, TableStepsAndSaturation) {
  // About +1 dB a step: within one unit of 256 x 10^(f/20).
  for (int f = 1; f <= 20; ++f) {
    EXPECT_LT(std::abs(kAmplifyTable[f] - 256 * std::pow(10.0, f / 20.0)), 1.0) << "factor " << f;
    EXPECT_GT(kAmplifyTable[f], kAmplifyTable[f - 1]);
  }
  struct Case {
    int32_t factor;
    int16_t in;
    int16_t out;
  };
  const Case cases[] = {
      {0, 12345, 12345},   {1, 1000, 1121},     {1, -1, -2},          {10, 100, 316},
      {20, 1000, 10000},   {20, 3276, 32760},   {20, 4000, 32767},    {20, -4000, -32768},
      {25, 4000, 32767},   {25, 1000, 10000},   {20, 0, 0},           {20, -32768, -32768},
  };
  for (const Case& c : cases) {
    int16_t s = c.in;
    AmplifySamples(&s, 1, c.factor);
    EXPECT_EQ(s, c.out) << "factor " << c.factor << " sample " << c.in;
  }
}

class AudioChannelTest : public ::testing::Test {
 protected:
  vxtest::TempRegistry registry_;
  MemoryDevices devices_;
  LogCollector log_;
};

TEST_F(AudioChannelTest, WriteFillsSlotsOf480BytesAndAmplifiesOnlyWhatItPlays) {
  SetMachineDword(kAudioSettingsKey, "AmplifyFactor", 25);
  CAudioChannel channel(CAudioChannel::kPlayback);
  ASSERT_EQ(channel.Open("spk"), 0);
  EXPECT_EQ(channel.AmplifyFactor(), 20);
  EXPECT_TRUE(log_.Contains("Try to open audio device: spk"));
  std::vector<int16_t> samples(960);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 2 ? -4000 : 1000);
  const std::vector<int16_t> original = samples;
  ASSERT_EQ(channel.Write(samples.data(), 1920), 0);
  ASSERT_EQ(channel.Write(samples.data(), 1920), 0);
  ASSERT_TRUE(devices_.backend->WaitForWrites("spk", 8, 10000));
  EXPECT_EQ(devices_.backend->WriteSizes("spk"), std::vector<uint32_t>(8, 480));
  EXPECT_EQ(samples, original);  // a player writes its block again and again
  const std::vector<int16_t> played = devices_.backend->PlayedSamples("spk");
  ASSERT_EQ(played.size(), 1920u);
  EXPECT_EQ(played[0], 10000);
  EXPECT_EQ(played[1], -32768);
  EXPECT_EQ(played[1919], -32768);
  EXPECT_EQ(channel.Close(), 0);
  EXPECT_TRUE(log_.Contains("Try to close MMSystem WaveOut."));
  EXPECT_EQ(channel.Close(), 0);
  EXPECT_TRUE(log_.Contains("MMSystem WaveOut has already been closed!"));
  EXPECT_EQ(channel.Write(samples.data(), 2), -1);
}

TEST_F(AudioChannelTest, OpeningAMutedDeviceLogsItAndLeavesItAtFullVolume) {
  ASSERT_EQ(waveOutSetVolume(reinterpret_cast<HWAVEOUT>(0), 0), MMSYSERR_NOERROR);
  CAudioChannel channel(CAudioChannel::kPlayback);
  ASSERT_EQ(channel.Open("spk"), 0);
  EXPECT_EQ(channel.AmplifyFactor(), 0);  // written back as 0
  EXPECT_TRUE(log_.Contains("Err, Sound card is muted now."));
  EXPECT_TRUE(log_.Contains("Left Volume is 65535, right volume is 65535."));
  DWORD volume = 0;
  ASSERT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(0), &volume), MMSYSERR_NOERROR);
  EXPECT_EQ(volume, 0xFFFFFFFFu);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAudioSettingsKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD stored = 99;
  DWORD size = sizeof stored;
  EXPECT_EQ(RegQueryValueExA(k, "AmplifyFactor", nullptr, nullptr, reinterpret_cast<BYTE*>(&stored), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(stored, 0u);
  RegCloseKey(k);
}

TEST_F(AudioChannelTest, OpenFindsTheDefaultOrFails) {
  CAudioChannel capture(CAudioChannel::kCapture);
  ASSERT_EQ(capture.Open(""), 0);
  EXPECT_STREQ(capture.DeviceName(), "mic");
  EXPECT_EQ(capture.Close(), 0);
  EXPECT_TRUE(log_.Contains("Try to close MMSystem WaveIn"));

  CAudioChannel playback(CAudioChannel::kPlayback);
  EXPECT_EQ(playback.Open("nosuchdevice"), static_cast<int32_t>(MMSYSERR_BADDEVICEID));
  EXPECT_TRUE(log_.Contains("Failed, Open audio device return 2"));
  devices_.backend->FailOpen("spk", MMSYSERR_ALLOCATED);
  EXPECT_EQ(playback.Open(nullptr), static_cast<int32_t>(MMSYSERR_ALLOCATED));
  EXPECT_EQ(playback.Write(nullptr, 0), -1);

  platform::audio::ScopedBackend none(platform::audio::MakeNoDeviceBackend());
  EXPECT_EQ(playback.Open(""), 6);
  EXPECT_TRUE(log_.Contains("Err, Can not get default device!"));
  EXPECT_FALSE(HasSoundCard());
}

TEST_F(AudioChannelTest, ReadBlocksUntilASlotIsRecorded) {
  CAudioChannel channel(CAudioChannel::kCapture);
  ASSERT_EQ(channel.Open("mic"), 0);
  std::vector<int16_t> got(240, 0);
  std::atomic<int32_t> result{1};
  std::thread reader([&] { result = channel.Read(got.data(), 480); });
  ASSERT_TRUE(devices_.backend->WaitForBlocked("mic", 10000));
  EXPECT_EQ(result.load(), 1);
  std::vector<int16_t> speech(240 * 3);
  for (size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<int16_t>(i);
  devices_.backend->PushCaptureSamples("mic", speech);
  reader.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(got, std::vector<int16_t>(speech.begin(), speech.begin() + 240));
  EXPECT_TRUE(log_.Contains("CAudioChannel::StartRecording() is called.\n"));
  // Slots come back in order.
  ASSERT_EQ(channel.Read(got.data(), 480), 0);
  EXPECT_EQ(got[0], 240);
  ASSERT_EQ(channel.Read(got.data(), 480), 0);
  EXPECT_EQ(got[239], 719);
  EXPECT_EQ(channel.Close(), 0);
  EXPECT_EQ(channel.Read(got.data(), 480), E_FAIL);
}

// A stalled device must not hold the media or player thread: Stop wakes a waiting Read or Write,
// and so does closing the device from another thread.
TEST_F(AudioChannelTest, StopAndCloseWakeWaitingReadsAndWrites) {
  enum class How { kStop, kClose };
  for (How how : {How::kStop, How::kClose}) {
    CAudioChannel capture(CAudioChannel::kCapture);
    CAudioChannel playback(CAudioChannel::kPlayback);
    ASSERT_EQ(capture.Open("mic"), 0);
    ASSERT_EQ(playback.Open("spk"), 0);
    devices_.backend->HoldPlayback(true);
    std::vector<int16_t> block(240 * 9, 7);
    std::atomic<int32_t> readResult{1};
    std::atomic<int32_t> writeResult{1};
    std::thread reader([&] { readResult = capture.Read(block.data(), 480); });
    std::thread writer([&] { writeResult = playback.Write(block.data(), 480 * 9); });  // one more than 8 slots
    ASSERT_TRUE(devices_.backend->WaitForBlocked("mic", 10000));
    ASSERT_TRUE(devices_.backend->WaitForBlocked("spk", 10000));
    if (how == How::kStop) {
      capture.Stop();
      playback.Stop();
    } else {
      capture.Close();
      playback.Close();
    }
    reader.join();
    writer.join();
    EXPECT_EQ(readResult.load(), E_FAIL);
    EXPECT_EQ(writeResult.load(), -1);
    devices_.backend->HoldPlayback(false);
  }
  EXPECT_EQ(devices_.backend->OpenStreams("mic"), 0);
  EXPECT_EQ(devices_.backend->OpenStreams("spk"), 0);
}

// A sound that ends waits for its last slots before it closes, which would drop them.
TEST_F(AudioChannelTest, DrainWaitsForTheSlotsStillPlaying) {
  CAudioChannel playback(CAudioChannel::kPlayback);
  EXPECT_EQ(playback.Drain(0), -1);  // not open
  ASSERT_EQ(playback.Open("spk"), 0);
  EXPECT_EQ(playback.Drain(0), 0);  // nothing written
  devices_.backend->HoldPlayback(true);
  std::vector<int16_t> block(240 * 3, 5);
  ASSERT_EQ(playback.Write(block.data(), 480 * 3), 0);
  EXPECT_EQ(playback.Drain(0), static_cast<int32_t>(WAIT_TIMEOUT));
  std::thread release([&] {
    devices_.backend->WaitForBlocked("spk", 10000);
    devices_.backend->HoldPlayback(false);
  });
  EXPECT_EQ(playback.Drain(INFINITE), 0);
  release.join();
  EXPECT_EQ(devices_.backend->WriteSizes("spk"), std::vector<uint32_t>(3, 480));
  devices_.backend->HoldPlayback(true);
  ASSERT_EQ(playback.Write(block.data(), 480), 0);
  std::thread stopper([&] {
    devices_.backend->WaitForBlocked("spk", 10000);
    playback.Stop();
  });
  EXPECT_EQ(playback.Drain(INFINITE), -1);
  stopper.join();
  devices_.backend->HoldPlayback(false);
}

// A frame-count model of a backlog in the slots: the held device plays nothing, so every frame
// written stays queued. Once the backlog has been above the depth at two writes in a row, frames
// of silence are dropped; speech never is, and silence written before that is kept.
// A frame of 240 samples of kind `kind`, the `i`-th written: 'S' speech-loud, 'n' background
// noise at -50 dBFS (peaks well beyond +-128), 'T' a steady tone, 'c' ever louder, '.' digital
// silence.
std::vector<int16_t> Frame(char kind, size_t i) {
  std::vector<int16_t> f(240, 0);
  uint32_t noise = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
  for (size_t k = 0; k < f.size(); ++k) {
    switch (kind) {
      case 'S':
        f[k] = static_cast<int16_t>((k % 2 ? 1 : -1) * 3000);
        break;
      case 'n': {
        // The sum of four uniform values: nearly Gaussian, RMS about 100.
        int32_t v = 0;
        for (int j = 0; j < 4; ++j) {
          noise = noise * 1664525u + 1013904223u;
          v += static_cast<int32_t>(noise >> 24) - 128;
        }
        f[k] = static_cast<int16_t>(v * 100 / 148);
        break;
      }
      case 'T':
        f[k] = static_cast<int16_t>(2000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(k) / 8000));
        break;
      case 'c':
        f[k] = static_cast<int16_t>((k % 2 ? 1 : -1) * (1000 + 200 * static_cast<int32_t>(i)));
        break;
      default:
        break;
    }
  }
  return f;
}

TEST_F(AudioChannelTest, ABacklogAboveThePlayoutDepthDropsTheQuietestWritesOfTheStream) {
  struct Case {
    const char* name;
    int32_t run;          // in writes
    const char* before;   // played one by one without a backlog: the stream's recent level
    const char* written;  // written while the device plays nothing
    const char* heard;    // what is queued of it
  };
  // Depth one slot: a write may be dropped only when the backlog found by each write of the
  // run, less what was dropped since, holds two slots (the one playing and one more). Before a
  // held write the backlog is the writes kept; it grows with each, so that once writes may be
  // dropped, every quiet one is.
  const Case cases[] = {
      {"background noise in the pauses is dropped, speech never", 2, "SnSnSnSn", "SSSSnnnn", "SSSS"},
      {"a steady tone is all equally quiet", 2, "TTTTTTTT", "TTTTTTTT", "TTT"},
      {"a sound that only grows is dropped after two runs all the same", 1, "cccccccc", "cccccccc", "ccccc"},
      {"digital silence, the quietest of all", 2, "S.S.S.S.", "SS..S...", "SS.S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAudioChannel playback(CAudioChannel::kPlayback);
    ASSERT_EQ(playback.Open("spk"), 0);
    playback.SetPlayoutDepth(480, 480 * c.run);
    devices_.backend->ClearPlayed("spk");
    size_t done = 0;
    for (size_t i = 0; c.before[i] != '\0'; ++i) {
      ASSERT_EQ(playback.Write(Frame(c.before[i], i).data(), 480), 0);
      ASSERT_EQ(playback.Drain(10000), 0);
      ++done;
    }
    devices_.backend->HoldPlayback(true);
    std::string kept;
    for (size_t i = 0; c.written[i] != '\0'; ++i) {
      const uint32_t dropped = playback.DroppedWrites();
      ASSERT_EQ(playback.Write(Frame(c.written[i], 100 + i).data(), 480), 0);
      if (playback.DroppedWrites() == dropped) kept += c.written[i];
    }
    EXPECT_EQ(kept, c.heard);
    EXPECT_EQ(playback.QueuedBytes(), static_cast<int32_t>(480 * kept.size()));
    devices_.backend->HoldPlayback(false);
    ASSERT_TRUE(devices_.backend->WaitForWrites("spk", done + kept.size(), 10000));
    EXPECT_EQ(playback.Drain(10000), 0);
  }

  // Without a backlog nothing is dropped.
  CAudioChannel playback(CAudioChannel::kPlayback);
  ASSERT_EQ(playback.Open("spk"), 0);
  playback.SetPlayoutDepth(480, 960);
  devices_.backend->ClearPlayed("spk");
  std::vector<int16_t> silence(240, 0);
  for (size_t i = 0; i < 20; ++i) {
    ASSERT_EQ(playback.Write(silence.data(), 480), 0);
    ASSERT_EQ(playback.Drain(10000), 0);
  }
  EXPECT_EQ(playback.DroppedWrites(), 0u);
  // Tones and rings leave the depth off: their silence is played however deep the backlog.
  CAudioChannel tone(CAudioChannel::kPlayback);
  ASSERT_EQ(tone.Open("spk"), 0);
  devices_.backend->HoldPlayback(true);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(tone.Write(silence.data(), 480), 0);
  EXPECT_EQ(tone.DroppedWrites(), 0u);
  EXPECT_EQ(tone.QueuedBytes(), 8 * 480);
  devices_.backend->HoldPlayback(false);
}

TEST_F(AudioChannelTest, AFailingDeviceEndsReadsAndWrites) {
  CAudioChannel capture(CAudioChannel::kCapture);
  CAudioChannel playback(CAudioChannel::kPlayback);
  ASSERT_EQ(capture.Open("mic"), 0);
  ASSERT_EQ(playback.Open("spk"), 0);
  devices_.backend->FailStreams("mic", true);
  devices_.backend->FailStreams("spk", true);
  std::vector<int16_t> block(240);
  // The first slot comes back empty; putting it back fails, and so does every later read.
  EXPECT_EQ(capture.Read(block.data(), 480), static_cast<int32_t>(MMSYSERR_NODRIVER));
  int32_t written = 0;
  for (int i = 0; i < 20 && written == 0; ++i) written = playback.Write(block.data(), 480);
  EXPECT_EQ(written, -1);
}

TEST_F(AudioChannelTest, DeviceNames) {
  MemoryDevices devices({"Microphone"}, {"Speakers", "Headset earphone of the conference room (USB)"});
  char name[260];
  ASSERT_EQ(GetRingDevice(name, sizeof name), 0);
  const bool ringWasEmpty = name[0] == '\0';
  EXPECT_EQ(SetAudioDevice("nonexistent"), 6);
  EXPECT_EQ(SetAudioDevice(nullptr), 6);
  // The first 32 characters decide, without case.
  ASSERT_EQ(SetAudioDevice("HEADSET EARPHONE OF THE CONFERENCE hall"), 0);
  ASSERT_EQ(GetAudioDevice(name, sizeof name), 0);
  EXPECT_STREQ(name, "HEADSET EARPHONE OF THE CONFERENCE hall");
  ASSERT_EQ(GetRingDevice(name, sizeof name), 0);
  if (ringWasEmpty) {
    EXPECT_STREQ(name, "HEADSET EARPHONE OF THE CONFERENCE hall");
  }
  ASSERT_EQ(SetRingDevice("speakers"), 0);
  ASSERT_EQ(SetAudioDevice("Speakers"), 0);
  ASSERT_EQ(GetRingDevice(name, sizeof name), 0);
  EXPECT_STREQ(name, "speakers");  // already set: kept
  char small[4];
  ASSERT_EQ(GetAudioDevice(small, sizeof small), 0);
  EXPECT_STREQ(small, "Spe");
  EXPECT_EQ(GetAudioDevice(small, 0), 6);
  EXPECT_EQ(GetAudioDevice(nullptr, 10), 6);

  UINT id = 99;
  ASSERT_TRUE(FindDeviceId("headset earphone of the conference room (usb)", 1, &id));
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(FindDeviceId("Headset earphone of the confere", 1, &id));  // the capabilities' form
  EXPECT_EQ(id, 1u);
  EXPECT_FALSE(FindDeviceId("Headset earphone of the conference hall", 1, &id));
  EXPECT_FALSE(FindDeviceId("Speakers", 0, &id));
  ASSERT_TRUE(FindDeviceId("MICROPHONE", 0, &id));
  EXPECT_EQ(id, 0u);

  ASSERT_TRUE(GetDefaultDeviceName(1, name));
  EXPECT_STREQ(name, "Speakers");
  EXPECT_FALSE(GetDefaultDeviceName(2, name));
  SetSoundMapper("Playback", "Headset earphone of the conference room (USB)");
  ASSERT_TRUE(GetDefaultDeviceName(1, name));
  EXPECT_STREQ(name, "Headset earphone of the conference room (USB)");
  EXPECT_TRUE(IsDefaultDevice(1, "headset earphone of the conference room (usb)"));
  EXPECT_FALSE(IsDefaultDevice(1, "Speakers"));
  EXPECT_TRUE(IsDefaultDevice(0, "Microphone"));
  EXPECT_TRUE(HasSoundCard());
}

}  // namespace
