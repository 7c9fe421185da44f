// Pieces of the media tests: RTP datagrams built byte by byte, a UDP peer on the loopback
// address that sends them and records what arrives, a scripted packet source for the jitter
// buffer, and a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CantivoMgr.h"
#include "RtpSession.h"

namespace mediatest {

using Bytes = std::vector<uint8_t>;

// Waits (real time, polling) until `done()` holds; false after `ms`.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct RtpFields {
  uint16_t seq = 1;
  uint32_t ts = 0;
  uint32_t ssrc = 0x11223344;
  int pt = 0;
  bool marker = false;
  int version = 2;
  int cc = 0;
  size_t payload = 160;
  uint8_t fill = 0xFF;
};

inline Bytes RtpBytes(const RtpFields& f) {
  Bytes b(12 + 4 * static_cast<size_t>(f.cc) + f.payload, f.fill);
  b[0] = static_cast<uint8_t>((f.version << 6) | (f.cc & 0x0F));
  b[1] = static_cast<uint8_t>((f.marker ? 0x80 : 0) | (f.pt & 0x7F));
  WriteBe16(&b[2], f.seq);
  WriteBe32(&b[4], f.ts);
  WriteBe32(&b[8], f.ssrc);
  return b;
}

inline uint32_t Loopback(const char* text = "127.0.0.1") { return inet_addr(text); }

// A UDP socket on `addr`, port chosen by the system (or `port`).
class UdpPeer {
 public:
  explicit UdpPeer(const char* addr = "127.0.0.1", uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    a.sin_port = htons(port);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = a.sin_addr.s_addr;
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }
  uint32_t addr() const { return addr_; }
  int fd() const { return fd_; }

  void SendTo(const Bytes& b, uint16_t port, uint32_t addr = Loopback()) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(port);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within `ms`; empty after the time-out.
  Bytes Receive(int ms = 2000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    Bytes b(4096);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

 private:
  int fd_ = -1;
  uint32_t addr_ = 0;
  uint16_t port_ = 0;
};

// A packet source for the jitter buffer: hands out the packets the test pushes, in order;
// ends when closed or woken.
class ScriptedSource final : public IRtpReceiver {
 public:
  void Push(const Bytes& datagram) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(datagram);
    cv_.notify_all();
  }
  void Push(const RtpFields& f) { Push(RtpBytes(f)); }
  // Receives asked for so far (the jitter buffer asks again once it has queued a packet).
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool ReceivePacket(CRTPPacket& packet, int wakeFd) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_;
    for (;;) {
      if (closed_) return false;
      if (!queue_.empty()) {
        const Bytes b = queue_.front();
        queue_.pop_front();
        std::copy(b.begin(), b.end(), packet.Buffer());
        packet.SetPayloadLength(static_cast<int32_t>(b.size()) - packet.GetHeaderSize());
        return true;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
      pollfd p{wakeFd, POLLIN, 0};
      if (wakeFd >= 0 && poll(&p, 1, 0) > 0) return false;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;
  bool closed_ = false;
  int calls_ = 0;
};

// The host's callback for the lifetime of the object: every notification is kept.
class Notifications {
 public:
  Notifications() {
    Instance() = this;
    CCantivoMgr::GetInstance()->SetNotifier(&Record);
  }
  ~Notifications() {
    CCantivoMgr::DestroyInstance();
    Instance() = nullptr;
  }
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  std::vector<sCantivoNotify> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }
  std::vector<sCantivoNotify> OfCode(int32_t code) {
    std::vector<sCantivoNotify> out;
    for (const sCantivoNotify& n : All()) {
      if (n.code == code) out.push_back(n);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    all_.clear();
  }

 private:
  static Notifications*& Instance() {
    static Notifications* current = nullptr;
    return current;
  }
  static int32_t Record(sCantivoNotify* n) {
    if (Notifications* self = Instance()) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->all_.push_back(*n);
    }
    return 0;
  }
  std::mutex mu_;
  std::vector<sCantivoNotify> all_;
};

}  // namespace mediatest
