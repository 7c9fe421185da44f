// What the fuzz targets that talk over real loopback connections share.
//
// libFuzzer's timer signal (its per-input time limit) is handled without SA_RESTART, so it can
// interrupt any blocking call on any thread of the target: every call here is made again when a
// signal interrupted it, and a harness never takes an interrupted call for a failure.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzznet {

// Calls `call` until it ends for another reason than an interrupting signal.
template <class Call>
auto Again(Call call) {
  for (;;) {
    const auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

inline int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return Again([&] { return ::poll(fds, count, timeoutMs); });
}

inline int Accept(int listener) {
  return Again([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
}

inline ssize_t Recv(int fd, void* buf, size_t size, int flags) {
  return Again([&] { return ::recv(fd, buf, size, flags); });
}

inline ssize_t Send(int fd, const void* buf, size_t size, int flags) {
  return Again([&] { return ::send(fd, buf, size, flags); });
}

// Connects `fd`; an interrupted connect goes on by itself, so its end is waited for.
inline bool Connect(int fd, const sockaddr_in& to) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  if (Poll(&p, 1, 60000) <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// A listener on 127.0.0.1 that lives for the whole run; its port in *port.
inline int Listener(uint16_t* port) {
  static int fd = -1;
  static uint16_t bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      std::abort();
    bound = ntohs(sa.sin_port);
  }
  *port = bound;
  return fd;
}

// Sends the bytes (as far as the peer takes them), then ends the stream.
inline void SendAndEnd(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = Send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace fuzznet
