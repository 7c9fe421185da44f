// The process-wide current channel counts: extension channels, SIP trunk channels and PSTN trunks.
// The board sets them from its properties at start (and the PSTN count on the server's request);
// the spans size themselves from them, the tables normalise to them and global channel indexes
// count across them (extension channels first, then SIP trunks, then PSTN trunks).
#pragma once

#include <atomic>
#include <cstdint>

struct SpChannelCounts {
  std::atomic<int32_t> ext{0};
  std::atomic<int32_t> trunk{0};
  std::atomic<int32_t> pstn{0};
};

inline SpChannelCounts& SpCounts() {
  static SpChannelCounts counts;
  return counts;
}
