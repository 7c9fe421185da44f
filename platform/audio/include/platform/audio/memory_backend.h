// The in-memory sound device of unit tests: named devices, capture fed by the test, playback
// recorded per device, and switches that make a device hold its playback, fail or loop playback
// back into capture. Nothing is paced: a write completes at once unless playback is held, and a
// read blocks until the test has provided enough samples.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/backend.h"

namespace platform::audio {

class MemoryBackend : public Backend, public std::enable_shared_from_this<MemoryBackend> {
 public:
  MemoryBackend(std::vector<std::string> captureDevices, std::vector<std::string> playbackDevices);
  ~MemoryBackend() override;

  std::string Name() const override { return "memory"; }
  std::vector<std::string> Devices(Direction direction) override;
  std::string DefaultDevice(Direction direction) override;
  uint32_t Open(Direction direction, const std::string& device, const PcmFormat& format,
                std::unique_ptr<PcmStream>* stream) override;

  // Bytes that capture streams of `device` read next (shared by all its streams).
  void PushCapture(const std::string& device, const void* data, size_t bytes);
  void PushCaptureSamples(const std::string& device, const std::vector<int16_t>& samples);
  // Everything played to `device` so far, and the size in bytes of each completed write.
  std::vector<uint8_t> Played(const std::string& device) const;
  std::vector<int16_t> PlayedSamples(const std::string& device) const;
  std::vector<uint32_t> WriteSizes(const std::string& device) const;
  // Waits (real time, at most `timeoutMs`) until `device` has completed `writes` writes.
  bool WaitForWrites(const std::string& device, size_t writes, uint32_t timeoutMs) const;
  // Waits (real time) until a stream of `device` is blocked in a read or a held write.
  bool WaitForBlocked(const std::string& device, uint32_t timeoutMs) const;
  void ClearPlayed(const std::string& device);

  // While held, playback writes block (a device that plays nothing).
  void HoldPlayback(bool hold);
  // Opens of `device` fail with `code` (0 lets them succeed again).
  void FailOpen(const std::string& device, uint32_t code);
  // Streams of `device` fail: blocked and later transfers return -1.
  void FailStreams(const std::string& device, bool fail);
  // Playback to a device also becomes capture of the device of the same name.
  void SetLoopback(bool loopback);

  int OpenStreams(const std::string& device) const;
  int TotalOpens(const std::string& device) const;
  PcmFormat LastFormat(const std::string& device) const;

 private:
  class Stream;
  friend class Stream;
  struct DeviceState {
    std::vector<uint8_t> capture;  // not yet read
    std::vector<uint8_t> played;
    std::vector<uint32_t> writeSizes;
    uint32_t failOpen = 0;
    bool failStreams = false;
    int openStreams = 0;
    int totalOpens = 0;
    int blocked = 0;
    PcmFormat lastFormat;
  };

  std::vector<std::string> capture_;
  std::vector<std::string> playback_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, DeviceState> devices_;
  bool hold_ = false;
  bool loopback_ = false;
};

}  // namespace platform::audio
