// The rules by which ring, ring-back, state-change and call-drop events change a line's record and
// its calls. They work on a locked line table and only collect what the client is to be told; the
// session fires the notices once the table's lock is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "line_table.h"
#include "link_packet.h"

namespace vexacom {

struct LineNotice {
  enum Kind : int32_t { kLine, kCall, kForwardRing, kApcState, kPark, kRecord, kConfMute, kConfHost };
  Kind kind = kLine;
  int32_t location = 0;
  int32_t pad = 0;  // the call's other pad (calls, APC state), the caller's pad (forwarded rings)
  int32_t prev = 0;
  int32_t cur = 0;   // the new state; the APC state for kApcState
  std::string id;    // forwarded rings: caller id and caller name
  std::string name;
  std::vector<uint8_t> data;  // kPark: the 160-byte park record; kRecord: the 6-byte recording block
};

struct LineEventContext {
  CLineTable& table;  // locked by the caller
  const CServerVersion* version = nullptr;
  int32_t ownPad = 0;
  std::vector<LineNotice>& out;
  int32_t logonType = 0;  // the session's (2 supervisor)
};

// Each returns LINK_OK, or the reader's status when a parameter is missing or of the wrong type or
// size (nothing is changed then).
int ApplyRing(LineEventContext& c, int32_t location, CLinkParamList& params);
int ApplyRingBack(LineEventContext& c, int32_t location, CLinkParamList& params);
int ApplyStateChange(LineEventContext& c, int32_t location, CLinkParamList& params);
int ApplyCallDrop(LineEventContext& c, int32_t location, CLinkParamList& params);

// PARK: the parked caller's call on the line; always a park notice (also for an unknown line).
int ApplyPark(LineEventContext& c, int32_t location, CLinkParamList& params);
// VR: the line's recording control and, when the event passes the filter, the calls' recording
// state and a recording notice.
int ApplyRecording(LineEventContext& c, int32_t location, CLinkParamList& params);
// CONF_MUTE and CONF_HOSTCHANGE: the call's mute or the line's conference holder, then the notice.
int ApplyConfMute(LineEventContext& c, int32_t location, CLinkParamList& params);
int ApplyConfHostChange(LineEventContext& c, int32_t location, CLinkParamList& params);

// The state-change rules with their parameters read: new line state, other pad, other number.
void ApplyStateChange(LineEventContext& c, int32_t location, int32_t state, int32_t otherPad,
                      const std::string& otherNumber);

}  // namespace vexacom
