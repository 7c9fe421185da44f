/*
 * Answers questions about the host: whether named service units are running, how many wave devices
 * exist and what the playback devices are called, and environment variables. Service state comes
 * from a replaceable reader stored in g_status under g_statusMu. With no reader set, systemctl is
 * spawned through RunForOutput and its two-line answer is parsed by ServiceStateOfSystemd. The
 * device functions are built on the platform audio layer's wave API.
 */
#include "host/system_helpers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/audio/mmsystem.h"

// Declared so the child process receives this process's environment through posix_spawnp.
extern char** environ;

namespace vexacom {
namespace {

std::mutex g_statusMu;
ServiceStatus g_status;

// Runs `argv` (found on PATH, no shell) and gives its standard output; nothing when it could not
// be started or did not end with status 0.
std::optional<std::string> RunForOutput(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends in the child on exec. The dup2 copy on standard output carries
  // no such flag, so it stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      // Reading goes on past 4096 bytes so the child never blocks on a full pipe, but only chunks
      // starting below 4096 are kept, so out grows to at most 4095 + 512 bytes.
      if (out.size() < 4096) out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that ended through a signal or with a non-zero status gives nothing, even when it
  // wrote output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

std::optional<int32_t> ServiceStateOfSystemd(const std::string& answer) {
  const size_t nl = answer.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  const std::string load = answer.substr(0, nl);
  std::string active = answer.substr(nl + 1);
  while (!active.empty() && (active.back() == '\n' || active.back() == '\r')) active.pop_back();
  // Any other load state, such as "not-found", gives nothing whatever the active state is.
  if (load != "loaded") return std::nullopt;
  if (active == "active" || active == "reloading") return kServiceRunning;
  if (active == "activating") return kServiceStartPending;
  if (active == "deactivating") return kServiceStopPending;
  if (active == "inactive" || active == "failed") return kServiceStopped;
  // An unknown active state gives nothing, which IsServiceRunning treats as not running.
  return std::nullopt;
}

std::optional<int32_t> SystemdServiceState(const std::string& unit) {
  const std::optional<std::string> answer =
      RunForOutput({"systemctl", "show", "-p", "LoadState", "-p", "ActiveState", "--value", "--", unit});
  if (!answer) return std::nullopt;
  return ServiceStateOfSystemd(*answer);
}

void SetServiceStatus(ServiceStatus status) {
  std::lock_guard<std::mutex> g(g_statusMu);
  g_status = std::move(status);
}

std::string ServerServiceName() { return Setting("VX_PBX_SERVICE_UNIT", "ZIDOVIZU"); }
std::string GatewayServiceName() { return Setting("VX_GATEWAY_SERVICE_UNIT", "VexaGateway"); }

bool IsServiceRunning(const std::string& name) {
  ServiceStatus status;
  {
    std::lock_guard<std::mutex> g(g_statusMu);
    // The reader is copied under the lock and called outside it, so a slow reader or systemctl
    // never holds g_statusMu.
    status = g_status;
  }
  const std::optional<int32_t> state = status ? status(name) : SystemdServiceState(name);
  // An unreadable state counts as not running; start-pending and stop-pending count as running.
  return state.has_value() && *state != kServiceStopped;
}

bool IsServerServiceRunning() { return IsServiceRunning(ServerServiceName()); }
bool IsGatewayServiceRunning() { return IsServiceRunning(GatewayServiceName()); }

int32_t GetWaveDeviceCount() {
  const UINT out = waveOutGetNumDevs();
  const UINT in = waveInGetNumDevs();
  // 3 playback and 2 capture devices give 2.
  return static_cast<int32_t>(out < in ? out : in);
}

int32_t ListPlaybackDevices(std::vector<std::string>* names) {
  const UINT count = waveOutGetNumDevs();
  for (UINT i = 0; i < count; ++i) {
    WAVEOUTCAPSA caps{};
    if (waveOutGetDevCapsA(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    std::string name;
    // The platform's name is preferred, and the capability name is used when it is unavailable.
    if (!platform::audio::WaveDeviceName(platform::audio::Direction::kPlayback, i, &name)) name = caps.szPname;
    if (name.size() > 260) name.resize(260);
    names->push_back(name);
  }
  return 1;
}

int32_t GetPlaybackDeviceId() {
  // Gives -1 when either kind has fewer than two devices, and 0 only when at least one playback
  // name could be read.
  if (GetWaveDeviceCount() < 2) return -1;
  std::vector<std::string> names;
  ListPlaybackDevices(&names);
  return names.empty() ? -1 : 0;
}

std::string GetEnv(const char* name) {
  if (name == nullptr) return "";
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string SetEnv(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') return "";
  ::setenv(name, value != nullptr ? value : "", 1);
  return GetEnv(name);
}

std::string AddToPath(const std::string& path, const std::string& directory) {
  if (directory.empty()) return path;
  // Whole entries only: "/opt/a" is not on a PATH that holds "/opt/ab".
  size_t start = 0;
  // Using <= visits the last entry too, including an empty one after a trailing ';'. "/a;/b" with
  // "/b" is returned unchanged.
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    if (end - start == directory.size() && path.compare(start, end - start, directory) == 0) return path;
    start = end + 1;
  }
  std::string out = path;
  // No second ';' is added after a trailing one: "/a;" with "/x" gives "/a;/x", and "" gives "/x".
  if (!out.empty() && out.back() != ';') out += ';';
  return out + directory;
}

}  // namespace vexacom
