// The socket library's line reader as the voice-mail client uses it: the input is what the server
// sends on a real TCP connection before it closes; lines are read until the connection ends, in a
// buffer whose size the first byte picks, with a raw read of a chunk now and then as the client
// does for audio. Each input gets a fresh handle and connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz_net.h"
#include "treswin/treswin.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const uint32_t lineSize = 1 + data[0] * 4;  // 1 .. 1021
  uint16_t port = 0;
  const int listener = fuzznet::Listener(&port);
  TSWNHandle h = 0;
  Check(TSWNCreateHandle(&h, TSWN_TCP) == TSWN_OK);
  Check(TSWNConnect(h, 0x7F000001, port, 5000) == TSWN_OK);
  const int server = fuzznet::Accept(listener);
  Check(server >= 0);
  std::thread writer([server, data, size] { fuzznet::SendAndEnd(server, data + 1, size - 1); });
  std::vector<char> line(lineSize);
  std::vector<char> chunk(2048);
  for (int n = 0; n < 100000; ++n) {
    uint32_t got = 0;
    uint32_t status;
    if (n % 5 == 4) {
      status = TSWNRecvBuffer(h, chunk.data(), 1 + n % 2048, &got, 5000, nullptr, nullptr, nullptr, 0, 1);
      Check(got <= 1 + static_cast<uint32_t>(n % 2048));
    } else {
      status = TSWNRecvLine(h, line.data(), lineSize, &got, 5000, nullptr, nullptr, nullptr, 0);
      Check(got <= lineSize);
      // A line ends with its CR or fills the buffer.
      Check(status != TSWN_OK || got == lineSize || (got > 0 && line[got - 1] == '\r'));
    }
    if (status != TSWN_OK) {
      Check(status == TSWN_PEER_CLOSED || (status & 0x80000000u) != 0);
      break;
    }
  }
  writer.join();
  Check(TSWNCloseHandle(h, 5000) == TSWN_OK);
  ::close(server);
  return 0;
}
