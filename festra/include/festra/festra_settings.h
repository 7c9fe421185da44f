// Time-outs of the voice-mail client. The defaults are the system's own; the environment
// variables VX_FESTRA_KEEPALIVE_MS, VX_FESTRA_CHUNK_TIMEOUT_MS and VX_FESTRA_PATH_TIMEOUT_MS
// (read at each VMIFconnect) change them, so that tests against a real server stay short.
#pragma once

#include <cstdint>

namespace festra {

struct Settings {
  uint32_t connectTimeoutMs = 5000;  // host lookup and connect
  uint32_t sendTimeoutMs = 5000;
  uint32_t cancelTimeoutMs = 5000;
  uint32_t disconnectWaitMs = 10000;
  uint32_t keepAliveIdleMs = 60000;
  uint32_t chunkTimeoutMs = 50000;
  uint32_t pathTimeoutMs = 30000;
};

Settings LoadSettings();

}  // namespace festra
