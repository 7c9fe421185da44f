// The real-time-monitor event objects: each holds a copy of one statistics record (in a zeroed area
// of the record's full size) and reads its fields. The directory and cumulative events turn pads
// into numbers through their session, which they hold weakly.
//
// Counts read from a record (queue lengths, group counts) are bounded by the entries the area
// holds and by the entries the record actually brought.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VexaComLib.h"
#include "events/event_seams.h"
#include "objects/object_makers.h"
#include "objects/small_events.h"
#include "platform/com/bstr.h"
#include "session/session_anchor.h"

namespace vexacom {

// Record sizes and entry tables.
inline constexpr size_t kSysRtmSize = 54;
// The area size reaches the end of the last field read: BeforeAnswerDuration is an I32 at 104,
// ending at 108, inside these 112 bytes.
inline constexpr size_t kWgRtmSize = 112;
// The 36-byte head is the 34-byte workgroup head plus the U16 queue count at 34. Entry i starts at
// 36 + 115 * i, so entry 127 starts at 14641.
inline constexpr size_t kWgQueueHead = 36, kWgQueueEntry = 115, kWgQueueEntries = 128;
inline constexpr size_t kWgQueueSize = kWgQueueHead + kWgQueueEntry * kWgQueueEntries;  // 14756
// The 113-byte head ends with NotReadyDuration, an I32 at 109. Each 81-byte entry has the same
// size as a CAAgentInfo area, so one entry fills one info object.
inline constexpr size_t kAgentHead = 113, kAgentInfoSize = 81, kAgentInfos = 64;
inline constexpr size_t kAgentSize = kAgentHead + kAgentInfoSize * kAgentInfos;  // 5297
inline constexpr size_t kAgentOldHead = 65, kAgentOldEntry = 65;
// NumNewVM, a U16 at 37, is the last field read, and it ends exactly at 39.
inline constexpr size_t kWgDirSize = 39;
// OutTalkTime, an I32 at 85, is the last field read, and it ends exactly at 89.
inline constexpr size_t kWgCumSize = 89;
// The group count is the U8 at 15 inside the 20-byte head. Entry fields run to
// TodayFirstLoginTimeStamp, an I32 at 14 that ends at the 18-byte stride.
inline constexpr size_t kAgentDirHead = 20, kAgentDirEntry = 18, kAgentDirEntries = 64;
inline constexpr size_t kAgentDirSize = kAgentDirHead + kAgentDirEntry * kAgentDirEntries;  // 1172
// HoldDuration, an I32 at 36, ends exactly at the 40-byte size.
inline constexpr size_t kAgentCumSize = 40;
// The group count is the U8 at 10 inside the 15-byte head. LoginDuration, an I32 at 28, ends each
// 32-byte entry.
inline constexpr size_t kAgentWgCumHead = 15, kAgentWgCumEntry = 32, kAgentWgCumEntries = 64;
inline constexpr size_t kAgentWgCumSize = kAgentWgCumHead + kAgentWgCumEntry * kAgentWgCumEntries;  // 2063
// The queue count is the U16 at 18, which closes the 20-byte head. CallType, a U8 at 162, is the
// last byte of each 163-byte entry.
inline constexpr size_t kWgQueueDirHead = 20, kWgQueueDirEntry = 163, kWgQueueDirEntries = 128;
inline constexpr size_t kWgQueueDirSize = kWgQueueDirHead + kWgQueueDirEntry * kWgQueueDirEntries;  // 20884

// A zeroed record area and its little-endian readers.
class RtmArea {
 public:
  // The area is zeroed once at its full size, so any field beyond what a short record brought
  // reads as zero rather than failing. Nothing counts as filled until Fill or SetFilled runs.
  explicit RtmArea(size_t size) : bytes_(size, 0) {}
  // Copies at most the area's size; what the record brought counts as filled.
  void Fill(const uint8_t* record, size_t n);
  // Gives a raw pointer for writing the record in place. A caller that writes this way must follow
  // with SetFilled, or Count sees no entries.
  uint8_t* Data() { return bytes_.data(); }
  // Clamps to the area size: in a 54-byte area, SetFilled(60) records 54.
  void SetFilled(size_t n) { filled_ = n < bytes_.size() ? n : bytes_.size(); }
  // All readers return int32_t, so the getter macros can hand any of them to the same GiveValue.
  int32_t I32(size_t at) const;
  int32_t U16(size_t at) const;
  int32_t U8(size_t at) const;
  std::string Text(size_t at, size_t size) const;
  // The stored count, bounded by `cap` and by the whole entries of `stride` bytes from `base`
  // that were filled.
  int32_t Count(int32_t stored, size_t base, size_t stride, size_t cap) const;

 private:
  // Sized only by the constructor. Every offset the getters below use ends within the size
  // constant their class passes.
  std::vector<uint8_t> bytes_;
  // The bytes that came from the record. Count uses it to decide how many whole entries are real.
  size_t filled_ = 0;
};

// Number texts of pads, asked of the session held by the anchor.
class RtmPadNames {
 public:
  // The result of Number, naming which step of the lookup gave no number, so callers can tell a
  // gone session from a failed lookup.
  enum class Found { kYes, kNoSession, kNoMap, kNoLine };
  // The anchor may start null and be set later through SetAnchor.
  explicit RtmPadNames(std::shared_ptr<SessionAnchor> anchor = nullptr) : anchor_(std::move(anchor)) {}
  void SetAnchor(std::shared_ptr<SessionAnchor> anchor) { anchor_ = std::move(anchor); }
  // Writes the text into `number` and reports the outcome as a Found value.
  Found Number(int32_t pad, std::string* number) const;

 private:
  // The session is reached only through this shared anchor, not held by the object itself.
  std::shared_ptr<SessionAnchor> anchor_;
};

// ErrorInfo is passed straight to SmallEvent. The record events below use true and the pad events
// use false.
template <class I, bool ErrorInfo>
class RtmEvent : public SmallEvent<I, ErrorInfo> {
 public:
  RtmEvent(const char* name, size_t size) : SmallEvent<I, ErrorInfo>(name), r_(size) {}
  // Until Fill runs, every getter reads the zeroed area and every count is 0.
  void Fill(const uint8_t* record, size_t n) { r_.Fill(record, n); }

 protected:
  // Protected so the getter macros in the derived classes can read fields at their fixed offsets.
  RtmArea r_;
};

// Getters of one record field.
#define VX_RTM_LONG(Name, Kind, At) \
  HRESULT get_##Name(LONG* pVal) override { return GiveValue(pVal, r_.Kind(At)); }
// Works like VX_RTM_LONG, but hands the field out as the interface's enum type.
#define VX_RTM_ENUM(Name, Type, Kind, At) \
  HRESULT get_##Name(Type* pVal) override { return GiveValue(pVal, r_.Kind(At)); }
// Any non-zero field value gives true.
#define VX_RTM_BOOL(Name, Kind, At) \
  HRESULT get_##Name(VARIANT_BOOL* pVal) override { return GiveBool(pVal, r_.Kind(At) != 0); }
// Getters of a field of entry `index` (E_INVALIDARG outside the entries).
#define VX_RTM_ITEM(Name, Kind, Base, Stride, Off)                                       \
  HRESULT get_##Name(LONG index, LONG* pVal) override {                                  \
    if (index < 0 || index >= Items()) return E_INVALIDARG;                              \
    return GiveValue(pVal, r_.Kind((Base) + static_cast<size_t>(index) * (Stride) + (Off))); \
  }

// The first 34 bytes the workgroup statistics and queue records share.
#define VX_RTM_WORKGROUP_HEAD                             \
  HRESULT get_WGNum(BSTR* pVal) override;                 \
  VX_RTM_ENUM(GroupType, A_WG_HANDLING_TYPE, U8, 17)      \
  VX_RTM_BOOL(QueuingAllowed, I32, 18)                    \
  VX_RTM_LONG(QTimeThreshold, I32, 22)                    \
  VX_RTM_LONG(QLengthThreshold, I32, 26)                  \
  VX_RTM_LONG(CurTime, I32, 30)

// The system record has no head: its fields start at byte 0, all I32 except the U16 Period at 48,
// and NumDBFail at 50 ends at 54.
class CSysRTMEvent : public RtmEvent<ISysRTMEvent, true> {
 public:
  CSysRTMEvent() : RtmEvent("SysRTMEvent", kSysRtmSize) {}
  VX_RTM_LONG(CurTime, I32, 0)
  VX_RTM_LONG(FreeDiskByCluster, I32, 4)
  VX_RTM_LONG(TotalDiskByCluster, I32, 8)
  VX_RTM_LONG(FreePhysicalMemory, I32, 12)
  VX_RTM_LONG(TotalPhysicalMemory, I32, 16)
  VX_RTM_LONG(FreeVirtualMemory, I32, 20)
  VX_RTM_LONG(TotalVirtualMemory, I32, 24)
  VX_RTM_LONG(NumVM, I32, 28)
  VX_RTM_LONG(NumEmail, I32, 32)
  VX_RTM_LONG(NumOfExt, I32, 36)
  VX_RTM_LONG(TimeStampSysStart, I32, 40)
  VX_RTM_LONG(NumVexaLink, I32, 44)
  VX_RTM_LONG(Period, U16, 48)
  VX_RTM_LONG(NumDBFail, I32, 50)
};

class CWGRTMEvent : public RtmEvent<IWGRTMEvent, true> {
 public:
  CWGRTMEvent() : RtmEvent("WGRTMEvent", kWgRtmSize) {}
  // GroupType sits at 17, so the bytes before it belong to the text that get_WGNum turns into the
  // workgroup number.
  VX_RTM_WORKGROUP_HEAD
  VX_RTM_LONG(NumCallInQ, U16, 34)
  VX_RTM_LONG(TotalWaitTimeInQ, I32, 36)
  VX_RTM_LONG(MaxWaitTimeInQ, U16, 40)
  VX_RTM_LONG(NumOfExt, U16, 42)
  VX_RTM_LONG(NumAgentLogIn, U16, 44)
  VX_RTM_LONG(NumAgentReady, U16, 46)
  VX_RTM_LONG(NumAgentWrapUp, U16, 48)
  VX_RTM_LONG(NumAgentBusy, U16, 50)
  VX_RTM_LONG(NumCalling, U16, 52)
  VX_RTM_LONG(NumInCalling, U16, 54)
  VX_RTM_LONG(NumOutCalling, U16, 56)
  VX_RTM_LONG(NumLongCallInQ, U16, 58)
  VX_RTM_LONG(PeakQLength, U16, 60)
  VX_RTM_LONG(PeakWaitTimeInQ, U16, 62)
  VX_RTM_LONG(QLength, U16, 66)
  VX_RTM_LONG(NumCall, U16, 68)
  VX_RTM_LONG(NumInCall, U16, 70)
  VX_RTM_LONG(NumOutCall, U16, 72)
  VX_RTM_LONG(CallDuration, I32, 74)
  VX_RTM_LONG(InCallDuration, I32, 78)
  VX_RTM_LONG(DurationInQ, I32, 82)
  VX_RTM_LONG(NumCallAttempt, U16, 86)
  VX_RTM_LONG(NumCallEverInQ, U16, 88)
  VX_RTM_LONG(NumCallAbandoneDuringRing, U16, 90)
  VX_RTM_LONG(NumCallAbandoneInQ, U16, 92)
  VX_RTM_LONG(DurationInQOfCallAbandone, I32, 94)
  VX_RTM_LONG(NumCallAbandoneBeforeAnswer, U16, 98)
  VX_RTM_LONG(NumCallToVM, U16, 100)
  VX_RTM_LONG(FullQDuration, U16, 102)
  VX_RTM_LONG(BeforeAnswerDuration, I32, 104)
};

class CWGQueueRTMEvent : public RtmEvent<IWGQueueRTMEvent, true> {
 public:
  CWGQueueRTMEvent() : RtmEvent("WGQueueRTMEvent", kWgQueueSize) {}
  VX_RTM_WORKGROUP_HEAD
  HRESULT get_QueueLength(LONG* pVal) override { return GiveValue(pVal, Items()); }
  // Reads entry `index` of the queue, which starts at 36 + 115 * index in the area.
  HRESULT GetCallInfo(LONG index, LONG* hCallSession, LONG* lTimeStamp, BSTR* callerID, BSTR* callerName) override;

 private:
  // The stored U16 at 34 is capped at 128 and at the whole entries filled past 36. For example,
  // with 500 bytes filled, (500 - 36) / 115 gives 4, so a stored 9 yields 4.
  int32_t Items() const { return r_.Count(r_.U16(34), kWgQueueHead, kWgQueueEntry, kWgQueueEntries); }
};

// One workgroup's figures of an agent (a copy of an agent event's entry).
class CAAgentInfo : public RtmEvent<IAAgentInfo, true> {
 public:
  // The area is one 81-byte entry, so the offsets below count from the start of that entry, not
  // from the agent record.
  CAAgentInfo() : RtmEvent("AAgentInfo", kAgentInfoSize) {}
  HRESULT get_WGNum(BSTR* pVal) override;
  // Login is an I32 read as a flag: any non-zero value gives true.
  VX_RTM_BOOL(Login, I32, 17)
  VX_RTM_LONG(LoginTimeStamp, I32, 21)
  VX_RTM_LONG(LogoutTimeStamp, I32, 25)
  VX_RTM_LONG(ReasonCode, I32, 29)
  VX_RTM_LONG(NumInCall, I32, 33)
  VX_RTM_LONG(InCallDuration, I32, 37)
  VX_RTM_LONG(NumOutCall, I32, 41)
  VX_RTM_LONG(OutCallDuration, I32, 45)
  VX_RTM_LONG(NumVMTime, I32, 49)
  VX_RTM_LONG(VMDuration, I32, 53)
  VX_RTM_LONG(NumWrapUpTime, I32, 57)
  VX_RTM_LONG(WrapUpTime, I32, 61)
  VX_RTM_LONG(NumHoldTime, I32, 65)
  VX_RTM_LONG(HoldDuration, I32, 69)
  VX_RTM_LONG(LoginDuration, I32, 73)
  VX_RTM_LONG(LogoutDuration, I32, 77)
};

class CAgentRTMEvent : public RtmEvent<IAgentRTMEvent, true> {
 public:
  // The area always has the current layout size, whatever version the record came from.
  CAgentRTMEvent() : RtmEvent("AgentRTMEvent", kAgentSize) {}
  // Fills the area from a record of a server of this version code: false (nothing copied) for
  // the codes that have no agent statistics.
  bool FillByVersion(int32_t versionCode, const uint8_t* record, size_t n);
  HRESULT get_AgentNum(BSTR* pVal) override;
  // The head fields start at 17, after the bytes that get_AgentNum reads.
  VX_RTM_LONG(CurTime, I32, 17)
  VX_RTM_ENUM(Status, A_AGENT_STATE, U8, 21)
  VX_RTM_ENUM(Mask, A_AGENT_MASK, U8, 22)
  VX_RTM_LONG(NotReadyReason, U16, 23)
  VX_RTM_LONG(Period, U16, 25)
  VX_RTM_LONG(NumOutCall, I32, 27)
  VX_RTM_LONG(OutCallDuration, I32, 31)
  VX_RTM_LONG(NumInCall, I32, 35)
  VX_RTM_LONG(InCallDuration, I32, 39)
  VX_RTM_LONG(NumWrapUpTime, I32, 43)
  VX_RTM_LONG(WrapUpDuration, I32, 47)
  VX_RTM_LONG(NumVMTime, I32, 51)
  VX_RTM_LONG(VMDuration, I32, 55)
  HRESULT get_GroupNum(LONG* pVal) override { return GiveValue(pVal, Items()); }
  // The read offsets jump from 59 to 65 here. Bytes 59 and 60 are the U16 group count read by
  // Items.
  VX_RTM_LONG(NumHoldTime, I32, 65)
  VX_RTM_LONG(HoldDuration, I32, 69)
  VX_RTM_LONG(ExtNumOutCall, I32, 73)
  VX_RTM_LONG(ExtOutCallDuration, I32, 77)
  VX_RTM_LONG(ExtNumInCall, I32, 81)
  VX_RTM_LONG(ExtInCallDuration, I32, 85)
  VX_RTM_LONG(ExtNumVMTime, I32, 89)
  VX_RTM_LONG(ExtVMDuration, I32, 93)
  VX_RTM_LONG(ExtNumHoldTime, I32, 97)
  VX_RTM_LONG(ExtHoldDuration, I32, 101)
  VX_RTM_LONG(NumNotReady, I32, 105)
  VX_RTM_LONG(NotReadyDuration, I32, 109)
  HRESULT GetAgentInfo(LONG index, IAAgentInfo** ppAgentInfo) override;

 private:
  // The count is the U16 at 59, bounded by 64 entries and by the filled entries from 113. For
  // example, a 275-byte record holds (275 - 113) / 81 = 2 entries, so a stored 5 yields 2.
  int32_t Items() const { return r_.Count(r_.U16(59), kAgentHead, kAgentInfoSize, kAgentInfos); }
};

// The directory and cumulative events: records that begin with the pad of their workgroup or
// agent.
template <class I>
class RtmPadEvent : public RtmEvent<I, false> {
 public:
  RtmPadEvent(const char* name, size_t size) : RtmEvent<I, false>(name, size) {}
  // Until this is called, names use the anchor given at construction, which may be null.
  void SetAnchor(std::shared_ptr<SessionAnchor> anchor) { names_.SetAnchor(std::move(anchor)); }

 protected:
  // The workgroup number of the record's pad: asked once and kept; S_OK with a null text when
  // the session is gone.
  HRESULT KeptWorkgroupNumber(const char* implClass, BSTR* pVal);
  // The agent number of the record's pad, asked each time.
  HRESULT AgentNumber(const char* implClass, BSTR* pVal);
  // The number of the line of `pad`, asked each time.
  HRESULT PadNumber(const char* implClass, int32_t pad, BSTR* pVal);

  // Used by the number helpers below to ask the session for a pad's number.
  RtmPadNames names_;

 private:
  // Guards kept_ and keptNumber_, so concurrent get_WGNum calls agree on the one kept text.
  std::mutex keptLock_;
  // Stays false until the first lookup stores a number. After that, the kept text is handed out
  // without asking the session again.
  bool kept_ = false;
  platform::com::Bstr keptNumber_;
};

// The record starts with the 4-byte workgroup pad, so every field below starts at byte 4 or later.
class CWGDirRTMEvent : public RtmPadEvent<IWGDirRTMEvent> {
 public:
  CWGDirRTMEvent() : RtmPadEvent("WGDirRTMEvent", kWgDirSize) {}
  // Asks once and reuses the kept number, so a session that goes away later does not change the
  // answer.
  HRESULT get_WGNum(BSTR* pVal) override { return KeptWorkgroupNumber("CWGDirRTMEvent", pVal); }
  VX_RTM_ENUM(GroupType, A_WG_HANDLING_TYPE, U8, 4)
  VX_RTM_LONG(CurTime, I32, 5)
  VX_RTM_LONG(NumCallInQ, U16, 9)
  VX_RTM_LONG(NumCallInQExceedSLT, U16, 11)
  VX_RTM_LONG(MaxWaitTimeInQ, I32, 13)
  VX_RTM_LONG(NumOfExt, U16, 17)
  VX_RTM_LONG(NumAgentUnStaff, U16, 19)
  VX_RTM_LONG(NumAgentLogOut, U16, 21)
  VX_RTM_LONG(NumAgentError, U16, 23)
  VX_RTM_LONG(NumAgentBusy, U16, 25)
  VX_RTM_LONG(NumAgentNotReady, U16, 27)
  VX_RTM_LONG(NumAgentWrapUp, U16, 29)
  VX_RTM_LONG(NumAgentDNDFWD, U16, 31)
  VX_RTM_LONG(NumAgentReady, U16, 33)
  VX_RTM_LONG(NumAgentLogIn, U16, 35)
  VX_RTM_LONG(NumNewVM, U16, 37)
};

class CWGCumRTMEvent : public RtmPadEvent<IWGCumRTMEvent> {
 public:
  CWGCumRTMEvent() : RtmPadEvent("WGCumRTMEvent", kWgCumSize) {}
  HRESULT get_WGNum(BSTR* pVal) override { return KeptWorkgroupNumber("CWGCumRTMEvent", pVal); }
  VX_RTM_ENUM(GroupType, A_WG_HANDLING_TYPE, U8, 4)
  VX_RTM_LONG(CurTime, I32, 5)
  VX_RTM_LONG(Period, U16, 9)
  VX_RTM_LONG(NumInCallAttempt, I32, 11)
  VX_RTM_LONG(NumCallEverInQ, I32, 15)
  VX_RTM_LONG(NumCallInQExceedSLT, I32, 19)
  VX_RTM_LONG(NumQueueOverflow, I32, 23)
  VX_RTM_LONG(NumCallAbandoneInQ, I32, 27)
  VX_RTM_LONG(NumCallAbandoneDuringRing, I32, 31)
  VX_RTM_LONG(NumCallToVMMsg, I32, 35)
  VX_RTM_LONG(NumCallToVMNoMsg, I32, 39)
  VX_RTM_LONG(NumCallAbandoneToApp, I32, 43)
  VX_RTM_LONG(NumCallAbandoneToOthers, I32, 47)
  VX_RTM_LONG(NumInAnsWithinSLT, I32, 51)
  VX_RTM_LONG(SLT, U16, 55)
  VX_RTM_LONG(ServiceLevel, U16, 57)
  VX_RTM_LONG(PeakQLength, U16, 59)
  VX_RTM_LONG(PeakWaitTimeInQ, I32, 61)
  VX_RTM_LONG(WaitTimeForAnsCalls, I32, 65)
  VX_RTM_LONG(WaitTimeForAbnCalls, I32, 69)
  VX_RTM_LONG(NumInCall, I32, 73)
  VX_RTM_LONG(InTalkTime, I32, 77)
  VX_RTM_LONG(NumOutCall, I32, 81)
  VX_RTM_LONG(OutTalkTime, I32, 85)
};

class CAgentDirRTMEvent : public RtmPadEvent<IAgentDirRTMEvent> {
 public:
  CAgentDirRTMEvent() : RtmPadEvent("AgentDirRTMEvent", kAgentDirSize) {}
  // Unlike the workgroup events, the agent number is asked on every call, so the result follows
  // the session's current state.
  HRESULT get_AgentNum(BSTR* pVal) override { return AgentNumber("CAgentDirRTMEvent", pVal); }
  VX_RTM_LONG(CurTime, I32, 4)
  VX_RTM_ENUM(Status, A_AGENT_STATE, U8, 8)
  VX_RTM_ENUM(Mask, A_AGENT_MASK, U16, 9)
  VX_RTM_LONG(DurationInCurState, I32, 11)
  HRESULT get_GroupCount(LONG* pVal) override { return GiveValue(pVal, Items()); }
  HRESULT get_WGNum(LONG index, BSTR* pVal) override;
  HRESULT get_Login(LONG index, VARIANT_BOOL* pVal) override;
  // Entry i starts at 20 + 18 * i. For example, LoginTimeStamp of entry 2 is read at 20 + 36 + 5 =
  // 61.
  VX_RTM_ITEM(LoginTimeStamp, I32, kAgentDirHead, kAgentDirEntry, 5)
  VX_RTM_ITEM(LogoutTimeStamp, I32, kAgentDirHead, kAgentDirEntry, 9)
  VX_RTM_ITEM(ReasonCode, U8, kAgentDirHead, kAgentDirEntry, 13)
  VX_RTM_ITEM(TodayFirstLoginTimeStamp, I32, kAgentDirHead, kAgentDirEntry, 14)

 private:
  // The U8 at 15 is capped at 64 and at the whole 18-byte entries filled past 20.
  int32_t Items() const { return r_.Count(r_.U8(15), kAgentDirHead, kAgentDirEntry, kAgentDirEntries); }
};

class CAgentCumRTMEvent : public RtmPadEvent<IAgentCumRTMEvent> {
 public:
  CAgentCumRTMEvent() : RtmPadEvent("AgentCumRTMEvent", kAgentCumSize) {}
  HRESULT get_AgentNum(BSTR* pVal) override { return AgentNumber("CAgentCumRTMEvent", pVal); }
  VX_RTM_LONG(CurTime, I32, 4)
  VX_RTM_LONG(Period, U16, 8)
  VX_RTM_LONG(NotReadyDuration, I32, 10)
  VX_RTM_LONG(DNDFWDDuration, I32, 14)
  VX_RTM_LONG(ErrorDuration, I32, 18)
  VX_RTM_LONG(NumInCall, U16, 22)
  VX_RTM_LONG(InCallDuration, I32, 24)
  VX_RTM_LONG(NumOutCall, U16, 28)
  VX_RTM_LONG(OutCallDuration, I32, 30)
  VX_RTM_LONG(NumHoldTime, U16, 34)
  VX_RTM_LONG(HoldDuration, I32, 36)
};

class CAgentWGCumRTMEvent : public RtmPadEvent<IAgentWGCumRTMEvent> {
 public:
  CAgentWGCumRTMEvent() : RtmPadEvent("AgentWGCumRTMEvent", kAgentWgCumSize) {}
  HRESULT get_AgentNum(BSTR* pVal) override { return AgentNumber("CAgentWGCumRTMEvent", pVal); }
  // CurTime and Period fill bytes 4 to 9, and the U8 group count at 10 follows them.
  VX_RTM_LONG(CurTime, I32, 4)
  VX_RTM_LONG(Period, U16, 8)
  HRESULT get_nGroups(LONG* pVal) override { return GiveValue(pVal, Items()); }
  HRESULT get_WGNum(LONG index, BSTR* pVal) override;
  // For example, NumInCall of entry 1 is read at 15 + 32 + 4 = 51.
  VX_RTM_ITEM(NumInCall, U16, kAgentWgCumHead, kAgentWgCumEntry, 4)
  VX_RTM_ITEM(InCallDuration, I32, kAgentWgCumHead, kAgentWgCumEntry, 6)
  VX_RTM_ITEM(NumOutCall, U16, kAgentWgCumHead, kAgentWgCumEntry, 10)
  VX_RTM_ITEM(OutCallDuration, I32, kAgentWgCumHead, kAgentWgCumEntry, 12)
  VX_RTM_ITEM(NumWrapUpTime, U16, kAgentWgCumHead, kAgentWgCumEntry, 16)
  VX_RTM_ITEM(WrapUpDuration, I32, kAgentWgCumHead, kAgentWgCumEntry, 18)
  VX_RTM_ITEM(NumHoldTime, U16, kAgentWgCumHead, kAgentWgCumEntry, 22)
  VX_RTM_ITEM(HoldDuration, I32, kAgentWgCumHead, kAgentWgCumEntry, 24)
  VX_RTM_ITEM(LoginDuration, I32, kAgentWgCumHead, kAgentWgCumEntry, 28)

 private:
  // The U8 at 10 is capped at 64 and at the whole 32-byte entries filled past 15.
  int32_t Items() const { return r_.Count(r_.U8(10), kAgentWgCumHead, kAgentWgCumEntry, kAgentWgCumEntries); }
};

class CWGQueueRTMDirEvent : public RtmPadEvent<IWGQueueRTMDirEvent> {
 public:
  CWGQueueRTMDirEvent() : RtmPadEvent("WGQueueRTMDirEvent", kWgQueueDirSize) {}
  HRESULT get_WGNum(BSTR* pVal) override { return KeptWorkgroupNumber("CWGQueueRTMDirEvent", pVal); }
  // The head here is the pad followed by the workgroup queue fields. QueuingAllowed is a single
  // byte at 5, where the workgroup head reads an I32.
  VX_RTM_ENUM(GroupType, A_WG_HANDLING_TYPE, U8, 4)
  VX_RTM_BOOL(QueuingAllowed, U8, 5)
  VX_RTM_LONG(QTimeThreshold, I32, 6)
  VX_RTM_LONG(QLengthThreshold, I32, 10)
  VX_RTM_LONG(CurTime, I32, 14)
  HRESULT get_QueueLength(LONG* pVal) override { return GiveValue(pVal, Items()); }
  // Entry i starts at 20 + 163 * i, and its first 4 bytes hold the call session.
  VX_RTM_ITEM(CallSession, I32, kWgQueueDirHead, kWgQueueDirEntry, 0)
  HRESULT get_callerID(LONG index, BSTR* pVal) override { return EntryText(index, 4, 41, pVal); }
  // The three texts fill the entry in order: callerID covers bytes 4 to 44, callerName 45 to 110,
  // and DNIS 111 to 151, just before CallTimeStamp at 152.
  HRESULT get_callerName(LONG index, BSTR* pVal) override { return EntryText(index, 45, 66, pVal); }
  HRESULT get_DNIS(LONG index, BSTR* pVal) override { return EntryText(index, 111, 41, pVal); }
  VX_RTM_ITEM(CallTimeStamp, I32, kWgQueueDirHead, kWgQueueDirEntry, 152)
  VX_RTM_ITEM(CallPriorityTimeStamp, I32, kWgQueueDirHead, kWgQueueDirEntry, 156)
  VX_RTM_ITEM(CallPriority, U8, kWgQueueDirHead, kWgQueueDirEntry, 160)
  VX_RTM_ITEM(QueueSKLR, U8, kWgQueueDirHead, kWgQueueDirEntry, 161)
  VX_RTM_ITEM(CallType, U8, kWgQueueDirHead, kWgQueueDirEntry, 162)

 private:
  // The U16 at 18 is capped at 128 and at the whole 163-byte entries filled past 20. For example,
  // 1000 filled bytes give (1000 - 20) / 163 = 6 entries.
  int32_t Items() const { return r_.Count(r_.U16(18), kWgQueueDirHead, kWgQueueDirEntry, kWgQueueDirEntries); }
  // Reads `size` bytes at `offset` within entry `index` as text.
  HRESULT EntryText(LONG index, size_t offset, size_t size, BSTR* pVal);
};

#undef VX_RTM_LONG
#undef VX_RTM_ENUM
#undef VX_RTM_BOOL
#undef VX_RTM_ITEM
#undef VX_RTM_WORKGROUP_HEAD

// The event object of a real-time-monitor record of this event type (A_EVENT_TYPE), as an
// IDispatch. S_FALSE and no object when the record fills none (agent statistics of servers
// without them); E_INVALIDARG for a type that is no real-time-monitor event.
HRESULT MakeRtmEvent(int32_t eventType, const uint8_t* record, size_t n, int32_t versionCode,
                     std::shared_ptr<SessionAnchor> anchor, IDispatch** out);

// The session's maker for real-time-monitor records: the above with the session's server version
// code and anchor.
HRESULT MakeRtmEventObject(CASession& session, const RtmRecordFields& fields, IDispatch** out);
// Registers that maker unless one is registered already.
void InstallRtmEventMakers();

}  // namespace vexacom
