// What the provider's tests share: a private data root, registry store and SIP ports for the
// process, and reading back what the provider wrote.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "selkar/vexasp.h"
#include "temp_registry.h"
#include "test_ports.h"

namespace sptest {

// True when `port` of 127.0.0.1 is free for both UDP and TCP just now.
inline bool PortFree(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool free = true;
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int s = socket(AF_INET, type, 0);
    free = free && s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) close(s);
  }
  return free;
}

// Two neighbouring ports, free for UDP and TCP and reserved for the process (test_ports.h), for the
// provider of a process (slot 0) or of the children it starts (slots 1 to 3). Each call reserves a
// pair of its own.
inline uint16_t SipPortPair(int /*slot*/) { return vxtest::ReservePorts(2); }

// A 32-bit field of a record at its byte offset, and the writing of one.
inline int32_t Word(const uint8_t* record, size_t offset) {
  int32_t v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}
inline void PutWord(uint8_t* record, size_t offset, int32_t v) { std::memcpy(record + offset, &v, sizeof v); }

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
    static const uint16_t port = SipPortPair(0);
    port_ = port;
    port2_ = static_cast<uint16_t>(port + 1);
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

// A server's sink that keeps a copy of every record (raw bytes) and maps ids to id + 100 and
// id + 200.
class CopySink : public IVexaSPEventSink {
 public:
  HRESULT OnEvent(sSPEvent* record) override {
    if (hook) hook();
    std::lock_guard<std::mutex> g(mu);
    auto* b = reinterpret_cast<const uint8_t*>(record);
    records.emplace_back(b, b + sizeof *record);
    return S_OK;
  }
  HRESULT Reserved1() override { return S_OK; }
  HRESULT Reserved2() override { return S_OK; }
  HRESULT Reserved3() override { return S_OK; }
  HRESULT SinkMapBoardId(int32_t id, int32_t* mapped) override {
    *mapped = id + 100;
    return S_OK;
  }
  HRESULT SinkMapBoardId2(int32_t id, int32_t* mapped) override {
    *mapped = id + 200;
    return S_OK;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> records;
  std::function<void()> hook;
};

// Writes the board's properties file with these totals (the current counts follow the totals).
inline void SeedProps(const std::string& root, int ext, int trunk, int pstn) {
  std::filesystem::create_directories(root + "/zidovizu/sp/selkar");
  std::ofstream(root + "/zidovizu/sp/selkar/b00props.xml", std::ios::binary)
      << "<SIPBoardConfig><TotalExtChan>" << ext << "</TotalExtChan><TotalTrunkChan>" << trunk
      << "</TotalTrunkChan><TotalPstnTrk>" << pstn << "</TotalPstnTrk></SIPBoardConfig>";
}

}  // namespace sptest
