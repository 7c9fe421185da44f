// The softphone core's exports and the records that cross them. A host loads CantivoCoreDLL.so
// by name, binds these eleven functions and receives the core's notifications through the one
// callback it hands to DLLInitialize. Both sides of the boundary use this header.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(CANTIVO_BUILD)
#define CANTIVO_API extern "C" __attribute__((visibility("default")))
#else
#define CANTIVO_API extern "C"
#endif

// One notification: built on the notifier's stack, valid only during the callback.
struct sCantivoNotify {
  int32_t code;         // CANTIVO_NOTIFY_*
  int32_t payload[12];  // meaning by code; words not named carry no value
};
static_assert(sizeof(sCantivoNotify) == 52);
static_assert(offsetof(sCantivoNotify, payload) == 4);

// The host's callback: runs synchronously on the core's threads and must not block for long.
using CantivoNotifyProc = int32_t (*)(sCantivoNotify* notify);

// The start block of DLLInitialize, passed by value. The callback is a native pointer, so the
// block is 16 bytes here; the two words keep their meaning behind it.
struct sCantivoInit {
  CantivoNotifyProc callback;  // may be null
  int32_t reserved;            // not read
  int32_t mode;                // CANTIVO_MODE_CHECK: check only; any other value: full start
};
static_assert(offsetof(sCantivoInit, callback) == 0);
static_assert(offsetof(sCantivoInit, reserved) == sizeof(void*));
static_assert(offsetof(sCantivoInit, mode) == sizeof(void*) + 4);
static_assert(sizeof(sCantivoInit) == sizeof(void*) + 8);

// The configuration block: the kind, then a 264-byte value area whose layout the kind gives.
struct sCantivoConfig {
  int32_t kind;  // CANTIVO_CONFIG_*
  uint8_t value[264];
};
static_assert(sizeof(sCantivoConfig) == 268);
static_assert(offsetof(sCantivoConfig, value) == 4);

enum : int32_t {
  CANTIVO_MODE_CHECK = 1,

  // Notification codes.
  CANTIVO_NOTIFY_CALL = 0,    // payload word 0: CANTIVO_CALL_*
  CANTIVO_NOTIFY_DEVICE = 1,  // payload word 0: CANTIVO_DEVICE_*
  CANTIVO_NOTIFY_RTP = 2,     // RTP statistics

  // Call events (code 0, word 0). Released carries the SIP release result in word 2.
  CANTIVO_CALL_INCOMING = 1,
  CANTIVO_CALL_ALERTING = 2,
  CANTIVO_CALL_PLACED = 3,
  CANTIVO_CALL_CONNECTED = 4,
  CANTIVO_CALL_RELEASED = 5,

  // Device failures (code 1, word 0).
  CANTIVO_DEVICE_AUDIO = 2,
  CANTIVO_DEVICE_RING = 3,

  // Configuration kinds and their value layouts.
  CANTIVO_CONFIG_ECHO = 0,          // set: uint8 enable at 0, uint16 threshold at 2
  CANTIVO_CONFIG_MUTE = 1,          // set: uint8 at 0; get: int32 at 0
  CANTIVO_CONFIG_AUDIO_DEVICE = 2,  // set: text of at most 259 characters
  CANTIVO_CONFIG_DISPLAY = 3,       // set: text; get: up to 261 characters, the rest zero
  CANTIVO_CONFIG_TRACE = 4,         // int32, non-zero = trace on
  CANTIVO_CONFIG_TOS = 5,           // set: int32, the type-of-service byte of the media packets
  CANTIVO_CONFIG_RING_DEVICE = 6,   // set: text of at most 259 characters
};

// Results beyond 0 (success).
constexpr int32_t CANTIVO_ERR_NOT_STARTED = -1;
constexpr int32_t CANTIVO_INIT_ALREADY_RUNNING = 1;
constexpr int32_t CANTIVO_INIT_NO_SOUND_CARD = 2;
constexpr int32_t CANTIVO_INIT_VOIP_FAILED = 3;
constexpr int32_t CANTIVO_CONFIG_TRACE_NOT_SAVED = 4;
constexpr int32_t CANTIVO_ERR_EXCEPTION = 5;
constexpr int32_t CANTIVO_E_FAIL = static_cast<int32_t>(0x80004005u);

// The longest number DLLMakeCall takes (the line appends "#") and the most digits
// DLLSendDigits takes.
constexpr int32_t CANTIVO_MAX_NUMBER = 62;
constexpr int32_t CANTIVO_MAX_DIGITS = 63;

CANTIVO_API int32_t DLLInitialize(sCantivoInit init);
CANTIVO_API int32_t DLLUninitialize();
CANTIVO_API int32_t DLLMakeCall(int32_t length, const char* number, int32_t* callId);
CANTIVO_API int32_t DLLAnswerCall(int32_t callId);
CANTIVO_API int32_t DLLDropCall(int32_t callId);
CANTIVO_API int32_t DLLRejectCall(int32_t callId);
CANTIVO_API int32_t DLLSendDigits(const char* digits, int32_t count);
CANTIVO_API int32_t DLLRingEP(int32_t endpoint, int32_t start);
CANTIVO_API int32_t DLLSetConfig(sCantivoConfig config);
CANTIVO_API int32_t DLLGetConfig(sCantivoConfig* config);
CANTIVO_API int32_t DLLSIPKARegister(const char* extension, int32_t length, uint32_t serverAddr,
                                     int32_t period, int32_t flag);
