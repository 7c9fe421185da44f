// Message framing of SIP over TCP: a connection's bytes are cut into messages by their header
// block (lines up to CR LF, ending with an empty line) and the Content-Length of the body.
//
// The framer is a per-connection reassembly buffer. Received bytes are appended as they come, in
// reads of any size; complete messages are taken out in order, and bytes that follow a message
// stay for the next one. A message (header lines and body) must fit the buffer's size, 65535
// bytes by default (the buffer grows as bytes come, up to that size); a message that cannot fit
// is a framing error and the connection is closed.
//
// The message boundaries are those of a reader that takes the header block line by line and
// then exactly Content-Length body bytes:
// - a line ends at the first CR LF; a line of exactly CR LF ends the header block;
// - a Content-Length line is "l" or the Content-Length keyword, in any case, followed by ":"
//   (blanks may stand before the colon); its value is the decimal number after the colon and any
//   blanks (no digits give 0, a value beyond the 32-bit range is held at the range's end); two
//   lines with different numbers are an error (there is no telling where the body ends); only
//   blanks for 1500 characters after the colon is an error;
// - header lines that exactly fill the buffer end the message there when there is no body;
// - a Content-Length of 0 or less means no body; one larger than the room left is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CSipTcpFramer {
 public:
  static constexpr uint32_t kDefaultSize = 65535;
  // Result of a framing error (the connection is to be closed).
  static constexpr int32_t kFrameError = -1000;

  explicit CSipTcpFramer(uint32_t size = kDefaultSize);

  // Makes room for up to `want` more bytes (never beyond the size) and gives how many can be
  // written at WritePtr() now; 0 only when the buffer holds a whole buffer's worth of bytes, and
  // Peek() then gives a message or an error.
  size_t Reserve(size_t want);
  char* WritePtr() { return buf_.data() + used_; }
  // Bytes that may still be added before the buffer is full.
  size_t Room() const { return size_ - used_; }
  // Records `n` bytes written at WritePtr() (at most what Reserve gave).
  void Commit(size_t n);
  // Appends bytes (at most Room() of them are taken); the number taken.
  size_t Append(const char* data, size_t n);

  // The length of the complete message at the front of the buffer: > 0 when one is complete,
  // 0 while more bytes are needed, kFrameError when the message cannot be framed. The message
  // stays in the buffer until Consume.
  int32_t Peek() const;
  const char* Data() const { return buf_.data(); }
  // Drops the first `n` bytes (a message that Peek reported).
  void Consume(size_t n);

  size_t Buffered() const { return used_; }
  uint32_t Size() const { return size_; }

  // Frames one message from the start of `data` (`n` bytes) for a buffer of `size`; the result
  // is that of Peek. Exposed for the fuzz target and the tests.
  static int32_t Frame(const char* data, size_t n, uint32_t size);

 private:
  uint32_t size_;
  std::vector<char> buf_;  // grows as bytes come, up to size_
  size_t used_ = 0;
};
