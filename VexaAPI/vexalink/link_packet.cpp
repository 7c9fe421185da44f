/*
 * Builds and reads link packets and the typed parameter lists inside their records. CLinkParamList
 * packs entries, each a 7-byte head (int32 id, byte type, uint16 size) followed by the data, into
 * one fixed buffer. The Add calls or Parse fill it, Next reads the entries back in order, and Dump
 * copies them into a record. CALinkParser collects records behind a 16-byte packet header with
 * AddPayload and writes them masked and checksummed with DumpPacket, or checks and unmasks a
 * received packet with LoadPacket, after which GetPayload hands out one record per call. Switching
 * between building and loading needs Reset, and GetPayload also widens the compact queued-call
 * block of RTM-data events of kind 64 into 163-byte entries.
 */
#include "link_packet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "link_codes.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr int32_t kModuleLink = 200;
constexpr int32_t kEntryHeader = linkwire::kParamEntryHeaderSize;

// Copying through memcpy lets values be read at any byte offset, such as after a 7-byte entry
// head, with no alignment requirement.
int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void WriteI32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
void WriteU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The read and write helpers copy host-order bytes, so they match the wire only on a little-endian
// host; this assert stops the build anywhere else.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

}  // namespace

// ---------------------------------------------------------------------------------------------
// CLinkParamList

CLinkParamList::CLinkParamList() : buffer_(new uint8_t[kCapacity]) {}

// Allocating first gives the copy its own buffer, so it never shares storage with other.
CLinkParamList::CLinkParamList(const CLinkParamList& other) : buffer_(new uint8_t[kCapacity]) {
  *this = other;
}

CLinkParamList& CLinkParamList::operator=(const CLinkParamList& other) {
  if (this != &other) {
    // Only the used bytes are copied, and the cursor goes with them, so the copy resumes Next
    // where other stood.
    std::memcpy(buffer_.get(), other.buffer_.get(), static_cast<size_t>(other.used_));
    used_ = other.used_;
    count_ = other.count_;
    cursor_ = other.cursor_;
  }
  return *this;
}

// Bytes stay in the buffer, but no method reads past used_, so the list acts empty.
void CLinkParamList::Clear() {
  used_ = 0;
  count_ = 0;
  cursor_ = 0;
}

// Appends one entry at used_. The capacity check keeps size at most 65469 (65476 minus the 7-byte
// head), so the 16-bit size field never truncates. Moving the cursor to the end makes Next report
// the end until Rewind.
int CLinkParamList::Add(int32_t id, int32_t type, int32_t size, const void* data) {
  if (data == nullptr || size < 0 || type < 0 || type > 5) return LINK_ERR_ARGUMENT;
  if (static_cast<int64_t>(used_) + kEntryHeader + size > kCapacity) return LINK_ERR_PARAM_FULL;
  uint8_t* p = buffer_.get() + used_;
  WriteI32(p, id);
  p[4] = static_cast<uint8_t>(type);
  WriteU16(p + 5, static_cast<uint16_t>(size));
  if (size > 0) std::memcpy(p + kEntryHeader, data, static_cast<size_t>(size));
  used_ += kEntryHeader + size;
  ++count_;
  cursor_ = used_;
  return LINK_OK;
}

int CLinkParamList::AddInt(int32_t id, int32_t value) { return Add(id, 1, 4, &value); }
int CLinkParamList::AddByte(int32_t id, uint8_t value) { return Add(id, 0, 1, &value); }
int CLinkParamList::AddChar(int32_t id, char value) { return Add(id, 2, 1, &value); }

// The terminating NUL is stored, so "abc" becomes a 4-byte type-2 entry, 11 bytes in all; a null
// text stores a single NUL.
int CLinkParamList::AddString(int32_t id, const char* text) {
  if (text == nullptr) text = "";
  const size_t n = std::strlen(text) + 1;
  if (n > static_cast<size_t>(kCapacity)) return LINK_ERR_PARAM_FULL;
  return Add(id, 2, static_cast<int32_t>(n), text);
}

int CLinkParamList::AddBlock(int32_t id, int32_t size, const void* data) { return Add(id, 5, size, data); }

// Rebuilds the list by re-adding each entry, so an unknown type (above 5) or an entry running past
// length stops the walk. Unless the walk ends exactly at length, the list is cleared and the body
// rejected. Bodies under 8 bytes are refused outright. The cursor goes back to 0 so Next starts at
// the first entry.
int CLinkParamList::Parse(int32_t length, const void* bytes) {
  if (bytes == nullptr || length <= 0) return LINK_ERR_ARGUMENT;
  if (length > kCapacity || length < 8) return LINK_ERR_PARAM_BODY;
  Clear();
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  int32_t pos = 0;
  while (pos < length) {
    if (length - pos < kEntryHeader) break;
    const int32_t size = ReadU16(p + pos + 5);
    if (length - pos - kEntryHeader < size) break;
    if (Add(ReadI32(p + pos), p[pos + 4], size, p + pos + kEntryHeader) != LINK_OK) break;
    pos += kEntryHeader + size;
  }
  if (pos != length) {
    Clear();
    return LINK_ERR_PARAM_BODY;
  }
  cursor_ = 0;
  return LINK_OK;
}

// Returns the entry at the cursor and steps past it; id, type and size may be null to skip them,
// and data is null for a zero-size entry. At the end the cursor is pinned to used_, and
// LINK_ERR_PARAM_END comes back until Rewind or Clear.
int CLinkParamList::Next(int32_t* id, int32_t* type, int32_t* size, const uint8_t** data) {
  if (data == nullptr) return LINK_ERR_ARGUMENT;
  if (count_ == 0 || cursor_ >= used_) {
    cursor_ = used_;
    return LINK_ERR_PARAM_END;
  }
  const uint8_t* p = buffer_.get() + cursor_;
  const int32_t n = ReadU16(p + 5);
  if (id) *id = ReadI32(p);
  if (type) *type = p[4];
  if (size) *size = n;
  *data = n > 0 ? p + kEntryHeader : nullptr;
  cursor_ += kEntryHeader + n;
  return LINK_OK;
}

// Writes the entries exactly as they lie in the buffer, which is the layout Parse reads; a
// capacity of 0 is refused even for an empty list.
int CLinkParamList::Dump(int32_t capacity, void* out) const {
  if (capacity <= 0 || out == nullptr) return LINK_ERR_ARGUMENT;
  if (capacity < used_) return LINK_ERR_BUFFER_SMALL;
  std::memcpy(out, buffer_.get(), static_cast<size_t>(used_));
  return LINK_OK;
}

// index counts every entry, zero-size ones included, so secretMask bits line up with entry
// positions even though those entries print nothing.
void CLinkParamList::Trace(const char* title, uint32_t secretMask) const {
  if (title == nullptr) title = "";
  int32_t pos = 0;
  for (int32_t index = 0; pos < used_; ++index) {
    const uint8_t* p = buffer_.get() + pos;
    const int32_t id = ReadI32(p);
    const int32_t type = p[4];
    const int32_t size = ReadU16(p + 5);
    const uint8_t* d = p + kEntryHeader;
    pos += kEntryHeader + size;
    if (size == 0) continue;
    // The index check keeps the shift below 32, where 1u << index would be undefined; entries from
    // 32 on are never hidden.
    if (index < 32 && (secretMask & (1u << index)) != 0) {
      VXTRACE(TRACE_GENERAL, kModuleLink, "%s\tID:%d \tnType:%d \tnSize:%d \tData:%s", title, id, type, size,
              "********");
      continue;
    }
    switch (type) {
      case 0:
      case 1:
      case 3: {
        int32_t value = 0;
        // Type 0 and entries shorter than 4 bytes show their first byte; types 1 and 3 of 4 bytes
        // or more show the first int32.
        if (type == 0 || size < 4) {
          value = d[0];
        } else {
          value = ReadI32(d);
        }
        VXTRACE(TRACE_GENERAL, kModuleLink, "%s\tID:%d \tnType:%d \tnSize:%d \tData:%d", title, id, type,
                size, value);
        break;
      }
      case 2: {
        // strnlen stops at the entry's end, so a string without a NUL is still cut to its size.
        const std::string text(reinterpret_cast<const char*>(d),
                               strnlen(reinterpret_cast<const char*>(d), static_cast<size_t>(size)));
        VXTRACE(TRACE_GENERAL, kModuleLink, "%s\tID:%d \tnType:%d \tnSize:%d \tData:%s", title, id, type,
                size, text.c_str());
        break;
      }
      default:
        VXTRACE(TRACE_GENERAL, kModuleLink, "%s\tID:%d \tnType:%d \tnSize:%d \tData:%s", title, id, type,
                size, "Block data");
        break;
    }
  }
}

// Feeds Trace's secretMask; for CMD_LOGON it is 0x14, so the entries at index 2 and 4 print as
// stars.
uint32_t SecretParamMask(int32_t code) {
  switch (code) {
    case CMD_LOGON:  // p2 password, p4 workgroup password (also the session's upgrade)
      return (1u << 2) | (1u << 4);
    case CMD_MGR_RELOCATE_IPEXT:  // p2 old password, p3 new password
      return (1u << 2) | (1u << 3);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// CALinkParser

CALinkParser::CALinkParser() : buffer_(new uint8_t[kBufferSize]()) {}

// Clears no bytes: the next AddPayload rewrites the header, and the next LoadPacket overwrites
// every byte it uses.
void CALinkParser::Reset() {
  state_ = kEmpty;
  used_ = 0;
  count_ = 0;
  cursor_ = 0;
}

// Appends one command or event record; responses are never built here. The first record after
// kEmpty lays down the header, and later ones go at used_. Count and total are rewritten after
// every record, so the header always matches. Example: one command with an 11-byte parameter list
// gives used_ 16 + 24 + 11 = 51 and a total of 51 + 4 + 4 = 59.
int CALinkParser::AddPayload(int32_t sequenceId, int32_t location, int32_t type, int32_t code,
                             const CLinkParamList* params) {
  VXTRACE(TRACE_DEBUG, kModuleLink, "CALinkParser::AddPayload(%d, %d, %d, %d, 0X%0X)", sequenceId, location,
          type, code, static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
  if (state_ == kLoaded) return LINK_ERR_PACKET_STATE;
  if (type != linkwire::kRecordCommand && type != linkwire::kRecordEvent) return LINK_ERR_ARGUMENT;
  const int32_t paramLength = params ? params->Length() : 0;
  const int32_t recordLength = linkwire::kRecordHeaderSize + paramLength;
  const int32_t base = state_ == kEmpty ? linkwire::kPacketHeaderSize : used_;
  // Header and records must leave room for magic and checksum within the largest total length
  // a receiver accepts, and a packet holds at most 20 records.
  if (base + recordLength > linkwire::kMaxPacketBody || count_ >= linkwire::kMaxRecords) {
    VXTRACE(TRACE_DEBUG, kModuleLink, "CALinkParser::AddPayload() overflow after adding the payload");
    return LINK_ERR_PACKET_TOO_LONG;
  }
  uint8_t* buf = buffer_.get();
  if (state_ == kEmpty) {
    // Header length and total both start at 20 (magic plus header); count and total are patched
    // once the record is in.
    LinkPacketHeader h{linkwire::kHeaderLengthField, 0, instance_, linkwire::kHeaderLengthField};
    std::memcpy(buf, &h, sizeof h);
    used_ = linkwire::kPacketHeaderSize;
    count_ = 0;
  }
  LinkRecordHeader r{recordLength, type, sequenceId, location, code, 0};
  std::memcpy(buf + used_, &r, sizeof r);
  // On a failed dump used_ and count_ stay unchanged, so the earlier records are kept; in kEmpty
  // the header is simply written again next time.
  if (paramLength > 0 &&
      params->Dump(kBufferSize - used_ - static_cast<int32_t>(sizeof r), buf + used_ + sizeof r) != LINK_OK) {
    VXTRACE(TRACE_DEBUG, kModuleLink, "CALinkParser::AddPayload() dump failed");
    return LINK_ERR_ADD_RECORD;
  }
  used_ += recordLength;
  ++count_;
  WriteI32(buf + 4, count_);
  WriteI32(buf + 12, used_ + linkwire::kMagicLength + linkwire::kChecksumSize);
  state_ = kBuilt;
  return LINK_OK;
}

// Writes the header unchanged, then every record byte XORed with 0xA5, then the checksum:
// kChecksumStart plus each byte written. The output is used_ + 4 bytes with no magic, though the
// header's total counts the 4 magic bytes sent in front. The state stays kBuilt, so more records
// can be added and the packet dumped again.
int CALinkParser::DumpPacket(int32_t capacity, void* out) {
  VXTRACE(TRACE_DEBUG, kModuleLink, "CALinkParser::DumpPacket(%d, 0X%0X)", capacity,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(out)));
  if (state_ == kEmpty) return LINK_ERR_PACKET_STATE;
  if (capacity < 1 || out == nullptr) return LINK_ERR_ARGUMENT;
  if (capacity < used_ + linkwire::kChecksumSize) {
    VXTRACE(TRACE_DEBUG, kModuleLink, "CALinkParser::DumpPacket(): Buffer is not enough");
    return LINK_ERR_BUFFER_SMALL;
  }
  uint8_t* o = static_cast<uint8_t*>(out);
  const uint8_t* b = buffer_.get();
  uint32_t sum = linkwire::kChecksumStart;
  for (int32_t i = 0; i < used_; ++i) {
    const uint8_t v =
        i < linkwire::kPacketHeaderSize ? b[i] : static_cast<uint8_t>(b[i] ^ linkwire::kBodyMask);
    o[i] = v;
    sum += v;
  }
  std::memcpy(o + used_, &sum, 4);
  return LINK_OK;
}

// Header bytes travel unmasked, so a header can be checked straight off the stream. Returns how
// many bytes follow it (total minus magic and header): a total of 59 gives 39, the 35 record bytes
// plus the 4-byte checksum.
int CALinkParser::ValidateHeader(int32_t length, const void* header) {
  if (header == nullptr || length < linkwire::kPacketHeaderSize) return LINK_ERR_ARGUMENT;
  LinkPacketHeader h;
  std::memcpy(&h, header, sizeof h);
  if (h.nHeaderLength != linkwire::kHeaderLengthField || h.nTotalLength < linkwire::kMinTotalLength ||
      h.nTotalLength > linkwire::kMaxTotalLength || h.nRecordCount < linkwire::kMinRecords ||
      h.nRecordCount > linkwire::kMaxRecords)
    return LINK_ERR_HEADER;
  return h.nTotalLength - linkwire::kHeaderLengthField;
}

// Takes one packet without its magic (header, masked records, checksum) and works only on a parser
// in kEmpty. The checksum is summed over the bytes as received, still masked, while the buffer
// gets them unmasked. Any failure resets the parser. Returns the header's record count, though
// GetPayload stops on the bytes themselves, not on this count.
int CALinkParser::LoadPacket(int32_t length, const void* bytes) {
  if (state_ != kEmpty) return LINK_ERR_PACKET_STATE;
  if (bytes == nullptr || length < linkwire::kPacketHeaderSize + linkwire::kChecksumSize)
    return LINK_ERR_ARGUMENT;
  // With length at most 65500, the length minus 4 bytes copied fit the 65500-byte buffer.
  if (length > linkwire::kMaxTotalLength) return LINK_ERR_PACKET_TOO_LONG;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint8_t* buf = buffer_.get();
  const int32_t body = length - linkwire::kChecksumSize;
  uint32_t sum = linkwire::kChecksumStart;
  for (int32_t i = 0; i < body; ++i) {
    sum += in[i];
    buf[i] = i < linkwire::kPacketHeaderSize ? in[i] : static_cast<uint8_t>(in[i] ^ linkwire::kBodyMask);
  }
  uint32_t sent;
  std::memcpy(&sent, in + body, 4);
  if (sum != sent) {
    Reset();
    return LINK_ERR_CHECKSUM;
  }
  if (ValidateHeader(linkwire::kPacketHeaderSize, buf) < 0) {
    Reset();
    return LINK_ERR_HEADER;
  }
  const int32_t total = ReadI32(buf + 12);
  // The header's total must describe exactly the bytes given (plus the magic in front).
  if (total != length + linkwire::kMagicLength) {
    Reset();
    return LINK_ERR_HEADER;
  }
  // used_ becomes length minus 4: header and records, without the checksum.
  used_ = total - linkwire::kMagicLength - linkwire::kChecksumSize;
  count_ = ReadI32(buf + 4);
  cursor_ = linkwire::kPacketHeaderSize;
  state_ = kLoaded;
  return count_;
}

// Hands out the record at the cursor and moves past it. A response's first int32 after the record
// header is its result, and its parameters start at byte 28; other records carry parameters right
// after the 24-byte header. Data of 0 or 1 byte is left empty. A bad record length, a null payload
// or the end of the records leaves the cursor in place, so every later call returns the same
// status.
int CALinkParser::GetPayload(LinkPayload* payload) {
  int result = LINK_OK;
  if (state_ != kLoaded) {
    result = LINK_ERR_PACKET_STATE;
  } else if (cursor_ >= used_ || used_ - cursor_ < linkwire::kRecordHeaderSize) {
    result = LINK_ERR_NO_MORE_RECORDS;
  } else {
    LinkRecordHeader r;
    std::memcpy(&r, buffer_.get() + cursor_, sizeof r);
    if (r.nLength < linkwire::kRecordHeaderSize || r.nLength > used_ - cursor_) {
      result = LINK_ERR_NO_MORE_RECORDS;
    } else if (payload == nullptr) {
      result = LINK_ERR_ARGUMENT;
    } else {
      const uint8_t* rec = buffer_.get() + cursor_;
      payload->nSequenceId = r.nSequenceId;
      payload->nLocation = r.nLocation;
      payload->nCode = r.nCode;
      payload->nType = r.nType;
      payload->nResult = 0;
      payload->data.clear();
      int32_t offset = linkwire::kRecordHeaderSize;
      if (r.nType == linkwire::kRecordResponse) {
        // A record too short for its result word carries neither result nor data.
        if (r.nLength >= linkwire::kResponseParamsOffset) payload->nResult = ReadI32(rec + 24);
        offset = linkwire::kResponseParamsOffset;
      }
      const int32_t dataLength = r.nLength - offset;
      if (dataLength > 1) {
        payload->data.assign(rec + offset, rec + r.nLength);
        if (r.nType == linkwire::kRecordEvent && r.nCode == EV_CODE_RTM_DATA) {
          // On a negative result the record still counts as read and keeps its data as received;
          // only the returned status shows the failure.
          const int unpacked = UnpackQueuedCalls(payload->data);
          if (unpacked < 0) result = unpacked;
        }
      }
      cursor_ += r.nLength;
    }
  }
  VXTRACE(TRACE_DEBUG, kModuleLink, "CALinkParser::GetPayload(0X%0X, %d) = %d",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(payload)), payload ? payload->nCode : 0, result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Queued-call unpacking

int32_t UnpackQueuedCallBlock(const uint8_t* block, int32_t blockLength, std::vector<uint8_t>* out) {
  if (blockLength < kQueueDirectoryHeadSize) return -1;
  const int32_t declared = ReadU16(block + kQueueDirectoryCountOffset);
  // All declared compact entries must lie in the block; the text area follows them.
  if (kQueueDirectoryHeadSize + static_cast<int64_t>(declared) * 20 > blockLength) return -1;
  // At most 128 entries are unpacked, and the head's count word is rewritten to that number.
  const int32_t count = std::min(declared, kMaxUnpackedQueuedCalls);
  // The text area starts after all declared entries, even when more than 128 are declared.
  const uint8_t* texts = block + kQueueDirectoryHeadSize + declared * 20;
  const int64_t textArea = blockLength - kQueueDirectoryHeadSize - static_cast<int64_t>(declared) * 20;

  const size_t head = out->size();
  out->insert(out->end(), block, block + kQueueDirectoryHeadSize);
  WriteU16(out->data() + head + kQueueDirectoryCountOffset, static_cast<uint16_t>(count));
  // Copies one text from the text area, cut to the field and to the area's end.
  auto copyText = [&](int64_t at, int32_t len, char* field, size_t fieldSize) {
    // at is relative to the text area. One byte of the field is always left free, and since the
    // entry was zeroed the text ends in a NUL; fields of 41, 66 and 41 bytes hold at most 40, 65
    // and 40 characters.
    if (at < 0 || at >= textArea || len <= 0) return;
    const int64_t avail = std::min<int64_t>(len, textArea - at);
    const size_t take = static_cast<size_t>(std::min<int64_t>(avail, static_cast<int64_t>(fieldSize) - 1));
    std::memcpy(field, texts + at, take);
  };
  for (int32_t i = 0; i < count; ++i) {
    CompactQueuedCall c;
    std::memcpy(&c, block + kQueueDirectoryHeadSize + i * 20, sizeof c);
    QueuedCallEntry e;
    std::memset(&e, 0, sizeof e);
    e.nCallSession = c.nCallSession;
    e.nCallTime = c.nCallTime;
    e.nPriorityTime = c.nPriorityTime;
    e.nPriority = c.nPriority;
    e.nSkillLevel = c.nSkillLevel;
    e.nCallType = c.nCallType;
    // The three texts lie back to back from nTextOffset. With offset 10 and lengths 5, 8 and 3,
    // szCallerId comes from bytes 10 to 14, szCallerName from 15 to 22 and szDnis from 23 to 25.
    int64_t at = c.nTextOffset;
    copyText(at, c.nCallerIdLength, e.szCallerId, sizeof e.szCallerId);
    at += c.nCallerIdLength;
    copyText(at, c.nCallerNameLength, e.szCallerName, sizeof e.szCallerName);
    at += c.nCallerNameLength;
    copyText(at, c.nDnisLength, e.szDnis, sizeof e.szDnis);
    // The packed entry is appended as raw bytes, 163 per call.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&e);
    out->insert(out->end(), raw, raw + sizeof e);
  }
  return count;
}

// Reads the same entry layout as Parse. Every failed check returns 0 before body is touched,
// leaving the event as received.
int UnpackQueuedCalls(std::vector<uint8_t>& body) {
  const int64_t n = static_cast<int64_t>(body.size());
  const uint8_t* b = body.data();
  // First parameter: the data kind.
  if (n < kEntryHeader + 4) return 0;
  const int32_t size1 = ReadU16(b + 5);
  if (size1 < 4 || kEntryHeader + size1 > n) return 0;
  if (ReadI32(b + kEntryHeader) != kRtmKindQueuedCalls) return 0;
  // Second parameter: {int32 tag 5, int32 block length, block}.
  const int64_t p2 = kEntryHeader + size1;
  if (p2 + kEntryHeader + 8 > n) return 0;
  const int32_t size2 = ReadU16(b + p2 + 5);
  const int64_t d2 = p2 + kEntryHeader;
  if (size2 < 8 || d2 + size2 > n) return 0;
  if (ReadI32(b + d2) != kBlockTagEvent) return 0;
  const int32_t blockLength = ReadI32(b + d2 + 4);
  if (blockLength < kQueueDirectoryHeadSize || blockLength > size2 - 8) return 0;
  const uint8_t* block = b + d2 + 8;
  const int32_t declared = ReadU16(block + kQueueDirectoryCountOffset);
  if (kQueueDirectoryHeadSize + static_cast<int64_t>(declared) * 20 > blockLength) return 0;
  const int32_t count = std::min(declared, kMaxUnpackedQueuedCalls);

  // Example: three calls with 30 text bytes turn a 20 + 60 + 30 = 110-byte block into 20 + 3 × 163
  // = 509 bytes, so the second entry and the body grow by 399.
  const int64_t newBlockLength = kQueueDirectoryHeadSize + static_cast<int64_t>(count) * 163;
  const int64_t diff = newBlockLength - blockLength;
  const int64_t newSize2 = size2 + diff;
  const int64_t newBody = n + diff;
  // The second entry's size word is 16 bits, and the new body must fit a record within 65500;
  // since 65500 − 24 = 65476, the parameter list capacity, the rewritten body can still be parsed.
  if (newSize2 > 0xFFFF || linkwire::kRecordHeaderSize + newBody > linkwire::kMaxTotalLength)
    return LINK_ERR_PACKET_TOO_LONG;

  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(newBody));
  out.insert(out.end(), b, b + d2 + 8);  // first parameter, second entry header, tag, length
  WriteU16(out.data() + p2 + 5, static_cast<uint16_t>(newSize2));
  WriteI32(out.data() + d2 + 4, static_cast<int32_t>(newBlockLength));
  // The checks above repeat the block function's own, so here it appends all count entries.
  UnpackQueuedCallBlock(block, blockLength, &out);
  // Whatever followed the block inside the second parameter, then the later parameters.
  out.insert(out.end(), block + blockLength, b + n);
  // The body is swapped in only at this point, so every early return leaves it unchanged.
  body.swap(out);
  return 1;
}

}  // namespace vexacom
