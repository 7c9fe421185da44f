/*
 * Exposes the session's line records and call records through COM objects that hold no copies of
 * their own: a CALine keeps its session and its pad, and a CACall keeps its line and the key of
 * the other party's pad. Every getter looks the record up at the moment it is called, through
 * WithLine or WithCall, which pass a null pointer when the record is absent. The getters then
 * report fixed defaults instead of failing. Calls are created from keys gathered under the line's
 * lock, and the objects are built only after that lookup has returned. The file also holds two
 * call-event objects, filled once from their fields, together with the installer that registers
 * their makers.
 */
#include "objects/line_objects.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "collection.h"
#include "config/config_kinds.h"
#include "objects/object_makers.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;

constexpr HRESULT kNoSuchLine = static_cast<HRESULT>(0x8004A008u);
constexpr HRESULT kNoActiveCall = static_cast<HRESULT>(0x8004A00Bu);
constexpr HRESULT kWrongDirection = static_cast<HRESULT>(0x8004A00Cu);
constexpr int kTextNoObject = 122;
constexpr int kTextNoActiveCall = 117;
constexpr int32_t kCrmPlugBit = 1 << 13;
constexpr uint8_t kSupervisorControl = 64;
constexpr uint8_t kOtherControl = 32;
constexpr int32_t kInbound = 1, kOutbound = 2, kThroughWorkgroup = 4;

// A new BSTR of a text field that may lack its terminator.
template <size_t N>
BSTR TextOf(const char (&field)[N]) {
  // The length is bounded by the array size N, so a full field with no terminator yields all N
  // characters and reading never runs past the field.
  return platform::com::BstrFromAnsi(std::string_view(field, strnlen(field, N)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ALine

void CALine::Init(CASession& session, int32_t pad) {
  // Init must run before any getter is used, because session_ and table_ are only set here.
  // MakeLineObject calls it right after creation.
  sessionRef_ = session.GetUnknown();
  session_ = &session;
  table_ = session.LineTable();
  pad_ = pad;
}

// The result is 0 when there is no session or the server version is not known. Checks such as the
// one in get_OutboundWgp then treat the line as the lowest generation.
int32_t CALine::Generation() const {
  const CServerVersion* v = session_ ? session_->ServerVersion() : nullptr;
  return v ? v->generation : 0;
}

HRESULT CALine::NoLine() { return ReportError("ALine", IID_IALine, kTextNoObject, kNoSuchLine); }

// The value is cast to int32 and then to T. When the line record is missing, the getter still
// returns S_OK and gives the `none` default.
#define LINE_INT(method, T, expr, none)                                          \
  HRESULT CALine::method(T* pVal) {                                              \
    if (pVal == nullptr) return E_POINTER;                                       \
    return WithLine([&](CLineRecord* line) {                                     \
      *pVal = static_cast<T>(line ? static_cast<int32_t>(expr) : (none));        \
      return S_OK;                                                               \
    });                                                                          \
  }
// A missing line reads as VARIANT_FALSE, and expr is not evaluated in that case.
#define LINE_BOOL(method, expr)                                                  \
  HRESULT CALine::method(VARIANT_BOOL* pVal) {                                   \
    if (pVal == nullptr) return E_POINTER;                                       \
    return WithLine([&](CLineRecord* line) {                                     \
      *pVal = line && (expr) ? VARIANT_TRUE : VARIANT_FALSE;                     \
      return S_OK;                                                               \
    });                                                                          \
  }
// A missing line gives a null BSTR with S_OK, not an error.
#define LINE_TEXT(method, field)                                                 \
  HRESULT CALine::method(BSTR* pVal) {                                           \
    return Guarded("CALine", #method, [&]() -> HRESULT {                         \
      if (pVal == nullptr) return E_POINTER;                                     \
      return WithLine([&](CLineRecord* line) {                                   \
        *pVal = line ? TextOf(line->field) : nullptr;                            \
        return S_OK;                                                             \
      });                                                                        \
    });                                                                          \
  }

// These are the defaults returned when the pad has no record: State -1, TrunkDirection 2 and
// TrunkType 1, while the other values are 0 or false. get_IsWorkGroup is true only for a flag of
// exactly 1. get_EnableCRMPlug tests bit 13 (8192) of SubType. get_AllowDND tests only the low
// bit.
LINE_INT(get_Type, A_LINE_TYPE, line->Type, 0)
LINE_TEXT(get_Number, Number)
LINE_TEXT(get_PhysicalPort, PhysicalPort)
LINE_TEXT(get_FirstName, FirstName)
LINE_TEXT(get_LastName, LastName)
LINE_TEXT(get_IPAddr, IPAddr)
LINE_INT(get_State, A_LINE_STATE, line->State, -1)
LINE_INT(get_TrunkDirection, A_TRUNK_DIRECTION, line->TrunkDirection, 2)
LINE_INT(get_TrunkAccessCode, LONG, line->TrunkAccessCode, 0)
LINE_INT(get_TrunkType, A_TRUNK_TYPE, line->TrunkType, 1)
LINE_INT(get_SubType, A_LINE_SUBTYPE, line->SubType, 0)
LINE_BOOL(get_EnableDigitEvent, line->EnableDigitEvent != 0)
LINE_INT(get_Activity, LONG, line->Activity, 0)
LINE_BOOL(get_IsWorkGroup, line->WorkgroupFlag == 1)
LINE_TEXT(get_DepartmentName, DepartmentName)
LINE_BOOL(get_IsMailBoxFull, line->IsMailBoxFull != 0)
LINE_INT(get_ConferenceHolder, LONG, line->ConferenceHolder, 0)
LINE_BOOL(get_EnableCRMPlug, (line->SubType & kCrmPlugBit) != 0)
LINE_BOOL(get_AllowDND, (line->AllowDND & 1) != 0)
LINE_INT(get_WGQPriority, LONG, line->WGQPriority, 0)
LINE_INT(get_WGMMCType, LONG, line->WGMMCType, 0)
LINE_BOOL(get_EnableAGAccessWGVM, line->EnableAGAccessWGVM != 0)

#undef LINE_INT
#undef LINE_BOOL
#undef LINE_TEXT

HRESULT CALine::get_Pad(LONG* pVal) { return GiveValue(pVal, pad_); }

// This succeeds with a null object whenever the pointer is non-null.
HRESULT CALine::get_ConfigObject(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return S_OK;
}

// This succeeds with a null enumerator whenever the pointer is non-null.
HRESULT CALine::EnumMember(IEnumLine** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  return S_OK;
}

// The generation check runs before any record lookup, so kGeneration2000 servers get E_NOTIMPL
// even for an unknown pad. Every other generation, including 0, goes on to the lookup.
HRESULT CALine::get_EnableCentrexTrans(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  if (Generation() == kGeneration2000) return E_NOTIMPL;
  return WithLine([&](CLineRecord* line) {
    *pVal = line && line->EnableCentrexTrans != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CALine::get_CentrexTransNumber(BSTR* pVal) {
  return Guarded("CALine", "get_CentrexTransNumber", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    if (Generation() == kGeneration2000) return E_NOTIMPL;
    return WithLine([&](CLineRecord* line) {
      *pVal = line ? TextOf(line->CentrexTransNumber) : nullptr;
      return S_OK;
    });
  });
}

// Only VARIANT_TRUE (-1) stores 1. Any other value, including 1, stores 0. A missing line is
// ignored and the call still reports S_OK.
HRESULT CALine::SetEnableCentrexTrans(VARIANT_BOOL enable) {
  if (Generation() == kGeneration2000) return E_NOTIMPL;
  return WithLine([&](CLineRecord* line) {
    if (line) line->EnableCentrexTrans = enable == VARIANT_TRUE ? 1 : 0;
    return S_OK;
  });
}

HRESULT CALine::SetCentrexTransNumber(const std::string& number) {
  if (Generation() == kGeneration2000) return E_NOTIMPL;
  return WithLine([&](CLineRecord* line) {
    if (line) CopyBoundedText(line->CentrexTransNumber, std::string_view(number));
    return S_OK;
  });
}

// The raw VARIANT_BOOL is stored, so true is kept as -1. get_EnableDigitEvent reads any non-zero
// value as true.
HRESULT CALine::put_EnableDigitEvent(VARIANT_BOOL newVal) {
  return WithLine([&](CLineRecord* line) {
    if (line) line->EnableDigitEvent = newVal;
    return S_OK;
  });
}

HRESULT CALine::get_CanControlRecord(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // The own pad and the control bit are chosen before entering WithLine. A supervisor logon checks
  // bit 64, and any other logon, or no session at all, checks bit 32.
  const int32_t ownPad = session_ ? session_->OwnPad() : 0;
  const uint8_t bit = session_ && session_->LogonType() == A_LOGON_TYPE_SUPERVISOR ? kSupervisorControl : kOtherControl;
  return WithLine([&](CLineRecord* line) {
    bool can = false;
    if (line) {
      // Control is allowed when RecordingState is neither 1 nor 2. Otherwise this session must
      // hold record control and have its bit set. For example, with state 1, RecordCtrlPad equal
      // to ownPad and flags 32, the result is false for a supervisor and true for any other logon.
      can = (line->RecordingState != 1 && line->RecordingState != 2) ||
            (line->RecordCtrlPad == ownPad && (line->RecordCtrlFlags & bit) != 0);
    }
    *pVal = can ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// This casts this to ComObject<CALine>, so it works only on lines created as ComObject, as
// MakeLineObject does. The out pointer must be non-null, because callers check it first.
HRESULT CALine::MakeCall(int32_t key, IACall** out) {
  ComPtr<ComObject<CACall>> call;
  const HRESULT hr = platform::com::CreateObject(&call);
  if (FAILED(hr)) return hr;
  call->Init(static_cast<ComObject<CALine>*>(this), key);
  return call->QueryInterface(IID_IACall, reinterpret_cast<void**>(out));
}

// The current call's key is added first, then every key in callMap, read while holding its
// recursive lock. The result is false only when the line record is missing, and an existing line
// with no calls gives true with no keys.
bool CALine::CallKeys(std::vector<int32_t>* keys) {
  return WithLine([&](CLineRecord* line) {
    if (line == nullptr) return false;
    if (const CallRecord* current = line->GetOrCreateCurrentCall(0)) keys->push_back(current->OtherPad);
    if (line->callMap) {
      std::lock_guard<std::recursive_mutex> g(line->callMap->lock);
      for (const auto& [key, call] : line->callMap->calls) keys->push_back(key);
    }
    return true;
  });
}

HRESULT CALine::get_ActiveCall(IACall** pVal) {
  return Guarded("CALine", "get_ActiveCall", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    bool found = false;
    int32_t key = 0;
    // Only the key is copied out inside WithLine. The call object is built afterwards, outside the
    // line callback.
    const bool lineThere = WithLine([&](CLineRecord* line) {
      if (line == nullptr) return false;
      if (const CallRecord* call = line->GetActiveCall()) {
        found = true;
        key = call->OtherPad;
      }
      return true;
    });
    if (!lineThere) return NoLine();
    // A line that exists but has no active call gives its own error, distinct from a missing line.
    if (!found) return ReportError("ALine", IID_IALine, kTextNoActiveCall, kNoActiveCall);
    return MakeCall(key, pVal);
  });
}

HRESULT CALine::get_Calls(VARIANT* pVal) {
  return Guarded("CALine", "get_Calls", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    std::vector<int32_t> keys;
    // A line with no calls yields an empty collection here, while EnumCall treats no keys as an
    // error.
    if (!CallKeys(&keys)) return NoLine();
    // The ComPtrs own each call until MakeCollection returns. items only borrows their raw
    // pointers, and any MakeCall failure releases those already made.
    std::vector<ComPtr<IACall>> calls(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const HRESULT hr = MakeCall(keys[i], calls[i].GetAddressOf());
      if (FAILED(hr)) return hr;
    }
    std::vector<IUnknown*> items;
    for (auto& c : calls) items.push_back(c.Get());
    return MakeCollection(items, GetUnknown(), pVal);
  });
}

HRESULT CALine::EnumCall(IEnumCall** ppEnum) {
  return Guarded("CALine", "EnumCall", [&]() -> HRESULT {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<int32_t> keys;
    // A missing line and a line with no call keys both report NoLine.
    if (!CallKeys(&keys) || keys.empty()) return NoLine();
    std::vector<ComPtr<IACall>> calls(keys.size());
    std::vector<IACall*> raw;
    for (size_t i = 0; i < keys.size(); ++i) {
      const HRESULT hr = MakeCall(keys[i], calls[i].GetAddressOf());
      if (FAILED(hr)) return hr;
      raw.push_back(calls[i].Get());
    }
    // The calls vector keeps every IACall alive while raw hands out borrowed pointers to
    // CreateEnumerator. The line's IUnknown is passed as the enumerator's owner.
    const HRESULT hr = platform::com::CreateEnumerator(raw.data(), raw.size(), ppEnum, GetUnknown());
    if (FAILED(hr))
      VXTRACE(TRACE_FAIL, kComTraceModule, "CALine::EnumCall: Init method of CComEnum failed. hr = 0X%0X",
              static_cast<unsigned>(hr));
    return hr;
  });
}

HRESULT CALine::FindCall(LONG hCallerPad, IACall** ppCall) {
  return Guarded("CALine", "FindCall", [&]() -> HRESULT {
    if (ppCall == nullptr) return E_POINTER;
    *ppCall = nullptr;
    // This only checks that the call exists now. The returned CACall looks the record up again on
    // each read, so a call that later disappears reads back as defaults.
    const bool there = WithCall(hCallerPad, [](CallRecord* call) { return call != nullptr; });
    if (!there) return NoLine();
    return MakeCall(hCallerPad, ppCall);
  });
}

HRESULT CALine::Reset() {
  return Guarded("CALine", "Reset", [&]() -> HRESULT {
    ComPtr<IASession> session;
    // The session must still be reachable and not disposed, and it must answer IASession.
    // Otherwise the reset fails with E_FAIL before anything is sent.
    if (!sessionRef_ || session_->IsDisposed() ||
        FAILED(sessionRef_->QueryInterface(IID_IASession, session.PutVoid()))) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CALine::Reset(): Can not get IASession interface from m_pParent");
      return E_FAIL;
    }
    return session->ResetLine(pad_);
  });
}

HRESULT CALine::put_Activity(LONG newVal) {
  return Guarded("CALine", "put_Activity", [&]() -> HRESULT {
    if (session_ == nullptr || session_->IsDisposed()) return E_FAIL;
    // The server command goes first. The local record is changed only when the result is
    // non-negative, so a refused change leaves the cached Activity as it was. The return value of
    // WithLine is ignored.
    const HRESULT hr = session_->Cmd_SET_EXTCONFIG(kExtConfigActivity, nullptr, 0, newVal);
    if (hr >= 0) {
      WithLine([&](CLineRecord* line) {
        if (line) line->Activity = newVal;
        return 0;
      });
    }
    return hr;
  });
}

// Zero means no code and gives an empty string. Any other byte becomes a one-character string, for
// example 57 gives "9".
std::string TrunkAccessCodeText(uint8_t code) { return code == 0 ? std::string() : std::string(1, static_cast<char>(code)); }

// The out pointer is cleared first so failures leave it null, and Init runs before the interface
// is handed out.
HRESULT MakeLineObject(CASession& session, int32_t pad, IALine** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<CALine>> line;
  const HRESULT hr = platform::com::CreateObject(&line);
  if (FAILED(hr)) return hr;
  line->Init(session, pad);
  return line->QueryInterface(IID_IALine, reinterpret_cast<void**>(out));
}

// ---------------------------------------------------------------------------------------------
// ACall

void CACall::Init(ComObject<CALine>* line, int32_t key) {
  // No record is looked up here. Each getter resolves key_ on the line at read time.
  line_ = line;
  key_ = key;
}

// field is a pointer to a CallRecord member. A missing call gives `none` with S_OK, and the value
// is cast to int32 before T.
template <class T, class Field>
HRESULT CACall::Int(T* out, Field field, int32_t none) {
  if (out == nullptr) return E_POINTER;
  return line_->WithCall(key_, [&](CallRecord* call) {
    *out = static_cast<T>(call ? static_cast<int32_t>(call->*field) : none);
    return S_OK;
  });
}

// Every text getter shares this body and the name "get_Text". A missing call gives a null BSTR
// with S_OK.
template <size_t N>
HRESULT CACall::Text(BSTR* out, char (CallRecord::*field)[N]) {
  return Guarded("CACall", "get_Text", [&]() -> HRESULT {
    if (out == nullptr) return E_POINTER;
    return line_->WithCall(key_, [&](CallRecord* call) {
      *out = call ? TextOf(call->*field) : nullptr;
      return S_OK;
    });
  });
}

HRESULT CACall::get_SessionID(LONG* pVal) { return Int(pVal, &CallRecord::SessionID, 0); }
HRESULT CACall::get_State(A_CALL_STATE* pVal) { return Int(pVal, &CallRecord::State, -1); }
HRESULT CACall::get_MyNum(BSTR* pVal) { return Text(pVal, &CallRecord::MyNum); }
HRESULT CACall::get_MyName(BSTR* pVal) { return Text(pVal, &CallRecord::MyName); }
HRESULT CACall::get_MyPad(LONG* pVal) { return Int(pVal, &CallRecord::MyPad, 0); }
HRESULT CACall::get_OtherNum(BSTR* pVal) { return Text(pVal, &CallRecord::OtherNum); }
HRESULT CACall::get_OtherName(BSTR* pVal) { return Text(pVal, &CallRecord::OtherName); }
// This returns the stored key without looking up the call, so it still answers after the call
// record is gone.
HRESULT CACall::get_OtherPad(LONG* pVal) { return GiveValue(pVal, key_); }
HRESULT CACall::get_ANINum(BSTR* pVal) { return Text(pVal, &CallRecord::ANINum); }
HRESULT CACall::get_ANIName(BSTR* pVal) { return Text(pVal, &CallRecord::ANIName); }
HRESULT CACall::get_DNISNum(BSTR* pVal) { return Text(pVal, &CallRecord::DNISNum); }
HRESULT CACall::get_DNISName(BSTR* pVal) { return Text(pVal, &CallRecord::DNISName); }
HRESULT CACall::get_Workgroup(LONG* pVal) { return Int(pVal, &CallRecord::Workgroup, 0); }
HRESULT CACall::get_WorkgroupNum(BSTR* pVal) { return Text(pVal, &CallRecord::WorkgroupNum); }
HRESULT CACall::get_StartTime(LONG* pVal) { return Int(pVal, &CallRecord::StartTime, 0); }
HRESULT CACall::get_HoldTime(LONG* pVal) { return Int(pVal, &CallRecord::HoldTime, 0); }
HRESULT CACall::get_CurTime(LONG* pVal) { return Int(pVal, &CallRecord::CurTime, 0); }
HRESULT CACall::get_RecordingState(A_EXT_CALL_RECORDING_STATE* pVal) {
  return Int(pVal, &CallRecord::RecordingState, 0);
}

HRESULT CACall::get_Line(IALine** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return line_->QueryInterface(IID_IALine, reinterpret_cast<void**>(pVal));
}

HRESULT CACall::get_Direction(A_CALL_TYPE_DIRECTION* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return line_->WithCall(key_, [&](CallRecord* call) {
    int32_t d = 0;
    // The inbound bit is tested first, so a call with both inbound and outbound bits set counts as
    // inbound. For example, Direction 5 gives 3, Direction 2 with an empty OutboundWgp gives 2,
    // and a missing call or no direction bits gives 0.
    if (call && (call->Direction & kInbound) != 0)
      d = (call->Direction & kThroughWorkgroup) != 0 ? 3 : 1;
    else if (call && (call->Direction & kOutbound) != 0)
      d = call->OutboundWgp[0] != '\0' ? 4 : 2;
    *pVal = static_cast<A_CALL_TYPE_DIRECTION>(d);
    return S_OK;
  });
}

HRESULT CACall::get_OutboundWgp(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Generation 0x201F and below, including 0 when no version is known, return E_NOTIMPL.
  if (line_->Generation() <= 0x201F) return E_NOTIMPL;
  return Text(pVal, &CallRecord::OutboundWgp);
}

HRESULT CACall::get_OtherIPAddr(BSTR* pVal) {
  return Guarded("CACall", "get_OtherIPAddr", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return line_->WithCall(key_, [&](CallRecord* call) -> HRESULT {
      if (call == nullptr) return E_FAIL;
      // AddressWord holds an IPv4 address only for inbound calls, so any other direction returns
      // kWrongDirection. A missing call gives E_FAIL.
      if ((call->Direction & kInbound) == 0) return kWrongDirection;
      // The word holds the address as it came in the call information: network order in memory.
      in_addr address;
      std::memcpy(&address, &call->AddressWord, sizeof address);
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return E_FAIL;
      *pVal = platform::com::BstrFromAnsi(text);
      return S_OK;
    });
  });
}

HRESULT CACall::get_TRKAccessCode(BSTR* pVal) {
  return Guarded("CACall", "get_TRKAccessCode", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return line_->WithCall(key_, [&](CallRecord* call) -> HRESULT {
      if (call == nullptr) return E_FAIL;
      // For outbound calls, the low byte of the same AddressWord carries the trunk access code.
      // Other directions get kWrongDirection.
      if ((call->Direction & kOutbound) == 0) return kWrongDirection;
      *pVal = platform::com::BstrFromAnsi(TrunkAccessCodeText(static_cast<uint8_t>(call->AddressWord & 0xFF)));
      return S_OK;
    });
  });
}

HRESULT CACall::get_IsRecording(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return line_->WithCall(key_, [&](CallRecord* call) {
    *pVal = call && call->RecordingState == 1 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CACall::get_IsMute(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return line_->WithCall(key_, [&](CallRecord* call) {
    *pVal = call ? static_cast<VARIANT_BOOL>(call->IsMute) : VARIANT_FALSE;
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------------
// Call events

void CACallForwardRingEvent::Set(const ForwardRingFields& f) {
  linePad_ = f.linePad;
  callPad_ = f.callPad;
  callerId_ = f.callerId;
  callerName_ = f.callerName;
}
HRESULT CACallForwardRingEvent::get_callerID(BSTR* pVal) {
  try {
    if (pVal == nullptr) return E_INVALIDARG;
    *pVal = platform::com::BstrFromAnsi(callerId_);
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CACallForwardRingEvent::get_CallerID()");
    return E_FAIL;
  }
}
HRESULT CACallForwardRingEvent::get_callerName(BSTR* pVal) {
  return Guarded("CACallForwardRingEvent", "get_callerName", [&]() -> HRESULT {
    if (pVal == nullptr) return E_INVALIDARG;
    *pVal = platform::com::BstrFromAnsi(callerName_);
    return S_OK;
  });
}
HRESULT CACallForwardRingEvent::get_LinePad(LONG* pVal) { return GiveValue(pVal, linePad_, E_INVALIDARG); }
HRESULT CACallForwardRingEvent::get_CallPad(LONG* pVal) { return GiveValue(pVal, callPad_, E_INVALIDARG); }

void CACallRecordEvent::Set(const RecordEventFields& f) {
  // Byte 0 is the recording state, and start is set only when it equals 1. The pad occupies the
  // next four bytes, which are unaligned, so it is copied with memcpy in host byte order.
  state_ = f.block[0];
  start_ = f.block[0] == 1 ? 1 : 0;
  std::memcpy(&pad_, f.block + 1, sizeof pad_);
  recordedLinePad_ = f.location;
}
HRESULT CACallRecordEvent::get_Pad(LONG* pVal) { return GiveValue(pVal, pad_); }
HRESULT CACallRecordEvent::get_IsStart(VARIANT_BOOL* pVal) { return GiveBool(pVal, start_ == 1); }
HRESULT CACallRecordEvent::get_RecordingState(A_EXT_CALL_RECORDING_STATE* pVal) { return GiveValue(pVal, state_); }
HRESULT CACallRecordEvent::get_RecordedLinePad(LONG* pVal) { return GiveValue(pVal, recordedLinePad_); }

// Each maker is registered for its fields type only when no maker exists yet, so an earlier
// registration stays in place.
void InstallLineObjectMakers() {
  InstallMakerIfEmpty<ForwardRingFields>(&MakeFilledObject<CACallForwardRingEvent, ForwardRingFields>);
  InstallMakerIfEmpty<RecordEventFields>(&MakeFilledObject<CACallRecordEvent, RecordEventFields>);
}

}  // namespace vexacom
