/*
 * Cuts echo by attenuation: each frame, the suppressor compares microphone and reference energy
 * and tracks who talks over a ten-frame window. It then right-shifts the captured samples by an
 * amount chosen from that. CEchoControl keeps played samples in a ring and processes each captured
 * frame against the ring at a separate read position, all under one mutex.
 */
#include "echo_suppressor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Attenuation by the reference sum when the far end talks alone.
int ShiftForReference(uint32_t refSum) {
  // The first limit at or above refSum picks the shift, starting at 2. For example, 500 is above
  // 460 and within 820, which gives 5; anything above 8200 gives 10.
  static constexpr uint32_t kLimits[] = {150, 260, 460, 820, 1460, 2590, 4610, 8200};
  int shift = 2;
  for (uint32_t limit : kLimits) {
    if (refSum <= limit) return shift;
    ++shift;
  }
  return shift;  // 10
}

}  // namespace

int CEchoSuppressor::ProcessFrame(int16_t* captured, const int16_t* reference) {
  uint32_t m = 0;
  uint32_t e = 0;
  for (int i = 0; i < kFrame; ++i) {
    m += static_cast<uint32_t>(std::abs(static_cast<int32_t>(captured[i])));
    e += static_cast<uint32_t>(std::abs(static_cast<int32_t>(reference[i])));
  }
  micEnergy = static_cast<uint16_t>(m >> 6);
  refEnergy = static_cast<uint16_t>(e >> 6);

  // Who talks, judged with the microphone sum of the frames before this one.
  if (micSum <= 40) {
    // A quiet microphone window resets the talk detection.
    nearCount = 0;
    farCount = 0;
    talkState = 0;
    nearTalk = 0;
  } else {
    // The frame counts for the far end when the microphone sum is below 3/5 of the reference sum
    // (500 against 1000 does); otherwise it counts for the near end.
    if (5 * uint64_t{m} < 3 * uint64_t{e}) {
      ++farCount;
    } else {
      ++nearCount;
    }
    const auto resetCounts = [&] {
      nearCount = 0;
      farCount = 0;
    };
    // State 0 goes to 1 after two near frames, 1 goes to 2 once near frames outnumber far ones,
    // and 2 goes to 3 after two far frames. States 1 and 3 fall back to 0 on far frames, and 3
    // returns to 2 on two near frames. States 2 and 3 mark near talk.
    switch (talkState) {
      case 0:
        if (nearCount >= 2) {
          talkState = 1;
          resetCounts();
        }
        if (farCount >= 2) resetCounts();
        nearTalk = 0;
        break;
      case 1:
        if (nearCount >= farCount + 1) {
          talkState = 2;
          resetCounts();
        }
        if (farCount >= 2) {
          talkState = 0;
          resetCounts();
        }
        nearTalk = 0;
        break;
      case 2:
        if (farCount >= 2) {
          talkState = 3;
          resetCounts();
        }
        if (nearCount >= 2) resetCounts();
        nearTalk = 1;
        break;
      default:  // 3
        if (nearCount >= 2) {
          talkState = 2;
          resetCounts();
        }
        if (farCount >= nearCount + 1) {
          talkState = 0;
          resetCounts();
        }
        nearTalk = 1;
        break;
    }
  }

  // The oldest energy in the ring is replaced, so both sums always cover the last ten frames.
  micSum += micEnergy - micHistory[historyIndex];
  refSum += refEnergy - refHistory[historyIndex];
  micHistory[historyIndex] = micEnergy;
  refHistory[historyIndex] = refEnergy;
  historyIndex = static_cast<uint16_t>((historyIndex + 1) % 10);
  ratio = micSum * 320 < refSum ? (micSum * 10) / refSum : 32;

  int shift = 0;
  if (nearTalk == 0) {
    if (ratio <= 14) {
      // After six frames of high ratio, a low ratio keeps attenuation on for thirteen more frames
      // (hold 6 to 18), saving refSum when that tail starts.
      if (hold >= 6 && hold <= 18) {
        if (hold == 6) refSnapshot = refSum;
        ++hold;
        active = 1;
      } else {
        hold = 0;
        active = 0;
      }
    } else {
      if (hold < 6) {
        ++hold;
      } else {
        hold = 6;
      }
      active = 1;
    }
    if (active) {
      shift = ShiftForReference(refSum);
      // A reference louder than at the tail's start uses a fading shift: 3 for hold 7 to 9, 2 for
      // 10 to 13, then 1.
      if (hold > 6 && refSum > refSnapshot) shift = hold < 10 ? 3 : (hold < 14 ? 2 : 1);
    }
    if (micSum <= 100) shift = 0;
  } else {
    shift = refSum > 460 ? 1 : 0;
  }

  if (shift > 0) {
    // The arithmetic shift divides by 2 to the power of shift: with shift 3, 800 becomes 100.
    for (int i = 0; i < kFrame; ++i) captured[i] = static_cast<int16_t>(captured[i] >> shift);
  }
  return shift;
}

CEchoControl::CEchoControl() : ring_(kRingSamples, 0) {}

void CEchoControl::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  writePos_ = 0;
  readPos_ = 0;
  state_ = CEchoSuppressor{};
  std::fill(ring_.begin(), ring_.end(), int16_t{0});
}

void CEchoControl::ClearReference() {
  std::lock_guard<std::mutex> lock(lock_);
  // Only the samples are zeroed; the positions and detection state stay as they are.
  std::fill(ring_.begin(), ring_.end(), int16_t{0});
}

int32_t CEchoControl::PutEchoReference(const int16_t* samples, int32_t count) {
  if (!Enabled() || samples == nullptr || count <= 0) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  int32_t done = 0;
  while (done < count) {
    // The copy is made in pieces that stop at the ring's end, and the write position wraps to 0.
    const int32_t n = std::min(count - done, kRingSamples - writePos_);
    std::memcpy(ring_.data() + writePos_, samples + done, static_cast<size_t>(n) * sizeof(int16_t));
    done += n;
    writePos_ = (writePos_ + n) % kRingSamples;
  }
  return 0;
}

int32_t CEchoControl::SuppressEcho(int16_t* samples, int32_t count) {
  if (!Enabled()) return 0;
  if (samples == nullptr) return -1;
  std::lock_guard<std::mutex> lock(lock_);
  // Only whole frames are processed, and samples after the last one are left as they are.
  for (int32_t at = 0; at + CEchoSuppressor::kFrame <= count; at += CEchoSuppressor::kFrame) {
    state_.ProcessFrame(samples + at, ring_.data() + readPos_);
    readPos_ += CEchoSuppressor::kFrame;
    if (readPos_ >= kRingSamples) readPos_ = 0;
  }
  return 0;
}

CEchoSuppressor CEchoControl::State() const {
  std::lock_guard<std::mutex> lock(lock_);
  return state_;
}
