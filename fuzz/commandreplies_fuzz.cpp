// The readers of the answers to the port-control, monitoring, workgroup and voice-mail-list
// commands, each over the input taken as a parameter list: nothing may be read beyond what the
// answer holds, and what is kept must agree with the counts that were checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_must.h"
#include "link_status.h"
#include "session/command_replies.h"

using namespace vexacom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 70000) return 0;
  CLinkParamList params;
  if (params.Parse(static_cast<int32_t>(size), data) != LINK_OK) return 0;

  for (const int32_t entrySize : {7, 17, 38}) {
    params.Rewind();
    Param count, entries;
    if (ReadCountedEntries(params, entrySize, &count, &entries) == LINK_OK)
      Must(static_cast<int64_t>(count.Int()) * entrySize <= entries.size);
  }
  params.Rewind();
  Param count, entries;
  if (NextParam(params, &count) == LINK_OK && NextParam(params, &entries) == LINK_OK) {
    const std::vector<MonitorEntryReceived> got = MonitorEntriesOf(count, entries);
    Must(got.empty() || static_cast<int64_t>(got.size() * sizeof(MonitorEntryReceived)) == entries.size);
    if (entries.type == 5) {
      int32_t last = 0;
      CheckAAMenuBlock(entries, &last);
    }
  }
  params.Rewind();
  for (const WGMemberRecord& m : WorkgroupMembersOf(params, 300)) Must(m.workgroupPad == 300);
  params.Rewind();
  DistributionListEntry entry;
  if (ReadDistributionEntry(params, &entry) == LINK_OK) {
    Must(entry.number.size() <= 15);
    for (const DistributionMember& m : entry.members) Must(m.number[sizeof m.number - 1] == '\0');
  }
  params.Rewind();
  char buffer[CASession::kApcDataChars + 1];
  if (ReadApcData(params, buffer, CASession::kApcDataChars) == LINK_OK)
    Must(std::string(buffer).size() <= CASession::kApcDataChars);
  return 0;
}
