// pbxhost: plays the PBX server with Selkar.so. Serves until SIGINT or SIGTERM (or --seconds).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pbxhost.h"
#include "selkar/vexaspmedia.h"
#include "platform/win/clock.h"

#ifndef PBXHOST_SELKAR_SO
#define PBXHOST_SELKAR_SO "Selkar.so"
#endif

namespace {

// Extension channel 0 takes over the call saved in `path`: the line to print.
std::string TakeOver(pbxhost::PbxHost& host, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return "pbxhost: cannot read the take-over file " + path;
  // One byte more than a context tells a longer file without reading all of it.
  std::vector<uint8_t> context(spctx::kSize + 1);
  in.read(reinterpret_cast<char*>(context.data()), static_cast<std::streamsize>(context.size()));
  context.resize(static_cast<size_t>(in.gcount()));
  if (context.size() != spctx::kSize)
    return "pbxhost: the take-over file " + path + " is not a call context of " + std::to_string(spctx::kSize) +
           " bytes: nothing taken over";
  IVexaSPChannel* channel = host.Channel(0, 0);
  if (channel == nullptr) return "pbxhost: no extension channel 0 to take the call over";
  char line[80];
  std::snprintf(line, sizeof line, "pbxhost: take-over of the saved call: 0x%08x",
                static_cast<unsigned>(channel->RedundantSipCall(static_cast<int32_t>(kSpChanIdRedundSetup),
                                                                static_cast<uint32_t>(context.size()),
                                                                context.data())));
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  pbxhost::HostOptions options;
  options.library = PBXHOST_SELKAR_SO;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(pbxhost::Usage().c_str(), stdout);
      return 0;
    }
  if (!pbxhost::ParseOptions(args, options, error)) {
    std::fprintf(stderr, "pbxhost: %s\n%s", error.c_str(), pbxhost::Usage().c_str());
    return 2;
  }
  // The signals are taken by this thread only: every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (!pbxhost::PrepareEnvironment(options, error)) {
    std::fprintf(stderr, "pbxhost: %s\n", error.c_str());
    return 1;
  }
  pbxhost::PbxHost host;
  if (!host.Start(options, error)) {
    std::fprintf(stderr, "pbxhost: %s\n", error.c_str());
    return 1;
  }
  std::printf("pbxhost: ready, SIP on %s port %u (UDP and TCP) and port %u (UDP); Ctrl-C stops\n",
              options.bindAddr.c_str(), options.port, options.port2);
  std::printf("pbxhost: point a SIP phone or sipp at %s:%u; every event record is printed here\n",
              options.bindAddr.c_str(), options.port);
  std::fflush(stdout);

  host.RegisterTrunks();
  if (!options.takeOver.empty()) {
    std::printf("%s\n", TakeOver(host, options.takeOver).c_str());
    std::fflush(stdout);
  }

  const uint64_t deadline =
      options.seconds > 0 ? platform::win::CurrentClock().NowMs() + options.seconds * 1000ull : UINT64_MAX;
  for (;;) {
    const timespec slice{0, 200 * 1000 * 1000};
    const int sig = sigtimedwait(&stopSignals, nullptr, &slice);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (platform::win::CurrentClock().NowMs() >= deadline) break;
  }
  std::printf("pbxhost: stopping\n");
  std::fflush(stdout);
  // The calls up (a taken-over one too) are released before the control goes.
  host.Stop();
  return 0;
}
