/*
 * Runs one call's RTP media over two UDP sockets. Prepare stores the negotiated setup. StartAudio
 * binds the RTP and RTCP sockets, marks their type of service through an IQosDevice, builds one
 * CRTPSession shared by a transmit and a receive CMediaStream, and runs each stream on its own
 * thread. Stopping has two stages: StopAudio wakes the threads and shuts the sockets down while
 * parking their descriptors in closing_. StopRTP then joins the threads, frees the streams and
 * then the session, and only after that closes the parked descriptors.
 */
#include "VoIPCall.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "AAssert.h"
#include "CallMgr.h"
#include "CantivoSettings.h"
#include "RtpChannel.h"
#include "RtpSession.h"

namespace {

class TosDevice final : public IQosDevice {
 public:
  // The device only records the socket; Close leaves the socket open for VoIPCall to close.
  bool Open(int rtpSocket) override {
    if (rtpSocket < 0) {
      error_ = EBADF;
      return false;
    }
    socket_ = rtpSocket;
    return true;
  }
  uint32_t Handle() const override { return static_cast<uint32_t>(socket_); }
  bool Control(uint32_t code, uint8_t block[12]) override {
    if (socket_ < 0) {
      error_ = EBADF;
      return false;
    }
    // Only the TOS request acts here; the port-range and QoS requests succeed without effect, so
    // SetTypeOfService logs them as done.
    if (code != kQosSetTosValue) return true;
    // SetTypeOfService puts the TOS value in the block's first byte.
    const int tos = block[0];
    if (setsockopt(socket_, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
      error_ = errno;
      return false;
    }
    return true;
  }
  void Close() override { socket_ = -1; }
  int32_t LastError() const override { return error_; }

 private:
  int socket_ = -1;
  int32_t error_ = 0;
};

// Little-endian whatever the host order: 0x00001F40 becomes 40 1F 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// addr is used as given (network order, 0 binds every interface); port arrives in host order and
// is converted here.
bool Bind(int socket, uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  return bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

std::unique_ptr<IQosDevice> MakeTosDevice() { return std::make_unique<TosDevice>(); }

VoIPCall::VoIPCall(CCallMgr* owner, std::unique_ptr<IQosDevice> qos)
    : owner_(owner), qos_(qos != nullptr ? std::move(qos) : MakeTosDevice()) {
  echo_.Reset();
}

VoIPCall::~VoIPCall() {
  StopRTP();
  CloseQos();
}

void VoIPCall::Prepare(const cantivo::MediaSetup& setup) {
  setup_ = setup;
  echo_.SetEnabled(setup.echoEnable != 0);
}

int32_t VoIPCall::PutEchoReference(int16_t* samples, int32_t count) { return echo_.PutEchoReference(samples, count); }
int32_t VoIPCall::SuppressEcho(int16_t* samples, int32_t count) { return echo_.SuppressEcho(samples, count); }
// Without an owner, sending is never treated as muted.
bool VoIPCall::IsSendMuted() { return owner_ != nullptr && owner_->IsMuted(); }

bool VoIPCall::ReadStats(RtpCounters* out) {
  // Both streams must exist; the counters come from the session they share, reached through the
  // transmit stream.
  if (txStream_ == nullptr || rxStream_ == nullptr || txStream_->Session() == nullptr) return false;
  return txStream_->Session()->ReadCounters(out);
}

void VoIPCall::CloseQos() {
  if (qosOpen_) qos_->Close();
  qosOpen_ = false;
}

// Resetting both to -1 makes repeated calls do nothing.
void VoIPCall::CloseSockets(int& rtp, int& rtcp) {
  if (rtp >= 0) close(rtp);
  if (rtcp >= 0) close(rtcp);
  rtp = rtcp = -1;
}

// The requests of a start, on the device (this system always takes that road).
void VoIPCall::SetTypeOfService() {
  cantivo::Log("Vista OS");
  // Once open, the device is not reopened for this start; CloseQos clears the flag on stop or
  // failure.
  if (qosOpen_) return;
  // This runs before the sockets are checked, so a failed RTP socket makes Open report EBADF,
  // which is only logged.
  if (!qos_->Open(rtpSocket_)) {
    cantivo::Log("Open QosGate device Failed, GetLastError %d\n", qos_->LastError());
    return;
  }
  qosOpen_ = true;
  cantivo::Log("Open QosGate device %s successfully, Device handle 0x%08x\n", kQosDeviceName, qos_->Handle());
  uint8_t block[12] = {};
  // The range is the single local RTP port, written to bytes 4 to 11; bytes 0 to 3 stay zero.
  PutLe32(block + 4, setup_.localRtpPort);
  PutLe32(block + 8, setup_.localRtpPort);
  // Failures are only logged; StartAudio carries on with unmarked traffic.
  if (!qos_->Control(kQosSetPortRange, block)) {
    cantivo::Log("SetNetPortRange Failed, GetLastError %d\n", qos_->LastError());
  } else {
    cantivo::Log("SetNetPortRange successfully\n");
  }
  std::memset(block, 0, sizeof block);
  PutLe32(block, 1);
  if (!qos_->Control(kQosSetQos, block)) {
    cantivo::Log("SetNetQoS Failed, GetLastError %d\n", qos_->LastError());
  } else {
    cantivo::Log("SetNetQoS okay!\n");
  }
  std::memset(block, 0, sizeof block);
  block[0] = cantivo::TosByte();
  if (!qos_->Control(kQosSetTosValue, block)) {
    cantivo::Log("SetNetTOSValue Failed, GetLastError %d\n", qos_->LastError());
  } else {
    cantivo::Log("SetNetTOSValue okay!!\n");
  }
}

unsigned VoIPCall::ThreadMain(void* param) {
  auto* slot = static_cast<MediaThread*>(param);
  // done is set after the stream's loop returns, so JoinThread can bound its wait before joining.
  const unsigned rc = CMediaStream::ThreadMain(slot->stream);
  slot->done.Set();
  return rc;
}

HRESULT VoIPCall::StartThread(MediaThread& slot, CMediaStream* stream) {
  // Resetting first stops a done left set by the previous run from satisfying the next wait.
  slot.done.Reset();
  slot.stream = stream;
  return cantivo::StartThread(&slot.thread, cantivo::kThreadPriorityHighest, &VoIPCall::ThreadMain, &slot);
}

HRESULT VoIPCall::StartAudio() {
  // Earlier media are torn down fully (threads joined, descriptors closed), so StartAudio can be
  // called again on a running call.
  echo_.ClearReference();
  StopAudio();
  StopRTP();
  // The fallback ports are written into setup_, so later starts and the trace record see them too.
  if (setup_.localRtpPort == 0) {
    setup_.localRtpPort = kFallbackRtpPort;
    setup_.localRtcpPort = kFallbackRtcpPort;
  }
  const cantivo::MediaSetup& s = setup_;
  // If any field is zero, the sockets stay at -1, and the start fails below with E_FAIL.
  if (s.localAddr != 0 && s.remoteAddr != 0 && s.localRtpPort != 0 && s.localRtcpPort != 0 &&
      s.remoteRtpPort != 0 && s.remoteRtcpPort != 0) {
    rtpSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    rtcpSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SetTypeOfService();
  }
  // This also covers one socket failing alone: the other socket is closed and the device released.
  if (rtpSocket_ < 0 || rtcpSocket_ < 0) {
    CloseSockets(rtpSocket_, rtcpSocket_);
    CloseQos();
    return E_FAIL;
  }
  if (!Bind(rtpSocket_, s.localAddr, s.localRtpPort) || !Bind(rtcpSocket_, s.localAddr, s.localRtcpPort)) {
    CloseSockets(rtpSocket_, rtcpSocket_);
    CloseQos();
    return E_FAIL;
  }
  session_ = std::make_unique<CRTPSession>();
  session_->SetAddresses(s.localAddr, s.localRtpPort, s.localRtcpPort, s.remoteAddr, s.remoteRtpPort,
                         s.remoteRtcpPort);
  session_->SetSockets(rtpSocket_, rtcpSocket_);
  session_->SetOwner(this);
  // The source-check mode comes from the machine settings and defaults to CRTPSession::kFromPeer.
  session_->SetSourceCheck(static_cast<int32_t>(
      cantivo::GetMachineSetting(cantivo::kRtpCheckSource, CRTPSession::kFromPeer)));
  txStream_ = std::make_unique<CMediaStream>(session_.get(), s.txCodecType, CRTPChannel::kTransmit);
  rxStream_ = std::make_unique<CMediaStream>(session_.get(), s.rxCodecType, CRTPChannel::kReceive);
  // Held by the peer, which only sends: the receive side alone runs.
  if (s.send) StartThread(tx_, txStream_.get());
  // The result reflects the receive thread alone; a failed transmit start goes unreported, and the
  // trace starts whatever the result.
  const HRESULT hr = StartThread(rx_, rxStream_.get());

  cantivo::RtpTraceRecord record;
  record.source = this;
  record.codecName = MediaCodecFor(s.txCodecType).traceName;
  record.localAddr = s.localAddr;
  record.remoteAddr = s.remoteAddr;
  record.localRtpPort = s.localRtpPort;
  record.remoteRtpPort = s.remoteRtpPort;
  cantivo::RtpTraceStart(record);
  cantivo::Log(s.send ? "VoIPCall::StartAudio successfully" : "VoIPCall::StartAudio successfully, receiving only");
  return hr == S_OK ? S_OK : E_FAIL;
}

int32_t VoIPCall::StopAudio() {
  // Once both descriptors are parked, a repeated call does nothing and returns 0.
  if (rtpSocket_ < 0 && rtcpSocket_ < 0) return 0;
  try {
    cantivo::RtpTraceStop();
    for (CMediaStream* stream : {txStream_.get(), rxStream_.get()}) {
      if (stream == nullptr) continue;
      // Stopping the session and the channel wakes each stream thread from its wait.
      stream->Session()->Stop();
      stream->Channel()->Stop();
    }
    // The threads are woken above; their sockets close once they are joined (StopRTP), so that
    // no thread waits on a closed socket or one whose number is used again.
    for (int* fd : {&rtpSocket_, &rtcpSocket_}) {
      if (*fd < 0) continue;
      shutdown(*fd, SHUT_RDWR);
      closing_.push_back(*fd);
      *fd = -1;
    }
    CloseQos();
    cantivo::Log("VoIPCall::StopAudio finished.");
    return 0;
  } catch (...) {
    // Descriptors already parked stay in closing_, so StopRTP still closes them.
    return -1;
  }
}

void VoIPCall::JoinThread(MediaThread& slot, const char* terminateLine, const char* closeLine) {
  // A slot that never started, or was already joined, has nothing to wait for.
  if (!slot.thread.joinable()) return;
  if (slot.done.Wait(kThreadWaitMs) != WAIT_OBJECT_0) {
    // Threads are never terminated: the overrun is reported, then the thread is waited for.
    AAssert("media thread did not stop in time");
    cantivo::Log("%s", terminateLine);
  } else {
    cantivo::Log("%s", closeLine);
  }
  slot.thread.join();
  slot.stream = nullptr;
}

int32_t VoIPCall::StopRTP() {
  // Media still running are stopped first: their threads wake instead of being waited for.
  if (rtpSocket_ >= 0 || rtcpSocket_ >= 0) StopAudio();
  JoinThread(tx_, "VoIPCall::StopRTP: terminate transmit thread\r\n", "VoIPCall::StopRTP: close transmit thread\r\n");
  JoinThread(rx_, "VoIPCall::StopRTP: terminate receive thread\r\n", "VoIPCall::StopRTP: close receive thread\r\n");
  // Streams are freed only after their threads are joined, and before the session they point to.
  txStream_.reset();
  rxStream_.reset();
  // The jitter buffer's thread calls into the session: it ends while the session is still whole.
  if (session_ != nullptr) session_->SetJitterBuffer(0, 0);
  session_.reset();
  // Closing last means no stream thread can still be waiting on these numbers.
  for (int fd : closing_) close(fd);
  closing_.clear();
  return 0;
}
