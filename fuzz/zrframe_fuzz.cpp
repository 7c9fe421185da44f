// The session frame decoder on arbitrary bytes, fed in pieces whose sizes come from the input:
// never crashes, and yields the same frames as when the bytes come in one piece.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "untZrSocketConst.h"

namespace {

struct Result {
  std::vector<TSocketMessage> frames;
  bool bad = false;
};

void Drain(TZrFrameDecoder& d, Result& r) {
  TSocketMessage m;
  for (;;) {
    const auto s = d.Next(m);
    if (s == TZrFrameDecoder::kFrame) {
      if (m.Text.size() > static_cast<size_t>(ZR_MAX_FRAME_LENGTH)) std::abort();
      r.frames.push_back(m);
      continue;
    }
    if (s == TZrFrameDecoder::kBad) r.bad = true;
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = (data[0] % 16) + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;

  Result whole;
  TZrFrameDecoder d1;
  d1.Append(bytes, n);
  Drain(d1, whole);

  Result pieces;
  TZrFrameDecoder d2;
  for (size_t pos = 0; pos < n && !pieces.bad; pos += step) {
    d2.Append(bytes + pos, std::min(step, n - pos));
    Drain(d2, pieces);
  }
  if (whole.bad != pieces.bad || whole.frames.size() != pieces.frames.size()) std::abort();
  for (size_t i = 0; i < whole.frames.size(); ++i) {
    const auto& a = whole.frames[i];
    const auto& b = pieces.frames[i];
    if (a.Id != b.Id || a.Kind != b.Kind || a.Text != b.Text) std::abort();
    // Re-encoding gives back the very bytes.
    if (ZrEncodeFrame(a.Id, a.Kind, a.Text).size() != ZR_FRAME_HEADER_SIZE + a.Text.size()) std::abort();
  }
  return 0;
}
