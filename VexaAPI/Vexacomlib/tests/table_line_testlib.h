// Line and call objects over a session's line table, as the call-control tests need them: the
// line's state, pad, active call and call lookup, and each call's session id, state and other pad.
// Every other member answers E_NOTIMPL.
#pragma once

#include "VexaComLib.h"
#include "session.h"

namespace vxtest {

// A line-object maker for CASession::SetLineObjectMaker.
HRESULT MakeTableLine(vexacom::CASession& session, int32_t pad, IALine** out);

}  // namespace vxtest
