// The control's resource table: icons, the toolbar bitmap and the hand cursor.
#pragma once

#include "platform/ui/resources.h"

namespace agentcontrol {

constexpr int32_t IDC_HAND_CURSOR = 246;
constexpr int32_t IDB_TOOLBAR_BACK = 247;

const platform::ui::ResourceTable& AgentResources();

}  // namespace agentcontrol
