// Process-wide switches the access object sets and the link reads while sorting responses.
#pragma once

#include <cstdint>

namespace vexacom {

inline constexpr int32_t A_OPT_FOR_WARDLEX = 1;  // option bit 1: call information answers go async

void SetSkipResponseSwitch(bool on);
bool SkipResponseSwitch();
void SetAccessOptions(int32_t options);
// Sets (on) or clears the option bits `bits` in one step.
void ChangeAccessOptions(int32_t bits, bool on);
int32_t AccessOptions();
// True when a response of this code is dropped: the skip switch is on and the code is an APC one.
bool IsSkippedApcResponse(int32_t code);

}  // namespace vexacom
