// vexa-linksim: a simulated PBX link server for trying the link client by hand (see kUsage).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "link_sim_server.h"
#include "sim_events.h"
#include "sim_pbx.h"
#include "sim_rtm.h"
#include "platform/win/int_text.h"
#include "sim_control.h"
#include "standin.h"

namespace {

const char kUsage[] =
    "usage: vexa-linksim [--port N] [--control-port N] [--stdin] [--rtm-group GROUP:PORT]\n"
    "Listens on 127.0.0.1:N (default 10025) until SIGINT, SIGTERM or SIGHUP, serving several link\n"
    "clients at once. It prints every command and answers it as a small PBX would: the version\n"
    "(0x2730, release 1300), logons of its lines (100 and 101 to begin with, any password), line\n"
    "information, system information, call information, redirects when set, port-control handles\n"
    "and data, configuration records, real-time-monitor subscriptions, everything else with\n"
    "result 0. Responses a client sends are printed, never answered. Commands (help lists them; for instance\n"
    "\"event 5001 101 1:int:7 2:text:hello\" pushes an event to the newest connection) are read from\n"
    "standard input when it is a terminal (or with --stdin), and from each line sent to the control\n"
    "port 127.0.0.1:N given with --control-port (0 picks a free one), which answers each with its\n"
    "reply and an empty line. At most 64 link connections at once; one that leaves more than 4 MiB\n"
    "of the simulator's packets unread is cut. The rtm- commands send real-time-monitor data by\n"
    "multicast (rtm-group first) or over the link, with loss and reordering.\n"
    "--rtm-group GROUP:PORT (or the command rtm-group) multicasts the monitor streams to GROUP from\n"
    "127.0.0.1: workgroup data on PORT, workgroup-queue data on PORT+1 and agent data on PORT+2, each\n"
    "with a sync frame every 10 s; clients that ask for the multicast address are given these.\n";

// The 2 returned here is main's exit status for bad arguments; failures to listen or to set the
// group exit with 1 instead.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "vexa-linksim: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Leaves *out untouched on failure. Accepts 0, which --port hands to the server (a free port is
// then picked) and --rtm-group hands to SetGroup as it is.
bool Port(const char* text, long* out) {
  int32_t v = 0;
  if (platform::win::ParseInt32(text, v) != platform::win::IntParse::kOk || v < 0 || v > 65535) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Must run before the server and the command inputs start their threads, so that only
  // WaitForStopSignal receives SIGINT, SIGTERM and SIGHUP.
  standin::BlockStopSignals();
  long port = 10025;
  standin::CommandOptions commands;
  std::string rtmGroup;
  long rtmPort = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string problem;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (standin::TakeCommandOption(argc, argv, &i, &commands, &problem)) {
      if (!problem.empty()) return Usage(problem);
    } else if (a == "--port" && i + 1 < argc) {
      if (!Port(argv[++i], &port)) return Usage(std::string("--port: not a port: ") + argv[i]);
    } else if (a == "--rtm-group" && i + 1 < argc) {
      const std::string value = argv[++i];
      // The last colon splits the value, so everything before it is GROUP. SetGroup checks the
      // group only later, once the server is listening.
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || !Port(value.c_str() + colon + 1, &rtmPort))
        return Usage("--rtm-group: not GROUP:PORT: " + value);
      rtmGroup = value.substr(0, colon);
    } else {
      return Usage("unknown option or missing value: " + a);
    }
  }
  linksim::LinkSimServer server;
  // The PBX answers from its own state; every command is printed as it comes.
  linksim::SimPbx pbx(server);
  linksim::SimRtmFeed rtm(server);
  // The script runs on the reader thread of the connection the command came on. The monitor feed
  // answers first, and only the commands it declines reach the PBX.
  server.SetScript([&pbx, &rtm](const linksim::SimRecord& cmd) {
    standin::Say("command " + std::to_string(cmd.code) + " seq " + std::to_string(cmd.sequenceId) +
                 " location " + std::to_string(cmd.location) + ", " + std::to_string(cmd.params.size()) +
                 " parameters");
    std::vector<linksim::SimRecord> replies;
    if (rtm.Answer(cmd, &replies)) return replies;
    return pbx.Answer(cmd);
  });
  pbx.AddLine({100, 1, 0, "100", "First", "Extension", "1", ""});
  pbx.AddLine({101, 1, 0, "101", "Second", "Extension", "2", ""});
  server.SetResponseWatcher([](const linksim::SimRecord& r) {
    standin::Say("response " + std::to_string(r.code) + " seq " + std::to_string(r.sequenceId) + " result " +
                 std::to_string(r.result) + ", " + std::to_string(r.params.size()) + " parameters");
  });
  // The port actually bound is the one announced, which matters when --port 0 picks a free one; 0
  // back means listening failed.
  const uint16_t bound = server.Start(static_cast<uint16_t>(port));
  if (bound == 0) {
    std::fprintf(stderr, "vexa-linksim: cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  standin::Say("listening on 127.0.0.1:" + std::to_string(bound));
  // On a bad group the server is stopped before exiting, which joins its accept thread.
  if (!rtmGroup.empty()) {
    const std::string problem = rtm.SetGroup(rtmGroup, static_cast<int32_t>(rtmPort));
    if (!problem.empty()) {
      std::fprintf(stderr, "vexa-linksim: --rtm-group: %s\n", problem.c_str());
      server.Stop();
      return 1;
    }
    standin::Say("monitor streams to " + rtmGroup + " ports " + std::to_string(rtmPort) + " to " +
                 std::to_string(rtmPort + 2));
  }
  // All verbs are registered before the inputs start, so no command line can reach the control
  // before its verbs exist.
  linksim::SimControl control(server);
  pbx.AddVerbs(control);
  rtm.AddVerbs(control);
  linksim::events::AddEventVerbs(control, server);
  standin::CommandInputs inputs([&control](const std::string& line) { return control.Execute(line); });
  if (!inputs.Start(commands)) {
    server.Stop();
    return 1;
  }
  // The main thread only waits. Inputs stop before the server, so no command runs against a
  // stopped server.
  standin::WaitForStopSignal();
  inputs.Stop();
  server.Stop();
  return 0;
}
