// The call-centre session client against a server whose bytes are the input: the handshake, the
// acknowledgements and de-duplication of data frames, keep-alives, the loss and the resume on a
// new connection (which goes on reading the same input), and the close. Each input gets a fresh
// client on a virtual clock, driven pass by pass. The first byte picks read sizes and what the
// caller does between passes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win/clock.h"
#include "untZrSocketClient.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The server side: the input's bytes, in reads of at most `chunk`; a connect fails once the input
// is used up (the server has gone).
class InputStream final : public IByteStream {
 public:
  InputStream(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  void Connect(const std::string&, int32_t, uint32_t) override {
    if (at_ >= size_) throw EZrSocketError("Socket Error # 111 Connection refused (connect)");
    open_ = true;
    ++connects_;
  }
  void Close() override { open_ = false; }
  size_t Send(const char*, size_t size, uint32_t) override {
    if (!open_) throw EZrSocketError("Socket Error # 32 Broken pipe (send)");
    // Everything the client writes is whole frames (this connection takes every byte at once).
    Check(size >= ZR_FRAME_HEADER_SIZE);
    sent_ += size;
    return size;
  }
  int WaitReadable(uint32_t) override { return open_ ? 1 : -1; }
  long Read(char* buf, size_t size) override {
    if (!open_) return -1;
    if (at_ >= size_) return 0;  // the peer closed
    size_t n = size < chunk_ ? size : chunk_;
    if (n > size_ - at_) n = size_ - at_;
    std::memcpy(buf, data_ + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  void Interrupt() override {}
  void Cancel(bool) override {}  // no wait here lasts
  int connects_ = 0;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t at_ = 0;
  bool open_ = false;
  size_t sent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0];
  platform::win::VirtualClock clock(1000000, true);
  platform::win::ScopedClock scoped(&clock);
  auto stream = std::make_unique<InputStream>(data + 1, size - 1, 1 + (mode & 0x3F) * 7);
  InputStream& server = *stream;
  TZrClientSocket client(std::move(stream), false);
  client.SetHost("server");
  client.SetPort(1);
  client.SetTimeoutSec(2);
  client.RequestOpen();
  int32_t lastId = 0;
  for (int pass = 0; pass < 400; ++pass) {
    clock.Advance(TZrClientSocket::kPassMs);
    client.Worker().Step(clock.NowMs());
    if ((mode & 0x40) && pass % 7 == 3) client.Send("<11,4>\rMessageNameLink");
    std::string text;
    int32_t id;
    while ((id = client.Receive(text)) > 0) {
      Check(id > lastId);  // delivered once, in order
      lastId = id;
    }
    const int32_t state = client.State();
    Check(state == TZrClientSocket::kStateIdle || state == TZrClientSocket::kStateUp ||
          state == TZrClientSocket::kStateLost);
    if ((mode & 0x80) && pass == 200) client.RequestClose();
    if (state == TZrClientSocket::kStateIdle && client.Request() == 0 && pass > 0) break;
  }
  Check(server.connects_ >= 0);
  return 0;
}
