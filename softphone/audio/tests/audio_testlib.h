// Shared pieces of the sound card and codec tests: a log collector and a memory sound device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/memory_backend.h"

namespace audiotest {

// Collects the audio log lines while it exists.
class LogCollector {
 public:
  LogCollector();
  ~LogCollector();
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;
  bool Contains(const std::string& line) const;
  std::vector<std::string> Lines() const;
};

// A memory device with capture "mic" and playback "spk", installed for the object's lifetime.
struct MemoryDevices {
  MemoryDevices(std::vector<std::string> capture = {"mic"}, std::vector<std::string> playback = {"spk"});
  ~MemoryDevices();
  std::shared_ptr<platform::audio::MemoryBackend> backend;
};

}  // namespace audiotest
