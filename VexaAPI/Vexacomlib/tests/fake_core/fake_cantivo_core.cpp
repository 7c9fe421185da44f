// A stand-in for CantivoCoreDLL.so: the eleven exports record their arguments, answer with a
// result the test chooses and keep the callback, which the test can call as the core would.
// Built without DLLDropCall when FAKE_CORE_NO_DROP is defined.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#define CANTIVO_BUILD 1
#include "cantivo/CantivoCore.h"

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mu;
std::string g_log;
int32_t g_result = 0;
int32_t g_mute = 0;
CantivoNotifyProc g_callback = nullptr;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> g(g_mu);
  g_log += line + "\n";
}

int32_t Result() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_result;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace

CANTIVO_API int32_t DLLInitialize(sCantivoInit init) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_callback = init.callback;
  }
  Log("Initialize callback=" + std::to_string(init.callback != nullptr) + " reserved=" +
      std::to_string(init.reserved) + " mode=" + std::to_string(init.mode));
  return Result();
}

// The callback is kept, so that a test can deliver a notification that arrives late.
CANTIVO_API int32_t DLLUninitialize() {
  Log("Uninitialize");
  return Result();
}

CANTIVO_API int32_t DLLMakeCall(int32_t length, const char* number, int32_t* callId) {
  Log("MakeCall " + std::string(number, static_cast<size_t>(length)));
  if (callId != nullptr) *callId = 0;
  return Result();
}

CANTIVO_API int32_t DLLAnswerCall(int32_t callId) {
  Log("AnswerCall " + std::to_string(callId));
  return Result();
}

#ifndef FAKE_CORE_NO_DROP
CANTIVO_API int32_t DLLDropCall(int32_t callId) {
  Log("DropCall " + std::to_string(callId));
  return Result();
}
#endif

CANTIVO_API int32_t DLLRejectCall(int32_t callId) {
  Log("RejectCall " + std::to_string(callId));
  return Result();
}

CANTIVO_API int32_t DLLSendDigits(const char* digits, int32_t count) {
  Log("SendDigits " + std::string(digits, static_cast<size_t>(count)));
  return Result();
}

CANTIVO_API int32_t DLLRingEP(int32_t endpoint, int32_t start) {
  Log("RingEP " + std::to_string(endpoint) + " " + std::to_string(start));
  return Result();
}

// "SetConfig <kind> <value>": the text for the device kinds, else the first four value bytes in
// hex; " dirty" when a byte past them is not zero.
CANTIVO_API int32_t DLLSetConfig(sCantivoConfig config) {
  std::string line = "SetConfig " + std::to_string(config.kind) + " ";
  size_t used = 4;
  if (config.kind == CANTIVO_CONFIG_AUDIO_DEVICE || config.kind == CANTIVO_CONFIG_RING_DEVICE) {
    used = ::strnlen(reinterpret_cast<const char*>(config.value), sizeof config.value);
    line += std::string(reinterpret_cast<const char*>(config.value), used);
  } else {
    line += Hex(config.value, 4);
  }
  for (size_t i = used; i < sizeof config.value; ++i) {
    if (config.value[i] != 0) {
      line += " dirty";
      break;
    }
  }
  Log(line);
  return Result();
}

CANTIVO_API int32_t DLLGetConfig(sCantivoConfig* config) {
  Log("GetConfig " + std::to_string(config->kind));
  const int32_t result = Result();
  if (result == 0 && config->kind == CANTIVO_CONFIG_MUTE) {
    std::lock_guard<std::mutex> g(g_mu);
    std::memcpy(config->value, &g_mute, sizeof g_mute);
  }
  return result;
}

CANTIVO_API int32_t DLLSIPKARegister(const char* extension, int32_t length, uint32_t serverAddr, int32_t period,
                                     int32_t flag) {
  char address[16];
  std::snprintf(address, sizeof address, "%08x", serverAddr);
  Log("SIPKARegister " + std::string(extension, static_cast<size_t>(length)) + " " + address + " " +
      std::to_string(period) + " " + std::to_string(flag));
  return Result();
}

// ---- for the tests ----

// Copies the log (cut to `size` - 1 characters) and clears it.
FAKE_API void FakeCoreTakeLog(char* out, size_t size) {
  std::lock_guard<std::mutex> g(g_mu);
  const size_t n = g_log.size() < size - 1 ? g_log.size() : size - 1;
  std::memcpy(out, g_log.data(), n);
  out[n] = '\0';
  g_log.clear();
}

FAKE_API void FakeCoreSetResult(int32_t result) {
  std::lock_guard<std::mutex> g(g_mu);
  g_result = result;
}

FAKE_API void FakeCoreSetMute(int32_t mute) {
  std::lock_guard<std::mutex> g(g_mu);
  g_mute = mute;
}

// Calls the kept callback with {code, {word0, word1}}, on a thread of the core's own when
// `ownThread` is set; the callback's result, or -1 without one.
FAKE_API int32_t FakeCoreNotify(int32_t code, int32_t word0, int32_t word1, int32_t ownThread) {
  CantivoNotifyProc callback;
  {
    std::lock_guard<std::mutex> g(g_mu);
    callback = g_callback;
  }
  if (callback == nullptr) return -1;
  sCantivoNotify n{};
  n.code = code;
  n.payload[0] = word0;
  n.payload[1] = word1;
  int32_t result = -1;
  if (ownThread != 0) {
    std::thread t([&] { result = callback(&n); });
    t.join();
  } else {
    result = callback(&n);
  }
  return result;
}
