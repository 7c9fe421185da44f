// Readers of the answers of the session's port-control, configuration, monitoring and voice-mail
// list commands. Each takes the answer's parameters (positioned where the reader starts) and
// checks every count and size against the bytes the answer holds before it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/session_params.h"
#include "session/session_records.h"

namespace vexacom {

// p1 int32 count n and p2 an array of type 2 holding at least n entries of `entrySize` bytes.
// Returns the read's status; LINK_ERR_BAD_BODY when the two do not fit each other.
int ReadCountedEntries(CLinkParamList& params, int32_t entrySize, Param* count, Param* entries);

// The monitored extensions of an answer whose array holds exactly `count` entries (an array of
// another size is not read and gives none).
std::vector<MonitorEntryReceived> MonitorEntriesOf(const Param& count, const Param& entries);

// The workgroup members of one answer, tagged with the answer's location; none when the answer
// has no usable count and array.
std::vector<WGMemberRecord> WorkgroupMembersOf(CLinkParamList& params, int32_t location);

// A distribution-list entry answer {p1 type, p2 number, p3 count, p4 members}. Returns LINK_OK
// and fills `entry` (its name is not touched), or the read's failing status.
int ReadDistributionEntry(CLinkParamList& params, DistributionListEntry* entry);

// A port-control data answer {p1 int32, p2 int32, p3 text}: the text cut to `chars` characters
// into `buffer` (chars + 1 bytes) when it is given. Returns the read's status.
int ReadApcData(CLinkParamList& params, char* buffer, size_t chars);

// An AA-menu block {int32 4, int32 length, int32 count, int32 last flag, 36-byte entries}: false
// when it is shorter than its count says; `last` is the flag.
bool CheckAAMenuBlock(const Param& block, int32_t* last);

}  // namespace vexacom
