/*
 * Serves simulated link clients on 127.0.0.1. An accept thread takes connections and gives each
 * one its own reader thread. That reader decodes packets, records the client's responses for
 * waiters and the watcher, and answers each command through the script or the stored replies,
 * encoded with the current faults. Writes from any thread go through the connection's Outbox
 * without waiting; the reader sends what is left when poll finds room. One mutex guards the
 * connection list, script, replies, faults and records, and its condition variable wakes the Wait
 * methods; Stop wakes every thread through one shared eventfd, joins them all and leaves the
 * server ready to start again.
 */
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

namespace {

// Adds 1 to the eventfd counter so that a poll on it reports POLLIN; a failed write is ignored.
void Wake(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

// The connection's reader owns the socket and sends what waits in `out` when the socket has room.
struct LinkSimServer::Connection {
  // The Outbox writes to the same socket the reader polls; kMaxUnsentBytes is how much a peer may
  // leave unsent before the Outbox cuts it.
  explicit Connection(int socket)
      : fd(socket), wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), out(socket, kMaxUnsentBytes) {}
  ~Connection() {
    if (wake >= 0) ::close(wake);
  }
  const int fd;
  const int wake;  // the reader looks again: at what waits in `out`, and at `drop`
  standin::Outbox out;
  std::mutex writeMu;  // the pieces of one packet go out together
  // drop and reset are set by Drop from another thread and read by the reader after a wake. done
  // is set last by ReadLoop, after the socket is closed, and Reap joins a reader only once done is
  // set.
  std::atomic<bool> drop{false};
  std::atomic<bool> reset{false};
  std::atomic<bool> done{false};
  StreamDecoder decoder;
  std::thread reader;
};

LinkSimServer::LinkSimServer() = default;

LinkSimServer::~LinkSimServer() { Stop(); }

// The wake eventfd is made only after listening succeeds, and the accept thread starts last. A
// failed Start therefore leaves no thread, and Stop returns at once because listenFd_ < 0.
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
    // stopping_ makes a second Stop, made while one is running, return at once instead of closing
    // the descriptors twice.
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
  }
  // One write ends the accept loop and every reader. All of them poll wakeFd_ and none reads it
  // back, so it stays readable for all of them.
  Wake(wakeFd_);
  if (acceptThread_.joinable()) acceptThread_.join();
  // With the accept thread joined, no connection can be added anymore, so Reap(true) joins every
  // reader there is.
  Reap(true);
  ::close(listenFd_);
  ::close(wakeFd_);
  std::lock_guard<std::mutex> g(mu_);
  listenFd_ = wakeFd_ = -1;
  // accepted_ counts the connections since the last Start, for WaitForConnections.
  accepted_ = 0;
  stopping_ = false;  // the server may be started again
}

// Joins the reader threads of the connections that have ended (of all, when stopping: the stop
// wake ends every reader).
void LinkSimServer::Reap(bool all) {
  // Readers are joined outside mu_. A reader may be blocked on mu_ while recording or answering,
  // and it could never finish if the join held that lock.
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
    // The 200 ms limit lets ended connections be reaped even when no client arrives.
    const int r = ::poll(p, 2, 200);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Reap(false);
    // Checked before accepting, so a stop wins over a client that is waiting.
    if (p[1].revents) return;
    if (r == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only connections whose Outbox is still open count toward the limit, so a cut connection not
    // yet reaped holds no place. Past the limit, the new socket is closed at once.
    if (OpenConnections() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Connection>(fd);
    std::lock_guard<std::mutex> g(mu_);
    connections_.push_back(c);
    ++accepted_;
    // The thread is started under mu_ after the connection is listed, so Reap never copies it
    // before its reader is set. The captured shared_ptr keeps the Connection alive while the
    // reader runs.
    c->reader = std::thread([this, c] { ReadLoop(c); });
    cv_.notify_all();
  }
}

size_t LinkSimServer::OpenConnections() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& c : connections_) n += c->out.Open() ? 1 : 0;
  return n;
}

void LinkSimServer::ReadLoop(std::shared_ptr<Connection> c) {
  ReadConnection(*c);
  // The reader owns the descriptor: it closes it when the connection ends for any reason.
  c->out.Close();
  if (c->reset.load()) {
    const linger l{1, 0};  // close with a reset instead of a graceful end
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(c->fd, SHUT_RDWR);
  }
  ::close(c->fd);
  c->decoder = StreamDecoder();  // its buffers go with the connection
  // Set last, so Reap joins only a reader that has already closed its socket.
  c->done.store(true);
}

void LinkSimServer::RecordLocked(std::deque<Recorded>& records, const SimRecord& r) {
  // Called with mu_ held. Serials increase across both lists. Past kMaxRecords the oldest record
  // is dropped, and every waiter is woken to look again.
  records.push_back({r, false, true, ++nextSerial_});
  if (records.size() > kMaxRecords) records.pop_front();
  cv_.notify_all();
}

void LinkSimServer::ReadConnection(Connection& conn) {
  Connection* c = &conn;
  uint8_t buf[8192];
  for (;;) {
    // POLLOUT is asked for only while bytes wait; otherwise poll would return at once for every
    // writable socket.
    const short events = static_cast<short>(POLLIN | (c->out.Waiting() ? POLLOUT : 0));
    pollfd p[3] = {{c->fd, events, 0}, {wakeFd_, POLLIN, 0}, {c->wake, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    // Drained so that it does not fire again. It only makes the loop look again at what waits in
    // out and at drop.
    if (p[2].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(c->wake, &count, sizeof count);
    }
    // Ends the connection after a Drop, or after a write on another thread has cut the Outbox.
    if (c->drop.load() || !c->out.Open()) return;
    if (p[0].revents & POLLOUT) c->out.Flush();
    // A pass woken only for room or by a wake reads nothing.
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // MSG_DONTWAIT keeps the reader from blocking in recv, since it must stay free to flush and to
    // see wakes. A return of 0 (the peer ended) or a hard error ends the connection.
    const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return;
    c->decoder.Feed(buf, static_cast<size_t>(n));
    for (SimRecord& r : c->decoder.Take()) {
      {
        std::lock_guard<std::mutex> g(mu_);
        // The decoder's count is for this connection only; the largest count over all connections
        // is kept.
        rejected_ = std::max(rejected_, c->decoder.RejectedPackets());
      }
      if (r.type == vexacom::linkwire::kRecordResponse) {
        // A client's answer to a command of ours: recorded, never answered.
        ResponseWatcher watcher;
        {
          std::lock_guard<std::mutex> g(mu_);
          RecordLocked(responses_, r);
          // The watcher is copied under mu_ and called outside it, so it may call back into the
          // server.
          watcher = responseWatcher_;
        }
        if (watcher) watcher(r);
        continue;
      }
      if (r.type != vexacom::linkwire::kRecordCommand) continue;  // nothing else asks for an answer
      // Answered outside mu_, since the script may take time or call back into the server.
      std::vector<SimRecord> replies = Answer(r);
      SimFaults faults;
      {
        std::lock_guard<std::mutex> g(mu_);
        faults = faults_;
      }
      // A silent fault still records the command and marks it answered, so waiters find it even
      // though the client gets nothing.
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
        // For example, 45 replies go as packets of 20, 20 and 5, each preceded by the fault's junk
        // bytes and written in splitChunk pieces.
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
        // Found by serial, searching from the newest. Other readers may have recorded commands
        // since, and older records may have been dropped.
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
    // With no script set, a code given to SetReply gets its stored result and parameters, and any
    // other code gets result 0. A script set is copied and called outside mu_.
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

// A later SetReply for the same code replaces the earlier one. Stored replies are used only while
// no script is set.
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

// accepted_ counts every connection accepted since Start, including ones that have already ended.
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
          // Only records not yet taken and already answered match, oldest first. Each is handed
          // out once, so a second wait for the same code gets the next match.
          if (!r.taken && r.answered && r.record.code == code) {
            found = &r;
            return true;
          }
        }
        return false;
      });
  if (!ok) return false;
  // found points into the deque. It stays valid here because records are dropped only under mu_,
  // which is still held.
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
    if ((*it)->out.Open()) return *it;
  return nullptr;
}

// Never waits for the peer: what its socket cannot take at once waits in the connection's queue,
// which its reader sends when there is room.
bool LinkSimServer::WriteTo(Connection& c, const std::vector<uint8_t>& bytes, size_t chunk) {
  // writeMu keeps the pieces of one packet from interleaving with another writer's pieces on this
  // connection.
  std::lock_guard<std::mutex> g(c.writeMu);
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A chunk of 0 means one write of everything. With chunk 3 and 8 bytes, the writes are 3, 3 and
  // 2 bytes.
  if (chunk == 0) chunk = all.size();
  bool open = c.out.Open();
  for (size_t at = 0; open && at < all.size(); at += chunk) {
    if (at > 0) std::this_thread::yield();  // gives the peer a chance to read each piece on its own
    open = c.out.Write(all.substr(at, chunk));
  }
  // The reader is woken only when bytes wait, so that it adds POLLOUT to its poll.
  if (c.out.Waiting()) Wake(c.wake);
  return open;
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
  // The fault's bad checksum adds to the caller's request and never clears it.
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
  c->reset.store(reset);
  c->drop.store(true);
  // The reader closes the socket itself after this wake; Drop returns without waiting for it.
  Wake(c->wake);
}

}  // namespace linksim
