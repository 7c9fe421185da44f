// The small read-only objects through which the session hands single facts to its clients: the
// message-waiting summary, the account-code need of a line, a remote extension's change, fax
// progress, an agent's workgroup log-on state, and the members of a workgroup with their
// collection. The session fills them; they never talk to the server.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "VexaComLib.h"
#include "events/event_seams.h"
#include "objects/small_events.h"
#include "objects/variant_list.h"

namespace vexacom {

class CAMWIInfo : public SmallEvent<IAMWIInfo, false> {
 public:
  static constexpr size_t kCounts = 19;  // the 76-byte record
  CAMWIInfo() : SmallEvent("AMWIInfo") {}
  // The enable value and the 76-byte record.
  void Set(const MwiExFields& f);
  HRESULT get_Enable(VARIANT_BOOL* pVal) override;
  HRESULT get_Flag(LONG* pVal) override { return Count(0, pVal); }
  HRESULT get_UvmCount(LONG* pVal) override { return Count(1, pVal); }
  HRESULT get_NvmCount(LONG* pVal) override { return Count(2, pVal); }
  HRESULT get_SvmCount(LONG* pVal) override { return Count(3, pVal); }
  HRESULT get_PvmCount(LONG* pVal) override { return Count(4, pVal); }
  HRESULT get_RvmCount(LONG* pVal) override { return Count(5, pVal); }
  HRESULT get_DvmCount(LONG* pVal) override { return Count(6, pVal); }
  HRESULT get_HvmCount(LONG* pVal) override { return Count(7, pVal); }
  HRESULT get_EvmCount(LONG* pVal) override { return Count(8, pVal); }
  HRESULT get_MvmCount(LONG* pVal) override { return Count(9, pVal); }
  HRESULT get_UmmCount(LONG* pVal) override { return Count(10, pVal); }
  HRESULT get_NmmCount(LONG* pVal) override { return Count(11, pVal); }
  HRESULT get_RmmCount(LONG* pVal) override { return Count(12, pVal); }
  HRESULT get_SmmCount(LONG* pVal) override { return Count(13, pVal); }
  HRESULT get_AmmCount(LONG* pVal) override { return Count(14, pVal); }
  HRESULT get_AtxtCount(LONG* pVal) override { return Count(15, pVal); }
  HRESULT get_AvmCount(LONG* pVal) override { return Count(16, pVal); }
  HRESULT get_TotalCount(LONG* pVal) override { return Count(17, pVal); }
  HRESULT get_Size(LONG* pVal) override { return Count(18, pVal); }

 private:
  HRESULT Count(size_t i, LONG* pVal) const;
  int32_t enable_ = 0;
  int32_t counts_[kCounts] = {};
};

class CANeedAccEvent : public SmallEvent<IANeedAccEvent, false> {
 public:
  CANeedAccEvent() : SmallEvent("ANeedAccEvent") {}
  void Set(const AccountNeedFields& f) {
    pad_ = f.pad;
    needed_ = f.needed;
  }
  HRESULT get_AccNeeded(VARIANT_BOOL* pVal) override;
  HRESULT get_LinePad(LONG* pVal) override;

 private:
  int32_t pad_ = 0;
  bool needed_ = false;
};

class CARemoteExtEvent : public SmallEvent<IARemoteExtEvent, false> {
 public:
  CARemoteExtEvent() : SmallEvent("ARemoteExtEvent") {}
  void Set(const RemoteExtEventFields& f);
  HRESULT get_Type(A_RMEXT_EVENT_TYPE* pVal) override;
  HRESULT get_CurState(A_LINE_STATE* pVal) override;
  HRESULT get_ExtNum(BSTR* pVal) override;
  HRESULT get_ActivityID(LONG* pVal) override;
  HRESULT get_ActivityName(BSTR* pVal) override;

 private:
  int32_t type_ = 0, state_ = -1, activityId_ = 0;
  std::string extension_, activityName_;
};

class CFaxEvent : public SmallEvent<IFaxEvent, true> {
 public:
  CFaxEvent() : SmallEvent("FaxEvent") {}
  void Set(const FaxFields& f) { f_ = f; }
  HRESULT get_CallHandle(LONG* pVal) override;
  HRESULT get_FaxTag(LONG* pVal) override;
  HRESULT get_EventCode(A_FAX_EVENT_TYPE* pVal) override;
  HRESULT get_EventValue(LONG* pVal) override;

 private:
  FaxFields f_;
};

class CAAgentLogStateEvent : public SmallEvent<IAAgentLogStateEvent, true> {
 public:
  CAAgentLogStateEvent() : SmallEvent("AAgentLogStateEvent") {}
  void Set(const AgentLogStateFields& f) { f_ = f; }
  HRESULT get_Agent(LONG* pVal) override;
  HRESULT get_Workgroup(LONG* pVal) override;
  HRESULT get_State(LONG* pVal) override;

 private:
  AgentLogStateFields f_;
};

// A workgroup member: its 7-byte status {int8 line state, uint8 logged on, int8 skill level,
// int32 line pad} and the workgroup it came with.
class CWGMemberInfo : public SmallEvent<IWGMemberInfo, true> {
 public:
  static constexpr size_t kStatusSize = 7;
  CWGMemberInfo() : SmallEvent("WGMemberInfo") {}
  void Set(const uint8_t* status, int32_t workgroupPad);
  HRESULT get_LinePad(LONG* pVal) override;
  HRESULT get_LineStatus(A_LINE_STATE* pVal) override;
  HRESULT get_IsLogon(VARIANT_BOOL* pVal) override;
  HRESULT get_SkillLevel(LONG* pVal) override;
  HRESULT get_WorkgroupPad(LONG* pVal) override;

 private:
  std::array<uint8_t, kStatusSize> status_{};
  int32_t workgroupPad_ = 0;
};

using EnumWGMemberInfoRoot =
    platform::com::ObjectRoot<platform::com::DispatchImpl<IEnumWGMemberInfo>,
                              platform::com::SupportErrorInfo<IEnumWGMemberInfo>>;

class CEnumWGMemberInfo : public VariantList<EnumWGMemberInfoRoot> {
 public:
  CEnumWGMemberInfo() : VariantList("CEnumWGMemberInfo") {}
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

 private:
  Conventions conventions_{"EnumWGMemberInfo"};
};

// A member collection of workgroup members, each made from its 7 bytes with the workgroup pad,
// handed out through IEnumWGMemberInfo as a dispatch pointer.
HRESULT MakeMemberList(const WgMemberListFields& fields, IDispatch** out);

// Registers the makers of this family's objects where none is registered yet.
void InstallInfoObjectMakers();

}  // namespace vexacom
