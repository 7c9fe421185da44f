// What the peer stand-ins share as programs a user runs: they run until a stop signal (SIGINT,
// SIGTERM, SIGHUP), so they can run in the background or under a service manager; they read
// commands from standard input only when it is a terminal or when asked; and a stand-in may take
// the same commands on a control port of 127.0.0.1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace standin {

// Blocks the stop signals for the process and ignores SIGPIPE. Call first in main, before any
// thread starts, so that only WaitForStopSignal receives them.
void BlockStopSignals();
// Waits for a stop signal (or RequestStop) and returns its number.
int WaitForStopSignal();
// Makes WaitForStopSignal return, as a "quit" typed by hand does.
void RequestStop();

bool StdinIsTerminal();

// One line of output, whole, whatever thread says it.
void Say(const std::string& line);

// A command taken by hand: the reply text (may be empty or hold several lines).
using CommandHandler = std::function<std::string(const std::string& line)>;

// Reads standard input line by line on its own thread and hands each line to `handler`, printing
// the reply. It ends at the end of input (the program runs on) or with Stop.
class StdinCommands {
 public:
  explicit StdinCommands(CommandHandler handler);
  ~StdinCommands();
  StdinCommands(const StdinCommands&) = delete;
  StdinCommands& operator=(const StdinCommands&) = delete;
  void Stop();

 private:
  void Run();
  CommandHandler handler_;
  int wakeFd_ = -1;
  std::thread thread_;
};

// What a stand-in writes to one TCP connection, from any thread: sent at once as far as the
// socket takes it, the rest kept in order for the connection's owner to send with Flush when poll()
// finds room. A write never waits for the peer, so a peer that does not read holds up no other
// connection, no command and no stop; one that leaves more than `maxUnsent` bytes unsent is cut:
// its socket is shut down, so that the connection's reader sees the end.
class Outbox {
 public:
  Outbox(int fd, size_t maxUnsent) : fd_(fd), maxUnsent_(maxUnsent) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // False when the connection is cut (by this write or before) or closed.
  bool Write(std::string_view bytes);
  // Sends what the socket takes now of what waits.
  void Flush();
  // Bytes wait for room in the socket: the owner polls for POLLOUT.
  bool Waiting();
  // False once the connection was cut (its socket failed, or the peer fell too far behind) or
  // closed.
  bool Open();
  // Writes nothing more: the owner is about to close the socket.
  void Close();

 private:
  void SendLocked();
  void CutLocked();
  void CloseLocked();

  const int fd_;
  const size_t maxUnsent_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  size_t headSent_ = 0;  // of the first in the queue
  size_t unsent_ = 0;
  bool open_ = true;
};

// Commands over TCP on 127.0.0.1: each line a client sends is a command, answered with its reply
// ("ok" when the handler has none) and an empty line. A line longer than kMaxLine ends that
// client's connection, and so does leaving more than kMaxUnread bytes of replies unread: no client
// holds up the others or a stop. At most kMaxClients clients at once.
class ControlPort {
 public:
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxUnread = 64 * 1024;
  static constexpr size_t kMaxClients = 8;

  explicit ControlPort(CommandHandler handler);
  ~ControlPort();
  ControlPort(const ControlPort&) = delete;
  ControlPort& operator=(const ControlPort&) = delete;
  // Listens on 127.0.0.1:port (0 picks a free port); returns the port, or 0 on failure.
  uint16_t Start(uint16_t port);
  void Stop();

 private:
  struct Client {
    int fd;
    std::string pending;          // the start of a line
    std::unique_ptr<Outbox> out;  // replies the socket has not taken yet
    bool ended;                   // the client sends no more
  };
  void Run();
  bool Serve(Client& c);
  CommandHandler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::vector<Client> clients_;
};

// The options of a stand-in's commands: --stdin and --control-port N.
struct CommandOptions {
  bool readStdin = false;    // read standard input also when it is not a terminal
  int32_t controlPort = -1;  // 0 picks a free port; -1: no control port
};

// The usage lines of CommandOptions.
extern const char kCommandOptionsUsage[];

// Takes argv[*i] when it is one of CommandOptions (its value moves *i on) and returns true;
// `problem` then says what is wrong with the value, if anything.
bool TakeCommandOption(int argc, char** argv, int* i, CommandOptions* options, std::string* problem);

// Where a stand-in takes its commands: standard input (when it is a terminal, or with --stdin)
// and the control port (with --control-port, announced as "commands on 127.0.0.1:N"). Each line
// goes to the handler, one at a time whichever way it came.
class CommandInputs {
 public:
  explicit CommandInputs(CommandHandler handler);
  ~CommandInputs();
  CommandInputs(const CommandInputs&) = delete;
  CommandInputs& operator=(const CommandInputs&) = delete;
  // False (with a line saying so) when the control port cannot be had.
  bool Start(const CommandOptions& options);
  // The control port's number, 0 without one.
  uint16_t ControlPortNumber() const { return controlPort_; }
  void Stop();

 private:
  std::string Execute(const std::string& line);
  CommandHandler handler_;
  std::mutex mu_;
  ControlPort port_;
  uint16_t controlPort_ = 0;
  std::unique_ptr<StdinCommands> input_;
};

// A TCP socket listening on address:port (a dotted IPv4 address; port 0 picks a free one), with
// address reuse; its port in *bound. -1 when that fails.
int ListenTcp(const std::string& address, uint16_t port, int backlog, uint16_t* bound);

// Splits a command line at blanks.
std::vector<std::string> Words(const std::string& line);

// Command arguments, taken strictly: false (storing nothing) for anything but the exact forms.
// "on" or "off" into *on.
bool OnOff(const std::string& word, bool* on);
// A plain decimal number from 0 to 2147483647 into *value.
bool NonNegative(const std::string& word, uint32_t* value);

// The values of a file of secrets (passwords), one per line, blank lines and lines starting with
// '#' skipped; false with a message when it cannot be read or others than its owner may read it.
bool ReadSecretLines(const std::string& path, std::vector<std::string>& lines, std::string& error);

}  // namespace standin
