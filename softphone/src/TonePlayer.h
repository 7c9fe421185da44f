// Tones and ringing: the tone table of cadences, the player thread that sounds a cadence of two
// 30 ms sample blocks on a playback channel, and the two players of the VoIP manager (the tone
// player on the audio device, the ring player on the ring device).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "AThread.h"
#include "MediaSeams.h"
#include "platform/win/event.h"

class CAudioChannel;

// The two sample blocks: 240 samples (30 ms at 8 kHz) each. The on block is a 400 Hz sine (20
// samples a period, peak 7771, starting at 0 and rising); the off block is low-level noise
// between -54 and 48.
inline constexpr size_t kToneBlockSamples = 240;
using ToneBlock = std::array<int16_t, kToneBlockSamples>;
const ToneBlock& ToneOnBlock();
const ToneBlock& ToneOffBlock();

// The cadences of tones 1 to 9 from the "Tone" subkey under HKEY_LOCAL_MACHINE, each value written
// with its default when missing. A cadence word holds four counts of 20 ms, least significant
// byte first: on 1, off 1, on 2, off 2.
class CToneTable {
 public:
  static constexpr int32_t kTones = 9;
  static constexpr uint32_t kFallbackWord = 0x3232;  // 1000 ms on, 1000 ms off

  struct Tone {
    const char* name;
    uint32_t defaultWord;
  };
  static const std::array<Tone, kTones> kToneDefaults;

  struct Cadence {
    int32_t on1, off1, on2, off2;  // ms
    bool operator==(const Cadence&) const = default;
  };

  // Reads the nine words.
  CToneTable();
  // The word of tones 1 to 9, 0 for any other id.
  uint32_t GetTone(int32_t id) const;
  // The cadence of a tone; a word of 0 raises the assertion and takes the fallback word.
  Cadence GetCadence(int32_t id) const;

 private:
  std::array<uint32_t, kTones> words_{};
};

// One player: a thread ("RingThread") that waits for a request and plays its cadence on a
// playback channel, opened on the audio device (tone player) or the ring device (ring player)
// for each request.
class CTonePlayer : public CAThread {
 public:
  static constexpr int32_t kNoTone = 10;
  static constexpr uint8_t kRingMode = 0;
  static constexpr uint8_t kToneMode = 1;
  static constexpr uint32_t kChunkMs = 30;
  static constexpr uint32_t kWaitMs = 500;

  // Empty blocks stand for sample blocks that could not be loaded: every request is refused.
  explicit CTonePlayer(uint8_t mode, std::span<const int16_t> onBlock = ToneOnBlock(),
                       std::span<const int16_t> offBlock = ToneOffBlock());
  // Stops a cadence that plays (within one chunk), ends the thread and waits for it.
  ~CTonePlayer() override;

  // Asks for tone `toneId` `repeat` times (-1: until stopped).
  void Play(int32_t toneId, int32_t repeat);
  // Ends the sound before its next chunk; does not wait.
  void Stop();
  // No tone, repeat -1, stopped.
  void Reset();
  bool IsStopped() const { return stop_.load(); }
  uint8_t Mode() const { return mode_; }

  void run() override;

 private:
  void PlayLoop();
  // Writes the cadence; false when the channel failed.
  bool PlayCadence(CAudioChannel& channel, const CToneTable::Cadence& cadence, int32_t repeat);
  // Resets the player unless a request newer than `serial` came in meanwhile.
  void EndRequest(uint64_t serial);

  const uint8_t mode_;
  std::mutex mu_;  // the request: tone id, repeat, its serial number
  int32_t toneId_ = kNoTone;
  int32_t repeat_ = -1;
  uint64_t requests_ = 0;
  std::atomic<bool> stop_{true};
  std::atomic<bool> exit_{false};
  platform::win::Event playEvent_{false, false};
  bool loaded_ = false;
  ToneBlock onBlock_{};
  ToneBlock offBlock_{};
  std::mutex channelMu_;  // the thread's channel, for the destructor to wake it
  std::unique_ptr<CAudioChannel> channel_;
};

// The tone player and the ring player of a VoIP manager, each made on first use.
class CCallPlayers final : public cantivo::ICallPlayers {
 public:
  CCallPlayers() = default;
  ~CCallPlayers() override;

  int32_t Ring(int32_t start) override;
  int32_t PlayTone(int32_t toneId, int32_t repeat) override;
  int32_t StopPlayers() override;

  // The tone ExternalRing plays the ring.
  static constexpr int32_t kRingTone = 7;

 private:
  // The steps of Ring and PlayTone on the player of `mode`, made and started on first use: a
  // sounding player is stopped and given up to 500 ms to end its chunk; then, when `start` is
  // set, it plays `toneId` `repeat` times.
  int32_t Request(uint8_t mode, bool start, int32_t toneId, int32_t repeat);

  std::mutex mu_;
  std::unique_ptr<CTonePlayer> ring_;
  std::unique_ptr<CTonePlayer> tone_;
};
