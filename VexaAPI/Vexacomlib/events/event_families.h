// The handlers of the event families beyond line and call states: digits, message waiting, queues,
// pushed URLs, agent state, configuration changes, routing requests, operator-console messages,
// advanced port control, tone detection, MMC, trunk rings, redundancy and the configuration
// service. They run on the session's event thread.
#pragma once

#include <cstdint>

#include "link_packet.h"

namespace vexacom {

class CASession;

// Handles one event of these families; false when the code is not one of theirs.
bool ProcessFamilyEvent(CASession& session, int32_t location, int32_t code, CLinkParamList& params);

// APC calls connected in this process (traces only).
int32_t ConnectedApcCalls();

}  // namespace vexacom
