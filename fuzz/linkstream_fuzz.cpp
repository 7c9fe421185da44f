// The link's receive loop over a real TCP connection: the input is what the server sends before
// it closes. The receiver finds packets with the socket's tag search, reads their headers and
// bodies, and queues their records, until the closed connection counts as broken. Each input gets
// a fresh connection, socket and link; the clock is virtual, so the retries on the closed
// connection cost no time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "casocket.h"
#include "link_packet.h"
#include "link_status.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "vexa_link.h"

using namespace vexacom;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A listener on 127.0.0.1 for the whole run.
int Listener(uint16_t* port) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  static platform::win::VirtualClock clock(1000000, true);
  static platform::win::ScopedClock scoped(&clock);
  uint16_t port = 0;
  const int listener = Listener(&port);
  auto socket = std::make_unique<CASocket>(5000);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Check(socket->Create(2, address.c_str(), CASocket::kModeClient) == LINK_OK);
  Check(socket->Open() == LINK_OK);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  Check(server >= 0);
  // The whole input, then the end of the stream; the socket buffers take what the link has not
  // read yet, so a writer thread is needed only for large inputs.
  std::thread writer([server, data, size] {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(server, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(server, SHUT_WR);
  });
  {
    CVexaLink link(64, 64, 64);
    Check(link.Start(socket.get()) == LINK_OK);
    Check(link.BrokenEvent().Wait(INFINITE) == WAIT_OBJECT_0);
    CLinkParamList params;
    while (link.TakeResponse(-1, nullptr, nullptr, nullptr, &params) != LINK_ERR_NO_RESPONSE) {
    }
    while (link.GetEvent(nullptr, nullptr, nullptr, &params) != LINK_ERR_NO_EVENT) {
    }
    Check(link.QueuedResponses() == 0 && link.QueuedEvents() == 0);
  }
  writer.join();
  ::close(server);
  return 0;
}
