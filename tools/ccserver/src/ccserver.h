// The simulated call-centre server: the frame layer of the framed session (handshake with a
// session key, acknowledgements, keep-alive answers, resume, its own numbered data frames, and
// faults on demand) and the message layer (requests answered with "<name>Return" and a "Result",
// and event pushes), both with its own codec (cc_wire.h). It is transport-free: a transport
// attaches connections and feeds their bytes in (TcpServer for real sockets, MemoryStream for
// in-process tests).
//
// Memory is bounded: a client frame whose body exceeds FrameOptions::MaxClientBody cuts its
// connection; the records keep the newest kMaxRecords frames (bodies cut to kMaxRecordedBody
// bytes), messages and acknowledgements; a session with more than kMaxUnacked own frames
// unacknowledged is closed; a session whose connection is gone is kept for a resume
// kResumeWindowMs, and at most kMaxDetachedSessions of them; TcpServer serves at most
// kMaxConnections connections at once, cuts one that leaves more than kMaxUnsentBytes of the
// server's bytes unread, and joins each connection's thread when it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cc_wire.h"

namespace ccserver {

struct FrameRecord {
  uint32_t Conn = 0;
  bool FromClient = true;
  int32_t Id = 0;
  int32_t Kind = 0;
  int32_t Length = 0;
  std::string Body;
};

// Behaviour of the frame layer; the defaults are a well-behaved server.
struct FrameOptions {
  uint32_t AckDelayMs = 0;       // acknowledgements go out this much later
  bool WithholdAcks = false;     // never acknowledge client data
  bool WrongAckId = false;       // acknowledge with Id + 1000
  bool DoubleAck = false;        // acknowledge twice
  bool AnswerKeepAlive = true;   // answer kind 7
  int32_t FirstOwnId = 1;        // Id of the first own data frame of a session
  bool RefuseConnect = false;    // answer kind 1 with kind 4
  bool SilentHandshake = false;  // never answer kind 1 or 2
  bool RefuseResume = false;     // refuse kind 2 ...
  bool CutOnRefuse = false;      // ... by cutting the connection instead of sending kind 4
  bool NewKeyOnResume = false;   // hand out a fresh key on resume
  bool Accepting = true;         // in-memory transport: refuse connections when false
  size_t MaxClientBody = 1 << 20;  // a longer client frame cuts the connection
};

class Server {
 public:
  static constexpr size_t kMaxRecords = 4096;
  static constexpr size_t kMaxRecordedBody = 4096;
  static constexpr size_t kMaxUnacked = 1024;
  static constexpr uint64_t kResumeWindowMs = 60000;
  static constexpr size_t kMaxDetachedSessions = 256;

  using Writer = std::function<void(const std::string&)>;
  using Cutter = std::function<void()>;
  // Builds the reply to a request; false sends none.
  using Handler = std::function<bool(const Message& request, Message& reply)>;
  using Logger = std::function<void(const std::string&)>;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Transport side. `write` and `cut` are called with the server's lock held: they must not call
  // back into the server, nor wait for the peer.
  uint32_t Attach(Writer write, Cutter cut);
  void OnBytes(uint32_t conn, const char* data, size_t size);
  void Detach(uint32_t conn);
  // Sends the delayed acknowledgements that are due.
  void Tick();

  void SetOptions(const FrameOptions& options);
  FrameOptions Options() const;
  void SetLogger(Logger logger);

  // Message layer. A result set for a name is the "Result" of its Returns, also where a handler
  // builds them.
  void SetResult(const std::string& name, const std::string& result);
  void ClearResult(const std::string& name);
  void SetReplyFields(const std::string& name, std::vector<std::pair<std::string, std::string>> fields);
  // A withheld request is recorded only: neither carried out nor answered.
  void SetWithheld(const std::string& name, bool withheld);
  // The next `count` requests named `name` are carried out (their handler runs) and their Returns
  // built, but not sent, as answers lost on the way would be.
  void LoseReplies(const std::string& name, uint32_t count);
  // The Returns to the next `count` requests named `name` go out twice, each copy a data frame of
  // its own, as from a server that repeats an answer (0: none).
  void RepeatReplies(const std::string& name, uint32_t count);
  void SetHandler(const std::string& name, Handler handler);
  // Messages sent just before the Return to the next request named `name` (an event ahead of the
  // connect reply, a late Return of another request). Requests that get no Return keep them.
  void SendBefore(const std::string& name, std::vector<Message> messages);

  // Own data frames to the current session (the newest one opened). Returns the Id used, or -1
  // without a session. `repeatId` reuses the Id of the previous own frame.
  int32_t PushData(const std::string& body, bool repeatId = false);
  int32_t PushMessage(const Message& message);
  int32_t PushEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields);

  // Faults on the current session's connection.
  void SendClose();
  void CutConnection();
  void SendRaw(const std::string& bytes);
  static std::string OversizeFrame();        // Length 102,400,001
  static std::string NegativeLengthFrame();  // Length -1
  static std::string ShortHeader();          // 6 bytes of a header

  // Records (the newest kMaxRecords of each).
  std::vector<FrameRecord> Frames() const;
  std::vector<Message> Messages() const;    // client requests, each delivered once
  std::vector<int32_t> ClientAcks() const;  // Ids of the client's acknowledgements
  std::string CurrentKey() const;
  size_t ConnectionCount() const;
  size_t SessionCount() const;
  void ClearRecords();

  // Waits (on the process clock, in 1 ms steps) until `done` holds; false after `ms`.
  bool WaitFor(const std::function<bool()>& done, uint32_t ms) const;

 private:
  struct Conn {
    Conn(Writer w, Cutter c, size_t maxBody) : write(std::move(w)), cut(std::move(c)), reader(maxBody) {}
    Writer write;
    Cutter cut;
    FrameReader reader;
    bool greeted = false;
    std::string key;
  };
  struct Session {
    uint32_t conn = 0;
    uint64_t detachedAt = 0;  // when its connection went (0 while it has one)
    int32_t nextOwnId = 1;
    int32_t lastOwnId = 0;
    int32_t maxRecvId = 0;
    std::map<int32_t, std::string> unacked;  // own frames not yet acknowledged
  };
  struct PendingAck {
    uint64_t due;
    uint32_t conn;
    int32_t id;
  };

  void HandleFrameLocked(uint32_t connId, Conn& conn, const WireFrame& frame);
  void HandleRequestLocked(Session& session, const std::string& body);
  void WriteLocked(uint32_t connId, int32_t id, int32_t kind, const std::string& body);
  void WriteRawLocked(uint32_t connId, const std::string& bytes);
  void CutLocked(uint32_t connId);
  int32_t PushLocked(Session& session, const std::string& body, bool repeatId);
  Session* CurrentLocked();
  std::string NewKeyLocked();
  void LogLocked(const std::string& line);
  void DetachSessionsLocked(uint32_t connId);
  void ForgetStaleSessionsLocked();
  void RecordFrameLocked(uint32_t connId, bool fromClient, int32_t id, int32_t kind, const std::string& body);
  template <typename T>
  static void Bounded(std::deque<T>& records, T item);

  mutable std::mutex mu_;
  FrameOptions options_;
  Logger logger_;
  uint32_t nextConn_ = 1;
  uint64_t keySerial_ = 0;
  std::map<uint32_t, Conn> conns_;
  std::map<std::string, Session> sessions_;
  std::string currentKey_;
  std::vector<PendingAck> pendingAcks_;
  std::map<std::string, std::string> results_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> replyFields_;
  std::map<std::string, bool> withheld_;
  std::map<std::string, uint32_t> lost_;
  std::map<std::string, uint32_t> repeated_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<Message>> before_;
  std::deque<FrameRecord> frames_;
  std::deque<Message> messages_;
  std::deque<int32_t> acks_;
};

// Serves a Server over TCP on a loopback port (0: a free one) until stopped. What a connection's
// socket cannot take at once waits in that connection's own queue.
class TcpServer {
 public:
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxUnsentBytes = 4 << 20;

  explicit TcpServer(Server& server) : server_(server) {}
  ~TcpServer() { Stop(); }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Returns false when the address cannot be bound.
  bool Start(uint16_t port = 0, const std::string& bindAddress = "127.0.0.1");
  uint16_t Port() const { return port_; }
  void Stop();

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void ConnLoop(int fd, Connection& self);
  void Reap(bool all);

  Server& server_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::mutex threadsMu_;
  std::list<std::unique_ptr<Connection>> connections_;
};

// Message text for a log line: names and values, passwords masked, GBK shown as UTF-8.
std::string DescribeForm(const Message& message);
// GBK (the ANSI code page) to UTF-8 for display; bytes that do not convert are shown as \xNN.
std::string AnsiForDisplay(const std::string& ansi);

}  // namespace ccserver
