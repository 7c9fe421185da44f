// Echo suppression of the call's captured audio: each 80-sample frame is attenuated by a right
// shift chosen from the energies of the microphone and of the far end's decoded audio (the echo
// reference), with integer arithmetic only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The suppressor's state, zeroed at the start of a call's media session.
struct CEchoSuppressor {
  uint16_t micEnergy;       // sum |captured| of the frame >> 6
  uint16_t refEnergy;       // sum |reference| of the frame >> 6
  uint16_t micHistory[10];  // energies of the last 10 frames
  uint16_t refHistory[10];
  uint32_t micSum;
  uint32_t refSum;
  uint32_t refSnapshot;     // the reference sum when the hold counter was 6
  uint32_t ratio;
  uint16_t hold;
  uint16_t historyIndex;    // 0..9
  uint16_t nearCount;       // frames dominated by the near end since the last reset
  uint16_t farCount;        // frames dominated by the far end
  uint32_t talkState;       // 0 quiet, 1 near onset, 2 near talk, 3 near fading
  uint16_t active;          // the far-end attenuation applies
  uint16_t nearTalk;        // the frame was judged in state 2 or 3

  static constexpr int kFrame = 80;
  // Runs one frame: `captured` (80 samples) is attenuated in place; returns the shift used.
  int ProcessFrame(int16_t* captured, const int16_t* reference);
};
static_assert(sizeof(CEchoSuppressor) == 76);

// The echo state of one call: the ring of far-end samples (1.2 s) written by the receive side,
// read 80 samples per captured frame by the transmit side, and the suppressor, under one lock.
class CEchoControl {
 public:
  static constexpr int32_t kRingSamples = 9600;

  CEchoControl();
  // Both positions and the suppressor state to zero, the ring cleared (a new media session).
  void Reset();
  // The ring's content to zero (every start of the audio).
  void ClearReference();
  void SetEnabled(bool enabled) { enabled_.store(enabled ? 1 : 0); }
  bool Enabled() const { return enabled_.load() != 0; }

  // Stores decoded far-end samples at the write position, wrapping. 0.
  int32_t PutEchoReference(const int16_t* samples, int32_t count);
  // Runs the suppressor over each whole 80-sample frame of captured samples, in place. 0, or -1
  // when the samples are missing.
  int32_t SuppressEcho(int16_t* samples, int32_t count);

  CEchoSuppressor State() const;

 private:
  mutable std::mutex lock_;
  int32_t writePos_ = 0;
  int32_t readPos_ = 0;
  CEchoSuppressor state_{};
  std::vector<int16_t> ring_;
  std::atomic<int32_t> enabled_{1};
};
