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

// Both a clean parse and the range 0..65535 are required; for "70000" the result is false and
// *port is left untouched.
bool ParsePort(const char* text, uint16_t* port) {
  int32_t v = 0;
  if (platform::win::ParseInt32(text, v) != platform::win::IntParse::kOk || v < 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

bool ProgramOption(int argc, char** argv, int* i, ProgramOptions* options, std::string* problem) {
  return standin::TakeCommandOption(argc, argv, i, options, problem);
}

int ServeCommands(LoopThread& thread, const ProgramOptions& options,
                  const std::function<std::string(const std::string&)>& command,
                  const std::function<void()>& stop) {
  // Runs on the input side; "quit" and empty lines never reach the peer, and every other command
  // is executed on the loop thread.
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
  standin::CommandInputs inputs(handler);
  // Even when the command inputs cannot start, the peer is stopped on its own thread before exit
  // status 1.
  if (!inputs.Start(options)) {
    thread.Call(stop);
    return 1;
  }
  standin::WaitForStopSignal();
  inputs.Stop();
  thread.Call(stop);
  return 0;
}

}  // namespace acdpeers
