#include "SipTcpFramer.h"

#include <cstring>

#include "SipScan.h"
#include "SipWrite.h"

namespace {

// Blanks after the colon of a Content-Length line that still count as looking for its value.
constexpr size_t kBlankLimit = 1500;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the line (without regard to its CR LF) is a Content-Length header; `value` is then the
// offset of the character after the colon.
bool IsContentLengthLine(const char* line, size_t len, size_t* value) {
  const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
  if (colon == nullptr) return false;
  size_t n = static_cast<size_t>(colon - line);
  *value = n + 1;
  while (n > 0 && IsBlank(line[n - 1])) --n;
  if (n == 1) return line[0] == 'l' || line[0] == 'L';
  const char* word = SipWord(&CSipKeywordTbl::contentLength, "Content-Length");
  const size_t wordLen = std::strlen(word);
  return wordLen != 0 && n == wordLen && SipStrNCmpNoCase(line, word, static_cast<int>(wordLen)) == 0;
}

// The value of a Content-Length line: 0 when there is no number, the number held to the int32
// range otherwise; false when only blanks follow the colon for kBlankLimit characters.
bool ContentLengthValue(const char* line, size_t len, size_t from, int32_t* out) {
  size_t i = from;
  size_t blanks = 0;
  while (i < len && IsBlank(line[i])) {
    ++i;
    if (++blanks >= kBlankLimit) return false;
  }
  bool negative = false;
  if (i < len && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  int64_t v = 0;
  while (i < len && line[i] >= '0' && line[i] <= '9') {
    v = v * 10 + (line[i] - '0');
    if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;
    ++i;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

CSipTcpFramer::CSipTcpFramer(uint32_t size) : size_(size == 0 ? 1 : size) {}

size_t CSipTcpFramer::Reserve(size_t want) {
  const size_t need = used_ + (want < Room() ? want : Room());
  if (need > buf_.size()) {
    size_t grown = buf_.size() < 4096 ? 4096 : buf_.size() * 2;
    if (grown < need) grown = need;
    if (grown > size_) grown = size_;
    buf_.resize(grown);
  }
  return buf_.size() - used_;
}

void CSipTcpFramer::Commit(size_t n) {
  const size_t room = buf_.size() - used_;
  used_ += n < room ? n : room;
}

size_t CSipTcpFramer::Append(const char* data, size_t n) {
  const size_t room = Reserve(n);
  const size_t take = n < room ? n : room;
  if (take > 0) std::memcpy(WritePtr(), data, take);
  used_ += take;
  return take;
}

int32_t CSipTcpFramer::Peek() const { return Frame(buf_.data(), used_, Size()); }

void CSipTcpFramer::Consume(size_t n) {
  if (n >= used_) {
    used_ = 0;
    return;
  }
  std::memmove(buf_.data(), buf_.data() + n, used_ - n);
  used_ -= n;
}

int32_t CSipTcpFramer::Frame(const char* data, size_t n, uint32_t size) {
  if (n > size) n = size;
  size_t pos = 0;
  size_t left = size;
  size_t lastLen = 3;
  int32_t contentLength = 0;
  bool lengthSeen = false;
  // Header lines.
  while (left > 0 && lastLen > 2) {
    const size_t limit = pos + left < n ? pos + left : n;  // bytes of this line that are here
    size_t end = 0;                                        // one past the line's LF, 0 if none
    for (size_t i = pos; i + 1 < limit; ++i) {
      if (data[i] == '\r' && data[i + 1] == '\n') {
        end = i + 2;
        break;
      }
    }
    if (end == 0) {
      // No terminator within the room: an error once the room is all here.
      return n >= pos + left ? kFrameError : 0;
    }
    const size_t lineLen = end - pos;
    size_t valueAt = 0;
    if (IsContentLengthLine(data + pos, lineLen - 2, &valueAt)) {
      int32_t value = 0;
      if (!ContentLengthValue(data + pos, lineLen - 2, valueAt, &value)) return kFrameError;
      if (lengthSeen && value != contentLength) return kFrameError;
      contentLength = value;
      lengthSeen = true;
    }
    pos = end;
    left -= lineLen;
    lastLen = lineLen;
  }
  // Body.
  if (contentLength > 0 && static_cast<size_t>(contentLength) > left) return kFrameError;
  const size_t total = pos + (contentLength > 0 ? static_cast<size_t>(contentLength) : 0);
  if (total > n) return 0;
  return static_cast<int32_t>(total);
}
