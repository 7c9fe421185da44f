// The voice-mail server stand-in's reading of client lines: the input is what a client sent on a
// connection before it closed it; the server cuts it into lines, reads their fields and answers
// them from a mailbox folder that is put back in place for every input.
//
// The server serves the connection on the fuzzer's thread (Serve), as it serves an accepted one on
// a thread of its own, and is made afresh for every input: nothing of one input is left for the
// next, and the leak check finds every input's allocations balanced (an input that left some behind
// would be run again and searched for leaks, many times slower). The client is gone before the
// server reads, so its answers are refused at once instead of filling a buffer nobody reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_net.h"
#include "fuzz_scratch.h"
#include "vm_server.h"

namespace fs = std::filesystem;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = FuzzScratchDir("vm");
  if (size > 100000) return 0;
  std::error_code ec;
  fs::remove_all(root / "101", ec);
  fs::create_directories(root / "101");
  std::ofstream(root / "101" / "031225103015.v.n") << "audio";
  std::ofstream(root / "101" / "031225103015.v.n.meta") << "CALLERID=1\nRATE=32\n";

  int ends[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  size_t done = 0;
  while (done < size) {  // what the connection holds (far more than the longest input fuzzed)
    const ssize_t n = fuzznet::Send(ends[0], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(ends[0]);
  vmserver::Options o;
  o.root = root.string();
  o.watchIntervalMs = 5;
  vmserver::Server server(o);
  server.Serve(ends[1]);
  return 0;
}
