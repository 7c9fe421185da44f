// The session frame of the call-centre link: Id, Kind and Length as 32-bit little-endian signed
// integers, then Length body bytes. The body is opaque here (an encoded TZrForm in practice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "untZrWire.h"

// The 12-byte frame header as it lies on the wire (all fields little-endian).
struct TZrFrameHeader {
  uint8_t Id[4];
  uint8_t Kind[4];
  uint8_t Length[4];
};
static_assert(sizeof(TZrFrameHeader) == 12, "frame header is 12 bytes on the wire");
static_assert(alignof(TZrFrameHeader) == 1, "frame header has no padding");
static_assert(sizeof(TZrFrameHeader) == ZR_FRAME_HEADER_SIZE);

// One frame: a received one, or an outgoing data frame waiting in the send queue. `Time` is a
// clock time in milliseconds: the receipt time of a received frame, and the earliest time of the
// next transmission of a queued one (0: due at once).
class TSocketMessage {
 public:
  TSocketMessage() = default;
  TSocketMessage(int32_t id, int32_t kind, std::string text, uint64_t time = 0)
      : Id(id), Kind(kind), Text(std::move(text)), Time(time) {}

  int32_t Id = 0;
  int32_t Kind = 0;
  std::string Text;
  uint64_t Time = 0;
};

// Little-endian field helpers.
void ZrPutInt32(uint8_t* out, int32_t v);
int32_t ZrGetInt32(const uint8_t* in);

// The whole frame as one buffer: header then body.
std::string ZrEncodeFrame(int32_t id, int32_t kind, const std::string& body);

// Reassembles frames from a byte stream whatever the read boundaries are. The buffer holds only
// bytes that arrived: a body grows as it comes in and is never sized from the announced Length.
class TZrFrameDecoder {
 public:
  enum Status { kNeedMore, kFrame, kBad };

  void Append(const char* data, size_t size);
  // Takes the next whole frame out of the buffer (kFrame), says that more bytes are needed, or
  // that the header announces a Length outside 0..ZR_MAX_FRAME_LENGTH (kBad, sticky until Reset).
  Status Next(TSocketMessage& out);
  // Bytes held that do not yet form a whole frame.
  size_t Buffered() const { return buf_.size() - pos_; }
  void Reset();

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool bad_ = false;
};
