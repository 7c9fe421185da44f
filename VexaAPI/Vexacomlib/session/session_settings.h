// What the session takes from its surroundings: its waits (settings that tests and people
// shorten), the softphone wrapper of an IP-extension logon, the check for the PBX's own services
// on this computer and the local network interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/com/types.h"

namespace vexacom {

class CASession;
class CCantivoExtension;

// The session's waits in milliseconds. The defaults are the system's own values; each can be set
// from the environment (VX_LINK_RESPONSE_WAIT_MS, VX_LINK_HEARTBEAT_MS, VX_LINK_RECOVERY_MS,
// VX_LINK_PROBE_MS), read when a session logs on.
struct SessionTiming {
  uint32_t responseWaitMs = 15000;  // a command's wait for its response (some add 5 ms)
  uint32_t heartbeatMs = 15000;     // silence after which the event thread wakes on its own
  uint32_t recoveryWindowMs = 16000;
  uint32_t probeIntervalMs = 3000;
  uint32_t eventStopMs = 1000;  // Dispose's wait for the event thread
  uint32_t asyncStopMs = 3000;  // Dispose's wait for the asynchronous-response thread
  uint32_t connectSettleMs = 30;   // the access object's pause between connecting and logging on
  uint32_t apartmentWaitMs = 200;  // Advise's wait for the event thread's apartment
  bool refuseRedirect = false;     // VX_LINK_REFUSE_REDIRECT=1: a redirect answer ends the logon
  // The real-time-monitor subscription manager: how often it looks at new subscriptions, their
  // age when they move to multicast, and its pause after each move.
  uint32_t rtmTickMs = 5000;
  uint32_t rtmSwitchAfterMs = 60000;
  uint32_t rtmPauseAfterSwitchMs = 100;
};

// The timing in force: the environment's values, unless a test set its own.
SessionTiming CurrentSessionTiming();
// Replaces the timing for the process (tests); null goes back to the environment's values.
void SetSessionTiming(const SessionTiming* timing);

// The process-wide softphone wrapper as an IP-extension logon and Dispose use it.
class ISoftphoneWrapper {
 public:
  virtual ~ISoftphoneWrapper() = default;
  // Starts the softphone core: 0 started, 1 to 3 the core's failures, E_NOTIMPL when the core
  // lacks the function, E_HANDLE when it is not loaded, or another result of the core.
  virtual HRESULT Initialize() = 0;
  // Stops the core and unloads it.
  virtual void Uninitialize() = 0;
  // True while the core runs.
  virtual bool Started() = 0;
  // The session the core's notifications go to (null: none); the wrapper marks itself started.
  virtual void Attach(CASession* session) = 0;
  // Keep-alive registration of the extension with the server every `interval` seconds.
  virtual HRESULT KeepAliveRegister(const char* extension, int32_t length, uint32_t serverAddress,
                                    int32_t interval, int32_t flag) = 0;
  // Arms (true) or disarms the core's auto-answer of the next incoming call. A wrapper without
  // that switch ignores it.
  virtual void SetAutoAnswer(bool /*on*/) {}
  // The softphone core's wrapper behind this softphone; null when there is none.
  virtual std::shared_ptr<CCantivoExtension> Core() { return nullptr; }
};

struct SessionPlatform {
  // The process-wide softphone wrapper; null when there is none.
  std::function<ISoftphoneWrapper*()> softphone;
  // True when the PBX service or the gateway service runs on this computer.
  std::function<bool()> pbxServicesRunning;
  // The local interfaces' IPv4 addresses and masks, as in_addr keeps them (network order).
  std::function<std::vector<std::pair<uint32_t, uint32_t>>()> interfaces;
};

// The platform in force: by default the softphone core beside the library, the states of the PBX
// services as the service manager reports them, the interfaces of getifaddrs.
SessionPlatform CurrentSessionPlatform();
// Replaces parts of it (tests). An empty function keeps the default.
void SetSessionPlatform(const SessionPlatform& platform);

}  // namespace vexacom
