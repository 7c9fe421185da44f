/*
 * Builds and edits the RTP data packet and the compound RTCP packet in place. Every header field
 * is read and written straight in the byte buffer in network order, while the RTP payload length
 * is kept beside it and cut to the room the header leaves. The RTCP builder moves an offset from
 * packet to packet, and each packet's length field decides where the next one starts, so
 * SetBodyLength has to come before StartNextPacket.
 */
#include "RtpPacket.h"

#include <algorithm>
#include <cstring>

CRTPPacket::CRTPPacket(int32_t payloadCapacity)
    : payloadLength_(std::max(payloadCapacity, 0)),
      buffer_(static_cast<size_t>(std::max(payloadCapacity, 0)) + kFixedHeader, 0) {
  buffer_[0] = 0x80;
}

CRTPPacket& CRTPPacket::operator=(const CRTPPacket& other) {
  if (this == &other) return *this;
  // Only the common prefix is copied, so a smaller buffer takes the header and the payload's
  // start; SetPayloadLength then cuts the copied length to this buffer's room.
  const size_t n = std::min(buffer_.size(), other.buffer_.size());
  std::memcpy(buffer_.data(), other.buffer_.data(), n);
  SetPayloadLength(other.payloadLength_);
  return *this;
}

void CRTPPacket::SetPayloadLength(int32_t length) {
  // The header size comes from the CC field already in the buffer; e.g. a 172-byte buffer with CC
  // 2 has a 20-byte header and leaves 152.
  const int32_t room = std::max(BufferSize() - GetHeaderSize(), 0);
  payloadLength_ = std::clamp(length, 0, room);
}

uint16_t CRTPPacket::GetSequenceNumber() const { return ReadBe16(&buffer_[2]); }
void CRTPPacket::SetSequenceNumber(uint16_t seq) { WriteBe16(&buffer_[2], seq); }
uint32_t CRTPPacket::GetTimestamp() const { return ReadBe32(&buffer_[4]); }
void CRTPPacket::SetTimestamp(uint32_t ts) { WriteBe32(&buffer_[4], ts); }
uint32_t CRTPPacket::GetSSRC() const { return ReadBe32(&buffer_[8]); }
void CRTPPacket::SetSSRC(uint32_t ssrc) { WriteBe32(&buffer_[8], ssrc); }

uint8_t* CRTPPacket::GetPayloadPtr() { return buffer_.data() + std::min(GetHeaderSize(), BufferSize()); }
const uint8_t* CRTPPacket::GetPayloadPtr() const {
  return buffer_.data() + std::min(GetHeaderSize(), BufferSize());
}

// ---------------------------------------------------------------------------------------------

CRTCPCompound::CRTCPCompound() {
  std::memset(buffer_, 0, sizeof buffer_);
  buffer_[0] = 0x80;
}

bool CRTCPCompound::StartNextPacket() {
  // The next packet starts behind the current one's header and body as its length field gives
  // them, e.g. offset 0 with a length field of 6 gives 28.
  const int32_t next = offset_ + 4 * ReadBe16(buffer_ + offset_ + 2) + 4;
  if (next + 4 >= kBufferBytes) return false;
  offset_ = next;
  buffer_[offset_] = 0x80;
  buffer_[offset_ + 1] = 0;
  buffer_[offset_ + 2] = 0;
  buffer_[offset_ + 3] = 0;
  return true;
}

void CRTCPCompound::SetCount(int32_t count) {
  buffer_[offset_] = static_cast<uint8_t>((buffer_[offset_] & 0xE0) | (count & 0x1F));
}

void CRTCPCompound::SetPacketType(uint8_t type) { buffer_[offset_ + 1] = type; }

void CRTCPCompound::SetBodyLength(int32_t bytes) {
  // Rounded up to whole words and capped at what remains behind the header, e.g. 17 bytes become 5
  // words and the total offset + 24.
  const int32_t words = std::clamp((bytes + 3) / 4, 0, (kBufferBytes - offset_ - 4) / 4);
  WriteBe16(buffer_ + offset_ + 2, static_cast<uint16_t>(words));
  total_ = offset_ + 4 * words + 4;
}
