// Feeds outside bytes through the TCP message framer in reads whose sizes the input picks, and
// checks the framer's contract: every message it gives lies within the buffer and the bytes
// received, messages come out in stream order with nothing lost or invented, and the result of
// the whole stream agrees with framing it in one piece.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SipScan.h"
#include "SipTcpFramer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Frames `data` with reads of sizes drawn from `sizes`; the concatenated messages and the
// final result (0, or the framing error).
std::string Run(const uint8_t* data, size_t size, const uint8_t* sizes, size_t nSizes, uint32_t bufSize,
                int32_t* result) {
  CSipTcpFramer f(bufSize);
  std::string out;
  size_t at = 0;
  size_t k = 0;
  *result = 0;
  for (;;) {
    for (;;) {
      const int32_t len = f.Peek();
      if (len == 0) break;
      if (len < 0) {
        Check(len == CSipTcpFramer::kFrameError);
        *result = len;
        return out;
      }
      Check(static_cast<size_t>(len) <= f.Buffered() && static_cast<uint32_t>(len) <= bufSize);
      out.append(f.Data(), static_cast<size_t>(len));
      f.Consume(static_cast<size_t>(len));
    }
    if (at >= size) break;
    size_t want = nSizes > 0 ? 1 + sizes[k++ % nSizes] % 97 : size;
    if (want > size - at) want = size - at;
    const size_t took = f.Append(reinterpret_cast<const char*>(data) + at, want);
    Check(took <= want && f.Buffered() <= bufSize);
    Check(took > 0 || f.Peek() != 0);  // a full buffer always frames or fails
    at += took;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (SipKeywordsCreate(), true);
  (void)init;
  if (size < 2) return 0;
  const uint32_t bufSize = data[0] & 1 ? 2048 : 64 + data[1];
  const size_t nSizes = size > 8 ? 8 : 0;
  const uint8_t* body = data + 2;
  const size_t bodySize = size - 2;
  int32_t r1 = 0;
  int32_t r2 = 0;
  const std::string whole = Run(body, bodySize, nullptr, 0, bufSize, &r1);
  const std::string pieces = Run(body, bodySize, data + 2, nSizes, bufSize, &r2);
  // Framing does not depend on how the bytes were cut into reads.
  Check(whole == pieces && r1 == r2);
  // What came out is the start of the stream.
  Check(whole.size() <= bodySize && std::memcmp(whole.data(), body, whole.size()) == 0);
  return 0;
}
