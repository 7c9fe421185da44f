/*
 * Encodes and decodes the session's frames. The little-endian helpers write and read the three
 * header fields. ZrEncodeFrame lays the header and the body into one buffer. TZrFrameDecoder keeps
 * the stream's bytes in one buffer with a read position, and Next hands whole frames out of it as
 * they complete.
 */
#include "untZrSocketConst.h"

#include <cstring>

void ZrPutInt32(uint8_t* out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  // Byte order is set by the shifts, not by the host's memory layout: 0x01020304 is written as 04
  // 03 02 01 on any machine.
  out[0] = static_cast<uint8_t>(u);
  out[1] = static_cast<uint8_t>(u >> 8);
  out[2] = static_cast<uint8_t>(u >> 16);
  out[3] = static_cast<uint8_t>(u >> 24);
}

int32_t ZrGetInt32(const uint8_t* in) {
  const uint32_t u = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                     (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
  return static_cast<int32_t>(u);
}

std::string ZrEncodeFrame(int32_t id, int32_t kind, const std::string& body) {
  TZrFrameHeader h;
  ZrPutInt32(h.Id, id);
  ZrPutInt32(h.Kind, kind);
  ZrPutInt32(h.Length, static_cast<int32_t>(body.size()));
  std::string out;
  out.reserve(sizeof h + body.size());
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  out += body;
  return out;
}

void TZrFrameDecoder::Append(const char* data, size_t size) {
  if (size == 0) return;
  // Drop what was consumed before growing, so the buffer never holds more than one partial frame
  // plus the newest read.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, size);
}

TZrFrameDecoder::Status TZrFrameDecoder::Next(TSocketMessage& out) {
  if (bad_) return kBad;
  if (Buffered() < ZR_FRAME_HEADER_SIZE) return kNeedMore;
  TZrFrameHeader h;
  std::memcpy(&h, buf_.data() + pos_, sizeof h);
  const int32_t length = ZrGetInt32(h.Length);
  // A bad length sets bad_, so later calls return kBad even after more bytes arrive, until Reset.
  if (length < 0 || length > ZR_MAX_FRAME_LENGTH) {
    bad_ = true;
    return kBad;
  }
  // Buffered() is at least the 12 header bytes here, so the subtraction cannot wrap.
  if (Buffered() - ZR_FRAME_HEADER_SIZE < static_cast<size_t>(length)) return kNeedMore;
  out.Id = ZrGetInt32(h.Id);
  out.Kind = ZrGetInt32(h.Kind);
  out.Text.assign(buf_, pos_ + ZR_FRAME_HEADER_SIZE, static_cast<size_t>(length));
  out.Time = 0;
  pos_ += ZR_FRAME_HEADER_SIZE + static_cast<size_t>(length);
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return kFrame;
}

void TZrFrameDecoder::Reset() {
  buf_.clear();
  // shrink_to_fit also gives back memory that a large frame made the buffer grow to.
  buf_.shrink_to_fit();
  pos_ = 0;
  bad_ = false;
}
