// What the three peer programs share: the peer runs on a message loop of its own thread while the
// main thread waits for a stop signal (SIGINT, SIGTERM, SIGHUP); commands come from standard input
// (when it is a terminal, or when asked) and from a control port of 127.0.0.1 (when asked), and
// each runs on the peer's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "line_peer.h"
#include "standin.h"

namespace acdpeers {

// --stdin and --control-port N, as every stand-in takes them.
using ProgramOptions = standin::CommandOptions;

// Takes the options every program has: true when argv[*i] (and its value, which moves *i on) was
// one of them; `problem` says what is wrong with its value.
bool ProgramOption(int argc, char** argv, int* i, ProgramOptions* options, std::string* problem);

// Hands each command to `command` on `thread` and prints or returns its reply; "quit" stops.
// Returns when a stop signal comes, after `stop` has run on `thread`. Returns the exit status.
int ServeCommands(LoopThread& thread, const ProgramOptions& options,
                  const std::function<std::string(const std::string&)>& command,
                  const std::function<void()>& stop);

// A port argument: 0..65535, else false.
bool ParsePort(const char* text, uint16_t* port);

// The usage lines of the common options.
extern const char kProgramOptionsUsage[];

}  // namespace acdpeers
