// The two packet buffers of a call's RTP session: one RTP data packet (a 12-byte header in
// network byte order, the CSRC list, the payload) and one compound RTCP packet being built or
// read in a 2048-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CRTPPacket {
 public:
  static constexpr int32_t kFixedHeader = 12;

  // A buffer of capacity + 12 bytes, zeroed, with version 2 in the first byte; the payload
  // length is the capacity.
  explicit CRTPPacket(int32_t payloadCapacity);
  CRTPPacket(const CRTPPacket&) = delete;
  // Copies as many buffer bytes as both buffers hold and the payload length, cut to what this
  // buffer can carry behind the header. The buffer keeps its own size.
  CRTPPacket& operator=(const CRTPPacket& other);

  int32_t GetPayloadLength() const { return payloadLength_; }
  // Cut to 0 .. the room behind the header.
  void SetPayloadLength(int32_t length);
  int32_t GetPayloadType() const { return buffer_[1] & 0x7F; }
  void SetPayloadType(int32_t type) {
    buffer_[1] = static_cast<uint8_t>((buffer_[1] & 0x80) | (type & 0x7F));
  }
  bool GetMarker() const { return (buffer_[1] & 0x80) != 0; }
  int32_t GetVersion() const { return buffer_[0] >> 6; }
  uint16_t GetSequenceNumber() const;
  void SetSequenceNumber(uint16_t seq);
  uint32_t GetTimestamp() const;
  void SetTimestamp(uint32_t ts);
  uint32_t GetSSRC() const;
  void SetSSRC(uint32_t ssrc);
  // 12 + 4 x CC: may pass the buffer's end for a packet that came from outside.
  int32_t GetHeaderSize() const { return kFixedHeader + 4 * (buffer_[0] & 0x0F); }
  // The payload: behind the header, never past the buffer's end.
  uint8_t* GetPayloadPtr();
  const uint8_t* GetPayloadPtr() const;
  // Header and payload as they go on the wire.
  int32_t PacketBytes() const { return GetHeaderSize() + payloadLength_; }

  uint8_t* Buffer() { return buffer_.data(); }
  const uint8_t* Buffer() const { return buffer_.data(); }
  int32_t BufferSize() const { return static_cast<int32_t>(buffer_.size()); }

 private:
  int32_t payloadLength_;
  std::vector<uint8_t> buffer_;
};

// One compound RTCP packet: the packets follow each other, each a 4-byte header (version,
// count, type, length in 32-bit words minus one) and its body.
class CRTCPCompound {
 public:
  static constexpr int32_t kBufferBytes = 2048;

  CRTCPCompound();

  // Moves past the current packet and begins a new one; false when it would not fit.
  bool StartNextPacket();
  void SetCount(int32_t count);  // the low 5 bits of the first byte
  void SetPacketType(uint8_t type);
  // The length field from the body's byte count (rounded up to whole words), and the total.
  void SetBodyLength(int32_t bytes);
  // The current packet's body (behind its 4-byte header).
  uint8_t* Body() { return buffer_ + offset_ + 4; }
  int32_t BodyRoom() const { return kBufferBytes - offset_ - 4; }

  uint8_t* Buffer() { return buffer_; }
  const uint8_t* Buffer() const { return buffer_; }
  int32_t TotalLength() const { return total_; }
  int32_t Offset() const { return offset_; }

 private:
  int32_t offset_ = 0;
  int32_t total_ = 0;
  uint8_t buffer_[kBufferBytes];
};

// Big-endian fields of the wire.
inline uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Order of 16-bit sequence numbers and 32-bit timestamps across their wrap: a is after b when
// the signed difference a - b is positive.
inline int32_t SeqDiff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }
inline int32_t TsDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
