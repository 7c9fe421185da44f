// The voice-mail player on ALSA, through a "file" device over "null" from a configuration of this
// test's own: the bytes the device received are the message's samples in order.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/alsa_backend.h"
#include "platform/audio/backend.h"
#include "platform/audio/mmsystem.h"
#include "voicemail/real_player.h"

namespace {

using namespace vexacom;

// Test owner that records the last play state passed to OnPlayState and lets the test block until
// a nonzero state arrives.
class ClosedOwner : public RealPlayerOwner {
 public:
  void OnPlayState(int32_t, int32_t state) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = state;
    cv_.notify_all();
  }
  void OnPlayNext() override {}
  int32_t WaitState() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate wait returns 0 after 20 seconds if no nonzero state came, so the test fails
    // instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return last_ != 0; });
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int32_t last_ = 0;
};

TEST(RealPlayerAlsa, PlaysTheMessageIntoTheFileDevice) {
  char pattern[] = "/tmp/vxplayer.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // Both default and vxsink are null devices; vxfile is a file plugin that passes data to vxsink
  // and writes the raw bytes to out.raw in the temporary directory.
  std::ofstream(dir + "/asound.conf")
      << "pcm.!default { type null }\n"
      << "pcm.vxsink { type null hint { show on description \"Test sink\" } }\n"
      << "pcm.vxfile { type file slave.pcm \"vxsink\" file \"" << dir
      << "/out.raw\" format \"raw\" hint { show on description \"Test file\" } }\n";
  const char* old = std::getenv("ALSA_CONFIG_PATH");
  const std::string previous = old ? old : "";
  ::setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
  // Frees ALSA's cached global configuration so the next open reads the file named by the new
  // ALSA_CONFIG_PATH.
  snd_config_update_free_global();
  {
    platform::audio::ScopedBackend scoped(platform::audio::MakeAlsaBackend());
    UINT id = WAVE_MAPPER;
    std::string name;
    // Scans playback devices until WaveDeviceName fails; if several are named vxfile, the last
    // index wins.
    for (UINT i = 0; platform::audio::WaveDeviceName(platform::audio::Direction::kPlayback, i, &name); ++i) {
      if (name == "vxfile") id = i;
    }
    ASSERT_NE(id, WAVE_MAPPER);
    std::vector<int16_t> message(8000);
    // Samples run from -15000 to 14999; for example, i = 1 gives 131 - 15000 = -14869.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<int16_t>((i * 131) % 30000 - 15000);
    ClosedOwner owner;
    CRealPlayer player(&owner);
    player.SetDeviceIdSource([id] { return id; });
    player.Reset("m");
    player.SetStartAtEnd(true);
    // The 8000 samples go in as five chunks of 1600 samples, which is 3200 bytes each.
    for (size_t k = 0; k < message.size(); k += 1600) player.Enqueue(message.data() + k, 3200, false);
    player.Enqueue(nullptr, 0, false);
    EXPECT_EQ(owner.WaitState(), 3);
    player.Stop();
    std::ifstream in(dir + "/out.raw", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // 8000 samples at 2 bytes each should give 16000 bytes.
    ASSERT_EQ(bytes.size(), message.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), message.data(), bytes.size()), 0);
  }
  // An empty previous value is treated as unset.
  if (previous.empty()) {
    ::unsetenv("ALSA_CONFIG_PATH");
  } else {
    ::setenv("ALSA_CONFIG_PATH", previous.c_str(), 1);
  }
  // Frees the configuration again so later ALSA use reloads the restored one.
  snd_config_update_free_global();
  std::filesystem::remove_all(dir);
}

}  // namespace
