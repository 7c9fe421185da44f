// A voice-mail server stand-in that speaks the voice-mail line protocol: greeting, log-on,
// message lists from a directory of message files, message audio, delete, marks, path answers
// and a workgroup watch. It serves several clients at once, each on its own thread, and can
// misbehave on request, for the client's tests.
//
// Mailboxes are directories: <root>/<extension>/<message file>. A message file holds the audio;
// an optional "<message file>.meta" beside it holds KEY=VALUE lines (CALLERID, CALLERNAME,
// CALLERPAD, DURATION, RATE, EXTERAL) for the list.
//
// Memory is bounded: a client line longer than kMaxClientLine bytes ends that client's
// connection, and so does leaving more than kMaxUnsentBytes of what SendRaw sends unread; at most
// kMaxClients clients are served at once (more are closed at once), a session's buffers go with its
// connection, and the record of client lines keeps the newest kMaxRecordedLines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vmserver {

enum class SizeFault {
  kNone,
  kOversize,    // the whole message in one chunk, whatever its size
  kNonNumeric,  // SIZE=abc and no bytes
  kShort,       // SIZE=n but only n/2 bytes, then silence
};

enum class PathAnswer { kPath, kOtherValue, kNone };

struct Options {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 10028;  // 0: a free port
  std::string root = ".";
  int greetingVersion = 4;
  bool crlf = false;                    // end lines with CR LF instead of CR
  bool splitWrites = false;             // write one byte at a time
  bool closeWithoutDisconnect = false;  // on log-off just close
  bool silent = false;                  // greet, then never answer
  uint32_t listDelayMs = 0;             // between a list request and its first answer
  uint32_t chunkSize = 1500;
  uint32_t chunkDelayMs = 0;  // between audio chunks
  uint32_t partBytes = 0;     // a message's audio in parts of this many bytes, each after the first
                              // begun with VMDATA=3 (0: one part)
  bool rateLast = false;      // list lines end with RATE=, without EXTERAL (as some servers send them)
  SizeFault sizeFault = SizeFault::kNone;
  uint32_t longFields = 0;     // pad caller id, name and pad to this many characters
  uint32_t longLineBytes = 0;  // a line without '=' of this length before each list
  PathAnswer pathAnswer = PathAnswer::kPath;
  uint32_t watchIntervalMs = 100;  // how often the watched mailboxes are looked at
  // Called on the session's thread before each list entry is sent, with the number sent so far
  // (a test holds a list half sent here).
  std::function<void(size_t sent)> beforeListEntry;
  // Called on the session's thread before a path answer is sent (a test puts other lines ahead
  // of the answer here).
  std::function<void()> beforePathAnswer;
  // Called on the session's thread before each audio chunk of a message is sent, with the number
  // sent so far (a test holds a transfer half sent here).
  std::function<void(size_t sent)> beforeChunk;
};

// For beforeChunk: while the gate is shut, a message's audio is held before its chunk number
// `holdAt` (by default after its first chunk) until the gate opens. It must outlive the server's
// sessions, or be open when they end.
class ChunkGate {
 public:
  explicit ChunkGate(size_t holdAt = 1) : holdAt_(holdAt) {}
  std::function<void(size_t sent)> Hook();
  void Shut();
  void Open();
  // A message's audio is held (or was, since the gate was last shut).
  bool Held() const;
  // Chunks of the message sent last (or being sent) so far.
  size_t Sent() const;

 private:
  const size_t holdAt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  bool held_ = false;
  size_t sent_ = 0;
};

class Server {
 public:
  static constexpr size_t kMaxClientLine = 4096;
  static constexpr size_t kMaxClients = 64;
  static constexpr size_t kMaxRecordedLines = 4096;
  static constexpr size_t kMaxUnsentBytes = 4 << 20;

  // What the server tells a person: client lines ("< ..."), connections opened and closed.
  using Logger = std::function<void(const std::string&)>;

  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false when that fails. The port is then Port().
  bool Start();
  void Stop();
  // Serves one connected stream socket on the calling thread, as it serves a connection accepted
  // after Start(), until the client has closed it (or sent a line too long); then closes it.
  // Needs neither Start() nor a thread of its own (the fuzz target's way in).
  void Serve(int fd);
  uint16_t Port() const { return port_; }
  void SetLogger(Logger logger);

  // Sends a line (the line end is added) or raw bytes to every connected client, without waiting
  // for any; false when there is none or every one was cut.
  bool SendLine(std::string_view line);
  bool SendRaw(std::string_view bytes);
  // Closes every client's connection without a DISCONNECT line.
  void DropClient();

  // The client lines recorded (of all clients, in the order they were handled), without their
  // line ends; the newest kMaxRecordedLines of them. Line i of the whole run is at
  // Lines()[i - LinesDropped()].
  std::vector<std::string> Lines() const;
  size_t LinesDropped() const;
  // Waits (in real time, bounded) until a client line starting with `prefix` was recorded at or
  // after index `from` of the whole run; returns its index or -1.
  int WaitForLine(std::string_view prefix, size_t from = 0, uint32_t timeoutMs = 5000) const;
  bool WaitForClient(uint32_t timeoutMs = 5000) const;
  // Sessions started so far, and clients connected now.
  int Sessions() const { return sessions_; }
  size_t Clients() const;

  // True when `name` can be used as one path component: no separators, not "." or "..".
  static bool BareName(std::string_view name);

 private:
  class Session;

  void AcceptLoop();
  void Reap(bool all);
  void Record(const std::string& line);
  void Log(const std::string& line);

  Options options_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<int> sessions_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t linesDropped_ = 0;
  std::list<std::shared_ptr<Session>> live_;
  Logger logger_;
};

}  // namespace vmserver
