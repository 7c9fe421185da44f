// The server's description of one call (504 bytes, little-endian, no padding) and the rule that
// fills a call record from it.
#pragma once

#include <cstdint>

#include "line_table.h"

namespace vexacom {

namespace callinfo {
inline constexpr int32_t kSize = 504;
inline constexpr int32_t kTaggedSize = 508;  // an int32 tag in front, as responses and rings carry it

inline constexpr int32_t kSessionId = 0;
inline constexpr int32_t kPartyAPad = 4;
inline constexpr int32_t kPartyAAddress = 8;
inline constexpr int32_t kPartyANumber = 12;  // 41
inline constexpr int32_t kPartyAName = 53;    // 65
inline constexpr int32_t kPartyBPad = 118;
inline constexpr int32_t kPartyBTrunkAccessCode = 122;  // int8
inline constexpr int32_t kPartyBNumber = 123;           // 41
inline constexpr int32_t kPartyBName = 164;             // 65
inline constexpr int32_t kWorkgroupPad = 229;
inline constexpr int32_t kWorkgroupNumber = 233;    // 11
inline constexpr int32_t kOutboundWorkgroup = 244;  // 10
inline constexpr int32_t kDnisName = 254;           // 65
inline constexpr int32_t kDnisNumber = 319;         // 41
inline constexpr int32_t kAniName = 360;            // 65
inline constexpr int32_t kAniNumber = 425;          // 41
inline constexpr int32_t kCurTime = 466;
inline constexpr int32_t kStartTime = 470;
inline constexpr int32_t kHoldTime = 474;
inline constexpr int32_t kFlags = 478;
inline constexpr uint8_t kFlagRecording = 0x02;
inline constexpr uint8_t kFlagRecordingPaused = 0x10;
inline constexpr uint8_t kFlagForwardedRing = 0x01;

int32_t ReadInt(const uint8_t* block, int32_t offset);
}  // namespace callinfo

// Extra information of a call (3464 bytes), as GET_EXTRACALLINFO fills it.
#pragma pack(push, 1)
struct ExtraCallInfoRecord {
  int32_t hSession;
  int32_t hLastWorkgroup;
  char SrcURL[128];
  char SrcURLHistory[1024];
  char FormData[1024];
  char IVRData[1024];
  char UserData[128];
  char AAHistoryData[128];
};
static_assert(sizeof(ExtraCallInfoRecord) == 3464);
#pragma pack(pop)

// Directions of FillCallRecord: the session's line was called (1) or called (2).
inline constexpr int32_t kCalledDirection = 1;
inline constexpr int32_t kCallingDirection = 2;

// Fills `record` from the 504 bytes at `block` (the caller has checked there are that many).
// `version` may be null. Returns 1, or 0 when there is no block (the record is unchanged).
int FillCallRecord(CallRecord* record, const uint8_t* block, int32_t direction, const CServerVersion* version,
                   int connect);

}  // namespace vexacom
