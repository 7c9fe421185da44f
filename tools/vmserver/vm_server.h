// A voice-mail server stand-in that speaks the voice-mail line protocol: greeting, log-on,
// message lists from a directory of message files, message audio, delete, marks, path answers
// and a workgroup watch. It can misbehave on request, for the client's tests.
//
// Mailboxes are directories: <root>/<extension>/<message file>. A message file holds the audio;
// an optional "<message file>.meta" beside it holds KEY=VALUE lines (CALLERID, CALLERNAME,
// CALLERPAD, DURATION, RATE, EXTERAL) for the list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  SizeFault sizeFault = SizeFault::kNone;
  uint32_t longFields = 0;     // pad caller id, name and pad to this many characters
  uint32_t longLineBytes = 0;  // a line without '=' of this length before each list
  PathAnswer pathAnswer = PathAnswer::kPath;
  uint32_t watchIntervalMs = 100;  // how often the watched mailboxes are looked at
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false when that fails. The port is then Port().
  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }

  // Sends a line (the line end is added) or raw bytes to the connected client.
  bool SendLine(std::string_view line);
  bool SendRaw(std::string_view bytes);
  // Closes the client's connection without a DISCONNECT line.
  void DropClient();

  // Every line the client sent, without its line end, in order.
  std::vector<std::string> Lines() const;
  // Waits (in real time, bounded) until a client line starting with `prefix` was recorded at or
  // after index `from`; returns its index or -1.
  int WaitForLine(std::string_view prefix, size_t from = 0, uint32_t timeoutMs = 5000) const;
  bool WaitForClient(uint32_t timeoutMs = 5000) const;
  int Sessions() const { return sessions_; }

  // True when `name` can be used as one path component: no separators, not "." or "..".
  static bool BareName(std::string_view name);

 private:
  void AcceptLoop();
  void Session(int fd);
  bool HandleLine(const std::string& line);
  void SendList(const std::string& ext);
  void SendData(const std::string& ext, const std::string& file);
  bool CancelArrived();
  std::string Signature(const std::string& ext) const;
  std::string MailboxDir(const std::string& ext) const;
  bool WriteAll(std::string_view bytes);

  Options options_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<int> sessions_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  int clientFd_ = -1;
  std::mutex writeMu_;

  // Session state (session thread only).
  std::string own_;
  std::string watched_;
  std::string ownSig_, watchedSig_;
  std::string pendingInput_;
  bool closeSession_ = false;
};

}  // namespace vmserver
