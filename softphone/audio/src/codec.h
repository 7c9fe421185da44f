// The voice codecs of a call: an encoder reads a block of samples from the sound card, has the
// echo suppressed and encodes it into an RTP payload; a decoder decodes a payload, stores the
// samples as echo reference and plays them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/voice_coders.h"
#include "platform/win/mutex.h"
#include "platform/win/types.h"

class CAudioChannel;

// What a codec calls back on the RTP channel that owns it.
class CCodecOwner {
 public:
  virtual ~CCodecOwner() = default;
  virtual int32_t PutEchoReference(int16_t* samples, int32_t count) = 0;
  virtual int32_t SuppressEcho(int16_t* samples, int32_t count) = 0;
};

struct CodecDescriptor {
  const char* name;
  int32_t bytesPerFrame;
  int32_t samplesPerFrame;
  int32_t framesPerBlock;   // frames per encoded block
  int32_t framesPerDecode;  // frames per decode call at most
};
extern const CodecDescriptor kCodecG7231;  // "G.723.1"
extern const CodecDescriptor kCodecG711u;  // "G.711u"
extern const CodecDescriptor kCodecG711a;  // "G.711a"
extern const CodecDescriptor kCodecG729A;  // "G.729A"

class CCodec {
 public:
  static constexpr int32_t kEncoder = 0;
  static constexpr int32_t kDecoder = 1;

  CCodec(const CodecDescriptor& descriptor, int32_t direction);
  virtual ~CCodec();
  CCodec(const CCodec&) = delete;
  CCodec& operator=(const CCodec&) = delete;

  virtual int32_t OpenCodec() = 0;
  virtual int32_t FrameBytes() { return bytesPerFrame_; }
  // Encodes the PCM buffer into `destination`; `produced` holds the expected size on entry.
  virtual HRESULT EncodeFrames(uint8_t* destination, int32_t* produced) = 0;
  // Decodes what it can of `bytes` bytes into the PCM buffer; `used` the bytes taken.
  virtual HRESULT DecodeFrames(const uint8_t* source, int32_t bytes, int32_t* used) = 0;

  void SetAudioChannel(CAudioChannel* channel) { audio_ = channel; }
  void SetOwner(CCodecOwner* owner) { owner_ = owner; }
  int32_t SamplesPerFrame() const { return samplesPerFrame_; }
  int32_t FramesPerBlock() const { return framesPerBlock_; }

  // One block from the sound card into `destination`; `produced` the payload bytes (0 when the
  // echo suppression refused the samples). S_OK, or E_FAIL when the sound card failed.
  HRESULT Encode(uint8_t* destination, int32_t* produced);
  // Decodes from `source` and plays; `used` the bytes taken. 0, or -1 when playing failed.
  int32_t Decode(const uint8_t* source, int32_t bytes, int32_t* used);

 protected:
  // Bytes of PCM that `used` payload bytes gave.
  virtual int32_t DecodedBytes(int32_t used) const { return samplesPerFrame_ * 2 * used / bytesPerFrame_; }

  int32_t bytesPerFrame_;
  int32_t samplesPerFrame_;
  int32_t direction_;
  std::vector<int16_t> pcm_;
  CAudioChannel* audio_ = nullptr;
  platform::win::Mutex lock_;
  CCodecOwner* owner_ = nullptr;
  int32_t framesPerDecode_;
  int32_t framesPerBlock_;
};

// G.711 mu-law: 240 samples per block, up to 1920 bytes per decode call.
class CCodecG711 : public CCodec {
 public:
  explicit CCodecG711(int32_t direction);
  int32_t OpenCodec() override { return 0; }
  HRESULT EncodeFrames(uint8_t* destination, int32_t* produced) override;
  HRESULT DecodeFrames(const uint8_t* source, int32_t bytes, int32_t* used) override;

 protected:
  using LawEncoder = void (*)(const int16_t* samples, size_t count, uint8_t* codes);
  using LawDecoder = void (*)(const uint8_t* codes, size_t count, int16_t* samples);
  CCodecG711(const CodecDescriptor& descriptor, int32_t direction, LawEncoder encode, LawDecoder decode);

 private:
  LawEncoder encode_;
  LawDecoder decode_;
};

// G.711 A-law: as the mu-law codec.
class CCodecG711A final : public CCodecG711 {
 public:
  explicit CCodecG711A(int32_t direction);
};

// G.723.1: one frame of 240 samples per block and per decode call, whatever the frame type.
class CCodecG723 final : public CCodec {
 public:
  explicit CCodecG723(int32_t direction);
  ~CCodecG723() override;
  // 0, or the coder's error (the codec then fails every call).
  int32_t OpenCodec() override;
  HRESULT EncodeFrames(uint8_t* destination, int32_t* produced) override;
  HRESULT DecodeFrames(const uint8_t* source, int32_t bytes, int32_t* used) override;

  // Frame size by the two low bits of the first byte: 24, 20, 4 or 1.
  static int32_t FrameSize(uint8_t firstByte) { return platform::audio::G7231Coder::FrameBytes(firstByte); }

 protected:
  int32_t DecodedBytes(int32_t) const override { return samplesPerFrame_ * 2; }

 private:
  std::unique_ptr<platform::audio::G7231Coder> stream_;
};

// G.729 Annex A: one 10-byte frame of 80 samples per block and per decode call.
class CCodecG729 final : public CCodec {
 public:
  explicit CCodecG729(int32_t direction);
  ~CCodecG729() override;
  int32_t OpenCodec() override;
  HRESULT EncodeFrames(uint8_t* destination, int32_t* produced) override;
  HRESULT DecodeFrames(const uint8_t* source, int32_t bytes, int32_t* used) override;

 private:
  std::unique_ptr<platform::audio::G729Encoder> encoder_;
  std::unique_ptr<platform::audio::G729Decoder> decoder_;
};
