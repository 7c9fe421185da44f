#include "MediaSeams.h"

#include <atomic>

#include "TonePlayer.h"
#include "audio_channel.h"

namespace cantivo {

namespace {

std::atomic<ISoftphoneMedia*> g_media{nullptr};

class NoMediaSession final : public IMediaSession {
 public:
  void Prepare(const MediaSetup&) override {}
  HRESULT StartAudio() override { return E_FAIL; }
  int32_t StopAudio() override { return 0; }
  int32_t StopRTP() override { return 0; }
};

}  // namespace

ISoftphoneMedia& SoftphoneMedia() {
  static CoreMedia* core = new CoreMedia();
  ISoftphoneMedia* media = g_media.load();
  return media != nullptr ? *media : *core;
}

void SetSoftphoneMedia(ISoftphoneMedia* media) { g_media.store(media); }

bool CoreMedia::HasSoundCard() { return ::HasSoundCard(); }
int32_t CoreMedia::SetAudioDevice(const char* name) { return ::SetAudioDevice(name); }
int32_t CoreMedia::SetRingDevice(const char* name) { return ::SetRingDevice(name); }

std::unique_ptr<ICallPlayers> CoreMedia::CreatePlayers(CCallMgr*) {
  return std::make_unique<CCallPlayers>();
}

std::unique_ptr<IMediaSession> CoreMedia::CreateMediaSession(CCallMgr*) {
  return std::make_unique<NoMediaSession>();
}

}  // namespace cantivo
