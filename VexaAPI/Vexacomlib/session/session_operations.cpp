// The session's operations beyond its logon: line lookups and their objects, call information,
// line information and resets, voice-mail information, caller names, workgroup settings, ports,
// relocation, multimedia contacts, the storage service, remote extensions, the session helpers
// other parts call, the commands of their own and the asynchronous responses.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "collection.h"
#include "ext_replies.h"
#include "link_status.h"
#include "link_switches.h"
#include "objects/line_objects.h"
#include "objects/port_objects.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "platform/com/variant.h"
#include "platform/win/clock.h"
#include "platform/win/win32.h"
#include "session/session.h"
#include "session/session_params.h"
#include "trace.h"

namespace vexacom {
namespace {

// HRESULTs passed to Report by the lookups below; they are used as given.
constexpr HRESULT kNoSuchLine = static_cast<HRESULT>(0x8004A008u);
constexpr HRESULT kNoRight = static_cast<HRESULT>(0x8004A009u);
constexpr HRESULT kNoCall = static_cast<HRESULT>(0x8004A00Bu);
constexpr HRESULT kBadCallState = static_cast<HRESULT>(0x8004A00Cu);
// WaitLineState checks the line state once per step of this many milliseconds.
constexpr uint32_t kWaitStepMs = 200;

// Shared by every session in the process; a null maker means MakeLine falls back to MakeLineObject
// and GetRemoteExt returns E_NOTIMPL.
std::atomic<CASession::LineObjectMaker> gLineMaker{nullptr};
std::atomic<CASession::RemoteExtObjectMaker> gRemoteExtMaker{nullptr};

// A null BSTR becomes an empty string, so callers treat a missing and an empty argument alike.
std::string Ansi(BSTR text) { return text ? platform::com::BstrToAnsi(text) : std::string(); }

// The lookup holds the table lock only for the check, so the line can be removed again before the
// caller uses the pad.
bool KnownLine(CLineTable* table, int32_t pad) {
  if (table == nullptr) return false;
  LineTableLock lock(*table);
  return table->GetByPad(pad) != nullptr;
}

}  // namespace

// Only later calls see the new maker; objects made before stay as they are.
void CASession::SetLineObjectMaker(LineObjectMaker maker) { gLineMaker.store(maker); }
void CASession::SetRemoteExtObjectMaker(RemoteExtObjectMaker maker) { gRemoteExtMaker.store(maker); }

// ---------------------------------------------------------------------------------------------
// Session helpers

int32_t CASession::FindLinePadByNumber(const char* number) {
  // Returns the pad of the first line in table order whose number matches without regard to case,
  // or 0 when there is no table, no number or no match.
  if (number == nullptr || lineTable_ == nullptr) return 0;
  LineTableLock lock(*lineTable_);
  int32_t index = 0;
  while (CLineRecord* line = lineTable_->Next(&index))
    if (strncasecmp(line->Number, number, sizeof line->Number) == 0 && std::strlen(number) < sizeof line->Number)
      return line->pad;
  return 0;
}

// Copies the record under the map lock and returns 0; a null output or an unknown handle gives -1.
int32_t CASession::GetAPCCallInfoFromHandle(int32_t handle, ApcCallRecord* out) {
  if (out == nullptr) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::GetAPCCallInfoFromHandle(HPAD): Worng Parameters");
    return -1;
  }
  std::lock_guard<std::mutex> g(apcCalls_.lock);
  auto it = apcCalls_.calls.find(handle);
  if (it == apcCalls_.calls.end()) return -1;
  *out = it->second;
  return 0;
}

int32_t CASession::EnableAPCCollectDigit(int32_t handle, int32_t enable) {
  std::lock_guard<std::mutex> g(apcCalls_.lock);
  auto it = apcCalls_.calls.find(handle);
  if (it == apcCalls_.calls.end()) return -1;
  // Enabling or disabling collection also discards the digits gathered so far.
  std::memset(it->second.Digits, 0, sizeof it->second.Digits);
  it->second.DigitCount = 0;
  it->second.CollectSwitch = enable;
  return 0;
}

int32_t CASession::APCCollectDigit(int32_t handle, char digit) { return apcCalls_.CollectDigit(handle, digit); }

// Copies at most size - 1 digits plus a terminator and returns the number held, which can exceed
// what was copied: with 10 digits held and size 4, three digits are copied and 10 is returned. The
// held digits are cleared either way, so a truncated remainder is lost.
int32_t CASession::GetAPCCollectDigit(int32_t handle, char* out, size_t size) {
  if (out == nullptr || size == 0) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::GetAPCCollectDigit(HPAD): Wrong Parameters");
    return -1;
  }
  std::lock_guard<std::mutex> g(apcCalls_.lock);
  auto it = apcCalls_.calls.find(handle);
  if (it == apcCalls_.calls.end()) return -1;
  ApcCallRecord& r = it->second;
  const size_t held = strnlen(r.Digits, sizeof r.Digits);
  const size_t n = std::min(held, size - 1);
  std::memcpy(out, r.Digits, n);
  out[n] = '\0';
  std::memset(r.Digits, 0, sizeof r.Digits);
  r.DigitCount = 0;
  return static_cast<int32_t>(held);
}

int32_t CASession::GetLineState(int32_t pad) {
  if (lineTable_ == nullptr) return -1;
  LineTableLock lock(*lineTable_);
  // A pad of -1 stands for the session's own line; -1 is also returned when there is no table or
  // no such line.
  CLineRecord* line = lineTable_->GetByPad(pad == -1 ? ownPad_.load() : pad);
  return line ? line->State : -1;
}

// Polls every kWaitStepMs, sleeping before each check, ms / 200 + 1 times: ms = 1000 gives six
// checks over about 1200 ms, and ms = 0 still gives one check after 200 ms. Returns the first
// state found in `states`, or -1 on timeout, an unknown line or a null `states`.
int32_t CASession::WaitLineState(int32_t count, const int32_t* states, int32_t pad, uint32_t ms) {
  if (!KnownLine(lineTable_, pad == -1 ? ownPad_.load() : pad)) return -1;
  for (uint32_t i = 0; i < ms / kWaitStepMs + 1; ++i) {
    platform::win::CurrentClock().SleepMs(kWaitStepMs);
    const int32_t state = GetLineState(pad);
    for (int32_t k = 0; states != nullptr && k < count; ++k)
      if (states[k] == state) return state;
  }
  return -1;
}

bool CASession::IsSetRTM(int32_t pad) {
  // With no table or no such line the answer is true.
  if (lineTable_ == nullptr) return true;
  LineTableLock lock(*lineTable_);
  CLineRecord* line = lineTable_->GetByPad(pad);
  return line ? line->RtmFlag != 0 : true;
}

bool CASession::IsRemoteExt(const char* number) {
  try {
    if (!remoteExts_ || number == nullptr) return false;
    std::lock_guard<std::mutex> g(remoteExts_->lock);
    // The match is exact on the number as key.
    return remoteExts_->records.count(number) != 0;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::IsRemoteExt enum param error");
    return false;
  }
}

void CASession::RemoteDeletedRemoteExt(const char* number) {
  try {
    if (!remoteExts_) return;
    std::lock_guard<std::mutex> g(remoteExts_->lock);
    // A null or empty number removes every remote extension; otherwise only the one with that
    // number is removed.
    if (number == nullptr || number[0] == '\0') {
      remoteExts_->records.clear();
    } else {
      remoteExts_->records.erase(number);
    }
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::RemoteDeletedRemoteExt enum param error");
  }
}

void CASession::UpdateLineDepartmentName(int32_t pad, const char* text, size_t size) {
  if (lineTable_ == nullptr) return;
  LineTableLock lock(*lineTable_);
  CLineRecord* line = lineTable_->GetByPad(pad);
  if (line == nullptr) return;
  // The field is cleared first so no bytes of a longer earlier name survive after a shorter one.
  std::memset(line->DepartmentName, 0, sizeof line->DepartmentName);
  // The text comes from the server: at most 31 bytes, always terminated.
  if (text != nullptr) CopyBoundedText(line->DepartmentName, sizeof line->DepartmentName, text, size);
}

int32_t CASession::Parse_SYSCONFIG_TYPE_VMSERVER(CLinkParamList& params) {
  Param p;
  const int status = NextParam(params, &p);
  // The first parameter must be of type 5 with at least four bytes; a bad parameter is traced with
  // -1 when the read itself succeeded.
  if (status != LINK_OK || p.type != 5 || p.size < 4) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Parse_SYSCONFIG_TYPE_VMSERVER() get response failed. nRet = %d",
            status != LINK_OK ? status : -1);
    return -1;
  }
  uint32_t address = 0;
  // The four bytes are stored as received, with no change of byte order.
  std::memcpy(&address, p.data, 4);
  voiceMailServer_.store(address);
  return 0;
}

// Reads a number (type 2) and an integer state, updates the stored record if the number is known,
// and notifies in either case; the return value says only whether the number was known.
bool CASession::Process_REMOTEEXT_STCHG(CLinkParamList& params) {
  Param number, state;
  int status = NextParam(params, &number);
  if (status == LINK_OK && number.type == 2) status = NextParam(params, &state);
  if (status != LINK_OK || number.type != 2 || !state.IsInt()) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Process_REMOTEEXT_STCHG enum param error: nRet = %d", status);
    return false;
  }
  bool known = false;
  if (remoteExts_) {
    std::lock_guard<std::mutex> g(remoteExts_->lock);
    auto it = remoteExts_->records.find(number.Text());
    if (it != remoteExts_->records.end()) {
      it->second.State = state.Int();
      known = true;
    }
  }
  // The event fires for unknown numbers too, after the lock is released.
  Notify_RMEXT_STCHG_EVENT(number.Text(), state.Int());
  return known;
}

// Reads a number (type 2), an integer activity id and a name (type 2); the record of a known
// number takes the id and the bounded name, and the event fires whether or not it was known.
bool CASession::Process_REMOTEEXT_ACTCHG(CLinkParamList& params) {
  Param number, id, name;
  int status = NextParam(params, &number);
  if (status == LINK_OK && number.type == 2) status = NextParam(params, &id);
  if (status == LINK_OK && id.IsInt()) status = NextParam(params, &name);
  if (status != LINK_OK || number.type != 2 || !id.IsInt() || name.type != 2) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Process_REMOTEEXT_ACTCHG enum param error: nRet = %d", status);
    return false;
  }
  // At most 32 characters of the name.
  char activityName[33] = {};
  CopyBoundedText(activityName, sizeof activityName, name.data, static_cast<size_t>(name.size));
  bool known = false;
  if (remoteExts_) {
    std::lock_guard<std::mutex> g(remoteExts_->lock);
    auto it = remoteExts_->records.find(number.Text());
    if (it != remoteExts_->records.end()) {
      RemoteExtRecord& r = it->second;
      r.ActivityID = id.Int();
      std::memset(r.ActivityName, 0, sizeof r.ActivityName);
      std::memcpy(r.ActivityName, activityName, sizeof activityName);
      known = true;
    }
  }
  // The event receives the bounded copy, the same text stored in the record.
  Notify_RMEXT_ACTCHG_EVENT(number.Text(), id.Int(), activityName);
  return known;
}

// ---------------------------------------------------------------------------------------------
// Line objects and lookups

HRESULT CASession::MakeLine(int32_t pad, IALine** out) {
  const LineObjectMaker maker = gLineMaker.load();
  return maker ? maker(*this, pad, out) : MakeLineObject(*this, pad, out);
}

// The pads are collected under the lock so that line objects can be made after it is released; pad
// 0 is never listed, and type -1 lists every type.
std::vector<int32_t> CASession::LinePads(int32_t type) {
  std::vector<int32_t> pads;
  if (lineTable_ == nullptr) return pads;
  LineTableLock lock(*lineTable_);
  int32_t index = 0;
  while (CLineRecord* line = lineTable_->Next(&index))
    if (line->pad != 0 && (type == -1 || line->Type == type)) pads.push_back(line->pad);
  return pads;
}

// A failing MakeLine stops at once and leaves the lines already made in *lines; the callers
// release every entry whatever the outcome.
HRESULT CASession::MakeLines(const VARIANT& type, std::vector<IALine*>* lines) {
  int32_t wanted = -1;
  HRESULT hr = LineTypeArgument(type, &wanted);
  if (FAILED(hr)) return hr;
  for (int32_t pad : LinePads(wanted)) {
    IALine* line = nullptr;
    hr = MakeLine(pad, &line);
    if (FAILED(hr)) return hr;
    lines->push_back(line);
  }
  return S_OK;
}

// A missing argument, VT_EMPTY or the DISP_E_PARAMNOTFOUND error, means every type (-1); anything
// else must convert to VT_I4, so the string "3" selects type 3, and one that cannot gives
// DISP_E_TYPEMISMATCH.
HRESULT CASession::LineTypeArgument(const VARIANT& type, int32_t* out) {
  *out = -1;
  if (type.vt == VT_EMPTY || (type.vt == VT_ERROR && type.scode == DISP_E_PARAMNOTFOUND)) return S_OK;
  VARIANT v;
  VariantInit(&v);
  if (FAILED(VariantChangeType(&v, &type, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
  *out = v.lVal;
  return S_OK;
}

// Succeeds without writing to its argument.
HRESULT CASession::get_Socket(LONG*) { return S_OK; }

// When there is no table or no own line, *pVal stays null and S_OK is still returned.
HRESULT CASession::get_MyLineNum(BSTR* pVal) {
  return Guarded("CASession", "get_MyLineNum", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (lineTable_ == nullptr) return S_OK;
    LineTableLock lock(*lineTable_);
    if (CLineRecord* own = lineTable_->GetByPad(ownPad_.load()))
      *pVal = platform::com::BstrFromAnsi(std::string(own->Number, strnlen(own->Number, sizeof own->Number)));
    return S_OK;
  });
}

HRESULT CASession::get_MyLine(IALine** ppLine) {
  return Guarded("CASession", "get_MyLine", [&]() -> HRESULT {
    if (ppLine == nullptr) return E_POINTER;
    *ppLine = nullptr;
    return MakeLine(ownPad_.load(), ppLine);
  });
}

HRESULT CASession::get_Lines(VARIANT LineType, VARIANT* pVal) {
  return Guarded("CASession", "get_Lines", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    std::vector<IALine*> lines;
    HRESULT hr = MakeLines(LineType, &lines);
    if (SUCCEEDED(hr)) hr = MakeCollection(std::vector<IUnknown*>(lines.begin(), lines.end()), GetUnknown(), pVal);
    // Each line reference made here is released whether or not the collection was made.
    for (IALine* p : lines)
      if (p) p->Release();
    return hr;
  });
}

HRESULT CASession::EnumLine(VARIANT LineType, IEnumLine** ppEnum) {
  return Guarded("CASession", "EnumLine", [&]() -> HRESULT {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<IALine*> lines;
    HRESULT hr = MakeLines(LineType, &lines);
    if (SUCCEEDED(hr)) {
      hr = platform::com::CreateEnumerator(lines.data(), lines.size(), ppEnum);
      if (FAILED(hr))
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::EnumLine: Init method of CComEnum failed. hr = 0X%0X",
                static_cast<unsigned>(hr));
    }
    for (IALine* p : lines)
      if (p) p->Release();
    return hr;
  });
}

HRESULT CASession::FindLine(BSTR LineNum, IALine** ppLine) {
  return Guarded("CASession", "FindLine", [&]() -> HRESULT {
    if (ppLine == nullptr) return E_POINTER;
    *ppLine = nullptr;
    const std::string number = Ansi(LineNum);
    // A null or empty number is an argument error; an unknown number is reported with kNoSuchLine.
    if (number.empty()) return E_INVALIDARG;
    const int32_t pad = FindLinePadByNumber(number.c_str());
    if (pad == 0) return Report(122, kNoSuchLine);
    return MakeLine(pad, ppLine);
  });
}

HRESULT CASession::FindLineFromPad(LONG hPad, IALine** ppLine) {
  return Guarded("CASession", "FindLineFromPad", [&]() -> HRESULT {
    if (ppLine == nullptr) return E_POINTER;
    *ppLine = nullptr;
    if (hPad == 0) return E_INVALIDARG;
    if (!KnownLine(lineTable_, hPad)) return Report(122, kNoSuchLine);
    return MakeLine(hPad, ppLine);
  });
}

// An empty number sends pad 0 to Cmd_GET_LINEINFO without any table check; a number not found in
// the table is refused before sending.
HRESULT CASession::GetLineInfo(BSTR LineNum) {
  return Guarded("CASession", "GetLineInfo", [&]() -> HRESULT {
    const std::string number = Ansi(LineNum);
    int32_t pad = 0;
    if (!number.empty()) {
      pad = FindLinePadByNumber(number.c_str());
      if (pad == 0) return Report(122, kNoSuchLine);
    }
    return Cmd_GET_LINEINFO(pad, 1);
  });
}

HRESULT CASession::GetLineInfoFromPad(LONG hPad) {
  return Guarded("CASession", "GetLineInfoFromPad", [&]() -> HRESULT {
    // Negative pads are refused and pad 0 is passed on unchecked; any other pad must be in the
    // table.
    if (hPad < 0) return E_INVALIDARG;
    if (hPad != 0 && !KnownLine(lineTable_, hPad)) return Report(122, kNoSuchLine);
    return Cmd_GET_LINEINFO(hPad, 1);
  });
}

HRESULT CASession::ResetLine(LONG hPad) {
  return Guarded("CASession", "ResetLine", [&]() -> HRESULT {
    // Only the sign is checked; a positive pad goes to Cmd_RESET without a table lookup.
    if (hPad <= 0) return Report(122, kNoSuchLine);
    return Cmd_RESET(hPad);
  });
}

// ---------------------------------------------------------------------------------------------
// Call information

HRESULT CASession::GetExtraCallInfo(LONG hCallPad, IAExtraCallInfo** ppInfo) {
  return GetLineExtraCallInfo(ownPad_.load(), hCallPad, ppInfo);
}

HRESULT CASession::GetLineExtraCallInfo(LONG hLinePad, LONG hCallPad, IAExtraCallInfo** ppInfo) {
  return Guarded("CASession", "GetLineExtraCallInfo", [&]() -> HRESULT {
    if (hCallPad <= 0) return E_INVALIDARG;
    if (ppInfo == nullptr) return E_POINTER;
    *ppInfo = nullptr;
    if (lineTable_ == nullptr) return E_FAIL;
    // The call's session id is read under the lock and the lock is released before
    // Cmd_GET_EXTRACALLINFO, so no table lock is held during the round trip.
    int32_t session = 0;
    {
      LineTableLock lock(*lineTable_);
      CLineRecord* line = lineTable_->GetByPad(hLinePad);
      if (line == nullptr) return E_FAIL;
      CallRecord* call = line->FindCall(hCallPad);
      if (call == nullptr) return Report(117, kNoCall);
      session = call->SessionID;
    }
    ExtraCallInfoRecord record{};
    const HRESULT hr = Cmd_GET_EXTRACALLINFO(session, &record);
    if (FAILED(hr)) return hr;
    const ExtraCallInfoObjectMaker maker = CurrentExtraCallInfoObjectMaker();
    // With no registered maker the record is fetched but E_NOTIMPL is returned.
    return maker ? maker(record, ppInfo) : E_NOTIMPL;
  });
}

HRESULT CASession::GetSessionExtraCallInfo(LONG hLinePad, LONG hSession) {
  return Guarded("CASession", "GetSessionExtraCallInfo", [&]() -> HRESULT {
    if (lineTable_ != nullptr) {
      LineTableLock lock(*lineTable_);
      // The session id stored here lets Notify_AsyncCommandResponse_Result map an asynchronous
      // code-1025 result back to this line's pad.
      if (CLineRecord* line = lineTable_->GetByPad(hLinePad)) line->ExtraCallInfoSession = hSession;
    }
    ExtraCallInfoRecord record{};
    // The command's result and record are not used; S_OK is returned either way.
    Cmd_GET_EXTRACALLINFO(hSession, &record);
    return S_OK;
  });
}

HRESULT CASession::GetLineVMInfo(LONG hPad) {
  return Guarded("CASession", "GetLineVMInfo", [&]() -> HRESULT {
    if (hPad <= 0) return E_INVALIDARG;
    if (!KnownLine(lineTable_, hPad)) return Report(122, kNoSuchLine);
    return Cmd_Get_LineVMInfo(hPad);
  });
}

HRESULT CASession::get_TimeStamp(LONG* pVal) {
  return Guarded("CASession", "get_TimeStamp", [&]() -> HRESULT {
    // The caller's current value is passed in as the starting stamp, and *pVal is written back
    // only on success.
    int32_t stamp = pVal ? *pVal : 0;
    const HRESULT hr = Cmd_GET_SERVERTIMESTAMP(&stamp);
    if (SUCCEEDED(hr) && pVal) *pVal = stamp;
    return hr;
  });
}

HRESULT CASession::GetMyMeetMeCallInfo() {
  return Guarded("CASession", "GetMyMeetMeCallInfo", [&] { return CMD_EXTCALL_UPDATE(); });
}

// The call pad must name a trunk line in the table and the own line must exist. For a call not in
// the APC map the own line must hold it in state 15 or 2, or with bit 0 of Flags set, and its
// local name is updated before the server is told.
HRESULT CASession::SetCallerName(LONG hCallPad, BSTR Name) {
  return Guarded("CASession", "SetCallerName", [&]() -> HRESULT {
    if (hCallPad <= 0 || Name == nullptr) return E_INVALIDARG;
    const std::string name = Ansi(Name);
    if (lineTable_ == nullptr) return E_FAIL;
    {
      LineTableLock lock(*lineTable_);
      CLineRecord* callLine = lineTable_->GetByPad(hCallPad);
      CLineRecord* own = lineTable_->GetByPad(ownPad_.load());
      if (callLine == nullptr || own == nullptr) return E_FAIL;
      if (callLine->Type != A_LINE_TRUNK) return Report(123, kNoRight);
      // Calls of the APC call map skip the own line's check.
      bool apcCall = false;
      {
        std::lock_guard<std::mutex> g(apcCalls_.lock);
        apcCall = apcCalls_.calls.count(hCallPad) != 0;
      }
      // For APC calls only the server is updated; no local call record changes.
      if (!apcCall) {
        CallRecord* call = own->FindCall(hCallPad);
        if (call == nullptr) return Report(117, kNoCall);
        if (call->State != 15 && call->State != 2 && (call->Flags & 1) == 0) return Report(119, kBadCallState);
        // The name goes into the 65-byte field: at most 64 bytes.
        CopyBoundedText(call->OtherName, name);
      }
    }
    // Sent after the table lock is released.
    return Cmd_UPDATE_CALLINFO(hCallPad, name.c_str());
  });
}

// ---------------------------------------------------------------------------------------------
// Monitoring settings, workgroup settings, ports, relocation

HRESULT CASession::IsRtmTcpMode(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = rtmTcpMode_.load() == 1 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CASession::SetRtmUdpRecvTimeOut(LONG nSeconds) {
  return Guarded("CASession", "SetRtmUdpRecvTimeOut", [&]() -> HRESULT {
    // Computed in 64 bits so a large seconds value cannot overflow; only 30 to 180 seconds take
    // effect, so 60 sets 60000 ms, while a value outside that range is ignored and still returns
    // S_OK.
    const int64_t ms = static_cast<int64_t>(nSeconds) * 1000;
    if (ms < 30000 || ms > 180000) return S_OK;
    if (std::shared_ptr<SessionLink> l = Link(); l && l->link) l->link->SetUdpWaitMs(static_cast<uint32_t>(ms));
    return S_OK;
  });
}

HRESULT CASession::GetWorkgroupConfig(LONG hWGPad, A_WG_CONFIG_TYPE Type, VARIANT*) {
  return Guarded("CASession", "GetWorkgroupConfig", [&]() -> HRESULT {
    const int32_t t = static_cast<int32_t>(Type);
    // Only the type values 1, 4, 8, 16 and 64 are passed on; any other gives E_INVALIDARG without
    // a command.
    if (t != 1 && t != 4 && t != 8 && t != 16 && t != 64) return E_INVALIDARG;
    return CMD_GET_WG_CONFIG(hWGPad, t);
  });
}

HRESULT CASession::RelocateExt(VARIANT_BOOL Remove, BSTR ExtNum, VARIANT Port) {
  return Guarded("CASession", "RelocateExt", [&]() -> HRESULT {
    // A missing server version counts as generation 0; both generation 0 and generation 2000 are
    // refused with E_NOTIMPL.
    const int32_t g = serverVersion_ ? serverVersion_->generation : 0;
    if (g == 0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
      return E_NOTIMPL;
    }
    if (g == kGeneration2000) return E_NOTIMPL;
    const std::string extension = Ansi(ExtNum);
    if (extension.empty()) return E_INVALIDARG;
    std::string port;
    // A port of any type other than VT_BSTR is sent as an empty string.
    if (Port.vt == VT_BSTR) port = Ansi(Port.bstrVal);
    return Cmd_MGR_RELOCATE_EXT(Remove == VARIANT_TRUE, extension.c_str(), port.c_str());
  });
}

HRESULT CASession::get_ExtPort(VARIANT* pVal) {
  return Guarded("CASession", "get_ExtPort", [&]() -> HRESULT {
    if (pVal == nullptr) return E_INVALIDARG;
    return Cmd_GET_LINEPORT(pVal);
  });
}

HRESULT CASession::EnumExtPort(IEnumPortInfo** ppEnum) {
  try {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = get_ExtPort(&v);
    platform::com::ComPtr<IEnumPort> list;
    // The port collection comes from get_ExtPort; anything but a non-null object exposing
    // IEnumPort ends in E_INVALIDARG below.
    if (SUCCEEDED(hr) && (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal != nullptr)
      v.punkVal->QueryInterface(IID_IEnumPort, list.PutVoid());
    VariantClear(&v);
    if (!list) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Failed to get extension port");
      return E_INVALIDARG;
    }
    // The cast relies on the object behind IEnumPort being a CEnumPort; each port pointer it
    // returns is released here once the enumerator is made.
    std::vector<IAPort*> ports = static_cast<CEnumPort*>(list.Get())->Ports();
    const HRESULT made = platform::com::CreateEnumerator(ports.data(), ports.size(), ppEnum);
    for (IAPort* p : ports) p->Release();
    if (FAILED(made)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::EnumPort: Init method of CComEnum failed. hr = 0X%0X",
              static_cast<unsigned>(made));
      return E_FAIL;
    }
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CASession::EnumPort");
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------------
// Multimedia contacts, storage, remote extensions

HRESULT CASession::MMCDispatch(BSTR CallerID, BSTR CallerName, BSTR DestNumber, BSTR URLHistory, BSTR FormData,
                               BSTR IVRData, BSTR UserData, LONG Time, LONG Priority, A_MMC_TYPE Type,
                               LONG* pSession) {
  try {
    const std::string destination = Ansi(DestNumber);
    // Only the destination is required; other null arguments become empty strings.
    if (pSession == nullptr || destination.empty()) return E_INVALIDARG;
    // The converted strings live until Cmd_MMC returns, because `r` holds only their c_str
    // pointers.
    const std::string callerId = Ansi(CallerID), callerName = Ansi(CallerName), history = Ansi(URLHistory),
                      form = Ansi(FormData), ivr = Ansi(IVRData), user = Ansi(UserData);
    MmcDispatch r;
    r.callerId = callerId.c_str();
    r.callerName = callerName.c_str();
    r.destination = destination.c_str();
    r.urlHistory = history.c_str();
    r.formData = form.c_str();
    r.ivrData = ivr.c_str();
    r.userData = user.c_str();
    r.time = Time;
    r.priority = Priority;
    r.mmcType = static_cast<int32_t>(Type);
    int32_t session = 0;
    const HRESULT hr = Cmd_MMC(r, &session);
    // *pSession is written only when the dispatch succeeded.
    if (SUCCEEDED(hr)) *pSession = session;
    return hr;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CASession::MMCDispatch");
    return E_FAIL;
  }
}

HRESULT CASession::MMCSetAgentIdle(LONG hPad, VARIANT_BOOL Success) {
  try {
    return Cmd_MMC(hPad, Success == VARIANT_TRUE);
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CASession::MMCSetAgentIdle");
    return E_FAIL;
  }
}

HRESULT CASession::MMCRemoveCall(LONG hSession, LONG hWGPad) {
  try {
    return Cmd_MMC_RemoveCall(hSession, hWGPad);
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CASession::MMCRemoveCall");
    return E_FAIL;
  }
}

HRESULT CASession::StorageConfig(A_CONFIG_ACTION_TYPE Action, A_CONFIG_DATA_TYPE Type, BSTR Param, BSTR* pValue) {
  try {
    const int32_t type = static_cast<int32_t>(Type);
    // Types without a storage path are refused before any request is built.
    if (StoragePath(type) == nullptr) return E_INVALIDARG;
    const std::string value = pValue ? Ansi(*pValue) : std::string();
    const std::string request = BuildStorageRequest(static_cast<int32_t>(Action), type, Ansi(Param), value);
    std::string reply;
    const HRESULT hr = Cmd_STORAGE(request.c_str(), &reply);
    // The reply replaces the caller's string on success and on E_FAIL, but not on E_INVALIDARG or
    // other failures; the old BSTR is freed first.
    if (pValue != nullptr && hr != E_INVALIDARG && (SUCCEEDED(hr) || hr == E_FAIL)) {
      SysFreeString(*pValue);
      *pValue = platform::com::BstrFromAnsi(reply);
    }
    return hr;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CASession::StorageConfig");
    return E_FAIL;
  }
}

HRESULT CASession::GetRemoteExt(BSTR ExtNum, IDispatch** ppRemoteExt) {
  try {
    if (ppRemoteExt == nullptr) return E_POINTER;
    *ppRemoteExt = nullptr;
    const RemoteExtObjectMaker maker = gRemoteExtMaker.load();
    if (maker == nullptr) return E_NOTIMPL;
    std::vector<RemoteExtRecord> records;
    if (remoteExts_) {
      const std::string number = Ansi(ExtNum);
      std::lock_guard<std::mutex> g(remoteExts_->lock);
      // An empty number asks for every remote extension; an unknown number passes an empty list to
      // the maker.
      if (number.empty()) {
        for (const auto& [key, record] : remoteExts_->records) records.push_back(record);
      } else if (auto it = remoteExts_->records.find(number); it != remoteExts_->records.end()) {
        records.push_back(it->second);
      }
    }
    // The records are copies taken under the lock, so the maker runs without holding it.
    const HRESULT hr = maker(records, ppRemoteExt);
    if (SUCCEEDED(hr)) VXTRACE(TRACE_GENERAL, kComTraceModule, "Get Remote Ext successfully");
    return hr;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CASession::GetRemoteExt");
    return E_FAIL;
  }
}

HRESULT CASession::Upgrade(A_LOGON_TYPE Type, BSTR Workgroup, BSTR Password) {
  return Guarded("CASession", "Upgrade", [&]() -> HRESULT {
    const std::string workgroup = Ansi(Workgroup);
    if (workgroup.empty()) return E_INVALIDARG;
    const std::string password = Ansi(Password);
    int32_t pad = 0;
    // Logs on again with the session's own number and password and the new workgroup; the pad
    // returned is not used.
    const HRESULT hr =
        Cmd_LOGON(static_cast<int32_t>(Type), ownNumber_, ownPassword_.c_str(), workgroup.c_str(), password.c_str(), &pad);
    // The session's logon type changes only when the log-on succeeded.
    if (SUCCEEDED(hr)) logonType_.store(static_cast<int32_t>(Type));
    return hr;
  });
}

HRESULT CASession::Degrade(A_LOGON_TYPE, BSTR) { return S_OK; }

// ---------------------------------------------------------------------------------------------
// Commands of the session operations

HRESULT CASession::CMD_APC_CONNECT_BRIDGE(bool host, int32_t pad, int32_t bridge, int32_t connectionType) {
  CLinkParamList params;
  params.AddInt(0, pad);
  params.AddInt(1, bridge);
  // The connection type and the host flag travel as single bytes, the pads as integers.
  params.AddByte(2, static_cast<uint8_t>(connectionType));
  params.AddByte(3, host ? 1 : 0);
  return RoundTrip(Command{"CMD_APC_CONNECT_BRIDGE", 1095, ownPad_.load()}, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Connect to Bridge %d on Pad %d successful", bridge, pad);
    return S_OK;
  });
}

HRESULT CASession::CMD_APC_DISCONNECT_BRIDGE(int32_t callSession, int32_t pad, int32_t bridge) {
  CLinkParamList params;
  params.AddInt(0, pad);
  params.AddInt(1, bridge);
  params.AddInt(2, callSession);
  return RoundTrip(Command{"CMD_APC_DISCONNECT_BRIDGE", 1096, ownPad_.load()}, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Disconnect to Bridge %d on Pad %d successful", bridge, pad);
    return S_OK;
  });
}

HRESULT CASession::CMD_APC_PLAY_TONE(int32_t callSession, int32_t pad, int32_t toneType, int32_t count) {
  CLinkParamList params;
  params.AddInt(0, pad);
  params.AddByte(1, static_cast<uint8_t>(toneType));
  params.AddInt(2, count);
  params.AddInt(3, callSession);
  return RoundTrip(Command{"CMD_APC_PLAY_TONE", 1094, ownPad_.load()}, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Play tone on Pad %d successful", pad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_Get_LineVMInfo(int32_t pad) {
  CLinkParamList params;
  params.AddInt(0, pad);
  Command c{"CMD_GET_LINE_VMINFO", 1134, ownPad_.load()};
  c.sendName = "Cmd_Get_LineVMInfo";
  return RoundTrip(c, params, [&](int32_t, int32_t) -> HRESULT {
    Param p1;
    const int status = NextParam(params, &p1);
    // The reply's first parameter must hold at least four bytes; only the first four are stored.
    if (status != LINK_OK || p1.size < 4) return ParamError("CMD_GET_LINE_VMINFO", status);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::CMD_GET_LINE_VMINFO() successful");
    LineTableLock lock(*lineTable_);
    // The value goes into the line's VMInfo only if the pad is still in the table.
    if (CLineRecord* line = lineTable_->GetByPad(pad)) std::memcpy(&line->VMInfo, p1.data, 4);
    return S_OK;
  });
}

HRESULT CASession::Cmd_Set_AccountCode(const char* accountCode) {
  CLinkParamList params;
  params.AddString(0, accountCode ? accountCode : "");
  Command c{"Cmd_Set_AccountCode", 1146, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, nullptr);
}

HRESULT CASession::CMD_MWI_UPDATE(const char* text) {
  CLinkParamList params;
  params.AddString(0, text ? text : "");
  Command c{"CMD_MWI_UPDATE", 1150, ownPad_.load()};
  // Sent with noWait set.
  c.noWait = true;
  return RoundTrip(c, params, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Asynchronous responses

void CASession::StartAsyncProcessor() {
  // The notification holds the session while it runs: its sink may end the session.
  auto notify = [anchor = anchor_](const AsyncResult& r) {
    // Hold gives null once the session is gone, and then the result is dropped.
    SessionThreadRef held;
    if (CASession* session = anchor->Hold(held)) session->Notify_AsyncCommandResponse_Result(r);
  };
  auto processor = std::make_shared<CAsyncCmdResponseProcessor>(notify, lineTable_, serverVersion_);
  // When the thread does not start, the new processor is discarded and asyncProcessor_ keeps its
  // former value.
  if (processor->BeginThread() == 0) return;
  asyncProcessor_ = processor;
  // The link routes asynchronous responses to the processor only after it has started and been
  // stored.
  if (std::shared_ptr<SessionLink> l = Link(); l && l->link) l->link->SetAsyncSink(processor.get());
}

void CASession::StopAsyncProcessor() {
  if (!asyncProcessor_) return;
  // The link stops routing to the processor before it is detached and its thread is stopped, so no
  // response reaches a processor that is shutting down.
  if (std::shared_ptr<SessionLink> l = Link(); l && l->link) l->link->SetAsyncSink(nullptr);
  asyncProcessor_->Detach();
  StopSessionThread(*asyncProcessor_, timing_.asyncStopMs);
}

HRESULT CASession::Notify_AsyncCommandResponse_Result(const AsyncResult& result) {
  try {
    // A copy is taken so that the location can be rewritten without changing the caller's result.
    AsyncResult r = result;
    // For code 1025 with extra data, the location becomes the pad of the first line whose
    // ExtraCallInfoSession, set by GetSessionExtraCallInfo, equals the result's session; with no
    // match it stays as received.
    if (r.code == 1025 && r.hasExtra && lineTable_ != nullptr) {
      LineTableLock lock(*lineTable_);
      int32_t index = 0;
      while (CLineRecord* line = lineTable_->Next(&index)) {
        if (line->ExtraCallInfoSession == r.extra.hSession) {
          r.location = line->pad;
          break;
        }
      }
    }
    platform::com::ComPtr<platform::com::ComObject<CAsyncCmdResultEvent>> event;
    const HRESULT hr = platform::com::CreateObject(&event);
    if (FAILED(hr)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to create AsyncCmdResultEventObject object. hr = 0X%0X",
              static_cast<unsigned>(hr));
      return hr;
    }
    event->Set(r);
    // The event object is handed to FireEvent as an IDispatch inside a VARIANT.
    platform::com::Variant v(static_cast<IDispatch*>(event.Get()));
    FireEvent(A_ASYNCCMD_RESPONSE_EVENT2, v.Get());
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Notify_AsyncCommandResponse_Result()");
    return E_FAIL;
  }
}

}  // namespace vexacom
