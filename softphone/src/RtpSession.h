// One call's RTP session: the sending side stamps and sends the data packets and, every 2.5 s
// of the process, a sender report with the CNAME; the receiving side waits on the RTP and the
// RTCP socket, keeps only what the call's peer sent, checks version, source and order, keeps the
// receive statistics and logs the peer's RTCP.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "RtpPacket.h"

class VoIPCall;
class CRtpJitterBuffer;

// What the jitter buffer pulls data packets from.
class IRtpReceiver {
 public:
  virtual ~IRtpReceiver() = default;
  // Waits for the next accepted data packet: true with it in `packet`; false once the receiver
  // stops or a socket fails, or when `wakeFd` (an eventfd; -1 for none) becomes readable.
  virtual bool ReceivePacket(CRTPPacket& packet, int wakeFd) = 0;
};

// What a received RTCP report says.
struct RtcpSenderInfo {
  uint32_t ssrc;
  uint32_t ntpSeconds;
  uint32_t ntpFraction;
  uint32_t rtpTimestamp;
  uint32_t packets;
  uint32_t octets;
};
struct RtcpReportBlock {
  uint32_t ssrc;
  uint8_t fractionLost;
  int32_t cumulativeLost;  // 24 bits, sign-extended
  uint32_t highestSequence;
  uint32_t jitter;
  uint32_t lastSr;
  uint32_t delaySinceLastSr;
};

// The session's figures as the statistics trace reads them.
struct RtpCounters {
  uint32_t packetsSent = 0;
  uint32_t octetsSent = 0;
  uint32_t packetsReceived = 0;
  uint32_t octetsReceived = 0;
  uint32_t jitter = 0;  // interarrival jitter x 16, in timestamp units
  uint32_t lost = 0;
  uint32_t discarded = 0;
};

class CRTPSession : public IRtpReceiver {
 public:
  static constexpr char kCname[] = "Norvane CANTIVO6";
  static constexpr uint32_t kReportIntervalMs = 2500;
  static constexpr uint32_t kSelectWaitMs = 1001;  // 1 s and 500 us, rounded up to whole ms
  static constexpr int32_t kOutOfOrderResync = 10;
  // Packets of a new SSRC in sequence from the stream's own sender, with none of the old SSRC
  // among them, after which the new SSRC replaces the old one.
  static constexpr int32_t kSsrcTakeoverRun = 3;
  // How far (in timestamp units: 300 ms at 8 kHz) the timestamp of a packet in sequence may run
  // ahead of its arrival, against the packet before it, and still be of the same timeline. In
  // order, a packet is ahead only by how much longer the one before it was held up on the way.
  static constexpr int32_t kTimelineStep = 2400;

  CRTPSession();
  // Destroys the jitter buffer.
  ~CRTPSession() override;
  CRTPSession(const CRTPSession&) = delete;
  CRTPSession& operator=(const CRTPSession&) = delete;

  // Log what a received report holds (trace flag on).
  virtual void OnRxSenderReport(const RtcpSenderInfo& info, const RtcpReportBlock* blocks, int32_t count);
  virtual void OnRxReceiverReport(uint32_t ssrc, const RtcpReportBlock* blocks, int32_t count);

  // Addresses in network order, ports in host order.
  void SetAddresses(uint32_t localAddr, uint16_t localRtpPort, uint16_t localRtcpPort, uint32_t remoteAddr,
                    uint16_t remoteRtpPort, uint16_t remoteRtcpPort);
  void SetSockets(int rtpSocket, int rtcpSocket);
  void SetOwner(VoIPCall* owner) { owner_ = owner; }
  // Whom RTP and RTCP are taken from: kFromPeer (the default) the remote address and its RTP or
  // RTCP port; kFromPeerAddress the remote address from any port; kFromAnyone any sender (a peer
  // behind NAT).
  enum SourceCheck : int32_t { kFromAnyone = 0, kFromPeerAddress = 1, kFromPeer = 2 };
  void SetSourceCheck(int32_t mode) { sourceCheck_ = mode; }
  // Sets the stop member and wakes a receive that waits. Any thread.
  void Stop();
  bool Stopping() const { return stop_.load() != 0; }

  // Delay 0 destroys the jitter buffer; otherwise the first call makes one with the delay (RTP
  // timestamp units) and frame count, later calls change it. The receive thread calls it.
  void SetJitterBuffer(uint32_t delay, uint32_t frames);
  CRtpJitterBuffer* JitterBuffer() const { return jitter_.get(); }
  // The next packet for the player: through the jitter buffer when there is one. False ends
  // the receive thread.
  bool Receive(uint32_t playTimestamp, CRTPPacket& packet);
  bool ReceivePacket(CRTPPacket& packet) { return ReceivePacket(packet, -1); }
  bool ReceivePacket(CRTPPacket& packet, int wakeFd) override;
  // Stamps, counts, sends a report when one is due, sends the packet. False ends the
  // transmit thread.
  bool SendData(CRTPPacket& packet);
  // Reads one RTCP datagram and logs it: 1 when one was read, 0 when nothing was, -1 on failure.
  int32_t ReadControlPDU();

  // The checks of a datagram of `length` bytes from `fromAddr`:`fromPort` (network order) now in
  // `packet`'s buffer: true when it is an accepted data packet.
  bool AcceptData(CRTPPacket& packet, int32_t length, uint32_t fromAddr, uint16_t fromPort);
  // Handles one RTCP datagram from `fromAddr`:`fromPort` (every field bounded by `length`).
  void HandleControl(const uint8_t* data, int32_t length, uint32_t fromAddr, uint16_t fromPort);

  // To the owning media session: -1 (false) without one.
  int32_t PutEchoReference(int16_t* samples, int32_t count);
  int32_t SuppressEcho(int16_t* samples, int32_t count);
  bool IsSendMuted();

  // Send and receive figures, and the jitter buffer's.
  RtpCounters Counters() const;
  // Under the jitter-buffer lock: false without a jitter buffer.
  bool ReadCounters(RtpCounters* out) const;
  uint32_t Ssrc() const { return ssrc_; }
  uint32_t RemoteSsrc() const { return remoteSsrc_.load(); }
  uint32_t OutOfOrderTotal() const { return outOfOrder_.load(); }
  uint16_t ExpectedSequence() const { return expectedSeq_.load(); }

  // The process-wide time of the last report is forgotten: the next packet sends one.
  static void ForgetLastReport();

 private:
  enum class ReadResult { kFailed, kNothing, kRead };
  // Reads one datagram into `buffer` (zeroed first); an over-long one is dropped.
  ReadResult ReadDatagram(int socket, uint8_t* buffer, int32_t size, int32_t* length, uint32_t* fromAddr,
                          uint16_t* fromPort);
  bool FromPeer(uint32_t fromAddr, uint16_t fromPort, uint32_t peerPort) const;
  // The report step: 0 when none was due or it went out, -1 when it failed.
  int32_t SendReportIfDue();
  // Feeds the interarrival jitter with the packet in sequence that arrives now. One that starts a
  // new timeline (its timestamp before the last one's, or ahead of its arrival by more than
  // kTimelineStep) only restarts the reference.
  void UpdateJitter(uint32_t timestamp);
  // A packet of another SSRC than the stream's: true when it completes a run of
  // kSsrcTakeoverRun in sequence from the stream's sender while the stream itself sent nothing.
  bool TakesOverStream(const CRTPPacket& packet, uint32_t fromAddr, uint16_t fromPort);

  std::unique_ptr<CRtpJitterBuffer> jitter_;
  mutable std::mutex jitterMu_;  // the jitter buffer's creation and end against the trace's reads
  const int32_t checkSsrc_ = 1;
  // Out-of-order packets are dropped while no jitter buffer can put them back in order.
  std::atomic<int32_t> dropOutOfOrder_{1};
  std::atomic<uint32_t> packetsSent_{0};
  std::atomic<uint32_t> octetsSent_{0};
  std::atomic<uint32_t> packetsReceived_{0};
  std::atomic<uint32_t> octetsReceived_{0};
  std::atomic<uint32_t> outOfOrder_{0};
  std::atomic<uint32_t> lastSentTs_{0};
  std::atomic<uint32_t> jitterValue_{0};
  uint32_t lastArrival_ = 0;
  uint32_t lastReceivedTs_ = 0;
  int32_t outOfOrderRun_ = 0;
  uint16_t sendSeq_ = 0;
  std::atomic<uint16_t> expectedSeq_{0};
  const uint32_t ssrc_;
  std::atomic<uint32_t> remoteSsrc_{0};
  std::atomic<bool> remoteLatched_{false};
  // Where the stream's packets come from (network order), and a new SSRC's run from there.
  uint32_t streamAddr_ = 0;
  uint16_t streamPort_ = 0;
  uint32_t candidateSsrc_ = 0;
  uint16_t candidateSeq_ = 0;
  int32_t candidateRun_ = 0;
  int rtpSocket_ = -1;
  int rtcpSocket_ = -1;
  uint32_t localAddr_ = 0;
  uint32_t localRtpPort_ = 0;
  uint32_t localRtcpPort_ = 0;
  uint32_t remoteAddr_ = 0;
  uint32_t remoteRtpPort_ = 0;
  uint32_t remoteRtcpPort_ = 0;
  int32_t sourceCheck_ = kFromPeer;
  std::atomic<int32_t> stop_{0};
  int wakeFd_ = -1;  // eventfd, readable once stopped
  VoIPCall* owner_ = nullptr;
};
