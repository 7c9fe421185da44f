// The trace's settings as read from the registry: the input decides, for each of the 24 values of
// the four outputs, whether it is there, its type and its bytes (texts of any length, with or
// without their zero, numbers of any size). The settings read must be whole texts within their
// fields; writing them back and reading them again must give the same settings.
//
// Every write is a transaction of the settings store, by far the dearest step, so the target
// writes only what an input changes: it keeps what it stored under each value, leaves values the
// input repeats as they are, and writes the settings back (under a key of their own) only when
// they differ from those it wrote back last, which were checked then.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "platform/win/registry.h"
#include "trace.h"

using namespace vexacom;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kOutputs[] = {"General", "Warning", "Fail", "Exception"};
constexpr const char* kValues[] = {"Option",        "File Length",    "Number of bak files",
                                   "Log File Time", "Log File Title", "Log File Path"};
constexpr const char* kKey = "SOFTWARE\\Fuzz\\Trace";
constexpr const char* kBackKey = "SOFTWARE\\Fuzz\\TraceBack";

// A value as the target last stored it (nothing on the heap, so that inputs stay balanced for the
// leak check).
struct Stored {
  bool present = false;
  DWORD type = 0;
  size_t length = 0;
  BYTE bytes[255 * 4 + 255] = {};
  bool Same(bool p, DWORD t, const BYTE* b, size_t n) const {
    return p == present && (!p || (t == type && n == length && std::memcmp(b, bytes, n) == 0));
  }
};

bool SameSettings(const TraceOutputSettings& a, const TraceOutputSettings& b) {
  return a.option == b.option && a.fileLength == b.fileLength && a.backups == b.backups &&
         a.logFileTime == b.logFileTime && std::strcmp(a.title, b.title) == 0 &&
         std::strcmp(a.path, b.path) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HKEY keys[4] = {};
  static const bool store = [] {
    if (::setenv("VX_REGISTRY_DIR", FuzzScratchDir("tracereg").c_str(), 1) != 0) return false;
    for (int i = 0; i < 4; ++i) {
      const std::string path = std::string(kKey) + "\\" + kOutputs[i];
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &keys[i], nullptr) != ERROR_SUCCESS)
        return false;
    }
    return true;
  }();
  Check(store);
  if (size > 20000) return 0;
  static Stored stored[4][6];
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for (int i = 0; i < 4; ++i) {
    for (int v = 0; v < 6; ++v) {
      Stored& s = stored[i][v];
      const uint8_t how = next();
      if ((how & 1) == 0) {
        if (s.Same(false, 0, nullptr, 0)) continue;
        RegDeleteValueA(keys[i], kValues[v]);
        s.present = false;
        continue;
      }
      static constexpr DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD};
      const DWORD type = kTypes[(how >> 1) & 3];
      size_t length = next();
      if (how & 0x80) length = length * 4 + next();  // texts up to about a thousand bytes
      BYTE bytes[sizeof s.bytes];
      for (size_t k = 0; k < length; ++k) bytes[k] = next();
      if (s.Same(true, type, bytes, length)) continue;
      if (RegSetValueExA(keys[i], kValues[v], 0, type, bytes, static_cast<DWORD>(length)) != ERROR_SUCCESS) {
        // Refused: the value is absent, whatever an earlier input stored there.
        RegDeleteValueA(keys[i], kValues[v]);
        s.present = false;
        continue;
      }
      s.present = true;
      s.type = type;
      s.length = length;
      std::memcpy(s.bytes, bytes, length);
    }
  }

  CTrace trace;
  Check(trace.Init(nullptr, 0) == 1);
  Check(trace.ReadRegistry(HKEY_LOCAL_MACHINE, kKey) == 1);
  TraceOutputSettings read[4];
  for (int i = 0; i < 4; ++i) {
    read[i] = trace.Settings(2 << i);
    Check(strnlen(read[i].title, sizeof read[i].title) < sizeof read[i].title);
    Check(strnlen(read[i].path, sizeof read[i].path) < sizeof read[i].path);
  }
  static TraceOutputSettings writtenBack[4];
  static bool anyWrittenBack = false;
  bool same = anyWrittenBack;
  for (int i = 0; i < 4 && same; ++i) same = SameSettings(read[i], writtenBack[i]);
  if (same) return 0;
  Check(trace.WriteRegistry(HKEY_LOCAL_MACHINE, kBackKey) == 1);
  CTrace again;
  Check(again.Init(nullptr, 0) == 1);
  Check(again.ReadRegistry(HKEY_LOCAL_MACHINE, kBackKey) == 1);
  for (int i = 0; i < 4; ++i) Check(SameSettings(again.Settings(2 << i), read[i]));
  std::memcpy(writtenBack, read, sizeof read);
  anyWrittenBack = true;
  return 0;
}
