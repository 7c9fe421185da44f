// The trace's settings in the registry, and the library's start-up and shut-down of its trace.
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/debug_output.h"
#include "trace.h"

namespace vexacom {
namespace {

// Index 0 has no subkey, because output 0 is never stored; every registry loop starts at 1.
constexpr const char* kSubkeys[5] = {nullptr, "General", "Warning", "Fail", "Exception"};
constexpr size_t kMaxSettingText = 259;  // a text this long or longer empties its setting

struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key) RegCloseKey(key);
  }
};

// Only a 4-byte REG_DWORD overwrites the field. A missing value or one of another type leaves what
// is already there, such as the defaults.
void ReadDword(HKEY key, const char* name, int32_t* out) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof value)
    *out = static_cast<int32_t>(value);
}

// The first query only learns the type and size; the second reads the data into a buffer one byte
// larger, so the text is terminated even when the stored value is not.
void ReadText(HKEY key, const char* name, char* field, size_t fieldSize) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return;
  std::vector<char> text(static_cast<size_t>(size) + 1, '\0');
  DWORD got = size;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got) !=
      ERROR_SUCCESS)
    return;
  const size_t n = strnlen(text.data(), std::min<size_t>(got, text.size()));
  std::memset(field, 0, fieldSize);
  // The field is cleared first, so a text of 259 or more characters, or one too long for the
  // field, leaves it empty rather than cut short.
  if (n >= kMaxSettingText || n >= fieldSize) return;  // too long: the setting is emptied
  std::memcpy(field, text.data(), n);
}

bool WriteDword(HKEY key, const char* name, int32_t value) {
  // A negative value is stored as its bit pattern: -1 becomes 0xFFFFFFFF, and ReadDword's cast
  // turns it back into -1.
  const DWORD v = static_cast<DWORD>(value);
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) ==
         ERROR_SUCCESS;
}

bool WriteText(HKEY key, const char* name, const char* text, size_t fieldSize) {
  const size_t n = strnlen(text, fieldSize);
  std::string value(text, n);
  // The size passed includes the terminating zero.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

}  // namespace

const char* const kTraceRegistryKey = "SOFTWARE\\NORVANE ZIROZIDIDERERI, INC.\\VexaApi\\VexaComLib\\Trace";

bool CTrace::LockBoth() {
  // The trace lock is always taken before the settings lock, and UnlockBoth releases them in the
  // reverse order. Calls fail while the trace is not started.
  if (traceLock_.Wait(kLockWaitMs) != WAIT_OBJECT_0) return false;
  if (block_ == nullptr || !LockSettings()) {
    traceLock_.Set();
    return false;
  }
  return true;
}

void CTrace::UnlockBoth() {
  UnlockSettings();
  traceLock_.Set();
}

int CTrace::ReadRegistry(HKEY root, const char* subkey) {
  if (!LockBoth()) return 0;
  int result = 0;
  try {
    KeyCloser main;
    if (RegOpenKeyExA(root, subkey, 0, KEY_READ, &main.key) == ERROR_SUCCESS) {
      // Success means only that the main key opened; missing subkeys or values are skipped.
      // TraceStartUp treats 0 as a missing key.
      result = 1;
      for (int i = 1; i < 5; ++i) {
        KeyCloser k;
        if (RegOpenKeyExA(main.key, kSubkeys[i], 0, KEY_READ, &k.key) != ERROR_SUCCESS) continue;
        TraceOutputSettings& s = block_->outputs[i];
        ReadDword(k.key, "Option", &s.option);
        ReadDword(k.key, "File Length", &s.fileLength);
        ReadDword(k.key, "Number of bak files", &s.backups);
        ReadDword(k.key, "Log File Time", &s.logFileTime);
        ReadText(k.key, "Log File Title", s.title, sizeof s.title);
        ReadText(k.key, "Log File Path", s.path, sizeof s.path);
      }
    }
  } catch (...) {
    platform::win::WriteDebugOutput("Trace.cpp::ReadRegistry   Exception");
    result = 0;
  }
  UnlockBoth();
  return result;
}

int CTrace::WriteRegistry(HKEY root, const char* subkey) {
  if (!LockBoth()) return 0;
  int result = 1;
  try {
    KeyCloser main;
    if (RegCreateKeyExA(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &main.key,
                        nullptr) != ERROR_SUCCESS) {
      result = 0;
    } else {
      for (int i = 1; i < 5; ++i) {
        KeyCloser k;
        if (RegCreateKeyExA(main.key, kSubkeys[i], 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &k.key, nullptr) != ERROR_SUCCESS) {
          // A subkey that cannot be created fails the call, but the other outputs are still
          // written.
          result = 0;
          continue;
        }
        const TraceOutputSettings& s = block_->outputs[i];
        // Every value is attempted even after an earlier write fails, because ok is evaluated last
        // in each expression.
        bool ok = WriteDword(k.key, "Option", s.option);
        ok = WriteDword(k.key, "Number of bak files", s.backups) && ok;
        ok = WriteDword(k.key, "File Length", s.fileLength) && ok;
        ok = WriteDword(k.key, "Log File Time", s.logFileTime) && ok;
        ok = WriteText(k.key, "Log File Title", s.title, sizeof s.title) && ok;
        ok = WriteText(k.key, "Log File Path", s.path, sizeof s.path) && ok;
        if (!ok) result = 0;
      }
    }
  } catch (...) {
    platform::win::WriteDebugOutput("Trace.cpp::WriteRegistry   Exception");
    result = 0;
  }
  UnlockBoth();
  return result;
}

void CTrace::SetDefaults() {
  // Option 0 turns the general output off entirely. Option 11 (1 | 2 | 8) gives a debugger copy
  // plus a file rotated at 1048576 bytes. The failure and exception outputs share one call and
  // keep 32 backups.
  SetTraceProperty(2, 0, "", "VexaComLib", 1048576, 16);
  SetTraceProperty(4, 11, "", "VexaComLib", 1048576, 16);
  SetTraceProperty(8 | 16, 11, "", "VexaComLib", 1048576, 32);
}

int TraceStartUp() {
  CTrace& trace = TheTrace();
  // With no name the block is private, and with buffered 0 every line is written straight to its
  // file.
  if (trace.Init(nullptr, 0) == 0) return 0;
  // The defaults stand wherever the registry has nothing readable; a missing key gets them
  // written back.
  trace.SetDefaults();
  if (trace.ReadRegistry(HKEY_LOCAL_MACHINE, kTraceRegistryKey) == 0)
    trace.WriteRegistry(HKEY_LOCAL_MACHINE, kTraceRegistryKey);
  return 1;
}

// Writes back the current settings, including any logFileTime that a rotation has updated.
void TraceShutDown() { TheTrace().WriteRegistry(HKEY_LOCAL_MACHINE, kTraceRegistryKey); }

}  // namespace vexacom
