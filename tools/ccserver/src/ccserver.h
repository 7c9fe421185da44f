// The simulated call-centre server: the frame layer of the framed session (handshake with a
// session key, acknowledgements, keep-alive answers, resume, its own numbered data frames, and
// faults on demand) and the message layer (TZrForm requests answered with "<name>Return" and a
// "Result", and event pushes). It is transport-free: a transport attaches connections and feeds
// their bytes in (TcpServer for real sockets, MemoryStream for in-process tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "untZrForm.h"
#include "untZrSocketClient.h"
#include "untZrSocketConst.h"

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
};

class Server {
 public:
  using Writer = std::function<void(const std::string&)>;
  using Cutter = std::function<void()>;
  // Builds the reply to a request; false sends none.
  using Handler = std::function<bool(const TZrForm& request, TZrForm& reply)>;
  using Logger = std::function<void(const std::string&)>;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Transport side. `write` and `cut` are called with the server's lock held and must not call
  // back into the server.
  uint32_t Attach(Writer write, Cutter cut);
  void OnBytes(uint32_t conn, const char* data, size_t size);
  void Detach(uint32_t conn);
  // Sends the delayed acknowledgements that are due.
  void Tick();

  void SetOptions(const FrameOptions& options);
  FrameOptions Options() const;
  void SetLogger(Logger logger);

  // Message layer.
  void SetResult(const std::string& name, const std::string& result);
  void SetReplyFields(const std::string& name, std::vector<std::pair<std::string, std::string>> fields);
  void SetWithheld(const std::string& name, bool withheld);
  void SetHandler(const std::string& name, Handler handler);

  // Own data frames to the current session (the newest one opened). Returns the Id used, or -1
  // without a session. `repeatId` reuses the Id of the previous own frame.
  int32_t PushData(const std::string& body, bool repeatId = false);
  int32_t PushMessage(const TZrForm& form);
  int32_t PushEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields);

  // Faults on the current session's connection.
  void SendClose();
  void CutConnection();
  void SendRaw(const std::string& bytes);
  static std::string OversizeFrame();        // Length 102,400,001
  static std::string NegativeLengthFrame();  // Length -1
  static std::string ShortHeader();          // 6 bytes of a header

  // Records.
  std::vector<FrameRecord> Frames() const;
  std::vector<TZrForm> Messages() const;    // client requests, each delivered once
  std::vector<int32_t> ClientAcks() const;  // Ids of the client's acknowledgements
  std::string CurrentKey() const;
  size_t ConnectionCount() const;
  size_t SessionCount() const;
  void ClearRecords();

  // Waits (on the process clock, in 1 ms steps) until `done` holds; false after `ms`.
  bool WaitFor(const std::function<bool()>& done, uint32_t ms) const;

 private:
  struct Conn {
    Writer write;
    Cutter cut;
    TZrFrameDecoder decoder;
    bool greeted = false;
    std::string key;
  };
  struct Session {
    uint32_t conn = 0;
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

  void HandleFrameLocked(uint32_t connId, Conn& conn, const TSocketMessage& frame);
  void HandleRequestLocked(Session& session, const std::string& body);
  void WriteLocked(uint32_t connId, int32_t id, int32_t kind, const std::string& body);
  void WriteRawLocked(uint32_t connId, const std::string& bytes);
  void CutLocked(uint32_t connId);
  int32_t PushLocked(Session& session, const std::string& body, bool repeatId);
  Session* CurrentLocked();
  std::string NewKeyLocked();
  void LogLocked(const std::string& line);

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
  std::map<std::string, Handler> handlers_;
  std::vector<FrameRecord> frames_;
  std::vector<TZrForm> messages_;
  std::vector<int32_t> acks_;
};

// An in-process byte stream into a Server: what the client's tests use instead of TCP. Waits
// sleep on the process clock (a virtual clock makes them free).
class MemoryStream final : public IByteStream {
 public:
  explicit MemoryStream(Server& server) : server_(server), pipe_(std::make_shared<Pipe>()) {}
  ~MemoryStream() override { Close(); }

  void Connect(const std::string& host, int32_t port, uint32_t timeoutMs) override;
  void Close() override;
  void Send(const std::string& bytes) override;
  int WaitReadable(uint32_t ms) override;
  long Read(char* buf, size_t size) override;
  void Interrupt() override;

  // At most this many bytes per Read (split reads); 0 means no limit.
  void SetReadChunk(size_t bytes);
  // Cuts the connection from the client's side of the pipe as a network failure would.
  void Break();
  uint32_t Connects() const;

 private:
  struct Pipe {
    std::mutex mu;
    std::string inbound;
    bool peerClosed = false;
  };

  Server& server_;
  std::shared_ptr<Pipe> pipe_;
  mutable std::mutex mu_;
  uint32_t conn_ = 0;
  uint32_t connects_ = 0;
  size_t readChunk_ = 0;
  bool interrupted_ = false;
};

// Serves a Server over TCP on a loopback port (0: a free one) until stopped.
class TcpServer {
 public:
  explicit TcpServer(Server& server) : server_(server) {}
  ~TcpServer() { Stop(); }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Returns false when the address cannot be bound.
  bool Start(uint16_t port = 0, const std::string& bindAddress = "127.0.0.1");
  uint16_t Port() const { return port_; }
  void Stop();

 private:
  void AcceptLoop();
  void ConnLoop(int fd);

  Server& server_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::mutex threadsMu_;
  std::vector<std::thread> connThreads_;
};

// Message text for a log line: names and values, passwords masked, GBK shown as UTF-8.
std::string DescribeForm(const TZrForm& form);
// GBK (the ANSI code page) to UTF-8 for display; bytes that do not convert are shown as \xNN.
std::string AnsiForDisplay(const std::string& ansi);

}  // namespace ccserver
