/*
 * Implements the read-only COM objects for message-waiting info, account-needed, remote-extension,
 * fax, agent log-state and workgroup-member events, plus the makers that build them from event
 * field structs. Each object is filled once by Set, and each getter copies a stored value out
 * through Give or GiveBool. InstallInfoObjectMakers registers a maker with EventObjectMaker for
 * each field type only when none is installed yet, so a maker installed earlier stays in place.
 */
#include "info_objects.h"

#include <cstring>

#include "platform/com/bstr.h"
#include "session.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;

// Casts the stored value to the out type; a null out pointer gives missing, which is E_POINTER
// unless the caller passes another code.
template <class T>
HRESULT Give(T* out, int32_t value, HRESULT missing = E_POINTER) {
  if (out == nullptr) return missing;
  *out = static_cast<T>(value);
  return S_OK;
}
HRESULT GiveBool(VARIANT_BOOL* out, bool value, HRESULT missing = E_POINTER) {
  if (out == nullptr) return missing;
  *out = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

template <class Fields>
void InstallIfEmpty(typename EventObjectMaker<Fields>::Fn fn) {
  // Leaves a maker that is already installed for this field type in place.
  if (EventObjectMaker<Fields>::Get() == nullptr) EventObjectMaker<Fields>::Set(fn);
}

template <class T, class Fields>
HRESULT MakeFilled(CASession&, const Fields& fields, IDispatch** out) {
  // *out is cleared before creation, so every failure leaves the caller with null.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<T>> object;
  const HRESULT hr = platform::com::CreateObject(&object);
  if (FAILED(hr)) return hr;
  object->Set(fields);
  *out = object.Detach();
  return S_OK;
}

HRESULT MakeMwiInfo(CASession&, const MwiExFields& f, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<CAMWIInfo>> info;
  const HRESULT hr = platform::com::CreateObject(&info);
  if (FAILED(hr)) return hr;
  info->Set(f.value, f.record);
  *out = info.Detach();
  return S_OK;
}

HRESULT MakeMembers(CASession&, const WgMemberListFields& f, IDispatch** out) { return MakeMemberList(f, out); }

}  // namespace

// ---- AMWIInfo
void CAMWIInfo::Set(int32_t enable, const uint8_t* record) {
  enable_ = enable;
  // counts_ is 76 bytes, so record must supply at least that many.
  static_assert(sizeof counts_ == 76);
  std::memcpy(counts_, record, sizeof counts_);
}
HRESULT CAMWIInfo::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, enable_ != 0); }
// Count does not check i: callers must pass an index inside counts_.
HRESULT CAMWIInfo::Count(size_t i, LONG* pVal) const { return Give(pVal, counts_[i]); }

// ---- ANeedAccEvent: a missing out pointer is an invalid argument here.
HRESULT CANeedAccEvent::get_AccNeeded(VARIANT_BOOL* pVal) { return GiveBool(pVal, needed_, E_INVALIDARG); }
HRESULT CANeedAccEvent::get_LinePad(LONG* pVal) { return Give(pVal, pad_, E_INVALIDARG); }

// ---- ARemoteExtEvent
void CARemoteExtEvent::Set(const RemoteExtEventFields& f) {
  type_ = f.type;
  extension_ = f.extension;
  state_ = f.state;
  activityId_ = f.activityId;
  activityName_ = f.activityName;
}
HRESULT CARemoteExtEvent::get_Type(A_RMEXT_EVENT_TYPE* pVal) { return Give(pVal, type_); }
HRESULT CARemoteExtEvent::get_CurState(A_LINE_STATE* pVal) { return Give(pVal, state_); }
HRESULT CARemoteExtEvent::get_ActivityID(LONG* pVal) { return Give(pVal, activityId_); }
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
HRESULT CFaxEvent::get_CallHandle(LONG* pVal) { return Give(pVal, f_.callHandle); }
HRESULT CFaxEvent::get_FaxTag(LONG* pVal) { return Give(pVal, f_.faxTag); }
HRESULT CFaxEvent::get_EventCode(A_FAX_EVENT_TYPE* pVal) { return Give(pVal, f_.eventCode); }
HRESULT CFaxEvent::get_EventValue(LONG* pVal) { return Give(pVal, f_.eventValue); }

// ---- AAgentLogStateEvent
HRESULT CAAgentLogStateEvent::get_Agent(LONG* pVal) { return Give(pVal, f_.agent); }
HRESULT CAAgentLogStateEvent::get_Workgroup(LONG* pVal) { return Give(pVal, f_.workgroup); }
HRESULT CAAgentLogStateEvent::get_State(LONG* pVal) { return Give(pVal, f_.state); }

// ---- WGMemberInfo
void CWGMemberInfo::Set(const uint8_t* status, int32_t workgroupPad) {
  // status must point at kStatusSize readable bytes.
  std::memcpy(status_.data(), status, kStatusSize);
  workgroupPad_ = workgroupPad;
}
HRESULT CWGMemberInfo::get_LinePad(LONG* pVal) {
  int32_t pad = 0;
  // The pad is the four bytes starting at offset 3, copied with memcpy because they are unaligned
  // and read in host byte order.
  std::memcpy(&pad, status_.data() + 3, sizeof pad);
  return Give(pVal, pad);
}
// Byte 0 is read as signed, so 0xFF gives -1.
HRESULT CWGMemberInfo::get_LineStatus(A_LINE_STATE* pVal) { return Give(pVal, static_cast<int8_t>(status_[0])); }
HRESULT CWGMemberInfo::get_IsLogon(VARIANT_BOOL* pVal) { return GiveBool(pVal, status_[1] != 0); }
// Byte 2 is read as signed, as the line status is.
HRESULT CWGMemberInfo::get_SkillLevel(LONG* pVal) { return Give(pVal, static_cast<int8_t>(status_[2])); }
HRESULT CWGMemberInfo::get_WorkgroupPad(LONG* pVal) { return Give(pVal, workgroupPad_); }

HRESULT MakeMemberList(const WgMemberListFields& fields, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<CEnumWGMemberInfo>> list;
  HRESULT hr = platform::com::CreateObject(&list);
  if (FAILED(hr)) return hr;
  // Members are appended in list order, and every one gets the same workgroup pad.
  for (const auto& member : fields.members) {
    ComPtr<ComObject<CWGMemberInfo>> info;
    hr = platform::com::CreateObject(&info);
    // Returning early lets the ComPtr release the partial list, and *out stays null.
    if (FAILED(hr)) return hr;
    info->Set(member.data(), fields.workgroupPad);
    hr = list->Append(info.Get());
    if (FAILED(hr)) return hr;
  }
  // QueryInterface adds the caller's reference; the local ComPtr's reference is dropped on return.
  return list->QueryInterface(IID_IEnumWGMemberInfo, reinterpret_cast<void**>(out));
}

void InstallInfoObjectMakers() {
  InstallIfEmpty<MwiExFields>(&MakeMwiInfo);
  InstallIfEmpty<AccountNeedFields>(&MakeFilled<CANeedAccEvent, AccountNeedFields>);
  InstallIfEmpty<RemoteExtEventFields>(&MakeFilled<CARemoteExtEvent, RemoteExtEventFields>);
  InstallIfEmpty<FaxFields>(&MakeFilled<CFaxEvent, FaxFields>);
  InstallIfEmpty<AgentLogStateFields>(&MakeFilled<CAAgentLogStateEvent, AgentLogStateFields>);
  InstallIfEmpty<WgMemberListFields>(&MakeMembers);
}

}  // namespace vexacom
