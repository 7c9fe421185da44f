/*
 * Keeps line records in a vector of owning pointers indexed by pad, growing in steps of 1000 with
 * 10 spare slots. Each record holds its calls in a map keyed by the other party's pad, plus an
 * optional single current call. A cleared current call is marked with other pad 0 and state -1
 * rather than freed, so it can be reused. Call lookups try the map first and then the current
 * call. Copying a record is deep, and the file also maps raw server version words to generations.
 */
#include "line_table.h"

#include <algorithm>
#include <cstring>

namespace vexacom {

// The tail of the field is zero-filled, so a null source gives an all-zero field. For example, a
// 12-byte field fed 14 unterminated bytes keeps the first 11 and a terminator, and a shorter text
// stops at its own terminator.
void CopyBoundedText(char* to, size_t toSize, const void* from, size_t fromSize) {
  if (to == nullptr || toSize == 0) return;
  size_t n = 0;
  if (from != nullptr) {
    const char* src = static_cast<const char*>(from);
    const size_t limit = std::min(fromSize, toSize - 1);
    while (n < limit && src[n] != '\0') ++n;
    std::memcpy(to, src, n);
  }
  std::memset(to + n, 0, toSize - n);
}

// ---------------------------------------------------------------------------------------------
// CLineRecord

CLineRecord::CLineRecord(const CLineRecord& other) { CopyFrom(other); }

// The self-check matters because CopyFrom drops this record's call map before reading the source's
// map, so a self-copy would lose every call.
CLineRecord& CLineRecord::operator=(const CLineRecord& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

// The target gets fresh locks and its own copies of the calls, the list and the current call. The
// source's call map and list are locked only while their contents are copied.
void CLineRecord::CopyFrom(const CLineRecord& o) {
  pad = o.pad;
  Type = o.Type;
  std::memcpy(Number, o.Number, sizeof Number);
  std::memcpy(FirstName, o.FirstName, sizeof FirstName);
  std::memcpy(LastName, o.LastName, sizeof LastName);
  std::memcpy(IPAddr, o.IPAddr, sizeof IPAddr);
  std::memcpy(PhysicalPort, o.PhysicalPort, sizeof PhysicalPort);
  TrunkDirection = o.TrunkDirection;
  TrunkAccessCode = o.TrunkAccessCode;
  TrunkType = o.TrunkType;
  WorkgroupFlag = o.WorkgroupFlag;
  WGQPriority = o.WGQPriority;
  WGMMCType = o.WGMMCType;
  EnableAGAccessWGVM = o.EnableAGAccessWGVM;
  // Resetting first means a target whose source has no map or list ends up with none, rather than
  // keeping its old calls.
  callMap.reset();
  if (o.callMap) {
    callMap = std::make_unique<CallMap>();
    std::lock_guard<std::recursive_mutex> g(o.callMap->lock);
    callMap->calls = o.callMap->calls;
  }
  auxList.reset();
  if (o.auxList) {
    auxList = std::make_unique<AuxList>();
    std::lock_guard<std::mutex> g(o.auxList->lock);
    auxList->values = o.auxList->values;
  }
  currentCall = o.currentCall ? std::make_unique<CallRecord>(*o.currentCall) : nullptr;
  State = o.State;
  ActiveCallId = o.ActiveCallId;
  EnableCentrexTrans = o.EnableCentrexTrans;
  std::memcpy(CentrexTransNumber, o.CentrexTransNumber, sizeof CentrexTransNumber);
  EnableDigitEvent = o.EnableDigitEvent;
  Valid = o.Valid;
  Activity = o.Activity;
  RecordingState = o.RecordingState;
  EventWord1 = o.EventWord1;
  LineInfoWord = o.LineInfoWord;
  std::memcpy(DepartmentName, o.DepartmentName, sizeof DepartmentName);
  IsMailBoxFull = o.IsMailBoxFull;
  ConferenceHolder = o.ConferenceHolder;
  SubType = o.SubType;
  AllowDND = o.AllowDND;
  RecordCtrlPad = o.RecordCtrlPad;
  RecordCtrlFlags = o.RecordCtrlFlags;
  EventWord2 = o.EventWord2;
  RtmFlag = o.RtmFlag;
}

CallRecord* CLineRecord::FindCall(int32_t otherPad) {
  if (callMap) {
    std::lock_guard<std::recursive_mutex> g(callMap->lock);
    auto it = callMap->calls.find(otherPad);
    if (it != callMap->calls.end()) return &it->second;
  }
  // A current call with other pad 0 or state -1 is a cleared one and never matches.
  if (currentCall && currentCall->OtherPad != 0 && currentCall->OtherPad == otherPad && currentCall->State != -1)
    return currentCall.get();
  return nullptr;
}

// Only physical extensions, trunks and virtual extensions get a map made here; other types have
// one only if it was copied in. try_emplace leaves an existing entry untouched, so a duplicate key
// returns the old call and ignores `record`.
CallRecord* CLineRecord::AddCall(int32_t key, const CallRecord& record) {
  if (!callMap && (Type == A_LINE_PHYSICALEXT || Type == A_LINE_TRUNK || Type == A_LINE_VIRTUALEXT))
    callMap = std::make_unique<CallMap>();
  if (!callMap || key == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> g(callMap->lock);
  return &callMap->calls.try_emplace(key, record).first->second;
}

// The map is searched before the current call, so a key present in both removes only the map
// entry.
bool CLineRecord::RemoveCall(int32_t otherPad) {
  if (callMap) {
    std::lock_guard<std::recursive_mutex> g(callMap->lock);
    auto it = callMap->calls.find(otherPad);
    if (it != callMap->calls.end()) {
      if (ActiveCallId == otherPad) ActiveCallId = 0;
      callMap->calls.erase(it);
      return true;
    }
  }
  if (currentCall && currentCall->OtherPad != 0 && currentCall->State != -1 && currentCall->OtherPad == otherPad) {
    ClearCurrentCall();
    return true;
  }
  return false;
}

// The allocation is kept so GetOrCreateCurrentCall can reuse it.
void CLineRecord::ClearCurrentCall() {
  if (!currentCall) return;
  currentCall->OtherPad = 0;
  currentCall->State = -1;
}

namespace {
bool ValidCall(const std::unique_ptr<CallRecord>& call) {
  return call && call->OtherPad != 0 && call->State != -1;
}
}  // namespace

CallRecord* CLineRecord::FindCallByState(int32_t state) {
  if (ValidCall(currentCall) && currentCall->State == state) return currentCall.get();
  if (!callMap) return nullptr;
  std::lock_guard<std::recursive_mutex> g(callMap->lock);
  // The map iterates in key order, so when several calls share the state, the one with the lowest
  // other pad is returned.
  for (auto& [key, call] : callMap->calls)
    if (call.State == state) return &call;
  return nullptr;
}

CallRecord* CLineRecord::GetActiveCall() {
  if (ValidCall(currentCall)) return currentCall.get();
  // With an active call id of 0 there is no active map call, even if the map holds calls.
  if (!callMap || ActiveCallId == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> g(callMap->lock);
  auto it = callMap->calls.find(ActiveCallId);
  return it == callMap->calls.end() ? nullptr : &it->second;
}

// For example: with no current call and line state 4, pad 17 gives a new {17, state 4}. With line
// state 2 the result is null. A cleared record is refilled whatever the line state is.
CallRecord* CLineRecord::GetOrCreateCurrentCall(int32_t pad) {
  if (ValidCall(currentCall)) return currentCall.get();
  if (pad == 0) return nullptr;
  if (!currentCall) {
    if (State != 4) return nullptr;
    currentCall = std::make_unique<CallRecord>();
  }
  currentCall->OtherPad = pad;
  currentCall->State = 4;
  return currentCall.get();
}

std::string CLineRecord::GetFullName() const {
  // strnlen bounds the read in case a name field is full and lacks its terminator.
  const std::string first(FirstName, strnlen(FirstName, sizeof FirstName));
  const std::string last(LastName, strnlen(LastName, sizeof LastName));
  if (first.empty()) return last;
  if (last.empty()) return first;
  return first + " " + last;
}

void CLineRecord::ResetCalls() {
  ClearCurrentCall();
  if (callMap) {
    std::lock_guard<std::recursive_mutex> g(callMap->lock);
    callMap->calls.clear();
  }
  ActiveCallId = 0;
  if (auxList) {
    std::lock_guard<std::mutex> g(auxList->lock);
    auxList->values.clear();
  }
}

// Counts only the map's calls; the current call is not included.
size_t CLineRecord::CallCount() {
  if (!callMap) return 0;
  std::lock_guard<std::recursive_mutex> g(callMap->lock);
  return callMap->calls.size();
}

// ---------------------------------------------------------------------------------------------
// CLineTable

void CLineTable::Init() {
  // The table starts with 1000 usable pads plus 10 spare slots, and no pad in use.
  std::lock_guard<std::recursive_mutex> g(lock_);
  slots_.clear();
  slots_.resize(kStep + 10);
  capacity_ = kStep;
  used_ = 0;
}

void CLineTable::Free() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  slots_.clear();
  slots_.shrink_to_fit();
  capacity_ = 0;
  used_ = 0;
}

bool CLineTable::Set(int32_t pad, const CLineRecord& record) {
  // The copy is made before the lock is taken. A record already at the pad is deleted, so any
  // pointer previously obtained for it no longer points to a live record.
  if (pad < 1 || pad >= kMaxPad) return false;
  auto copy = std::make_unique<CLineRecord>(record);
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (pad >= capacity_) {
    // For example, pad 2345 raises the capacity to (2 + 1) * 1000 = 3000 and the array to 3010
    // slots.
    capacity_ = (pad / kStep + 1) * kStep;
    slots_.resize(static_cast<size_t>(capacity_) + 10);
  }
  slots_[static_cast<size_t>(pad)] = std::move(copy);
  // used_ is one past the highest pad ever stored and never shrinks, not even in Remove.
  if (used_ < pad + 1) used_ = pad + 1;
  return true;
}

void CLineTable::Remove(int32_t pad) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Pad 0 passes this check, but Set never stores anything there.
  if (pad < 0 || pad >= used_) return;
  slots_[static_cast<size_t>(pad)].reset();
}

CLineRecord* CLineTable::GetByPad(int32_t pad) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (pad < 1 || pad >= used_) return nullptr;
  return slots_[static_cast<size_t>(pad)].get();
}

CLineRecord* CLineTable::Next(int32_t* index) {
  if (index == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> g(lock_);
  // A negative index starts at 0. Empty slots are skipped, so for example a loop starting at index
  // 0 visits every stored record in pad order.
  for (int32_t i = std::max(*index, 0); i < used_; ++i) {
    if (slots_[static_cast<size_t>(i)]) {
      *index = i + 1;
      return slots_[static_cast<size_t>(i)].get();
    }
  }
  *index = used_;
  return nullptr;
}

int32_t CLineTable::Count() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  int32_t n = 0;
  // Counts filled slots only, so it can be less than used_ after removals or with gaps between
  // pads.
  for (int32_t i = 0; i < used_; ++i) n += slots_[static_cast<size_t>(i)] ? 1 : 0;
  return n;
}

int32_t CLineTable::Capacity() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return capacity_;
}

int32_t CLineTable::UsedCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return used_;
}

// ---------------------------------------------------------------------------------------------
// CServerVersion

int32_t CServerVersion::GenerationOf(int32_t raw) {
  const uint32_t word = static_cast<uint32_t>(raw);
  // Words below 0xF0 map only 0 and 0x29 to generations; every other small word gives 0.
  if (word < 0xF0) {
    if (word == 0) return kGeneration2000;
    if (word == 0x29) return kGeneration2020;
    return 0;
  }
  // A word whose bits 12–15 are not 2 is returned as it is, which FormOf then treats as the long
  // layout.
  if (((word >> 12) & 0xF) != 2) return raw;
  const uint32_t minor = (word >> 8) & 0xF;
  // For example, 0x2510 has bits 12–15 = 2, minor 5 and bits 4–7 = 1, giving kGeneration2510.
  // 0x2530 gives 0, and 0x2700 is returned raw.
  if (minor == 5) {
    switch ((word >> 4) & 0xF) {
      case 0:
        return kGeneration2500;
      case 1:
        return kGeneration2510;
      case 2:
        return kGeneration2520;
      default:
        return 0;
    }
  }
  if (minor == 6) return kGeneration2600;
  return raw;
}

}  // namespace vexacom
