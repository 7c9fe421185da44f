// RTP payloads from the network through the three decoders, as the receive thread hands them
// over: decode calls until the payload is used up or a call takes nothing. The first byte picks
// the codec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CCodecG711 g711(CCodec::kDecoder);
  static CCodecG723 g723(CCodec::kDecoder);
  static CCodecG729 g729(CCodec::kDecoder);
  static const bool opened = [] {
    g711.OpenCodec();
    g723.OpenCodec();
    g729.OpenCodec();
    return true;
  }();
  (void)opened;
  if (size < 1) return 0;
  CCodec* codecs[] = {&g711, &g723, &g729};
  CCodec* codec = codecs[data[0] % 3];
  const uint8_t* payload = data + 1;
  int32_t left = static_cast<int32_t>(size - 1);
  // Without a sound card each call ends at the write; what it consumed still counts.
  for (int calls = 0; left > 0 && calls < 4096; ++calls) {
    int32_t used = 0;
    codec->Decode(payload, left, &used);
    if (used <= 0) break;
    if (used > left) std::abort();
    payload += used;
    left -= used;
  }
  return 0;
}
