// Records the server's events carry and the library keeps: the park record, the operator-console
// message record, the tone record, the queue record's layout, the MMC data, and the session's
// advanced-port-control (APC) call map. Also a small reader of event parameters that never reads
// past a parameter.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "link_packet.h"

namespace vexacom {

#pragma pack(push, 1)
// The park event's record, as ParkEvent hands it out.
struct ParkRecord {
  int32_t Type;       // A_PARK_TYPE
  int32_t Action;     // A_PARK_ACTION
  int32_t CallerPad;  // the parked caller
  char Extension[32];
  char CallerId[41];
  char Text[17];  // kept, never returned
  char CallerName[33];
  char DnisNum[17];
  int32_t Time;
  int32_t ParkerPad;
};
static_assert(sizeof(ParkRecord) == 160);

// The operator console's message record (the first 73 bytes of its event block).
struct OcExProcRecord {
  int32_t OwnerPad;
  int32_t UrgentVoiceCount;
  int32_t UrgentMimeCount;
  int32_t VoiceCount;
  int32_t MimeCount;
  int32_t LatestSenderType;
  int32_t LatestMsgType;
  int32_t LatestRecvTime;
  char LatestCallerId[41];
};
static_assert(sizeof(OcExProcRecord) == 73);
#pragma pack(pop)

struct ToneRecord {
  int32_t pad = 0;
  int32_t tone = 0;
  int32_t direction = 0;  // the server's: 2 in, 4 out
};

// The queue record of EV_CODE_QUEUE (behind the block's 8-byte head).
namespace queuerec {
inline constexpr int32_t kSessionId = 0;
inline constexpr int32_t kWgPad = 4;
inline constexpr int32_t kWgNumber = 8;     // 17
inline constexpr int32_t kCallPad = 25;
inline constexpr int32_t kCallerId = 29;    // 41
inline constexpr int32_t kCallerName = 70;  // 66
inline constexpr int32_t kExtra = 136;      // priority, SKLR or digits text
inline constexpr int32_t kSize = 140;
}  // namespace queuerec

// An MMC event's data by kind: 1 dispatch {session id, agent pad, MMC type}; 2 and 4 removal and
// disconnect {session id, caller id[41], destination[32], MMC type}.
struct MmcData {
  int32_t kind = 0;
  int32_t sessionId = 0;
  int32_t agentPad = 0;
  int32_t mmcType = 0;
  std::string callerId;
  std::string destNumber;
};
inline constexpr int32_t kMmcDispatchSize = 12;
inline constexpr int32_t kMmcRemoveSize = 81;

// One APC call, kept from its call-present or ring-back event to its drop.
struct ApcCallRecord {
  int32_t CallHandle = 0;
  int32_t OwnerPad = 0;
  int32_t SessionId = -1;
  char Digits[128] = {};
  int32_t DigitCount = 0;
  int32_t CollectSwitch = 0;
  char CallNumber[41] = {};
  char AniNumber[41] = {};
  char DnisNumber[41] = {};
  char DnisName[65] = {};
  char AniName[65] = {};
};
static_assert(sizeof(ApcCallRecord) == 404);

// The session's APC calls by call handle, with their own lock.
struct ApcCallMap {
  std::mutex lock;
  std::map<int32_t, ApcCallRecord> calls;

  // Inserts `record` unless the handle is held already (the first record stays). True when added.
  bool Insert(const ApcCallRecord& record);
  void Erase(int32_t handle);
  // Appends a digit to the handle's buffer when collection is on; the buffer keeps its terminator,
  // so the 128th digit starts it anew. -1 for an unknown handle.
  int CollectDigit(int32_t handle, char digit);
};

// One event parameter as Next gives it.
struct EventParam {
  int32_t id = 0;
  int32_t type = 0;
  int32_t size = 0;
  const uint8_t* data = nullptr;

  bool IsInt() const { return type == 1 && size >= 4 && data != nullptr; }
  bool IsText() const { return type == 2; }
  int32_t Int() const;
  // The text, cut at its terminator or the parameter's end, and at `max` bytes.
  std::string Text(size_t max = 0xFFFF) const;
  // A type-5 block's data behind its 8-byte head, and its size (0 when shorter than the head).
  const uint8_t* BlockData() const { return size > 8 ? data + 8 : nullptr; }
  int32_t BlockSize() const { return size > 8 ? size - 8 : 0; }
};
int NextEventParam(CLinkParamList& params, EventParam* p);

}  // namespace vexacom
