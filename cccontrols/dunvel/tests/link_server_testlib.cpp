/*
 * Simulates a link server in memory for tests. Each Stream the server makes owns a Pipe, and
 * Connect makes that pipe the server's current one, so only the newest connection is served.
 * Client bytes go through Send into OnClientBytes, which feeds the shared frame decoder and
 * handles each complete frame under the server's mutex. Replies are encoded and appended to the
 * pipe's toClient buffer, which the client drains with WaitReadable and Read. The server's
 * records, handlers, ids and each stream's pipe and cancel flag are guarded by the one mutex mu_.
 */
#include "link_server_testlib.h"

#include "platform/win/clock.h"
#include "untZrSocketConst.h"

namespace linktest {

// Builds a form from MessageName plus the given fields and returns its encoding; used both for
// replies (the request name plus "Return") and for pushed events.
std::string Message(const std::string& name, const Pairs& fields) {
  TZrForm f;
  f.SetValue("MessageName", name);
  for (const auto& [k, v] : fields) f.SetValue(k, v);
  return f.Encode();
}

bool IsCommand(const std::string& name) {
  static const char* const kCommands[] = {
      "Ext_AnswerCall",        "Ext_DropCall",         "Ext_MakeCall",           "Ext_Monitor",
      "Ext_ForceInsert",       "Ext_ForceDropCall",    "Ext_PickUp",             "Ext_TransferCall",
      "Ext_CancelTransfer",    "Ext_ThreeParty",       "Ext_SendMessage",        "Ext_PlayVoice",
      "Ext_StopPlayVoice",     "MeetingRoom_MakeCall", "MeetingRoom_ClearMember", "MeetingRoom_DeleteMember",
      "MeetingRoom_LetSpeak",  "MeetingRoom_StopSpeak", "MeetingRoom_MoveMember",
  };
  // Each entry is matched with the "Link." prefix, so "Link.Ext_DropCall" is a command but a bare
  // "Ext_DropCall" is not.
  for (const char* c : kCommands) {
    if (name == std::string("Link.") + c) return true;
  }
  return false;
}

class FakeServer::Stream final : public IByteStream {
 public:
  explicit Stream(FakeServer& server) : server_(server) {}
  ~Stream() override { Close(); }

  // Host, port and timeout are ignored. The old pipe is closed first, and the decoder is reset so
  // a partial frame from the old connection is never joined to the new one's bytes.
  void Connect(const std::string&, int32_t, uint32_t) override {
    Close();
    std::lock_guard<std::mutex> g(server_.mu_);
    pipe_ = std::make_shared<Pipe>();
    server_.current_ = pipe_;
    server_.decoder_.Reset();
    ++server_.connects_;
  }
  // Marking the pipe closed lets a reader see end of stream. current_ is cleared only if it is
  // still this stream's pipe, so closing an older stream leaves a newer connection attached.
  void Close() override {
    std::lock_guard<std::mutex> g(server_.mu_);
    if (pipe_) pipe_->closed = true;
    if (server_.current_ == pipe_) server_.current_.reset();
    pipe_.reset();
  }
  size_t Send(const char* data, size_t size, uint32_t) override {
    std::shared_ptr<Pipe> pipe;
    {
      std::lock_guard<std::mutex> g(server_.mu_);
      // The pipe is copied and the lock released before OnClientBytes, which takes mu_ itself;
      // std::mutex is not recursive.
      pipe = pipe_;
      if (!pipe || pipe->closed) throw EZrSocketError("not connected");
    }
    server_.OnClientBytes(pipe, std::string(data, size));
    return size;
  }
  // Polls once per millisecond: -1 with no pipe, after Interrupt or while cancelled; 1 when bytes
  // wait or the pipe is closed, so Read can report end of stream; 0 once `ms` has passed. With ms
  // 0 it checks once.
  int WaitReadable(uint32_t ms) override {
    auto& clock = platform::win::CurrentClock();
    const uint64_t start = clock.NowMs();
    for (;;) {
      {
        std::lock_guard<std::mutex> g(server_.mu_);
        if (!pipe_ || pipe_->interrupted || cancelled_) return -1;
        if (!pipe_->toClient.empty() || pipe_->closed) return 1;
      }
      if (clock.NowMs() - start >= ms) return 0;
      clock.SleepMs(1);
    }
  }
  long Read(char* buf, size_t size) override {
    std::lock_guard<std::mutex> g(server_.mu_);
    if (!pipe_) return -1;
    // 0 means a closed and drained pipe; -2 means open but nothing yet.
    if (pipe_->toClient.empty()) return pipe_->closed ? 0 : -2;
    const size_t n = std::min(size, pipe_->toClient.size());
    pipe_->toClient.copy(buf, n);
    pipe_->toClient.erase(0, n);
    return static_cast<long>(n);
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> g(server_.mu_);
    // The flag sits on the pipe, so only the next Connect, which makes a new pipe, clears it. The
    // cancel flag belongs to the stream and lasts until Cancel(false).
    if (pipe_) pipe_->interrupted = true;
  }
  void Cancel(bool on) override {
    std::lock_guard<std::mutex> g(server_.mu_);
    cancelled_ = on;
  }

 private:
  FakeServer& server_;
  std::shared_ptr<Pipe> pipe_;  // guarded by server_.mu_
  bool cancelled_ = false;      // guarded by server_.mu_
};

FakeServer::FakeServer() {
  On("Link.Link_ConnectServer", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"ClientIP", "10.1.2.3"}, {"CurrentTime", "2024-05-06 07:08:09"}});
  });
}

void FakeServer::On(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> g(mu_);
  handlers_[name] = std::move(handler);
}

void FakeServer::Withhold(const std::string& name) {
  // With nullopt HandleLocked still acknowledges and records the request but sends no reply.
  On(name, [](const TZrForm&) { return std::optional<Pairs>(); });
}

void FakeServer::Before(const std::string& name, std::vector<std::string> bodies) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces any earlier list for the name; the list is used once, then erased.
  before_[name] = std::move(bodies);
}

bool FakeServer::Push(const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  if (!current_) return false;
  // Pushed frames share the server's id sequence with replies.
  WriteLocked(*current_, nextOwnId_++, ZR_KIND_DATA, body);
  return true;
}

void FakeServer::Cut() {
  std::lock_guard<std::mutex> g(mu_);
  // No close frame is sent; the client's next Read on the drained pipe returns 0.
  if (current_) current_->closed = true;
  current_.reset();
}

void FakeServer::SendClose() {
  std::lock_guard<std::mutex> g(mu_);
  // Only queues a close frame with id 0; the pipe stays open until the client closes it.
  if (current_) WriteLocked(*current_, 0, ZR_KIND_CLOSE, std::string());
}

void FakeServer::SetRefuseHandshake(bool refuse) {
  std::lock_guard<std::mutex> g(mu_);
  refuseHandshake_ = refuse;
}

std::vector<Frame> FakeServer::ClientFrames() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

std::vector<TZrForm> FakeServer::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::vector<std::string> FakeServer::RequestNames() const {
  std::vector<std::string> names;
  for (const auto& f : Requests()) names.push_back(f.GetValue("MessageName"));
  return names;
}

size_t FakeServer::Connects() const {
  std::lock_guard<std::mutex> g(mu_);
  return connects_;
}

void FakeServer::ClearRecords() {
  std::lock_guard<std::mutex> g(mu_);
  frames_.clear();
  requests_.clear();
}

std::unique_ptr<IByteStream> FakeServer::MakeStream() { return std::make_unique<Stream>(*this); }

void FakeServer::OnClientBytes(const std::shared_ptr<Pipe>& pipe, const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // Bytes from a stream that is no longer current are dropped, since the decoder belongs to the
  // current connection.
  if (pipe != current_) return;
  decoder_.Append(bytes.data(), bytes.size());
  TSocketMessage frame;
  while (decoder_.Next(frame) == TZrFrameDecoder::kFrame) HandleLocked(*pipe, frame);
}

void FakeServer::HandleLocked(Pipe& pipe, const TSocketMessage& m) {
  // Every frame is recorded, repeats and unknown kinds included, before its kind is looked at.
  frames_.push_back(Frame{m.Id, m.Kind, static_cast<int32_t>(m.Text.size()), m.Text});
  switch (m.Kind) {
    case ZR_KIND_CONNECT:
      if (refuseHandshake_) {
        WriteLocked(pipe, 0, ZR_KIND_CLOSE, std::string());
        return;
      }
      // A fresh connect restarts both sequences; a resume keeps them and echoes the client's text
      // as the handshake.
      nextOwnId_ = 1;
      lastClientId_ = 0;
      WriteLocked(pipe, 0, ZR_KIND_HANDSHAKE, "KEY-1");
      return;
    case ZR_KIND_RESUME:
      WriteLocked(pipe, 0, ZR_KIND_HANDSHAKE, m.Text);
      return;
    case ZR_KIND_KEEPALIVE:
      WriteLocked(pipe, 0, ZR_KIND_KEEPALIVE, std::string());
      return;
    case ZR_KIND_CLOSE:
      pipe.closed = true;
      return;
    case ZR_KIND_DATA:
      break;
    default:
      return;
  }
  // Data frames are always acknowledged, repeats too. After ids 1 and 2, a second 2 gets an ack
  // but is neither recorded nor answered.
  WriteLocked(pipe, m.Id, ZR_KIND_ACK, std::string());
  if (m.Id <= lastClientId_) return;  // a repeat
  lastClientId_ = m.Id;
  TZrForm request;
  request.Decode(m.Text);
  requests_.push_back(request);
  const std::string name = request.GetValue("MessageName");
  // Link requests are answered; other names only when a handler is set for them.
  const auto h = handlers_.find(name);
  // Commands are never answered, even when a handler is set for them.
  if ((name.rfind("Link.", 0) != 0 && h == handlers_.end()) || IsCommand(name)) return;
  std::optional<Pairs> fields = Pairs{{"Result", ""}};
  // The default reply is an empty "Result"; a handler replaces it or returns nullopt to withhold
  // it.
  if (h != handlers_.end()) fields = h->second(request);
  if (!fields) return;
  // Queued bodies go out only when a reply is sent, each with its own id; a withheld reply leaves
  // them for the next request.
  if (auto b = before_.find(name); b != before_.end()) {
    for (const auto& body : b->second) WriteLocked(pipe, nextOwnId_++, ZR_KIND_DATA, body);
    before_.erase(b);
  }
  WriteLocked(pipe, nextOwnId_++, ZR_KIND_DATA, Message(name + "Return", *fields));
}

// Callers hold mu_; frames are appended, so earlier unread bytes keep their order.
void FakeServer::WriteLocked(Pipe& pipe, int32_t id, int32_t kind, const std::string& body) {
  pipe.toClient += ZrEncodeFrame(id, kind, body);
}

}  // namespace linktest
