// The library's headers declare C functions without C linkage.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "platform/audio/voice_coders.h"

namespace platform::audio {

// A null context is not reported here. Encode then returns 0 and Decode returns false.
G729Encoder::G729Encoder() : ctx_(initBcg729EncoderChannel(0)) {}
G729Encoder::~G729Encoder() {
  if (ctx_ != nullptr) closeBcg729EncoderChannel(static_cast<bcg729EncoderChannelContextStruct*>(ctx_));
}

// Returns the byte count that the library wrote into frame, or 0 when there is no context.
int G729Encoder::Encode(const int16_t samples[80], uint8_t frame[10]) {
  if (ctx_ == nullptr) return 0;
  uint8_t length = 0;
  bcg729Encoder(static_cast<bcg729EncoderChannelContextStruct*>(ctx_), samples, frame, &length);
  return length;
}

G729Decoder::G729Decoder() : ctx_(initBcg729DecoderChannel()) {}
G729Decoder::~G729Decoder() {
  if (ctx_ != nullptr) closeBcg729DecoderChannel(static_cast<bcg729DecoderChannelContextStruct*>(ctx_));
}

bool G729Decoder::Decode(const uint8_t frame[10], int16_t samples[80]) {
  if (ctx_ == nullptr) return false;
  // Each call passes exactly 10 bytes with all three library flags at 0. Once a context exists the
  // result is always true, because the call gives back nothing to check.
  bcg729Decoder(static_cast<bcg729DecoderChannelContextStruct*>(ctx_), frame, 10, 0, 0, 0, samples);
  return true;
}

}  // namespace platform::audio
