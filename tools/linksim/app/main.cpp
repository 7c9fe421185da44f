// vexa-linksim: a simulated PBX link server for trying the link client by hand.
//   vexa-linksim [--port N]      listens on 127.0.0.1 (port 10025 by default) until interrupted,
//   prints every command it receives and answers it: GET_VERSION with a recent server version,
//   LOGON with pad 100 and keep-alive on, everything else with result 0.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link_sim_server.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  long port = 10025;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  linksim::LinkSimServer server;
  server.SetScript([](const linksim::SimRecord& cmd) {
    std::printf("command %d seq %d location %d, %zu parameters\n", cmd.code, cmd.sequenceId, cmd.location,
                cmd.params.size());
    std::fflush(stdout);
    using linksim::SimParam;
    if (cmd.code == 1048)
      return std::vector<linksim::SimRecord>{
          linksim::MakeResponse(cmd, 0, {SimParam::Int(1, 0x2730), SimParam::Int(2, 1300)})};
    if (cmd.code == 1016) {
      auto r = linksim::MakeResponse(cmd, 0, {SimParam::Int(1, 100), SimParam::Int(2, 1)});
      r.location = 100;
      return std::vector<linksim::SimRecord>{r};
    }
    return std::vector<linksim::SimRecord>{linksim::MakeResponse(cmd, 0)};
  });
  const uint16_t bound = server.Start(static_cast<uint16_t>(port));
  if (bound == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", bound);
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) ::pause();
  server.Stop();
  return 0;
}
