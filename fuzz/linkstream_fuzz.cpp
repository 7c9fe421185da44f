// The link's receive loop over a real TCP connection: the input is what the server sends before
// it closes. The receiver finds packets with the socket's tag search, reads their headers and
// bodies, and queues their records, until the closed connection counts as broken. Each input gets
// a fresh connection, socket and link; the clock is virtual, so the retries on the closed
// connection cost no time.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "casocket.h"
#include "fuzz_net.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  static platform::win::VirtualClock clock(1000000, true);
  static platform::win::ScopedClock scoped(&clock);
  uint16_t port = 0;
  const int listener = fuzznet::Listener(&port);
  auto socket = std::make_unique<CASocket>(5000);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Check(socket->Create(2, address.c_str(), CASocket::kModeClient) == LINK_OK);
  Check(socket->Open() == LINK_OK);
  const int server = fuzznet::Accept(listener);
  Check(server >= 0);
  // The whole input, then the end of the stream; the socket buffers take what the link has not
  // read yet, so a writer thread is needed only for large inputs.
  std::thread writer([server, data, size] { fuzznet::SendAndEnd(server, data, size); });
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
