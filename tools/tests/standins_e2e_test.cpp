// The peer stand-ins run as a user runs them in the background: started with nothing on standard
// input (not a terminal), they keep running after its end, serve two clients at once, stay within
// their stated memory bounds under a hostile client, and stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_codec.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A stand-in program started in the background: standard input is /dev/null, standard output is
// collected line by line.
class Standin {
 public:
  explicit Standin(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Freed memory goes back to use at once, so that the memory figures show what is kept.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    env.emplace_back("ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=1:abort_on_error=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0) << args[0];
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> g(mu_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
    });
  }
  ~Standin() {
    if (pid_ > 0 && !stopped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first output line holding `text`; "" when none came within 10 s.
  std::string WaitForLine(const std::string& text) {
    std::unique_lock<std::mutex> lk(mu_);
    std::string found;
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  // The port of a "...127.0.0.1:PORT" in the line holding `text`.
  uint16_t PortAfter(const std::string& text) {
    const std::string line = WaitForLine(text);
    const size_t at = line.find("127.0.0.1:", line.find(text));
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(line.substr(at + 10)));
  }
  bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // A field of /proc/<pid>/status, in its own unit (kB for the Vm fields).
  long Status(const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  // SIGTERM, then the exit status (-1 when it did not exit normally).
  int Stop() {
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

int Dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `until` has arrived (true) or 10 s passed or the peer closed (false).
bool ReadUntil(int fd, const std::string& until, std::string* got = nullptr) {
  std::string all;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (all.find(until) == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  if (got) *got = all;
  return all.find(until) != std::string::npos;
}

// True when nothing arrives for `ms` milliseconds.
bool Quiet(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// Sends `chunk` again and again until the peer stops taking bytes or `limit` went out; returns how
// many went out.
size_t Flood(int fd, const std::string& chunk, size_t limit) {
  size_t sent = 0;
  while (sent < limit) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) break;  // the peer no longer reads
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

std::string Frame(int32_t id, int32_t kind, const std::string& body, int32_t length = -1) {
  std::string f(12, '\0');
  const int32_t fields[3] = {id, kind, length >= 0 ? length : static_cast<int32_t>(body.size())};
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 4; ++b)
      f[i * 4 + b] = static_cast<char>((static_cast<uint32_t>(fields[i]) >> (8 * b)) & 0xFF);
  return f + body;
}

std::string Form(const std::string& name) {
  return "<11," + std::to_string(name.size()) + ">\rMessageName" + name;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The link records that arrive within 10 s, until `count` of them came.
std::vector<linksim::SimRecord> ReadRecords(int fd, size_t count) {
  linksim::StreamDecoder decoder;
  std::vector<linksim::SimRecord> records;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (records.size() < count && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    decoder.Feed(buf, static_cast<size_t>(n));
    for (auto& r : decoder.Take()) records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

TEST(Standins, VoiceMailServerInTheBackground) {
  const fs::path root = fs::temp_directory_path() / ("vmroot-" + std::to_string(getpid()));
  fs::create_directories(root / "101");
  std::ofstream(root / "101" / "031225103015.v.n") << "audio";
  Standin vm({VMSERVER, "--port", "0", "--root", root.string()});
  const uint16_t port = vm.PortAfter("listening on");
  ASSERT_NE(port, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(vm.Running()) << "ended with its standard input";

  // Two clients at once: both greeted, both served, while both are connected.
  const int a = Dial(port), b = Dial(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int fd : {a, b}) ASSERT_TRUE(ReadUntil(fd, "VERSION=4\r"));
  for (int fd : {b, a}) ASSERT_TRUE(SendAll(fd, "STATE=1 VERSION=4 EXT=101\rSTATE=3\r"));
  for (int fd : {a, b}) EXPECT_TRUE(ReadUntil(fd, "FILENAME=031225103015.v.n"));
  EXPECT_NE(vm.WaitForLine("< STATE=3"), "");

  // A client that never ends its line: cut off after 4096 bytes, its memory with it.
  const long before = vm.Status("VmRSS");
  const int hostile = Dial(port);
  const size_t taken = Flood(hostile, std::string(65536, 'x'), 64u << 20);
  EXPECT_LT(taken, 16u << 20) << "the server kept reading a line without end";
  EXPECT_NE(vm.WaitForLine("longer than 4096 bytes"), "");
  EXPECT_LT(vm.Status("VmRSS") - before, 16 * 1024) << "kB kept after the hostile client";
  ::close(hostile);
  // The others are still served.
  ASSERT_TRUE(SendAll(a, "STATE=7\r"));
  EXPECT_TRUE(ReadUntil(a, "VMLIST=0 EXT=101"));
  ::close(a);
  ::close(b);
  EXPECT_EQ(vm.Stop(), 0);
  fs::remove_all(root);
}

TEST(Standins, CallCentreServerInTheBackground) {
  Standin cc({CCSERVER, "--port", "0"});
  const uint16_t port = cc.PortAfter("listening on");
  ASSERT_NE(port, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(cc.Running()) << "ended with its standard input";

  const int a = Dial(port), b = Dial(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int fd : {a, b}) ASSERT_TRUE(SendAll(fd, Frame(0, 1, "")));
  for (int fd : {a, b}) ASSERT_TRUE(ReadUntil(fd, std::string("\x03\0\0\0", 4)));  // the handshake
  for (int fd : {b, a}) ASSERT_TRUE(SendAll(fd, Frame(1, 5, Form("Link.Ping"))));
  for (int fd : {a, b}) EXPECT_TRUE(ReadUntil(fd, "Link.PingReturn"));
  ASSERT_TRUE(SendAll(a, Frame(2, 5, Form("Link.Queue_GetCodeList"))));
  EXPECT_TRUE(ReadUntil(a, "Result100200"));  // answered from its own call centre

  // Bodies within the limit, many of them: the records keep only their beginnings.
  const long before = cc.Status("VmRSS");
  const int busy = Dial(port);
  ASSERT_TRUE(SendAll(busy, Frame(0, 1, "")));
  ASSERT_TRUE(ReadUntil(busy, std::string("\x03\0\0\0", 4)));
  const std::string body(512 * 1024, 'b');
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(SendAll(busy, Frame(i, 5, body)));
  EXPECT_TRUE(ReadUntil(busy, Frame(200, 6, "")));  // all read and acknowledged
  EXPECT_LT(cc.Status("VmRSS") - before, 48 * 1024) << "kB kept of 100 MB of bodies";
  // A body over the server's limit cuts the connection at its header.
  const int hostile = Dial(port);
  ASSERT_TRUE(SendAll(hostile, Frame(0, 1, "")));
  ASSERT_TRUE(ReadUntil(hostile, std::string("\x03\0\0\0", 4)));
  ASSERT_TRUE(SendAll(hostile, Frame(1, 5, "", 100000000)));
  EXPECT_LT(Flood(hostile, std::string(65536, 'h'), 64u << 20), 16u << 20);
  EXPECT_NE(cc.WaitForLine("frame longer than"), "");
  for (int fd : {a, b, busy, hostile}) ::close(fd);
  EXPECT_EQ(cc.Stop(), 0);
}

TEST(Standins, LinkSimulatorInTheBackground) {
  Standin sim({LINKSIM, "--port", "0", "--control-port", "0"});
  const uint16_t port = sim.PortAfter("listening on");
  const uint16_t control = sim.PortAfter("commands on");
  ASSERT_NE(port, 0);
  ASSERT_NE(control, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(sim.Running()) << "ended with its standard input";

  linksim::SimRecord command;
  command.type = 1;
  command.sequenceId = 7;
  command.code = 1011;
  const int a = Dial(port), b = Dial(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int fd : {a, b}) ASSERT_TRUE(SendAll(fd, Bytes(linksim::EncodePacket({command}))));
  for (int fd : {a, b}) {
    const auto records = ReadRecords(fd, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 2);
    EXPECT_EQ(records[0].sequenceId, 7);
  }

  // A response from a client is printed and never answered.
  linksim::SimRecord response = linksim::MakeResponse(command, 0);
  ASSERT_TRUE(SendAll(b, Bytes(linksim::EncodePacket({response}))));
  EXPECT_NE(sim.WaitForLine("response 1011 seq 7 result 0"), "");
  EXPECT_TRUE(Quiet(b, 300));

  // An event pushed by hand through the control port reaches the newest connection.
  const int c = Dial(control);
  ASSERT_TRUE(SendAll(c, "event 5001 101 1:int:7 2:text:hello\n"));
  std::string reply;
  EXPECT_TRUE(ReadUntil(c, "\n\n", &reply));
  EXPECT_EQ(reply, "ok\n\n");
  const auto events = ReadRecords(b, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 3);
  EXPECT_EQ(events[0].code, 5001);
  EXPECT_EQ(events[0].location, 101);
  ASSERT_EQ(events[0].params.size(), 2u);
  EXPECT_EQ(events[0].params[0].AsInt(), 7);
  ASSERT_TRUE(SendAll(c, "event x\n"));
  EXPECT_TRUE(ReadUntil(c, "\n\n", &reply));
  EXPECT_EQ(reply.rfind("error", 0), 0u) << reply;

  // Connections that come and go leave nothing behind: each one's thread (with its 8 MB stack)
  // is joined as it ends.
  const long before = sim.Status("VmSize");
  const long threads = sim.Status("Threads");
  for (int i = 0; i < 100; ++i) ::close(Dial(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(sim.Status("VmSize") - before, 256 * 1024) << "kB of address space kept by 100 connections";
  EXPECT_LE(sim.Status("Threads"), threads);
  for (int fd : {a, b, c}) ::close(fd);
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(Standins, EachAnswersHelpWithItsUsage) {
  for (const char* program : {VMSERVER, CCSERVER, LINKSIM}) {
    Standin s({program, "--help"});
    EXPECT_NE(s.WaitForLine("usage:"), "") << program;
    EXPECT_EQ(s.Stop(), 0) << program;
  }
}
