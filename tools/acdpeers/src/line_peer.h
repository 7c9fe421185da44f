// The common part of the stand-ins for the peers of the agent core control (the ACD server and the
// two recording services): a TCP listener on the calling thread's message loop that accepts its
// clients, cuts what they send into CR LF lines and records them, and sends text back in code
// page 936 (GBK), now or after a delay.
//
// The stand-ins work over whatever network the thread's loop uses: the real one (a program, a
// loopback test) or the in-memory FakeNetwork of virtual-time tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ui/message_loop.h"
#include "platform/ui/socket_control.h"

namespace acdpeers {

// Text of the peers: UTF-8 here, GBK on the wire.
std::string ToWire(std::string_view utf8);
std::string FromWire(std::string_view gbk);
// Text for a terminal: control characters (and the backslash) written as \xNN.
std::string Printable(std::string_view utf8);

// One line a peer took from a client.
struct ReceivedLine {
  int connection = 0;  // 1 for the first client, counted on
  size_t arrival = 0;  // the read that completed it, counted from 1 over all connections
  std::string bytes;   // as on the wire, CR LF included
  std::string text;    // decoded, without CR LF
};

class LinePeer {
 public:
  struct Options {
    std::string bind = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
    // A new client replaces the one before (the ACD server); otherwise all stay.
    bool oneClient = false;
  };

  explicit LinePeer(Options options);
  virtual ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // Starts listening; false (with the socket error number in *error) when it cannot.
  bool Start(int32_t* error = nullptr);
  void Stop();
  uint16_t Port() const { return port_; }

  // Every line so far, in order of arrival.
  const std::vector<ReceivedLine>& Lines() const { return lines_; }
  // The texts of the lines so far.
  std::vector<std::string> Texts() const;
  void ClearLines() { lines_.clear(); }
  // Connections accepted so far, and those still open.
  int Connections() const { return nextConnection_ - 1; }
  int OpenConnections() const;
  // The newest open connection, 0 when none.
  int Current() const;

  // Sends bytes to a client (0: the newest); false when it is not connected.
  bool SendBytes(std::string_view bytes, int connection = 0);
  // Sends the bytes `delayMs` later on the loop (in order with other delayed sends).
  void SendBytesLater(std::string bytes, uint32_t delayMs, int connection = 0);
  void CloseConnection(int connection = 0);

  // What the peer reports of itself ("<- 0000801", "-> 00000"): for the programs. Text from the
  // clients in it is Printable.
  std::function<void(const std::string&)> log;

 protected:
  virtual void OnLine(const ReceivedLine& line) = 0;
  virtual void OnConnected(int connection) {}
  void Say(const std::string& text) const {
    if (log) log(Printable(text));
  }
  Options options_;

 private:
  struct Client {
    std::unique_ptr<platform::ui::SocketControl> socket;
    std::string partial;
    bool skipping = false;  // inside a line too long to keep, until its CR LF
  };
  void OnRequest(int32_t requestId);
  void OnData(int connection);
  void Forget(int connection);

  platform::ui::MessageLoop* loop_;
  std::unique_ptr<platform::ui::SocketControl> listener_;
  std::map<int, Client> clients_;
  std::vector<ReceivedLine> lines_;
  std::map<uint32_t, bool> timers_;  // pending delayed sends
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int nextConnection_ = 1;
  size_t arrivals_ = 0;
  uint16_t port_ = 0;
};

// A message loop on a thread of its own, for peers that run beside a test's thread. Call runs a
// function on the loop's thread and waits for it.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  void Call(const std::function<void()>& fn);

 private:
  std::shared_ptr<platform::ui::LoopQueue> queue_;
  std::thread thread_;
};

}  // namespace acdpeers
