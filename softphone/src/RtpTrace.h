// The RTP statistics trace: while a call's media run, a periodic timer writes one line of the
// call's RTP figures to "RTPtrace.log" and sends them to the host as the code-2 notification.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "RtpSession.h"

namespace cantivo {

// Where a tick takes the figures from: false while there are none (no jitter buffer yet).
class IRtpStatsSource {
 public:
  virtual ~IRtpStatsSource() = default;
  virtual bool ReadStats(RtpCounters* out) = 0;
};

// What a start copies.
struct RtpTraceRecord {
  IRtpStatsSource* source = nullptr;
  std::string codecName;     // the trace name of the transmit codec
  uint32_t localAddr = 0;    // network order
  uint32_t remoteAddr = 0;   // network order
  uint16_t localRtpPort = 0;
  uint16_t remoteRtpPort = 0;
};

// The 48-byte payload of the code-2 notification (little-endian).
struct RtpStatsPayload {
  uint32_t peerAddr;  // network order
  uint32_t lostDelta;
  uint32_t lostTotal;
  uint32_t discardedDelta;
  uint32_t discardedTotal;
  uint32_t packetsReceived;
  uint32_t packetsSent;
  uint32_t bytesSent;
  uint32_t bytesReceived;
  float jitterMs;
  char codec[8];  // zero-padded, not terminated when full
};
static_assert(sizeof(RtpStatsPayload) == 48);
static_assert(std::endian::native == std::endian::little);

inline constexpr char kRtpTraceLogName[] = "RTPtrace.log";
inline constexpr uint32_t kRtpTraceDefaultMs = 5000;

// Starts the trace for a call (with the trace flag on and none running).
void RtpTraceStart(const RtpTraceRecord& record);
// Stops it: once it returns no tick runs any more.
void RtpTraceStop();
// Stops a running trace, flushes and closes the trace log (the core stops).
void RtpTraceShutdown();
bool RtpTraceRunning();

}  // namespace cantivo
