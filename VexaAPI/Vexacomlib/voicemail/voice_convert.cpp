/*
 * Turns chunks of voice-mail audio into the bytes of a WAVE file or into 16-bit samples for
 * playing. The caller fills a ConversionBlock for each chunk. The first chunk of a file gets a
 * header whose lengths are still zero, and later chunks follow it. The finish phase takes the
 * file's length and writes the final header over its start. SaveRoomBytes sizes a save from the
 * listed Size and Duration.
 */
#include "voicemail/voice_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/g711.h"
#include "platform/win/clock.h"

namespace vexacom {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Room for `bytes` more bytes at `offset` of the block's output.
bool Fits(const ConversionBlock& b, int64_t offset, int64_t bytes) {
  return offset >= 0 && bytes >= 0 && offset + bytes <= b.outputCapacity;
}

// Phase 4: the file's position is its length; the header with the final lengths goes to its start.
int FinishFile(FILE* file, bool muLaw) {
  const long position = std::ftell(file);
  // A failed ftell (-1) or an empty file leaves the file untouched and returns 0.
  if (position <= 0) return 0;
  uint8_t header[kMuLawHeaderBytes];
  const uint32_t length = static_cast<uint32_t>(std::min<long>(position, UINT32_MAX));
  size_t size = kPcmHeaderBytes;
  if (muLaw) {
    MuLawWaveHeader(length, header);
    size = kMuLawHeaderBytes;
  } else {
    PcmWaveHeader(length, header);
  }
  std::rewind(file);
  std::fwrite(header, 1, size, file);
  std::fflush(file);
  return 1;
}

constexpr int32_t kDequantiser[8] = {989, 2957, 5008, 7181, 9608, 12331, 15826, 20738};
constexpr int32_t kStepMultiplier[8] = {1008, 1030, 1062, 1096, 1169, 1314, 1623, 4589};
constexpr int32_t kStepScale[9] = {124, 121, 129, 116, 114, 111, 109, 106, 104};
constexpr int32_t kPole1 = 1305;
constexpr int32_t kPole2 = -670;
constexpr int32_t kZero[6] = {423, 108, 313, 400, 53, -129};
constexpr int32_t kMinStep = 67;
constexpr int32_t kMaxStep = 32736;

void StoreSample(uint8_t* p, int16_t v) { Put16(p, static_cast<uint16_t>(v)); }

}  // namespace

uint64_t SaveRoomBytes(float size, int32_t seconds) {
  // A float holds the count to about one part in ten million: it is rounded up.
  const double counted =
      std::isfinite(size) && size > 0 ? std::ceil(static_cast<double>(size) * 1e6 * (1 + 1e-6)) : 0;
  // Listed at rate 32, the counted bytes over four bytes of 4096 a second are the Duration,
  // rounded to the second.
  const double secondsAt32 = counted / (kMostWaveBytesPerByte * 4096.0);
  // Example: Size 0.16384 with Duration 10 counts about 163841 bytes, or about 10.0001 seconds at
  // rate 32, so rate 32 is taken. The listed bytes become about 40961 and the room about 163844
  // plus 58. With Duration 5 (rate 64, Size 0.04096) the count gives about 2.5 seconds, more than
  // half a second from 5, so the counted bytes are used as they stand.
  const bool rate32 = seconds >= 2 && std::fabs(secondsAt32 - seconds) <= 0.5 + seconds * 2e-6;
  const double listed = rate32 ? std::ceil(counted / kMostWaveBytesPerByte) : counted;
  return static_cast<uint64_t>(std::min(listed * kMostWaveBytesPerByte, 0x1p62)) + kMuLawHeaderBytes;
}

int16_t AdpcmDecoder::Decode(uint8_t code) {
  // After the shift, diff_[1] to diff_[6] hold the six last differences that the zero predictor
  // weighs.
  for (int i = 6; i > 0; --i) diff_[i] = diff_[i - 1];
  int64_t zero = 0;
  for (int i = 0; i < 6; ++i) zero += kZero[i] * diff_[i + 1];
  const int64_t prediction = (zero + kPole1 * sample_[0] + kPole2 * sample_[1]) >> 10;
  const int m = code & 7;
  const int64_t sign = (code & 8) ? -1 : 1;
  const int64_t d = (kDequantiser[m] * sign * step_) >> 16;
  int f = 0;
  // f counts the bits of step_ above bit 6, up to 8. The initial step of 67 gives f = 0, and a
  // step of 1000 (1000 >> 7 = 7) gives 3.
  for (int64_t high = step_ >> 7; high != 0 && f < 8; high >>= 1) ++f;
  step_ = (((kStepMultiplier[m] * kStepScale[f]) >> 4) * step_) >> 13;
  step_ = std::clamp<int64_t>(step_, kMinStep, kMaxStep);
  const int64_t s = d + prediction;
  diff_[0] = d;
  sample_[1] = sample_[0];
  sample_[0] = s;
  // Saturated: a wrapped sample would turn a loud peak into a click of the opposite sign.
  return static_cast<int16_t>(std::clamp<int64_t>(s * 4, -32767, 32767));
}

void MuLawWaveHeader(uint32_t fileLength, uint8_t out[kMuLawHeaderBytes]) {
  const uint32_t length = std::max<uint32_t>(fileLength, kMuLawHeaderBytes);
  std::memcpy(out, "RIFF", 4);
  // With fileLength 0 the max raises the length to 58, so the RIFF size is 50 and the fact and
  // data lengths are 0, with no unsigned wrap.
  Put32(out + 4, length - 8);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  Put32(out + 16, 18);
  // WAVE format tag 7 is mu-law: one channel at 8000 samples a second, one byte each, with an
  // empty extension.
  Put16(out + 20, 7);
  Put16(out + 22, 1);
  Put32(out + 24, 8000);
  Put32(out + 28, 8000);
  Put16(out + 32, 1);
  Put16(out + 34, 8);
  Put16(out + 36, 0);
  std::memcpy(out + 38, "fact", 4);
  Put32(out + 42, 4);
  Put32(out + 46, length - kMuLawHeaderBytes);
  std::memcpy(out + 50, "data", 4);
  Put32(out + 54, length - kMuLawHeaderBytes);
}

void PcmWaveHeader(uint32_t fileLength, uint8_t out[kPcmHeaderBytes]) {
  const uint32_t length = std::max<uint32_t>(fileLength, kPcmHeaderBytes);
  std::memcpy(out, "RIFF", 4);
  Put32(out + 4, length - 8);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  Put32(out + 16, 16);
  Put16(out + 20, 1);
  Put16(out + 22, 1);
  Put32(out + 24, 8000);
  Put32(out + 28, 16000);
  Put16(out + 32, 2);
  Put16(out + 34, 16);
  std::memcpy(out + 36, "data", 4);
  Put32(out + 40, length - kPcmHeaderBytes);
}

int ConvertMuLawChunk(ConversionBlock* b) {
  if (b == nullptr || b->phase < kConvertFirst || b->phase > kConvertFinish) return 0;
  // The incoming outputLength is ignored: mu-law output always starts at offset 0 of the buffer.
  b->outputLength = 0;
  if (b->phase == kConvertFinish) {
    if (b->file != nullptr) FinishFile(b->file, true);
    return 1;
  }
  if (b->input == nullptr || b->output == nullptr || b->inputLength < 0) return 0;
  const int32_t n = b->inputLength;
  if (b->file != nullptr) {
    // Phases 1 and 2 each put a fresh header in front, and phase 3 copies the bytes alone.
    const bool header = b->phase != kConvertContinue;
    const int32_t start = header ? kMuLawHeaderBytes : 0;
    if (!Fits(*b, 0, int64_t{start} + n)) return 0;
    if (header) MuLawWaveHeader(0, b->output);
    std::memcpy(b->output + start, b->input, static_cast<size_t>(n));
    b->outputLength = start + n;
    return 1;
  }
  if (!Fits(*b, 0, int64_t{2} * n)) return 0;
  for (int32_t i = 0; i < n; ++i) {
    // The 14-bit value of the code, unscaled.
    StoreSample(b->output + 2 * i, static_cast<int16_t>(platform::audio::MuLawDecode(b->input[i]) >> 2));
  }
  b->outputLength = 2 * n;
  return 1;
}

int ConvertAdpcmChunk(ConversionBlock* b) {
  if (b == nullptr || b->phase < kConvertFirst || b->phase > kConvertFinish) return 0;
  // With no file, or with an empty one, phase 4 goes on to decode its input like any other phase.
  if (b->phase == kConvertFinish && b->file != nullptr && std::ftell(b->file) > 0) return FinishFile(b->file, false);
  if (b->input == nullptr || b->output == nullptr || b->inputLength < 0) return 0;
  const int32_t n = b->inputLength;
  const bool header = b->phase == kConvertFirst && b->file != nullptr;
  // Without a header, the chunk is written at the caller's outputLength. Example: 250 bytes in
  // phase 1 with a file need 44 + 1000 bytes and end at 1044.
  const int64_t start = header ? kPcmHeaderBytes : b->outputLength;
  if (!Fits(*b, start, int64_t{4} * n)) return 0;
  if (header) PcmWaveHeader(0, b->output);
  // A fresh decoder for each chunk means the predictor history never carries over from the chunk
  // before.
  AdpcmDecoder state;
  uint8_t* out = b->output + start;
  auto& clock = platform::win::CurrentClock();
  for (int32_t i = 0; i < n; ++i) {
    StoreSample(out + 4 * i, state.Decode(b->input[i] & 0x0F));
    StoreSample(out + 4 * i + 2, state.Decode(b->input[i] >> 4));
    // The decoder yields the processor for a while after every 1000 bytes.
    if ((i + 1) % 1000 == 0) clock.SleepMs(10);
  }
  b->outputLength = static_cast<int32_t>(start + int64_t{4} * n);
  return 1;
}

}  // namespace vexacom
