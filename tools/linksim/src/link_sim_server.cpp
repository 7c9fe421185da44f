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
#include "standin.h"

namespace linksim {

struct LinkSimServer::Connection {
  int fd = -1;
  int wake = -1;  // ends this connection's reader
  std::mutex writeMu;
  bool closed = false;  // guarded by writeMu
  bool reset = false;
  std::atomic<bool> done{false};
  StreamDecoder decoder;
  std::thread reader;
  ~Connection() {
    if (wake >= 0) ::close(wake);
  }
};

LinkSimServer::LinkSimServer() = default;

LinkSimServer::~LinkSimServer() { Stop(); }

uint16_t LinkSimServer::Start(uint16_t port) {
  listenFd_ = standin::ListenTcp("127.0.0.1", port, 16, &port_);
  if (listenFd_ < 0) return 0;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
  Reap(true);
  ::close(listenFd_);
  ::close(wakeFd_);
  std::lock_guard<std::mutex> g(mu_);
  listenFd_ = wakeFd_ = -1;
  accepted_ = 0;
  stopping_ = false;  // the server may be started again
}

// Joins the reader threads of the connections that have ended (of all, when stopping: the stop
// wake ends every reader).
void LinkSimServer::Reap(bool all) {
  std::vector<std::shared_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done.load()) {
        ended.push_back(*it);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended)
    if (c->reader.joinable()) c->reader.join();
}

void LinkSimServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(p, 2, 200);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Reap(false);
    if (p[1].revents) return;
    if (r == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (OpenConnections() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> g(mu_);
    connections_.push_back(c);
    ++accepted_;
    c->reader = std::thread([this, c] { ReadLoop(c); });
    cv_.notify_all();
  }
}

size_t LinkSimServer::OpenConnections() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& c : connections_) n += c->done.load() ? 0 : 1;
  return n;
}

void LinkSimServer::ReadLoop(std::shared_ptr<Connection> c) {
  ReadConnection(*c);
  // The reader owns the descriptor: it closes it when the connection ends for any reason.
  {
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
  c->decoder = StreamDecoder();  // its buffers go with the connection
  c->done.store(true);
}

void LinkSimServer::RecordLocked(std::deque<Recorded>& records, const SimRecord& r) {
  records.push_back({r, false, true, ++nextSerial_});
  if (records.size() > kMaxRecords) records.pop_front();
  cv_.notify_all();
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
      {
        std::lock_guard<std::mutex> g(mu_);
        rejected_ = std::max(rejected_, c->decoder.RejectedPackets());
      }
      if (r.type == vexacom::linkwire::kRecordResponse) {
        // A client's answer to a command of ours: recorded, never answered.
        ResponseWatcher watcher;
        {
          std::lock_guard<std::mutex> g(mu_);
          RecordLocked(responses_, r);
          watcher = responseWatcher_;
        }
        if (watcher) watcher(r);
        continue;
      }
      if (r.type != vexacom::linkwire::kRecordCommand) continue;  // nothing else asks for an answer
      std::vector<SimRecord> replies = Answer(r);
      SimFaults faults;
      {
        std::lock_guard<std::mutex> g(mu_);
        faults = faults_;
      }
      if (faults.silent) replies.clear();
      // Recorded before its answer goes, so that a client that has the answer finds the command
      // among the commands; waits for a command end once the answer is on the way.
      uint64_t serial = 0;
      {
        std::lock_guard<std::mutex> g(mu_);
        RecordLocked(commands_, r);
        commands_.back().answered = false;
        serial = commands_.back().serial;
      }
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
      {
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = commands_.rbegin(); it != commands_.rend(); ++it) {
          if (it->serial != serial) continue;
          it->answered = true;
          break;
        }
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

bool LinkSimServer::WaitForLocked(std::deque<Recorded>& records, int32_t code, uint32_t timeoutMs,
                                  SimRecord* out) {
  std::unique_lock<std::mutex> g(mu_);
  Recorded* found = nullptr;
  const bool ok =
      platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(timeoutMs), [&] {
        for (Recorded& r : records) {
          if (!r.taken && r.answered && r.record.code == code) {
            found = &r;
            return true;
          }
        }
        return false;
      });
  if (!ok) return false;
  found->taken = true;
  if (out) *out = found->record;
  return true;
}

bool LinkSimServer::WaitForCommand(int32_t code, uint32_t timeoutMs, SimRecord* out) {
  return WaitForLocked(commands_, code, timeoutMs, out);
}

bool LinkSimServer::WaitForResponse(int32_t code, uint32_t timeoutMs, SimRecord* out) {
  return WaitForLocked(responses_, code, timeoutMs, out);
}

std::vector<SimRecord> LinkSimServer::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<SimRecord> v;
  for (const Recorded& r : commands_) v.push_back(r.record);
  return v;
}

std::vector<SimRecord> LinkSimServer::Responses() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<SimRecord> v;
  for (const Recorded& r : responses_) v.push_back(r.record);
  return v;
}

void LinkSimServer::SetResponseWatcher(ResponseWatcher watcher) {
  std::lock_guard<std::mutex> g(mu_);
  responseWatcher_ = std::move(watcher);
}

size_t LinkSimServer::RejectedPackets() const {
  std::lock_guard<std::mutex> g(mu_);
  return rejected_;
}

std::shared_ptr<LinkSimServer::Connection> LinkSimServer::Newest() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
    if (!(*it)->done.load()) return *it;
  return nullptr;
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
