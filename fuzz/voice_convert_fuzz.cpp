// Voice-mail audio chunks from the server through both converters: whatever the chunk, phase and
// output capacity, the output stays within the buffer and its reported length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "voicemail/voice_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool adpcm = data[0] & 1;
  const bool toFile = data[0] & 2;
  const int32_t phase = data[1] % 6;
  const int32_t capacity = (data[2] | (data[3] << 8)) % 20000;
  const int32_t offset = adpcm ? (data[0] >> 2) * 16 : 0;
  std::vector<uint8_t> output(static_cast<size_t>(capacity));  // exactly the capacity
  FILE* file = toFile ? std::tmpfile() : nullptr;
  vexacom::ConversionBlock b;
  b.input = data + 4;
  b.inputLength = static_cast<int32_t>(size - 4);
  b.output = output.data();
  b.outputLength = offset;
  b.outputCapacity = capacity;
  b.file = file;
  b.phase = phase;
  const int ok = adpcm ? vexacom::ConvertAdpcmChunk(&b) : vexacom::ConvertMuLawChunk(&b);
  if (ok && (b.outputLength < 0 || b.outputLength > capacity)) std::abort();
  if (file) std::fclose(file);
  return 0;
}
