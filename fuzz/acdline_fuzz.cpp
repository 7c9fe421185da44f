// The agent core control's reading of the ACD server's bytes: the input arrives in pieces (the
// first byte of each piece gives its length; a 0 makes a long run of the byte after it; a 255 is a
// new connection, which drops the unfinished line), is cut into lines, decoded, split into code
// and payload, and every field reader of the server's lines runs on the payload.
#include <cstdint>
#include <string>
#include <string_view>

#include "acd_protocol.h"
#include "fuzz_must.h"

namespace acd = qxocx::acd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small queue bound, so that the input can reach it.
  acd::LineReader reader(4096);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    if (static_cast<uint8_t>(in[0]) == 255) {
      reader.DropPartial();
      in.remove_prefix(1);
      // Only whole lines are left, within the queue's bound.
      Must(reader.Pending() <= 4096);
    } else if (in[0] == 0 && in.size() >= 2) {
      // A run of 33,000 copies of the next byte: over-long lines within a short input.
      reader.Append(std::string(33000, in[1]));
      in.remove_prefix(2);
    } else {
      const size_t piece = std::min<size_t>(in.size() - 1, static_cast<uint8_t>(in[0]));
      reader.Append(in.substr(1, piece));
      in.remove_prefix(1 + piece);
    }
    Must(reader.Pending() <= 4096 + acd::LineReader::kMaxLineBytes);
    while (std::optional<std::u16string> line = reader.Take()) {
      Must(line->size() <= acd::kMaxServerLine);
      Must(line->size() >= 2 && line->ends_with(acd::kCrLf));
      const acd::ServerLine s = acd::SplitServerLine(*line);
      Must(s.code.size() <= 4);
      Must(s.code.size() + s.payload.size() + 2 == line->size());
      (void)acd::LeadingNumber(s.payload);
      (void)acd::IsNumber(s.payload);
      (void)acd::AnswerResult(s.payload);
      (void)acd::TransferResult(s.payload);
      const int16_t hangUp = acd::HangUpResult(s.payload);
      Must(hangUp >= -1 && hangUp <= 9);
      (void)acd::ParseAgentStatus(s.payload);
      if (auto node = acd::ParseIvrNode(s.payload))
        Must(node->file.size() + node->caption.size() < s.payload.size());
      (void)acd::ParseConfResult(s.payload);
      (void)acd::ParseConfLineState(s.payload);
    }
  }
  return 0;
}
