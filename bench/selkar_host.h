// The host the Selkar benches run in this process: pbxhost over a fresh data root and settings
// store, with the given channel counts.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "source_root.h"
#include "pbxhost.h"
#include "sip_e2e_owner.h"

namespace selkarbench {

// Options over a new data root below /tmp with `ext` extension channels and `trunks` SIP trunks,
// the environment prepared; the user-agent check is off so that any peer's calls take the trunks.
inline bool PrepareHost(pbxhost::HostOptions& o, int ext, int trunks, std::string& error) {
  std::string root = "/tmp/vx_selkar_bench.XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    error = "no temporary folder";
    return false;
  }
  std::filesystem::create_directories(root + "/zidovizu/sp/selkar");
  std::ofstream(root + "/zidovizu/sp/selkar/b00props.xml", std::ios::binary)
      << "<SIPBoardConfig><TotalExtChan>" << ext << "</TotalExtChan><TotalTrunkChan>" << trunks
      << "</TotalTrunkChan><TotalPstnTrk>0</TotalPstnTrk></SIPBoardConfig>";
  o.library = SELKAR_SO;
  o.dataRoot = root;
  o.registryDir = root + "/registry";
  // The provider's SIP stack lives as long as the process: its ports are chosen once.
  static const uint16_t port = e2e::FreePort();
  static const uint16_t port2 = e2e::FreePort();
  o.port = port;
  o.port2 = port2;
  return pbxhost::PrepareEnvironment(o, error) && pbxhost::WriteSetting("UserAgentFilter", 0);
}

// Starts `host` with its lines dropped; false with the reason in `error`.
inline bool StartQuiet(pbxhost::PbxHost& host, const pbxhost::HostOptions& o, std::string& error) {
  host.SetOutput([](const std::string&) {});
  return host.Start(o, error);
}

inline void RemoveHostData(const pbxhost::HostOptions& o) {
  std::error_code ec;
  std::filesystem::remove_all(o.dataRoot, ec);
}

// Removes the data root of the options given when the program ends.
class RemoveAtExit {
 public:
  explicit RemoveAtExit(const pbxhost::HostOptions& o) : o_(o) {}
  ~RemoveAtExit() {
    if (!o_.dataRoot.empty()) RemoveHostData(o_);
  }
  RemoveAtExit(const RemoveAtExit&) = delete;
  RemoveAtExit& operator=(const RemoveAtExit&) = delete;

 private:
  const pbxhost::HostOptions& o_;
};

inline std::string BenchScenario(const std::string& name) {
  return VxSourcePath("bench/data/sipp/" + name);
}

}  // namespace selkarbench
