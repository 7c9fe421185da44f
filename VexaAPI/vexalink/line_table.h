// The client's picture of the PBX's lines: the line table indexed by pad, the line record with the
// calls on the line, the call record, and the server version record.
//
// Every read and write of a record, and every change of the table, holds the table's lock
// (LineTableLock); a line's call map has its own lock as well. Pointers handed out by the table
// and by a record stay valid only while the table's lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexacom {

// A_LINE_TYPE
enum : int32_t {
  A_LINE_UNDEFINED = 0,
  A_LINE_PHYSICALEXT = 1,
  A_LINE_TRUNK = 2,
  A_LINE_WORKGROUP = 3,
  A_LINE_VIRTUALEXT = 4,
  A_LINE_WIRELESS = 5,
  A_LINE_APP = 6,
  A_LINE_RMTEXT = 7,
  A_LINE_BRIDGE = 11,
};

// Server generations (the version record's generation value).
enum : int32_t {
  kGeneration2000 = 0x2000,
  kGeneration2020 = 0x2020,
  kGeneration2500 = 0x2500,
  kGeneration2510 = 0x2510,
  kGeneration2520 = 0x2520,
  kGeneration2600 = 0x2600,
};

// Copies at most `from` bytes of a text that may lack its terminator into a field of `to` bytes,
// cut to the field less one byte and always terminated.
void CopyBoundedText(char* to, size_t toSize, const void* from, size_t fromSize);
template <size_t N>
void CopyBoundedText(char (&to)[N], std::string_view text) {
  CopyBoundedText(to, N, text.data(), text.size());
}

struct CallRecord {
  int32_t SessionID = 0;
  int32_t OtherPad = 0;   // the other party's pad: the call's key within its line
  int32_t Direction = 0;  // bit 0 inbound, bit 1 outbound, bit 2 (value 4) through a workgroup
  int32_t State = 0;      // A_CALL_STATE; -1 marks a cleared current call
  int32_t CurTime = 0;
  int32_t StartTime = 0;
  int32_t HoldTime = 0;
  int32_t AddressWord = 0;  // inbound: the other party's IPv4 address; outbound: trunk access code
  char OtherName[65] = {};
  char ANINum[41] = {};
  char DNISNum[41] = {};
  int32_t MyPad = 0;
  char MyNum[41] = {};
  char MyName[65] = {};
  char ANIName[65] = {};
  char DNISName[65] = {};
  char WorkgroupNum[11] = {};
  char OutboundWgp[11] = {};
  char OtherNum[41] = {};
  // Kept by event processing.
  int32_t ParkType = 0;
  char Extension[41] = {};
  int32_t Flags = 0;
  int32_t RecordingState = 0;  // A_EXT_CALL_RECORDING_STATE: 0 stop, 1 start, 2 suspend
  int16_t IsMute = 0;
  int32_t Workgroup = 0;
};

class CLineRecord {
 public:
  // The calls of a line by other pad, with their own lock.
  struct CallMap {
    std::recursive_mutex lock;
    std::map<int32_t, CallRecord> calls;
  };
  // Integers kept for event processing, with their own lock.
  struct AuxList {
    std::mutex lock;
    std::list<int32_t> values;
  };

  CLineRecord() = default;
  CLineRecord(const CLineRecord& other);  // deep: own call map, list and current call
  CLineRecord& operator=(const CLineRecord& other);
  ~CLineRecord() = default;

  // The call with this key: the call map's entry, else the current call when it is valid and has
  // this other pad; null otherwise.
  CallRecord* FindCall(int32_t otherPad);
  // Inserts a copy of `record` under `key` (an existing entry is returned unchanged). The map is
  // made for lines of type 1, 2 and 4; null when there is no map or the key is 0.
  CallRecord* AddCall(int32_t key, const CallRecord& record);
  // Takes the call off the line: the map's entry (clearing the active call id when it is this
  // call), else a valid current call with this other pad is reset. False when neither was there.
  bool RemoveCall(int32_t otherPad);
  // Resets the current call, when there is one, to other pad 0 and state -1.
  void ClearCurrentCall();
  // The valid current call in this state, else the first call of the map in it; null otherwise.
  CallRecord* FindCallByState(int32_t state);
  // The valid current call, else the map's call keyed by the active call id; null otherwise.
  CallRecord* GetActiveCall();
  // The valid current call; an invalid one becomes {pad, state 4} when pad is not 0; with none, a
  // new {pad, state 4} is made when pad is not 0 and the line is off hook (4). Null otherwise.
  CallRecord* GetOrCreateCurrentCall(int32_t pad);
  // "First Last", or the one name that is set; empty when neither is.
  std::string GetFullName() const;
  // Resets the current call, empties the call map and the auxiliary list, active call id 0.
  void ResetCalls();
  size_t CallCount();

  int32_t pad = 0;
  int32_t Type = A_LINE_UNDEFINED;
  char Number[12] = {};
  char FirstName[33] = {};
  char LastName[33] = {};
  char IPAddr[33] = {};
  char PhysicalPort[9] = {};
  uint8_t TrunkDirection = 0;
  uint8_t TrunkAccessCode = 0;
  uint8_t TrunkType = 0;
  int32_t WorkgroupFlag = 0;  // 1 for a real workgroup
  int32_t WGQPriority = 0;
  int32_t WGMMCType = 0;
  int32_t EnableAGAccessWGVM = 0;
  std::unique_ptr<CallMap> callMap;
  std::unique_ptr<AuxList> auxList;
  std::unique_ptr<CallRecord> currentCall;
  int32_t State = -1;  // A_LINE_STATE, -1 unknown
  int32_t ActiveCallId = 0;
  uint8_t EnableCentrexTrans = 0;
  char CentrexTransNumber[9] = {};
  int16_t EnableDigitEvent = -1;
  int32_t Valid = 0;
  int32_t Activity = 0;
  uint8_t RecordingState = 0;
  int32_t EventWord1 = 0;
  int32_t LineInfoWord = 255;
  char DepartmentName[32] = {};
  int32_t IsMailBoxFull = 0;
  int32_t ConferenceHolder = 0;
  int32_t SubType = 0;  // A_LINE_SUBTYPE bits
  uint8_t AllowDND = 0;
  int32_t RecordCtrlPad = 0;
  uint8_t RecordCtrlFlags = 0;
  int32_t EventWord2 = 0;
  int32_t RtmFlag = 0;  // the line is subscribed for real-time monitoring

 private:
  void CopyFrom(const CLineRecord& other);
};

class CLineTable {
 public:
  static constexpr int32_t kStep = 1000;
  // Pads at or above this are refused: the array is sized by the highest pad, and pads come from
  // the server.
  static constexpr int32_t kMaxPad = 1 << 20;

  CLineTable() = default;
  ~CLineTable() = default;
  CLineTable(const CLineTable&) = delete;
  CLineTable& operator=(const CLineTable&) = delete;

  // An empty table with room for 1000 pads.
  void Init();
  // Deletes every record and releases the array.
  void Free();
  // Stores a copy of `record` at `pad` (replacing a record there), growing as needed. False for a
  // pad below 1 or at kMaxPad or above.
  bool Set(int32_t pad, const CLineRecord& record);
  void Remove(int32_t pad);
  // The record of a pad from 1 to the used count less one; null otherwise.
  CLineRecord* GetByPad(int32_t pad);
  // The first record at or after *index; *index becomes the index after it. Null at the end.
  CLineRecord* Next(int32_t* index);
  int32_t Count();
  int32_t Capacity();
  int32_t UsedCount();

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

 private:
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<CLineRecord>> slots_;
  int32_t used_ = 0;
  int32_t capacity_ = 0;
};

// Holds a line table's lock for a scope.
class LineTableLock {
 public:
  explicit LineTableLock(CLineTable& table) : table_(table) { table_.Lock(); }
  ~LineTableLock() { table_.Unlock(); }
  LineTableLock(const LineTableLock&) = delete;
  LineTableLock& operator=(const LineTableLock&) = delete;

 private:
  CLineTable& table_;
};

struct CServerVersion {
  int32_t generation = 0;  // 0 unknown or unsupported, 0x2000 ... 0x2600, or the raw word
  int32_t build = 0;       // the third value of the version answer, when it has one
  int32_t release = 0;     // the server's release number (the version answer's second value)

  // The generation of a raw version word.
  static int32_t GenerationOf(int32_t raw);
  void Decode(int32_t raw) { generation = GenerationOf(raw); }
};

}  // namespace vexacom
