/*
 * Chooses the process's backend. An installed backend always wins; otherwise the environment's
 * backend is built on first use under a mutex and kept for the rest of the process. Removing an
 * installed backend returns to that same environment backend, not to a fresh one.
 */
#include "platform/audio/backend.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/audio/alsa_backend.h"
#include "platform/audio/file_backend.h"
#include "platform/audio/mmsystem.h"

namespace platform::audio {

namespace {

// Lists nothing and fails every Open with MMSYSERR_BADDEVICEID.
class NoDeviceBackend final : public Backend {
 public:
  std::string Name() const override { return "none"; }
  std::vector<std::string> Devices(Direction) override { return {}; }
  std::string DefaultDevice(Direction) override { return ""; }
  uint32_t Open(Direction, const std::string&, const PcmFormat&, std::unique_ptr<PcmStream>*) override {
    return MMSYSERR_BADDEVICEID;
  }
};

std::mutex g_mu;
std::shared_ptr<Backend> g_installed;
std::shared_ptr<Backend> g_fromEnvironment;

// An unset variable reads as "", the same as an empty one.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::shared_ptr<Backend> MakeNoDeviceBackend() { return std::make_shared<NoDeviceBackend>(); }

// The speed is taken only when the whole value parses and lies in (0, 10000]: "2" gives 2, while
// "2x", "0" or "-1" leave the default of 1.
std::shared_ptr<Backend> BackendFromEnvironment() {
  const std::string kind = Env("VX_AUDIO_BACKEND");
  if (kind.empty() || kind == "alsa") return MakeAlsaBackend();
  if (kind == "file") {
    FileBackendConfig config;
    config.capturePath = Env("VX_AUDIO_CAPTURE");
    config.playbackPath = Env("VX_AUDIO_PLAYBACK");
    const std::string speed = Env("VX_AUDIO_SPEED");
    if (!speed.empty()) {
      char* end = nullptr;
      const double v = std::strtod(speed.c_str(), &end);
      if (end != speed.c_str() && *end == '\0' && v > 0 && v <= 10000) config.speed = v;
    }
    return MakeFileBackend(config);
  }
  return MakeNoDeviceBackend();
}

// Building under the lock means concurrent first callers all get one shared backend.
std::shared_ptr<Backend> CurrentBackend() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_installed) return g_installed;
  if (!g_fromEnvironment) g_fromEnvironment = BackendFromEnvironment();
  return g_fromEnvironment;
}

void SetBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_installed = std::move(backend);
}

}  // namespace platform::audio
