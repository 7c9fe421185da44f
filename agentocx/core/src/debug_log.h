// The control's debug log and its configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qxocx {

// The debug-log switch: one per thread, shared by every control on that thread.
bool& DebugEnabled();

// Appends "[" general date "]:" text to the debug log "c:\Test_Log.txt" (below the data root) when
// the switch is on. Written in UTF-8, never through a symbolic link; a new log is made 0600.
void WriteDebugLog(std::u16string_view text);
// Where the debug log lives.
std::string DebugLogPath();

// The folder of the module that holds the control's code; "Config.ini" lives there.
std::string ModuleFolder();
// For tests: the folder that stands for the module's (empty: the real one).
void SetModuleFolderForTests(std::string folder);
std::string ConfigFilePath();

// The length of a wait in seconds from Config.ini, section "Agent", key "TimeOut": a missing or
// empty key is written back as "5" and gives 5; a value that is not a number gives 5, and so does
// one of 0 or less (told on the debugger output).
int16_t ReadWaitLimit();

}  // namespace qxocx
