/*
 * Implements the frame and message codec. EncodeFrame writes the three header fields as
 * little-endian 32-bit integers in front of the body. FrameReader collects whatever reads arrive
 * and cuts whole frames out of them; it stops for good at the first bad length. Message keeps its
 * pairs in order and finds them by SameName. It encodes all the "<n,v>" entries first, then one
 * CR, then the names and values back to back, and Decode reads that layout back.
 */
#include "cc_wire.h"

#include <cstring>

namespace ccserver {
namespace {

// Least significant byte first, through uint32_t so negatives keep their bits: 0x01020304 gives 04
// 03 02 01, and -1 gives FF FF FF FF.
void PutInt(std::string& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

int32_t GetInt(const char* p) {
  uint32_t u = 0;
  // Builds the value from p[3] down to p[0]; the caller must make sure four bytes are readable.
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(p[i]);
  return static_cast<int32_t>(u);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// A length of the message header: optionally signed decimal digits within the 32-bit range;
// anything else is no number (-1).
int64_t HeaderNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // A sign with no digits after it ("-") reaches the size check below and is no number.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return -1;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
    // Checked after every digit, so v never grows far past the limit; "-2147483648" passes,
    // "2147483648" gives -1.
    if (v > (negative ? 2147483648LL : 2147483647LL)) return -1;
  }
  return negative ? -v : v;
}

}  // namespace

std::string EncodeFrame(int32_t id, int32_t kind, std::string_view body) {
  std::string out;
  out.reserve(ZR_FRAME_HEADER_SIZE + body.size());
  PutInt(out, id);
  PutInt(out, kind);
  PutInt(out, static_cast<int32_t>(body.size()));
  out.append(body);
  return out;
}

void FrameReader::Feed(const char* bytes, size_t size) {
  // After a bad or over-long frame the reader drops whatever is fed to it.
  if (stuck_ != kNeedMore || size == 0) return;
  // Consumed bytes are erased only here, before appending, so Next never has to shift the buffer.
  if (used_ > 0) {
    buf_.erase(0, used_);
    used_ = 0;
  }
  buf_.append(bytes, size);
}

FrameReader::Result FrameReader::Next(WireFrame& out) {
  if (stuck_ != kNeedMore) return stuck_;
  if (Held() < ZR_FRAME_HEADER_SIZE) return kNeedMore;
  const char* h = buf_.data() + used_;
  const int32_t length = GetInt(h + 8);
  // The length is judged as soon as the header is complete, without waiting for the body.
  if (length < 0 || length > ZR_MAX_FRAME_LENGTH) return stuck_ = kBadLength;
  if (static_cast<size_t>(length) > maxBody_) return stuck_ = kTooLong;
  // Not enough body yet: nothing is consumed, and the same header is read again after the next
  // Feed.
  if (Held() - ZR_FRAME_HEADER_SIZE < static_cast<size_t>(length)) return kNeedMore;
  out.id = GetInt(h);
  out.kind = GetInt(h + 4);
  out.body.assign(h + ZR_FRAME_HEADER_SIZE, static_cast<size_t>(length));
  used_ += ZR_FRAME_HEADER_SIZE + static_cast<size_t>(length);
  // Fully drained: resetting here spares the next Feed an erase.
  if (used_ == buf_.size()) {
    buf_.clear();
    used_ = 0;
  }
  return kFrame;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    // A lead byte in the last position has no partner, so it falls through to the letter
    // comparison.
    if (c >= 0x81 && c <= 0xFE && i + 1 < a.size()) {
      // A GBK character of two bytes: its second byte may be in A-Z without being a letter.
      if (a.substr(i, 2) != b.substr(i, 2)) return false;
      ++i;
    } else if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

void Message::SetValue(const std::string& name, const std::string& value) {
  for (Pair& p : pairs_) {
    if (SameName(p.first, name)) {
      p.second = value;
      return;
    }
  }
  pairs_.emplace_back(name, value);
}

std::string Message::GetValue(const std::string& name) const {
  for (const Pair& p : pairs_)
    if (SameName(p.first, name)) return p.second;
  return {};
}

std::string Message::Encode() const {
  std::string head, body;
  for (const Pair& p : pairs_) {
    // Lengths count bytes: the pair ("A", "bc") encodes as "<1,2>\rAbc".
    head += '<' + std::to_string(p.first.size()) + ',' + std::to_string(p.second.size()) + '>';
    body += p.first;
    body += p.second;
  }
  return head + '\r' + body;
}

Message Message::Decode(std::string_view text) {
  Message m;
  const size_t cr = text.find('\r');
  if (cr == std::string_view::npos) return m;
  std::string_view head = text.substr(0, cr);
  std::string_view body = text.substr(cr + 1);
  auto take = [&body](int64_t n) {
    // A length longer than what is left of the body takes only the rest; it does not fail.
    if (n <= 0) return std::string();
    const size_t k = std::min(body.size(), static_cast<size_t>(n));
    std::string s(body.substr(0, k));
    body.remove_prefix(k);
    return s;
  };
  // Parsing stops at the first header text that is not "<", and the pairs read so far are kept.
  while (!head.empty() && head[0] == '<') {
    const size_t close = head.find('>', 1);
    if (close == std::string_view::npos) break;
    const std::string_view entry = head.substr(1, close - 1);
    head.remove_prefix(close + 1);
    const size_t comma = entry.find(',');
    const int64_t nameLength = comma == std::string_view::npos ? -1 : HeaderNumber(entry.substr(0, comma));
    const int64_t valueLength = comma == std::string_view::npos ? -1 : HeaderNumber(entry.substr(comma + 1));
    if (nameLength == -1 || valueLength == -1) return Message();
    std::string name = take(nameLength);
    std::string value = take(valueLength);
    // A name can come out empty because its length was 0 or because the body ran out.
    if (name.empty()) return Message();
    // A repeated name replaces the first value, so the last occurrence wins.
    m.SetValue(name, value);
  }
  return m;
}

}  // namespace ccserver
