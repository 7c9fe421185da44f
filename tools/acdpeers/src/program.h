// What the three peer programs share: a loop on the main thread that runs until SIGINT or SIGTERM
// (or "quit" on standard input), handing each line typed on standard input to the program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui/message_loop.h"

namespace acdpeers {

// Runs `loop` until a signal or "quit"; `command` gets every other line of standard input.
// Returns 0.
int RunUntilSignal(platform::ui::MessageLoop& loop, const std::function<void(const std::string&)>& command);

// Prints a line on standard output at once.
void Print(const std::string& line);

// A port argument: 0..65535, else false.
bool ParsePort(const char* text, uint16_t* port);

}  // namespace acdpeers
