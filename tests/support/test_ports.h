// Ports that tests hand to peers which bind them later (a child program such as sipp or pbxhost, a
// provider that opens its sockets when it starts, a multicast receiver).
//
// A look that finds a port free is not enough: two test processes (of one suite, of two suites or
// CI runs on the machine) could look at the same port before either peer binds it. Each port is
// therefore reserved for the process that takes it, machine-wide, for as long as that process
// lives: the reservation is an abstract local socket named after the port, which one process at a
// time can hold and which goes away with it. A port is handed out only when its reservation
// succeeds and nothing on the machine holds it for UDP or TCP on any address. Ports come from
// below the system's range of passing ports, where no socket bound to port 0 can land, and well
// above the fixed ports of SIP services (5060, 10060): no other program takes them meanwhile
// unless it names them itself.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace vxtest {

namespace ports_detail {

constexpr int kFirstPort = 12000;

// The first port of the system's range of passing ports (32768 unless configured otherwise).
inline int FirstPassingPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > kFirstPort + 1000 ? low : 32768;
}

inline bool Bindable(int type, uint16_t port) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Takes the machine-wide reservation named `name` for this process: the socket that holds it, or
// -1 when a process (this one included) already holds it. It lasts until the socket is closed.
inline int Reserve(const std::string& name) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An abstract name: a leading zero byte, then the text (no file, gone with the socket).
  const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "vexa-test-port-%s", name.c_str());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The first of `count` consecutive ports, the first a multiple of `align` and the last below
// `below`, each free for UDP and TCP and reserved for this process until it ends; 0 when none
// could be found.
inline uint16_t ReserveAligned(int count, int align, int below) {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  const int base = (kFirstPort + align - 1) / align * align;     // the lowest first port
  const int last = std::min(FirstPassingPort(), below) - count;  // the highest
  if (last < base) return 0;
  const int span = (last - base) / align + 1;  // first ports to choose from
  // Processes start their search at different places, so that they seldom try the same ports.
  static std::minstd_rand random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int start = static_cast<int>(random() % static_cast<unsigned>(span));
  for (int attempt = 0; attempt < span; ++attempt) {
    const int first = base + (start + attempt) % span * align;
    std::vector<int> held;
    bool free = true;
    for (int k = 0; k < count && free; ++k) {
      const auto port = static_cast<uint16_t>(first + k);
      const int s = Reserve(std::to_string(port));
      if (s >= 0) held.push_back(s);
      free = s >= 0 && Bindable(SOCK_DGRAM, port) && Bindable(SOCK_STREAM, port);
    }
    if (free) return static_cast<uint16_t>(first);
    for (int s : held) ::close(s);
  }
  return 0;
}

}  // namespace ports_detail

// The first of `count` consecutive ports, each free for UDP and TCP and reserved for this process
// until it ends; 0 when none could be found.
inline uint16_t ReservePorts(int count = 1) { return ports_detail::ReserveAligned(count, 1, 65536); }

// An even port and the odd one after it (RTP and its RTCP), both reserved as ReservePorts does.
inline uint16_t ReserveRtpPorts() { return ports_detail::ReserveAligned(2, 2, 65536); }

// A port below `below` (for a setting that holds a 16-bit signed number: 32768), reserved as
// ReservePorts does.
inline uint16_t ReservePortBelow(int below) { return ports_detail::ReserveAligned(1, 1, below); }

// Puts the process in a network namespace of its own with the loopback up, where no other program
// on the machine (another suite, a SIP service of the user) holds a port: for tests whose peers
// bind fixed ports. False when the machine refuses it (no right to); the first call decides, and
// it must come before the process makes a socket or a thread.
inline bool OwnNetwork() {
  static const bool own = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return up;
  }();
  return own;
}

// A turn at an address and port that a test's peer must bind at a fixed number, because the system
// sends there (a PBX's registrar on a loopback address of its own): waits, up to `waitMs`, until
// no other test process (of this suite or another one on the machine) has its turn there, and
// holds the turn until it goes.
class FixedPortTurn {
 public:
  FixedPortTurn(const std::string& addr, uint16_t port, int waitMs = 120000) {
    const std::string name = addr + ":" + std::to_string(port);
    for (int waited = 0; (fd_ = ports_detail::Reserve(name)) < 0 && waited < waitMs; waited += 10)
      ::usleep(10000);
  }
  ~FixedPortTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedPortTurn(const FixedPortTurn&) = delete;
  FixedPortTurn& operator=(const FixedPortTurn&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vxtest
