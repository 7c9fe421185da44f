// What the core takes from its sound and media parts: the sound devices, the tone and ring
// players of the VoIP manager, the media session of each call, and the RTP statistics trace.
// One provider serves the core; the default (CoreMedia) has the sound card's devices and the
// tone and ring players, but no media sessions of its own, and another provider can be installed
// over it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win/types.h"

class CCallMgr;

namespace cantivo {

// The tone player and the ring player of the VoIP manager. Ring and PlayTone may block their
// caller while a sounding player stops; StopPlayers never waits.
class ICallPlayers {
 public:
  virtual ~ICallPlayers() = default;
  // Starts (non-zero) or stops the ring on the ring device. 0.
  virtual int32_t Ring(int32_t start) = 0;
  // Plays tone `toneId` (1 to 9 of the tone table) `repeat` times (-1: until stopped) on the
  // audio device. 0.
  virtual int32_t PlayTone(int32_t toneId, int32_t repeat) = 0;
  // Stops both players. 0.
  virtual int32_t StopPlayers() = 0;
};

// What a call's media preparation fills in before the media start.
struct MediaSetup {
  uint32_t localAddr = 0;     // network order
  uint32_t remoteAddr = 0;    // network order
  uint16_t localRtpPort = 0;  // host order, and so the other three
  uint16_t localRtcpPort = 0;
  uint16_t remoteRtpPort = 0;
  uint16_t remoteRtcpPort = 0;
  int32_t txCodecType = 1;  // media codec type: 4 G.711 u-law, 5 G.711 A-law, 9 G.723.1, 11 G.729A
  int32_t rxCodecType = 1;
  int32_t echoEnable = 1;
  int32_t echoThreshold = 0;
  // False while the peer holds the call and only sends: the media receive and send nothing.
  bool send = true;
};

// The media session of one call. Its operations run on the line thread.
class IMediaSession {
 public:
  virtual ~IMediaSession() = default;
  // Takes the fields of the next StartAudio.
  virtual void Prepare(const MediaSetup& setup) = 0;
  // Replaces any running media with new media from the prepared fields: S_OK or E_FAIL.
  virtual HRESULT StartAudio() = 0;
  // Stops the media without waiting for its threads: 0, or -1 after an exception.
  virtual int32_t StopAudio() = 0;
  // Waits for the media threads and frees the session's streams. 0.
  virtual int32_t StopRTP() = 0;
};

class ISoftphoneMedia {
 public:
  virtual ~ISoftphoneMedia() = default;
  // Whether a playback device exists.
  virtual bool HasSoundCard() = 0;
  // Choose the devices by name: their results go back to the host.
  virtual int32_t SetAudioDevice(const char* name) = 0;
  virtual int32_t SetRingDevice(const char* name) = 0;
  // The players of a new VoIP manager; `owner` outlives them.
  virtual std::unique_ptr<ICallPlayers> CreatePlayers(CCallMgr* owner) = 0;
  // The media session of a new call; `owner` (the VoIP manager, null in tests) gives the mute
  // state while sending.
  virtual std::unique_ptr<IMediaSession> CreateMediaSession(CCallMgr* owner) = 0;
  // Ends the RTP statistics trace when the core stops.
  virtual void RtpTraceShutdown() = 0;
};

// The provider the core uses: the installed one, else CoreMedia. The caller keeps ownership;
// null restores CoreMedia.
ISoftphoneMedia& SoftphoneMedia();
void SetSoftphoneMedia(ISoftphoneMedia* media);

// The default provider: the sound card's device check and device names (the audio layer's
// devices, chosen with VX_AUDIO_BACKEND); the tone and ring players (TonePlayer.h); the call's
// media session (VoIPCall) and the RTP statistics trace.
class CoreMedia final : public ISoftphoneMedia {
 public:
  bool HasSoundCard() override;
  int32_t SetAudioDevice(const char* name) override;
  int32_t SetRingDevice(const char* name) override;
  std::unique_ptr<ICallPlayers> CreatePlayers(CCallMgr* owner) override;
  std::unique_ptr<IMediaSession> CreateMediaSession(CCallMgr* owner) override;
  void RtpTraceShutdown() override;
};

}  // namespace cantivo
