/*
 * Holds the process-wide session timing and platform hooks behind one mutex; tests replace them,
 * and sessions read them through the Current functions. CurrentSessionTiming returns a test's
 * override whole, and otherwise reads the environment again on each call. CurrentSessionPlatform
 * copies the stored hooks under the lock and then fills each empty one with a default outside it.
 * Set calls and reads may come from any thread.
 */
#include "session/session_settings.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "host/cantivo_extension.h"
#include "host/system_helpers.h"
#include "platform/win/int_text.h"

namespace vexacom {
namespace {

// Guards both g_timing and g_platform.
std::mutex g_mu;
std::optional<SessionTiming> g_timing;
SessionPlatform g_platform;

// Only a value ParseInt32 accepts, and one that is not negative, replaces the default: "abc" or
// "-5" leave *value untouched.
void ReadMs(const char* name, uint32_t* value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return;
  int32_t v = 0;
  if (platform::win::ParseInt32(text, v) == platform::win::IntParse::kOk && v >= 0) *value = static_cast<uint32_t>(v);
}

// Lists the IPv4 interfaces with their masks, both in network order. Entries without an address or
// mask are skipped, and a failing getifaddrs gives an empty list.
std::vector<std::pair<uint32_t, uint32_t>> LocalInterfaces() {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    out.emplace_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr,
                     reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

SessionTiming CurrentSessionTiming() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_timing) return *g_timing;
  }
  // This runs outside the lock and caches nothing, so a change in the environment shows on the
  // next call. Fields with no variable keep the struct's defaults.
  SessionTiming t;
  ReadMs("VX_LINK_RESPONSE_WAIT_MS", &t.responseWaitMs);
  ReadMs("VX_LINK_HEARTBEAT_MS", &t.heartbeatMs);
  ReadMs("VX_LINK_RECOVERY_MS", &t.recoveryWindowMs);
  ReadMs("VX_LINK_PROBE_MS", &t.probeIntervalMs);
  uint32_t refuse = 0;
  ReadMs("VX_LINK_REFUSE_REDIRECT", &refuse);
  // Any nonzero parsed value turns it on, so "2" refuses redirects as "1" does.
  t.refuseRedirect = refuse != 0;
  return t;
}

void SetSessionTiming(const SessionTiming* timing) {
  std::lock_guard<std::mutex> g(g_mu);
  if (timing) {
    g_timing = *timing;
  } else {
    g_timing.reset();
  }
}

SessionPlatform CurrentSessionPlatform() {
  SessionPlatform p;
  {
    std::lock_guard<std::mutex> g(g_mu);
    p = g_platform;
  }
  // Defaults are filled on the copy only; the stored value keeps its empty functions, so each call
  // applies the defaults again.
  if (!p.softphone) p.softphone = [] { return CantivoSoftphone(); };
  if (!p.pbxServicesRunning) p.pbxServicesRunning = [] { return IsServerServiceRunning() || IsGatewayServiceRunning(); };
  if (!p.interfaces) p.interfaces = LocalInterfaces;
  return p;
}

void SetSessionPlatform(const SessionPlatform& platform) {
  std::lock_guard<std::mutex> g(g_mu);
  // All three hooks are replaced together; an empty function here brings back its default on the
  // next read.
  g_platform = platform;
}

}  // namespace vexacom
