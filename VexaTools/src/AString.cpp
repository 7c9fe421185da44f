/*
 * Implements CAString, a length-counted byte string whose text is one of three kinds: the shared
 * empty text, a lent buffer (capacity 0), or a malloc'd block it owns. It also provides
 * printf-style helpers that format through a fixed stack buffer into a std::string. Every
 * assignment and append goes through AssignBytes or AppendBytes, which call Grow for a block of
 * power-of-two size before copying. Only a block with positive capacity is ever freed.
 */
#include "AString.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AAssert.h"
#include "LogManager.h"

namespace {

// What out-of-range indexing yields.
char g_spareChar = '\0';

// Grow's blocks double from 16 bytes and stop at 32768, which fits kMaxLength plus the terminator.
constexpr uint32_t kSmallestBlock = 16;
constexpr uint32_t kLargestBlock = 32768;

}  // namespace

CAString::CAString(const CAString& other) : CAString() {
  if (!other.IsEmpty()) AssignBytes(other.data_, other.length_);
}

bool CAString::Grow(uint64_t n) {
  if (n > kMaxLength) {
    DebugPrintf("ERR! String memory too huge!\n");
    return false;
  }
  // A lent text has capacity 0, so any request moves it into an owned block.
  if (static_cast<uint64_t>(capacity_) >= n + 1) return true;
  // The block keeps the text: a lent text may be longer than the room asked for.
  const uint64_t keep = std::max<uint64_t>(n, length_);
  // For 20 characters, 16 is not greater but 32 is, so 32 bytes hold the text and its terminator;
  // 16 characters also get 32.
  uint32_t size = kSmallestBlock;
  while (size <= keep) size *= 2;  // the smallest block greater than what it keeps
  if (size > kLargestBlock) size = kLargestBlock;
  char* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) {
    DebugPrintf("ERR! String memory too huge!\n");
    return false;
  }
  // Copies the old terminator too; the source may be the shared empty text or a lent text, neither
  // of which is freed.
  std::memcpy(block, data_, length_ + 1);
  if (Allocated()) std::free(data_);
  data_ = block;
  capacity_ = static_cast<int32_t>(size);
  return true;
}

void CAString::Reserve(uint32_t n) { Grow(n); }

void CAString::Empty() {
  if (!Allocated()) {
    data_ = s_emptyText;  // a lent text is let go
  } else {
    // An owned block is kept for reuse.
    data_[0] = '\0';
  }
  length_ = 0;
}

void CAString::Truncate(uint32_t pos) {
  if (pos >= length_) return;
  data_[pos] = '\0';
  length_ = pos;
}

void CAString::Delete(uint32_t pos, uint32_t count) {
  if (pos >= length_) return;
  const uint64_t end = static_cast<uint64_t>(pos) + count;
  if (end < length_) {
    // Moves the tail together with its terminator: deleting 2 at 1 from "abcdef" gives "adef".
    std::memmove(data_ + pos, data_ + end, length_ - end + 1);
    length_ -= count;
  } else {
    Truncate(pos);
  }
}

void CAString::TrimRight() {
  if (length_ == 0) return;
  uint32_t n = length_;
  while (n > 0 && data_[n - 1] == ' ') --n;
  // Writing the terminator is allowed on a lent text, which the string may change in place.
  data_[n] = '\0';
  length_ = n;
}

void CAString::SubStr(uint32_t from, uint32_t to, CAString& out) const {
  if (to > length_) to = length_;
  // `to` is inclusive: from 1 to 3 of "hello" gives "ell".
  const int64_t count = static_cast<int64_t>(to) - static_cast<int64_t>(from) + 1;
  if (count <= 0 || from > length_) {
    out.Empty();
    return;
  }
  uint64_t n = static_cast<uint64_t>(count);
  if (n > length_ - from) n = length_ - from;  // `to` at the end takes the rest
  out.AssignBytes(data_ + from, n);
}

void CAString::AssignBytes(const char* text, uint64_t n) {
  if (text == nullptr) n = 0;
  // The text may lie inside this string's own block: remember where, in case it moves.
  const bool inside = text != nullptr && Allocated() && text >= data_ && text < data_ + capacity_;
  const size_t offset = inside ? static_cast<size_t>(text - data_) : 0;
  if (!Grow(n)) return;
  if (inside) text = data_ + offset;
  // memmove, since the source may overlap the destination.
  if (n > 0) std::memmove(data_, text, n);
  data_[n] = '\0';
  length_ = static_cast<uint32_t>(n);
}

void CAString::AppendBytes(const char* text, uint64_t n) {
  if (text == nullptr || n == 0) return;
  // As in AssignBytes: appending a string to itself reads from its own block.
  const bool inside = Allocated() && text >= data_ && text < data_ + capacity_;
  const size_t offset = inside ? static_cast<size_t>(text - data_) : 0;
  // Over kMaxLength in total, the append is dropped and the string stays as it was.
  if (!Grow(static_cast<uint64_t>(length_) + n)) return;
  if (inside) text = data_ + offset;
  std::memmove(data_ + length_, text, n);
  length_ += static_cast<uint32_t>(n);
  data_[length_] = '\0';
}

void CAString::Assign(const char* text, int32_t n) { AssignBytes(text, n < 0 ? 0 : static_cast<uint64_t>(n)); }

CAString& CAString::operator=(const char* text) {
  AssignBytes(text, text == nullptr ? 0 : std::strlen(text));
  return *this;
}

CAString& CAString::operator=(const CAString& other) {
  if (this != &other) AssignBytes(other.data_, other.length_);
  return *this;
}

CAString& CAString::operator=(const std::string& text) {
  AssignBytes(text.data(), text.size());
  return *this;
}

CAString& CAString::operator+=(const char* text) {
  if (text != nullptr) AppendBytes(text, std::strlen(text));
  return *this;
}

CAString& CAString::operator+=(const CAString& other) {
  AppendBytes(other.data_, other.length_);
  return *this;
}

CAString& CAString::operator+=(char c) {
  AppendBytes(&c, 1);
  return *this;
}

bool CAString::operator==(const CAString& other) const {
  return length_ == other.length_ && std::memcmp(data_, other.data_, length_) == 0;
}

bool CAString::operator==(const char* text) const {
  if (text == nullptr) text = "";
  // Scanning at most length_+1 characters is enough: a longer text gives length_+1 and is unequal.
  const size_t n = ::strnlen(text, static_cast<size_t>(length_) + 1);
  return n == length_ && std::memcmp(data_, text, n) == 0;
}

char& CAString::operator[](uint32_t i) {
  if (i < length_) return data_[i];
  DebugPrintf("ERR! [] of of range!\n");
  // Every out-of-range index, on any string, returns this same character.
  return g_spareChar;
}

const char& CAString::operator[](uint32_t i) const {
  if (i < length_) return data_[i];
  DebugPrintf("ERR! [] of of range!\n");
  return g_spareChar;
}

namespace {

// Formats into `buf` (bounded) and warns about texts over `warnAbove` characters.
size_t FormatBounded(char* buf, size_t size, size_t warnAbove, bool longForm, const char* format, va_list args) {
  // A null format yields an empty text.
  if (format == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  // vsnprintf returns the full length even when it cuts the text, so n can exceed the buffer.
  const int n = std::vsnprintf(buf, size, format, args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  if (static_cast<size_t>(n) > warnAbove) {
    if (longForm)
      std::printf("Warning , the string is long than %d?\n", static_cast<int>(warnAbove));
    else
      std::printf("Warning , the string is long than 800??\n");
    DebugTrap();
    buf[size - 1] = '\0';
  }
  // A 2500-character text in the 2048-byte buffer is kept as its first 2047 characters.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

constexpr size_t kFormatBuffer = 2048;
constexpr size_t kFormatWarn = 800;
constexpr size_t kLongFormatBuffer = 20000;
constexpr size_t kLongFormatWarn = 18000;

}  // namespace

void StrFormat(std::string& out, const char* format, ...) {
  char buf[kFormatBuffer];
  va_list args;
  va_start(args, format);
  const size_t n = FormatBounded(buf, sizeof(buf), kFormatWarn, false, format, args);
  va_end(args);
  out = std::string(buf, n);
}

void StrAssignF(std::string& out, const char* format, ...) {
  char buf[kFormatBuffer];
  va_list args;
  va_start(args, format);
  const size_t n = FormatBounded(buf, sizeof(buf), kFormatWarn, false, format, args);
  va_end(args);
  out.assign(buf, n);
}

void StrFormatLong(std::string& out, const char* format, ...) {
  char buf[kLongFormatBuffer];
  va_list args;
  va_start(args, format);
  const size_t n = FormatBounded(buf, sizeof(buf), kLongFormatWarn, true, format, args);
  va_end(args);
  // Clears and then appends, leaving the same text as the other two helpers.
  out.clear();
  out.append(buf, n);
}
