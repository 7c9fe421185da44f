/*
 * Two process-wide atomic switches, a skip-response flag and a bit set of access options, behind
 * setters and getters. Each call is a single atomic load, store, or read-modify-write, so callers
 * on any thread need no lock.
 */
#include "link_switches.h"

#include <atomic>

#include "link_codes.h"

namespace vexacom {
namespace {
std::atomic<bool> g_skipResponse{false};
std::atomic<int32_t> g_accessOptions{0};
}  // namespace

void SetSkipResponseSwitch(bool on) { g_skipResponse.store(on); }
bool SkipResponseSwitch() { return g_skipResponse.load(); }
void SetAccessOptions(int32_t options) { g_accessOptions.store(options); }
int32_t AccessOptions() { return g_accessOptions.load(); }
void ChangeAccessOptions(int32_t bits, bool on) {
  if (on) {
    g_accessOptions.fetch_or(bits);
  } else {
    // Clearing uses the complement: bits 0x3 on a value of 0x7 leave 0x4, and bits not named keep
    // their value.
    g_accessOptions.fetch_and(~bits);
  }
}
// A response is dropped only while the switch is on and the code's APC flag is exactly 1.
bool IsSkippedApcResponse(int32_t code) { return SkipResponseSwitch() && CommandApcFlag(code) == 1; }

}  // namespace vexacom
