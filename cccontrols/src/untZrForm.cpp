/*
 * Keeps an ordered list of name/value byte strings behind one mutex and turns it into the
 * length-prefixed text form and back. SetValue and Decode both go through SetValueLocked, so a
 * name already present (by ZrSameName) is overwritten in place, not duplicated. Decode walks the
 * header entries in step with a cursor into the body, taking each name and value by its byte
 * count.
 */
#include "untZrForm.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/win/int_text.h"

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A header length: plain optionally signed decimal in the int32 range, anything else -1.
int32_t ReadLength(std::string_view text) {
  int32_t v = 0;
  if (platform::win::ParseInt32(text, v) != platform::win::IntParse::kOk) return -1;
  return v;
}

// Takes up to `count` bytes from the front of the body at `pos`; a negative count takes nothing,
// a short body gives what is left.
std::string TakeBody(const std::string& body, size_t& pos, int32_t count) {
  if (count <= 0 || pos >= body.size()) return std::string();
  const size_t n = std::min(static_cast<size_t>(count), body.size() - pos);
  std::string out = body.substr(pos, n);
  pos += n;
  return out;
}

}  // namespace

bool ZrSameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    // A byte in 0x81-0xFE with a byte after it starts a two-byte pair; such a byte at the very end
    // falls through to the single-byte comparison.
    if (c >= 0x81 && c <= 0xFE && i + 1 < a.size()) {
      // A double-byte character: its trail byte may lie in A-Z and is not a letter.
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
      ++i;
      continue;
    }
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

TZrForm::TZrForm(const TZrForm& other) {
  std::lock_guard<std::mutex> g(other.mu_);
  items_ = other.items_;
}

TZrForm& TZrForm::operator=(const TZrForm& other) {
  if (this == &other) return *this;
  // Pairs() takes and releases the lock of `other` before this lock is taken, so the two mutexes
  // are never held together.
  auto copy = other.Pairs();
  std::lock_guard<std::mutex> g(mu_);
  items_ = std::move(copy);
  return *this;
}

void TZrForm::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  items_.clear();
}

// The caller must already hold mu_.
void TZrForm::SetValueLocked(const std::string& name, const std::string& value) {
  for (auto& item : items_) {
    if (ZrSameName(item.first, name)) {
      item.second = value;
      return;
    }
  }
  items_.emplace_back(name, value);
}

void TZrForm::SetValue(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> g(mu_);
  SetValueLocked(name, value);
}

std::string TZrForm::GetValue(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& item : items_) {
    if (ZrSameName(item.first, name)) return item.second;
  }
  return std::string();
}

std::string TZrForm::Encode() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  size_t bodySize = 0;
  for (const auto& item : items_) {
    out += '<';
    out += std::to_string(item.first.size());
    out += ',';
    out += std::to_string(item.second.size());
    out += '>';
    bodySize += item.first.size() + item.second.size();
  }
  out += '\r';
  // The header is complete here, and bodySize sums every name and value length, so the body
  // appends need no further growth.
  out.reserve(out.size() + bodySize);
  for (const auto& item : items_) {
    out += item.first;
    out += item.second;
  }
  return out;
}

void TZrForm::Decode(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  items_.clear();
  // The first CR ends the header, since lengths hold no CR; a CR inside a name or value lies after
  // it and is taken by length.
  const size_t cr = text.find('\r');
  if (cr == std::string::npos) return;
  std::string_view header(text.data(), cr);
  const std::string body = text.substr(cr + 1);
  size_t bodyPos = 0;
  for (;;) {
    // The loop ends normally once the header is used up; pairs read so far are kept.
    if (header.empty() || header.front() != '<') return;
    const size_t close = header.find('>', 1);
    if (close == std::string_view::npos) return;
    const std::string_view entry = header.substr(1, close - 1);
    header.remove_prefix(close + 1);
    const size_t comma = entry.find(',');
    int32_t nameLen = -1;
    int32_t valueLen = -1;
    if (comma != std::string_view::npos) {
      nameLen = ReadLength(entry.substr(0, comma));
      valueLen = ReadLength(entry.substr(comma + 1));
    }
    // A missing comma or an unreadable length discards every pair read so far; for example,
    // "<3,x>" leaves the form empty.
    if (nameLen == -1 || valueLen == -1) {
      items_.clear();
      return;
    }
    std::string name = TakeBody(body, bodyPos, nameLen);
    std::string value = TakeBody(body, bodyPos, valueLen);
    // An empty name, including one the exhausted body could not supply, also discards everything.
    if (name.empty()) {
      items_.clear();
      return;
    }
    // A repeated name in the input overwrites the earlier value, so Count can be less than the
    // number of header entries.
    SetValueLocked(name, value);
  }
}

size_t TZrForm::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

std::vector<std::pair<std::string, std::string>> TZrForm::Pairs() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_;
}
