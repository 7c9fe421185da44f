#include "link_sim_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "link_protocol.h"
#include "platform/win/clock.h"

namespace linksim {

struct LinkSimServer::Connection {
  int fd = -1;
  int wake = -1;  // ends this connection's reader
  std::mutex writeMu;
  bool closed = false;
  bool reset = false;
  StreamDecoder decoder;
  ~Connection() {
    if (wake >= 0) ::close(wake);
  }
};

LinkSimServer::LinkSimServer() = default;

LinkSimServer::~LinkSimServer() { Stop(); }

uint16_t LinkSimServer::Start(uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return 0;
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return 0;
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  port_ = ntohs(sa.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return port_;
}

void LinkSimServer::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> g(mu_);
    conns = connections_;
  }
  for (auto& t : readers_) t.join();
  readers_.clear();
  ::close(listenFd_);
  ::close(wakeFd_);
  std::lock_guard<std::mutex> g(mu_);
  listenFd_ = wakeFd_ = -1;
  connections_.clear();
  accepted_ = 0;
  stopping_ = false;  // the server may be started again
}

void LinkSimServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> g(mu_);
    connections_.push_back(c);
    ++accepted_;
    readers_.emplace_back([this, c] { ReadLoop(c); });
    cv_.notify_all();
  }
}

void LinkSimServer::ReadLoop(std::shared_ptr<Connection> c) {
  ReadConnection(*c);
  // The reader owns the descriptor: it closes it when the connection ends for any reason.
  std::lock_guard<std::mutex> g(c->writeMu);
  c->closed = true;
  if (c->reset) {
    const linger l{1, 0};  // close with a reset instead of a graceful end
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(c->fd, SHUT_RDWR);
  }
  ::close(c->fd);
  c->fd = -1;
}

void LinkSimServer::ReadConnection(Connection& conn) {
  Connection* c = &conn;
  uint8_t buf[8192];
  for (;;) {
    pollfd p[3] = {{c->fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {c->wake, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents || p[2].revents) return;
    const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    c->decoder.Feed(buf, static_cast<size_t>(n));
    for (SimRecord& r : c->decoder.Take()) {
      std::vector<SimRecord> replies;
      {
        std::lock_guard<std::mutex> g(mu_);
        rejected_ = std::max(rejected_, c->decoder.RejectedPackets());
      }
      replies = Answer(r);
      SimFaults faults;
      {
        std::lock_guard<std::mutex> g(mu_);
        faults = faults_;
      }
      if (faults.silent) replies.clear();
      // The replies to one command travel together, up to 20 records a packet.
      for (size_t at = 0; at < replies.size(); at += 20) {
        const std::vector<SimRecord> part(
            replies.begin() + static_cast<long>(at),
            replies.begin() + static_cast<long>(std::min(at + 20, replies.size())));
        EncodeOptions o;
        o.badChecksum = faults.badChecksum;
        std::vector<uint8_t> bytes = faults.junk;
        const std::vector<uint8_t> packet = EncodePacket(part, o);
        bytes.insert(bytes.end(), packet.begin(), packet.end());
        WriteTo(*c, bytes, faults.splitChunk);
      }
      // Recorded once its answer is on the way, so a test that saw the command sees its reply.
      {
        std::lock_guard<std::mutex> g(mu_);
        commands_.push_back(r);
        taken_.push_back(false);
        cv_.notify_all();
      }
    }
  }
}

std::vector<SimRecord> LinkSimServer::Answer(const SimRecord& command) {
  Script script;
  {
    std::lock_guard<std::mutex> g(mu_);
    script = script_;
    if (!script) {
      auto it = replies_.find(command.code);
      if (it == replies_.end()) return {MakeResponse(command, 0)};
      SimRecord r = MakeResponse(command, it->second.result, it->second.params);
      return {r};
    }
  }
  return script(command);
}

void LinkSimServer::SetScript(Script script) {
  std::lock_guard<std::mutex> g(mu_);
  script_ = std::move(script);
}

void LinkSimServer::SetReply(int32_t code, int32_t result, std::vector<SimParam> params) {
  std::lock_guard<std::mutex> g(mu_);
  SimRecord r;
  r.result = result;
  r.params = std::move(params);
  replies_[code] = std::move(r);
}

void LinkSimServer::SetFaults(const SimFaults& faults) {
  std::lock_guard<std::mutex> g(mu_);
  faults_ = faults;
}

bool LinkSimServer::WaitForConnections(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(mu_);
  return platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(timeoutMs),
                                                 [&] { return accepted_ >= count; });
}

bool LinkSimServer::WaitForCommand(int32_t code, uint32_t timeoutMs, SimRecord* out) {
  std::unique_lock<std::mutex> g(mu_);
  size_t index = 0;
  const bool ok =
      platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(timeoutMs), [&] {
        for (size_t i = 0; i < commands_.size(); ++i) {
          if (!taken_[i] && commands_[i].code == code) {
            index = i;
            return true;
          }
        }
        return false;
      });
  if (!ok) return false;
  taken_[index] = true;
  if (out) *out = commands_[index];
  return true;
}

std::vector<SimRecord> LinkSimServer::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

size_t LinkSimServer::RejectedPackets() const {
  std::lock_guard<std::mutex> g(mu_);
  return rejected_;
}

std::shared_ptr<LinkSimServer::Connection> LinkSimServer::Newest() {
  std::lock_guard<std::mutex> g(mu_);
  return connections_.empty() ? nullptr : connections_.back();
}

bool LinkSimServer::WriteTo(Connection& c, const std::vector<uint8_t>& bytes, size_t chunk) {
  std::lock_guard<std::mutex> g(c.writeMu);
  if (c.closed) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = bytes.size() - done;
    if (chunk > 0) n = std::min(n, chunk);
    const ssize_t w = ::send(c.fd, bytes.data() + done, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
    // Give the peer a chance to read each piece on its own.
    if (chunk > 0) std::this_thread::yield();
  }
  return true;
}

bool LinkSimServer::SendRecords(const std::vector<SimRecord>& records, const EncodeOptions& options) {
  auto c = Newest();
  if (!c) return false;
  SimFaults faults;
  {
    std::lock_guard<std::mutex> g(mu_);
    faults = faults_;
  }
  EncodeOptions o = options;
  o.badChecksum = o.badChecksum || faults.badChecksum;
  std::vector<uint8_t> bytes = faults.junk;
  const std::vector<uint8_t> packet = EncodePacket(records, o);
  bytes.insert(bytes.end(), packet.begin(), packet.end());
  return WriteTo(*c, bytes, faults.splitChunk);
}

bool LinkSimServer::SendEvent(int32_t code, int32_t location, std::vector<SimParam> params) {
  return SendRecords({MakeEvent(code, location, std::move(params))});
}

bool LinkSimServer::SendRaw(const std::vector<uint8_t>& bytes, size_t chunk) {
  auto c = Newest();
  return c && WriteTo(*c, bytes, chunk);
}

void LinkSimServer::Drop(bool reset) {
  auto c = Newest();
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->writeMu);
    if (c->closed) return;
    c->reset = reset;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(c->wake, &one, sizeof one);
}

}  // namespace linksim
