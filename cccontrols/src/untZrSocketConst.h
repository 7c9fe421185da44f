// The session frame of the call-centre link: Id, Kind and Length as 32-bit little-endian signed
// integers, then Length body bytes. The body is opaque here (an encoded TZrForm in practice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Frame kinds.
constexpr int32_t ZR_KIND_CONNECT = 1;    // client: first frame of a new connection
constexpr int32_t ZR_KIND_RESUME = 2;     // client: first frame of a replacement connection, body = key
constexpr int32_t ZR_KIND_HANDSHAKE = 3;  // server: answer to 1 or 2, body = session key
constexpr int32_t ZR_KIND_CLOSE = 4;      // either side ends the session
constexpr int32_t ZR_KIND_DATA = 5;       // numbered data frame
constexpr int32_t ZR_KIND_ACK = 6;        // acknowledgement, Id = the data frame's Id
constexpr int32_t ZR_KIND_KEEPALIVE = 7;  // probe (client) and answer (server)

// Largest body a frame may announce; larger and negative lengths break the connection.
constexpr int32_t ZR_MAX_FRAME_LENGTH = 102400000;

// The 12-byte frame header as it lies on the wire (all fields little-endian).
struct TZrFrameHeader {
  uint8_t Id[4];
  uint8_t Kind[4];
  uint8_t Length[4];
};
static_assert(sizeof(TZrFrameHeader) == 12, "frame header is 12 bytes on the wire");
static_assert(alignof(TZrFrameHeader) == 1, "frame header has no padding");
constexpr size_t ZR_FRAME_HEADER_SIZE = sizeof(TZrFrameHeader);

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
