/*
 * Reads the server's fixed-offset, little-endian call description and fills a CallRecord from it.
 * Text fields are viewed in place by offset and size, then copied with a terminator. The direction
 * decides which party is "my" side, and a workgroup on the call changes the other party's name and
 * the direction bits.
 */
#include "call_info.h"

#include <cstring>

namespace vexacom {

int32_t callinfo::ReadInt(const uint8_t* block, int32_t offset) {
  const uint8_t* p = block + offset;
  // The bytes are assembled one by one, so the block needs no alignment.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

namespace {

// A text field of the block: `size` bytes that may lack their terminator.
struct Field {
  const uint8_t* p;
  size_t size;
  // A field counts as empty when its first byte is NUL, whatever follows it.
  bool Empty() const { return size == 0 || p[0] == 0; }
};

// Call texts keep at most two bytes less than their field: 39 characters of a 41-byte field.
template <size_t N>
void Copy(char (&to)[N], Field f) {
  CopyBoundedText(to, N - 1, f.p, f.size);
  // The last byte is set even when the copy stops short, so every record text ends terminated.
  to[N - 1] = '\0';
}

}  // namespace

int FillCallRecord(CallRecord* record, const uint8_t* block, int32_t direction, const CServerVersion* version,
                   int connect) {
  using namespace callinfo;
  if (block == nullptr || record == nullptr) return 0;
  auto text = [block](int32_t offset, size_t size) { return Field{block + offset, size}; };
  const Field aNumber = text(kPartyANumber, 41), aName = text(kPartyAName, 65);
  const Field bNumber = text(kPartyBNumber, 41), bName = text(kPartyBName, 65);
  const Field dnisName = text(kDnisName, 65), dnisNumber = text(kDnisNumber, 41);
  const Field aniName = text(kAniName, 65), aniNumber = text(kAniNumber, 41);
  const Field wgNumber = text(kWorkgroupNumber, 11), outbound = text(kOutboundWorkgroup, 10);

  record->Direction = direction;
  record->SessionID = ReadInt(block, kSessionId);
  record->CurTime = ReadInt(block, kCurTime);
  record->StartTime = ReadInt(block, kStartTime);
  record->HoldTime = ReadInt(block, kHoldTime);
  // State becomes 2 only on a connect with a session; otherwise it is left as it was.
  if (connect == 1 && record->SessionID != 0) record->State = 2;

  Copy(record->DNISNum, dnisNumber);
  Copy(record->DNISName, dnisName);
  // The caller's number and name fall back to party A's when the ANI fields are empty.
  Copy(record->ANINum, aniNumber.Empty() ? aNumber : aniNumber);
  Copy(record->ANIName, aniName.Empty() ? aName : aniName);

  // Any other direction leaves the pads, address and party texts as they were.
  if (direction == kCalledDirection) {
    record->MyPad = ReadInt(block, kPartyBPad);
    record->OtherPad = ReadInt(block, kPartyAPad);
    record->AddressWord = ReadInt(block, kPartyAAddress);
    Copy(record->OtherName, aName);
    Copy(record->OtherNum, aNumber);
    Copy(record->MyName, bName);
    Copy(record->MyNum, bNumber);
  } else if (direction == kCallingDirection) {
    record->MyPad = ReadInt(block, kPartyAPad);
    record->OtherPad = ReadInt(block, kPartyBPad);
    // The trunk access code is one signed byte, so 0xFF becomes -1.
    record->AddressWord = static_cast<int8_t>(block[kPartyBTrunkAccessCode]);
    Copy(record->OtherName, bName);
    Copy(record->OtherNum, bNumber);
    Copy(record->MyName, aName);
    Copy(record->MyNum, aNumber);
  }

  const uint8_t flags = block[kFlags];
  // Recording wins when both flags are set.
  record->RecordingState = (flags & kFlagRecording) ? 1 : (flags & kFlagRecordingPaused) ? 2 : 0;

  record->Workgroup = ReadInt(block, kWorkgroupPad);
  if (record->Workgroup != 0) {
    if (direction == kCalledDirection && !aniName.Empty()) Copy(record->OtherName, aniName);
    if (direction == kCallingDirection && !dnisName.Empty()) Copy(record->OtherName, dnisName);
    Copy(record->WorkgroupNum, wgNumber);
    // On a workgroup, a called record becomes direction 5 and a calling one 6.
    record->Direction |= 4;
  } else {
    std::memset(record->WorkgroupNum, 0, sizeof record->WorkgroupNum);
  }

  // With no version the outbound workgroup is copied, and an empty field leaves the record's own
  // value unchanged.
  if ((version == nullptr || version->generation != kGeneration2000) && !outbound.Empty())
    Copy(record->OutboundWgp, outbound);
  return 1;
}

}  // namespace vexacom
