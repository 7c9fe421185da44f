/*
 * Event objects that hand out values the server sent. Each Set method copies a record or some
 * values into members, and the getters return them later. Give casts an integer to the output type
 * after a null check. GiveText turns a fixed-size ANSI array into a BSTR without reading past the
 * array. The MMC event decides which fields count by its kind: 1 for dispatch, 2 or 4 for removal.
 */
#include "objects/small_events.h"

#include <cstring>

#include "call_info.h"

namespace vexacom {
namespace {

using platform::com::Bstr;

// The `missing` argument lets CPushURL answer a null output with E_INVALIDARG instead of
// E_POINTER.
template <class T>
HRESULT Give(T* out, int32_t value, HRESULT missing = E_POINTER) {
  if (out == nullptr) return missing;
  *out = static_cast<T>(value);
  return S_OK;
}

// A new BSTR of an ANSI text that may lack its terminator within `size` bytes.
HRESULT GiveText(BSTR* out, const char* text, size_t size) {
  // strnlen stops at `size`, so an array with no NUL yields all its bytes and no more. The result
  // is S_OK whatever the conversion returns.
  if (out == nullptr) return E_POINTER;
  *out = platform::com::BstrFromAnsi(std::string_view(text, strnlen(text, size)));
  return S_OK;
}
// Uses the array's full length as the bound, so member arrays need no explicit size.
template <size_t N>
HRESULT GiveText(BSTR* out, const char (&text)[N]) {
  return GiveText(out, text, N);
}

}  // namespace

// ---- ToneEvent
void CToneEvent::Set(const ToneRecord& r) {
  pad_ = r.pad;
  tone_ = r.tone;
  // Direction 2 becomes 1, 4 becomes 2, and every other value becomes 0.
  direction_ = r.direction == 2 ? 1 : r.direction == 4 ? 2 : 0;
}
HRESULT CToneEvent::get_Pad(LONG* pVal) { return Give(pVal, pad_); }
HRESULT CToneEvent::get_Tone(A_TONEDETECTION_TYPE* pVal) { return Give(pVal, tone_); }
HRESULT CToneEvent::get_Direction(A_CALL_TYPE_DIRECTION* pVal) { return Give(pVal, direction_); }

// ---- PushURL
void CPushURL::Set(int32_t pad, const std::string& ansiUrl) {
  pad_ = pad;
  url_ = Bstr::FromAnsi(ansiUrl);
}
HRESULT CPushURL::get_Pad(LONG* pVal) { return Give(pVal, pad_, E_INVALIDARG); }
HRESULT CPushURL::get_URL(BSTR* pVal) {
  if (pVal == nullptr) return E_INVALIDARG;
  *pVal = url_.IsNull() ? platform::com::BstrFrom(u"") : url_.Copy();
  return S_OK;
}

// ---- ATrunkDigitEvent
void CATrunkDigitEvent::Set(int32_t trunkPad, const std::string& ansiDigits) {
  pad_ = trunkPad;
  digits_ = Bstr::FromAnsi(ansiDigits);
}
HRESULT CATrunkDigitEvent::get_TrunkDigit(BSTR* pVal) {
  return Guarded("CATrunkDigitEvent", "get_TrunkDigit", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = digits_.Copy();
    return S_OK;
  });
}
HRESULT CATrunkDigitEvent::get_TrunkPad(LONG* pVal) { return Give(pVal, pad_); }

// ---- ATrunkRingEvent
void CATrunkRingEvent::Set(int32_t callHandle, const uint8_t* b) {
  handle_ = callHandle;
  // Each field is copied from its call-info offset with a source bound of 41 or 65 bytes into a
  // member array bounded by its own size.
  CopyBoundedText(ani_, sizeof ani_, b + callinfo::kAniNumber, 41);
  CopyBoundedText(dnis_, sizeof dnis_, b + callinfo::kDnisNumber, 41);
  CopyBoundedText(callerName_, sizeof callerName_, b + callinfo::kPartyAName, 65);
  CopyBoundedText(firstNumber_, sizeof firstNumber_, b + callinfo::kPartyANumber, 41);
}
HRESULT CATrunkRingEvent::get_CallHandle(LONG* pVal) { return Give(pVal, handle_); }
HRESULT CATrunkRingEvent::get_ANINum(BSTR* pVal) {
  return Guarded("CATrunkRingEvent", "get_ANINum", [&] { return GiveText(pVal, ani_); });
}
HRESULT CATrunkRingEvent::get_DNISNum(BSTR* pVal) { return GiveText(pVal, dnis_); }
HRESULT CATrunkRingEvent::get_callerName(BSTR* pVal) { return GiveText(pVal, callerName_); }

// ---- ConfigServiceEvent
void CConfigServiceEvent::Set(int32_t action, int32_t type, const std::string* param) {
  action_ = action;
  type_ = type;
  // hasParam_ records whether a parameter was given. get_Param returns an empty text both when
  // none was given and when it was empty.
  hasParam_ = param != nullptr;
  param_ = param ? *param : std::string();
}
HRESULT CConfigServiceEvent::get_Action(A_CONFIG_ACTION_TYPE* pVal) { return Give(pVal, action_); }
HRESULT CConfigServiceEvent::get_Type(A_CONFIG_DATA_TYPE* pVal) { return Give(pVal, type_); }
HRESULT CConfigServiceEvent::get_Param(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // An exception is logged and S_OK is still returned, with *pVal not written.
  try {
    *pVal = platform::com::BstrFromAnsi(hasParam_ ? param_ : std::string());
  } catch (...) {
    LogException("CConfigServiceEvent", "get_Param");
  }
  return S_OK;
}

// ---- ConfEvent
HRESULT CConfEvent::get_Type(A_CONFERENCE_EVENT_TYPE* pVal) { return Give(pVal, type_); }
HRESULT CConfEvent::get_CallPad(LONG* pVal) { return Give(pVal, callPad_); }
HRESULT CConfEvent::get_Mute(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<VARIANT_BOOL>(static_cast<uint16_t>(mute_ & 0xFFFF));
  return S_OK;
}
HRESULT CConfEvent::get_ConfType(A_CONFERENCE_TYPE* pVal) { return Give(pVal, confType_); }

// ---- MMCEvent
namespace {
bool MmcDispatch(int32_t kind) { return kind == 1; }
bool MmcRemoval(int32_t kind) { return kind == 2 || kind == 4; }
}  // namespace

HRESULT CMMCEvent::get_SessionID(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Kinds 1, 2 and 4 report the value with S_OK. Any other kind gives 0 with E_FAIL.
  const bool known = MmcDispatch(d_.kind) || MmcRemoval(d_.kind);
  *pVal = known ? d_.sessionId : 0;
  return known ? S_OK : E_FAIL;
}
HRESULT CMMCEvent::get_Type(A_MMC_TYPE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  const bool known = MmcDispatch(d_.kind) || MmcRemoval(d_.kind);
  *pVal = static_cast<A_MMC_TYPE>(known ? d_.mmcType : 0);
  return known ? S_OK : E_FAIL;
}
HRESULT CMMCEvent::get_EventType(A_MMC_EVENT_TYPE* pVal) { return Give(pVal, d_.kind); }
HRESULT CMMCEvent::Text(const std::string& text, BSTR* pVal) const {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Removal kinds give the text with S_OK, dispatch gives null with S_FALSE, and other kinds give
  // null with E_FAIL.
  if (MmcRemoval(d_.kind)) {
    *pVal = platform::com::BstrFromAnsi(text);
    return S_OK;
  }
  return MmcDispatch(d_.kind) ? S_FALSE : E_FAIL;
}
HRESULT CMMCEvent::get_callerID(BSTR* pVal) { return Text(d_.callerId, pVal); }
HRESULT CMMCEvent::get_DestNumber(BSTR* pVal) { return Text(d_.destNumber, pVal); }
HRESULT CMMCEvent::get_AgentPad(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = MmcDispatch(d_.kind) ? d_.agentPad : 0;
  // Dispatch gives the pad with S_OK, removal gives 0 with S_FALSE, and other kinds give 0 with
  // E_FAIL.
  return MmcDispatch(d_.kind) ? S_OK : MmcRemoval(d_.kind) ? S_FALSE : E_FAIL;
}

// ---- OCExProcEvent
void COCExProcEvent::Set(const uint8_t* record) { std::memcpy(&r_, record, sizeof r_); }
HRESULT COCExProcEvent::get_hOwnerPad(LONG* pVal) { return Give(pVal, r_.OwnerPad); }
HRESULT COCExProcEvent::get_UvmMsgCount(LONG* pVal) { return Give(pVal, r_.UrgentVoiceCount); }
HRESULT COCExProcEvent::get_UmmMsgCount(LONG* pVal) { return Give(pVal, r_.UrgentMimeCount); }
HRESULT COCExProcEvent::get_vmMsgCount(LONG* pVal) { return Give(pVal, r_.VoiceCount); }
HRESULT COCExProcEvent::get_mmMsgCount(LONG* pVal) { return Give(pVal, r_.MimeCount); }
HRESULT COCExProcEvent::get_LatestMsgSenderType(A_OC_EXPROC_LATESTMSG_SENDER_TYPE* pVal) {
  return Give(pVal, r_.LatestSenderType);
}
HRESULT COCExProcEvent::get_LatestMsgType(A_OC_EXPROC_MSG_TYPE* pVal) { return Give(pVal, r_.LatestMsgType); }
HRESULT COCExProcEvent::get_LatestMsgRecvTime(LONG* pVal) { return Give(pVal, r_.LatestRecvTime); }
HRESULT COCExProcEvent::get_LatestMsgCallerId(BSTR* pVal) {
  return Guarded("COCExProcEvent", "get_LatestMsgCallerId", [&] { return GiveText(pVal, r_.LatestCallerId); });
}

// ---- ParkEvent
HRESULT CParkEvent::get_Type(A_PARK_TYPE* pVal) { return Give(pVal, r_.Type); }
HRESULT CParkEvent::get_Action(A_PARK_ACTION* pVal) { return Give(pVal, r_.Action); }
HRESULT CParkEvent::get_CallerPad(LONG* pVal) { return Give(pVal, r_.CallerPad); }
HRESULT CParkEvent::get_callerID(BSTR* pVal) { return GiveText(pVal, r_.CallerId); }
HRESULT CParkEvent::get_Extension(BSTR* pVal) {
  return Guarded("CParkEvent", "get_Extension", [&] { return GiveText(pVal, r_.Extension); });
}
HRESULT CParkEvent::get_DNISNum(BSTR* pVal) { return GiveText(pVal, r_.DnisNum); }
HRESULT CParkEvent::get_callerName(BSTR* pVal) { return GiveText(pVal, r_.CallerName); }
HRESULT CParkEvent::get_Time(LONG* pVal) { return Give(pVal, r_.Time); }
HRESULT CParkEvent::get_ParkerPad(LONG* pVal) { return Give(pVal, r_.ParkerPad); }

// ---- ConnectOK
HRESULT CConnectOK::get_LinePad(LONG* pVal) { return Give(pVal, linePad_); }

// ---- AAgentState
HRESULT CAAgentState::get_AgentState(VARIANT_BOOL* pVal) { return Give(pVal, v_[0] == 0 ? VARIANT_TRUE : VARIANT_FALSE); }
HRESULT CAAgentState::get_WrapUpState(VARIANT_BOOL* pVal) { return Give(pVal, v_[1] == 0 ? VARIANT_TRUE : VARIANT_FALSE); }
HRESULT CAAgentState::get_WrapTime(LONG* pVal) { return Give(pVal, v_[2]); }
HRESULT CAAgentState::get_WrapTimeLeft(LONG* pVal) { return Give(pVal, v_[3]); }
HRESULT CAAgentState::get_NextAvailableWrapupTime(LONG* pVal) { return Give(pVal, v_[4]); }
HRESULT CAAgentState::get_LastAvailableWrapupTime(LONG* pVal) { return Give(pVal, v_[5]); }

}  // namespace vexacom
