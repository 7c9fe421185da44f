// An in-process byte stream into a Server: what the client's tests use instead of TCP. Waits
// sleep on the process clock (a virtual clock makes them free).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ccserver.h"
#include "untZrSocketClient.h"

namespace ccserver {

class MemoryStream final : public IByteStream {
 public:
  explicit MemoryStream(Server& server) : server_(server), pipe_(std::make_shared<Pipe>()) {}
  ~MemoryStream() override { Close(); }

  void Connect(const std::string& host, int32_t port, uint32_t timeoutMs) override;
  void Close() override;
  // Takes every byte at once.
  size_t Send(const char* data, size_t size, uint32_t ms) override;
  int WaitReadable(uint32_t ms) override;
  long Read(char* buf, size_t size) override;
  void Interrupt() override;
  void Cancel(bool on) override;

  // At most this many bytes per Read (split reads); 0 means no limit.
  void SetReadChunk(size_t bytes);
  // Cuts the connection from the client's side of the pipe as a network failure would.
  void Break();
  uint32_t Connects() const;

 private:
  struct Pipe {
    std::mutex mu;
    std::string inbound;
    bool peerClosed = false;
  };

  Server& server_;
  std::shared_ptr<Pipe> pipe_;
  mutable std::mutex mu_;
  uint32_t conn_ = 0;
  uint32_t connects_ = 0;
  size_t readChunk_ = 0;
  bool interrupted_ = false;
  bool cancelled_ = false;
};

}  // namespace ccserver
