// Converters of voice-mail audio chunks: 8-bit mu-law and 4-bit ADPCM (8 kHz) into the bytes of
// a WAVE file or into 16-bit PCM for playing.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vexacom {

// Phases of a conversion.
constexpr int32_t kConvertFirst = 1;     // first chunk of a message
constexpr int32_t kConvertRestart = 2;   // first chunk after a restart
constexpr int32_t kConvertContinue = 3;  // any further chunk
constexpr int32_t kConvertFinish = 4;    // finish the file

constexpr int32_t kMuLawHeaderBytes = 58;
constexpr int32_t kPcmHeaderBytes = 44;
// The most bytes a byte of audio becomes in a WAVE file: 4-bit ADPCM, two 16-bit samples.
constexpr int32_t kMostWaveBytesPerByte = 4;

// The most a save of a message may write, as its VMInfo shows the message: four bytes for each
// byte of audio it is listed with and the larger header, whatever rate the list gave (a list line
// can lose its rate, and the audio's own rate is known only as it arrives). `size` is the
// message's Size, in millions of bytes: four times the listed bytes when the list gave rate 32
// (ADPCM), else those bytes themselves; `seconds` its Duration, which tells the two apart (the
// listed bytes over 4096 a second at rate 32, over 8192 at rate 64, 0 without a rate). Where both
// readings fit (under two seconds) the larger room is taken. The manager bounds a save by it and
// the toolbar sets as much room aside for it.
uint64_t SaveRoomBytes(float size, int32_t seconds);

// One call of a converter, filled by the caller.
struct ConversionBlock {
  const uint8_t* input = nullptr;
  int32_t inputLength = 0;
  uint8_t* output = nullptr;
  int32_t outputLength = 0;    // in: the offset at which output starts; out: the end of the output
  int32_t outputCapacity = 0;  // bytes the output buffer holds
  FILE* file = nullptr;        // the WAVE file being written, or null when playing
  int32_t phase = 0;
};

// The 4-bit ADPCM decoder: one code (a nibble) in, one 16-bit sample out. A new decoder starts
// from the initial state.
class AdpcmDecoder {
 public:
  int16_t Decode(uint8_t code);

 private:
  int64_t step_ = 67;
  int64_t diff_[7] = {};    // the current difference and the six before it
  int64_t sample_[2] = {};  // the previous reconstructed sample and the one before
};

// Both return 1 when they did their work and 0 when they refused: a null block, missing buffers,
// a phase outside 1 to 4, or output that would not fit in the capacity.
//
// Mu-law: to a file the bytes pass unchanged behind a 58-byte header (phases 1 and 2); for playing
// each byte becomes its 14-bit linear value as a 16-bit sample. Phase 4 rewrites the file's header
// with the final lengths.
int ConvertMuLawChunk(ConversionBlock* block);
// ADPCM: n bytes become 2n samples (4n bytes), behind a 44-byte PCM header in phase 1 with a file.
// Each chunk is decoded from the initial decoder state, low nibble first; after every 1000 bytes
// the decoder sleeps 10 ms on the project clock. Phase 4 with a file rewrites its header.
int ConvertAdpcmChunk(ConversionBlock* block);

// The 58-byte mu-law header and the 44-byte PCM header for a file of `fileLength` bytes (0: the
// unfinished header).
void MuLawWaveHeader(uint32_t fileLength, uint8_t out[kMuLawHeaderBytes]);
void PcmWaveHeader(uint32_t fileLength, uint8_t out[kPcmHeaderBytes]);

}  // namespace vexacom
