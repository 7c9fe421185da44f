// The server's line-information records (105 bytes for the older server generations, 154 for the
// others) and their entry into the line table.
#pragma once

#include <cstdint>

#include "line_table.h"
#include "link_packet.h"

namespace vexacom {

inline constexpr int32_t kLineRecordShort = 105;
inline constexpr int32_t kLineRecordLong = 154;

// The record size the server of this version sends.
int32_t LineRecordSize(const CServerVersion* version);
// Enters one record of `size` bytes: a known pad is updated in place (its calls stay), an unknown
// one gets a fresh record. False when the table refuses the pad.
bool ApplyLineRecord(CLineTable& table, const CServerVersion* version, const uint8_t* record, int32_t size);
// Applies a line-information response {int32 count, block of count records}. Returns LINK_OK, or
// the parameter status (or LINK_ERR_PARAM_BODY for a count its block cannot hold) with nothing
// applied; *shortBlock tells the second case from a missing or wrong count.
int ApplyLineInfo(CLineTable& table, const CServerVersion* version, CLinkParamList& params, bool* shortBlock);

}  // namespace vexacom
