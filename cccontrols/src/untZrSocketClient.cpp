#include "untZrSocketClient.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/win/clock.h"

namespace {

using platform::win::CurrentClock;

uint64_t Now() { return CurrentClock().NowMs(); }

constexpr char kShakeHandFail[] = "Shake Hand Fail.";
constexpr size_t kReadChunk = 64 * 1024;
// Longest single poll() while waiting, so that the clock and an interrupt are looked at often.
constexpr int kPollSliceMs = 10;

uint32_t ClampMs(uint64_t ms) {
  return static_cast<uint32_t>(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max() - 1));
}

std::string SocketErrorText(const char* what, int err) {
  return std::string("Socket Error # ") + std::to_string(err) + " " + std::strerror(err) + " (" + what + ")";
}

class TcpByteStream final : public IByteStream {
 public:
  ~TcpByteStream() override { Close(); }

  void Connect(const std::string& host, int32_t port, uint32_t timeoutMs) override {
    Close();
    if (Stopped()) throw EZrSocketError("Socket closed");
    if (port <= 0 || port > 65535) throw EZrSocketError("Socket Error: invalid port " + std::to_string(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0 || list == nullptr) {
      throw EZrSocketError(std::string("Socket Error: host '") + host + "' not found (" +
                           ::gai_strerror(gai) + ")");
    }
    int lastErr = ECONNREFUSED;
    const uint64_t deadline = Now() + timeoutMs;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        lastErr = errno;
        continue;
      }
      int err = 0;
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) err = WaitConnected(fd, deadline);
      }
      if (err == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        ::freeaddrinfo(list);
        return;
      }
      lastErr = err;
      ::close(fd);
    }
    ::freeaddrinfo(list);
    throw EZrSocketError(SocketErrorText("connect", lastErr));
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  size_t Send(const char* data, size_t size, uint32_t ms) override {
    if (fd_ < 0) throw EZrSocketError("Socket Error: not connected");
    size_t done = 0;
    const uint64_t deadline = Now() + ms;
    while (done < size) {
      const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int err = n < 0 ? errno : EPIPE;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        const int ready = Poll(POLLOUT, deadline);
        if (ready > 0) continue;
        if (ready == 0) break;
      }
      Close();
      throw EZrSocketError(SocketErrorText("send", err == EAGAIN ? ECANCELED : err));
    }
    return done;
  }

  int WaitReadable(uint32_t ms) override {
    if (fd_ < 0) return -1;
    return Poll(POLLIN, Now() + ms);
  }

  long Read(char* buf, size_t size) override {
    if (fd_ < 0) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
      return -1;
    }
  }

  void Interrupt() override { interrupted_.store(true); }
  void Cancel(bool on) override { cancelled_.store(on); }

 private:
  bool Stopped() const { return interrupted_.load() || cancelled_.load(); }

  // 1 ready (or hung up / failed, which the next call reports), 0 deadline passed, -1 failure.
  int Poll(short events, uint64_t deadline) {
    for (;;) {
      if (Stopped()) return -1;
      const uint64_t now = Now();
      const int slice =
          now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, kPollSliceMs));
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, slice);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r > 0) return 1;
      if (Now() >= deadline) return 0;
    }
  }

  int WaitConnected(int fd, uint64_t deadline) {
    for (;;) {
      if (Stopped()) return ECANCELED;
      const uint64_t now = Now();
      if (now >= deadline) return ETIMEDOUT;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, kPollSliceMs)));
      if (r < 0 && errno != EINTR) return errno;
      if (r > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::unique_ptr<IByteStream> MakeTcpByteStream() { return std::make_unique<TcpByteStream>(); }

// ---------------------------------------------------------------------------------------------
// TSocketThread

void TSocketThread::Terminate() {
  {
    std::lock_guard<std::mutex> g(stopMu_);
    terminated_ = true;
  }
  stopCv_.notify_all();
}

void TSocketThread::Execute() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(stopMu_);
      auto& clock = CurrentClock();
      clock.WaitUntil(stopCv_, lk, clock.NowMs() + TZrClientSocket::kPassMs, [this] { return terminated_; });
      if (terminated_) return;
    }
    Step(Now());
  }
}

void TSocketThread::CloseConnection() {
  owner_.stream_->Close();
  decoder_.Reset();
}

void TSocketThread::WriteFrame(int32_t id, int32_t kind, const std::string& body) {
  const std::string bytes = ZrEncodeFrame(id, kind, body);
  // The frame must go within the time-out. Room for it is awaited a pass at a time, so that a
  // close asked for meanwhile is seen: from then on the frame has kCloseSendMs at most (the close
  // itself too), and a connection that cannot take it by then is given up: neither a release nor
  // a disconnection waits on a server that no longer reads.
  uint64_t deadline = Now() + static_cast<uint64_t>(owner_.TimeoutSec()) * 1000;
  bool closing = false;
  size_t done = 0;
  for (;;) {
    if (!closing && owner_.request_.load() == -1) {
      closing = true;
      deadline = std::min<uint64_t>(deadline, Now() + TZrClientSocket::kCloseSendMs);
    }
    const uint64_t now = Now();
    const uint64_t wait = std::min<uint64_t>(deadline > now ? deadline - now : 0, TZrClientSocket::kPassMs);
    done += owner_.stream_->Send(bytes.data() + done, bytes.size() - done, static_cast<uint32_t>(wait));
    if (done == bytes.size()) return;
    if (Now() >= deadline) {
      CloseConnection();
      throw EZrSocketError(SocketErrorText("send", ETIMEDOUT));
    }
  }
}

int TSocketThread::ReadFrame(uint32_t waitMs, TSocketMessage& out) {
  auto status = decoder_.Next(out);
  if (status == TZrFrameDecoder::kFrame) {
    out.Time = Now();
    return 1;
  }
  if (status == TZrFrameDecoder::kBad) return -1;
  IByteStream& stream = *owner_.stream_;
  if (decoder_.Buffered() == 0) {
    const int w = stream.WaitReadable(waitMs);
    if (w <= 0) return w;
  }
  // A frame has begun: the rest must follow within the time-out, whatever the read boundaries.
  // A close asked for meanwhile ends the wait with nothing read (the bytes so far stay with the
  // decoder): a server that stops half-way through a frame holds up neither a release nor a
  // disconnection, and the close still goes out on this connection.
  const uint64_t deadline = Now() + static_cast<uint64_t>(owner_.TimeoutSec()) * 1000;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    const long n = stream.Read(buf.data(), buf.size());
    if (n == 0 || n == -1) return -1;
    if (n > 0) {
      decoder_.Append(buf.data(), static_cast<size_t>(n));
      status = decoder_.Next(out);
      if (status == TZrFrameDecoder::kFrame) {
        out.Time = Now();
        return 1;
      }
      if (status == TZrFrameDecoder::kBad) return -1;
    }
    if (owner_.request_.load() == -1) return 0;
    const uint64_t now = Now();
    if (now >= deadline) return -1;
    // Waits a pass at a time, so that a close is seen while the rest is awaited.
    if (stream.WaitReadable(ClampMs(std::min<uint64_t>(deadline - now, TZrClientSocket::kPassMs))) < 0) return -1;
  }
}

void TSocketThread::Step(uint64_t nowMs) {
  uint32_t epoch;
  {
    std::lock_guard<std::mutex> g(owner_.mu_);
    epoch = owner_.epoch_;
    owner_.stream_->Cancel(false);
  }
  try {
    switch (owner_.state_.load()) {
      case TZrClientSocket::kStateIdle:
        if (owner_.request_.load() == 1) StepIdle(epoch);
        break;
      case TZrClientSocket::kStateUp:
        StepUp(nowMs, epoch);
        break;
      case TZrClientSocket::kStateLost:
        StepLost(nowMs, epoch);
        break;
      default:
        break;
    }
  } catch (...) {
    // A failed send already closed the connection; the next read reports it.
  }
}

void TSocketThread::StepIdle(uint32_t epoch) {
  std::string host;
  int32_t port;
  {
    std::lock_guard<std::mutex> g(owner_.mu_);
    host = owner_.host_;
    port = owner_.port_;
  }
  const uint32_t timeoutMs = static_cast<uint32_t>(owner_.TimeoutSec()) * 1000;
  std::string error;
  try {
    CloseConnection();
    owner_.stream_->Connect(host, port, timeoutMs);
    WriteFrame(0, ZR_KIND_CONNECT, std::string());
    TSocketMessage m;
    if (ReadFrame(timeoutMs, m) == 1 && m.Kind == ZR_KIND_HANDSHAKE) {
      bool up = false;
      {
        std::lock_guard<std::mutex> g(owner_.mu_);
        if (owner_.epoch_ == epoch) {
          owner_.sessionKey_ = m.Text;
          owner_.ResetSessionLocked(false);
          owner_.lastError_.clear();
          owner_.state_.store(TZrClientSocket::kStateUp);
          owner_.lastActivity_.store(Now());
          up = true;
        }
      }
      // The owner hears of the session before the waiting Open returns.
      if (up) owner_.Notify(TZrClientSocket::kStateUp, false);
      owner_.request_.store(0);
      return;
    }
    error = kShakeHandFail;
  } catch (const std::exception& e) {
    error = e.what();
  }
  CloseConnection();
  std::lock_guard<std::mutex> g(owner_.mu_);
  owner_.lastError_ = error;
  owner_.state_.store(TZrClientSocket::kStateIdle);
  owner_.request_.store(0);
}

void TSocketThread::CloseSession(uint32_t epoch) {
  const uint64_t timeoutMs = static_cast<uint64_t>(owner_.TimeoutSec()) * 1000;
  try {
    WriteFrame(0, ZR_KIND_CLOSE, std::string());
  } catch (...) {
    // The connection broke (and was closed): the session ends all the same.
  }
  // Drain: whatever keeps arriving is dropped unacknowledged, until a read finds nothing, for a
  // short while at most: a server with a backlog of frames does not hold the close up. The close
  // stays asked for until then, so that the drain does not wait for the rest of a frame either.
  const uint64_t drainEnd = Now() + TZrClientSocket::kCloseDrainMs;
  for (;;) {
    const uint64_t t = Now();
    const uint64_t l = owner_.lastActivity_.load();
    if ((t > l && t - l >= timeoutMs) || t >= drainEnd) break;
    TSocketMessage dropped;
    if (ReadFrame(1, dropped) != 1) break;
    CurrentClock().SleepMs(10);
  }
  int32_t closing = -1;
  owner_.request_.compare_exchange_strong(closing, 0);
  bool closed = false;
  {
    std::lock_guard<std::mutex> g(owner_.mu_);
    if (owner_.epoch_ == epoch) {
      owner_.ResetSessionLocked(true);
      closed = true;
    }
  }
  if (closed) owner_.Notify(TZrClientSocket::kStateIdle, false);
}

void TSocketThread::StepUp(uint64_t nowMs, uint32_t epoch) {
  // A close asked for (by the caller, or by the server's kind 4 on an earlier pass) goes out on
  // the next pass, ahead of the frames still arriving: neither a release nor a disconnection waits
  // until the server's backlog has been taken one frame per pass.
  if (owner_.request_.load() == -1) {
    CloseSession(epoch);
    return;
  }
  TSocketMessage m;
  const int r = ReadFrame(1, m);
  const uint64_t timeoutMs = static_cast<uint64_t>(owner_.TimeoutSec()) * 1000;
  if (r < 0) {
    CloseConnection();
    bool lost = false;
    {
      std::lock_guard<std::mutex> g(owner_.mu_);
      if (owner_.epoch_ == epoch && owner_.state_.load() == TZrClientSocket::kStateUp) {
        owner_.lastActivity_.store(Now());
        owner_.state_.store(TZrClientSocket::kStateLost);
        lost = true;
      }
    }
    if (lost) owner_.Notify(TZrClientSocket::kStateLost, false);
    return;
  }
  if (r == 1) {
    switch (m.Kind) {
      case ZR_KIND_DATA: {
        bool delivered = false;
        {
          std::lock_guard<std::mutex> g(owner_.mu_);
          if (owner_.epoch_ == epoch && m.Id > owner_.maxRecvId_.load()) {
            owner_.maxRecvId_.store(m.Id);
            owner_.recvQueue_.push_back(m);
            delivered = true;
          }
        }
        // Repeats are acknowledged again but delivered once. The owner hears of a delivered
        // message even when its acknowledgement cannot be sent: the server's resend of it will
        // be taken for a repeat.
        try {
          WriteFrame(m.Id, ZR_KIND_ACK, std::string());
        } catch (...) {
          if (delivered) owner_.Notify(-1, true);
          throw;
        }
        if (delivered) owner_.Notify(-1, true);
        break;
      }
      case ZR_KIND_ACK: {
        std::lock_guard<std::mutex> g(owner_.mu_);
        if (owner_.epoch_ == epoch && !owner_.sendQueue_.empty() && owner_.sendQueue_.front().Id == m.Id) {
          owner_.sendQueue_.pop_front();
        }
        break;
      }
      case ZR_KIND_KEEPALIVE:
        owner_.lastActivity_.store(Now());
        break;
      case ZR_KIND_CLOSE:
        owner_.request_.store(-1);
        break;
      default:
        break;
    }
    return;
  }

  // Nothing arrived, or the wait for the rest of a frame ended for a close: the close goes out
  // before the session can be taken for lost, so that it reaches the server all the same.
  if (owner_.request_.load() == -1) {
    CloseSession(epoch);
    return;
  }
  const uint64_t now = std::max(nowMs, Now());
  const uint64_t last = owner_.lastActivity_.load();
  const uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed >= timeoutMs) {
    bool lost = false;
    {
      std::lock_guard<std::mutex> g(owner_.mu_);
      if (owner_.epoch_ == epoch && owner_.state_.load() == TZrClientSocket::kStateUp) {
        owner_.lastActivity_.store(now);
        owner_.state_.store(TZrClientSocket::kStateLost);
        lost = true;
      }
    }
    if (lost) owner_.Notify(TZrClientSocket::kStateLost, false);
    return;
  }
  // Probe on every pass once 5 s have passed without an answer.
  if (elapsed >= TZrClientSocket::kKeepAliveMs) WriteFrame(0, ZR_KIND_KEEPALIVE, std::string());
  TSocketMessage head;
  bool due = false;
  {
    std::lock_guard<std::mutex> g(owner_.mu_);
    if (owner_.epoch_ == epoch && !owner_.sendQueue_.empty() && now > owner_.sendQueue_.front().Time) {
      TSocketMessage& front = owner_.sendQueue_.front();
      front.Time = now + timeoutMs / 10;
      head = front;
      due = true;
    }
  }
  // Stop-and-wait: only the head is in flight; the next goes once this one is acknowledged.
  if (due) WriteFrame(head.Id, ZR_KIND_DATA, head.Text);
}

void TSocketThread::StepLost(uint64_t nowMs, uint32_t epoch) {
  const uint64_t timeoutMs = static_cast<uint64_t>(owner_.TimeoutSec()) * 1000;
  if (owner_.request_.load() == -1) {
    // A close is pending (asked by the caller or by the server): no point resuming.
    bool closed = false;
    {
      std::lock_guard<std::mutex> g(owner_.mu_);
      if (owner_.epoch_ == epoch && owner_.state_.load() == TZrClientSocket::kStateLost) {
        owner_.ResetSessionLocked(true);
        owner_.request_.store(0);
        closed = true;
      }
    }
    if (closed) owner_.Notify(TZrClientSocket::kStateIdle, false);
    return;
  }
  const uint64_t last = owner_.lastActivity_.load();
  const uint64_t elapsed = nowMs > last ? nowMs - last : 0;
  if (elapsed > timeoutMs) {
    bool idle = false;
    {
      std::lock_guard<std::mutex> g(owner_.mu_);
      if (owner_.epoch_ == epoch && owner_.state_.load() == TZrClientSocket::kStateLost) {
        owner_.state_.store(TZrClientSocket::kStateIdle);
        owner_.request_.store(0);
        idle = true;
      }
    }
    if (idle) owner_.Notify(TZrClientSocket::kStateIdle, false);
    return;
  }
  std::string host, key;
  int32_t port;
  {
    std::lock_guard<std::mutex> g(owner_.mu_);
    host = owner_.host_;
    port = owner_.port_;
    key = owner_.sessionKey_;
  }
  try {
    CloseConnection();
    owner_.stream_->Connect(host, port, static_cast<uint32_t>(timeoutMs));
    WriteFrame(0, ZR_KIND_RESUME, key);
  } catch (...) {
    return;  // still lost; the next pass tries again
  }
  TSocketMessage m;
  const int r = ReadFrame(static_cast<uint32_t>(timeoutMs), m);
  int32_t newState = -1;
  {
    std::lock_guard<std::mutex> g(owner_.mu_);
    if (owner_.epoch_ == epoch && owner_.state_.load() == TZrClientSocket::kStateLost) {
      if (r == 1 && m.Kind == ZR_KIND_HANDSHAKE) {
        // Ids and both queues carry over: unacknowledged data goes again, repeats are filtered.
        owner_.sessionKey_ = m.Text;
        owner_.lastError_.clear();
        owner_.state_.store(TZrClientSocket::kStateUp);
        owner_.lastActivity_.store(Now());
        owner_.request_.store(0);
        newState = TZrClientSocket::kStateUp;
      } else {
        owner_.lastError_ = kShakeHandFail;
        owner_.state_.store(TZrClientSocket::kStateIdle);
        owner_.request_.store(0);
        newState = TZrClientSocket::kStateIdle;
      }
    }
  }
  if (newState != TZrClientSocket::kStateUp) CloseConnection();
  if (newState >= 0) owner_.Notify(newState, false);
}

// ---------------------------------------------------------------------------------------------
// TZrClientSocket

TZrClientSocket::TZrClientSocket(std::unique_ptr<IByteStream> stream, bool startWorker)
    : stream_(stream ? std::move(stream) : MakeTcpByteStream()), worker_(*this) {
  lastActivity_.store(Now());
  if (startWorker) thread_ = std::thread([this] { worker_.Execute(); });
}

TZrClientSocket::~TZrClientSocket() {
  try {
    Open(false);
  } catch (...) {
  }
  if (thread_.joinable()) {
    stream_->Interrupt();
    worker_.Terminate();
    thread_.join();
  }
  stream_->Close();
}

void TZrClientSocket::SetHost(const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  host_ = host;
}

void TZrClientSocket::SetPort(int32_t port) {
  std::lock_guard<std::mutex> g(mu_);
  port_ = port;
}

void TZrClientSocket::ResetSessionLocked(bool closing) {
  nextId_ = 0;
  maxRecvId_.store(0);
  sendQueue_.clear();
  recvQueue_.clear();
  lastActivity_.store(Now());
  if (closing) {
    sessionKey_.clear();
    state_.store(kStateIdle);
  }
}

void TZrClientSocket::SetEvents(IZrClientSocketEvents* events) {
  std::lock_guard<std::mutex> g(eventsMu_);
  events_ = events;
}

void TZrClientSocket::Notify(int32_t newState, bool data) {
  std::lock_guard<std::mutex> g(eventsMu_);
  if (events_ == nullptr) return;
  if (data) events_->OnSocketData();
  if (newState >= 0) events_->OnSocketState(newState);
}

void TZrClientSocket::Open(bool open) {
  auto& clock = CurrentClock();
  const bool threaded = thread_.joinable();
  if (open) {
    if (state_.load() != kStateIdle) return;
    request_.store(1);
    while (request_.load() != 0) {
      clock.SleepMs(threaded ? 10 : kPassMs);
      if (!threaded) worker_.Step(clock.NowMs());
    }
    if (state_.load() == kStateIdle) throw EZrSocketError(LastError());
    return;
  }
  const int32_t state = state_.load();
  if (state == kStateIdle) return;
  if (state == kStateUp) {
    request_.store(-1);
    // The worker sends the close on its next pass (kCloseSendMs at most) and drains for
    // kCloseDrainMs at most: neither a frame that has begun nor a connection without room holds
    // that pass up. A session lost meanwhile is not waited for (its resume could have begun
    // before the close was asked for): it is reset below. Should the close not end all the same,
    // the caller does not wait for ever.
    const uint64_t deadline = clock.NowMs() + static_cast<uint64_t>(TimeoutSec()) * 1000 + 2000;
    while (state_.load() == kStateUp && clock.NowMs() < deadline) {
      clock.SleepMs(threaded ? 10 : kPassMs);
      if (!threaded) worker_.Step(clock.NowMs());
    }
    if (state_.load() == kStateIdle) return;
  }
  // Lost (or the close did not finish in time): reset at once. The epoch keeps a resume that is
  // under way on the worker from bringing the session back, and the cancel ends that attempt's
  // waits (its connect, its wait for the handshake): the next open does not wait on it.
  {
    std::lock_guard<std::mutex> g(mu_);
    ++epoch_;
    stream_->Cancel(true);
    ResetSessionLocked(true);
    request_.store(0);
  }
  Notify(kStateIdle, false);
}

int32_t TZrClientSocket::Send(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  nextId_ = nextId_ == std::numeric_limits<int32_t>::max() ? 1 : nextId_ + 1;
  sendQueue_.emplace_back(nextId_, ZR_KIND_DATA, text, 0);
  return nextId_;
}

int32_t TZrClientSocket::Receive(std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  if (recvQueue_.empty()) {
    text.clear();
    return state_.load() == kStateIdle ? -1 : 0;
  }
  TSocketMessage m = std::move(recvQueue_.front());
  recvQueue_.pop_front();
  text = std::move(m.Text);
  return m.Id;
}

int32_t TZrClientSocket::WaitData(uint32_t ms) {
  auto& clock = CurrentClock();
  const bool threaded = thread_.joinable();
  const uint64_t start = clock.NowMs();
  for (;;) {
    if (RecvQueueSize() > 0) return 1;
    if (state_.load() == kStateIdle) return -1;
    const uint64_t elapsed = clock.NowMs() - start;
    if (elapsed >= ms) return 0;
    if (threaded) {
      clock.SleepMs(1);
    } else {
      // Without a worker thread the waiting caller runs its passes, as Open does.
      clock.SleepMs(static_cast<uint32_t>(std::min<uint64_t>(kPassMs, ms - elapsed)));
      worker_.Step(clock.NowMs());
    }
  }
}

std::string TZrClientSocket::SessionKey() const {
  std::lock_guard<std::mutex> g(mu_);
  return sessionKey_;
}

std::string TZrClientSocket::LastError() const {
  std::lock_guard<std::mutex> g(mu_);
  return lastError_;
}

int32_t TZrClientSocket::NextId() const {
  std::lock_guard<std::mutex> g(mu_);
  return nextId_;
}

size_t TZrClientSocket::SendQueueSize() const {
  std::lock_guard<std::mutex> g(mu_);
  return sendQueue_.size();
}

size_t TZrClientSocket::RecvQueueSize() const {
  std::lock_guard<std::mutex> g(mu_);
  return recvQueue_.size();
}
