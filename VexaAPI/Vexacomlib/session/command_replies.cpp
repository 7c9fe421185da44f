/*
 * Decodes the parameter lists of several command answers into fixed-size records, checking each
 * count against the byte size of its array before anything is copied. ReadCountedEntries does the
 * shared count-and-array check the workgroup and distribution-list readers build on;
 * MonitorEntriesOf and CheckAAMenuBlock check parameters already read.
 */
#include "session/command_replies.h"

#include <cstring>

#include "link_status.h"

namespace vexacom {

int ReadCountedEntries(CLinkParamList& params, int32_t entrySize, Param* count, Param* entries) {
  int status = NextParam(params, count);
  if (status == LINK_OK) status = NextParam(params, entries);
  if (status != LINK_OK) return status;
  // Products are taken in 64 bits so a huge count cannot wrap: count 3 with entrySize 20 needs an
  // array of at least 60 bytes.
  const bool fits = count->IsInt() && entries->type == 2 && count->Int() >= 0 &&
                    static_cast<int64_t>(count->Int()) * entrySize <= entries->size;
  return fits ? LINK_OK : LINK_ERR_BAD_BODY;
}

std::vector<MonitorEntryReceived> MonitorEntriesOf(const Param& count, const Param& entries) {
  std::vector<MonitorEntryReceived> out;
  // Here the array must hold exactly count entries, not merely enough.
  if (!count.IsInt() || count.Int() < 0 ||
      static_cast<int64_t>(count.Int()) * static_cast<int64_t>(sizeof(MonitorEntryReceived)) != entries.size)
    return out;
  out.resize(static_cast<size_t>(count.Int()));
  if (!out.empty()) std::memcpy(out.data(), entries.data, out.size() * sizeof(MonitorEntryReceived));
  return out;
}

std::vector<WGMemberRecord> WorkgroupMembersOf(CLinkParamList& params, int32_t location) {
  std::vector<WGMemberRecord> out;
  Param count, entries;
  if (ReadCountedEntries(params, kWGMemberSize, &count, &entries) != LINK_OK) return out;
  out.resize(static_cast<size_t>(count.Int()));
  for (size_t i = 0; i < out.size(); ++i) {
    std::memcpy(out[i].bytes, entries.data + i * kWGMemberSize, kWGMemberSize);
    out[i].workgroupPad = location;
  }
  return out;
}

int ReadDistributionEntry(CLinkParamList& params, DistributionListEntry* entry) {
  Param type, number, count, members;
  int status = NextParam(params, &type);
  if (status == LINK_OK) status = NextParam(params, &number);
  if (status != LINK_OK) return status;
  if (type.type != 2 || type.size < 1 || number.type != 2) return LINK_ERR_BAD_BODY;
  status = ReadCountedEntries(params, sizeof(DistributionMember), &count, &members);
  if (status != LINK_OK) return status;
  entry->type = type.data[0];
  // The number is cut to 15 characters and each member number's last byte is forced to zero, so
  // copied strings end even when the link's bytes do not.
  entry->number = number.Text().substr(0, 15);
  entry->members.resize(static_cast<size_t>(count.Int()));
  if (!entry->members.empty())
    std::memcpy(entry->members.data(), members.data, entry->members.size() * sizeof(DistributionMember));
  for (DistributionMember& m : entry->members) m.number[sizeof m.number - 1] = '\0';
  return LINK_OK;
}

int ReadApcData(CLinkParamList& params, char* buffer, size_t chars) {
  Param p1, p2, p3;
  int status = NextParam(params, &p1);
  if (status == LINK_OK) status = NextParam(params, &p2);
  if (status == LINK_OK) status = NextParam(params, &p3);
  if (status != LINK_OK) return status;
  // p1 and p2 are only type-checked and their values dropped; with no buffer the call only
  // validates.
  if (!p1.IsInt() || !p2.IsInt() || p3.type != 2) return LINK_ERR_BAD_BODY;
  if (buffer) {
    const std::string text = p3.Text();
    const size_t n = std::min(text.size(), chars);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return LINK_OK;
}

bool CheckAAMenuBlock(const Param& block, int32_t* last) {
  constexpr int32_t kHead = 8, kEntry = 36;
  if (block.data == nullptr || block.size < kHead + 8) return false;
  const int32_t count = block.IntAt(kHead);
  *last = block.IntAt(kHead + 4);
  // Count at offset 8 and flag at 12 put entries from byte 16: an 88-byte block leaves 72 bytes,
  // so counts 0 to 2 pass.
  return count >= 0 && static_cast<int64_t>(count) * kEntry <= block.size - kHead - 8;
}

}  // namespace vexacom
