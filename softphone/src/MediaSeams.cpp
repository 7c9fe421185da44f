#include "MediaSeams.h"

#include <atomic>

#include "RtpTrace.h"
#include "VoIPCall.h"
#include "audio_channel.h"

namespace cantivo {

namespace {

std::atomic<ISoftphoneMedia*> g_media{nullptr};

class SilentPlayers final : public ICallPlayers {
 public:
  int32_t Ring(int32_t) override { return 0; }
  int32_t PlayTone(int32_t, int32_t) override { return 0; }
  int32_t StopPlayers() override { return 0; }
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
  return std::make_unique<SilentPlayers>();
}

std::unique_ptr<IMediaSession> CoreMedia::CreateMediaSession(CCallMgr* owner) {
  return std::make_unique<VoIPCall>(owner);
}

void CoreMedia::RtpTraceShutdown() { cantivo::RtpTraceShutdown(); }

}  // namespace cantivo
