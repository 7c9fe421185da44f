/*
 * Moves 16-bit mono 8 kHz PCM between callers and a wave device through a ring of fixed-size
 * slots, each with one WAVEHDR, and keeps a process-wide record of the chosen output device names.
 * A CAudioChannel serves one direction: Read queues every slot on first use, then returns slots in
 * ring order as the device completes them, and Write fills slots in the same order, amplifying
 * each copy and possibly dropping writes to shrink a playout backlog. One lock guards slot and
 * handle state and is released only while waiting on the device event, which Close and Stop also
 * signal so that waiters recheck and leave. The name functions match wave device names without
 * regard to case and fall back to the sound mapper registry value or device 0 for defaults.
 */
#include "audio_channel.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "ARegistry.h"
#include "audio_log.h"
#include "platform/win/clock.h"
#include "platform/win/registry.h"

using platform::audio::Direction;

// Q8 multipliers: 256 is unity and each step multiplies by about 1.12, so index 20 is ten times
// unity (2560 / 256).
const int32_t kAmplifyTable[21] = {256,  287,  322,  362,  406,  455,  511,  573,  643,  721, 809,
                                   908,  1019, 1144, 1283, 1440, 1615, 1812, 2033, 2282, 2560};

// A null buffer or factor 0 leaves the samples alone. For example, 1000 at factor 1 gives 1000 *
// 287 >> 8 = 1121, and 20000 at factor 20 gives 200000, clamped to 32767; 32768 * 2560 still fits
// in int32.
void AmplifySamples(int16_t* samples, size_t count, int32_t factor) {
  if (samples == nullptr || factor <= 0) return;
  const int32_t m = kAmplifyTable[std::min(factor, kMaxAmplifyFactor)];
  for (size_t i = 0; i < count; ++i) {
    if (samples[i] == 0) continue;
    const int32_t v = (static_cast<int32_t>(samples[i]) * m) >> 8;
    samples[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
  }
}

namespace {

// Bounds each wait in AwaitDevice, so a missed signal costs at most 100 ms before the slot and
// stop state are checked again.
constexpr uint32_t kWaitSliceMs = 100;
// 259 characters plus the NUL fill the 260-byte name buffers used here.
constexpr size_t kNameChars = 259;
// Only the first 32 characters of output names are compared, so names that differ later count as
// the same device.
constexpr size_t kCompareChars = 32;

// Any non-zero value means playback.
Direction DirectionOf(int32_t playback) { return playback ? Direction::kPlayback : Direction::kCapture; }

// out must hold kNameChars + 1 bytes.
void CopyName(char* out, const char* name) {
  const size_t n = std::min(std::strlen(name), kNameChars);
  std::memcpy(out, name, n);
  out[n] = '\0';
}

}  // namespace

// Slots start out done, so the first Write finds them free and QueuedBytes reports 0.
CAudioChannel::CAudioChannel(int32_t direction) : direction_(direction) { ClearSlots(); }

CAudioChannel::~CAudioChannel() {
  // A device left open would go on notifying this channel's event after it is gone.
  if (IsOpen()) Close();
}

// Zeroing also clears each slot's prepared-handle records; lpData must then point back at the
// slot's own storage.
void CAudioChannel::ClearSlots() {
  for (Slot& s : slots_) {
    std::memset(&s, 0, sizeof s);
    s.header.lpData = s.data;
    s.header.dwFlags = WHDR_DONE;
  }
  current_ = 0;
}

// A wait that reports the lock abandoned still leaves it owned, so it counts as locked.
bool CAudioChannel::Lock() {
  const uint32_t r = lock_.Lock(INFINITE);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

void CAudioChannel::Unlock() { lock_.Unlock(); }

// Must be called with the lock held; the lock is dropped during the wait so Close, Stop and other
// callers can run. Returns false if the lock can't be retaken, the device closed meanwhile, or a
// stop was asked.
bool CAudioChannel::AwaitDevice() {
  Unlock();
  event_.Wait(kWaitSliceMs);
  const bool locked = Lock();
  return locked && IsOpen() && !stopping_.load();
}

// stopping_ stays set until the next Open, so Read, Write and Drain keep failing; the event wakes
// any current waiter at once.
void CAudioChannel::Stop() {
  stopping_.store(true);
  event_.Set();
}

// Returns 0 on success, 6 when no name is given and no default is found, -1 when the lock can't be
// taken, or the MMRESULT of a failed open.
int32_t CAudioChannel::Open(const char* deviceName) {
  char name[260];
  if (deviceName != nullptr && deviceName[0] != '\0') {
    CopyName(name, deviceName);
  } else if (!GetDefaultDeviceName(direction_, name)) {
    AudioLog("Err, Can not get default device!");
    return 6;
  }
  AudioLog("Try to open audio device: %s", name);
  if (!Lock()) return -1;
  if (IsOpen()) {
    // Opening again replaces the device; the old one is not leaked.
    Unlock();
    // Close takes the lock itself, so the lock is released first and taken again after.
    Close();
    if (!Lock()) return -1;
  }
  ClearSlots();
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = 8000;
  format.nAvgBytesPerSec = 16000;
  format.nBlockAlign = 2;
  format.wBitsPerSample = 16;
  UINT id = 0;
  // An unknown name gives an id equal to the device count, one past the last index.
  if (!FindDeviceId(name, direction_, &id)) {
    id = direction_ == kCapture ? waveInGetNumDevs() : waveOutGetNumDevs();
  }
  // Close sets the event, so it and the stop flag are cleared before opening, and the first wait
  // isn't woken by an old signal.
  event_.Reset();
  stopping_.store(false);
  // With CALLBACK_EVENT the device signals event_ as buffers complete, which is what AwaitDevice
  // and Drain wait on.
  const DWORD_PTR callback = reinterpret_cast<DWORD_PTR>(&event_);
  const MMRESULT rc = direction_ == kCapture ? waveInOpen(&waveIn_, id, &format, callback, 0, CALLBACK_EVENT)
                                             : waveOutOpen(&waveOut_, id, &format, callback, 0, CALLBACK_EVENT);
  if (rc != MMSYSERR_NOERROR) {
    // Both handles are cleared, so IsOpen stays false after a failed open.
    waveIn_ = nullptr;
    waveOut_ = nullptr;
    Unlock();
    AudioLog("Failed, Open audio device return %d", static_cast<int>(rc));
    return static_cast<int32_t>(rc);
  }
  CopyName(deviceName_, name);
  // Only a playback device reporting both volume capabilities takes the registry amplify factor
  // and has its volume set to full; otherwise amplifyFactor_ keeps its value.
  if (direction_ == kPlayback) {
    WAVEOUTCAPSA caps{};
    const DWORD wanted = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME;
    if (waveOutGetDevCapsA(reinterpret_cast<UINT_PTR>(waveOut_), &caps, sizeof caps) == MMSYSERR_NOERROR &&
        (caps.dwSupport & wanted) == wanted) {
      const uint32_t factor = RegGetDword(kAudioSettingsKey, "AmplifyFactor", 0, true);
      amplifyFactor_ = static_cast<int32_t>(std::min<uint32_t>(factor, kMaxAmplifyFactor));
      DWORD volume = 0;
      waveOutGetVolume(waveOut_, &volume);
      if (volume == 0) AudioLog("Err, Sound card is muted now.");
      // 0xFFFFFFFF sets 0xFFFF in each half: the low half is left, the high half right, as the log
      // line reads them.
      waveOutSetVolume(waveOut_, 0xFFFFFFFFu);
      waveOutGetVolume(waveOut_, &volume);
      AudioLog("Left Volume is %d, right volume is %d.", static_cast<int>(volume & 0xFFFF),
               static_cast<int>(volume >> 16));
    }
  }
  Unlock();
  return 0;
}

// Returns 0 when the device closes or was already closed, and -1 on a bad direction, a lock
// failure or a failed close, which keeps the handle.
int32_t CAudioChannel::Close() {
  if (direction_ != kCapture && direction_ != kPlayback) {
    AudioLog("Err, Invalid audio channel.");
    return -1;
  }
  const bool capture = direction_ == kCapture;
  if (!Lock()) return -1;
  if (capture ? waveIn_ == nullptr : waveOut_ == nullptr) {
    Unlock();
    AudioLog(capture ? "MMSystem WaveIn has already been closed!" : "MMSystem WaveOut has already been closed!");
    return 0;
  }
  AudioLog(capture ? "Try to close MMSystem WaveIn" : "Try to close MMSystem WaveOut.");
  MMRESULT rc;
  if (capture) {
    // waveInClose and waveOutClose refuse while buffers are still queued, so reset first returns
    // them all.
    waveInReset(waveIn_);
    rc = waveInClose(waveIn_);
  } else {
    waveOutReset(waveOut_);
    rc = waveOutClose(waveOut_);
  }
  if (rc != MMSYSERR_NOERROR) {
    Unlock();
    AudioLog(capture ? "Failed in closing MMSystem WaveIn handle: %x" : "Failed in closing MMSystem WaveOut handle: %x",
             static_cast<unsigned>(rc));
    return -1;
  }
  if (capture) {
    // recording_ is cleared so the next Read queues the slots again on whatever device is open
    // then.
    recording_ = 0;
    waveIn_ = nullptr;
  } else {
    waveOut_ = nullptr;
  }
  // Wakes any waiter, which then sees the handle gone and fails.
  event_.Set();
  Unlock();
  return 0;
}

// Queues every slot once and starts capture; a call while recording does nothing. The first Read's
// size, clamped to 0..kSlotBytes, sets every slot's length. On failure the loop stops and
// recording_ stays 0, so the next Read tries again.
int32_t CAudioChannel::StartRecording(int32_t bufferLength) {
  if (!Lock()) return -1;
  if (recording_) {
    Unlock();
    return 0;
  }
  AudioLog("CAudioChannel::StartRecording() is called.\n");
  const DWORD length = static_cast<DWORD>(std::clamp(bufferLength, 0, kSlotBytes));
  MMRESULT rc = MMSYSERR_NOERROR;
  for (Slot& s : slots_) {
    // A slot prepared on an earlier handle is unprepared against that handle before its header is
    // wiped.
    if (s.preparedIn != nullptr) {
      waveInUnprepareHeader(s.preparedIn, &s.header, sizeof s.header);
      s.preparedIn = nullptr;
    }
    s.header = WAVEHDR{};
    s.header.lpData = s.data;
    s.header.dwBufferLength = length;
    s.header.dwFlags = WHDR_DONE;
    rc = waveInPrepareHeader(waveIn_, &s.header, sizeof s.header);
    if (rc != MMSYSERR_NOERROR) break;
    s.preparedIn = waveIn_;
    rc = waveInAddBuffer(waveIn_, &s.header, sizeof s.header);
    if (rc != MMSYSERR_NOERROR) break;
  }
  if (rc == MMSYSERR_NOERROR) {
    rc = waveInStart(waveIn_);
    if (rc != MMSYSERR_NOERROR) {
      AudioLog("Start record failed, rc=%d.\n", static_cast<int>(rc));
    } else {
      recording_ = 1;
    }
  }
  Unlock();
  return static_cast<int32_t>(rc);
}

// Returns 0 once one slot's data is copied and the slot requeued; E_FAIL for bad arguments, a
// failed start, a closed device or a stop. Slots complete in the order they were queued, so
// waiting on current_ keeps the audio in sequence.
int32_t CAudioChannel::Read(void* destination, int32_t bytes) {
  if (destination == nullptr || bytes <= 0) return E_FAIL;
  if (StartRecording(bytes) != 0) return E_FAIL;
  if (!Lock()) return E_FAIL;
  for (;;) {
    if (waveIn_ == nullptr || stopping_.load()) {
      Unlock();
      return E_FAIL;
    }
    if (platform::audio::WaveHeaderDone(slots_[current_].header)) break;
    if (!AwaitDevice()) {
      Unlock();
      return E_FAIL;
    }
  }
  Slot& s = slots_[current_];
  // Copies at most what was recorded; the rest of destination keeps its old bytes, and the result
  // doesn't say how many bytes were filled.
  const size_t n = std::min<size_t>(s.header.dwBytesRecorded, static_cast<size_t>(bytes));
  std::memcpy(destination, s.data, n);
  // The slot goes back to the device with this call's length, capped at kSlotBytes; current_ moves
  // on only if that succeeds.
  s.header.dwBufferLength = static_cast<DWORD>(std::min(bytes, kSlotBytes));
  MMRESULT rc = waveInPrepareHeader(waveIn_, &s.header, sizeof s.header);
  if (rc == MMSYSERR_NOERROR) {
    s.preparedIn = waveIn_;
    rc = waveInAddBuffer(waveIn_, &s.header, sizeof s.header);
  }
  if (rc == MMSYSERR_NOERROR) current_ = (current_ + 1) % kSlots;
  Unlock();
  return static_cast<int32_t>(rc);
}

// A depth of 0 turns dropping off, and the run is at least 1 byte. Backlog and level histories
// restart, while droppedBytes_ and the drop count are kept.
void CAudioChannel::SetPlayoutDepth(int32_t bytes, int32_t runBytes) {
  if (!Lock()) return;
  playoutDepth_ = std::max(bytes, 0);
  drainRun_ = std::max(runBytes, 1);
  backlogCount_ = 0;
  backlogAt_ = 0;
  backlogBytes_ = 0;
  unquietRun_ = 0;
  levelCount_ = 0;
  levelAt_ = 0;
  Unlock();
}

// Needs the lock. Whole lengths of unfinished slots are counted, so a partly played slot counts in
// full.
int32_t CAudioChannel::QueuedBytesLocked() const {
  int32_t queued = 0;
  for (const Slot& s : slots_) {
    if (!platform::audio::WaveHeaderDone(s.header)) queued += static_cast<int32_t>(s.header.dwBufferLength);
  }
  return queued;
}

int32_t CAudioChannel::QueuedBytes() {
  if (!Lock()) return 0;
  const int32_t queued = QueuedBytesLocked();
  Unlock();
  return queued;
}

// Returns 1.5 times the lower-quarter level of recent writes: for levels 100, 200, 300, 400, index
// 1 holds 200, giving 300. DropToDrain records a level first, so levelCount_ is at least 1.
int32_t CAudioChannel::QuietLevel() const {
  int32_t sorted[kLevelWrites] = {};
  std::copy(levels_, levels_ + levelCount_, sorted);
  int32_t* quarter = sorted + levelCount_ / 4;
  std::nth_element(sorted, quarter, sorted + levelCount_);
  return *quarter + *quarter / 2;
}

// Runs under the lock from Write; true discards the write. A drop needs a window covering
// drainRun_ bytes, or a full ring, in which every write would still leave playoutDepth_ queued
// without this one; then a write quieter than QuietLevel() is dropped, or any write once
// unquietRun_ reaches drainRun_ * kForceRuns.
bool CAudioChannel::DropToDrain(const int16_t* samples, int32_t bytes) {
  if (playoutDepth_ <= 0) return false;
  const int32_t count = bytes / 2;
  int64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += std::abs(static_cast<int32_t>(samples[i]));
  const int32_t level = count > 0 ? static_cast<int32_t>(sum / count) : 0;
  levels_[levelAt_] = level;
  levelAt_ = (levelAt_ + 1) % kLevelWrites;
  levelCount_ = std::min(levelCount_ + 1, kLevelWrites);

  // The stretch of the last drainRun_ bytes of writes, this one included.
  if (backlogCount_ == kDrainEntries) {
    // With the ring full, the oldest entry makes room.
    backlogBytes_ -= backlogs_[backlogAt_].bytes;
    backlogAt_ = (backlogAt_ + 1) % kDrainEntries;
    --backlogCount_;
  }
  // Storing queued with all drops so far added means that subtracting droppedBytes_ later takes
  // off only the drops made since that write.
  backlogs_[(backlogAt_ + backlogCount_) % kDrainEntries] = {QueuedBytesLocked() + droppedBytes_, bytes};
  ++backlogCount_;
  backlogBytes_ += bytes;
  // Keeps the shortest tail still covering drainRun_: with drainRun_ 960 and 320-byte writes, a
  // fourth write brings 1280, and removing the oldest leaves 960, so three writes stay.
  while (backlogCount_ > 1 && backlogBytes_ - backlogs_[backlogAt_].bytes >= drainRun_) {
    backlogBytes_ -= backlogs_[backlogAt_].bytes;
    backlogAt_ = (backlogAt_ + 1) % kDrainEntries;
    --backlogCount_;
  }
  int64_t least = std::numeric_limits<int64_t>::max();
  for (int32_t i = 0; i < backlogCount_; ++i) {
    least = std::min(least, backlogs_[(backlogAt_ + i) % kDrainEntries].queued);
  }
  // Without this write the backlog must still hold the depth, all through the stretch.
  const bool stretch = backlogBytes_ >= drainRun_ || backlogCount_ == kDrainEntries;
  // With depth 1600 and 320-byte writes, a least value of 1800 after drops is below 1920, so the
  // write plays.
  if (!stretch || least - droppedBytes_ < int64_t{playoutDepth_} + bytes) {
    unquietRun_ = 0;
    return false;
  }
  // Counts qualifying writes that weren't quiet; any write that doesn't qualify resets it.
  unquietRun_ += bytes;
  if (unquietRun_ < int64_t{drainRun_} * kForceRuns && level > QuietLevel()) return false;
  unquietRun_ = 0;
  droppedBytes_ += bytes;
  droppedWrites_.fetch_add(1);
  return true;
}

// Returns 0 when all the data was queued or dropped, and -1 when the device is closed, a stop was
// asked or a chunk failed; chunks queued earlier stay queued. Null or empty input returns 0. Data
// goes out in kSlotBytes chunks in ring order, and a slot still playing is waited for.
int32_t CAudioChannel::Write(const int16_t* samples, int32_t bytes) {
  if (!Lock()) return -1;
  if (waveOut_ == nullptr || stopping_.load()) {
    Unlock();
    return -1;
  }
  if (samples != nullptr && bytes > 0 && DropToDrain(samples, bytes)) {
    Unlock();
    return 0;
  }
  const auto* in = reinterpret_cast<const char*>(samples);
  int32_t remaining = samples == nullptr ? 0 : std::max(bytes, 0);
  int32_t result = 0;
  while (remaining > 0) {
    Slot& s = slots_[current_];
    if (!platform::audio::WaveHeaderDone(s.header)) {
      if (!AwaitDevice()) {
        result = -1;
        break;
      }
      continue;
    }
    const int32_t length = std::min(remaining, kSlotBytes);
    // An earlier preparation is undone before the header is rebuilt.
    if (s.preparedOut != nullptr) waveOutUnprepareHeader(s.preparedOut, &s.header, sizeof s.header);
    s.preparedOut = nullptr;
    s.header = WAVEHDR{};
    s.header.lpData = s.data;
    s.header.dwBufferLength = static_cast<DWORD>(length);
    std::memcpy(s.data, in, static_cast<size_t>(length));
    // The slot's copy is amplified, never the caller's samples, which a player writes again.
    AmplifySamples(reinterpret_cast<int16_t*>(s.data), static_cast<size_t>(length) / 2, amplifyFactor_);
    MMRESULT rc = waveOutPrepareHeader(waveOut_, &s.header, sizeof s.header);
    if (rc == MMSYSERR_NOERROR) {
      s.preparedOut = waveOut_;
      rc = waveOutWrite(waveOut_, &s.header, sizeof s.header);
    }
    if (rc != MMSYSERR_NOERROR) {
      // The slot stays usable, and the caller learns that nothing more is played.
      s.header.dwFlags |= WHDR_DONE;
      result = -1;
      break;
    }
    current_ = (current_ + 1) % kSlots;
    in += length;
    remaining -= length;
  }
  Unlock();
  return result;
}

// Returns 0 once no slot is playing, WAIT_TIMEOUT at the deadline, and -1 when the device closes,
// a stop is asked or the lock fails. The deadline is fixed before locking, so waiting for the lock
// counts against it.
int32_t CAudioChannel::Drain(uint32_t timeoutMs) {
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  if (!Lock()) return -1;
  for (;;) {
    if (waveOut_ == nullptr || stopping_.load()) {
      Unlock();
      return -1;
    }
    const bool playing = std::any_of(std::begin(slots_), std::end(slots_), [](const Slot& s) {
      return !platform::audio::WaveHeaderDone(s.header);
    });
    if (!playing) {
      Unlock();
      return 0;
    }
    if (platform::win::CurrentClock().NowMs() >= deadline) {
      Unlock();
      return static_cast<int32_t>(WAIT_TIMEOUT);
    }
    // The lock is free during the wait so Write and Close can run; each wakeup checks again from
    // the top.
    Unlock();
    event_.WaitUntil(deadline);
    if (!Lock()) return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Device names.

namespace {

// g_namesMu guards both buffers; an empty buffer means no name has been chosen.
std::mutex g_namesMu;
char g_audioDevice[260];
char g_ringDevice[260];

bool OutputDeviceMatches(const char* name) {
  const UINT count = waveOutGetNumDevs();
  for (UINT i = 0; i < count; ++i) {
    std::string device;
    if (platform::audio::WaveDeviceName(Direction::kPlayback, i, &device) &&
        strncasecmp(device.c_str(), name, kCompareChars) == 0) {
      return true;
    }
  }
  return false;
}

// Returns 6 for a null buffer or a size below 1; otherwise copies up to size - 1 characters plus a
// NUL and returns 0 even when it cuts, so size 5 turns "speaker" into "spea".
int32_t GetName(const char* stored, char* buffer, int32_t size) {
  if (buffer == nullptr || size < 1) return 6;
  std::lock_guard<std::mutex> lock(g_namesMu);
  const size_t n = std::min(std::strlen(stored), static_cast<size_t>(size - 1));
  std::memcpy(buffer, stored, n);
  buffer[n] = '\0';
  return 0;
}

}  // namespace

// Returns 6 for a null or unmatched name. Until a ring device is set, it takes the same name, so
// ringing follows the call device.
int32_t SetAudioDevice(const char* name) {
  if (name == nullptr || !OutputDeviceMatches(name)) return 6;
  std::lock_guard<std::mutex> lock(g_namesMu);
  CopyName(g_audioDevice, name);
  if (g_ringDevice[0] == '\0') CopyName(g_ringDevice, name);
  return 0;
}

int32_t SetRingDevice(const char* name) {
  if (name == nullptr || !OutputDeviceMatches(name)) return 6;
  std::lock_guard<std::mutex> lock(g_namesMu);
  CopyName(g_ringDevice, name);
  return 0;
}

int32_t GetAudioDevice(char* buffer, int32_t size) { return GetName(g_audioDevice, buffer, size); }
int32_t GetRingDevice(char* buffer, int32_t size) { return GetName(g_ringDevice, buffer, size); }

// name must hold 260 bytes and playback must be 0 or 1. The user's sound mapper value is used when
// it is a non-empty REG_SZ, and otherwise the name of device 0 in that direction; false if there
// is none.
bool GetDefaultDeviceName(int32_t playback, char* name) {
  if ((playback != 0 && playback != 1) || name == nullptr) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\Sound Mapper", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    // One byte more than the query is given, so a value filling all 260 bytes without its own NUL
    // still ends in one.
    char value[261] = {};
    DWORD size = 260;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(key, playback ? "Playback" : "Record", nullptr, &type,
                                     reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && value[0] != '\0') {
      CopyName(name, value);
      return true;
    }
  }
  std::string device;
  if (!platform::audio::WaveDeviceName(DirectionOf(playback), 0, &device)) return false;
  CopyName(name, device.c_str());
  return true;
}

bool IsDefaultDevice(int32_t playback, const char* name) {
  char defaultName[260];
  return name != nullptr && GetDefaultDeviceName(playback, defaultName) &&
         strncasecmp(defaultName, name, 260) == 0;
}

// The first pass wants a full match, ignoring case; the second accepts the first MAXPNAMELEN - 1
// characters of a longer device name, as a fixed-size caps name holds it. *id is left untouched
// when nothing matches.
bool FindDeviceId(const char* name, int32_t playback, UINT* id) {
  if (name == nullptr || id == nullptr) return false;
  const Direction direction = DirectionOf(playback);
  const UINT count = direction == Direction::kPlayback ? waveOutGetNumDevs() : waveInGetNumDevs();
  std::string device;
  for (UINT i = 0; i < count; ++i) {
    if (platform::audio::WaveDeviceName(direction, i, &device) && strcasecmp(device.c_str(), name) == 0) {
      *id = i;
      return true;
    }
  }
  for (UINT i = 0; i < count; ++i) {
    if (platform::audio::WaveDeviceName(direction, i, &device) && device.size() >= MAXPNAMELEN &&
        strcasecmp(device.substr(0, MAXPNAMELEN - 1).c_str(), name) == 0) {
      *id = i;
      return true;
    }
  }
  return false;
}

// Only output devices count.
bool HasSoundCard() { return waveOutGetNumDevs() > 0; }
