/*
 * Runs one call's RTP session over two UDP sockets. Received data datagrams are checked against
 * the peer's address, the latched source and the expected sequence number, and they feed the
 * receive counters and an interarrival jitter estimate; RTCP datagrams that arrive during the same
 * wait are parsed and logged. ReceivePacket is the blocking wait behind Receive when there is no
 * jitter buffer; with one, Receive reads from that buffer instead. Each SendData numbers and
 * stamps a data packet and first lets SendReportIfDue send a sender report with a source
 * description, at most once per interval across the process through one shared time.
 */
#include "RtpSession.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "CantivoSettings.h"
#include "JitterBuffer.h"
#include "SipNet.h"
#include "VoIPCall.h"
#include "platform/win/clock.h"
#include "platform/win/poll.h"

namespace {

// Added to the wall clock's seconds to write the NTP seconds of a sender report, and taken off a
// received report's NTP seconds before they are printed as local time.
constexpr uint32_t kNtpOffset = 2208988800u;
constexpr int32_t kReportBlockBytes = 24;
constexpr int32_t kSenderInfoBytes = 24;
constexpr size_t kMaxSdesLog = 900;

// The process-wide time of the last report (project clock, ms); -1 before the first.
std::atomic<int64_t> g_lastReport{-1};

// random_device draws until the value is nonzero, so the session's SSRC is never 0.
uint32_t NewSsrc() {
  std::random_device rd;
  uint32_t v = 0;
  while (v == 0) v = rd();
  return v;
}

RtcpReportBlock ReadBlock(const uint8_t* p) {
  RtcpReportBlock b{};
  b.ssrc = ReadBe32(p);
  b.fractionLost = p[4];
  // The cumulative loss is a 24-bit signed field: with bit 23 set it is negative, e.g. 0xFFFFFF
  // becomes -1.
  int32_t lost = (p[5] << 16) | (p[6] << 8) | p[7];
  if ((lost & 0x800000) != 0) lost -= 0x1000000;
  b.cumulativeLost = lost;
  b.highestSequence = ReadBe32(p + 8);
  b.jitter = ReadBe32(p + 12);
  b.lastSr = ReadBe32(p + 16);
  b.delaySinceLastSr = ReadBe32(p + 20);
  return b;
}

void LogBlocks(const RtcpReportBlock* blocks, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const RtcpReportBlock& b = blocks[i];
    cantivo::Log("\tssrc=0x%x\r\n\tfraction=%d\r\n\tlost=%d\r\n\tlast_seq=%d\r\n\tjitter=%d\r\n\tlsr=%d\r\n\tdlsr=%d\r\n",
                 b.ssrc, b.fractionLost, b.cumulativeLost, static_cast<int32_t>(b.highestSequence),
                 static_cast<int32_t>(b.jitter), static_cast<int32_t>(b.lastSr),
                 static_cast<int32_t>(b.delaySinceLastSr));
  }
}

// Logs the chunks of a source description (`body`, `length` bytes, `count` chunks): each chunk's
// SSRC and the text of each of its items, every read bounded by the body.
void LogSourceDescription(const uint8_t* body, int32_t length, int32_t count) {
  int32_t pos = 0;
  // A chunk is read only while its 4-byte SSRC still fits in the body.
  for (int32_t c = 0; c < count && pos + 4 <= length; ++c) {
    char head[64];
    std::snprintf(head, sizeof head, "RTCP::SourceDescription, SSRC is 0x%x\r\n\t", ReadBe32(body + pos));
    std::string line = head;
    pos += 4;
    while (pos < length) {
      const uint8_t type = body[pos];
      if (type == 0) {
        pos = (pos + 4) & ~3;  // the null item and the padding to the next word
        break;
      }
      // An item whose type byte is the body's last byte has no length byte, so the chunk ends
      // there.
      if (pos + 2 > length) {
        pos = length;
        break;
      }
      const int32_t n = body[pos + 1];
      // The text is cut at the body's end, but pos still moves by the full declared length, which
      // ends the item loop once it runs past.
      const int32_t available = std::min(n, length - pos - 2);
      line.append(reinterpret_cast<const char*>(body + pos + 2), static_cast<size_t>(available));
      line += "\r\n\t";
      pos += 2 + n;
    }
    if (line.size() > kMaxSdesLog) line.resize(kMaxSdesLog);
    // An item's text may hold anything, a terminator too: it is cut there.
    cantivo::Log("%s", line.c_str());
  }
}

}  // namespace

// If eventfd fails, wakeFd_ stays negative: Stop writes nothing and poll ignores that entry, so a
// waiting receive only sees the stop after its timeout.
CRTPSession::CRTPSession() : ssrc_(NewSsrc()) { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// The buffer is taken out under the lock and destroyed after the lock is released, as
// SetJitterBuffer does.
CRTPSession::~CRTPSession() {
  std::unique_ptr<CRtpJitterBuffer> jitter;
  {
    std::lock_guard<std::mutex> lock(jitterMu_);
    jitter = std::move(jitter_);
  }
  jitter.reset();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void CRTPSession::SetAddresses(uint32_t localAddr, uint16_t localRtpPort, uint16_t localRtcpPort,
                               uint32_t remoteAddr, uint16_t remoteRtpPort, uint16_t remoteRtcpPort) {
  localAddr_ = localAddr;
  localRtpPort_ = localRtpPort;
  localRtcpPort_ = localRtcpPort;
  remoteAddr_ = remoteAddr;
  remoteRtpPort_ = remoteRtpPort;
  remoteRtcpPort_ = remoteRtcpPort;
}

void CRTPSession::SetSockets(int rtpSocket, int rtcpSocket) {
  rtpSocket_ = rtpSocket;
  rtcpSocket_ = rtcpSocket;
}

// The eventfd is never read: once written it stays readable, so every later poll wakes at once and
// the stop_ check turns the wake into false.
void CRTPSession::Stop() {
  stop_.store(1);
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }
}

// g_lastReport is shared by every session in the process; resetting it makes the next SendData
// send a report at once.
void CRTPSession::ForgetLastReport() { g_lastReport.store(-1); }

// ---------------------------------------------------------------------------------------------
// Jitter buffer

void CRTPSession::SetJitterBuffer(uint32_t delay, uint32_t frames) {
  // Without a buffer nothing reorders packets, so AcceptData is told to discard late ones.
  if (delay == 0) {
    std::unique_ptr<CRtpJitterBuffer> gone;
    {
      std::lock_guard<std::mutex> lock(jitterMu_);
      gone = std::move(jitter_);
    }
    dropOutOfOrder_.store(1);
    return;  // `gone` stops its thread here, outside the lock
  }
  if (jitter_ != nullptr) {
    jitter_->Change(delay, frames);
    return;
  }
  // The buffer orders packets by timestamp: those that arrive out of order reach it, and it
  // drops only those whose turn has passed.
  dropOutOfOrder_.store(0);
  auto made = std::make_unique<CRtpJitterBuffer>(this, delay, frames);
  std::lock_guard<std::mutex> lock(jitterMu_);
  jitter_ = std::move(made);
}

bool CRTPSession::Receive(uint32_t playTimestamp, CRTPPacket& packet) {
  // With a jitter buffer the channel gets the packet due at playTimestamp; without one it gets the
  // next accepted packet straight off the socket, blocking until one is accepted or reception
  // ends.
  if (jitter_ != nullptr) return jitter_->Read(playTimestamp, packet);
  return ReceivePacket(packet);
}

// ---------------------------------------------------------------------------------------------
// Receiving

CRTPSession::ReadResult CRTPSession::ReadDatagram(int socket, uint8_t* buffer, int32_t size, int32_t* length,
                                                  uint32_t* fromAddr, uint16_t* fromPort) {
  if (socket < 0) return ReadResult::kFailed;
  // The buffer is zeroed first, so bytes past a short datagram read as zero.
  std::memset(buffer, 0, static_cast<size_t>(size));
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // MSG_TRUNC makes recvfrom return a datagram's full length even when it was longer than the
  // buffer, which the size check below turns into a drop; MSG_DONTWAIT keeps the read from
  // blocking after poll.
  const ssize_t n = recvfrom(socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) {
    const int err = errno;
    // A refused earlier send (the peer's port unreachable) and a wake-up without data read
    // nothing; anything else ends reception.
    if (err == ECONNREFUSED || err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return ReadResult::kNothing;
    cantivo::Log("CRTPSession::Read data failed, SOCKET_ERROR, error=%d\n", err);
    return ReadResult::kFailed;
  }
  // An empty datagram counts as nothing read, not as a failure.
  if (n == 0) {
    cantivo::Log("CRTPSession::Read data failed, read length is 0, error=%d\n", errno);
    return ReadResult::kNothing;
  }
  if (n > size) {
    cantivo::Log("Received packet too large: %d bytes, dropped\n", static_cast<int32_t>(n));
    return ReadResult::kNothing;
  }
  *length = static_cast<int32_t>(n);
  *fromAddr = from.sin_addr.s_addr;
  *fromPort = from.sin_port;
  return ReadResult::kRead;
}

// The address is compared as sockaddr_in holds it, in network order, while the port is turned with
// ntohs only for the port check.
bool CRTPSession::FromPeer(uint32_t fromAddr, uint16_t fromPort, uint32_t peerPort) const {
  if (sourceCheck_ == kFromAnyone) return true;
  if (fromAddr != remoteAddr_) return false;
  // kFromPeerAddress accepts any port of the peer's address; the remaining mode also needs the
  // expected port, remoteRtpPort_ for data and remoteRtcpPort_ for control.
  return sourceCheck_ == kFromPeerAddress || ntohs(fromPort) == peerPort;
}

bool CRTPSession::ReceivePacket(CRTPPacket& packet, int wakeFd) {
  for (;;) {
    // Checked on each turn, so a stop or a missing socket ends the wait within one poll timeout.
    if (rtpSocket_ < 0 || rtcpSocket_ < 0 || stop_.load() != 0) return false;
    pollfd fds[4] = {{rtpSocket_, POLLIN, 0}, {rtcpSocket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The caller's wake fd is polled only when one is given; data on it makes the call return
    // false, like a stop.
    const size_t count = wakeFd >= 0 ? 4 : 3;
    const int rc = platform::win::PollOnClock(fds, count, kSelectWaitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      cantivo::Log("RTPSession: select error(%d)! err=%d\n", errno, errno);
      return false;
    }
    // A timeout just loops, which re-checks stop_ and the sockets.
    if (rc == 0) continue;
    if (stop_.load() != 0 || (count == 4 && (fds[3].revents & POLLIN) != 0)) return false;
    if (((fds[0].revents | fds[1].revents) & POLLNVAL) != 0) {
      cantivo::Log("RTPSession: select error(%d)! err=%d\n", EBADF, EBADF);
      return false;
    }
    // RTCP is handled before data in the same wake, and an exception from its parsing is logged
    // and swallowed so it cannot end reception.
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      try {
        ReadControlPDU();
      } catch (...) {
        cantivo::Log("CRTPSession: ReadControlPDU catch an exception\r\n");
      }
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      int32_t length = 0;
      uint32_t fromAddr = 0;
      uint16_t fromPort = 0;
      const ReadResult r =
          ReadDatagram(rtpSocket_, packet.Buffer(), packet.BufferSize(), &length, &fromAddr, &fromPort);
      if (r == ReadResult::kFailed) return false;
      // A datagram that is dropped (not from the peer, too short, wrong version, another SSRC, or
      // late with no buffer) keeps the loop waiting.
      if (r == ReadResult::kRead && AcceptData(packet, length, fromAddr, fromPort)) return true;
    }
  }
}

bool CRTPSession::AcceptData(CRTPPacket& packet, int32_t length, uint32_t fromAddr, uint16_t fromPort) {
  if (!FromPeer(fromAddr, fromPort, remoteRtpPort_)) {
    cantivo::Log("RTP\tPacket from %s:%d ignored, not from the peer", SipDottedAddr(fromAddr).c_str(), ntohs(fromPort));
    return false;
  }
  // A header claiming more CSRC words than the datagram holds is rejected here, before the payload
  // length is derived.
  if (length < CRTPPacket::kFixedHeader || length < packet.GetHeaderSize() || length > packet.BufferSize()) {
    cantivo::Log("Received data packet too small: %d bytes\n", length);
    return false;
  }
  // E.g. a 172-byte datagram with CC 0 gives a 160-byte payload.
  packet.SetPayloadLength(length - packet.GetHeaderSize());
  if (packet.GetVersion() != 2) return false;
  const uint32_t ssrc = packet.GetSSRC();
  // The first packet that passes latches the remote SSRC and the address and port it came from;
  // only that sender may later change the SSRC.
  if (!remoteLatched_.load()) {
    remoteSsrc_.store(ssrc);
    remoteLatched_.store(true);
    streamAddr_ = fromAddr;
    streamPort_ = fromPort;
  }
  const uint16_t seq = packet.GetSequenceNumber();
  // On the first counted packet the expected sequence and the interarrival reference start from
  // it, whatever checkSsrc_ says.
  if (packetsReceived_.load() == 0) {
    expectedSeq_.store(static_cast<uint16_t>(seq + 1));
    // The first packet is where the interarrival figures start.
    lastArrival_ = platform::win::TickCount() * 8u;
    lastReceivedTs_ = packet.GetTimestamp();
  } else if (checkSsrc_ != 0 && ssrc != remoteSsrc_.load()) {
    if (!TakesOverStream(packet, fromAddr, fromPort)) {
      cantivo::Log("RTP\tPacket from SSRC=%d ignored, expecting SSRC=%d", static_cast<int32_t>(ssrc),
                   static_cast<int32_t>(remoteSsrc_.load()));
      return false;
    }
    // The stream's new source: its numbering and timing start here.
    cantivo::Log("RTP\tSSRC=%d replaces SSRC=%d, which stopped", static_cast<int32_t>(ssrc),
                 static_cast<int32_t>(remoteSsrc_.load()));
    remoteSsrc_.store(ssrc);
    expectedSeq_.store(static_cast<uint16_t>(seq + 1));
    outOfOrderRun_ = 0;
    lastArrival_ = platform::win::TickCount() * 8u;
    lastReceivedTs_ = packet.GetTimestamp();
  } else {
    candidateRun_ = 0;  // the stream goes on: a newcomer has to start its run again
    const uint16_t expected = expectedSeq_.load();
    // SeqDiff works across the wrap: expected 65535 and seq 2 give 3, logged as three packets
    // dropped, and the expected number becomes 3.
    const int32_t d = SeqDiff(seq, expected);
    if (d == 0) {
      expectedSeq_.store(static_cast<uint16_t>(expected + 1));
      outOfOrderRun_ = 0;
      // A marked packet (a talkspurt's start in audio RTP) is counted but leaves the jitter
      // estimate and its arrival reference untouched.
      if (!packet.GetMarker()) UpdateJitter(packet.GetTimestamp());
    } else if (d < 0) {
      cantivo::Log("RTP\tOut of order packet, received %d, but I expect %d", seq, expected);
      outOfOrder_.fetch_add(1);
      // After more than kOutOfOrderResync late packets in a row the expected number is reset to
      // follow them, so a stream that goes on from lower numbers stops counting as late.
      if (++outOfOrderRun_ > kOutOfOrderResync) expectedSeq_.store(static_cast<uint16_t>(seq + 1));
      // Late packets are counted as out of order either way; they reach the caller only when a
      // jitter buffer is there to place them.
      if (dropOutOfOrder_.load() != 0) return false;
    } else {
      cantivo::Log("RTP\tDropped %d  packet(s) at %d, ssrc=%d", d, seq, static_cast<int32_t>(remoteSsrc_.load()));
      expectedSeq_.store(static_cast<uint16_t>(seq + 1));
      outOfOrderRun_ = 0;
    }
  }
  // Octets count payload bytes only, not the header.
  octetsReceived_.fetch_add(static_cast<uint32_t>(packet.GetPayloadLength()));
  packetsReceived_.fetch_add(1);
  return true;
}

bool CRTPSession::TakesOverStream(const CRTPPacket& packet, uint32_t fromAddr, uint16_t fromPort) {
  // Only the stream's own sender may change its SSRC (RFC 3550 8.2: a collision, a restart).
  if (fromAddr != streamAddr_ || fromPort != streamPort_) return false;
  const uint32_t ssrc = packet.GetSSRC();
  const uint16_t seq = packet.GetSequenceNumber();
  // A candidate's run grows only while its packets keep the same SSRC and consecutive numbers; any
  // break starts a new run of 1 with this packet.
  if (candidateRun_ > 0 && ssrc == candidateSsrc_ && seq == static_cast<uint16_t>(candidateSeq_ + 1)) {
    ++candidateRun_;
  } else {
    candidateSsrc_ = ssrc;
    candidateRun_ = 1;
  }
  candidateSeq_ = seq;
  // The packet that completes a run of kSsrcTakeoverRun is the first one accepted; the earlier
  // ones of the run are dropped.
  if (candidateRun_ < kSsrcTakeoverRun) return false;
  candidateRun_ = 0;
  return true;
}

void CRTPSession::UpdateJitter(uint32_t timestamp) {
  // Arrivals are scaled by 8 so that their differences are compared directly with timestamp
  // differences.
  const uint32_t arrival = platform::win::TickCount() * 8u;
  const int32_t elapsed = TsDiff(timestamp, lastReceivedTs_);
  // The change in transit time: the arrival gap minus the timestamp gap, e.g. arrivals 180 apart
  // and timestamps 160 apart give 20.
  const int64_t d = static_cast<int64_t>(static_cast<int32_t>(arrival - lastArrival_)) - elapsed;
  lastArrival_ = arrival;
  lastReceivedTs_ = timestamp;
  // The sender's timestamps stepped back, or forward past the arrivals: this packet starts a new
  // timeline, its transit the new reference.
  if (elapsed < 0 || d < -kTimelineStep) return;
  const uint64_t j = jitterValue_.load();
  // The estimate is kept scaled by 16: j grows by |d| and loses j/16 rounded, e.g. j 160 and d 20
  // give 160 + 20 - 10 = 170; the report sends j >> 4.
  const int64_t next = static_cast<int64_t>(j) + std::llabs(d) - static_cast<int64_t>((j + 8) >> 4);
  jitterValue_.store(static_cast<uint32_t>(std::clamp<int64_t>(next, 0, UINT32_MAX)));
}

// ---------------------------------------------------------------------------------------------
// RTCP

int32_t CRTPSession::ReadControlPDU() {
  CRTCPCompound compound;
  int32_t length = 0;
  uint32_t fromAddr = 0;
  uint16_t fromPort = 0;
  // Each call reads into a fresh buffer, so one wake reads at most one RTCP datagram.
  const ReadResult r =
      ReadDatagram(rtcpSocket_, compound.Buffer(), CRTCPCompound::kBufferBytes, &length, &fromAddr, &fromPort);
  if (r == ReadResult::kFailed) return -1;
  if (r == ReadResult::kNothing) return 0;
  HandleControl(compound.Buffer(), length, fromAddr, fromPort);
  return 1;
}

void CRTPSession::HandleControl(const uint8_t* data, int32_t length, uint32_t fromAddr, uint16_t fromPort) {
  if (data == nullptr || !FromPeer(fromAddr, fromPort, remoteRtcpPort_)) return;
  int32_t offset = 0;
  // Each packet must end within the datagram; the fields of its body are read within it.
  while (offset + 4 <= length) {
    const uint8_t* p = data + offset;
    const int32_t count = p[0] & 0x1F;
    const int32_t type = p[1];
    // The length field counts 32-bit words minus one: a field of 6 gives 28 bytes, a header and
    // the 24-byte sender info.
    const int32_t size = 4 * ReadBe16(p + 2) + 4;
    // A packet that overruns the datagram stops the walk; the packets before it are already
    // handled.
    if (offset + size > length) break;
    const uint8_t* body = p + 4;
    const int32_t bodyLength = size - 4;
    switch (type) {
      case 200: {
        if (bodyLength < kSenderInfoBytes) {
          cantivo::Log("RTP\tSenderReport packet truncated");
          break;
        }
        RtcpSenderInfo info{ReadBe32(body),      ReadBe32(body + 4),  ReadBe32(body + 8),
                            ReadBe32(body + 12), ReadBe32(body + 16), ReadBe32(body + 20)};
        // A sender report with no blocks is read but not passed on.
        if (count != 0) {
          // Only whole blocks that fit in the body are read; the 5-bit count caps them at 31, the
          // size of blocks.
          const int32_t fit = std::min(count, (bodyLength - kSenderInfoBytes) / kReportBlockBytes);
          if (fit < count) cantivo::Log("RTP\tSenderReport packet truncated");
          RtcpReportBlock blocks[31];
          for (int32_t i = 0; i < fit; ++i) blocks[i] = ReadBlock(body + kSenderInfoBytes + i * kReportBlockBytes);
          OnRxSenderReport(info, blocks, fit);
        }
        break;
      }
      case 201: {
        // The body starts with the reporter's SSRC; a report with no blocks is not passed on.
        if (bodyLength < 4 || count == 0) {
          cantivo::Log("RTP\tReceiverReport packet truncated");
          break;
        }
        const int32_t fit = std::min(count, (bodyLength - 4) / kReportBlockBytes);
        if (fit < count) cantivo::Log("RTP\tReceiverReport packet truncated");
        RtcpReportBlock blocks[31];
        for (int32_t i = 0; i < fit; ++i) blocks[i] = ReadBlock(body + 4 + i * kReportBlockBytes);
        OnRxReceiverReport(ReadBe32(body), blocks, fit);
        break;
      }
      case 202:
        // Fewer than 7 body bytes per chunk counts as truncated; the chunks are parsed only when
        // tracing is on.
        if (bodyLength < 7 * count) {
          cantivo::Log("RTP\tSourceDescription packet truncated");
        } else if (cantivo::TraceFlag() != 0) {
          LogSourceDescription(body, bodyLength, count);
        }
        break;
      case 203:
        cantivo::Log("RTP\tGoodbye packet came, but discarded");
        break;
      case 204:
        cantivo::Log("RTP\tApplDefined packet came, but discarded");
        break;
      default:
        cantivo::Log("RTP\tUnknown control payload type: %d", type);
        break;
    }
    offset += size;
  }
}

void CRTPSession::OnRxSenderReport(const RtcpSenderInfo& info, const RtcpReportBlock* blocks, int32_t count) {
  if (cantivo::TraceFlag() == 0) return;
  // The subtraction wraps in 32 bits before the cast; the fraction divided by 4295 (about 2^32 /
  // 10^6) gives microseconds, e.g. 0x80000000 gives 499996, printed as 499 ms.
  const time_t seconds = static_cast<time_t>(static_cast<uint32_t>(info.ntpSeconds - kNtpOffset));
  const uint32_t micros = info.ntpFraction / 4295;
  tm t{};
  localtime_r(&seconds, &t);
  cantivo::Log(
      "OnRxSenderReport: count=%d\r\n\tssrc=0x%x\r\n\tntp=%d-%d-%d %02d:%02d:%02d.%03d\r\n\trtp=%u\r\n\tpsent=%d\r\n\t"
      "osent=%d\r\n",
      count, info.ssrc, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
      static_cast<int32_t>(micros / 1000), info.rtpTimestamp, static_cast<int32_t>(info.packets),
      static_cast<int32_t>(info.octets));
  LogBlocks(blocks, count);
}

void CRTPSession::OnRxReceiverReport(uint32_t ssrc, const RtcpReportBlock* blocks, int32_t count) {
  if (cantivo::TraceFlag() == 0) return;
  cantivo::Log("OnRxReceiverReport, src=%d, count=%d\r\n", static_cast<int32_t>(ssrc), count);
  LogBlocks(blocks, count);
}

// ---------------------------------------------------------------------------------------------
// Sending

bool CRTPSession::SendData(CRTPPacket& packet) {
  // Sequence numbers go on from sendSeq_ + 1 and wrap at 16 bits; the caller sets the timestamp
  // and payload, the session the sequence and SSRC.
  ++sendSeq_;
  packet.SetSequenceNumber(sendSeq_);
  packet.SetSSRC(ssrc_);
  lastSentTs_.store(packet.GetTimestamp());
  // The counters take the packet before it is sent, so a failed send is still counted.
  packetsSent_.fetch_add(1);
  octetsSent_.fetch_add(static_cast<uint32_t>(packet.GetPayloadLength()));
  // A report that is due goes first; if it fails, this call returns false without sending the data
  // packet.
  if (SendReportIfDue() != 0) return false;
  if (rtpSocket_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = remoteAddr_;
  to.sin_port = htons(static_cast<uint16_t>(remoteRtpPort_));
  const ssize_t n = sendto(rtpSocket_, packet.Buffer(), static_cast<size_t>(packet.PacketBytes()), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0) {
    cantivo::Log("RTP Channel: sendto return(%d) error(%d)!", -1, errno);
    return false;
  }
  return true;
}

int32_t CRTPSession::SendReportIfDue() {
  const int64_t now = static_cast<int64_t>(platform::win::CurrentClock().NowMs());
  int64_t last = g_lastReport.load();
  // Only the thread whose compare_exchange moves the shared time to now sends; one that loses sees
  // the new time and returns 0, as does last 1000 with now 1000 + kReportIntervalMs - 1.
  do {
    if (last >= 0 && now - last < static_cast<int64_t>(kReportIntervalMs)) return 0;
  } while (!g_lastReport.compare_exchange_weak(last, now));

  CRTCPCompound compound;
  // A report block is added only once a remote SSRC is latched, giving 24 or 48 body bytes.
  const bool withBlock = remoteLatched_.load();
  compound.SetCount(withBlock ? 1 : 0);
  compound.SetPacketType(200);
  uint8_t* b = compound.Body();
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const uint32_t ms = static_cast<uint32_t>(wall.tv_nsec / 1000000);
  WriteBe32(b, ssrc_);
  WriteBe32(b + 4, static_cast<uint32_t>(wall.tv_sec) + kNtpOffset);
  // Milliseconds times 4294967 (about 2^32 / 1000) give the NTP fraction, e.g. 500 ms gives
  // 2147483500.
  WriteBe32(b + 8, ms * 4294967u);
  WriteBe32(b + 12, lastSentTs_.load());
  WriteBe32(b + 16, packetsSent_.load());
  WriteBe32(b + 20, octetsSent_.load());
  if (withBlock) {
    uint8_t* r = b + kSenderInfoBytes;
    WriteBe32(r, remoteSsrc_.load());
    WriteBe32(r + 4, 0);  // fraction and cumulative lost
    // The highest sequence carries only the 16-bit number with no wrap count; the jitter is
    // unscaled by 16; LSR and DLSR stay zero.
    WriteBe32(r + 8, static_cast<uint16_t>(expectedSeq_.load() - 1));
    WriteBe32(r + 12, jitterValue_.load() >> 4);
    WriteBe32(r + 16, 0);
    WriteBe32(r + 20, 0);
  }
  compound.SetBodyLength(kSenderInfoBytes + (withBlock ? kReportBlockBytes : 0));
  // SetBodyLength must come before this: StartNextPacket finds the next packet from the length
  // field just written.
  compound.StartNextPacket();
  compound.SetCount(1);
  compound.SetPacketType(202);
  uint8_t* s = compound.Body();
  // kCname's terminator is not sent. The chunk is SSRC, type, length, text and a null byte, 7 +
  // text bytes: 10 characters give 17, rounded to 5 words.
  const size_t cname = sizeof kCname - 1;
  WriteBe32(s, ssrc_);
  s[4] = 1;  // CNAME
  s[5] = static_cast<uint8_t>(cname);
  std::memcpy(s + 6, kCname, cname);
  s[6 + cname] = 0;  // the end of the items; the padding is already zero
  compound.SetBodyLength(static_cast<int32_t>(7 + cname));

  if (cantivo::TraceFlag() != 0) {
    cantivo::Log("RTP\tSentSenderReport: \r\n\tssrc=0x%x\r\n\trtp=%d\r\n\tpsent=%d\r\n\tosent=%d\r\n", ssrc_,
                 static_cast<int32_t>(lastSentTs_.load()), static_cast<int32_t>(packetsSent_.load()),
                 static_cast<int32_t>(octetsSent_.load()));
  }
  // The shared time was already moved to now, so without an RTCP socket the next try still waits a
  // full interval.
  if (rtcpSocket_ < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = remoteAddr_;
  to.sin_port = htons(static_cast<uint16_t>(remoteRtcpPort_));
  const ssize_t n = sendto(rtcpSocket_, compound.Buffer(), static_cast<size_t>(compound.TotalLength()),
                           MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0) {
    cantivo::Log("RTP session: sendto return(%d) error(%d)!", -1, errno);
    return -1;
  }
  // A short UDP send counts as a failure, like an error.
  if (n != compound.TotalLength()) {
    cantivo::Log("RTP session: sendto truncat %d bytes to %d bytes!", compound.TotalLength(), static_cast<int32_t>(n));
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Owner and figures

int32_t CRTPSession::PutEchoReference(int16_t* samples, int32_t count) {
  // Without an owner the echo calls return -1, and IsSendMuted returns false.
  return owner_ != nullptr ? owner_->PutEchoReference(samples, count) : -1;
}

int32_t CRTPSession::SuppressEcho(int16_t* samples, int32_t count) {
  return owner_ != nullptr ? owner_->SuppressEcho(samples, count) : -1;
}

bool CRTPSession::IsSendMuted() { return owner_ != nullptr && owner_->IsSendMuted(); }

RtpCounters CRTPSession::Counters() const {
  // Each counter is loaded on its own, so the set is not one snapshot across threads.
  RtpCounters c;
  c.packetsSent = packetsSent_.load();
  c.octetsSent = octetsSent_.load();
  c.packetsReceived = packetsReceived_.load();
  c.octetsReceived = octetsReceived_.load();
  c.jitter = jitterValue_.load();
  return c;
}

bool CRTPSession::ReadCounters(RtpCounters* out) const {
  // Under jitterMu_ the buffer cannot be removed while its figures are read; without a buffer the
  // call returns false and leaves *out as it was.
  std::lock_guard<std::mutex> lock(jitterMu_);
  if (jitter_ == nullptr) return false;
  *out = Counters();
  out->lost = jitter_->Lost();
  out->discarded = jitter_->Discarded();
  return true;
}
