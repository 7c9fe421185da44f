/*
 * Routes the core's media needs to one provider: the installed ISoftphoneMedia when one is set,
 * else a CoreMedia that forwards each call to the global sound-card functions, CCallPlayers,
 * VoIPCall and the RTP trace.
 */
#include "MediaSeams.h"

#include <atomic>

#include "RtpTrace.h"
#include "TonePlayer.h"
#include "VoIPCall.h"
#include "audio_channel.h"

namespace cantivo {

namespace {

std::atomic<ISoftphoneMedia*> g_media{nullptr};

}  // namespace

ISoftphoneMedia& SoftphoneMedia() {
  // Built on the first call and never deleted, so the default reference stays valid until the
  // process ends.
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

std::unique_ptr<IMediaSession> CoreMedia::CreateMediaSession(CCallMgr* owner) {
  return std::make_unique<VoIPCall>(owner);
}

void CoreMedia::RtpTraceShutdown() { cantivo::RtpTraceShutdown(); }

}  // namespace cantivo
