// What the provider's tests share: a private data root, registry store and SIP ports for the
// process, and reading back what the provider wrote.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_registry.h"

namespace sptest {

// A port of 127.0.0.1 that is free for both UDP and TCP just now.
inline uint16_t FreeUdpTcpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (t < 0 || bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (t >= 0) close(t);
      continue;
    }
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    const bool udpFree = u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (u >= 0) close(u);
    close(t);
    if (udpFree) return ntohs(a.sin_port);
  }
  return 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The data root, registry store and SIP ports of the test process, named by the environment the
// provider reads (VX_DATA_ROOT, VX_REGISTRY_DIR, VX_SELKAR_SIP_PORT, VX_SELKAR_SIP_PORT2,
// VX_SELKAR_SIP_ADDR). The provider's SIP stack lives as long as the process, so the ports are
// chosen once per process.
class ProviderEnv {
 public:
  ProviderEnv() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vxsp.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    ::setenv("VX_DATA_ROOT", root_.c_str(), 1);
    static const uint16_t port = FreeUdpTcpPort();
    static const uint16_t port2 = FreeUdpTcpPort();
    port_ = port;
    port2_ = port2;
    ::setenv("VX_SELKAR_SIP_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("VX_SELKAR_SIP_PORT2", std::to_string(port2_).c_str(), 1);
    ::setenv("VX_SELKAR_SIP_ADDR", "127.0.0.1", 1);
  }
  ~ProviderEnv() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  ProviderEnv(const ProviderEnv&) = delete;
  ProviderEnv& operator=(const ProviderEnv&) = delete;

  const std::string& root() const { return root_; }
  std::string LogPath(const std::string& lowerName) const { return root_ + "/zidovizu/log/" + lowerName; }
  std::string Log(const std::string& lowerName) const { return ReadFile(LogPath(lowerName)); }
  uint16_t port() const { return port_; }
  uint16_t port2() const { return port2_; }
  const std::string& registryDir() const { return registry_.dir(); }

 private:
  vxtest::TempRegistry registry_;
  std::string root_;
  uint16_t port_ = 0;
  uint16_t port2_ = 0;
};

}  // namespace sptest
