// Feeds outside text through the string class and the bounded copy helpers. The first bytes of
// the input choose sizes and positions; the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AAssert.h"
#include "AString.h"
#include "vexaStrcpy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t a = data[0], b = data[1], c = data[2];
  const uint8_t ops = data[3];
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  const char* ctext = text.c_str();  // may hold zeros: the C helpers see the text up to the first

  // The string class against a plain model.
  CAString s;
  std::string model;
  s = text;
  model = text.size() <= CAString::kMaxLength ? text : std::string();
  if (std::string(s.GetBuffer(), s.GetLength()) != model) std::abort();
  s += ctext;
  if (model.size() + std::strlen(ctext) <= CAString::kMaxLength) model += ctext;
  if (std::string(s.GetBuffer(), s.GetLength()) != model) std::abort();
  if (ops & 1) {
    s.TrimRight();
    while (!model.empty() && model.back() == ' ') model.pop_back();
  }
  if (ops & 2) {
    s.Delete(a, b);
    if (a < model.size()) model.erase(a, b);
  }
  if (ops & 4) {
    s.Truncate(c * 4);
    if (c * 4 < model.size()) model.resize(c * 4);
  }
  if (std::string(s.GetBuffer(), s.GetLength()) != model) std::abort();
  CAString sub;
  s.SubStr(a, b, sub);
  s += sub;
  s.Assign(ctext, static_cast<int32_t>(std::strlen(ctext)));
  (void)(s == ctext);
  (void)s[a];

  // Bounded copies into fixed buffers: never past the buffer.
  char small[64];
  astrcpy(small, ctext, static_cast<int32_t>(a % 64), "fuzz", 1);
  astrncpy(small, ctext, static_cast<int32_t>(b % 64) + 1, "fuzz", 2);
  astrncpy0(small, ctext, static_cast<int32_t>(c % 64));
  std::memset(small, 0, sizeof(small));
  astrcpy(small, ctext, static_cast<int32_t>(c % 32), "fuzz", 3);
  astrcat(small, ctext, static_cast<int32_t>(b % 64) + 1);
  char out[128];
  _ansprintf(out, static_cast<int32_t>(a % 128) + 1, "%s|%s", ctext, small);
  std::string formatted;
  StrFormat(formatted, "%s", ctext);
  return 0;
}
