// The extension channel's media records and device-specific commands, as the server exchanges
// them with a channel: byte offsets, little-endian unless marked network order.
#pragma once

#include <cstddef>
#include <cstdint>

// sSPRtpInfo: GetChannelRTPInfo's output, and the data of a CUSTOM RTP_MODIFIED record.
namespace sprtp {
constexpr size_t kSize = 120;
constexpr size_t kFirst = 0;        // 32-bit -1
constexpr size_t kNat = 12;         // 1: use the NAT address
constexpr size_t kRemoteAddr = 24;  // IPv4, network order
constexpr size_t kRemotePort = 28;  // network order
constexpr size_t kNatAddr = 32;     // IPv4, network order
constexpr size_t kPrefCount = 68;   // 16-bit
constexpr size_t kPrefKinds = 70;   // 16-bit [10]
constexpr size_t kIncoming = 90;
constexpr size_t kSuppCount = 92;  // 16-bit
constexpr size_t kSuppKinds = 94;  // 16-bit [10]
constexpr size_t kDtmf2833 = 114;
constexpr size_t kDtmfPayload = 116;  // 16-bit, 0xFFFF for none
constexpr size_t kMaxCodecs = 10;
}  // namespace sprtp

// sSPCallRtpCfg: the data of the media command and of the intra-board codec command.
namespace sprtpcfg {
constexpr size_t kMinSize = 72;
constexpr size_t kMediaAddr = 4;   // IPv4, network order
constexpr size_t kMediaPort = 8;   // network order
constexpr size_t kPrefKind = 24;   // 32-bit codec kind
constexpr size_t kPacketTime = 28;  // 16-bit
constexpr size_t kSuppCount = 32;  // 16-bit
constexpr size_t kSuppKinds = 34;  // 16-bit list
constexpr size_t kSuppGiven = 44;
constexpr size_t kDtmf2833 = 45;
constexpr size_t kG723AnnexA = 52;
constexpr size_t kG729AnnexB = 53;
}  // namespace sprtpcfg

// sSPCallContext: a connected call's dialog, saved by one provider and restored by another.
// Texts are NUL-terminated within their 64 bytes.
namespace spctx {
constexpr size_t kSize = 728;
constexpr size_t kTextSize = 64;
constexpr size_t kDirection = 0;
constexpr size_t kDestAddr = 4;
constexpr size_t kDestPort = 8;  // 16-bit
constexpr size_t kLocalAddr = 12;
constexpr size_t kRequestUri = 16;
constexpr size_t kCallId = 80;
constexpr size_t kLocalCSeq = 144;
constexpr size_t kLocalTag = 148;
constexpr size_t kLocalDisplayName = 212;
constexpr size_t kLocalUriParams = 276;
constexpr size_t kLocalSipUrl = 340;
constexpr size_t kLocalContact = 404;
constexpr size_t kRemoteCSeq = 468;
constexpr size_t kRemoteTag = 472;
constexpr size_t kRemoteDisplayName = 536;
constexpr size_t kRemoteUriParams = 600;
constexpr size_t kRemoteSipUrl = 664;
}  // namespace spctx

// sSPMonitorCmd: the silent-monitoring command.
namespace spmon {
constexpr size_t kMinSize = 24;
constexpr size_t kOn = 0;  // 32-bit, non-zero is on
constexpr size_t kTargetAddr = 8;
constexpr size_t kTargetPort = 12;
constexpr size_t kOtherAddr = 16;
constexpr size_t kOtherPort = 20;
}  // namespace spmon

// Device-specific ids of a channel.
enum : uint32_t {
  kSpChanIdNone131 = 131,              // (get) nothing
  kSpChanIdUsed = 133,                 // (get) S_OK when the extension entry is used, S_FALSE when not
  kSpChanIdCallContext = 0x474C7B,     // (get) the current call's sSPCallContext
  kSpChanIdKeepAlive = 0x474C7F,       // (get) 32-bit 1 when the call's keep-alive INFO was answered
  kSpChanIdNone103 = 103,              // (set) nothing
  kSpChanIdDumpState = 132,            // (set) state dump
  kSpChanIdDumpState2 = 0x474C62,      // (set) state dump
  kSpChanIdOobDigit = 10000,           // SPI_OOB_REGEN_DIGIT (set, at least 20 bytes)
  kSpChanIdMonitor = 10005,            // SPI_SIP_MON_CMD (set, sSPMonitorCmd)
  kSpChanIdClaim = 0x474C60,           // (set) claim for the server side
  kSpChanIdAccept = 0x474C65,          // (set, at least 4 bytes) nothing
  kSpChanIdExtFlag = 0x474C6F,         // (set) the external flag byte
  kSpChanIdCallRtpInfo = 0x474C78,     // VALCORVOIP_DEVSPEC_CMD_SET_CALLRTPINFO (set, sSPCallRtpCfg)
  kSpChanIdIntraBoardCodec = 0x474C79,  // VALCORVOIP_SET_INTRABRD_CODEC_INFO (set, sSPCallRtpCfg)
  kSpChanIdRedundSetup = 0x474C7C,     // RedundantSipCall: restore a saved call
  kSpChanIdRedundClear = 0x474C7D,     // RedundantSipCall: drop the restored call silently
};
