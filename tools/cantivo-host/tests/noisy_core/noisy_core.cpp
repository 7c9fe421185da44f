// A stand-in core that prints to the process's standard output, as the real core's libraries do
// with their diagnostics (thread reports, assertion dumps).
#include <cstdio>

#include "cantivo/CantivoCore.h"

namespace {
int32_t Noise(const char* what) {
  std::printf("core diagnostics: %s\n", what);
  std::fflush(stdout);
  return 0;
}
}  // namespace

CANTIVO_API int32_t DLLInitialize(sCantivoInit) { return Noise("initialize"); }
CANTIVO_API int32_t DLLUninitialize() { return Noise("uninitialize"); }
CANTIVO_API int32_t DLLMakeCall(int32_t, const char*, int32_t*) { return -1; }
CANTIVO_API int32_t DLLAnswerCall(int32_t) { return -1; }
CANTIVO_API int32_t DLLDropCall(int32_t) { return -1; }
CANTIVO_API int32_t DLLRejectCall(int32_t) { return -1; }
CANTIVO_API int32_t DLLSendDigits(const char*, int32_t) { return -1; }
CANTIVO_API int32_t DLLRingEP(int32_t, int32_t) { return -1; }
CANTIVO_API int32_t DLLSetConfig(sCantivoConfig) { return -1; }
CANTIVO_API int32_t DLLGetConfig(sCantivoConfig*) { return -1; }
CANTIVO_API int32_t DLLSIPKARegister(const char*, int32_t, uint32_t, int32_t, int32_t) { return -1; }
