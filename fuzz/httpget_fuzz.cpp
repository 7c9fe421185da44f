// The HTTP GET helper end to end: the input is split as a URL, and is also the whole answer of a
// server on 127.0.0.1 to a fetch, read through the header reader and the body loop with a size
// limit that the first byte picks. Each input gets its own connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "HttpGet.h"
#include "NetUtil.h"
#include "fuzz_net.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (NetStartup(), true);
  (void)started;
  if (size < 1 || size > 100000) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string host;
  const char* path = nullptr;
  if (HttpSplitUrl(text.c_str(), host, path)) {
    Check(!host.empty() && host.find('/') == std::string::npos);
    Check(path > text.c_str() && path <= text.c_str() + text.size() && path[-1] == '/');
  }

  uint16_t port = 0;
  const int listener = fuzznet::Listener(&port);
  std::thread server([listener, &text] {
    const int fd = fuzznet::Accept(listener);
    if (fd < 0) return;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = fuzznet::Recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = fuzznet::Send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (fuzznet::Recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  CAString out;
  const uint32_t maxLen = 64u << (data[0] % 12);
  const int32_t rc = HttpGet("http://127.0.0.1/file", out, maxLen, port);
  Check(rc == 0 || rc == -1);
  if (rc == 0) Check(out.GetLength() <= maxLen);
  server.join();
  return 0;
}
