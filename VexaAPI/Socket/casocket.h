// The link's TCP socket: a non-blocking stream socket with keep-alive whose send, exact-length
// receive and tag search all end with -9 once the socket's cancel event is set. Sends from
// several threads go out one whole buffer after the other.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "link_socket.h"

namespace vexacom {

class CASocket : public IASocket {
 public:
  static constexpr int16_t kModeServer = 1;
  static constexpr int16_t kModeClient = 2;
  static constexpr int16_t kStateIdle = 0;
  static constexpr int16_t kStateCreated = 1;
  static constexpr int16_t kStateConnected = 2;
  static constexpr int32_t kEmptyReceiveLimit = 50;
  static constexpr uint32_t kEmptyReceiveSleepMs = 30;

  // Looks a host name up: true with its first IPv4 address.
  using HostResolver = bool (*)(const char* host, in_addr* address);
  // Installs the resolver Create uses for names that are not dotted addresses (nullptr: the
  // system's) and returns the one before (tests).
  static HostResolver SetHostResolver(HostResolver resolver);

  explicit CASocket(uint32_t sendTimeoutMs = 5000);
  ~CASocket() override;
  CASocket(const CASocket&) = delete;
  CASocket& operator=(const CASocket&) = delete;

  int Create(int16_t family, const char* address, int16_t mode);
  int Open() override;
  int WaitConn(IASocket* socket) override;
  int Send(int32_t length, const void* bytes, int32_t* sent) override;
  int Recv(int32_t length, void* buffer, int32_t* received) override;
  int WaitTag(int32_t tagLength, const void* tag, int32_t capacity, void* store, int32_t* stored) override;
  int Cancel() override;
  int Close() override;

  int16_t State() const { return state_.load(); }
  // The bound port of a listening socket (host order); 0 when none.
  uint16_t LocalPort() const;
  // The local IPv4 address of a connected socket as in_addr keeps it (network byte order); 0 when
  // none.
  uint32_t LocalAddress() const;

 private:
  struct CancelEvent;
  enum class Wait { kReady, kCancelled, kTimeout, kError };
  // Waits until the socket is readable (or writable) or the cancel event is set.
  Wait WaitFor(int fd, bool forWrite, uint64_t deadlineMs);
  bool BeginOp();
  void EndOp();
  static int MapBroken(int error);

  int fd_ = -1;
  std::string address_;
  int16_t family_ = 0;
  sockaddr_in sockAddr_{};
  int16_t mode_ = 0;
  std::atomic<int16_t> state_{kStateIdle};
  bool handedOut_ = false;
  uint32_t sendTimeoutMs_;
  std::shared_ptr<CancelEvent> cancel_;
  // Operations in flight; Close waits for them before it releases the descriptor.
  std::mutex opMu_;
  std::condition_variable opCv_;
  int32_t ops_ = 0;
  bool closing_ = false;
  std::mutex sendMu_;  // held for the whole of a Send
};

}  // namespace vexacom
