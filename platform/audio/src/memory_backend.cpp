/*
 * Emulates a PCM audio backend in memory. Callers queue capture bytes per device, and the bytes
 * written by playback streams are recorded per device for later inspection. Failures, playback
 * holds and loopback can also be switched on. All per-device state lives in devices_ under mu_,
 * and every change a blocked stream or a waiting observer may care about is signalled on the
 * single condition variable changed_. Streams hold the backend through a shared_ptr, so Open
 * requires the backend itself to be owned by a shared_ptr. Mutating calls create a device entry on
 * first use, while the const observers never do.
 */
#include "platform/audio/memory_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/audio/mmsystem.h"

namespace platform::audio {

// Each Read and Write works on devices_[device_] under the owner's mutex, so streams on one device
// share one capture queue.
class MemoryBackend::Stream final : public PcmStream {
 public:
  Stream(std::shared_ptr<MemoryBackend> owner, std::string device, PcmFormat format)
      : owner_(std::move(owner)), device_(std::move(device)), format_(format) {}

  // Keeps openStreams equal to the number of live streams on this device.
  ~Stream() override {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    owner_->devices_[device_].openStreams--;
    owner_->changed_.notify_all();
  }

  // Blocks until a full request is queued, the stream is interrupted, or the device is failed.
  // While waiting, blocked is raised and changed_ is notified, so WaitForBlocked can see it.
  int64_t Read(void* data, uint32_t frames) override {
    const size_t frameBytes = format_.BytesPerFrame();
    const size_t want = size_t{frames} * frameBytes;
    auto* out = static_cast<uint8_t*>(data);
    std::unique_lock<std::mutex> lock(owner_->mu_);
    DeviceState& d = owner_->devices_[device_];
    d.blocked++;
    owner_->changed_.notify_all();
    owner_->changed_.wait(lock, [&] { return interrupted_ || d.failStreams || d.capture.size() >= want; });
    d.blocked--;
    // A failed device returns -1 even when data is queued.
    if (d.failStreams) return -1;
    // Rounds the queued bytes down to whole frames. Example: with 4-byte frames, 10 bytes queued
    // and 16 wanted, take is 8, Read returns 2, and the 2 leftover bytes stay queued.
    const size_t take = std::min(want, d.capture.size() - d.capture.size() % frameBytes);
    if (interrupted_ && d.capture.size() < want) {
      // An interrupted read takes what is there, in whole frames.
      if (take > 0) std::memcpy(out, d.capture.data(), take);
      d.capture.erase(d.capture.begin(), d.capture.begin() + static_cast<ptrdiff_t>(take));
      return static_cast<int64_t>(take / frameBytes);
    }
    // This path is also taken by an interrupted stream when enough data is already queued.
    std::memcpy(out, d.capture.data(), want);
    d.capture.erase(d.capture.begin(), d.capture.begin() + static_cast<ptrdiff_t>(want));
    return frames;
  }

  // While playback is held, Write blocks the same way Read does. Otherwise it appends the bytes to
  // played and records one entry in writeSizes per call.
  int64_t Write(const void* data, uint32_t frames) override {
    const size_t bytes = size_t{frames} * format_.BytesPerFrame();
    std::unique_lock<std::mutex> lock(owner_->mu_);
    DeviceState& d = owner_->devices_[device_];
    if (owner_->hold_ && !interrupted_ && !d.failStreams) {
      d.blocked++;
      owner_->changed_.notify_all();
      owner_->changed_.wait(lock, [&] { return interrupted_ || d.failStreams || !owner_->hold_; });
      d.blocked--;
    }
    if (d.failStreams) return -1;
    // An interrupted write records nothing and reports 0 frames.
    if (interrupted_) return 0;
    const auto* in = static_cast<const uint8_t*>(data);
    d.played.insert(d.played.end(), in, in + bytes);
    d.writeSizes.push_back(static_cast<uint32_t>(bytes));
    // Loopback feeds the capture queue of the same device name, so a Read on that name returns
    // what was written.
    if (owner_->loopback_) d.capture.insert(d.capture.end(), in, in + bytes);
    owner_->changed_.notify_all();
    return frames;
  }

  // Wakes any blocked Read or Write. The flag stays set until Resume, so later reads return at
  // once with whatever whole frames are queued, and later writes return 0.
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    interrupted_ = true;
    owner_->changed_.notify_all();
  }

  // Nothing waits for the flag to clear, so there is no notify.
  void Resume() override {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    interrupted_ = false;
  }

  void Finish(bool) override {}

 private:
  std::shared_ptr<MemoryBackend> owner_;
  std::string device_;
  PcmFormat format_;
  bool interrupted_ = false;  // guarded by owner_->mu_
};

MemoryBackend::MemoryBackend(std::vector<std::string> captureDevices, std::vector<std::string> playbackDevices)
    : capture_(std::move(captureDevices)), playback_(std::move(playbackDevices)) {}

MemoryBackend::~MemoryBackend() = default;

std::vector<std::string> MemoryBackend::Devices(Direction direction) {
  return direction == Direction::kCapture ? capture_ : playback_;
}

std::string MemoryBackend::DefaultDevice(Direction direction) {
  const auto& list = direction == Direction::kCapture ? capture_ : playback_;
  return list.empty() ? std::string() : list.front();
}

// Unknown device names are rejected without taking the lock. A set failOpen code is returned
// without counting an open or recording the format.
uint32_t MemoryBackend::Open(Direction direction, const std::string& device, const PcmFormat& format,
                             std::unique_ptr<PcmStream>* stream) {
  const auto& list = direction == Direction::kCapture ? capture_ : playback_;
  if (std::find(list.begin(), list.end(), device) == list.end()) return MMSYSERR_BADDEVICEID;
  std::lock_guard<std::mutex> lock(mu_);
  DeviceState& d = devices_[device];
  if (d.failOpen != 0) return d.failOpen;
  d.openStreams++;
  d.totalOpens++;
  d.lastFormat = format;
  *stream = std::make_unique<Stream>(shared_from_this(), device, format);
  return MMSYSERR_NOERROR;
}

void MemoryBackend::PushCapture(const std::string& device, const void* data, size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& q = devices_[device].capture;
  const auto* p = static_cast<const uint8_t*>(data);
  q.insert(q.end(), p, p + bytes);
  changed_.notify_all();
}

// Stores each sample little-endian, low byte first. Example: -2, which is 0xFFFE, becomes FE FF.
void MemoryBackend::PushCaptureSamples(const std::string& device, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(samples[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
  }
  PushCapture(device, bytes.data(), bytes.size());
}

// Returns a copy. A device never touched gives an empty vector and no entry is created.
std::vector<uint8_t> MemoryBackend::Played(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? std::vector<uint8_t>() : it->second.played;
}

// An odd trailing byte is ignored.
std::vector<int16_t> MemoryBackend::PlayedSamples(const std::string& device) const {
  const std::vector<uint8_t> bytes = Played(device);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

std::vector<uint32_t> MemoryBackend::WriteSizes(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? std::vector<uint32_t>() : it->second.writeSizes;
}

// Counts the writes since the last ClearPlayed. Returns false if the count is not reached before
// the timeout.
bool MemoryBackend::WaitForWrites(const std::string& device, size_t writes, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = devices_.find(device);
    return it != devices_.end() && it->second.writeSizes.size() >= writes;
  });
}

// True once any stream on the device is waiting in Read or in a held Write.
bool MemoryBackend::WaitForBlocked(const std::string& device, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = devices_.find(device);
    return it != devices_.end() && it->second.blocked > 0;
  });
}

// The capture queue and the counters are kept.
void MemoryBackend::ClearPlayed(const std::string& device) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_[device].played.clear();
  devices_[device].writeSizes.clear();
}

// Releasing the hold wakes writers waiting on it.
void MemoryBackend::HoldPlayback(bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = hold;
  changed_.notify_all();
}

// Any nonzero code is returned by later Open calls on this device, and 0 lets them succeed again.
void MemoryBackend::FailOpen(const std::string& device, uint32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_[device].failOpen = code;
}

// Wakes blocked streams so they return -1. Later Read and Write calls also return -1 until the
// flag is cleared.
void MemoryBackend::FailStreams(const std::string& device, bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_[device].failStreams = fail;
  changed_.notify_all();
}

// No notify is needed, because only later writes read this flag.
void MemoryBackend::SetLoopback(bool loopback) {
  std::lock_guard<std::mutex> lock(mu_);
  loopback_ = loopback;
}

int MemoryBackend::OpenStreams(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second.openStreams;
}

int MemoryBackend::TotalOpens(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second.totalOpens;
}

PcmFormat MemoryBackend::LastFormat(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? PcmFormat{} : it->second.lastFormat;
}

}  // namespace platform::audio
