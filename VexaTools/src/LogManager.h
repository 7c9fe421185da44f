// Log manager of the tool library.
#pragma once

// Prints a formatted diagnostic line to the debugger output, with CR LF appended. The text is
// cut to the line buffer (2047 characters) when longer.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
