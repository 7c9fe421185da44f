// The simulated call-centre server's own codec, written from the wire description independently of
// the client's, so that a mistake cannot hide on both sides at once; it shares only the constants
// (untZrWire.h).
//
// Frames: Id, Kind and Length as 32-bit little-endian signed integers, then Length body bytes.
// Messages: "<" name length "," value length ">" per pair, one CR, then the names and values one
// after another; names compare with ASCII letters folded (the second byte of a GBK character is
// no letter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "untZrWire.h"

namespace ccserver {

std::string EncodeFrame(int32_t id, int32_t kind, std::string_view body);

struct WireFrame {
  int32_t id = 0;
  int32_t kind = 0;
  std::string body;
};

// Cuts frames out of a byte stream whatever its read boundaries. It never holds more than one
// header, `maxBody` body bytes and the newest read.
class FrameReader {
 public:
  enum Result {
    kNeedMore,
    kFrame,
    kBadLength,  // negative or above ZR_MAX_FRAME_LENGTH: the stream is broken
    kTooLong,    // allowed by the protocol, but above this reader's `maxBody`
  };
  explicit FrameReader(size_t maxBody) : maxBody_(maxBody) {}
  void Feed(const char* bytes, size_t size);
  // A broken or over-long frame stays the answer until the reader is dropped.
  Result Next(WireFrame& out);
  size_t Held() const { return buf_.size() - used_; }

 private:
  std::string buf_;
  size_t used_ = 0;
  size_t maxBody_;
  Result stuck_ = kNeedMore;
};

// A name/value message.
class Message {
 public:
  using Pair = std::pair<std::string, std::string>;

  // Replaces the value of the first pair of that name (it keeps its place and spelling) or adds
  // the pair at the end.
  void SetValue(const std::string& name, const std::string& value);
  // The value of the first pair of that name; empty when there is none.
  std::string GetValue(const std::string& name) const;
  const std::vector<Pair>& Pairs() const { return pairs_; }
  size_t Count() const { return pairs_.size(); }
  void Clear() { pairs_.clear(); }

  std::string Encode() const;
  // What the text encodes: the pairs up to where the header stops following the pattern, or none
  // at all when a length is not a 32-bit decimal number or a name is empty.
  static Message Decode(std::string_view text);

 private:
  std::vector<Pair> pairs_;
};

bool SameName(std::string_view a, std::string_view b);

}  // namespace ccserver
