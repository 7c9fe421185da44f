// Sound devices under the wave functions: a backend lists the capture and playback devices and
// opens blocking PCM streams on them.
//
// Three backends exist: ALSA (real devices), a paced file device (capture from a WAV or raw file,
// playback into a WAV file, paced by the project clock at a speed factor) and an in-memory device
// for unit tests; "none" has no device at all. The process uses one at a time: the one a test
// installed with SetBackend, else the one the environment names (BackendFromEnvironment).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

enum class Direction { kCapture, kPlayback };

// Linear PCM, interleaved, little-endian; 8-bit samples are unsigned.
struct PcmFormat {
  uint32_t sampleRate = 8000;
  uint16_t channels = 1;
  uint16_t bitsPerSample = 16;
  uint32_t BytesPerFrame() const { return uint32_t{channels} * (bitsPerSample / 8u); }
  bool operator==(const PcmFormat&) const = default;
};

// One direction of an open device. Read and Write block until all frames are moved, the stream
// is interrupted, or the device fails. Interrupt may be called from any thread; it makes the
// blocked call (and every later one until Resume) return at once.
class PcmStream {
 public:
  virtual ~PcmStream() = default;
  // Frames moved (fewer than asked after Interrupt), or -1 when the device failed.
  virtual int64_t Read(void* data, uint32_t frames) = 0;
  virtual int64_t Write(const void* data, uint32_t frames) = 0;
  virtual void Interrupt() = 0;
  // Makes the stream usable again after Interrupt; audio buffered in the device is dropped.
  virtual void Resume() = 0;
  // Ends the stream: playback that is still buffered is played out first when `drain` is set.
  virtual void Finish(bool drain) = 0;
};

// Result codes of Open are the wave functions' (mmsystem.h): 0, or an MMSYSERR_/WAVERR_ value.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;
  virtual std::vector<std::string> Devices(Direction direction) = 0;
  // The device a caller gets when it names none; "" when there is none.
  virtual std::string DefaultDevice(Direction direction) = 0;
  virtual uint32_t Open(Direction direction, const std::string& device, const PcmFormat& format,
                        std::unique_ptr<PcmStream>* stream) = 0;
};

// The backend in use: the installed one, else BackendFromEnvironment() (made once).
std::shared_ptr<Backend> CurrentBackend();
// Installs a backend (tests); nullptr goes back to the environment's choice.
void SetBackend(std::shared_ptr<Backend> backend);

// The backend the environment chooses:
//   VX_AUDIO_BACKEND  alsa (default) | file | none
//   for "file": VX_AUDIO_CAPTURE (WAV or raw file; silence when unset), VX_AUDIO_PLAYBACK (WAV
//   file; audio is discarded when unset), VX_AUDIO_SPEED (speed factor, default 1).
// An unknown name gives "none".
std::shared_ptr<Backend> BackendFromEnvironment();

// A backend without devices: the machine has no sound card.
std::shared_ptr<Backend> MakeNoDeviceBackend();

// Installs a backend for the lifetime of a scope (tests).
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<Backend> backend) { SetBackend(std::move(backend)); }
  ~ScopedBackend() { SetBackend(nullptr); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;
};

// Software gain of this layer on every captured buffer of 8- or 16-bit samples, for the life of
// the process, in hundredths: 100 is unity (samples pass unchanged), 200 doubles; results
// saturate at the ends of the sample range.
void SetCaptureGain(uint32_t hundredths);
uint32_t CaptureGain();

}  // namespace platform::audio
