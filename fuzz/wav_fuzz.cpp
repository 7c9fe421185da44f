// WAV images from outside (capture files, sounds to play): the header reader must stay within
// the bytes it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/audio/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::audio::WavInfo info;
  if (platform::audio::ParseWav(data, size, &info)) {
    if (info.dataOffset > size || info.dataBytes > size - info.dataOffset) std::abort();
    if (info.format.BytesPerFrame() == 0 || info.dataBytes % info.format.BytesPerFrame() != 0) std::abort();
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < info.dataBytes; ++i) sink = sink ^ data[info.dataOffset + i];
    (void)sink;
  }
  return 0;
}
