// The levelled trace of the link client library: one per process, four outputs (general,
// warning, failure, exception), each with its own file, rotation and debugger copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win/event.h"
#include "platform/win/named_objects.h"
#include "platform/win/registry.h"

namespace vexacom {

enum TraceLevel : int32_t {
  TRACE_DEBUG = 1,
  TRACE_GENERAL = 2,
  TRACE_WARNING = 4,
  TRACE_FAIL = 8,
  TRACE_EXCEPTION = 16,
};

#pragma pack(push, 1)
// Settings of one output.
struct TraceOutputSettings {
  int32_t option;       // 1 debugger, 2 file, 8 rotate by size, 16 rotate by age; negative: no file
  int32_t backups;      // "Number of bak files"
  int32_t fileLength;   // bytes (option 8) or seconds (option 16)
  int32_t logFileTime;  // last rotation, seconds since 1970
  char extension[16];
  char title[261];  // "Log File Title"
  char path[261];   // "Log File Path"
  uint8_t unused[2];
};
static_assert(sizeof(TraceOutputSettings) == 556);

// The settings block; shared with outside viewers when the trace is started with a name.
struct TraceSettingsBlock {
  TraceOutputSettings outputs[5];  // index 0 is level 1 (unused), then 2, 4, 8, 16
  uint8_t lastLevel;
  uint8_t unused1[3];
  int32_t lastTime;
  char lastFile[260];
  uint8_t unused2[4];
  int32_t lastLine;
  int32_t lastModule;
  int32_t lastLength;
  char lastMessage[1024];
};
static_assert(sizeof(TraceSettingsBlock) == 4088);
#pragma pack(pop)

class CTrace {
 public:
  static constexpr uint32_t kLockWaitMs = 5000;
  static constexpr size_t kMaxMessage = 1024;
  static constexpr size_t kBufferSize = 4096;

  CTrace();
  ~CTrace();
  CTrace(const CTrace&) = delete;
  CTrace& operator=(const CTrace&) = delete;

  // (Re)starts the trace. With a name the settings block is a shared-memory object of that name
  // that must not exist yet; without one it is private memory. 1 on success, 0 on failure.
  int Init(const char* name, int buffered);
  int SetTraceProperty(int32_t mask, int32_t option, const char* path, const char* title, int32_t length,
                       int32_t backups);
  // Reads the four outputs' settings from the subkeys "General", "Warning", "Fail" and
  // "Exception" of root\subkey; values that are absent or of another type keep their settings.
  int ReadRegistry(HKEY root, const char* subkey);
  // Creates the keys and writes every setting of the four outputs.
  int WriteRegistry(HKEY root, const char* subkey);
  // The library's default settings of the four outputs (files beside the executable).
  void SetDefaults();
  int Log(int32_t level, int32_t module, const char* file, int32_t line, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  int Dump(int32_t mask, int threaded);
  // Ends the trace (buffered lines written, the settings block let go) under the trace lock: a
  // thread logging meanwhile finishes its line first, one logging after finds the trace ended.
  void Close();

  // A copy of one output's settings (tests and diagnostics); mask is 2, 4, 8 or 16.
  TraceOutputSettings Settings(int32_t mask);
  bool IsStarted() const { return block_ != nullptr; }

 private:
  struct Buffer {
    char data[kBufferSize];
    size_t used = 0;
  };
  static int IndexOfMask(int32_t mask);
  void Release();
  int OutputLine(int index, const char* line, size_t length);
  int WriteToFile(int index, const char* data, size_t length);
  int DumpOne(int index, bool threaded);
  bool LockBoth();
  void UnlockBoth();
  bool LockSettings();
  void UnlockSettings();

  platform::win::Event traceLock_;
  std::unique_ptr<platform::win::Event> settingsLock_;
  // In the shared case: the settings lock "<name>.event" and the new-line event "<name>.newline",
  // both visible to outside viewers.
  std::unique_ptr<platform::win::NamedEvent> sharedSettingsLock_;
  std::unique_ptr<platform::win::NamedEvent> newLine_;
  TraceSettingsBlock* block_ = nullptr;
  std::unique_ptr<TraceSettingsBlock> privateBlock_;
  int shmFd_ = -1;
  std::string shmName_;
  bool buffered_ = false;
  Buffer buffers_[5];
};

// The process's one trace.
CTrace& TheTrace();

// Start-up and shut-down of the library's trace: Init without a name, settings read from the
// library's registry key (defaults written back when it is missing); at the end written back.
int TraceStartUp();
void TraceShutDown();
extern const char* const kTraceRegistryKey;

// 0 to 15 for hexadecimal digits, -1 for anything else.
int HexDigitValue(char c);
// Sum of digit x base^(position from the right); 0 if any character is not a digit.
int32_t ParseDigitsInBase(const char* text, int base);

}  // namespace vexacom

#define VXTRACE(level, module, ...) \
  ::vexacom::TheTrace().Log((level), (module), __FILE__, __LINE__, __VA_ARGS__)
