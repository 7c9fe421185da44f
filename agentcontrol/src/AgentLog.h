// The control's process-wide log file "VexaAgentControl.log": one time-stamped line per call,
// appended, from any thread.
#pragma once

#include <string>
#include <string_view>

namespace agentcontrol {

constexpr char kLogFileName[] = "VexaAgentControl.log";

// The log file for a program at `executable`: beside it when that folder is writable, else in
// `fallbackFolder` (the per-user folder of the control).
std::string LogPathFor(std::string_view executable, std::string_view fallbackFolder);
// Sets the log path from the running program (every control construction does this).
void InitLogPath();
// Tests choose the file; it stays until an empty path gives it back to InitLogPath.
void SetLogPath(std::string path);
std::string LogPath();
// Appends "<local time>   <text>" and a line end; a file that cannot be opened loses the line.
void WriteLogLine(std::string_view text);

}  // namespace agentcontrol
