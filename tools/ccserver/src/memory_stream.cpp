/*
 * Connects a client-side byte stream straight into a Server. Connect attaches a fresh Pipe: the
 * server's writer fills the pipe's inbound buffer, and its cutter sets peerClosed. Send hands
 * bytes to Server::OnBytes on the calling thread, while WaitReadable and Read drain the pipe. The
 * stream's own mutex guards the connection id, the current pipe and the flags, and each pipe has
 * its own mutex. The server's callbacks hold only a weak pointer, so a pipe that Close swaps out
 * is freed and later writes to it are dropped.
 */
#include "memory_stream.h"

#include <algorithm>

#include "platform/win/clock.h"

namespace ccserver {

using platform::win::CurrentClock;

void MemoryStream::Connect(const std::string& host, int32_t port, uint32_t timeoutMs) {
  // Detaches any earlier connection first, so each Connect starts on an empty, unattached pipe.
  Close();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (interrupted_ || cancelled_) throw EZrSocketError("Socket closed");
    ++connects_;
  }
  // Refusal is decided by the server's Accepting option, read before attaching, so a refused
  // connect still counts in connects_.
  if (!server_.Options().Accepting) throw EZrSocketError("Socket Error # 111 Connection refused (connect)");
  auto pipe = std::make_shared<Pipe>();
  std::weak_ptr<Pipe> weak = pipe;
  const uint32_t conn = server_.Attach(
      [weak](const std::string& bytes) {
        if (auto p = weak.lock()) {
          std::lock_guard<std::mutex> g(p->mu);
          if (!p->peerClosed) p->inbound += bytes;
        }
      },
      [weak] {
        if (auto p = weak.lock()) {
          std::lock_guard<std::mutex> g(p->mu);
          p->peerClosed = true;
        }
      });
  std::lock_guard<std::mutex> g(mu_);
  pipe_ = pipe;
  conn_ = conn;
}

void MemoryStream::Close() {
  uint32_t conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    conn = conn_;
    conn_ = 0;
    // A fresh pipe rather than a cleared one, so a reader still holding the old pointer finishes
    // against it and a Break after Close touches nothing the server writes to.
    pipe_ = std::make_shared<Pipe>();
  }
  // Detach runs after mu_ is released, so the stream's lock is never held while the server takes
  // its own.
  if (conn != 0) server_.Detach(conn);
}

void MemoryStream::Break() {
  std::shared_ptr<Pipe> pipe;
  {
    std::lock_guard<std::mutex> g(mu_);
    pipe = pipe_;
  }
  std::lock_guard<std::mutex> g(pipe->mu);
  pipe->peerClosed = true;
  // Unread bytes are dropped too, so the client sees end of stream at once; the server side stays
  // attached until Close.
  pipe->inbound.clear();
}

size_t MemoryStream::Send(const char* data, size_t size, uint32_t) {
  uint32_t conn;
  std::shared_ptr<Pipe> pipe;
  {
    std::lock_guard<std::mutex> g(mu_);
    conn = conn_;
    pipe = pipe_;
  }
  bool closed;
  {
    std::lock_guard<std::mutex> g(pipe->mu);
    closed = pipe->peerClosed;
  }
  // A send after Break, or after the server cut the connection, detaches the stream from the
  // server and fails like a broken socket.
  if (conn == 0 || closed) {
    Close();
    throw EZrSocketError("Socket Error # 32 Broken pipe (send)");
  }
  server_.OnBytes(conn, data, size);
  return size;
}

int MemoryStream::WaitReadable(uint32_t ms) {
  std::shared_ptr<Pipe> pipe;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (interrupted_ || cancelled_ || conn_ == 0) return -1;
    pipe = pipe_;
  }
  auto ready = [&] {
    // The server is ticked on every check so delayed acknowledgements become due while a client
    // waits.
    server_.Tick();
    std::lock_guard<std::mutex> g(pipe->mu);
    return !pipe->inbound.empty() || pipe->peerClosed;
  };
  auto& clock = CurrentClock();
  const uint64_t deadline = clock.NowMs() + ms;
  for (;;) {
    if (ready()) return 1;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (interrupted_ || cancelled_) return -1;
    }
    const uint64_t now = clock.NowMs();
    if (now >= deadline) return 0;
    // At most 1 ms per step, so an interrupt or cancel is seen within a step; e.g. ms = 5 gives
    // about five rounds before 0 is returned.
    clock.SleepMs(static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 1)));
  }
}

long MemoryStream::Read(char* buf, size_t size) {
  std::shared_ptr<Pipe> pipe;
  size_t chunk;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (conn_ == 0) return -1;
    pipe = pipe_;
    chunk = readChunk_;
  }
  std::lock_guard<std::mutex> g(pipe->mu);
  // 0 (end of stream) comes only after every buffered byte is consumed; -2 means nothing yet on a
  // live pipe.
  if (pipe->inbound.empty()) return pipe->peerClosed ? 0 : -2;
  size_t n = std::min(size, pipe->inbound.size());
  // With SetReadChunk(4), a 10-byte inbound and a 64-byte buffer give reads of 4, 4 and 2.
  if (chunk > 0) n = std::min(n, chunk);
  std::copy_n(pipe->inbound.data(), n, buf);
  pipe->inbound.erase(0, n);
  return static_cast<long>(n);
}

void MemoryStream::Interrupt() {
  std::lock_guard<std::mutex> g(mu_);
  interrupted_ = true;
}

void MemoryStream::Cancel(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  cancelled_ = on;
}

void MemoryStream::SetReadChunk(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  readChunk_ = bytes;
}

uint32_t MemoryStream::Connects() const {
  std::lock_guard<std::mutex> g(mu_);
  return connects_;
}

}  // namespace ccserver
