#include "program.h"

#include <memory>

#include "platform/win/int_text.h"
#include "standin.h"

namespace acdpeers {

const char kProgramOptionsUsage[] =
    "  --stdin            read commands from standard input also when it is not a terminal\n"
    "  --control-port N   take the same commands on 127.0.0.1:N (0: a free port), each answered\n"
    "                     with its reply and an empty line\n"
    "Runs until SIGINT, SIGTERM, SIGHUP or the command quit.\n";

bool ParsePort(const char* text, uint16_t* port) {
  int32_t v = 0;
  if (platform::win::ParseInt32(text, v) != platform::win::IntParse::kOk || v < 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

bool ProgramOption(int argc, char** argv, int* i, ProgramOptions* options, std::string* problem) {
  const std::string arg = argv[*i];
  if (arg == "--stdin") {
    options->readStdin = true;
    return true;
  }
  if (arg != "--control-port") return false;
  uint16_t port = 0;
  if (*i + 1 >= argc || !ParsePort(argv[*i + 1], &port)) {
    *problem = "--control-port needs a port from 0 to 65535";
  } else {
    options->controlPort = port;
    ++*i;
  }
  return true;
}

int ServeCommands(LoopThread& thread, const ProgramOptions& options,
                  const std::function<std::string(const std::string&)>& command,
                  const std::function<void()>& stop) {
  auto handler = [&](const std::string& line) -> std::string {
    if (line == "quit") {
      standin::RequestStop();
      return {};
    }
    if (line.empty()) return {};
    std::string reply;
    thread.Call([&] { reply = command(line); });
    return reply;
  };
  std::unique_ptr<standin::ControlPort> control;
  if (options.controlPort >= 0) {
    control = std::make_unique<standin::ControlPort>(handler);
    const uint16_t port = control->Start(static_cast<uint16_t>(options.controlPort));
    if (port == 0) {
      standin::Say("cannot listen for commands on 127.0.0.1:" + std::to_string(options.controlPort));
      thread.Call(stop);
      return 1;
    }
    standin::Say("commands on 127.0.0.1:" + std::to_string(port));
  }
  std::unique_ptr<standin::StdinCommands> input;
  if (options.readStdin || standin::StdinIsTerminal())
    input = std::make_unique<standin::StdinCommands>(handler);
  standin::WaitForStopSignal();
  if (input) input->Stop();
  if (control) control->Stop();
  thread.Call(stop);
  return 0;
}

}  // namespace acdpeers
