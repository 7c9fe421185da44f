/*
 * Runs the simulated server's connections and sessions. Attach registers a connection with its
 * writer and cutter. OnBytes feeds that connection's FrameReader and handles each whole frame. The
 * first frame must be a connect or a resume, which binds the connection to a session under a
 * random key. Data frames are acknowledged, decoded into Messages and answered by a handler or by
 * preset results, which can be withheld, lost, repeated or preceded by other messages. The
 * server's own data frames take ids from the session and stay in its unacked map until
 * acknowledged, and they go again on resume. All state sits behind mu_; every *Locked method
 * expects mu_ to be held already.
 */
#include "ccserver.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <tuple>

#include "platform/win/clock.h"

namespace ccserver {
namespace {

using platform::win::CurrentClock;

std::string KindName(int32_t kind) {
  switch (kind) {
    case ZR_KIND_CONNECT:
      return "connect";
    case ZR_KIND_RESUME:
      return "resume";
    case ZR_KIND_HANDSHAKE:
      return "handshake";
    case ZR_KIND_CLOSE:
      return "close";
    case ZR_KIND_DATA:
      return "data";
    case ZR_KIND_ACK:
      return "ack";
    case ZR_KIND_KEEPALIVE:
      return "keep-alive";
    default:
      return "kind " + std::to_string(kind);
  }
}

// ASCII letters are folded, so "AgentPwd" and "PassWord" are both masked.
bool IsSecretName(const std::string& name) {
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.find("pass") != std::string::npos || lower.find("pwd") != std::string::npos;
}

// A data frame's header announcing `length` body bytes, without the body.
std::string HeaderWithLength(int32_t length) {
  // EncodeFrame with an empty body gives a complete header, and its length bytes are then
  // overwritten so it can announce any length, even a negative one or one above the limit.
  std::string h = EncodeFrame(1, ZR_KIND_DATA, std::string_view());
  const auto u = static_cast<uint32_t>(length);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return h;
}

}  // namespace

// The one place that turns ANSI text into UTF-8 for people to read.
std::string AnsiForDisplay(const std::string& ansi) {
  std::string out;
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  // If the converter cannot be opened, the text is returned unconverted.
  if (cd == reinterpret_cast<iconv_t>(-1)) return ansi;
  size_t i = 0;
  while (i < ansi.size()) {
    const unsigned char c = static_cast<unsigned char>(ansi[i]);
    if (c < 0x80) {
      // Control bytes and DEL are written as "\xNN" so they cannot upset a log line.
      if (c < 0x20 || c == 0x7f) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02X", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // One double-byte character at a time, so a bad pair costs only itself.
    char in[2] = {ansi[i], i + 1 < ansi.size() ? ansi[i + 1] : '\0'};
    char buf[8];
    char* inPtr = in;
    size_t inLeft = i + 1 < ansi.size() ? 2 : 1;
    char* outPtr = buf;
    size_t outLeft = sizeof buf;
    if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) && inLeft == 0) {
      out.append(buf, sizeof buf - outLeft);
      i += 2;
    } else {
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
      // Only one byte is skipped, so its second byte is tried again as the start of a character.
      ++i;
    }
  }
  ::iconv_close(cd);
  return out;
}

std::string DescribeForm(const Message& message) {
  std::string out;
  for (const auto& [name, value] : message.Pairs()) {
    if (!out.empty()) out += ' ';
    out += AnsiForDisplay(name);
    out += '=';
    // Values of names containing "pass" or "pwd" are shown as "***", and names are always shown.
    out += IsSecretName(name) ? std::string("***") : AnsiForDisplay(value);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Server

uint32_t Server::Attach(Writer write, Cutter cut) {
  std::lock_guard<std::mutex> g(mu_);
  // Stale sessions are pruned only when a connection opens.
  ForgetStaleSessionsLocked();
  const uint32_t id = nextConn_++;
  conns_.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                 std::forward_as_tuple(std::move(write), std::move(cut), options_.MaxClientBody));
  LogLocked("connection " + std::to_string(id) + " opened");
  return id;
}

void Server::DetachSessionsLocked(uint32_t connId) {
  const uint64_t now = CurrentClock().NowMs();
  for (auto& [key, s] : sessions_) {
    if (s.conn == connId) {
      s.conn = 0;
      // A detachedAt of 0 means "attached", so a clock reading of 0 is stored as 1.
      s.detachedAt = now == 0 ? 1 : now;
    }
  }
}

// Sessions nobody resumed in time go, and the oldest detached ones beyond the limit.
void Server::ForgetStaleSessionsLocked() {
  const uint64_t now = CurrentClock().NowMs();
  std::vector<std::pair<uint64_t, std::string>> detached;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = it->second;
    // Detached longer than kResumeWindowMs: the session can no longer be resumed.
    if (s.conn == 0 && s.detachedAt != 0 && now - s.detachedAt >= kResumeWindowMs) {
      it = sessions_.erase(it);
      continue;
    }
    if (s.conn == 0) detached.emplace_back(s.detachedAt, it->first);
    ++it;
  }
  if (detached.size() <= kMaxDetachedSessions) return;
  // Sorted by detach time, oldest first; with a limit of 2 and 5 detached sessions, the 3 oldest
  // are erased.
  std::sort(detached.begin(), detached.end());
  for (size_t i = 0; i + kMaxDetachedSessions < detached.size(); ++i) {
    if (currentKey_ == detached[i].second) currentKey_.clear();
    sessions_.erase(detached[i].second);
  }
}

void Server::Detach(uint32_t conn) {
  std::lock_guard<std::mutex> g(mu_);
  // Nothing is logged for a connection that is already gone, for example one that was cut.
  if (conns_.erase(conn) == 0) return;
  DetachSessionsLocked(conn);
  LogLocked("connection " + std::to_string(conn) + " closed");
}

template <typename T>
void Server::Bounded(std::deque<T>& records, T item) {
  records.push_back(std::move(item));
  if (records.size() > kMaxRecords) records.pop_front();
}

void Server::RecordFrameLocked(uint32_t connId, bool fromClient, int32_t id, int32_t kind,
                               const std::string& body) {
  // The full body length is recorded, but only the first kMaxRecordedBody bytes are kept.
  Bounded(frames_, FrameRecord{connId, fromClient, id, kind, static_cast<int32_t>(body.size()),
                               body.substr(0, kMaxRecordedBody)});
}

void Server::OnBytes(uint32_t connId, const char* data, size_t size) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = conns_.find(connId);
  if (it == conns_.end()) return;
  it->second.reader.Feed(data, size);
  for (;;) {
    // Handling a frame can cut the connection and erase it from conns_, so the iterator is looked
    // up again on every turn.
    it = conns_.find(connId);
    if (it == conns_.end()) return;
    WireFrame frame;
    const auto status = it->second.reader.Next(frame);
    if (status == FrameReader::kNeedMore) return;
    if (status == FrameReader::kBadLength) {
      LogLocked("connection " + std::to_string(connId) + ": bad frame length, cut");
      CutLocked(connId);
      return;
    }
    if (status == FrameReader::kTooLong) {
      LogLocked("connection " + std::to_string(connId) + ": frame longer than " +
                std::to_string(options_.MaxClientBody) + " bytes, cut");
      CutLocked(connId);
      return;
    }
    RecordFrameLocked(connId, true, frame.id, frame.kind, frame.body);
    HandleFrameLocked(connId, it->second, frame);
  }
}

void Server::HandleFrameLocked(uint32_t connId, Conn& conn, const WireFrame& frame) {
  // Keep-alives are not logged, so they do not flood the log.
  if (frame.kind != ZR_KIND_KEEPALIVE) {
    LogLocked("<- " + KindName(frame.kind) + " id " + std::to_string(frame.id) + " length " +
              std::to_string(frame.body.size()));
  }
  if (!conn.greeted) {
    if (frame.kind == ZR_KIND_CONNECT) {
      // Silently ignored, and the connection stays ungreeted, so a later connect or resume is
      // still treated as the first frame.
      if (options_.SilentHandshake) return;
      conn.greeted = true;
      // The connection counts as greeted but has no session key, so its later frames find no
      // session and are ignored.
      if (options_.RefuseConnect) {
        WriteLocked(connId, 0, ZR_KIND_CLOSE, std::string());
        return;
      }
      const std::string key = NewKeyLocked();
      Session& s = sessions_[key];
      s.conn = connId;
      s.detachedAt = 0;
      s.nextOwnId = options_.FirstOwnId;
      conn.key = key;
      currentKey_ = key;
      WriteLocked(connId, 0, ZR_KIND_HANDSHAKE, key);
    } else if (frame.kind == ZR_KIND_RESUME) {
      if (options_.SilentHandshake) return;
      conn.greeted = true;
      // The resume body is the key that an earlier handshake handed out.
      auto it = sessions_.find(frame.body);
      if (it == sessions_.end() || options_.RefuseResume) {
        LogLocked("resume refused");
        if (options_.CutOnRefuse) {
          CutLocked(connId);
        } else {
          WriteLocked(connId, 0, ZR_KIND_CLOSE, std::string());
        }
        return;
      }
      std::string key = frame.body;
      // The session keeps its unacked frames and id counters under a fresh key, and the client
      // learns that key from the handshake.
      if (options_.NewKeyOnResume) {
        Session moved = std::move(it->second);
        sessions_.erase(it);
        key = NewKeyLocked();
        it = sessions_.emplace(key, std::move(moved)).first;
      }
      Session& s = it->second;
      s.conn = connId;
      s.detachedAt = 0;
      conn.key = key;
      currentKey_ = key;
      WriteLocked(connId, 0, ZR_KIND_HANDSHAKE, key);
      // What the client did not acknowledge goes again, in order.
      for (const auto& [id, body] : s.unacked) WriteLocked(connId, id, ZR_KIND_DATA, body);
    } else {
      LogLocked("first frame is not a handshake, cut");
      CutLocked(connId);
    }
    return;
  }
  auto sit = sessions_.find(conn.key);
  if (sit == sessions_.end()) return;  // the session was closed
  Session& s = sit->second;
  switch (frame.kind) {
    case ZR_KIND_DATA: {
      if (!options_.WithholdAcks) {
        // WrongAckId acknowledges an id 1000 above the one received.
        const int32_t ackId = options_.WrongAckId ? frame.id + 1000 : frame.id;
        const int copies = options_.DoubleAck ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
          if (options_.AckDelayMs > 0) {
            // Delayed acks are sent only by Tick, once their time has come.
            pendingAcks_.push_back({CurrentClock().NowMs() + options_.AckDelayMs, connId, ackId});
          } else {
            WriteLocked(connId, ackId, ZR_KIND_ACK, std::string());
          }
        }
      }
      // Only ids above the highest one seen are answered: a repeated id 5 is acknowledged again
      // but not handled twice.
      if (frame.id > s.maxRecvId) {
        s.maxRecvId = frame.id;
        HandleRequestLocked(s, frame.body);
      }
      // The unacked map grows with the server's own pushes; past kMaxUnacked the session is
      // dropped and the connection cut.
      if (s.unacked.size() > kMaxUnacked) {
        LogLocked("connection " + std::to_string(connId) + ": more than " + std::to_string(kMaxUnacked) +
                  " frames unacknowledged, session closed");
        if (currentKey_ == conn.key) currentKey_.clear();
        sessions_.erase(conn.key);
        conn.key.clear();
        CutLocked(connId);
      }
      break;
    }
    case ZR_KIND_ACK:
      Bounded(acks_, frame.id);
      // Every ack is recorded, even one for an id the session is not holding.
      s.unacked.erase(frame.id);
      break;
    case ZR_KIND_KEEPALIVE:
      if (options_.AnswerKeepAlive) WriteLocked(connId, 0, ZR_KIND_KEEPALIVE, std::string());
      break;
    case ZR_KIND_CLOSE:
      LogLocked("session closed by the client");
      if (currentKey_ == conn.key) currentKey_.clear();
      // The session goes, but the connection stays open.
      sessions_.erase(sit);
      conn.key.clear();
      break;
    default:
      break;
  }
}

void Server::HandleRequestLocked(Session& session, const std::string& body) {
  // An undecodable body decodes to an empty message: it is recorded, but it has no MessageName and
  // so gets no reply.
  const Message request = Message::Decode(body);
  Bounded(messages_, request);
  const std::string name = request.GetValue("MessageName");
  LogLocked("request " + DescribeForm(request));
  if (name.empty()) return;
  // Names ending in "Return" are the client's own replies and are never answered.
  if (name.size() >= 6 && name.compare(name.size() - 6, 6, "Return") == 0) return;
  auto w = withheld_.find(name);
  if (w != withheld_.end() && w->second) return;
  Message reply;
  auto h = handlers_.find(name);
  if (h != handlers_.end()) {
    // A handler that returns false means no reply. A handler may set its own MessageName, and a
    // preset Result overrides the handler's.
    if (!h->second(request, reply)) return;
    if (reply.GetValue("MessageName").empty()) reply.SetValue("MessageName", name + "Return");
    auto r = results_.find(name);
    if (r != results_.end()) reply.SetValue("Result", r->second);
  } else {
    reply.SetValue("MessageName", name + "Return");
    auto r = results_.find(name);
    // Without a handler the reply always carries Result, empty when none is preset.
    reply.SetValue("Result", r == results_.end() ? std::string() : r->second);
    auto f = replyFields_.find(name);
    if (f != replyFields_.end()) {
      for (const auto& [n, v] : f->second) reply.SetValue(n, v);
    }
  }
  auto lost = lost_.find(name);
  // Lost replies are built and logged but never pushed, so they use up no own id.
  if (lost != lost_.end()) {
    LogLocked("reply lost " + DescribeForm(reply));
    if (--lost->second == 0) lost_.erase(lost);
    return;
  }
  auto b = before_.find(name);
  // Messages queued with SendBefore go out once, each under its own id, ahead of the reply; then
  // they are removed.
  if (b != before_.end()) {
    for (const Message& m : b->second) {
      LogLocked("before the reply " + DescribeForm(m));
      PushLocked(session, m.Encode(), false);
    }
    before_.erase(b);
  }
  LogLocked("reply " + DescribeForm(reply));
  PushLocked(session, reply.Encode(), false);
  auto repeated = repeated_.find(name);
  if (repeated != repeated_.end()) {
    LogLocked("reply again " + DescribeForm(reply));
    // The repeat is the same body under a new id.
    PushLocked(session, reply.Encode(), false);
    if (--repeated->second == 0) repeated_.erase(repeated);
  }
}

void Server::WriteRawLocked(uint32_t connId, const std::string& bytes) {
  auto it = conns_.find(connId);
  if (it == conns_.end()) return;
  it->second.write(bytes);
}

void Server::WriteLocked(uint32_t connId, int32_t id, int32_t kind, const std::string& body) {
  if (conns_.count(connId) == 0) return;
  RecordFrameLocked(connId, false, id, kind, body);
  WriteRawLocked(connId, EncodeFrame(id, kind, body));
}

void Server::CutLocked(uint32_t connId) {
  auto it = conns_.find(connId);
  if (it == conns_.end()) return;
  // The cutter is taken out before the connection is erased, and it is called last, after the
  // sessions are detached.
  Cutter cut = std::move(it->second.cut);
  conns_.erase(it);
  DetachSessionsLocked(connId);
  if (cut) cut();
}

int32_t Server::PushLocked(Session& session, const std::string& body, bool repeatId) {
  int32_t id;
  // With repeatId the last id is sent again, and its stored body is replaced; before any push
  // there is no last id, so a new one is used.
  if (repeatId && session.lastOwnId != 0) {
    id = session.lastOwnId;
  } else {
    id = session.nextOwnId++;
    session.lastOwnId = id;
  }
  session.unacked[id] = body;
  // A detached session only stores the body; it is sent when the session is resumed.
  if (session.conn != 0) WriteLocked(session.conn, id, ZR_KIND_DATA, body);
  return id;
}

Server::Session* Server::CurrentLocked() {
  auto it = sessions_.find(currentKey_);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::string Server::NewKeyLocked() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::random_device rd;
  std::string key;
  const uint64_t serial = ++keySerial_;
  for (int i = 0; i < 16; ++i) key += kHex[rd() & 15];
  // The serial makes every key unique even if the 16 random hex digits repeat.
  return key + "-" + std::to_string(serial);
}

void Server::LogLocked(const std::string& line) {
  if (logger_) logger_(line);
}

void Server::Tick() {
  std::lock_guard<std::mutex> g(mu_);
  // Delayed acks go out only when Tick is called, so the driver has to call it regularly; an ack
  // whose connection is gone is dropped by WriteLocked.
  if (pendingAcks_.empty()) return;
  const uint64_t now = CurrentClock().NowMs();
  std::vector<PendingAck> later;
  for (const auto& a : pendingAcks_) {
    if (a.due <= now) {
      WriteLocked(a.conn, a.id, ZR_KIND_ACK, std::string());
    } else {
      later.push_back(a);
    }
  }
  pendingAcks_.swap(later);
}

void Server::SetOptions(const FrameOptions& options) {
  std::lock_guard<std::mutex> g(mu_);
  options_ = options;
}

FrameOptions Server::Options() const {
  std::lock_guard<std::mutex> g(mu_);
  return options_;
}

void Server::SetLogger(Logger logger) {
  std::lock_guard<std::mutex> g(mu_);
  logger_ = std::move(logger);
}

void Server::SetResult(const std::string& name, const std::string& result) {
  std::lock_guard<std::mutex> g(mu_);
  results_[name] = result;
}

void Server::ClearResult(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  results_.erase(name);
}

void Server::SetReplyFields(const std::string& name,
                            std::vector<std::pair<std::string, std::string>> fields) {
  std::lock_guard<std::mutex> g(mu_);
  replyFields_[name] = std::move(fields);
}

void Server::SetWithheld(const std::string& name, bool withheld) {
  std::lock_guard<std::mutex> g(mu_);
  withheld_[name] = withheld;
}

namespace {

// The next `count` requests named `name` are to be counted down in `counts` (0: none).
void SetCount(std::map<std::string, uint32_t>& counts, const std::string& name, uint32_t count) {
  // A count of 0 removes the entry, so no request of that name is affected.
  if (count == 0) {
    counts.erase(name);
  } else {
    counts[name] = count;
  }
}

}  // namespace

void Server::LoseReplies(const std::string& name, uint32_t count) {
  std::lock_guard<std::mutex> g(mu_);
  SetCount(lost_, name, count);
}

void Server::RepeatReplies(const std::string& name, uint32_t count) {
  std::lock_guard<std::mutex> g(mu_);
  SetCount(repeated_, name, count);
}

void Server::SetHandler(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> g(mu_);
  handlers_[name] = std::move(handler);
}

void Server::SendBefore(const std::string& name, std::vector<Message> messages) {
  std::lock_guard<std::mutex> g(mu_);
  auto& list = before_[name];
  list.insert(list.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
}

int32_t Server::PushData(const std::string& body, bool repeatId) {
  std::lock_guard<std::mutex> g(mu_);
  Session* s = CurrentLocked();
  // Returns -1 when no session is current.
  return s ? PushLocked(*s, body, repeatId) : -1;
}

int32_t Server::PushMessage(const Message& message) {
  {
    // The lock is released before PushData, which takes the same non-recursive mutex again.
    std::lock_guard<std::mutex> g(mu_);
    LogLocked("push " + DescribeForm(message));
  }
  return PushData(message.Encode());
}

int32_t Server::PushEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  Message message;
  message.SetValue("MessageName", name);
  for (const auto& [n, v] : fields) message.SetValue(n, v);
  return PushMessage(message);
}

void Server::SendClose() {
  std::lock_guard<std::mutex> g(mu_);
  Session* s = CurrentLocked();
  if (s != nullptr && s->conn != 0) WriteLocked(s->conn, 0, ZR_KIND_CLOSE, std::string());
}

void Server::CutConnection() {
  std::lock_guard<std::mutex> g(mu_);
  Session* s = CurrentLocked();
  if (s != nullptr && s->conn != 0) CutLocked(s->conn);
}

void Server::SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  Session* s = CurrentLocked();
  if (s != nullptr && s->conn != 0) WriteRawLocked(s->conn, bytes);
}

// Crafted headers for sending through SendRaw: a length one above the protocol limit, a length of
// -1 (bytes FF FF FF FF), and a header cut to 6 bytes.
std::string Server::OversizeFrame() { return HeaderWithLength(ZR_MAX_FRAME_LENGTH + 1); }
std::string Server::NegativeLengthFrame() { return HeaderWithLength(-1); }
std::string Server::ShortHeader() { return HeaderWithLength(0).substr(0, 6); }

std::vector<FrameRecord> Server::Frames() const {
  std::lock_guard<std::mutex> g(mu_);
  // The records are copied out, so the caller can read them without holding the lock.
  return {frames_.begin(), frames_.end()};
}

std::vector<Message> Server::Messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return {messages_.begin(), messages_.end()};
}

std::vector<int32_t> Server::ClientAcks() const {
  std::lock_guard<std::mutex> g(mu_);
  return {acks_.begin(), acks_.end()};
}

std::string Server::CurrentKey() const {
  std::lock_guard<std::mutex> g(mu_);
  return currentKey_;
}

size_t Server::ConnectionCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return conns_.size();
}

size_t Server::SessionCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return sessions_.size();
}

void Server::ClearRecords() {
  std::lock_guard<std::mutex> g(mu_);
  frames_.clear();
  messages_.clear();
  acks_.clear();
}

// Polls `done` every millisecond without holding mu_, so `done` may call the locked accessors.
// With ms = 0, `done` is still checked once.
bool Server::WaitFor(const std::function<bool()>& done, uint32_t ms) const {
  auto& clock = CurrentClock();
  const uint64_t deadline = clock.NowMs() + ms;
  for (;;) {
    if (done()) return true;
    if (clock.NowMs() >= deadline) return false;
    clock.SleepMs(1);
  }
}

}  // namespace ccserver
