/*
 * Captures audio log output and installs an in-memory sound backend for the tests. Log lines go to
 * one global list under a mutex, and MemoryDevices sets the backend while it lives and clears it
 * on destruction.
 */
#include "audio_testlib.h"

#include <mutex>

#include "audio_log.h"

namespace audiotest {

namespace {

// One list for all collectors: each constructor clears it and each destructor unhooks the sink for
// everyone.
std::mutex g_mu;
std::vector<std::string> g_lines;

void Collect(const char* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(text);
}

}  // namespace

LogCollector::LogCollector() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.clear();
  SetAudioLogSink(&Collect);
}

LogCollector::~LogCollector() { SetAudioLogSink(nullptr); }

bool LogCollector::Contains(const std::string& line) const {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const auto& l : g_lines) {
    if (l == line) return true;
  }
  return false;
}

std::vector<std::string> LogCollector::Lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}

MemoryDevices::MemoryDevices(std::vector<std::string> capture, std::vector<std::string> playback)
    : backend(std::make_shared<platform::audio::MemoryBackend>(std::move(capture), std::move(playback))) {
  platform::audio::SetBackend(backend);
}

MemoryDevices::~MemoryDevices() { platform::audio::SetBackend(nullptr); }

}  // namespace audiotest
