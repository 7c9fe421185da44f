// The simulated call-centre server's own codec against the client's, which were written apart:
// the input as a message text must decode to the same pairs and encode to the same bytes on both
// sides, and as a byte stream fed in reads of sizes the first byte picks it must be cut into the
// same frames.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cc_wire.h"
#include "untZrForm.h"
#include "untZrSocketConst.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  TZrForm client;
  client.Decode(text);
  const ccserver::Message server = ccserver::Message::Decode(text);
  Check(server.Pairs() == client.Pairs());
  Check(server.Encode() == client.Encode());

  const size_t chunk = 1 + data[0] * 5;
  TZrFrameDecoder clientReader;
  ccserver::FrameReader serverReader(1 << 20);
  bool stopped = false;
  for (size_t at = 0; at < text.size() && !stopped; at += chunk) {
    const size_t n = std::min(chunk, text.size() - at);
    clientReader.Append(text.data() + at, n);
    serverReader.Feed(text.data() + at, n);
    for (;;) {
      TSocketMessage m;
      ccserver::WireFrame f;
      const auto c = clientReader.Next(m);
      const auto s = serverReader.Next(f);
      if (s == ccserver::FrameReader::kTooLong) {  // only the server has this limit
        Check(c != TZrFrameDecoder::kBad);
        stopped = true;
        break;
      }
      Check((c == TZrFrameDecoder::kFrame) == (s == ccserver::FrameReader::kFrame));
      Check((c == TZrFrameDecoder::kBad) == (s == ccserver::FrameReader::kBadLength));
      if (c != TZrFrameDecoder::kFrame) {
        stopped = c == TZrFrameDecoder::kBad;
        break;
      }
      Check(m.Id == f.id && m.Kind == f.kind && m.Text == f.body);
      Check(ccserver::EncodeFrame(f.id, f.kind, f.body) == ZrEncodeFrame(m.Id, m.Kind, m.Text));
    }
  }
  return 0;
}
