// The voice-mail server stand-in's reading of client lines: the input is what a client sends on a
// real connection before it closes; the server cuts it into lines, reads their fields and answers
// them from a mailbox folder that is put back in place for every input.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_net.h"
#include "vm_server.h"

namespace fs = std::filesystem;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& Root() {
  static const fs::path root = fs::temp_directory_path() / ("vxfuzzvm-" + std::to_string(getpid()));
  return root;
}

void RemoveRoot() {
  std::error_code ec;
  fs::remove_all(Root(), ec);
}

vmserver::Server* g_server = nullptr;

// The server serves every input of the run; at exit it is stopped, which joins its accept thread
// and the threads of the sessions that have ended but are not reaped yet.
void StopServer() {
  if (g_server != nullptr) g_server->Stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = Root();
  static vmserver::Server* server = [&root] {
    std::atexit(RemoveRoot);
    vmserver::Options o;
    o.port = 0;
    o.root = root.string();
    o.watchIntervalMs = 5;
    auto* s = new vmserver::Server(o);
    if (!s->Start()) std::abort();
    g_server = s;
    std::atexit(StopServer);  // runs before RemoveRoot, registered earlier
    return s;
  }();
  if (size > 100000) return 0;
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "101");
  std::ofstream(root / "101" / "031225103015.v.n") << "audio";
  std::ofstream(root / "101" / "031225103015.v.n.meta") << "CALLERID=1\nRATE=32\n";

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server->Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(fuzznet::Connect(fd, sa));
  size_t done = 0;
  char buf[65536];
  bool writing = true;
  // Write the input and read the answers at the same time, until the server has closed.
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (fuzznet::Poll(&p, 1, 60000) <= 0) std::abort();  // a session that neither reads nor ends
    if (p.revents & POLLIN) {
      const ssize_t n = fuzznet::Recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n =
          done < size ? fuzznet::Send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) writing = false;
      if (done >= size) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
  }
  ::close(fd);
  return 0;
}
