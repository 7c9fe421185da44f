// Exception translator, crash handler and the exception log.
//
// A thread that calls InstallSeTranslator (or InstallCrashHandlers) has its assertions and debug
// traps written to the exception log: a block of stars, the time, the exception code, the thread
// id and the call stack. The crash handler covers the whole process: a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) writes the "System Crash!!!" block with the call stack to the
// same log, on the thread's alternate signal stack and with async-signal-safe calls only, and then
// the process dies with that signal (a core file follows where the system keeps them). A real
// processor fault is never turned into a C++ exception and never recovered from.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

// What a fault or a raised exception carries: the signal's information (null for a raised
// assertion) and the interrupted thread's context (a ucontext_t, null for a raised assertion).
struct EXCEPTION_POINTERS {
  const siginfo_t* ExceptionRecord;
  void* ContextRecord;
};

// Thrown by the translator after the dump; the raise that led to it catches it at once.
struct SE_Exception {
  EXCEPTION_POINTERS* pointers;
  uint32_t code;
};

// The default place of the exception log (a drive path of the system; the path is a setting).
constexpr const char* kDefaultExceptionLogPath = "\\Zidovizu\\Log\\SipExceptionLog.txt";
// Longest exception-log path kept.
constexpr uint32_t kMaxExceptionLogPath = 255;
// The exception log is emptied when more than this many lines were written since it was opened.
constexpr uint32_t kExceptionLogMaxLines = 10000;

// Marks the calling thread as one whose assertions and traps are dumped, and gives it an
// alternate signal stack (kept for the thread's life) so that the crash handler runs even when
// the fault was a stack overflow.
void InstallSeTranslator();
// Installs the process-wide fatal-signal handler. Prints
// "Failed!! -> Test 2 - SetCrashHandler with good callback\n" when it cannot.
void InstallCrashHandler();
// Both of the above for the calling thread.
void InstallCrashHandlers();

// The translator: dumps the call stack for `code` (unless a dump is already under way on this
// thread) and throws SE_Exception{pointers, code}.
[[noreturn]] void SeTranslatorProc(uint32_t code, EXCEPTION_POINTERS* pointers);
// The crash filter: writes the "System Crash!!!" block to the exception log and standard output.
// Async-signal-safe. Returns 0.
int32_t CrashHandlerProc(EXCEPTION_POINTERS* pointers);

// Stores the exception log's path (cut to kMaxExceptionLogPath characters) and writes
// "ExceptionLog output to %s\n" to the debugger output. Nothing is logged while the path is empty.
void SetExceptionLogPath(const char* path);
// Writes `text` and "\n" to the exception log (when a path is set).
void WriteExceptionLog(const char* text);
void FlushExceptionLog();
// Records the stack and writes the exception block for `code`.
void DumpExceptionCallStack(uint32_t code, EXCEPTION_POINTERS* pointers);

namespace vexa {

// True when the calling thread installed the translator.
bool SeTranslatorInstalled();
// The path the exception log is written to (after mapping a drive path), empty when none is set.
std::string ExceptionLogPath();

}  // namespace vexa
