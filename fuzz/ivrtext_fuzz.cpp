// The web agent toolbar's IVR-data listener: the input arrives in pieces (the first byte of each
// piece gives its length; a 0 takes what was kept, as the page does), turned into text by the ANSI
// code page with characters cut between pieces, under a small cap so that the input reaches it.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_must.h"
#include "ivr_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 64;
  qxweb::IvrText text(kCap);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t piece = std::min<size_t>(in.size() - 1, static_cast<uint8_t>(in[0]));
    if (piece == 0) {
      const size_t count = text.Count();
      const std::u16string taken = text.Take();
      Must(taken.size() <= count);
      Must(text.Count() == 0 && text.Text().empty());
      if (in.size() >= 2 && in[1] == 0) text.NewConnection();
    } else {
      const size_t before = text.Count();
      const size_t dropped = text.Append(in.substr(1, piece));
      Must(dropped <= piece + 1);
      Must(text.Count() >= before && text.Count() <= kCap);
      Must(text.Text().size() <= text.Count());
    }
    in.remove_prefix(1 + piece);
  }
  return 0;
}
