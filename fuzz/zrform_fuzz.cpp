// The call-centre message form's decoder on arbitrary text: never crashes, and what it decodes
// encodes to a text that decodes to the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "untZrForm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TZrForm form;
  form.Decode(std::string(reinterpret_cast<const char*>(data), size));
  const auto pairs = form.Pairs();
  for (const auto& p : pairs) {
    if (p.first.empty()) std::abort();
  }
  TZrForm again;
  again.Decode(form.Encode());
  if (again.Pairs() != pairs) std::abort();
  return 0;
}
