/*
 * Tests PlaySoundA against an in-memory backend with one playback device, "spk". WAV images are
 * built from a header plus raw sample bytes and passed by pointer with SND_MEMORY. One test plays
 * an image synchronously, then loops it asynchronously. It checks that SND_NOSTOP is refused while
 * the loop plays and that a new sound ends the loop. The other test checks that each unresolvable
 * source fails without anything reaching the speaker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/audio/memory_backend.h"
#include "platform/audio/mmsystem.h"
#include "platform/audio/wav.h"

using platform::audio::MemoryBackend;
using platform::audio::PcmFormat;

namespace {

// Header followed by the samples, the layout ParseWav reads, so the vector's data pointer can
// stand as a memory image for SND_MEMORY.
std::vector<uint8_t> Image(const PcmFormat& f, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> image = platform::audio::WavHeader(f, static_cast<uint32_t>(data.size()));
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

TEST(PlaySound, PlaysAnImageOnceOrInALoopUntilTheNextSound) {
  auto backend = std::make_shared<MemoryBackend>(std::vector<std::string>{}, std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  const PcmFormat format{22050, 1, 8};
  const std::vector<uint8_t> data(100, 0x90);
  const std::vector<uint8_t> image = Image(format, data);

  ASSERT_TRUE(PlaySoundA(reinterpret_cast<LPCSTR>(image.data()), nullptr, SND_MEMORY | SND_NODEFAULT));
  EXPECT_EQ(backend->Played("spk"), data);
  EXPECT_EQ(backend->LastFormat("spk"), format);

  backend->ClearPlayed("spk");
  ASSERT_TRUE(PlaySoundA(reinterpret_cast<LPCSTR>(image.data()), nullptr, SND_MEMORY | SND_ASYNC | SND_LOOP));
  // Waits for at least three writes, so the loop has repeated before anything interrupts it.
  ASSERT_TRUE(backend->WaitForWrites("spk", 3, 10000));
  // With SND_NOSTOP the call fails because the loop is still playing.
  EXPECT_FALSE(PlaySoundA(reinterpret_cast<LPCSTR>(image.data()), nullptr, SND_MEMORY | SND_NOSTOP));
  const std::vector<uint8_t> other = Image(format, std::vector<uint8_t>(10, 0x70));
  ASSERT_TRUE(PlaySoundA(reinterpret_cast<LPCSTR>(other.data()), nullptr, SND_MEMORY));  // ends the loop
  const std::vector<uint8_t> played = backend->Played("spk");
  ASSERT_GE(played.size(), 3 * data.size());
  // The last ten bytes played are the new sound's, so nothing of the loop played after it.
  EXPECT_EQ(std::vector<uint8_t>(played.end() - 10, played.end()), std::vector<uint8_t>(10, 0x70));
  // Once the new sound ends, no stream is left open on the device.
  EXPECT_EQ(backend->OpenStreams("spk"), 0);
  // A null sound with no flags reports success.
  EXPECT_TRUE(PlaySoundA(nullptr, nullptr, 0));
}

// A resource, an alias, non-WAV memory and a missing file each fail, and with SND_NODEFAULT absent
// nothing is played in their place either.
TEST(PlaySound, NoResourceNoAliasNoDefaultSound) {
  auto backend = std::make_shared<MemoryBackend>(std::vector<std::string>{}, std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  const std::vector<uint8_t> notWav(64, 'x');
  EXPECT_FALSE(PlaySoundA("#201", nullptr, SND_RESOURCE | SND_ASYNC));
  EXPECT_FALSE(PlaySoundA("SystemAsterisk", nullptr, SND_ALIAS));
  EXPECT_FALSE(PlaySoundA(reinterpret_cast<LPCSTR>(notWav.data()), nullptr, SND_MEMORY));
  EXPECT_FALSE(PlaySoundA("/nonexistent/ring.wav", nullptr, SND_FILENAME));
  EXPECT_TRUE(backend->Played("spk").empty());
}

}  // namespace
