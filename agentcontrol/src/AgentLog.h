// The control's process-wide log file "VexaAgentControl.log": one time-stamped line per call,
// appended, from any thread. The file is bounded: a line that would take it past its size
// ($VX_AGENT_LOG_KB, 10 MiB by default) first moves it to "VexaAgentControl.log.1" (replacing the
// one there) and starts it anew (a file that cannot be moved aside takes no more lines); a line
// holds at most kMaxLogLine bytes.
#pragma once

#include <string>
#include <string_view>

namespace agentcontrol {

constexpr char kLogFileName[] = "VexaAgentControl.log";
constexpr size_t kMaxLogLine = 4096;
// The most of a text from outside (a name a page passed) that a line quotes.
constexpr size_t kMaxQuoted = 260;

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
// Outside text as a line quotes it: in double quotes, control characters as "\xNN", and of a text
// longer than kMaxQuoted bytes its first kMaxQuoted bytes (cut at a character) with "..." and the
// text's length ("\"abc...\" (1048576 bytes)").
std::string Quoted(std::string_view text);

}  // namespace agentcontrol
