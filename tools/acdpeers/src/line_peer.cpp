/*
 * Implements the shared line peer. A listener on the constructing thread's message loop accepts
 * clients into a map keyed by a connection number that only grows. Each client's reads are
 * appended to its partial buffer and cut at CR LF into recorded lines, which are handed to the
 * subclass's OnLine. Sends go to a chosen connection or the newest one, either at once or through
 * one-shot loop timers. Closed clients are erased later by a task posted to the loop, which a weak
 * pointer to alive_ turns into a no-op once the peer is gone. LoopThread owns a loop on its own
 * thread and runs functions there while the caller waits.
 */
#include "line_peer.h"

#include <algorithm>
#include <future>

#include "platform/win/codepage.h"

namespace acdpeers {

namespace ui = platform::ui;

namespace {
// Code page 936 is the wire encoding; UTF-8 is the other side of every conversion below.
constexpr uint32_t kGbk = 936;
// A client's unfinished line is dropped beyond this.
constexpr size_t kMaxPartial = 1u << 20;
// The record keeps the newest lines.
constexpr size_t kMaxRecorded = 4096;
// Connection requests beyond this many open clients are not taken.
constexpr int kMaxClients = 64;

// Shared by both drop paths in OnData: a complete line over the limit, and an unfinished tail over
// it.
std::string TooLong(int connection) {
  return "connection " + std::to_string(connection) + ": a line longer than 1 MiB dropped";
}
}  // namespace

std::string ToWire(std::string_view utf8) {
  return platform::win::ConvertCodePage(utf8, platform::win::kCodePageUtf8, kGbk);
}

std::string FromWire(std::string_view gbk) {
  return platform::win::ConvertCodePage(gbk, kGbk, platform::win::kCodePageUtf8);
}

// Bytes below 0x20, DEL and the backslash become \xNN, and so do the two-byte UTF-8 forms of
// U+0080 to U+009F; other multibyte UTF-8 passes unchanged. For example, "a\tb" gives "a\x09b" and
// the bytes C2 85 give "\x85". A literal backslash becomes "\x5C", so it cannot be mistaken for an
// escape.
std::string Printable(std::string_view utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  auto escape = [&](unsigned v) {
    out += "\\x";
    out += kHex[v >> 4];
    out += kHex[v & 15];
  };
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7F || b == '\\') {
      escape(b);
    } else if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      // A C1 control character (U+0080 to U+009F).
      escape(static_cast<unsigned char>(utf8[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// Every timer and posted task of the peer goes through loop_, so a thread without a loop is
// refused at once.
LinePeer::LinePeer(Options options) : options_(std::move(options)), loop_(ui::MessageLoop::Current()) {
  if (loop_ == nullptr) throw std::logic_error("a peer needs a message loop on its thread");
}

// Pending delayed sends are stopped because their callbacks capture this.
LinePeer::~LinePeer() {
  Stop();
  for (auto& [id, pending] : timers_) loop_->StopTimer(id);
}

// Stop comes first, so a restart drops every client; port_ survives it so that the peer comes back
// on the same port.
bool LinePeer::Start(int32_t* error) {
  Stop();
  listener_ = std::make_unique<ui::SocketControl>();
  listener_->SetBindAddress(options_.bind);
  // Started again, it keeps the port it had.
  listener_->SetLocalPort(port_ != 0 ? port_ : options_.port);
  listener_->onConnectionRequest = [this](int32_t request) { OnRequest(request); };
  const int32_t r = listener_->Listen();
  if (error != nullptr) *error = r;
  if (r != 0) {
    listener_.reset();
    return false;
  }
  // Read back from the socket, so an option port of 0 yields the free port that was actually
  // taken.
  port_ = listener_->LocalPort();
  return true;
}

void LinePeer::Stop() {
  listener_.reset();
  clients_.clear();
}

// The client limit applies only to peers that keep every client; a one-client peer closes all
// earlier clients instead. A failed accept still uses up its number, so numbers are never reused.
void LinePeer::OnRequest(int32_t requestId) {
  if (!options_.oneClient && OpenConnections() >= kMaxClients) {
    Say("connection refused: " + std::to_string(kMaxClients) + " clients");
    return;
  }
  if (options_.oneClient) {
    for (auto& [id, c] : clients_) c.socket->Close();
    clients_.clear();
  }
  const int index = nextConnection_++;
  Client& c = clients_[index];
  c.socket = std::make_unique<ui::SocketControl>();
  if (c.socket->Accept(requestId) != 0) {
    clients_.erase(index);
    return;
  }
  // The callbacks capture the number, not the map entry, because the entry can be erased while the
  // socket lives on.
  c.socket->onDataArrival = [this, index](size_t) { OnData(index); };
  c.socket->onClose = [this, index] { Forget(index); };
  c.socket->onError = [this, index](int32_t, const std::string&) { Forget(index); };
  Say("connection " + std::to_string(index));
  OnConnected(index);
}

void LinePeer::Forget(int connection) {
  // Not here: the socket's own event is running. The next look at the clients skips it.
  Say("connection " + std::to_string(connection) + " closed");
  std::weak_ptr<bool> alive = alive_;
  // The deferred erase checks that the peer still exists and that the socket has not reconnected;
  // otherwise it leaves the entry alone.
  loop_->PostTask([this, alive, connection] {
    if (alive.expired()) return;
    auto it = clients_.find(connection);
    if (it != clients_.end() && it->second.socket->State() != ui::sckConnected) clients_.erase(it);
  });
}

void LinePeer::OnData(int connection) {
  auto it = clients_.find(connection);
  if (it == clients_.end()) return;
  Client& c = it->second;
  // Counted once per read across all connections, so every line cut from the same read shares one
  // arrival number.
  const size_t arrival = ++arrivals_;
  // A CR at the end of what came before may pair with an LF at the start of this.
  const size_t from = c.partial.empty() ? 0 : c.partial.size() - 1;
  c.partial += c.socket->GetData();
  size_t begin = 0;
  for (size_t end; (end = c.partial.find("\r\n", std::max(begin, from))) != std::string::npos;
       begin = end + 2) {
    if (c.skipping) {
      // The rest of a dropped line goes with it.
      c.skipping = false;
      continue;
    }
    // A line whose CR LF arrived in the same buffer is dropped too; in the test, 1 MiB + 1 'x'
    // followed by "0011\r\n" in one read is discarded whole.
    if (end - begin > kMaxPartial) {
      Say(TooLong(connection));
      continue;
    }
    ReceivedLine line;
    line.connection = connection;
    line.arrival = arrival;
    line.bytes = c.partial.substr(begin, end + 2 - begin);
    line.text = FromWire(std::string_view(c.partial).substr(begin, end - begin));
    // At most kMaxRecorded lines are kept; the oldest one goes first.
    if (lines_.size() >= kMaxRecorded) lines_.erase(lines_.begin());
    lines_.push_back(line);
    Say("<- " + line.text);
    OnLine(lines_.back());
    // The line's handler may have closed this connection.
    if (clients_.find(connection) == clients_.end()) return;
  }
  // Consumed lines are removed and only the unfinished tail is kept for the next read.
  c.partial.erase(0, begin);
  // With a tail of 1 MiB + 1 'x' and no CR LF, skipping is set and the tail is emptied. The next
  // read "0011\r\n0007123\r\n" then loses "0011" as the end of the dropped line and handles only
  // "0007123".
  if (c.partial.size() > kMaxPartial) {
    if (!c.skipping) Say(TooLong(connection));
    c.skipping = true;
    // Kept: a CR that may pair with the next byte.
    c.partial = c.partial.back() == '\r' ? "\r" : "";
  }
}

std::vector<std::string> LinePeer::Texts() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.text);
  return out;
}

// Closed sockets stay in the map until their posted erase runs, so only connected ones are
// counted.
int LinePeer::OpenConnections() const {
  int n = 0;
  for (const auto& [id, c] : clients_)
    if (c.socket->State() == ui::sckConnected) ++n;
  return n;
}

// Reverse order of the map means the highest number, i.e. the newest accepted client, that is
// still connected.
int LinePeer::Current() const {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it)
    if (it->second.socket->State() == ui::sckConnected) return it->first;
  return 0;
}

// With no open client, Current gives 0; no client has that number, so the send reports false.
bool LinePeer::SendBytes(std::string_view bytes, int connection) {
  if (connection == 0) connection = Current();
  auto it = clients_.find(connection);
  if (it == clients_.end()) return false;
  return it->second.socket->SendData(bytes) == 0;
}

// The callback needs its own timer id, which exists only after StartTimer returns, hence the
// shared holder. The callback stops the timer so it fires once, and a connection of 0 is resolved
// when it fires, not now.
void LinePeer::SendBytesLater(std::string bytes, uint32_t delayMs, int connection) {
  auto id = std::make_shared<uint32_t>(0);
  *id = loop_->StartTimer(delayMs, [this, id, bytes = std::move(bytes), connection] {
    loop_->StopTimer(*id);
    timers_.erase(*id);
    SendBytes(bytes, connection);
  });
  // Recorded so that the destructor can stop the timers still pending.
  timers_[*id] = true;
}

// Unlike Forget, this erases at once, because no socket event of this client is running.
void LinePeer::CloseConnection(int connection) {
  if (connection == 0) connection = Current();
  auto it = clients_.find(connection);
  if (it == clients_.end()) return;
  it->second.socket->Close();
  clients_.erase(it);
}

// ---- LoopThread --------------------------------------------------------------------------------

LoopThread::LoopThread() {
  // The promise hands the new loop's queue back to the constructor, which waits until the loop
  // exists.
  std::promise<std::shared_ptr<ui::LoopQueue>> ready;
  auto f = ready.get_future();
  thread_ = std::thread([&ready] {
    ui::MessageLoop loop;
    ready.set_value(loop.Queue());
    loop.Run();
  });
  queue_ = f.get();
}

LoopThread::~LoopThread() {
  // The quit is posted to the loop's queue, and the join then waits for that thread to end.
  queue_->PostQuit(0);
  thread_.join();
}

// fn and done are captured by reference, which holds because the caller waits for the task; if the
// post fails, fn never runs and nothing is awaited. A call from the loop's own thread would wait
// on a task that only this thread can run.
void LoopThread::Call(const std::function<void()>& fn) {
  std::promise<void> done;
  auto f = done.get_future();
  if (!queue_->PostTask([&fn, &done] {
        fn();
        done.set_value();
      }))
    return;
  f.get();
}

}  // namespace acdpeers
