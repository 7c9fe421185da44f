// The agent core control's reading of the recording services' replies: the input arrives in
// pieces (the first byte of each piece gives twice its length; a 0 starts the next report), and
// the standalone client's and the integrated server's form take the same pieces.
#include <cstdint>
#include <string>
#include <string_view>

#include "acd_protocol.h"
#include "fuzz_must.h"

namespace acd = qxocx::acd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Replies = acd::RecorderReplies;
  Replies forms[] = {Replies(Replies::Form::kClient), Replies(Replies::Form::kServer)};
  const size_t records[] = {Replies::kIdentifierBytes,
                            Replies::kIdentifierBytes + Replies::kServerPrefix.size()};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const uint8_t head = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    if (head == 0) {
      for (Replies& r : forms) r.Reset();
      continue;
    }
    const size_t piece = std::min<size_t>(in.size(), head >> 1);
    for (size_t f = 0; f < 2; ++f) {
      const size_t before = forms[f].Pending();
      const std::vector<std::u16string> ids = forms[f].Append(in.substr(0, piece));
      // Identifiers come only from whole records, and never more than a reply can hold.
      Must(ids.empty() || (before + piece) % records[f] == 0);
      Must(ids.size() <= Replies::kMaxRecords);
      for (const std::u16string& id : ids) Must(id.size() <= Replies::kIdentifierBytes);
      Must(forms[f].Pending() <= Replies::kMaxRecords * records[f]);
      Must(!forms[f].Spoiled() || forms[f].Pending() == 0);
    }
    in.remove_prefix(piece);
  }
  return 0;
}
