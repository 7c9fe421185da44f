// The link protocol's framing constants, shared by the client library and the simulated PBX link
// server in tools/. Both ends must agree on every value here; nothing else may define them.
#pragma once

#include <cstdint>

namespace vexacom::linkwire {

// The four bytes in front of every packet on the TCP stream.
inline constexpr char kMagic[4] = {'V', 'X', 'K', '2'};
inline constexpr int32_t kMagicLength = 4;

// Every record byte is XORed with this value before it is sent and after it is received.
inline constexpr uint8_t kBodyMask = 0xA5;
// The packet checksum starts from this value and adds every header and masked record byte.
inline constexpr uint32_t kChecksumStart = 0x13579BDFu;

inline constexpr int32_t kPacketHeaderSize = 16;   // header length, count, instance, total
inline constexpr int32_t kHeaderLengthField = 20;  // magic plus header
inline constexpr int32_t kChecksumSize = 4;
inline constexpr int32_t kRecordHeaderSize = 24;
inline constexpr int32_t kResponseResultOffset = 24;
inline constexpr int32_t kResponseParamsOffset = 28;
inline constexpr int32_t kParamEntryHeaderSize = 7;  // int32 id, uint8 type, uint16 size

inline constexpr int32_t kMinRecords = 1;
inline constexpr int32_t kMaxRecords = 20;
inline constexpr int32_t kMinTotalLength = 24;
inline constexpr int32_t kMaxTotalLength = 65500;
// Header and records of the largest packet a peer accepts (total minus magic and checksum).
inline constexpr int32_t kMaxPacketBody = kMaxTotalLength - kMagicLength - kChecksumSize;

inline constexpr int32_t kRecordCommand = 1;
inline constexpr int32_t kRecordResponse = 2;
inline constexpr int32_t kRecordEvent = 3;

inline constexpr int32_t kMaxParamListSize = 65476;

}  // namespace vexacom::linkwire
