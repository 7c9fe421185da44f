// TZrClientSocket: the client of the call-centre server's framed, acknowledged session, with its
// worker TSocketThread.
//
// The worker runs one pass every 50 ms (TSocketThread::Step) over an IByteStream: it opens the
// session (kind 1, answer kind 3 with the session key), acknowledges and de-duplicates received
// data frames, sends queued data stop-and-wait (resent every TimeoutSec/10 s until acknowledged),
// probes with keep-alives after 5 s of silence, declares the session lost after TimeoutSec and
// resumes it on a new connection with the key (kind 2), and closes it (kind 4 on the pass after the
// close was asked for, ahead of frames still arriving and without waiting for the rest of a frame
// that stopped half-way or for room on a connection the server no longer reads, then a short
// drain).
//
// The caller's thread uses Open, Send, Receive and WaitData, or listens through
// IZrClientSocketEvents. Tests construct the client without its thread and drive Step on a
// virtual clock against an in-memory stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "untZrSocketConst.h"

// The error raised by a failed open and by a failed connect or send of a stream.
class EZrSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The byte connection under the session. Used by the worker thread only.
class IByteStream {
 public:
  virtual ~IByteStream() = default;
  // Connects to host:port, closing any previous connection first. Raises EZrSocketError.
  virtual void Connect(const std::string& host, int32_t port, uint32_t timeoutMs) = 0;
  virtual void Close() = 0;
  // Writes what the connection takes of `size` bytes within `ms`: the count written, all of them
  // unless the wait for room ran out. A failure closes the connection and raises EZrSocketError.
  virtual size_t Send(const char* data, size_t size, uint32_t ms) = 0;
  // Waits up to `ms` for something to read: 1 readable (data or end of stream), 0 nothing came,
  // -1 not connected or failed.
  virtual int WaitReadable(uint32_t ms) = 0;
  // Reads what is there without waiting for more: >0 bytes read, 0 the peer closed, -1 failed,
  // -2 nothing to read right now.
  virtual long Read(char* buf, size_t size) = 0;
  // Makes every wait of the stream end at once, for good (shutting the owner down). Any thread.
  virtual void Interrupt() = 0;
  // While on, every wait of the stream ends at once as a failure (a connect fails, a send gives
  // up, a wait for reading gives -1): the owner ends with it an attempt it has given up, and
  // turns it off before its next. Any thread.
  virtual void Cancel(bool on) = 0;
};

// BSD-socket TCP stream; every wait is measured on the process clock.
std::unique_ptr<IByteStream> MakeTcpByteStream();

// Optional listener of the owner; called on the worker thread (on the caller's own thread when
// Open(false) resets a session itself), without the session's lock held
// (a callback may call Receive or Send).
class IZrClientSocketEvents {
 public:
  virtual ~IZrClientSocketEvents() = default;
  // A data message was put into the receive queue.
  virtual void OnSocketData() = 0;
  // State changed to 0 (idle), 2 (up) or 3 (lost).
  virtual void OnSocketState(int32_t state) = 0;
};

class TZrClientSocket;

class TSocketThread {
 public:
  explicit TSocketThread(TZrClientSocket& owner) : owner_(owner) {}
  // One pass of the worker loop at clock time `nowMs` (without the 50 ms sleep).
  void Step(uint64_t nowMs);
  // The thread body: a pass every 50 ms until Terminate.
  void Execute();
  void Terminate();
  // Reads one frame: 1 a frame, 0 nothing within `waitMs` (or a close was asked for while the
  // rest of a frame was awaited), -1 broken connection or bad frame.
  int ReadFrame(uint32_t waitMs, TSocketMessage& out);
  void WriteFrame(int32_t id, int32_t kind, const std::string& body);

 private:
  void StepIdle(uint32_t epoch);
  void StepUp(uint64_t nowMs, uint32_t epoch);
  void StepLost(uint64_t nowMs, uint32_t epoch);
  // Sends the close, drains briefly and ends the session.
  void CloseSession(uint32_t epoch);
  void CloseConnection();

  TZrClientSocket& owner_;
  TZrFrameDecoder decoder_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool terminated_ = false;  // guarded by stopMu_
};

class TZrClientSocket {
 public:
  static constexpr int32_t kStateIdle = 0;
  static constexpr int32_t kStateUp = 2;
  static constexpr int32_t kStateLost = 3;
  static constexpr uint32_t kPassMs = 50;
  static constexpr uint32_t kKeepAliveMs = 5000;
  // The longest time the close drains frames that keep arriving.
  static constexpr uint32_t kCloseDrainMs = 250;
  // The longest time a frame, the close itself too, waits for room on the connection once a close
  // is asked for; a connection that cannot take it by then is given up.
  static constexpr uint32_t kCloseSendMs = 100;

  // `stream` defaults to TCP. Without `startWorker` nothing runs on its own: the owner drives
  // Worker().Step (tests).
  explicit TZrClientSocket(std::unique_ptr<IByteStream> stream = nullptr, bool startWorker = true);
  ~TZrClientSocket();
  TZrClientSocket(const TZrClientSocket&) = delete;
  TZrClientSocket& operator=(const TZrClientSocket&) = delete;

  void SetHost(const std::string& host);
  void SetPort(int32_t port);
  // Sets (or clears, with nullptr) the owner's listener. Once it returns, the previous listener is
  // not being called and will not be called again. Not to be called from inside a callback.
  void SetEvents(IZrClientSocketEvents* events);

  // Open(true) opens a session and raises EZrSocketError(LastError) when it fails; Open(false)
  // closes the session.
  void Open(bool open);
  // Queues a data message; returns its Id.
  int32_t Send(const std::string& text);
  // Takes the oldest received message: its Id, or -1 (idle) / 0 (up or lost) when none waits.
  int32_t Receive(std::string& text);
  // 1 a message waits, -1 the session is idle, 0 nothing within `ms`. Without a worker thread
  // the wait runs the worker's passes itself.
  int32_t WaitData(uint32_t ms);

  // The two halves of Open without the wait (for callers that poll, and tests).
  void RequestOpen() { request_.store(1); }
  void RequestClose() { request_.store(-1); }

  int32_t State() const { return state_.load(); }
  int32_t Request() const { return request_.load(); }
  int32_t MaxRecvId() const { return maxRecvId_.load(); }
  uint64_t LastActivity() const { return lastActivity_.load(); }
  int32_t TimeoutSec() const { return timeoutSec_.load(); }
  void SetTimeoutSec(int32_t seconds) { timeoutSec_.store(seconds > 0 ? seconds : 1); }
  std::string SessionKey() const;
  std::string LastError() const;
  int32_t NextId() const;
  size_t SendQueueSize() const;
  size_t RecvQueueSize() const;

  TSocketThread& Worker() { return worker_; }

 private:
  friend class TSocketThread;

  // Under mu_: ids to 0, queues emptied, LastActivity to now; the close reset also forgets the key
  // and goes idle.
  void ResetSessionLocked(bool closing);
  void SetState(int32_t state);
  void Notify(int32_t newState, bool data);

  std::unique_ptr<IByteStream> stream_;
  TSocketThread worker_;
  std::thread thread_;
  std::mutex eventsMu_;
  IZrClientSocketEvents* events_ = nullptr;  // guarded by eventsMu_

  std::atomic<int32_t> state_{kStateIdle};
  std::atomic<int32_t> request_{0};
  std::atomic<int32_t> maxRecvId_{0};
  std::atomic<uint64_t> lastActivity_{0};
  std::atomic<int32_t> timeoutSec_{30};

  mutable std::mutex mu_;  // guards everything below
  std::string host_;
  int32_t port_ = 0;
  std::string sessionKey_;
  std::string lastError_;
  int32_t nextId_ = 0;
  // Bumped when the caller resets the session itself, so that a worker pass that began before
  // cannot commit into the new state; the stream is cancelled with it, so that such a pass does
  // not go on waiting either, and each pass lifts the cancel when it takes the epoch.
  uint32_t epoch_ = 0;
  std::deque<TSocketMessage> sendQueue_;
  std::deque<TSocketMessage> recvQueue_;
};
