// The media session of the softphone's call: the RTP and RTCP sockets, their type of service,
// the RTP session, the transmit and receive media threads, the statistics trace, and the echo
// state that the two threads share.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "MediaSeams.h"
#include "RtpTrace.h"
#include "echo_suppressor.h"
#include "platform/win/event.h"

class CCallMgr;
class CMediaStream;
class CRTPSession;

// The requests a call sends to the type-of-service device, with the 12-byte block of each.
constexpr uint32_t CtlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr uint32_t kQosSetPortRange = 0x0012C804;
inline constexpr uint32_t kQosSetQos = 0x0012C800;
inline constexpr uint32_t kQosSetTosValue = 0x0012C80C;
static_assert(kQosSetPortRange == CtlCode(0x12, 0x201, 0, 3));
static_assert(kQosSetQos == CtlCode(0x12, 0x200, 0, 3));
static_assert(kQosSetTosValue == CtlCode(0x12, 0x203, 0, 3));
inline constexpr char kQosDeviceName[] = "\\\\.\\QosGate";

class IQosDevice {
 public:
  virtual ~IQosDevice() = default;
  // Opens the device for a call whose RTP socket is `rtpSocket`: true when open.
  virtual bool Open(int rtpSocket) = 0;
  virtual uint32_t Handle() const = 0;
  // Sends one request with `block` as input and output: true when it was taken.
  virtual bool Control(uint32_t code, uint8_t block[12]) = 0;
  virtual void Close() = 0;
  // The error of the last failure.
  virtual int32_t LastError() const = 0;
};

// The device of this system: the TOS value marks the RTP socket (IP_TOS); the port range and
// the QoS switch need nothing more here.
std::unique_ptr<IQosDevice> MakeTosDevice();

class VoIPCall final : public cantivo::IMediaSession, public cantivo::IRtpStatsSource {
 public:
  static constexpr uint16_t kFallbackRtpPort = 49150;
  static constexpr uint16_t kFallbackRtcpPort = 49151;
  static constexpr uint32_t kThreadWaitMs = 2000;

  // `owner` (may be null) gives the mute state; `qos` null: the TOS device.
  explicit VoIPCall(CCallMgr* owner, std::unique_ptr<IQosDevice> qos = nullptr);
  // StopRTP, then the rest.
  ~VoIPCall() override;
  VoIPCall(const VoIPCall&) = delete;
  VoIPCall& operator=(const VoIPCall&) = delete;

  // IMediaSession
  void Prepare(const cantivo::MediaSetup& setup) override;
  HRESULT StartAudio() override;
  int32_t StopAudio() override;
  int32_t StopRTP() override;

  // For the RTP session and its channels.
  int32_t PutEchoReference(int16_t* samples, int32_t count);
  int32_t SuppressEcho(int16_t* samples, int32_t count);
  bool IsSendMuted();

  // The statistics trace's figures: the session's, once its jitter buffer exists.
  bool ReadStats(RtpCounters* out) override;

  const cantivo::MediaSetup& Setup() const { return setup_; }
  int RtpSocket() const { return rtpSocket_; }
  int RtcpSocket() const { return rtcpSocket_; }
  CRTPSession* Session() const { return session_.get(); }
  CMediaStream* TransmitStream() const { return txStream_.get(); }
  CMediaStream* ReceiveStream() const { return rxStream_.get(); }
  const CEchoControl& Echo() const { return echo_; }

 private:
  struct MediaThread {
    std::thread thread;
    platform::win::Event done{true, false};
    CMediaStream* stream = nullptr;
  };
  static unsigned ThreadMain(void* slot);
  HRESULT StartThread(MediaThread& slot, CMediaStream* stream);
  void JoinThread(MediaThread& slot, const char* terminateLine, const char* closeLine);
  void SetTypeOfService();
  void CloseQos();
  void CloseSockets(int& rtp, int& rtcp);

  CCallMgr* const owner_;
  CEchoControl echo_;
  cantivo::MediaSetup setup_;
  int rtpSocket_ = -1;
  int rtcpSocket_ = -1;
  // Sockets of stopped media: closed once their threads are joined.
  std::vector<int> closing_;
  MediaThread tx_;
  MediaThread rx_;
  std::unique_ptr<CMediaStream> txStream_;
  std::unique_ptr<CMediaStream> rxStream_;
  std::unique_ptr<CRTPSession> session_;
  std::unique_ptr<IQosDevice> qos_;
  bool qosOpen_ = false;
};
