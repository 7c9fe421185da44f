// One direction of a call's audio on its own media thread: the transmit channel reads the sound
// card, encodes and sends RTP; the receive channel takes RTP from the session (through the
// jitter buffer), decodes and plays it. A media stream is the thread's parameter block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "codec.h"
#include "platform/win/event.h"
#include "platform/win/types.h"

class CAudioChannel;
class CRTPSession;

// Media codec types of the SIP call and what they select.
struct MediaCodecInfo {
  int32_t payloadType;  // 128: none
  const char* traceName;
  const char* logName;  // in the channel's "using code:" line
};
MediaCodecInfo MediaCodecFor(int32_t codecType);
constexpr int32_t kInvalidPayloadType = 128;

class CRTPChannel : public CCodecOwner {
 public:
  static constexpr int32_t kTransmit = 0;
  static constexpr int32_t kReceive = 1;
  static constexpr HRESULT kInitFailed = static_cast<HRESULT>(0x800F0228u);
  static constexpr uint32_t kStartDelayMs = 250;
  static constexpr uint32_t kMuteWaitMs = 100;
  static constexpr int32_t kMismatchLimit = 8;
  static constexpr int32_t kReceivePayload = 2048;
  // The backlog the receive channel keeps in its sound card's slots (30 ms) beyond what the last
  // stretch of the stream needed, when it drops frames to bring the delay back down.
  static constexpr int32_t kPlayoutDepthBytes = 480;

  CRTPChannel(int32_t direction, CRTPSession* session);
  // Sets stop, closes and frees the audio channel, then the codec.
  ~CRTPChannel() override;
  CRTPChannel(const CRTPChannel&) = delete;
  CRTPChannel& operator=(const CRTPChannel&) = delete;

  // On the media thread: S_OK when the loop ended, E_FAIL for an invalid codec type, kInitFailed
  // when the codec or the sound device could not be set up.
  HRESULT Run(int32_t codecType);
  int32_t Init(int32_t payloadType);
  // Sets stop and wakes the thread wherever it waits (a start or mute pause, the sound card).
  // Any thread.
  void Stop();
  bool Stopping() const { return stop_.load() != 0; }

  int32_t PutEchoReference(int16_t* samples, int32_t count) override;
  int32_t SuppressEcho(int16_t* samples, int32_t count) override;

  int32_t PayloadType() const { return payloadType_.load(); }
  int32_t Direction() const { return direction_; }

 private:
  void TransmitLoop();
  void ReceiveLoop();
  // Replaces the decoder by one for `payloadType`; false when that type has no codec.
  bool SwitchDecoder(int32_t payloadType);

  std::atomic<int32_t> stop_{0};
  std::atomic<int32_t> payloadType_{kInvalidPayloadType};
  CRTPSession* const session_;
  const int32_t direction_;
  int32_t mismatchCount_ = 0;
  std::unique_ptr<CCodec> codec_;
  std::unique_ptr<CAudioChannel> audio_;
  std::mutex audioMu_;  // the audio channel's making and ending against Stop
  platform::win::Event stopEvent_{true, false};
};

// The parameter block of one media thread: the shared session, the stream's own channel, its
// media codec type and direction.
class CMediaStream {
 public:
  CMediaStream(CRTPSession* session, int32_t codecType, int32_t direction);
  // Destroys the channel.
  ~CMediaStream();
  CMediaStream(const CMediaStream&) = delete;
  CMediaStream& operator=(const CMediaStream&) = delete;

  CRTPSession* Session() const { return session_; }
  CRTPChannel* Channel() const { return channel_.get(); }
  int32_t CodecType() const { return codecType_; }
  int32_t Direction() const { return direction_; }

  // The thread routine: runs the channel with the stream's codec type.
  static unsigned ThreadMain(void* stream);
  // Media threads running in the process.
  static int32_t Running();

 private:
  CRTPSession* session_;
  std::unique_ptr<CRTPChannel> channel_;
  int32_t codecType_;
  int32_t direction_;
};
