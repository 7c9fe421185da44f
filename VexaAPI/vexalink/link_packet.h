// The link packet: building, writing out, loading and reading one packet, the typed parameter
// list of one record, and the record as the link's queues keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "link_protocol.h"
#include "link_status.h"

namespace vexacom {

#pragma pack(push, 1)
struct LinkPacketHeader {
  int32_t nHeaderLength;  // always 20
  int32_t nRecordCount;   // 1 to 20
  int32_t nInstance;      // link instance number of the sender
  int32_t nTotalLength;   // magic and checksum included: 24 to 65500
};
static_assert(sizeof(LinkPacketHeader) == 16);

struct LinkRecordHeader {
  int32_t nLength;  // header and body
  int32_t nType;    // 1 command, 2 response, 3 event
  int32_t nSequenceId;
  int32_t nLocation;
  int32_t nCode;
  int32_t nReserved;
};
static_assert(sizeof(LinkRecordHeader) == 24);

// A queued call as the server sends it inside a workgroup queue directory record.
struct CompactQueuedCall {
  int32_t nCallSession;
  int32_t nCallTime;
  int32_t nPriorityTime;
  uint8_t nPriority;
  uint8_t nSkillLevel;
  uint8_t nCallType;
  uint16_t nTextOffset;
  uint8_t nCallerIdLength;
  uint8_t nCallerNameLength;
  uint8_t nDnisLength;
};
static_assert(sizeof(CompactQueuedCall) == 20);

// The same call as the library hands it on.
struct QueuedCallEntry {
  int32_t nCallSession;
  char szCallerId[41];
  char szCallerName[66];
  char szDnis[41];
  int32_t nCallTime;
  int32_t nPriorityTime;
  uint8_t nPriority;
  uint8_t nSkillLevel;
  uint8_t nCallType;
};
static_assert(sizeof(QueuedCallEntry) == 163);
#pragma pack(pop)

inline constexpr int32_t kQueueDirectoryHeadSize = 20;
inline constexpr int32_t kQueueDirectoryCountOffset = 18;
inline constexpr int32_t kMaxUnpackedQueuedCalls = 128;
inline constexpr int32_t kRtmKindQueuedCalls = 64;
inline constexpr int32_t kBlockTagEvent = 5;

// One received record as the link queues it.
struct LinkPayload {
  int32_t nSequenceId = 0;
  int32_t nLocation = 0;
  int32_t nCode = 0;
  int32_t nResult = 0;
  int32_t nType = 0;
  std::vector<uint8_t> data;  // the record's parameter bytes; empty when there are none
  int32_t DataLength() const { return static_cast<int32_t>(data.size()); }
};

class CLinkParamList {
 public:
  static constexpr int32_t kCapacity = linkwire::kMaxParamListSize;

  CLinkParamList();
  CLinkParamList(const CLinkParamList& other);
  CLinkParamList& operator=(const CLinkParamList& other);

  void Clear();
  int Add(int32_t id, int32_t type, int32_t size, const void* data);
  int AddInt(int32_t id, int32_t value);
  int AddByte(int32_t id, uint8_t value);
  int AddChar(int32_t id, char value);
  int AddString(int32_t id, const char* text);
  int AddBlock(int32_t id, int32_t size, const void* data);
  int Parse(int32_t length, const void* bytes);
  int Next(int32_t* id, int32_t* type, int32_t* size, const uint8_t** data);
  int Dump(int32_t capacity, void* out) const;
  // One level-2 trace line per entry with data. Bit i of secretMask hides the data of entry i.
  void Trace(const char* title, uint32_t secretMask = 0) const;
  void Rewind() { cursor_ = 0; }

  int32_t Length() const { return used_; }
  int32_t Count() const { return count_; }
  const uint8_t* Data() const { return buffer_.get(); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t used_ = 0;
  int32_t count_ = 0;
  int32_t cursor_ = 0;
};

// Entries that hold passwords in the parameters of a command (bit i = entry i); 0 for none.
uint32_t SecretParamMask(int32_t code);

class CALinkParser {
 public:
  static constexpr int32_t kBufferSize = linkwire::kMaxTotalLength;
  enum State : int32_t { kEmpty = 0, kBuilt = 3, kLoaded = 4 };

  CALinkParser();
  void SetInstance(int32_t instance) { instance_ = instance; }
  int AddPayload(int32_t sequenceId, int32_t location, int32_t type, int32_t code,
                 const CLinkParamList* params);
  int DumpPacket(int32_t capacity, void* out);
  int LoadPacket(int32_t length, const void* bytes);
  int GetPayload(LinkPayload* payload);
  static int ValidateHeader(int32_t length, const void* header);
  void Reset();

  State GetState() const { return state_; }
  int32_t UsedLength() const { return used_; }
  int32_t RecordCount() const { return count_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  State state_ = kEmpty;
  int32_t used_ = 0;
  int32_t count_ = 0;
  int32_t instance_ = 0;
  int32_t cursor_ = 0;
};

// Unpacks the compact queued-call entries of an RTM-data body of kind 64 (first parameter int32 64,
// second parameter a block tagged 5). Returns 1 when `body` was rewritten, 0 when it is not such a
// body or the block is malformed (left as it is), or a negative status when the unpacked body
// would not fit a record.
int UnpackQueuedCalls(std::vector<uint8_t>& body);
// Appends to `out` the unpacked form of one compact queued-call block (20-byte head whose count
// word at 18 becomes the number made, then at most 128 entries of 163 bytes). Returns that number,
// or -1 when the block is shorter than its head or its entries (nothing appended).
int32_t UnpackQueuedCallBlock(const uint8_t* block, int32_t blockLength, std::vector<uint8_t>* out);

}  // namespace vexacom
