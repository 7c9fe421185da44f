/*
 * Implements the call's codecs around one PCM buffer each. Encode reads a block from the sound
 * card into the buffer, lets the owner suppress echo, and has the subclass's EncodeFrames turn it
 * into payload. Decode clamps the payload and has DecodeFrames fill the buffer, or zeroes the
 * buffer on failure or an empty payload. It then hands the samples to the owner as echo reference
 * and writes them to the sound card. Both run under the codec's mutex, and the subclasses differ
 * in frame sizes and in the coder they wrap.
 */
#include "codec.h"

#include <algorithm>
#include <cstring>

#include "audio_channel.h"
#include "audio_log.h"
#include "platform/audio/g711.h"

// The fields are name, payload bytes per frame, samples per frame, frames per block and frames per
// decode call. G.711 treats 8 samples as a frame, so a block is 30 frames: 240 samples, 30 ms at 8
// kHz.
const CodecDescriptor kCodecG7231 = {"G.723.1", 24, 240, 1, 1};
const CodecDescriptor kCodecG711u = {"G.711u", 8, 8, 30, 240};
const CodecDescriptor kCodecG711a = {"G.711a", 8, 8, 30, 240};
const CodecDescriptor kCodecG729A = {"G.729A", 10, 80, 1, 1};

namespace {

// Holds the mutex for the enclosing scope, so every return path of Encode and Decode releases it.
class CodecLock {
 public:
  explicit CodecLock(platform::win::Mutex& mutex) : mutex_(mutex) { mutex_.Lock(INFINITE); }
  ~CodecLock() { mutex_.Unlock(); }

 private:
  platform::win::Mutex& mutex_;
};

}  // namespace

CCodec::CCodec(const CodecDescriptor& descriptor, int32_t direction)
    : bytesPerFrame_(descriptor.bytesPerFrame),
      samplesPerFrame_(descriptor.samplesPerFrame != 0 ? descriptor.samplesPerFrame : 8),
      direction_(direction),
      framesPerDecode_(descriptor.framesPerDecode),
      framesPerBlock_(descriptor.framesPerBlock) {
  // An encoder's buffer holds one block and a decoder's holds one decode call. For example, a
  // G.711 decoder holds 8 x 240 = 1920 samples and an encoder 8 x 30 = 240; G.723.1 holds 240 and
  // G.729A holds 80 in either direction.
  pcm_.assign(static_cast<size_t>(samplesPerFrame_) *
                  (direction_ == kDecoder ? framesPerDecode_ : framesPerBlock_),
              0);
}

CCodec::~CCodec() = default;

HRESULT CCodec::Encode(uint8_t* destination, int32_t* produced) {
  if (direction_ == kDecoder) {
    AudioLog("Codec\tAttempt to decode from encoder");
    return -1;
  }
  CodecLock lock(lock_);
  const int32_t samples = samplesPerFrame_ * framesPerBlock_;
  if (audio_ == nullptr) {
    AudioLog("Codec\tNo audio channel for read\n");
    return E_FAIL;
  }
  // Read counts bytes at two per sample, so G.711 and G.723.1 ask for 480 bytes, one full slot.
  if (audio_->Read(pcm_.data(), samples * 2) != 0) {
    AudioLog("Codec\tAudio read failed:\n");
    return E_FAIL;
  }
  // A nonzero answer means the samples are not sent, which is reported as success with an empty
  // payload.
  if (owner_ != nullptr && owner_->SuppressEcho(pcm_.data(), samples) != 0) {
    *produced = 0;
    return S_OK;
  }
  *produced = bytesPerFrame_ * framesPerBlock_;
  return EncodeFrames(destination, produced);
}

int32_t CCodec::Decode(const uint8_t* source, int32_t bytes, int32_t* used) {
  CodecLock lock(lock_);
  if (direction_ != kDecoder) {
    AudioLog("Codec: Attempt to encode from decoder");
    return -1;
  }
  // The default is one frame of silence in bytes: 16 for G.711, 480 for G.723.1 and 160 for
  // G.729A.
  int32_t length = samplesPerFrame_ * 2;
  *used = 0;
  if (source == nullptr) bytes = 0;
  if (bytes > 0) {
    // The payload is cut to one decode call: at most 1920 bytes for G.711, 24 for G.723.1 and 10
    // for G.729A.
    bytes = std::min(bytes, bytesPerFrame_ * framesPerDecode_);
    if (SUCCEEDED(DecodeFrames(source, bytes, used))) {
      length = DecodedBytes(*used);
    } else {
      *used = bytes;
      bytes = 0;
    }
  }
  if (bytes <= 0) std::memset(pcm_.data(), 0, static_cast<size_t>(length));
  // The reference is stored before playing, whether it is decoded audio or silence.
  if (owner_ != nullptr) owner_->PutEchoReference(pcm_.data(), length / 2);
  if (audio_ == nullptr) {
    AudioLog("Codec: No audio channel for write");
    return -1;
  }
  if (audio_->Write(pcm_.data(), length) != 0) {
    AudioLog("Codec Write failed: \n");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

CCodecG711::CCodecG711(int32_t direction)
    : CCodecG711(kCodecG711u, direction, platform::audio::MuLawEncode, platform::audio::MuLawDecode) {}

CCodecG711::CCodecG711(const CodecDescriptor& descriptor, int32_t direction, LawEncoder encode,
                       LawDecoder decode)
    : CCodec(descriptor, direction), encode_(encode), decode_(decode) {}

HRESULT CCodecG711::EncodeFrames(uint8_t* destination, int32_t* produced) {
  const size_t samples = static_cast<size_t>(samplesPerFrame_) * framesPerBlock_;
  // Each sample becomes one code byte, so 240 samples fill the 240-byte payload that Encode
  // preset.
  encode_(pcm_.data(), std::min(samples, pcm_.size()), destination);
  return S_OK;
}

HRESULT CCodecG711::DecodeFrames(const uint8_t* source, int32_t bytes, int32_t* used) {
  // Each code byte gives one sample; a negative count decodes nothing, and at most 1920 samples
  // are decoded.
  const size_t n = std::min(static_cast<size_t>(std::max(bytes, 0)), pcm_.size());
  decode_(source, n, pcm_.data());
  *used = static_cast<int32_t>(n);
  return S_OK;
}

CCodecG711A::CCodecG711A(int32_t direction)
    : CCodecG711(kCodecG711a, direction, platform::audio::ALawEncode, platform::audio::ALawDecode) {}

// ---------------------------------------------------------------------------------------------

CCodecG723::CCodecG723(int32_t direction) : CCodec(kCodecG7231, direction) {}
CCodecG723::~CCodecG723() = default;

int32_t CCodecG723::OpenCodec() {
  auto stream = std::make_unique<platform::audio::G7231Coder>(direction_ == kEncoder);
  if (!stream->ok()) {
    AudioLog("Codec\tCould not open Windows ACM stream: error=%d.\n", stream->OpenResult());
    // On failure stream_ stays empty, so every later EncodeFrames and DecodeFrames returns E_FAIL.
    return stream->OpenResult();
  }
  stream_ = std::move(stream);
  return 0;
}

HRESULT CCodecG723::EncodeFrames(uint8_t* destination, int32_t* produced) {
  // The payload is zeroed and preset to a full 24-byte frame before the stream is checked.
  std::memset(destination, 0, 24);
  *produced = 24;
  if (!stream_ || pcm_.size() < 240) return E_FAIL;
  int stage = 0;
  const int r = stream_->Encode(pcm_.data(), destination, &stage);
  if (r != 0) {
    AudioLog(stage == 1 ? "Codec Error in encode acmStreamPrepareHeader: error=%d.\n"
                        : "Codec Error in encode acmStreamConvert: error=%d.\n",
             r);
    return E_FAIL;
  }
  *produced = FrameSize(destination[0]);
  return S_OK;
}

HRESULT CCodecG723::DecodeFrames(const uint8_t* source, int32_t bytes, int32_t* used) {
  if (!stream_ || bytes <= 0 || pcm_.size() < 240) return E_FAIL;
  // A first byte announcing 24 bytes when only 20 arrived passes 20 to the coder.
  const int32_t size = std::min(FrameSize(source[0]), bytes);
  int stage = 0;
  const int r = stream_->Decode(source, size, pcm_.data(), &stage);
  if (r != 0) {
    AudioLog(stage == 1 ? "Codec Error in decode acmStreamPrepareHeader: error=%d.\n"
                        : "Codec Error in decode acmStreamConvert: error=%d.\n",
             r);
    return E_FAIL;
  }
  *used = size;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------

CCodecG729::CCodecG729(int32_t direction) : CCodec(kCodecG729A, direction) {}
CCodecG729::~CCodecG729() = default;

int32_t CCodecG729::OpenCodec() {
  if (direction_ == kDecoder) {
    decoder_ = std::make_unique<platform::audio::G729Decoder>();
  } else {
    encoder_ = std::make_unique<platform::audio::G729Encoder>();
  }
  return 0;
}

HRESULT CCodecG729::EncodeFrames(uint8_t* destination, int32_t* produced) {
  // A coder that could not be made produces nothing, as a coder failure does.
  *produced = encoder_ ? encoder_->Encode(pcm_.data(), destination) : 0;
  return S_OK;
}

HRESULT CCodecG729::DecodeFrames(const uint8_t* source, int32_t bytes, int32_t* used) {
  // Without a coder the payload is consumed and silence is played.
  *used = 0;
  if (!decoder_ || !decoder_->ok()) return E_FAIL;
  // Only whole 10-byte frames are decoded, and only as many as fit in the 80-sample buffer. For
  // example, 25 bytes decode one frame and report 10 used, which Decode turns into 160 bytes of
  // PCM.
  const size_t frames = std::min(static_cast<size_t>(bytes / bytesPerFrame_), pcm_.size() / samplesPerFrame_);
  for (size_t k = 0; k < frames; ++k) {
    decoder_->Decode(source + k * bytesPerFrame_, pcm_.data() + k * samplesPerFrame_);
    *used += bytesPerFrame_;
  }
  return S_OK;
}
