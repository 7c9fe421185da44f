// A call's two media directions at once, as the media threads run them: the transmit side reads
// the microphone, suppresses echo and encodes while the receive side decodes, stores the echo
// reference and plays; the memory device loops the playback back into the microphone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio_channel.h"
#include "audio_testlib.h"
#include "codec.h"
#include "echo_suppressor.h"
#include "temp_registry.h"

namespace {

class EchoOwner : public CCodecOwner {
 public:
  explicit EchoOwner(CEchoControl& echo) : echo_(echo) {}
  int32_t PutEchoReference(int16_t* samples, int32_t count) override { return echo_.PutEchoReference(samples, count); }
  int32_t SuppressEcho(int16_t* samples, int32_t count) override { return echo_.SuppressEcho(samples, count); }

 private:
  CEchoControl& echo_;
};

TEST(MediaThreads, TransmitAndReceiveShareTheEchoStateAndStopPromptly) {
  vxtest::TempRegistry registry;
  audiotest::MemoryDevices devices({"loop"}, {"loop"});
  devices.backend->SetLoopback(true);
  CEchoControl echo;
  EchoOwner owner(echo);
  CAudioChannel capture(CAudioChannel::kCapture);
  CAudioChannel playback(CAudioChannel::kPlayback);
  ASSERT_EQ(capture.Open("loop"), 0);
  ASSERT_EQ(playback.Open("loop"), 0);
  CCodecG711 encoder(CCodec::kEncoder);
  CCodecG711 decoder(CCodec::kDecoder);
  for (CCodec* c : {static_cast<CCodec*>(&encoder), static_cast<CCodec*>(&decoder)}) {
    c->SetOwner(&owner);
    c->OpenCodec();
  }
  encoder.SetAudioChannel(&capture);
  decoder.SetAudioChannel(&playback);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<int> played{0};
  std::thread transmit([&] {
    std::vector<uint8_t> payload(240);
    int32_t produced = 0;
    while (!stop.load() && encoder.Encode(payload.data(), &produced) == S_OK) sent++;
  });
  std::thread receive([&] {
    std::vector<uint8_t> payload(240, 0x9A);
    int32_t used = 0;
    while (!stop.load() && decoder.Decode(payload.data(), 240, &used) == 0) played++;
  });
  while (sent.load() < 50 || played.load() < 50) std::this_thread::yield();
  // The line thread stops the media: flags, then the sound card, then it waits for both.
  stop = true;
  capture.Stop();
  playback.Stop();
  transmit.join();
  receive.join();
  EXPECT_EQ(capture.Close(), 0);
  EXPECT_EQ(playback.Close(), 0);
  EXPECT_GT(echo.State().refSum, 0u);
}

}  // namespace
