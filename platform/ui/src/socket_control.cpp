/*
 * Wraps a socket backend that a Network creates anew for each connect, listen or accept. Each of
 * those three calls requires the state to be sckClosed, and the backend's Link callbacks move the
 * state on afterwards. LinkData appends incoming bytes to a buffer, which GetData and TakeAllData
 * drain and PeekData reads without removing. Close clears that buffer, while Reset keeps it. Each
 * event callback is copied before it is invoked, and SocketErrorText supplies the message passed
 * to onError.
 */
#include "platform/ui/socket_control.h"

#include <algorithm>
#include <stdexcept>

#include "platform/ui/message_loop.h"

namespace platform::ui {

// A number with no matching constant falls through to the generic text, so an unlisted number n
// gives "Socket error n".
std::string SocketErrorText(int32_t number) {
  switch (number) {
    case kSocketBadState:
      return "Wrong protocol or connection state for the requested transaction or request";
    case kSocketInvalidArg:
      return "The argument passed to a function was not in the correct format or in the specified range";
    case kSocketAddressInUse:
      return "Address in use";
    case kSocketAddressNotAvailable:
      return "Address not available from the local machine";
    case kSocketNetworkDown:
      return "Network subsystem failed";
    case kSocketNetworkUnreachable:
      return "The network cannot be reached from this host at this time";
    case kSocketConnectAborted:
      return "Connection is aborted due to timeout or other failure";
    case kSocketConnectionReset:
      return "The connection is reset by remote side";
    case kSocketNotConnected:
      return "Socket is not connected";
    case kSocketTimedOut:
      return "Attempt to connect timed out";
    case kSocketConnectionRefused:
      return "Connection is forcefully rejected";
    case kSocketHostUnreachable:
      return "No route to host";
    case kSocketHostNotFound:
      return "Authoritative answer: Host not found";
    default:
      return "Socket error " + std::to_string(number);
  }
}

// ---- SocketControl --------------------------------------------------------------------------

SocketControl::SocketControl() : loop_(MessageLoop::Current()) {
  // Construction throws on a thread with no current message loop, because every backend is created
  // against that loop.
  if (loop_ == nullptr) throw std::logic_error("a socket control needs a message loop on its thread");
  // The loop's own network is preferred, and PosixNetwork is used when the loop has none.
  network_ = loop_->network() != nullptr ? loop_->network() : &PosixNetwork();
}

SocketControl::~SocketControl() { backend_.reset(); }

std::string SocketControl::RemoteHostIP() const { return backend_ ? backend_->PeerAddress() : std::string(); }

// A fresh backend is made for every attempt. Setting sckConnecting before the backend call means a
// LinkConnected delivered during that call is not overwritten afterwards. On a nonzero result,
// Reset closes the backend and returns the state to sckClosed.
int32_t SocketControl::Connect() {
  if (state_ != sckClosed) return kSocketBadState;
  backend_ = network_->NewSocket(*loop_, *this);
  state_ = sckConnecting;
  const int32_t r = backend_->Connect(remoteHost_, remotePort_);
  if (r != 0) Reset();
  return r;
}

// The target is stored only when closed, so a call rejected for bad state leaves the previous host
// and port untouched.
int32_t SocketControl::Connect(const std::string& host, uint16_t port) {
  if (state_ != sckClosed) return kSocketBadState;
  remoteHost_ = host;
  remotePort_ = port;
  return Connect();
}

int32_t SocketControl::Listen() {
  if (state_ != sckClosed) return kSocketBadState;
  backend_ = network_->NewSocket(*loop_, *this);
  // bound starts at the requested port, and the backend may write back the port it actually bound.
  // That value is kept in localPort_ only on success.
  uint16_t bound = localPort_;
  const int32_t r =
      backend_->Listen(bindAddress_ == "0.0.0.0" ? std::string() : bindAddress_, localPort_, &bound);
  if (r != 0) {
    Reset();
    return r;
  }
  localPort_ = bound;
  state_ = sckListening;
  return 0;
}

// The request id is accepted into this control, which must itself be closed. On success the state
// goes straight to sckConnected with no LinkConnected step.
int32_t SocketControl::Accept(int32_t requestId) {
  if (state_ != sckClosed) return kSocketBadState;
  backend_ = network_->NewSocket(*loop_, *this);
  const int32_t r = backend_->Accept(requestId);
  if (r != 0) {
    Reset();
    return r;
  }
  state_ = sckConnected;
  return 0;
}

// Unlike Close, Reset leaves bytes already received readable through GetData and PeekData.
void SocketControl::Reset() {
  if (backend_) backend_->Close();
  backend_.reset();
  state_ = sckClosed;
}

void SocketControl::Close() {
  Reset();
  received_.clear();
}

int32_t SocketControl::SendData(std::string_view bytes) {
  if (state_ != sckConnected || !backend_) return kSocketBadState;
  return backend_->Send(bytes);
}

// Removes up to max bytes from the front of the buffer. With max 0 or an empty buffer it returns
// an empty string.
std::string SocketControl::GetData(size_t max) {
  const size_t n = std::min(max, received_.size());
  std::string out = received_.substr(0, n);
  received_.erase(0, n);
  return out;
}

std::string SocketControl::TakeAllData(size_t max) {
  std::string out = GetData(max);
  // When the buffer yields fewer than max bytes, the rest is requested from the backend. For
  // example, max 10 with 4 bytes buffered asks TakeUnreported for 6.
  if (backend_ && out.size() < max) out += backend_->TakeUnreported(max - out.size());
  return out;
}

// Returns the same bytes GetData would, without removing them.
std::string SocketControl::PeekData(size_t max) const {
  return received_.substr(0, std::min(max, received_.size()));
}

void SocketControl::LinkConnected() {
  state_ = sckConnected;
  // The callback is copied first, so the handler may reassign or clear onConnect while it runs.
  if (auto f = onConnect) f();
}

void SocketControl::LinkData(std::string bytes) {
  received_ += bytes;
  // The callback receives the total buffered size, not the size of this chunk.
  if (auto f = onDataArrival) f(received_.size());
}

void SocketControl::LinkPeerClosed() {
  state_ = sckClosing;
  if (auto f = onClose) f();
}

void SocketControl::LinkError(int32_t number) {
  state_ = sckError;
  if (auto f = onError) f(number, SocketErrorText(number));
}

// Refuse is called after the handler returns, through a network pointer read before the handler
// ran.
void SocketControl::LinkConnectionRequest(int32_t requestId) {
  Network* net = network_;
  if (auto f = onConnectionRequest) f(requestId);
  // Nobody took it: the connection is dropped.
  net->Refuse(requestId);
}

}  // namespace platform::ui
