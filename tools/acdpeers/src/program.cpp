#include "program.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/win/int_text.h"

namespace acdpeers {

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 'q';
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

}  // namespace

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool ParsePort(const char* text, uint16_t* port) {
  int32_t v = 0;
  if (platform::win::ParseInt32(text, v) != platform::win::IntParse::kOk || v < 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

int RunUntilSignal(platform::ui::MessageLoop& loop, const std::function<void(const std::string&)>& command) {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  loop.WatchFd(g_signalPipe[0], POLLIN, [&loop](short) { loop.PostQuit(0); });
  std::string pending;
  uint32_t input = 0;
  input = loop.WatchFd(0, POLLIN, [&](short) {
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      // End of input: keep running until a signal.
      loop.Unwatch(input);
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") {
        loop.PostQuit(0);
        return;
      }
      if (!line.empty()) command(line);
    }
    if (pending.size() > (1u << 20)) pending.clear();
  });
  loop.Run();
  return 0;
}

}  // namespace acdpeers
