// Wave input and output over the backend's blocking streams: one worker thread per open device
// moves the queued buffers in order and notifies the owner of each.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio/backend.h"
#include "platform/audio/mmsystem.h"
#include "platform/win/event.h"

namespace platform::audio {

namespace {

// State of one open device, shared by the API calls and its worker thread. Everything from mu
// down, and the queue's contents, is used under mu. The fields above mu are set in Open before the
// worker starts, except stream, which Close resets after joining the worker.
struct WaveDevice {
  Direction direction;
  std::string name;
  PcmFormat format;
  std::unique_ptr<PcmStream> stream;
  // Open accepts only CALLBACK_NULL, CALLBACK_EVENT or CALLBACK_FUNCTION; callback is then the
  // event pointer or the function pointer, and instance is passed back to a function callback.
  DWORD callbackType = CALLBACK_NULL;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WAVEHDR*> queue;  // the front one is with the worker while `busy`
  bool busy = false;
  bool started = false;        // capture: recording
  bool stopRequest = false;    // capture: waveInStop pending
  bool resetRequest = false;   // waveOutReset / waveInReset pending
  bool closing = false;
  bool failed = false;         // the stream failed: nothing more is accepted
  // Set by Reset and cleared by Enqueue; Close passes true to Finish only for playback with no
  // reset since the last queued buffer.
  bool resetSinceWrite = false;
  std::thread worker;
  // Lets a call made from a notification on the worker thread be recognised, so it neither waits
  // on the worker nor joins it.
  std::thread::id workerId;
};

using DevicePtr = std::shared_ptr<WaveDevice>;

// Open devices by handle. Never destroyed, so that threads still running at exit find it.
std::mutex& HandlesMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<void*, DevicePtr>& Handles() {
  static auto* handles = new std::map<void*, DevicePtr>;
  return *handles;
}

// Returns a shared owner, so the device outlives its removal from the map by Close for as long as
// the caller still holds it.
DevicePtr Find(const void* handle) {
  std::lock_guard<std::mutex> lock(HandlesMu());
  auto it = Handles().find(const_cast<void*>(handle));
  return it == Handles().end() ? nullptr : it->second;
}

// Software volume per output device name; unity when never set.
std::mutex g_volumeMu;
// Keyed by device name, so a volume set through any handle or id applies to every handle open on
// that device, and it stays after they close.
std::map<std::string, DWORD> g_volumes;

DWORD VolumeOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_volumeMu);
  auto it = g_volumes.find(name);
  // 0xFFFFFFFF is full gain on both channels; RunPlayback skips scaling at this value.
  return it == g_volumes.end() ? 0xFFFFFFFFu : it->second;
}

// In hundredths: 100 leaves samples untouched and 50 halves them. It is shared by all capture
// devices and read once for each buffer they complete.
std::atomic<uint32_t> g_captureGain{100};

// Applies the capture gain to `bytes` of recorded samples in place.
void ScaleCapture(const WaveDevice& d, uint32_t gain, uint8_t* data, size_t bytes) {
  if (d.format.bitsPerSample == 16) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      // The product is clamped to the 16-bit range rather than wrapping: gain 300 on 20000 gives
      // 60000, stored as 32767. A trailing odd byte is left as it is.
      const int64_t s = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
      const int64_t v = std::clamp<int64_t>(s * gain / 100, -32768, 32767);
      data[i] = static_cast<uint8_t>(v);
      data[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }
  } else {
    for (size_t i = 0; i < bytes; ++i) {
      // 8-bit PCM is unsigned around 128, so the sample is centred, scaled, clamped to -128..127
      // and shifted back: gain 200 on byte 200 gives 144, clamped to 127, stored as 255.
      const int64_t s = static_cast<int64_t>(data[i]) - 128;
      data[i] = static_cast<uint8_t>(128 + std::clamp<int64_t>(s * gain / 100, -128, 127));
    }
  }
}

// Every write happens under mu, but other threads may read a header's flags without it, so the
// store uses release order through an atomic_ref.
void SetFlags(WAVEHDR* h, DWORD set, DWORD clear) {
  std::atomic_ref<DWORD> flags(h->dwFlags);
  flags.store((flags.load(std::memory_order_relaxed) & ~clear) | set, std::memory_order_release);
}

// An event is only set and does not say which buffer finished. A function gets the device pointer,
// which is the handle, as well as the message, the instance and the header (null for open and
// close). CALLBACK_NULL does nothing.
void Notify(WaveDevice& d, UINT message, WAVEHDR* header) {
  switch (d.callbackType) {
    case CALLBACK_EVENT:
      reinterpret_cast<win::Event*>(d.callback)->Set();
      break;
    case CALLBACK_FUNCTION:
      reinterpret_cast<WAVECALLBACK>(d.callback)(&d, message, d.instance, reinterpret_cast<DWORD_PTR>(header), 0);
      break;
    default:
      break;
  }
}

// Applies the software volume into `out`.
void ScaleVolume(const WaveDevice& d, DWORD volume, const uint8_t* in, size_t bytes, std::vector<uint8_t>* out) {
  out->assign(in, in + bytes);
  // The low word is the gain of the first channel in each frame and the high word that of the
  // second; mono uses the low word alone. Samples interleave, so the sample index modulo channels
  // picks the gain.
  const uint32_t gain[2] = {volume & 0xFFFFu, d.format.channels == 2 ? (volume >> 16) : (volume & 0xFFFFu)};
  const uint32_t channels = d.format.channels;
  if (d.format.bitsPerSample == 16) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      const int32_t s = static_cast<int16_t>((*out)[i] | ((*out)[i + 1] << 8));
      // 0xFFFF is unity, and 0x8000 takes 10000 to 10000*32768/65535 = 5000. The result never
      // grows in magnitude, and the largest product, -32768*65535, still fits in 32 bits, so no
      // clamp is needed.
      const int32_t v = s * static_cast<int32_t>(gain[(i / 2) % channels]) / 0xFFFF;
      (*out)[i] = static_cast<uint8_t>(v);
      (*out)[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }
  } else {
    for (size_t i = 0; i < bytes; ++i) {
      const int32_t s = static_cast<int32_t>((*out)[i]) - 128;
      (*out)[i] = static_cast<uint8_t>(128 + s * static_cast<int32_t>(gain[i % channels]) / 0xFFFF);
    }
  }
}

// Takes the front buffer off the queue, marks it done and notifies, with the lock released for
// the notification.
void CompleteFront(WaveDevice& d, std::unique_lock<std::mutex>& lock, UINT message) {
  WAVEHDR* h = d.queue.front();
  d.queue.pop_front();
  d.busy = false;
  // The header is marked done before the notification, so a caller woken by it already sees
  // WHDR_DONE. The lock is dropped for the call so that the callback can enqueue, reset or stop
  // without deadlocking on mu.
  SetFlags(h, WHDR_DONE, WHDR_INQUEUE);
  d.cv.notify_all();
  lock.unlock();
  Notify(d, message, h);
  lock.lock();
}

// Plays the queued headers front to back, one at a time, with mu released around the blocking
// Write so callers can enqueue or reset meanwhile. While a reset is pending or after a failure,
// headers are completed without being written.
void RunPlayback(WaveDevice* d) {
  std::vector<uint8_t> scaled;
  const uint32_t frameBytes = d->format.BytesPerFrame();
  std::unique_lock<std::mutex> lock(d->mu);
  for (;;) {
    d->cv.wait(lock, [&] { return d->closing || !d->queue.empty(); });
    // This is the only exit: closing with buffers queued does not stop the loop, and Close refuses
    // while the queue is non-empty.
    if (d->queue.empty()) break;  // closing
    WAVEHDR* h = d->queue.front();
    d->busy = true;
    // Decided under the lock. A reset that arrives during the Write reaches it through the
    // stream's Interrupt, and the next header sees the flag.
    const bool skip = d->resetRequest || d->failed;
    lock.unlock();
    bool failed = false;
    if (!skip) {
      // Bytes short of a whole frame are not played: 481 bytes of 2-byte frames play 240 frames.
      const uint32_t frames = h->dwBufferLength / frameBytes;
      const void* data = h->lpData;
      const DWORD volume = VolumeOf(d->name);
      if (volume != 0xFFFFFFFFu) {
        // scaled is reused across buffers, so its allocation survives between writes.
        ScaleVolume(*d, volume, reinterpret_cast<const uint8_t*>(h->lpData), size_t{frames} * frameBytes, &scaled);
        data = scaled.data();
      }
      failed = d->stream->Write(data, frames) < 0;
    }
    lock.lock();
    // A failed Write still completes its header; from then on queued headers are skipped and
    // Enqueue refuses new ones.
    if (failed) d->failed = true;
    CompleteFront(*d, lock, WOM_DONE);
    // Once the reset has drained the queue, the stream is resumed from its interruption and the
    // waiter in Reset is released. A header enqueued from a callback during the reset is skipped
    // too.
    if (d->queue.empty() && d->resetRequest) {
      d->stream->Resume();
      d->resetRequest = false;
      d->cv.notify_all();
    }
  }
}

// Fills queued headers only while started, and handles a pending reset or stop before anything
// else. A reset returns every queued header, with zero bytes recorded for those never read. A stop
// leaves them queued for the next start.
void RunCapture(WaveDevice* d) {
  const uint32_t frameBytes = d->format.BytesPerFrame();
  std::unique_lock<std::mutex> lock(d->mu);
  for (;;) {
    d->cv.wait(lock, [&] {
      return d->closing || d->resetRequest || d->stopRequest || (d->started && !d->queue.empty());
    });
    if (d->resetRequest || d->stopRequest) {
      if (d->resetRequest) {
        while (!d->queue.empty()) CompleteFront(*d, lock, WIM_DATA);
      }
      // Resume clears the Interrupt issued by Reset or waveInStop, so that reads after the next
      // start are not cut short.
      d->stream->Resume();
      d->started = false;
      d->resetRequest = false;
      d->stopRequest = false;
      d->cv.notify_all();
      continue;
    }
    if (d->closing) break;
    WAVEHDR* h = d->queue.front();
    d->busy = true;
    // After a failure, each later header is completed at once with nothing recorded.
    const bool failedBefore = d->failed;
    lock.unlock();
    const int64_t frames = failedBefore ? -1 : d->stream->Read(h->lpData, h->dwBufferLength / frameBytes);
    lock.lock();
    if (frames < 0) d->failed = true;
    // frames is how many frames Read delivered: 240 frames of 2 bytes record 480 bytes, and a
    // failure records none.
    h->dwBytesRecorded = frames > 0 ? static_cast<DWORD>(frames * frameBytes) : 0;
    const uint32_t gain = g_captureGain.load();
    // The gain is applied in place in the caller's buffer, and only to the recorded bytes, before
    // the header is marked done.
    if (gain != 100) ScaleCapture(*d, gain, reinterpret_cast<uint8_t*>(h->lpData), h->dwBytesRecorded);
    CompleteFront(*d, lock, WIM_DATA);
  }
}

}  // namespace

void SetCaptureGain(uint32_t hundredths) { g_captureGain.store(hundredths); }
uint32_t CaptureGain() { return g_captureGain.load(); }

namespace {

// The same limits ParseWav applies, plus the byte rate must match: 8000 Hz mono 16-bit needs
// nBlockAlign 2 and nAvgBytesPerSec 16000.
bool ValidFormat(const WAVEFORMATEX* f) {
  if (f == nullptr || f->wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f->nChannels < 1 || f->nChannels > 2) return false;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return false;
  if (f->nSamplesPerSec < 1000 || f->nSamplesPerSec > 192000) return false;
  if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8) return false;
  return f->nAvgBytesPerSec == f->nSamplesPerSec * f->nBlockAlign;
}

// The device an identifier (or an open handle, where `handles` allows it) names.
bool DeviceNameOf(Direction direction, UINT_PTR idOrHandle, bool handles, std::string* name) {
  // A value that is not an open handle falls through and is taken as a device index; an open
  // handle of the other direction fails instead.
  if (handles) {
    if (DevicePtr d = Find(reinterpret_cast<void*>(idOrHandle))) {
      if (d->direction != direction) return false;
      *name = d->name;
      return true;
    }
  }
  const auto backend = CurrentBackend();
  // The mapper resolves to the backend's default device and fails when the backend reports none.
  if (idOrHandle == WAVE_MAPPER) {
    *name = backend->DefaultDevice(direction);
    return !name->empty();
  }
  const std::vector<std::string> devices = backend->Devices(direction);
  if (idOrHandle >= devices.size()) return false;
  *name = devices[idOrHandle];
  return true;
}

MMRESULT Open(Direction direction, void** handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
              DWORD_PTR instance, DWORD flags) {
  // A null handle is allowed only for a format query, which checks the device and the format but
  // opens nothing.
  if (handle == nullptr && (flags & WAVE_FORMAT_QUERY) == 0) return MMSYSERR_INVALPARAM;
  const DWORD type = flags & CALLBACK_TYPEMASK;
  if (type != CALLBACK_NULL && type != CALLBACK_EVENT && type != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
  if (type != CALLBACK_NULL && callback == 0) return MMSYSERR_INVALPARAM;
  std::string name;
  if (!DeviceNameOf(direction, deviceId, false, &name)) return MMSYSERR_BADDEVICEID;
  if (!ValidFormat(format)) return WAVERR_BADFORMAT;
  if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;

  auto d = std::make_shared<WaveDevice>();
  d->direction = direction;
  d->name = name;
  d->format = PcmFormat{format->nSamplesPerSec, format->nChannels, format->wBitsPerSample};
  d->callbackType = type;
  d->callback = callback;
  d->instance = instance;
  // Nothing is registered and no worker is started until the backend has produced a stream; on
  // failure d is simply dropped.
  const MMRESULT r = CurrentBackend()->Open(direction, name, d->format, &d->stream);
  if (r != MMSYSERR_NOERROR) return r;
  if (!d->stream) return MMSYSERR_ERROR;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    WaveDevice* raw = d.get();
    // mu is held while the thread starts, so the worker, whose first step is to lock mu, cannot
    // run before workerId is recorded. The raw pointer stays valid because Close joins the worker
    // while it still holds the device.
    d->worker = std::thread(direction == Direction::kPlayback ? &RunPlayback : &RunCapture, raw);
    d->workerId = d->worker.get_id();
  }
  {
    std::lock_guard<std::mutex> lock(HandlesMu());
    Handles()[d.get()] = d;
  }
  *handle = d.get();
  // The open notification comes on the caller's thread, after the handle is stored.
  Notify(*d, direction == Direction::kPlayback ? WOM_OPEN : WIM_OPEN, nullptr);
  return MMSYSERR_NOERROR;
}

MMRESULT Prepare(const void* handle, WAVEHDR* h, UINT size, bool prepare) {
  DevicePtr d = Find(handle);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (h == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  if (prepare && h->lpData == nullptr) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(d->mu);
  // Preparing or unpreparing a queued header is refused; otherwise only WHDR_PREPARED changes.
  if (WaveHeaderFlags(*h) & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  if (prepare) {
    SetFlags(h, WHDR_PREPARED, 0);
  } else {
    SetFlags(h, 0, WHDR_PREPARED);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT Enqueue(const void* handle, WAVEHDR* h, UINT size, Direction direction) {
  DevicePtr d = Find(handle);
  if (!d || d->direction != direction) return MMSYSERR_INVALHANDLE;
  if (h == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(d->mu);
  const DWORD flags = WaveHeaderFlags(*h);
  if ((flags & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  // A failed or closing device refuses new buffers and leaves the header's flags as they were.
  if (d->failed || d->closing) return MMSYSERR_NODRIVER;
  // Zeroed so that a header returned by a reset before it was read reports no data.
  if (direction == Direction::kCapture) h->dwBytesRecorded = 0;
  SetFlags(h, WHDR_INQUEUE, WHDR_DONE);
  d->queue.push_back(h);
  // A buffer queued after a reset lets Close drain the playback stream again.
  d->resetSinceWrite = false;
  d->cv.notify_all();
  return MMSYSERR_NOERROR;
}

// Waits for the worker to carry out a request, unless this is the worker itself (a call from a
// done notification), which carries it out when it returns.
void AwaitWorker(WaveDevice& d, std::unique_lock<std::mutex>& lock, bool (*pending)(const WaveDevice&)) {
  if (std::this_thread::get_id() == d.workerId) return;
  d.cv.wait(lock, [&] { return !pending(d); });
}

MMRESULT Reset(const void* handle, Direction direction) {
  DevicePtr d = Find(handle);
  if (!d || d->direction != direction) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> lock(d->mu);
  d->resetSinceWrite = true;
  if (direction == Direction::kPlayback && d->queue.empty()) {
    // Nothing queued: only what the device still buffers is dropped.
    d->stream->Interrupt();
    d->stream->Resume();
    return MMSYSERR_NOERROR;
  }
  d->resetRequest = true;
  // Interrupt breaks off a Read or Write the worker may be blocked in, so that the wait below ends
  // promptly. The worker clears resetRequest and resumes the stream, and for capture its wait
  // wakes on the reset even when not started.
  d->stream->Interrupt();
  d->cv.notify_all();
  AwaitWorker(*d, lock, [](const WaveDevice& w) { return w.resetRequest; });
  return MMSYSERR_NOERROR;
}

MMRESULT Close(const void* handle, Direction direction) {
  DevicePtr d = Find(handle);
  if (!d || d->direction != direction) return MMSYSERR_INVALHANDLE;
  {
    std::unique_lock<std::mutex> lock(d->mu);
    // Closing with buffers queued is refused: the caller resets first or waits for them to
    // complete.
    if (!d->queue.empty()) return WAVERR_STILLPLAYING;
    if (std::this_thread::get_id() == d->workerId) return MMSYSERR_ERROR;  // not from a notification
    if (d->closing) return MMSYSERR_INVALHANDLE;
    d->closing = true;
    d->cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(HandlesMu());
    // Removed before the join, so that any new call with this handle fails with
    // MMSYSERR_INVALHANDLE while the worker finishes.
    Handles().erase(d.get());
  }
  d->worker.join();
  // Finish and the reset run only after the worker has stopped using the stream.
  d->stream->Finish(direction == Direction::kPlayback && !d->resetSinceWrite);
  d->stream.reset();
  Notify(*d, direction == Direction::kPlayback ? WOM_CLOSE : WIM_CLOSE, nullptr);
  return MMSYSERR_NOERROR;
}

template <typename Caps>
void FillCaps(const std::string& name, Caps* caps) {
  std::memset(caps, 0, sizeof(Caps));
  // The memset and the cap at MAXPNAMELEN - 1 keep szPname NUL-terminated, and a longer name is
  // truncated.
  const size_t n = std::min(name.size(), MAXPNAMELEN - 1);
  std::memcpy(caps->szPname, name.data(), n);
  caps->wChannels = 2;
}

}  // namespace

// Takes ids or WAVE_MAPPER only, never open handles.
bool WaveDeviceName(Direction direction, UINT deviceId, std::string* name) {
  return name != nullptr && DeviceNameOf(direction, deviceId, false, name);
}

}  // namespace platform::audio

using platform::audio::Direction;

// Ids 0 to n-1 index the same backend list that DeviceNameOf looks names up in.
UINT waveOutGetNumDevs() {
  return static_cast<UINT>(platform::audio::CurrentBackend()->Devices(Direction::kPlayback).size());
}

UINT waveInGetNumDevs() {
  return static_cast<UINT>(platform::audio::CurrentBackend()->Devices(Direction::kCapture).size());
}

MMRESULT waveOutGetDevCapsA(UINT_PTR deviceIdOrHandle, WAVEOUTCAPSA* caps, UINT size) {
  if (caps == nullptr || size < sizeof(WAVEOUTCAPSA)) return MMSYSERR_INVALPARAM;
  std::string name;
  if (!platform::audio::DeviceNameOf(Direction::kPlayback, deviceIdOrHandle, true, &name)) {
    return MMSYSERR_BADDEVICEID;
  }
  platform::audio::FillCaps(name, caps);
  // Volume is advertised because waveOutSetVolume is applied in software to each buffer played on
  // the device.
  caps->dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInGetDevCapsA(UINT_PTR deviceIdOrHandle, WAVEINCAPSA* caps, UINT size) {
  if (caps == nullptr || size < sizeof(WAVEINCAPSA)) return MMSYSERR_INVALPARAM;
  std::string name;
  if (!platform::audio::DeviceNameOf(Direction::kCapture, deviceIdOrHandle, true, &name)) {
    return MMSYSERR_BADDEVICEID;
  }
  platform::audio::FillCaps(name, caps);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(LPHWAVEOUT handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
  return platform::audio::Open(Direction::kPlayback, reinterpret_cast<void**>(handle), deviceId, format, callback,
                               instance, flags);
}

MMRESULT waveInOpen(LPHWAVEIN handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags) {
  return platform::audio::Open(Direction::kCapture, reinterpret_cast<void**>(handle), deviceId, format, callback,
                               instance, flags);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
  return platform::audio::Prepare(handle, header, size, true);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
  return platform::audio::Prepare(handle, header, size, false);
}
MMRESULT waveInPrepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size) {
  return platform::audio::Prepare(handle, header, size, true);
}
MMRESULT waveInUnprepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size) {
  return platform::audio::Prepare(handle, header, size, false);
}

MMRESULT waveOutWrite(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
  return platform::audio::Enqueue(handle, header, size, Direction::kPlayback);
}
MMRESULT waveInAddBuffer(HWAVEIN handle, LPWAVEHDR header, UINT size) {
  return platform::audio::Enqueue(handle, header, size, Direction::kCapture);
}

MMRESULT waveOutReset(HWAVEOUT handle) { return platform::audio::Reset(handle, Direction::kPlayback); }
MMRESULT waveInReset(HWAVEIN handle) { return platform::audio::Reset(handle, Direction::kCapture); }
MMRESULT waveOutClose(HWAVEOUT handle) { return platform::audio::Close(handle, Direction::kPlayback); }
MMRESULT waveInClose(HWAVEIN handle) { return platform::audio::Close(handle, Direction::kCapture); }

MMRESULT waveInStart(HWAVEIN handle) {
  auto d = platform::audio::Find(handle);
  if (!d || d->direction != Direction::kCapture) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> lock(d->mu);
  if (d->failed) return MMSYSERR_NODRIVER;
  // Recording starts now, however long the device was open: the first buffer is due one buffer
  // from here, not all the time since the open at once.
  if (!d->started) d->stream->Resume();
  d->started = true;
  d->cv.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN handle) {
  auto d = platform::audio::Find(handle);
  if (!d || d->direction != Direction::kCapture) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> lock(d->mu);
  // Stopping a device that isn't recording succeeds and does nothing.
  if (!d->started) return MMSYSERR_NOERROR;
  d->stopRequest = true;
  d->stream->Interrupt();
  d->cv.notify_all();
  // Returns once the worker has stopped recording; queued headers stay for the next waveInStart.
  platform::audio::AwaitWorker(*d, lock, [](const platform::audio::WaveDevice& w) { return w.stopRequest; });
  return MMSYSERR_NOERROR;
}

namespace {

bool OutputDeviceName(HWAVEOUT handleOrId, std::string* name) {
  return platform::audio::DeviceNameOf(Direction::kPlayback, reinterpret_cast<UINT_PTR>(handleOrId), true, name);
}

}  // namespace

MMRESULT waveOutGetVolume(HWAVEOUT handleOrDeviceId, LPDWORD volume) {
  if (volume == nullptr) return MMSYSERR_INVALPARAM;
  std::string name;
  if (!OutputDeviceName(handleOrDeviceId, &name)) return MMSYSERR_INVALHANDLE;
  *volume = platform::audio::VolumeOf(name);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutSetVolume(HWAVEOUT handleOrDeviceId, DWORD volume) {
  std::string name;
  if (!OutputDeviceName(handleOrDeviceId, &name)) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> lock(platform::audio::g_volumeMu);
  // Stored by name, so it takes effect from the next buffer of each handle open on the device, and
  // for later opens too.
  platform::audio::g_volumes[name] = volume;
  return MMSYSERR_NOERROR;
}
