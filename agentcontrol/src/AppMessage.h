// The control's message boxes: application message boxes carry the program's title; the others
// have no owner, their own caption, an OK button and the information icon.
#pragma once

#include <cstdint>
#include <string_view>

namespace agentcontrol {

inline constexpr char kAppTitle[] = "Norvane呼叫中心平台";

// OK button with `icon` (MB_ICONEXCLAMATION unless said otherwise).
int32_t AppMessageBox(std::string_view text, uint32_t icon);
// No owner, OK, information icon.
int32_t InfoMessageBox(std::string_view text, std::string_view caption);

}  // namespace agentcontrol
