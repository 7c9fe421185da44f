/*
 * An in-memory network that lets controls' sockets talk to each other or to test-side Peer handles
 * without real sockets. FakeNetwork keeps listening sockets by port, peer listeners by host and
 * port, pending connection requests by request id, and connections by id. Each connection has end
 * a, the connecting side, and end b, the accepting side; each end is either a FakeSocket or a
 * Peer. Connect posts StartConnect to the socket's loop; a listener's connection request stays
 * pending until Accept or Refuse. Bytes travel through Deliver, and Closed detaches both ends and
 * erases the connection.
 */
#include <algorithm>
#include <deque>

#include "platform/ui/message_loop.h"
#include "platform/ui/socket_control.h"

namespace platform::ui {

// A control's socket on the fake network. Everything it reports goes through its loop.
class FakeNetwork::FakeSocket final : public SocketBackend {
 public:
  FakeSocket(FakeNetwork& net, MessageLoop& loop, SocketLink& link) : net_(net), loop_(loop), link_(link) {}
  // Clearing the alive flag first drops every task this socket has already posted through Later;
  // Close then frees its port and closes any connection as an orderly close, so the network must
  // outlive the socket.
  ~FakeSocket() override {
    *alive_ = false;
    Close();
  }

  // Returns 0 at once; the outcome arrives later as LinkConnected or LinkError from StartConnect,
  // which runs on this socket's loop.
  int32_t Connect(const std::string& host, uint16_t port) override {
    if (host.empty() || port == 0) return kSocketInvalidArg;
    Later([this, host, port] { net_.StartConnect(this, host, port); });
    return 0;
  }

  int32_t Listen(const std::string&, uint16_t port, uint16_t* boundPort) override {
    // Port 0 takes the first free port at or after nextPort_: with nextPort_ 5000 and 5000 already
    // listened on, the socket gets 5001 and nextPort_ becomes 5002. The host is ignored.
    if (port == 0) {
      while (net_.listeners_.count(net_.nextPort_) != 0) ++net_.nextPort_;
      port = net_.nextPort_++;
    }
    if (net_.listeners_.count(port) != 0) return kSocketAddressInUse;
    net_.listeners_[port] = this;
    listenPort_ = port;
    if (boundPort != nullptr) *boundPort = port;
    return 0;
  }

  // A request id works once, because it is erased from pending_ here. This socket becomes end b,
  // and the connecting end, if it is a socket, learns it is connected on its own loop.
  int32_t Accept(int32_t requestId) override {
    auto it = net_.pending_.find(requestId);
    if (it == net_.pending_.end()) return kSocketInvalidArg;
    const int32_t id = it->second;
    net_.pending_.erase(it);
    Connection& c = net_.connections_[id];
    c.b.socket = this;
    connection_ = id;
    sideA_ = false;
    connected_ = true;
    if (!c.early.empty()) {
      // Bytes a Peer sent before anyone accepted go out as one report. The string is cleared after
      // the move because a moved-from string has no specified content.
      Enqueue(std::move(c.early), false);
      c.early.clear();
    }
    if (FakeSocket* s = c.a.socket; s != nullptr) {
      s->Later([s] {
        s->connected_ = true;
        s->link_.LinkConnected();
      });
    }
    return 0;
  }

  int32_t Send(std::string_view bytes) override {
    // On the connecting end, connected_ stays false until Accept's posted task runs, so sending
    // before that fails.
    if (!connected_) return kSocketBadState;
    net_.Deliver(connection_, !sideA_, std::string(bytes), false);
    return 0;
  }

  void Close() override {
    // Drops the listener entry only if the port still maps to this socket.
    if (listenPort_ != 0) {
      auto it = net_.listeners_.find(listenPort_);
      if (it != net_.listeners_.end() && it->second == this) net_.listeners_.erase(it);
      listenPort_ = 0;
    }
    if (connection_ != 0) {
      // connection_ is zeroed before Closed runs, so a second Close does nothing more.
      const int32_t id = connection_;
      connection_ = 0;
      net_.Closed(id, sideA_, false);
    }
    connected_ = false;
    // Delivery tasks that are still queued find the deque empty and report nothing.
    chunks_.clear();
  }

  std::string PeerAddress() const override { return connection_ != 0 ? "127.0.0.1" : std::string(); }

  // Takes up to max bytes from the front, across chunks. Chunks "abc" and "de" with max 4 give
  // "abcd" and leave "e". Each queued delivery task pops whatever chunk is at the front when it
  // runs, so bytes taken here are never reported again.
  std::string TakeUnreported(size_t max) override {
    std::string got;
    while (!chunks_.empty() && got.size() < max) {
      std::string& front = chunks_.front().bytes;
      const size_t n = std::min(max - got.size(), front.size());
      got.append(front, 0, n);
      front.erase(0, n);
      if (front.empty()) chunks_.pop_front();
    }
    return got;
  }

  // Runs `f` on this socket's loop unless the socket is gone by then.
  template <class F>
  void Later(F f) {
    // The task holds only a weak reference to the flag, so it does not keep the flag alive and
    // runs f only if the socket is still there.
    std::weak_ptr<bool> alive = alive_;
    loop_.PostTask([alive, f] {
      auto a = alive.lock();
      if (a && *a) f();
    });
  }

  void Enqueue(std::string bytes, bool separate) {
    // Bytes that are not sent separately join an unsealed last chunk without a new task. Every
    // chunk present still has its own queued task, because each push posts one task. Two Sends of
    // "ab" and "cd" before the loop runs give a single LinkData("abcd").
    if (!separate && !chunks_.empty() && !chunks_.back().sealed) {
      chunks_.back().bytes += bytes;
      return;
    }
    // A separate chunk is sealed, so later bytes never merge into it and it is reported in its own
    // LinkData call.
    chunks_.push_back(Chunk{std::move(bytes), separate});
    Later([this] {
      if (chunks_.empty()) return;
      std::string b = std::move(chunks_.front().bytes);
      chunks_.pop_front();
      link_.LinkData(std::move(b));
    });
  }

  // A reset reports kSocketConnectionReset as an error; an orderly close reports LinkPeerClosed.
  void PeerClosed(bool reset) {
    Later([this, reset] {
      connected_ = false;
      if (reset) {
        link_.LinkError(kSocketConnectionReset);
      } else {
        link_.LinkPeerClosed();
      }
    });
  }

  FakeNetwork& net_;
  MessageLoop& loop_;
  SocketLink& link_;
  // Checked by every task posted through Later.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // 0 means no connection.
  int32_t connection_ = 0;
  // True on the connecting end, false on the accepting end. Send delivers to the other side.
  bool sideA_ = true;
  bool connected_ = false;
  uint16_t listenPort_ = 0;
  struct Chunk {
    std::string bytes;
    // Set for bytes sent separately; such a chunk accepts no more bytes.
    bool sealed = false;
  };
  std::deque<Chunk> chunks_;
};

FakeNetwork::FakeNetwork() = default;

// Detaches every Peer a connection still holds, so that Peer's later Send, Close or Reset does
// nothing instead of reaching this destroyed network.
FakeNetwork::~FakeNetwork() {
  for (auto& [id, c] : connections_) {
    for (Endpoint* e : {&c.a, &c.b}) {
      if (e->peer) e->peer->net_ = nullptr;
    }
  }
}

std::unique_ptr<SocketBackend> FakeNetwork::NewSocket(MessageLoop& loop, SocketLink& link) {
  return std::make_unique<FakeSocket>(*this, loop, link);
}

// operator[] creates an empty accepted list only if none exists, so calling this again keeps the
// peers already accepted.
void FakeNetwork::ListenPeer(const std::string& host, uint16_t port) { peerListeners_[{host, port}]; }

// Also forgets the peers accepted so far, so Accepted returns an empty list afterwards.
void FakeNetwork::StopListenPeer(const std::string& host, uint16_t port) {
  peerListeners_.erase({host, port});
}

// The peers StartConnect created for this host and port, in the order they connected.
std::vector<std::shared_ptr<FakeNetwork::Peer>> FakeNetwork::Accepted(const std::string& host,
                                                                      uint16_t port) const {
  auto it = peerListeners_.find({host, port});
  return it == peerListeners_.end() ? std::vector<std::shared_ptr<Peer>>{} : it->second;
}

// Checked before every other outcome in StartConnect, for this exact host and port.
void FakeNetwork::FailConnect(const std::string& host, uint16_t port, int32_t number) {
  failures_[{host, port}] = number;
}

// Keyed by port alone, so it applies to any host.
void FakeNetwork::LeaveConnectsUnanswered(uint16_t port, bool unanswered) {
  if (unanswered) {
    unanswered_.insert(port);
  } else {
    unanswered_.erase(port);
  }
}

// Checks run in a fixed order: a configured failure, then an unanswered port, then a peer listener
// for the host and port, then a control listener for the port alone, and otherwise refusal. A
// failed connect allocates no id. This runs from a task on the socket's loop, so LinkConnected and
// LinkError can be reported directly.
void FakeNetwork::StartConnect(FakeSocket* socket, const std::string& host, uint16_t port) {
  if (auto f = failures_.find({host, port}); f != failures_.end()) {
    socket->link_.LinkError(f->second);
    return;
  }
  const int32_t id = nextId_++;
  if (unanswered_.count(port) != 0) {
    // Nobody answers: the connection exists only for the connecting end, which may close it.
    connections_[id] = Connection{Endpoint{socket, nullptr}, Endpoint{}, {}};
    socket->connection_ = id;
    socket->sideA_ = true;
    return;
  }
  if (auto p = peerListeners_.find({host, port}); p != peerListeners_.end()) {
    auto peer = std::make_shared<Peer>();
    peer->net_ = this;
    peer->connection_ = id;
    peer->sideA_ = false;
    // The Peer is end b and connected at once, with nothing left to accept.
    connections_[id] = Connection{Endpoint{socket, nullptr}, Endpoint{nullptr, peer}, {}};
    p->second.push_back(peer);
    socket->connection_ = id;
    socket->sideA_ = true;
    socket->connected_ = true;
    socket->link_.LinkConnected();
    return;
  }
  auto l = listeners_.find(port);
  if (l == listeners_.end()) {
    socket->link_.LinkError(kSocketConnectionRefused);
    return;
  }
  connections_[id] = Connection{Endpoint{socket, nullptr}, Endpoint{}, {}};
  socket->connection_ = id;
  socket->sideA_ = true;
  // The request id comes from the same counter as connection ids.
  const int32_t request = nextId_++;
  pending_[request] = id;
  FakeSocket* listener = l->second;
  // The request is announced on the listener's own loop, which may not be the connecting socket's
  // loop.
  listener->Later([listener, request] { listener->link_.LinkConnectionRequest(request); });
}

// Connects a test Peer, as end a, to a control listening on port; returns null when nothing
// listens there. Until the control accepts, the Peer's sends have no end b and collect in early.
std::shared_ptr<FakeNetwork::Peer> FakeNetwork::ConnectPeer(uint16_t port) {
  auto l = listeners_.find(port);
  if (l == listeners_.end()) return nullptr;
  const int32_t id = nextId_++;
  auto peer = std::make_shared<Peer>();
  peer->net_ = this;
  peer->connection_ = id;
  peer->sideA_ = true;
  connections_[id] = Connection{Endpoint{nullptr, peer}, Endpoint{}, {}};
  const int32_t request = nextId_++;
  pending_[request] = id;
  FakeSocket* listener = l->second;
  listener->Later([listener, request] { listener->link_.LinkConnectionRequest(request); });
  return peer;
}

// An unknown request id is ignored. A connecting Peer is marked closed; a connecting socket loses
// its connection id and gets kSocketConnectionRefused on its loop.
void FakeNetwork::Refuse(int32_t requestId) {
  auto it = pending_.find(requestId);
  if (it == pending_.end()) return;
  const int32_t id = it->second;
  pending_.erase(it);
  auto c = connections_.find(id);
  if (c == connections_.end()) return;
  if (c->second.a.peer) c->second.a.peer->open_ = false;
  if (FakeSocket* s = c->second.a.socket; s != nullptr) {
    s->connection_ = 0;
    s->Later([s] { s->link_.LinkError(kSocketConnectionRefused); });
  }
  connections_.erase(c);
}

// A Peer receives bytes only while open. A socket queues them for reporting. With nobody at end b
// yet, bytes for b wait in early. Bytes for a missing end a, or for an unknown connection, are
// dropped.
void FakeNetwork::Deliver(int32_t connection, bool toA, std::string bytes, bool separate) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  Endpoint& to = toA ? c.a : c.b;
  if (to.peer) {
    if (to.peer->open_) to.peer->received_ += bytes;
  } else if (to.socket != nullptr) {
    to.socket->Enqueue(std::move(bytes), separate);
  } else if (!toA) {
    c.early += bytes;
  }
}

// byA tells which end closed. That end is detached, and the other end is told: a Peer is marked
// closed and records whether the close was orderly, while a socket gets PeerClosed and loses its
// id, so its own Close will not call this again.
void FakeNetwork::Closed(int32_t connection, bool byA, bool reset) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  Endpoint& self = byA ? c.a : c.b;
  Endpoint& other = byA ? c.b : c.a;
  self.socket = nullptr;
  if (self.peer) self.peer->open_ = false;
  self.peer.reset();
  if (other.peer) {
    other.peer->open_ = false;
    other.peer->closedByControl_ = !reset;
    other.peer.reset();
  } else if (other.socket != nullptr) {
    other.socket->PeerClosed(reset);
    other.socket->connection_ = 0;
    other.socket = nullptr;
  }
  // Nobody is left on either end.
  connections_.erase(it);
}

void FakeNetwork::Peer::Send(std::string_view bytes) {
  // Does nothing after the network is destroyed or the peer is closed.
  if (net_ != nullptr && open_) net_->Deliver(connection_, !sideA_, std::string(bytes), false);
}

void FakeNetwork::Peer::SendSeparately(std::string_view bytes) {
  // Reaches a socket as its own LinkData call, never merged with other bytes.
  if (net_ != nullptr && open_) net_->Deliver(connection_, !sideA_, std::string(bytes), true);
}

std::string FakeNetwork::Peer::TakeReceived() {
  // Cleared after the move because a moved-from string has no specified content.
  std::string r = std::move(received_);
  received_.clear();
  return r;
}

void FakeNetwork::Peer::Close() {
  // The peer counts as closed afterwards even if the network was already gone.
  if (net_ != nullptr && open_) net_->Closed(connection_, sideA_, false);
  open_ = false;
}

void FakeNetwork::Peer::Reset() {
  // The socket at the other end is told kSocketConnectionReset instead of an orderly close.
  if (net_ != nullptr && open_) net_->Closed(connection_, sideA_, true);
  open_ = false;
}

}  // namespace platform::ui
