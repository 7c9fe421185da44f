// The TCP socket control of the user-control run time: one socket that connects, or listens and
// hands connection requests to other socket controls, with its events delivered on the loop of
// the thread that made it (never inside the call that caused them).
//
// States and error numbers are the run time's: closed 0, listening 2, connecting 6, connected 7,
// closing 8 (the peer closed; received data can still be read), error 9. A call in the wrong
// state returns kSocketBadState and changes nothing; failures found later (a refused connect, a
// reset) arrive as the Error event, after which the control is in the error state until closed.
//
// The control works over a Network: the real one (POSIX sockets, non-blocking, polled by the
// loop) unless the thread's loop names another, such as the FakeNetwork of tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace platform::ui {

class MessageLoop;

enum SocketState : int32_t {
  sckClosed = 0,
  sckOpen = 1,
  sckListening = 2,
  sckConnectionPending = 3,
  sckResolvingHost = 4,
  sckHostResolved = 5,
  sckConnecting = 6,
  sckConnected = 7,
  sckClosing = 8,
  sckError = 9,
};

// Error numbers of the run time.
constexpr int32_t kSocketBadState = 40006;  // wrong protocol or connection state for the request
constexpr int32_t kSocketInvalidArg = 40014;
constexpr int32_t kSocketAddressInUse = 10048;
constexpr int32_t kSocketAddressNotAvailable = 10049;
constexpr int32_t kSocketNetworkDown = 10050;
constexpr int32_t kSocketNetworkUnreachable = 10051;
constexpr int32_t kSocketConnectAborted = 10053;
constexpr int32_t kSocketConnectionReset = 10054;
constexpr int32_t kSocketNotConnected = 10057;
constexpr int32_t kSocketTimedOut = 10060;
constexpr int32_t kSocketConnectionRefused = 10061;
constexpr int32_t kSocketHostUnreachable = 10065;
constexpr int32_t kSocketHostNotFound = 11001;

// The run time's description of an error number.
std::string SocketErrorText(int32_t number);

// What a network tells the socket it serves (always on that socket's loop).
class SocketLink {
 public:
  virtual ~SocketLink() = default;
  virtual void LinkConnected() = 0;
  virtual void LinkData(std::string bytes) = 0;
  virtual void LinkPeerClosed() = 0;
  virtual void LinkError(int32_t number) = 0;
  virtual void LinkConnectionRequest(int32_t requestId) = 0;
};

// One socket of a network. Results are 0 or an error number.
class SocketBackend {
 public:
  virtual ~SocketBackend() = default;
  virtual int32_t Connect(const std::string& host, uint16_t port) = 0;
  // `port` 0 takes a free port; *boundPort gets the port taken.
  virtual int32_t Listen(const std::string& bindAddress, uint16_t port, uint16_t* boundPort) = 0;
  virtual int32_t Accept(int32_t requestId) = 0;
  virtual int32_t Send(std::string_view bytes) = 0;
  virtual void Close() = 0;
  // Dotted address of the peer ("" when none).
  virtual std::string PeerAddress() const = 0;
  // Takes up to `max` bytes that have come for the socket but not been reported yet; they are
  // then never reported.
  virtual std::string TakeUnreported(size_t max) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  virtual std::unique_ptr<SocketBackend> NewSocket(MessageLoop& loop, SocketLink& link) = 0;
  // Drops a connection request nobody accepted.
  virtual void Refuse(int32_t requestId) = 0;
};

// The real network of the process.
Network& PosixNetwork();

class SocketControl : private SocketLink {
 public:
  // On the loop of the calling thread (which must have one), over that loop's network.
  SocketControl();
  ~SocketControl() override;
  SocketControl(const SocketControl&) = delete;
  SocketControl& operator=(const SocketControl&) = delete;

  SocketState State() const { return state_; }
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(std::string host) { remoteHost_ = std::move(host); }
  uint16_t RemotePort() const { return remotePort_; }
  void SetRemotePort(uint16_t port) { remotePort_ = port; }
  // The port to listen on; after Listen, the port taken.
  uint16_t LocalPort() const { return localPort_; }
  void SetLocalPort(uint16_t port) { localPort_ = port; }
  // Address to listen on ("" or "0.0.0.0": every address).
  const std::string& BindAddress() const { return bindAddress_; }
  void SetBindAddress(std::string address) { bindAddress_ = std::move(address); }
  std::string RemoteHostIP() const;

  // Starts connecting to RemoteHost:RemotePort (or the ones given, which are stored). Needs the
  // closed state.
  int32_t Connect();
  int32_t Connect(const std::string& host, uint16_t port);
  // Listens on LocalPort. Needs the closed state.
  int32_t Listen();
  // Takes over the connection of a ConnectionRequest made to another (listening) control.
  // Needs the closed state.
  int32_t Accept(int32_t requestId);
  // Any state back to closed; received data is dropped.
  void Close();
  // Needs the connected state.
  int32_t SendData(std::string_view bytes);
  // Received bytes not yet taken.
  size_t BytesReceived() const { return received_.size(); }
  // Takes up to `max` received bytes.
  std::string GetData(size_t max = SIZE_MAX);
  // Takes the received bytes and, after them, those that have come for the socket but whose
  // DataArrival has not run yet (it will not run for them): up to `max` bytes in all. For a
  // control that closes a connection without losing what was sent on it.
  std::string TakeAllData(size_t max = SIZE_MAX);
  std::string PeekData(size_t max = SIZE_MAX) const;

  // Events, run on the control's loop.
  std::function<void()> onConnect;
  std::function<void(size_t bytesTotal)> onDataArrival;
  std::function<void()> onClose;
  std::function<void(int32_t number, const std::string& description)> onError;
  std::function<void(int32_t requestId)> onConnectionRequest;

 private:
  void LinkConnected() override;
  void LinkData(std::string bytes) override;
  void LinkPeerClosed() override;
  void LinkError(int32_t number) override;
  void LinkConnectionRequest(int32_t requestId) override;
  void Reset();

  MessageLoop* loop_;
  Network* network_;
  std::unique_ptr<SocketBackend> backend_;
  SocketState state_ = sckClosed;
  std::string remoteHost_;
  uint16_t remotePort_ = 0;
  uint16_t localPort_ = 0;
  std::string bindAddress_;
  std::string received_;
};

// An in-memory network for tests, used from one thread and outliving the controls on it.
// Controls on it connect to peers that the test holds, or to each other (by port); nothing
// touches the system's sockets. Delivery to a control goes through its loop:
// bytes sent before the control's next pass arrive as one DataArrival, so a test chooses split
// or joined arrivals by pumping (or not) between sends.
class FakeNetwork : public Network {
 public:
  // The test's end of a connection.
  class Peer {
   public:
    // Bytes to the control (joined with other bytes not yet delivered).
    void Send(std::string_view bytes);
    // Bytes to the control as an arrival of their own.
    void SendSeparately(std::string_view bytes);
    // What the control sent so far, taken.
    std::string TakeReceived();
    const std::string& Received() const { return received_; }
    // Closes this end; the control sees Close.
    void Close();
    // Resets the connection; the control sees Error 10054.
    void Reset();
    bool IsOpen() const { return open_; }
    // The control closed its end.
    bool ClosedByControl() const { return closedByControl_; }

   private:
    friend class FakeNetwork;
    FakeNetwork* net_ = nullptr;
    int32_t connection_ = 0;
    bool sideA_ = false;  // the connecting end
    std::string received_;
    bool open_ = true;
    bool closedByControl_ = false;
  };

  FakeNetwork();
  ~FakeNetwork() override;

  // Accepts every connect to host:port, giving the test a Peer for each.
  void ListenPeer(const std::string& host, uint16_t port);
  void StopListenPeer(const std::string& host, uint16_t port);
  // Connections a peer listener accepted, oldest first.
  std::vector<std::shared_ptr<Peer>> Accepted(const std::string& host, uint16_t port) const;
  // Makes connects to host:port fail with `number` (default when nobody listens: refused).
  void FailConnect(const std::string& host, uint16_t port, int32_t number);
  // Leaves connects to `port` unanswered (or answers them again): the connecting control stays
  // in the connecting state, as with a host that never replies.
  void LeaveConnectsUnanswered(uint16_t port, bool unanswered = true);
  // A peer connects to a control listening on `port`; nullptr when none does.
  std::shared_ptr<Peer> ConnectPeer(uint16_t port);

  std::unique_ptr<SocketBackend> NewSocket(MessageLoop& loop, SocketLink& link) override;
  void Refuse(int32_t requestId) override;

 private:
  class FakeSocket;
  struct Endpoint {
    FakeSocket* socket = nullptr;  // a control's end
    std::shared_ptr<Peer> peer;    // or the test's
  };
  struct Connection {
    Endpoint a;         // the connecting end
    Endpoint b;         // the accepting end
    std::string early;  // bytes for b sent before it accepted
  };
  void StartConnect(FakeSocket* socket, const std::string& host, uint16_t port);
  void Deliver(int32_t connection, bool toA, std::string bytes, bool separate);
  void Closed(int32_t connection, bool byA, bool reset);

  std::map<std::pair<std::string, uint16_t>, std::vector<std::shared_ptr<Peer>>> peerListeners_;
  std::map<std::pair<std::string, uint16_t>, int32_t> failures_;
  std::set<uint16_t> unanswered_;
  std::map<uint16_t, FakeSocket*> listeners_;
  std::map<int32_t, Connection> connections_;
  std::map<int32_t, int32_t> pending_;  // request id -> connection
  int32_t nextId_ = 1;
  uint16_t nextPort_ = 40000;
};

}  // namespace platform::ui
