// The line and call events of a session (ring, ring-back, state change, call drop, park,
// recording, conference mute and host change) read from a parameter list and applied to a small
// line table. The first byte picks the event (bits 0, 1 and 4) and the line (bits 2 and 3); the
// rest is the parameter list as the server sends it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "line_events.h"
#include "link_status.h"

using namespace vexacom;

namespace {

void AddLine(CLineTable& table, int32_t pad, int32_t type, const char* number) {
  CLineRecord r;
  r.pad = pad;
  r.Type = type;
  r.State = 7;
  CopyBoundedText(r.Number, number);
  CopyBoundedText(r.FirstName, "First");
  table.Set(pad, r);
  CLineRecord* line = table.GetByPad(pad);
  for (int32_t other : {2, 3, 4}) {
    CallRecord call;
    call.OtherPad = other;
    call.State = other * 4;
    line->AddCall(other, call);
  }
  line->ActiveCallId = 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9 || size > 70000) return 0;
  CLinkParamList params;
  if (params.Parse(static_cast<int32_t>(size - 1), data + 1) != LINK_OK) return 0;
  CLineTable table;
  table.Init();
  AddLine(table, 1, A_LINE_PHYSICALEXT, "101");
  AddLine(table, 2, A_LINE_TRUNK, "102");
  AddLine(table, 3, A_LINE_VIRTUALEXT, "103");
  const CServerVersion version{0x2600, 0, 0};
  std::vector<LineNotice> notices;
  LineEventContext context{table, &version, 1, notices, (data[0] >> 5) & 2};
  const int32_t location = (data[0] >> 2) & 3;
  {
    LineTableLock lock(table);
    switch ((data[0] & 3) | ((data[0] >> 2) & 4)) {
      case 0: ApplyRing(context, location, params); break;
      case 1: ApplyRingBack(context, location, params); break;
      case 2: ApplyStateChange(context, location, params); break;
      case 3: ApplyCallDrop(context, location, params); break;
      case 4: ApplyPark(context, location, params); break;
      case 5: ApplyRecording(context, location, params); break;
      case 6: ApplyConfMute(context, location, params); break;
      default: ApplyConfHostChange(context, location, params); break;
    }
    for (const LineNotice& n : notices)
      if (n.kind == LineNotice::kPark) {
        // The park record's texts are terminated within their fields.
        if (n.data.size() != 160 || n.data[12 + 31] != 0 || n.data[44 + 40] != 0 || n.data[85 + 16] != 0 ||
            n.data[102 + 32] != 0 || n.data[135 + 16] != 0)
          std::abort();
      }
    int32_t index = 0;
    while (CLineRecord* line = table.Next(&index)) {
      if (!line->callMap) continue;
      for (auto& [key, call] : line->callMap->calls)
        if (call.OtherNum[sizeof call.OtherNum - 1] != '\0' || call.OtherName[sizeof call.OtherName - 1] != '\0')
          std::abort();
    }
  }
  table.Free();
  return 0;
}
