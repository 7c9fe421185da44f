/*
 * Opens ALSA PCM devices in non-blocking mode and wraps each in a stream whose blocking Read and
 * Write loop over the non-blocking calls. Between attempts they wait in 50 ms slices, so an
 * Interrupt is noticed within one slice. Open sets interleaved access, U8 or S16_LE samples, the
 * channel count, the exact rate and a buffer of about eight 30 ms periods, and maps ALSA's
 * negative errno results to the wave functions' codes. Devices come from ALSA's name hints, with
 * "default" moved to the front so DefaultDevice picks it. ALSA's own error messages go, from the
 * first backend made onwards, to the debug output.
 */
#include "platform/audio/alsa_backend.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/audio/mmsystem.h"
#include "platform/win/debug_output.h"

namespace platform::audio {

namespace {

// Longest single wait in a transfer or a drain; it also bounds how late a blocked transfer sees
// Interrupt.
constexpr int kWaitSliceMs = 50;
constexpr int kDrainSlices = 40;  // at most 2 s for the buffer to play out
// Period and buffer targets: at 8000 Hz a period is 8000 × 30 / 1000 = 240 frames and the buffer
// 240 × 8 = 1920 frames (240 ms); ALSA may adjust both.
constexpr uint32_t kPeriodMs = 30;
constexpr uint32_t kPeriods = 8;

// Formats ALSA's message into one "ALSA: text (function)" line for the debug output; file, line
// and err are not used, and text longer than the buffers is cut by vsnprintf and snprintf.
void QuietErrorHandler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  char lineText[640];
  std::snprintf(lineText, sizeof lineText, "ALSA: %s (%s)\n", text, function ? function : "");
  win::WriteDebugOutput(lineText);
}

// call_once makes the handler install once per process, even when backends are built on several
// threads.
void InstallErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&QuietErrorHandler); });
}

// Owns the PCM handle: it is closed when the stream is destroyed.
class AlsaStream final : public PcmStream {
 public:
  AlsaStream(snd_pcm_t* pcm, const PcmFormat& format) : pcm_(pcm), format_(format) {}
  ~AlsaStream() override { snd_pcm_close(pcm_); }

  int64_t Read(void* data, uint32_t frames) override {
    return Transfer(frames, [&](uint32_t done, uint32_t left) {
      return snd_pcm_readi(pcm_, static_cast<uint8_t*>(data) + size_t{done} * format_.BytesPerFrame(), left);
    });
  }

  int64_t Write(const void* data, uint32_t frames) override {
    return Transfer(frames, [&](uint32_t done, uint32_t left) {
      return snd_pcm_writei(pcm_, static_cast<const uint8_t*>(data) + size_t{done} * format_.BytesPerFrame(),
                            left);
    });
  }

  // Only sets the flag: the transfer loop checks it before each attempt, so a blocked call returns
  // after at most one wait slice.
  void Interrupt() override { interrupted_.store(true, std::memory_order_release); }

  // Drop discards buffered frames and leaves the PCM unprepared; prepare must follow before
  // transfers can run again. The flag is cleared last, so no transfer restarts before the device
  // is ready.
  void Resume() override {
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
    interrupted_.store(false, std::memory_order_release);
  }

  // Draining is skipped after Interrupt. In non-blocking mode drain returns -EAGAIN while frames
  // remain, so the loop waits at most 40 × 50 ms = 2 s. The final drop ends whatever is still
  // buffered.
  void Finish(bool drain) override {
    if (drain && !interrupted_.load(std::memory_order_acquire)) {
      // Non-blocking drain: wait in slices, so a stalled device cannot hold the caller for ever.
      if (snd_pcm_drain(pcm_) == -EAGAIN) {
        for (int i = 0; i < kDrainSlices && snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING; ++i) {
          snd_pcm_wait(pcm_, kWaitSliceMs);
        }
      }
    }
    snd_pcm_drop(pcm_);
  }

 private:
  // Moves frames in pieces: move gets the frames done so far (the byte offset is done ×
  // BytesPerFrame) and the frames left. Example: 480 frames of 16-bit mono asked, the first call
  // moves 240, the next starts 480 bytes in with 240 left. The result is short only when
  // interrupted.
  template <typename Move>
  int64_t Transfer(uint32_t frames, Move move) {
    uint32_t done = 0;
    while (done < frames) {
      if (interrupted_.load(std::memory_order_acquire)) break;
      const snd_pcm_sframes_t r = move(done, frames - done);
      if (r == -EAGAIN) {
        snd_pcm_wait(pcm_, kWaitSliceMs);
        continue;
      }
      if (r < 0) {
        // Over- and underruns and a suspended device are recovered; anything else fails.
        if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0) return -1;
        continue;
      }
      done += static_cast<uint32_t>(r);
    }
    return done;
  }

  snd_pcm_t* pcm_;
  const PcmFormat format_;
  std::atomic<bool> interrupted_{false};
};

// ALSA results are negative errno values, hence the negation; errors not listed give
// MMSYSERR_ERROR.
uint32_t ErrorToResult(int err) {
  switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return MMSYSERR_BADDEVICEID;
    case EBUSY:
      return MMSYSERR_ALLOCATED;
    case ENOMEM:
      return MMSYSERR_NOMEM;
    case EINVAL:
      return WAVERR_BADFORMAT;
    default:
      return MMSYSERR_ERROR;
  }
}

// Each step runs only while err is non-negative, so the first failure is what is returned. Any
// sample size other than 8 bits is set as S16_LE. The period and buffer sizes are in/out: the
// values ALSA grants are the ones used for avail_min and the start threshold below.
int Configure(snd_pcm_t* pcm, Direction direction, const PcmFormat& format) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) {
    err = snd_pcm_hw_params_set_format(pcm, hw, format.bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE);
  }
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, format.channels);
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, format.sampleRate, 0);
  snd_pcm_uframes_t period = format.sampleRate * kPeriodMs / 1000;
  snd_pcm_uframes_t buffer = period * kPeriods;
  if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
  if (err < 0) return err;
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  // Playback starts with the first period, not when the whole buffer is full.
  if (err >= 0 && direction == Direction::kPlayback) err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  if (err >= 0) err = snd_pcm_prepare(pcm);
  return err;
}

class AlsaBackend final : public Backend {
 public:
  AlsaBackend() { InstallErrorHandler(); }

  std::string Name() const override { return "alsa"; }

  // Hints without an IOID serve both directions; the "null" device is left out. The rotate moves
  // "default" to the front and keeps the others in order: [hw:0, default, pulse] gives [default,
  // hw:0, pulse].
  std::vector<std::string> Devices(Direction direction) override {
    std::vector<std::string> names;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return names;
    const char* wanted = direction == Direction::kCapture ? "Input" : "Output";
    for (void** h = hints; *h != nullptr; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      if (name != nullptr && std::string(name) != "null" && (ioid == nullptr || std::string(ioid) == wanted)) {
        names.emplace_back(name);
      }
      std::free(name);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    auto it = std::find(names.begin(), names.end(), "default");
    if (it != names.end()) std::rotate(names.begin(), it, it + 1);
    return names;
  }

  // Lists the devices again on each call, so it follows devices that appear or vanish.
  std::string DefaultDevice(Direction direction) override {
    const std::vector<std::string> names = Devices(direction);
    return names.empty() ? std::string() : names.front();
  }

  // SND_PCM_NONBLOCK lets Transfer wait in slices and check the interrupt flag instead of blocking
  // inside ALSA. On a configuration failure the handle is closed and *stream is left untouched.
  uint32_t Open(Direction direction, const std::string& device, const PcmFormat& format,
                std::unique_ptr<PcmStream>* stream) override {
    snd_pcm_t* pcm = nullptr;
    const snd_pcm_stream_t kind = direction == Direction::kCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    int err = snd_pcm_open(&pcm, device.c_str(), kind, SND_PCM_NONBLOCK);
    if (err < 0) return ErrorToResult(err);
    err = Configure(pcm, direction, format);
    if (err < 0) {
      snd_pcm_close(pcm);
      return err == -EINVAL ? WAVERR_BADFORMAT : ErrorToResult(err);
    }
    *stream = std::make_unique<AlsaStream>(pcm, format);
    return MMSYSERR_NOERROR;
  }
};

}  // namespace

std::shared_ptr<Backend> MakeAlsaBackend() { return std::make_shared<AlsaBackend>(); }

}  // namespace platform::audio
