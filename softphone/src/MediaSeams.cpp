#include "MediaSeams.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace cantivo {

namespace {

std::atomic<ISoftphoneMedia*> g_media{nullptr};

class SilentPlayers final : public ICallPlayers {
 public:
  int32_t Ring(int32_t) override { return 0; }
  int32_t PlayTone(int32_t, int32_t) override { return 0; }
  int32_t StopPlayers() override { return 0; }
};

class NoMediaSession final : public IMediaSession {
 public:
  void Prepare(const MediaSetup&) override {}
  HRESULT StartAudio() override { return E_FAIL; }
  int32_t StopAudio() override { return 0; }
  int32_t StopRTP() override { return 0; }
};

}  // namespace

ISoftphoneMedia& SoftphoneMedia() {
  static StandInMedia* standIn = new StandInMedia();
  ISoftphoneMedia* media = g_media.load();
  return media != nullptr ? *media : *standIn;
}

void SetSoftphoneMedia(ISoftphoneMedia* media) { g_media.store(media); }

bool StandInMedia::HasSoundCard() {
  const char* backend = std::getenv("VX_AUDIO_BACKEND");
  if (backend == nullptr) return false;
  for (const char* name : {"null", "file", "memory"}) {
    if (std::strcmp(backend, name) == 0) return true;
  }
  return false;
}

int32_t StandInMedia::SetAudioDevice(const char*) { return 0; }
int32_t StandInMedia::SetRingDevice(const char*) { return 0; }

std::unique_ptr<ICallPlayers> StandInMedia::CreatePlayers(CCallMgr*) {
  return std::make_unique<SilentPlayers>();
}

std::unique_ptr<IMediaSession> StandInMedia::CreateMediaSession(CCallMgr*) {
  return std::make_unique<NoMediaSession>();
}

}  // namespace cantivo
