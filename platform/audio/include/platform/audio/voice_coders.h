// The speech coders of the outside libraries: G.729 Annex A through bcg729 and G.723.1 (6.3
// kbit/s) through libavcodec. Each object is one coder state in one direction; none of them
// throws. A coder whose library state could not be made fails every call.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::audio {

// G.729 Annex A: 80 samples (10 ms) per 10-byte frame; voice activity detection off.
class G729Encoder {
 public:
  G729Encoder();
  ~G729Encoder();
  G729Encoder(const G729Encoder&) = delete;
  G729Encoder& operator=(const G729Encoder&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  // Bytes written to `frame` (10), or 0 when the coder is not ok.
  int Encode(const int16_t samples[80], uint8_t frame[10]);

 private:
  void* ctx_;
};

class G729Decoder {
 public:
  G729Decoder();
  ~G729Decoder();
  G729Decoder(const G729Decoder&) = delete;
  G729Decoder& operator=(const G729Decoder&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  // Decodes one 10-byte frame into 80 samples; false when the coder is not ok.
  bool Decode(const uint8_t frame[10], int16_t samples[80]);

 private:
  void* ctx_;
};

// G.723.1: 240 samples (30 ms) per frame; the encoder writes 24-byte frames (6.3 kbit/s), the
// decoder takes the four frame types (24, 20, 4 and 1 bytes, by the low two bits of the first byte).
class G7231Coder {
 public:
  explicit G7231Coder(bool encoder);
  ~G7231Coder();
  G7231Coder(const G7231Coder&) = delete;
  G7231Coder& operator=(const G7231Coder&) = delete;
  // 0, or the library's (negative) error code; the error when opening failed.
  int OpenResult() const { return openResult_; }
  bool ok() const { return openResult_ == 0; }
  // Encodes 240 samples into `frame` (24 bytes). 0, or a negative error; `stage` tells where a
  // failure happened: 1 handing the samples in, 2 taking the frame out.
  int Encode(const int16_t samples[240], uint8_t frame[24], int* stage);
  // Decodes one frame of `bytes` bytes into 240 samples; same results as Encode.
  int Decode(const uint8_t* frame, int bytes, int16_t samples[240], int* stage);

  static int FrameBytes(uint8_t firstByte) {
    static constexpr int kSizes[4] = {24, 20, 4, 1};
    return kSizes[firstByte & 3];
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
  int openResult_;
};

}  // namespace platform::audio
