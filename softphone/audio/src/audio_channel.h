// The sound card of the softphone: one capture or playback device at 8 kHz, 16-bit mono, moved
// through eight 480-byte (30 ms) slots, with playback amplification; and the process-wide names
// of the audio device (calls) and the ring device (the players).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/audio/mmsystem.h"
#include "platform/win/event.h"
#include "platform/win/mutex.h"

// The softphone's settings key under HKEY_LOCAL_MACHINE (AmplifyFactor).
constexpr const char* kAudioSettingsKey = "Software\\Norvane Zirozididereri, Inc.\\VexaCantivo";

// Amplification steps 1..20, about +1 dB each: a sample becomes sample x M[f] / 256.
extern const int32_t kAmplifyTable[21];
constexpr int32_t kMaxAmplifyFactor = 20;
// Scales `count` samples in place by factor `factor` (0 leaves them, above 20 acts as 20),
// saturating at the 16-bit limits.
void AmplifySamples(int16_t* samples, size_t count, int32_t factor);

class CAudioChannel {
 public:
  static constexpr int32_t kCapture = 0;
  static constexpr int32_t kPlayback = 1;
  static constexpr int32_t kSlots = 8;
  static constexpr int32_t kSlotBytes = 480;
  // The drain looks at the backlog over the last 1.5 s of audio written.
  static constexpr int32_t kDrainRunBytes = 24000;
  // The writes it remembers for that at most (the smallest writes, 10 ms, take 150).
  static constexpr int32_t kDrainEntries = 256;
  // The level of a live stream is judged over its last kLevelWrites writes; a write whose level
  // (mean absolute sample) is at most half as much again as the loudest of their quietest
  // quarter is among the quietest.
  static constexpr int32_t kLevelWrites = 100;
  // While writes may be dropped, one is dropped after kForceRuns times the drain's run of audio
  // even when none has been among the quietest.
  static constexpr int32_t kForceRuns = 2;

  explicit CAudioChannel(int32_t direction);
  virtual ~CAudioChannel();
  CAudioChannel(const CAudioChannel&) = delete;
  CAudioChannel& operator=(const CAudioChannel&) = delete;

  // Opens the named device (empty or null: the default device of the direction). 0, 6 when there
  // is no default device, or the wave function's error.
  int32_t Open(const char* deviceName);
  // 0, or -1 when the device would not close.
  int32_t Close();
  // Queues the eight slots for `bufferLength` bytes each (at most 480) and starts recording.
  int32_t StartRecording(int32_t bufferLength);
  // Copies the next recorded slot (at most `bytes` bytes) to `destination`, waiting for it.
  // 0, E_FAIL when none can be awaited (the device is closed or stopped), or the wave error.
  int32_t Read(void* destination, int32_t bytes);
  // Plays `bytes` bytes, waiting while all eight slots are playing. The caller's samples are
  // not changed. 0, or -1 when the device is not open, was stopped or failed.
  int32_t Write(const int16_t* samples, int32_t bytes);
  // Waits up to `timeoutMs` until every written slot has played: 0 when none is playing any more,
  // WAIT_TIMEOUT while some still are, -1 when the device is not open or the channel was stopped.
  // A finite sound waits for its last slots this way before it closes, which would drop them.
  int32_t Drain(uint32_t timeoutMs);
  // Playback of a live stream, whose backlog in the slots is pure delay. A write may be dropped
  // when the audio written and not yet played, less what was dropped since, has been at least
  // `bytes` more than the write at each of the writes of the last `runBytes` of audio: the
  // backlog then keeps `bytes` or more without it, as far as that stretch shows. Of the writes
  // that may be dropped, those among the quietest of the stream (relative to its own recent
  // level, see kLevelWrites) are dropped and counted; when none has been that quiet for kForceRuns
  // times `runBytes` of audio, the write is dropped all the same. 0 bytes turns it off (the
  // default: tones and rings play every write).
  void SetPlayoutDepth(int32_t bytes, int32_t runBytes = kDrainRunBytes);
  // Writes dropped so far to shorten the backlog.
  uint32_t DroppedWrites() const { return droppedWrites_.load(); }
  // Bytes written and not yet played.
  int32_t QueuedBytes();
  // Wakes a Read or Write that waits for the device; they and later ones fail until the next
  // Open. Any thread may call it: it is how a media or player thread is stopped.
  void Stop();

  int32_t AmplifyFactor() const { return amplifyFactor_; }
  const char* DeviceName() const { return deviceName_; }

 private:
  struct Slot {
    HWAVEIN preparedIn;
    HWAVEOUT preparedOut;
    WAVEHDR header;
    char data[kSlotBytes];
  };

  bool Lock();
  void Unlock();
  // Waits for a slot to change or a stop; false when the channel is closed or stopped.
  bool AwaitDevice();
  void ClearSlots();
  bool IsOpen() const { return waveIn_ != nullptr || waveOut_ != nullptr; }
  int32_t QueuedBytesLocked() const;
  // Under the lock: whether this write is dropped to shorten the backlog.
  bool DropToDrain(const int16_t* samples, int32_t bytes);
  // Under the lock: the level at or below which a write is among the quietest of the stream.
  int32_t QuietLevel() const;

  int32_t amplifyFactor_ = 0;
  HWAVEIN waveIn_ = nullptr;
  HWAVEOUT waveOut_ = nullptr;
  int32_t recording_ = 0;
  Slot slots_[kSlots];
  int32_t current_ = 0;
  platform::win::Event event_{false, false};
  char deviceName_[260] = {};
  const int32_t direction_;
  platform::win::Mutex lock_;
  std::atomic<bool> stopping_{false};
  int32_t playoutDepth_ = 0;
  int32_t drainRun_ = kDrainRunBytes;
  // The backlog each of the last writes found, plus the bytes dropped before it (so that less the
  // bytes dropped so far it is what that write would find now), and its length: a ring.
  struct Backlog {
    int64_t queued;
    int32_t bytes;
  };
  Backlog backlogs_[kDrainEntries] = {};
  int32_t backlogCount_ = 0;
  int32_t backlogAt_ = 0;  // the oldest
  int64_t backlogBytes_ = 0;  // the length of the writes remembered
  int64_t droppedBytes_ = 0;
  int64_t unquietRun_ = 0;  // bytes of the writes that could have been dropped since the last drop
  int32_t levels_[kLevelWrites] = {};  // the levels of the last writes, a ring
  int32_t levelCount_ = 0;
  int32_t levelAt_ = 0;
  std::atomic<uint32_t> droppedWrites_{0};
};

// Device names: the audio device (calls, the tone player) and the ring device (the ring player).
// 0, or 6 when no output device has that name (compared without case over 32 characters).
// Setting the audio device also sets the ring device while that is empty.
int32_t SetAudioDevice(const char* name);
int32_t SetRingDevice(const char* name);
// Copies the name (empty when unset, at most size - 1 characters): 0, or 6 for no buffer.
int32_t GetAudioDevice(char* buffer, int32_t size);
int32_t GetRingDevice(char* buffer, int32_t size);
// The default device of a direction (0 capture, 1 playback) into `name` (260 bytes): the
// "Playback" or "Record" value of the current user's Sound Mapper key, else the first device.
bool GetDefaultDeviceName(int32_t playback, char* name);
bool IsDefaultDevice(int32_t playback, const char* name);
// The first device of the direction whose name equals `name` without case; a name in the
// 31-character form of the device capabilities also finds its device.
bool FindDeviceId(const char* name, int32_t playback, UINT* id);
// At least one output device exists.
bool HasSoundCard();
