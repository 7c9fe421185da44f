// The listener's text.
#include "ivr_text.h"

#include <algorithm>
#include <cstdint>

#include "platform/win/codepage.h"

namespace qxweb {

namespace {

bool DoubleByteCodePage() {
  const uint32_t cp = platform::win::AnsiCodePage();
  return cp == 936 || cp == 949 || cp == 950 || cp == 932;
}

// The bytes of `text` up to the last whole character, at most `limit` of them: in a double-byte
// code page a byte from 0x81 on starts a two-byte character.
size_t WholePrefix(std::string_view text, size_t limit) {
  limit = std::min(limit, text.size());
  if (!DoubleByteCodePage()) return limit;
  size_t i = 0;
  while (i < limit) {
    const size_t width = static_cast<uint8_t>(text[i]) >= 0x81 ? 2 : 1;
    if (i + width > limit) break;
    i += width;
  }
  return i;
}

}  // namespace

size_t IvrText::Append(std::string_view arrival) {
  std::string bytes = pending_;
  bytes.append(arrival);
  pending_.clear();
  const size_t whole = WholePrefix(bytes, bytes.size());
  if (whole < bytes.size()) {
    pending_ = bytes.substr(whole);
    bytes.resize(whole);
  }
  size_t dropped = 0;
  const size_t room = cap_ > count_ ? cap_ - count_ : 0;
  if (bytes.size() > room) {
    const size_t keep = WholePrefix(bytes, room);
    dropped = bytes.size() - keep;
    bytes.resize(keep);
    pending_.clear();
  }
  text_ += platform::win::AnsiToUtf16(bytes);
  count_ += bytes.size();
  return dropped;
}

std::u16string IvrText::Take() {
  const size_t take = std::min(count_, text_.size());
  std::u16string out = text_.substr(0, take);
  text_.erase(0, take);
  count_ = text_.size();
  return out;
}

}  // namespace qxweb
