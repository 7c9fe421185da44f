/*
 * Implements small read-only objects, each of which copies one fields structure, or raw status
 * bytes, in its Set method and then answers getters from that copy. The values are handed out
 * through GiveValue, GiveBool or BSTR conversion. MakeMemberList builds a collection object and
 * fills it with one member object per 7-byte status record. InstallInfoObjectMakers registers a
 * maker for each fields type, but only where none is registered yet. This means a maker installed
 * earlier for the same type takes precedence.
 */
#include "objects/info_objects.h"

#include <cstring>

#include "objects/object_makers.h"
#include "platform/com/bstr.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;

// This adapter lets MakeMemberList fit the maker signature, which passes the session; the session
// argument is ignored.
HRESULT MakeMembers(CASession&, const WgMemberListFields& f, IDispatch** out) { return MakeMemberList(f, out); }

}  // namespace

// ---- AMWIInfo
void CAMWIInfo::Set(const MwiExFields& f) {
  enable_ = f.value;
  // The static_assert ensures the 19 int32 counts match the record byte for byte (19 × 4 = 76), so
  // the memcpy can neither overrun nor leave counts unset.
  static_assert(sizeof counts_ == sizeof f.record);
  std::memcpy(counts_, f.record, sizeof counts_);
}
HRESULT CAMWIInfo::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, enable_ != 0); }
// The index is fixed by each inline getter to a value from 0 to 18, so it always lies inside
// counts_.
HRESULT CAMWIInfo::Count(size_t i, LONG* pVal) const { return GiveValue(pVal, counts_[i]); }

// ---- ANeedAccEvent: a missing out pointer is an invalid argument here.
HRESULT CANeedAccEvent::get_AccNeeded(VARIANT_BOOL* pVal) { return GiveBool(pVal, needed_, E_INVALIDARG); }
HRESULT CANeedAccEvent::get_LinePad(LONG* pVal) { return GiveValue(pVal, pad_, E_INVALIDARG); }

// ---- ARemoteExtEvent
void CARemoteExtEvent::Set(const RemoteExtEventFields& f) {
  // The strings are copied into the object's own std::string members, so later reads do not depend
  // on the lifetime of the fields structure.
  type_ = f.type;
  extension_ = f.extension;
  state_ = f.state;
  activityId_ = f.activityId;
  activityName_ = f.activityName;
}
HRESULT CARemoteExtEvent::get_Type(A_RMEXT_EVENT_TYPE* pVal) { return GiveValue(pVal, type_); }
HRESULT CARemoteExtEvent::get_CurState(A_LINE_STATE* pVal) { return GiveValue(pVal, state_); }
HRESULT CARemoteExtEvent::get_ActivityID(LONG* pVal) { return GiveValue(pVal, activityId_); }
HRESULT CARemoteExtEvent::get_ExtNum(BSTR* pVal) {
  return Guarded("CARemoteExtEvent", "get_ExtNum", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = platform::com::BstrFromAnsi(extension_);
    return S_OK;
  });
}
HRESULT CARemoteExtEvent::get_ActivityName(BSTR* pVal) {
  return Guarded("CARemoteExtEvent", "get_ActivityName", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = platform::com::BstrFromAnsi(activityName_);
    return S_OK;
  });
}

// ---- FaxEvent
HRESULT CFaxEvent::get_CallHandle(LONG* pVal) { return GiveValue(pVal, f_.callHandle); }
HRESULT CFaxEvent::get_FaxTag(LONG* pVal) { return GiveValue(pVal, f_.faxTag); }
HRESULT CFaxEvent::get_EventCode(A_FAX_EVENT_TYPE* pVal) { return GiveValue(pVal, f_.eventCode); }
HRESULT CFaxEvent::get_EventValue(LONG* pVal) { return GiveValue(pVal, f_.eventValue); }

// ---- AAgentLogStateEvent
HRESULT CAAgentLogStateEvent::get_Agent(LONG* pVal) { return GiveValue(pVal, f_.agent); }
HRESULT CAAgentLogStateEvent::get_Workgroup(LONG* pVal) { return GiveValue(pVal, f_.workgroup); }
HRESULT CAAgentLogStateEvent::get_State(LONG* pVal) { return GiveValue(pVal, f_.state); }

// ---- WGMemberInfo
void CWGMemberInfo::Set(const uint8_t* status, int32_t workgroupPad) {
  // The status pointer must have 7 readable bytes. The workgroup pad is stored alongside because
  // the status record does not carry it.
  std::memcpy(status_.data(), status, kStatusSize);
  workgroupPad_ = workgroupPad;
}
HRESULT CWGMemberInfo::get_LinePad(LONG* pVal) {
  int32_t pad = 0;
  // The pad starts at byte 3, which is unaligned, so it is read with memcpy into an int32 in host
  // byte order instead of being read through a cast pointer.
  std::memcpy(&pad, status_.data() + 3, sizeof pad);
  return GiveValue(pVal, pad);
}
// The byte is read as int8, so a stored 0xFF reports as -1 and not as 255. get_SkillLevel reads
// byte 2 the same way.
HRESULT CWGMemberInfo::get_LineStatus(A_LINE_STATE* pVal) { return GiveValue(pVal, static_cast<int8_t>(status_[0])); }
HRESULT CWGMemberInfo::get_IsLogon(VARIANT_BOOL* pVal) { return GiveBool(pVal, status_[1] != 0); }
HRESULT CWGMemberInfo::get_SkillLevel(LONG* pVal) { return GiveValue(pVal, static_cast<int8_t>(status_[2])); }
HRESULT CWGMemberInfo::get_WorkgroupPad(LONG* pVal) { return GiveValue(pVal, workgroupPad_); }

// Members are appended in the order of fields.members, and an empty list yields an empty
// collection. Any failed creation or Append returns at once, and the ComPtrs then release the
// partly built list. The returned pointer is the IEnumWGMemberInfo interface, placed in the
// IDispatch slot.
HRESULT MakeMemberList(const WgMemberListFields& fields, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<CEnumWGMemberInfo>> list;
  HRESULT hr = platform::com::CreateObject(&list);
  if (FAILED(hr)) return hr;
  for (const auto& member : fields.members) {
    ComPtr<ComObject<CWGMemberInfo>> info;
    hr = platform::com::CreateObject(&info);
    if (FAILED(hr)) return hr;
    // Every member receives the same workgroup pad, the one that came with the list.
    info->Set(member.data(), fields.workgroupPad);
    hr = list->Append(info.Get());
    if (FAILED(hr)) return hr;
  }
  return list->QueryInterface(IID_IEnumWGMemberInfo, reinterpret_cast<void**>(out));
}

// Each line keys a maker by its fields type. A type that already has a maker keeps it.
void InstallInfoObjectMakers() {
  InstallMakerIfEmpty<MwiExFields>(&MakeFilledObject<CAMWIInfo, MwiExFields>);
  InstallMakerIfEmpty<AccountNeedFields>(&MakeFilledObject<CANeedAccEvent, AccountNeedFields>);
  InstallMakerIfEmpty<RemoteExtEventFields>(&MakeFilledObject<CARemoteExtEvent, RemoteExtEventFields>);
  InstallMakerIfEmpty<FaxFields>(&MakeFilledObject<CFaxEvent, FaxFields>);
  InstallMakerIfEmpty<AgentLogStateFields>(&MakeFilledObject<CAAgentLogStateEvent, AgentLogStateFields>);
  InstallMakerIfEmpty<WgMemberListFields>(&MakeMembers);
}

}  // namespace vexacom
