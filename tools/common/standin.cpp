/*
 * Gives the command-line tools their shared plumbing: stopping on a signal, taking commands,
 * sending without blocking and reading a password file. Stop signals are blocked before threads
 * start and later taken with sigwait. Command lines come from standard input, from a loopback
 * control port, or both; CommandInputs sends each through one handler under a mutex. Outbox queues
 * replies for a non-blocking socket and cuts the connection when too much lies unsent. The control
 * port's thread owns its clients until Stop joins it.
 */
#include "standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/win/int_text.h"

namespace standin {
namespace {

// StopSet builds its set from this list both for blocking and for sigwait, so the two always
// agree.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

// Writing 1 makes the eventfd readable, which ends the poll of the thread that watches it.
void Wake(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

// A mask set here is inherited by threads started afterwards, so this must run before any thread
// starts, or a stop signal could reach a thread that still has the default action. Ignoring
// SIGPIPE turns a write to a closed socket into an error return.
void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// sigwait returns nonzero only on error, so the loop retries until a stop signal is taken and
// returns its number.
int WaitForStopSignal() {
  const sigset_t set = StopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// Ends WaitForStopSignal as if the stop came from outside.
void RequestStop() { ::kill(::getpid(), SIGTERM); }

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

// One lock shared by every caller keeps lines from different threads whole; the flush shows each
// line at once even when stdout is a pipe.
void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Only the exact words "on" and "off" are accepted; on failure *on is left untouched.
bool OnOff(const std::string& word, bool* on) {
  if (word != "on" && word != "off") return false;
  *on = word == "on";
  return true;
}

// Accepts 0 to INT32_MAX; anything else leaves *value untouched.
bool NonNegative(const std::string& word, uint32_t* value) {
  int32_t n = 0;
  if (platform::win::ParseInt32(word, n) != platform::win::IntParse::kOk || n < 0) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// ---- standard input ----

StdinCommands::StdinCommands(CommandHandler handler) : handler_(std::move(handler)) {
  // The thread starts at once; the eventfd lets Stop end its blocking poll.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

StdinCommands::~StdinCommands() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The joinable check makes repeated calls harmless, as when the destructor follows an explicit
// Stop.
void StdinCommands::Stop() {
  if (!thread_.joinable()) return;
  Wake(wakeFd_);
  thread_.join();
}

void StdinCommands::Run() {
  std::string pending;
  // An over-long line is caught here when it arrives in one read. When it spans reads, the size
  // check below drops the bytes gathered so far and sets skipping, so the remainder up to its
  // newline is dropped too.
  bool skipping = false;  // inside a line too long to take, until its end
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is checked first, so a stop wins even with input waiting.
    if (p[1].revents) return;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Ends only this thread.
    if (n <= 0) return;  // end of input: the program runs on until a signal
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // No line of ours is that long: it is dropped whole, as the control port does.
      if (std::exchange(skipping, false) || line.size() > ControlPort::kMaxLine) continue;
      // Lines ending in CR LF are taken like lines ending in LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string reply = handler_(line);
      // An empty reply prints nothing here, whereas the control port answers it with "ok".
      if (!reply.empty()) Say(reply);
    }
    if (pending.size() > ControlPort::kMaxLine) {
      pending.clear();
      skipping = true;
    }
  }
}

// ---- writes that never wait ----

bool Outbox::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (!open_) return false;
  // The limit is checked before queueing, so the queue can pass maxUnsent_ by one write. At
  // exactly maxUnsent_ a write is still taken.
  if (unsent_ > maxUnsent_) {
    CutLocked();
    return false;
  }
  queue_.emplace_back(bytes);
  unsent_ += bytes.size();
  // Earlier bytes still queued must go first; the owner calls Flush when the socket can take more.
  // The return is open_ because sending may have cut the connection.
  if (queue_.size() == 1) SendLocked();  // else the owner sends when there is room
  return open_;
}

void Outbox::Flush() {
  std::lock_guard<std::mutex> g(mu_);
  SendLocked();
}

bool Outbox::Waiting() {
  std::lock_guard<std::mutex> g(mu_);
  return unsent_ > 0;
}

bool Outbox::Open() {
  std::lock_guard<std::mutex> g(mu_);
  return open_;
}

void Outbox::Close() {
  std::lock_guard<std::mutex> g(mu_);
  CloseLocked();
}

// headSent_ counts the bytes of the front string already sent, so a partial send resumes
// mid-string. EAGAIN leaves the queue for the next Flush; a return of 0 or any other error cuts.
void Outbox::SendLocked() {
  while (open_ && !queue_.empty()) {
    const std::string& head = queue_.front();
    const ssize_t n =
        ::send(fd_, head.data() + headSent_, head.size() - headSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      CutLocked();
      return;
    }
    headSent_ += static_cast<size_t>(n);
    unsent_ -= static_cast<size_t>(n);
    if (headSent_ == head.size()) {
      queue_.pop_front();
      headSent_ = 0;
    }
  }
}

// shutdown makes the peer see the end; the descriptor itself is left for its owner to close.
void Outbox::CutLocked() {
  ::shutdown(fd_, SHUT_RDWR);
  CloseLocked();
}

void Outbox::CloseLocked() {
  open_ = false;
  queue_.clear();
  unsent_ = headSent_ = 0;
}

// ---- control port ----

ControlPort::ControlPort(CommandHandler handler) : handler_(std::move(handler)) {}

ControlPort::~ControlPort() { Stop(); }

// Returns the listening descriptor or -1. Port 0 lets the system choose a port, and getsockname
// reports the port actually bound in *bound.
int ListenTcp(const std::string& address, uint16_t port, int backlog, uint16_t* bound) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(sa.sin_port);
  return fd;
}

// Listens on loopback only. A bound port is never 0, so 0 means failure.
uint16_t ControlPort::Start(uint16_t port) {
  uint16_t bound = 0;
  const int fd = ListenTcp("127.0.0.1", port, 4, &bound);
  if (fd < 0) return 0;
  listenFd_ = fd;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
  return bound;
}

// The thread is joined before descriptors are closed, so Run never polls a closed one.
void ControlPort::Stop() {
  if (thread_.joinable()) {
    Wake(wakeFd_);
    thread_.join();
  }
  for (Client& c : clients_) ::close(c.fd);
  clients_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void ControlPort::Run() {
  for (;;) {
    // Slot 0 is the wake, slot 1 the listener, and client i sits at slot i+2. This holds because
    // clients_ changes only after the serving loop.
    std::vector<pollfd> p = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const Client& c : clients_)
      p.push_back({c.fd, static_cast<short>((c.ended ? 0 : POLLIN) | (c.out->Waiting() ? POLLOUT : 0)), 0});
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (p[i + 2].revents && !Serve(clients_[i])) {
        ::close(clients_[i].fd);
        clients_[i].fd = -1;
      }
    }
    // Removed after the loop, so slot indices stay aligned during it.
    std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
    if (p[1].revents) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // Connections beyond kMaxClients are closed at once.
      if (fd >= 0 && clients_.size() >= kMaxClients) {
        ::close(fd);
      } else if (fd >= 0) {
        clients_.push_back({fd, std::string(), std::make_unique<Outbox>(fd, kMaxUnread), false});
      }
    }
  }
}

// Takes what the client sent, answers each whole line and sends what the socket takes of the
// replies, never waiting for the client. False when the client is to be dropped: it sent a line
// too long, its connection failed, or more than kMaxUnread bytes of its replies lie unread.
bool ControlPort::Serve(Client& c) {
  // Once a client shuts its sending side, nothing more is read, but it is kept until its replies
  // are out.
  if (!c.ended) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) c.ended = true;  // it has said all it will; its replies still go out
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (n > 0) c.pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = c.pending.find('\n')) != std::string::npos) {
      // Only complete lines are checked here; the check after the loop catches a long line that
      // has no newline yet.
      if (nl > kMaxLine) return false;
      std::string line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Every line is answered with a reply of at least one line and an empty line, so that a
      // script can read up to the empty line whatever it sent.
      std::string reply = handler_(line);
      // Handler "" becomes "ok\n\n"; "a\nb" becomes "a\nb\n\n".
      if (reply.empty()) reply = "ok";
      if (reply.back() != '\n') reply += '\n';
      if (!c.out->Write(reply + "\n")) return false;
    }
    if (c.pending.size() > kMaxLine) return false;
  }
  c.out->Flush();
  // The client is dropped when its outbox is closed, or when it has ended and nothing is left to
  // send.
  return c.out->Open() && !(c.ended && !c.out->Waiting());
}

// ---- command options and inputs ----

const char kCommandOptionsUsage[] =
    "  --stdin            read commands from standard input also when it is not a terminal\n"
    "  --control-port N   take the same commands on 127.0.0.1:N (0: a free port), each answered\n"
    "                     with its reply and an empty line\n";

// Returns false only for arguments that are neither option. A bad or missing port still returns
// true, with problem set. *i moves past the value only when the value is taken; from_chars rejects
// signs such as "+" and spaces, and "-1" fails the range check.
bool TakeCommandOption(int argc, char** argv, int* i, CommandOptions* options, std::string* problem) {
  const std::string arg = argv[*i];
  if (arg == "--stdin") {
    options->readStdin = true;
    return true;
  }
  if (arg != "--control-port") return false;
  int32_t port = -1;
  const char* text = *i + 1 < argc ? argv[*i + 1] : "";
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, port);
  if (*text == '\0' || error != std::errc() || at != end || port < 0 || port > 65535) {
    *problem = "--control-port needs a port from 0 to 65535";
  } else {
    options->controlPort = port;
    ++*i;
  }
  return true;
}

// Both inputs go through Execute, so the handler never runs on two threads at once.
CommandInputs::CommandInputs(CommandHandler handler)
    : handler_(std::move(handler)), port_([this](const std::string& line) { return Execute(line); }) {}

CommandInputs::~CommandInputs() { Stop(); }

std::string CommandInputs::Execute(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  return handler_(line);
}

// If the port cannot listen, this returns false before standard input is read.
bool CommandInputs::Start(const CommandOptions& options) {
  if (options.controlPort >= 0) {
    controlPort_ = port_.Start(static_cast<uint16_t>(options.controlPort));
    if (controlPort_ == 0) {
      Say("cannot listen for commands on 127.0.0.1:" + std::to_string(options.controlPort));
      return false;
    }
    Say("commands on 127.0.0.1:" + std::to_string(controlPort_));
  }
  if (options.readStdin || StdinIsTerminal())
    input_ = std::make_unique<StdinCommands>([this](const std::string& line) { return Execute(line); });
  return true;
}

void CommandInputs::Stop() {
  if (input_) input_->Stop();
  input_.reset();
  port_.Stop();
}

// Refuses a file with any group or other permission bit set; fstat checks the file actually
// opened. Lines are appended to the caller's vector. Blank lines and lines starting with "#" are
// skipped, and trailing CR and LF are removed.
bool ReadSecretLines(const std::string& path, std::vector<std::string>& lines, std::string& error) {
  struct stat st {};
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr || ::fstat(::fileno(f), &st) != 0) {
    if (f != nullptr) std::fclose(f);
    error = "cannot read " + path;
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    std::fclose(f);
    error = path + " holds passwords: it must be readable by its owner only (chmod 600)";
    return false;
  }
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  std::fclose(f);
  return true;
}

}  // namespace standin
