// Plain questions about this computer: whether the PBX server's or the gateway's service runs
// here, which playback device the voice-mail player opens, and the environment. None keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexacom {

// Service states in the service manager's numbering; a service runs unless it is stopped.
enum ServiceState : int32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

// Reads a service's state; nothing when the service is not installed or its state cannot be read.
using ServiceStatus = std::function<std::optional<int32_t>(const std::string& unit)>;

// The default reader: systemd's view of the unit, asked with `systemctl show` (a fixed argument
// vector, no shell).
std::optional<int32_t> SystemdServiceState(const std::string& unit);
// The state of one answer of `systemctl show -p LoadState -p ActiveState --value` (two lines):
// a unit that is not loaded → nothing; active/reloading → running, activating → start pending,
// deactivating → stop pending, inactive/failed → stopped.
std::optional<int32_t> ServiceStateOfSystemd(const std::string& answer);
// Replaces the reader (tests); an empty function goes back to systemd.
void SetServiceStatus(ServiceStatus status);

// The unit names of the two services: VX_PBX_SERVICE_UNIT and VX_GATEWAY_SERVICE_UNIT, by default
// "ZIDOVIZU" and "VexaGateway".
std::string ServerServiceName();
std::string GatewayServiceName();

bool IsServiceRunning(const std::string& name);
bool IsServerServiceRunning();
bool IsGatewayServiceRunning();

// The smaller of the numbers of playback and capture devices.
int32_t GetWaveDeviceCount();
// Appends the name of every playback device whose capabilities can be read (up to 260
// characters), in device order; 1.
int32_t ListPlaybackDevices(std::vector<std::string>* names);
// -1 (the wave mapper) or 0: device 0 once there are two or more devices of each kind.
int32_t GetPlaybackDeviceId();

// The variable's value; empty when it is not set.
std::string GetEnv(const char* name);
// Sets the variable and returns GetEnv(name). Changing the environment races with every other
// thread that reads it: the library itself never calls this.
std::string SetEnv(const char* name, const char* value);
// The PATH value `path` with `directory` appended (";" between), or `path` unchanged when one of
// its ";"-separated entries is already that directory. Touches no environment.
std::string AddToPath(const std::string& path, const std::string& directory);

}  // namespace vexacom
