// Helpers of the tests that start the peer stand-ins as a user starts them: the program in the
// background with its output collected, and a plain TCP client.
#pragma once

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

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace standintest {

using Clock = std::chrono::steady_clock;

// A stand-in program started in the background: standard input is /dev/null (or a pipe the test
// types into, `withInput`), standard output is collected line by line.
class Standin {
 public:
  explicit Standin(std::vector<std::string> args, bool withInput = false) {
    int out[2], in[2] = {-1, -1};
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (withInput) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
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
    if (withInput) {
      ::close(in[0]);
      input_ = in[1];
      ::fcntl(input_, F_SETFL, O_NONBLOCK);
    }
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
    if (input_ >= 0) ::close(input_);
  }

  // Writes to the program's standard input; false when it took nothing for 10 s.
  bool Type(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      pollfd p{input_, POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The first output line holding `text`; "" when none came within 10 s.
  std::string WaitForLine(const std::string& text) {
    std::unique_lock<std::mutex> lk(mu_);
    std::string found;
    size_t seen = 0;
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (; seen < lines_.size(); ++seen)
        if (lines_[seen].find(text) != std::string::npos) {
          found = lines_[seen];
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
  // SIGTERM, then the exit status (-1 when it did not exit normally, or did not end within 10 s
  // and was killed).
  int Stop() {
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(10);
    pid_t ended;
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return -1;
    }
    if (ended != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A client of 127.0.0.1:port; -1 when it cannot connect. A small `receiveBuffer` (bytes) leaves
// little room on the client's side, so that the program's socket soon holds all it leaves unread.
inline int Dial(uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `until` has arrived (true) or 10 s passed or the peer closed (false).
inline bool ReadUntil(int fd, const std::string& until, std::string* got = nullptr) {
  std::string all;
  const auto end = Clock::now() + std::chrono::seconds(10);
  size_t from = 0;  // where `until` may begin in what is new
  while (all.find(until, from) == std::string::npos && Clock::now() < end) {
    from = all.size() < until.size() ? 0 : all.size() - until.size() + 1;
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

// Reads and drops what arrives until the peer ends the connection (true) or 10 s passed (false).
inline bool ReadsToEnd(int fd) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// True when nothing arrives for `ms` milliseconds.
inline bool Quiet(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// Sends `chunk` again and again until the peer stops taking bytes or `limit` went out; returns how
// many went out.
inline size_t Flood(int fd, const std::string& chunk, size_t limit) {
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

}  // namespace standintest
