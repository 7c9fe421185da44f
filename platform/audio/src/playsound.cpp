// PlaySound: one sound at a time, played on the default output device.
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/mmsystem.h"
#include "platform/audio/wav.h"
#include "platform/win/event.h"

namespace {

// Caps the WAV image size, whether it comes from memory or from a file.
constexpr size_t kMaxImage = 64u << 20;
// Data is queued to the device in chunks of about a quarter second.
constexpr uint32_t kChunkMs = 250;

// Play runs on a single thread while Stop may be called from another. mu_ guards stopped_ and
// device_, and done_ is signalled by the device whenever a buffer finishes.
class Sound {
 public:
  Sound(std::vector<uint8_t> image, platform::audio::WavInfo info, bool loop)
      : image_(std::move(image)), info_(info), loop_(loop) {}

  // Returns without playing if the default output device cannot be opened in the file's PCM
  // format.
  void Play() {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = info_.format.channels;
    format.nSamplesPerSec = info_.format.sampleRate;
    format.wBitsPerSample = info_.format.bitsPerSample;
    format.nBlockAlign = static_cast<WORD>(info_.format.BytesPerFrame());
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    HWAVEOUT out = nullptr;
    if (waveOutOpen(&out, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&done_), 0, CALLBACK_EVENT) !=
        MMSYSERR_NOERROR) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      device_ = out;
    }
    // Rounds the bytes in 250 ms down to whole frames, keeping at least one frame. Example: 44100
    // Hz stereo 16-bit gives 176400 * 250 / 1000 = 44100 bytes, which is 11025 four-byte frames.
    const size_t chunk = std::max<size_t>(format.nAvgBytesPerSec * kChunkMs / 1000 / format.nBlockAlign, 1) *
                         format.nBlockAlign;
    std::vector<WAVEHDR> headers;
    // The last header holds the remainder. Empty data gives no headers, so the loop below ends
    // after one pass.
    for (size_t at = 0; at < info_.dataBytes; at += chunk) {
      WAVEHDR h{};
      h.lpData = reinterpret_cast<LPSTR>(image_.data() + info_.dataOffset + at);
      h.dwBufferLength = static_cast<DWORD>(std::min(chunk, info_.dataBytes - at));
      headers.push_back(h);
    }
    for (auto& h : headers) waveOutPrepareHeader(out, &h, sizeof h);
    do {
      bool written = true;
      for (auto& h : headers) {
        if (Stopped() || waveOutWrite(out, &h, sizeof h) != MMSYSERR_NOERROR) {
          written = false;
          break;
        }
      }
      while (!AllDone(headers)) done_.Wait(INFINITE);
      // A stopped or failed write ends playback only after every header already queued has come
      // back, so no header is reused or unprepared while the device still holds it.
      if (!written) break;
    } while (loop_ && !Stopped() && !headers.empty());
    // Resetting first returns every buffer, which is needed before the headers can be unprepared.
    waveOutReset(out);
    for (auto& h : headers) waveOutUnprepareHeader(out, &h, sizeof h);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // device_ is cleared before close, so Stop never resets a closed handle.
      device_ = nullptr;
    }
    waveOutClose(out);
  }

  // Resetting the device returns the queued buffers. Setting done_ makes Play's wait check them
  // again and then see stopped_.
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    if (device_ != nullptr) waveOutReset(device_);
    done_.Set();
  }

 private:
  bool Stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }
  static bool AllDone(const std::vector<WAVEHDR>& headers) {
    for (const auto& h : headers) {
      if (platform::audio::WaveHeaderFlags(h) & WHDR_INQUEUE) return false;
    }
    return true;
  }

  std::vector<uint8_t> image_;
  platform::audio::WavInfo info_;
  bool loop_;
  platform::win::Event done_{false, false};
  std::mutex mu_;
  bool stopped_ = false;
  HWAVEOUT device_ = nullptr;
};

// The single current sound and its asynchronous player, both guarded by mu.
struct Current {
  std::mutex mu;
  std::shared_ptr<Sound> sound;
  std::thread thread;  // the asynchronous player
};

Current& TheCurrent() {
  static auto* current = new Current;  // never destroyed: a sound may still play at exit
  return *current;
}

// Both are taken out under the lock but stopped and joined outside it, because the player thread
// locks c.mu when it finishes. When called from the player thread itself, the thread is detached
// instead of joined.
void StopCurrent() {
  Current& c = TheCurrent();
  std::shared_ptr<Sound> sound;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    sound = std::move(c.sound);
    thread = std::move(c.thread);
  }
  if (sound) sound->Stop();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool Playing() {
  Current& c = TheCurrent();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.sound != nullptr;
}

}  // namespace

// A null sound or SND_PURGE only stops playback. Loop without async, and SND_NOSTOP while a sound
// plays, are refused.
BOOL PlaySoundA(LPCSTR sound, HMODULE module, DWORD flags) {
  (void)module;
  if (sound == nullptr || (flags & SND_PURGE) != 0) {
    StopCurrent();
    return TRUE;
  }
  if ((flags & SND_ALIAS) != 0 || (flags & (SND_RESOURCE & ~SND_MEMORY)) != 0) return FALSE;
  if ((flags & SND_LOOP) != 0 && (flags & SND_ASYNC) == 0) return FALSE;
  if ((flags & SND_NOSTOP) != 0 && Playing()) return FALSE;

  std::vector<uint8_t> image;
  if (flags & SND_MEMORY) {
    const auto* p = reinterpret_cast<const uint8_t*>(sound);
    if (std::memcmp(p, "RIFF", 4) != 0) return FALSE;
    // The length comes from the little-endian RIFF chunk size, plus the 8 bytes of the chunk
    // header.
    const size_t size = 8 + (uint32_t{p[4]} | (uint32_t{p[5]} << 8) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 24));
    if (size > kMaxImage) return FALSE;
    image.assign(p, p + size);
  } else if (!platform::audio::ReadWholeFile(sound, &image, kMaxImage)) {
    return FALSE;
  }
  platform::audio::WavInfo info;
  if (!platform::audio::ParseWav(image.data(), image.size(), &info)) return FALSE;

  // The current sound is stopped only after the new image has parsed, so an invalid request leaves
  // it playing.
  StopCurrent();
  auto s = std::make_shared<Sound>(std::move(image), info, (flags & SND_LOOP) != 0);
  Current& c = TheCurrent();
  std::unique_lock<std::mutex> lock(c.mu);
  c.sound = s;
  // The player clears c.sound only if no newer sound has replaced it.
  if (flags & SND_ASYNC) {
    c.thread = std::thread([s, &c] {
      s->Play();
      std::lock_guard<std::mutex> done(c.mu);
      if (c.sound == s) c.sound = nullptr;
    });
    return TRUE;
  }
  // The lock is released while playing, so StopCurrent and Playing on other threads can still take
  // c.mu.
  lock.unlock();
  s->Play();
  lock.lock();
  if (c.sound == s) c.sound = nullptr;
  return TRUE;
}
