#include "local_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qxsipphone {

std::string FindLocalAddressForServer(const std::string& host) {
  const std::string none = "0.0.0.0";
  if (host.empty()) return none;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Only the first resolved address is tried.
  if (getaddrinfo(host.c_str(), "5060", &hints, &found) != 0 || found == nullptr) return none;
  std::string answer = none;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) answer = text;
    }
    close(fd);
  }
  freeaddrinfo(found);
  return answer;
}

}  // namespace qxsipphone
