/*
 * Implements the COM automation object that controls one PBX call through the session's APC
 * commands, together with its call-property view and its event objects. CAAPC keeps the attached
 * call's handle, session id and cached call number under mu_. Most operations first resolve the
 * call with Attached or WithCallInfo, then check their arguments and send a session command.
 * CAAPCCallPropt reads and writes call data through its owning CAAPC. InstallApcObjects registers
 * the APC service creator and the event-object makers.
 */
#include "objects/apc_objects.h"

#include <cstring>
#include <vector>

#include "event_records.h"
#include "line_table.h"
#include "objects/call_control.h"
#include "objects/object_makers.h"
#include "platform/com/bstr.h"
#include "platform/win/clock.h"
#include "platform/win/codepage.h"
#include "platform/win/int_text.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::BstrFromAnsi;
using platform::com::BstrToAnsi;
using platform::com::ComObject;
using platform::com::ComPtr;

constexpr HRESULT kCallNotFound = static_cast<HRESULT>(0x8004A00Eu);
constexpr HRESULT kNoHandle = static_cast<HRESULT>(0x8004ACBFu);
constexpr HRESULT kCollectTimeout = static_cast<HRESULT>(0x8004A013u);
constexpr HRESULT kInvalidPad = static_cast<HRESULT>(0x8004ACBBu);
// Upper limits on collected digits, the file-list length in UTF-16 units, and the URL length, plus
// the digit poll interval in milliseconds.
constexpr size_t kMaxDigits = 128;
constexpr size_t kMaxPlayFiles = 3000;
constexpr size_t kMaxUrl = 128;
constexpr uint32_t kCollectPollMs = 200;

// Replaceable call-recording steps; null means CallRecord uses RecordCallOfPad.
std::atomic<CallRecordSteps> callRecordSteps{nullptr};
// Serialises InstallApcObjects.
std::mutex installMu;

// A null BSTR gives an empty string.
std::string Ansi(BSTR text) { return text ? BstrToAnsi(text) : std::string(); }

// The cut-off text as it is sent: a missing one is refused, an empty one is "ALL", any other is
// upper-cased.
bool CutOff(BSTR text, std::string* out) {
  if (text == nullptr) return false;
  const std::string ansi = BstrToAnsi(text);
  *out = ansi.empty() ? std::string("ALL") : platform::win::AnsiUpper(ansi);
  return true;
}

// A file name must be present, not empty and must not end with a backslash.
bool FileName(BSTR text, std::string* out) {
  if (text == nullptr) return false;
  *out = BstrToAnsi(text);
  // Rejects an empty name and a name ending in '\', such as "C:\voice\".
  return !out->empty() && out->back() != '\\';
}

// The decimal value at the start of a number text (an optional sign, then digits); saturated.
int32_t DecimalValue(const std::string& text) {
  size_t n = 0;
  if (n < text.size() && (text[n] == '-' || text[n] == '+')) ++n;
  const size_t digitsFrom = n;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == digitsFrom) return 0;
  // Only the leading sign and digits are parsed: "+42x" gives 42, while "-", "x12" and "" give 0.
  return platform::win::ParseInt32Saturating(std::string_view(text).substr(0, n), 0);
}

HRESULT GiveText(const std::string& text, BSTR* out) {
  *out = BstrFromAnsi(text);
  // A null BSTR from the conversion is reported as E_OUTOFMEMORY.
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Reads at most size bytes, so a field without a terminator yields all size characters.
std::string Bounded(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

void SetCallRecordSteps(CallRecordSteps steps) { callRecordSteps.store(steps); }
CallRecordSteps GetCallRecordSteps() { return callRecordSteps.load(); }

// ---- AAPC

bool CAAPC::Init(CASession* session, IUnknown* owner, CLineTable* lineTable) {
  // On failure nothing is stored. Later methods use session_ and lineTable_ without null checks
  // and rely on this having succeeded.
  if (session == nullptr || owner == nullptr || lineTable == nullptr) return false;
  session_ = session;
  owner_ = owner;
  lineTable_ = lineTable;
  return true;
}

// Reports error 122 against IID_IAAPC with kCallNotFound.
HRESULT CAAPC::NotFound(const char* className) { return ReportError(className, IID_IAAPC, 122, kCallNotFound); }

void CAAPC::SetHandle(int32_t handle) {
  std::lock_guard<std::mutex> g(mu_);
  handle_ = handle;
}

int32_t CAAPC::EnsureCallInfo() {
  int32_t handle;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Fast path: the info counts as loaded once there is a handle and a non-empty call number.
    if (handle_ != 0 && callNumber_[0] != '\0') return 0;
    handle = handle_;
  }
  if (handle == 0 || session_ == nullptr) return -1;
  ApcCallRecord record;
  // The session lookup runs without mu_ held.
  if (session_->GetAPCCallInfoFromHandle(handle, &record) != 0) return -1;
  std::lock_guard<std::mutex> g(mu_);
  if (handle_ != handle) return -1;  // detached or attached elsewhere meanwhile
  std::memcpy(callNumber_, record.CallNumber, sizeof callNumber_);
  // The last byte is forced to a terminator, so a call number that fills the field stays bounded.
  callNumber_[sizeof callNumber_ - 1] = '\0';
  sessionId_ = record.SessionId;
  return 0;
}

HRESULT CAAPC::Attached(Call* call) {
  std::lock_guard<std::mutex> g(mu_);
  // A detached object, with handle 0, gives NotFound.
  if (handle_ == 0) return NotFound("AAPC");
  call->handle = handle_;
  call->sessionId = sessionId_;
  return S_OK;
}

HRESULT CAAPC::WithCallInfo(Call* call) {
  HRESULT hr = Attached(call);
  if (FAILED(hr)) return hr;
  // Attached runs twice: the first call fails fast when detached, and the second picks up the
  // session id that EnsureCallInfo has just stored.
  if (EnsureCallInfo() != 0) return NotFound("AAPC");
  return Attached(call);
}

HRESULT CAAPC::CallRecordOf(ApcCallRecord* out) {
  Call call;
  const HRESULT hr = Attached(&call);
  if (FAILED(hr)) return hr;
  // Fetches a fresh record on every call and returns E_FAIL when the session cannot find the
  // handle.
  if (session_ == nullptr || session_->GetAPCCallInfoFromHandle(call.handle, out) != 0) return E_FAIL;
  return S_OK;
}

HRESULT CAAPC::GetCallData(const char* method, int32_t kind, BSTR* out) {
  return Guarded("CAAPC", method, [&]() -> HRESULT {
    Call call;
    HRESULT hr = Attached(&call);
    if (FAILED(hr)) return hr;
    // One extra zeroed character keeps the text terminated even when the session fills every data
    // character.
    std::vector<char> buffer(CASession::kApcDataChars + 1, '\0');
    hr = session_->Cmd_APC_GET_DATA(call.sessionId, call.handle, kind, buffer.data());
    if (FAILED(hr)) return hr;
    return GiveText(Bounded(buffer.data(), buffer.size()), out);
  });
}

HRESULT CAAPC::SetCallData(const char* method, int32_t kind, const char* text) {
  return Guarded("CAAPC", method, [&]() -> HRESULT {
    Call call;
    const HRESULT hr = Attached(&call);
    if (FAILED(hr)) return hr;
    // text may be null; Put passes null for a null BSTR.
    return session_->Cmd_APC_SET_DATA(call.sessionId, call.handle, kind, text);
  });
}

// Needs no call info, only an attached handle.
HRESULT CAAPC::get_CallHandle(LONG* pVal) {
  return Guarded("CAAPC", "get_CallHandle", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    Call call;
    const HRESULT hr = Attached(&call);
    if (FAILED(hr)) return hr;
    *pVal = call.handle;
    return S_OK;
  });
}

HRESULT CAAPC::get_CallNumber(BSTR* pVal) {
  return Guarded("CAAPC", "get_APCCallNumber", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    Call call;
    const HRESULT hr = WithCallInfo(&call);
    if (FAILED(hr)) return hr;
    std::string number;
    {
      std::lock_guard<std::mutex> g(mu_);
      number = Bounded(callNumber_, sizeof callNumber_);
    }
    return GiveText(number, pVal);
  });
}

HRESULT CAAPC::get_Port(BSTR* pVal) {
  return Guarded("CAAPC", "get_Port", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    int32_t handle;
    {
      std::lock_guard<std::mutex> g(mu_);
      handle = handle_;
    }
    std::string port;
    {
      LineTableLock lock(*lineTable_);
      // The handle is looked up as a line pad; a handle with no line record returns S_OK with a
      // null string.
      const CLineRecord* line = handle != 0 ? lineTable_->GetByPad(handle) : nullptr;
      if (line == nullptr) return S_OK;
      port = Bounded(line->PhysicalPort, sizeof line->PhysicalPort);
    }
    return GiveText(port, pVal);
  });
}

HRESULT CAAPC::get_CallProperty(IAAPCCallPropt** pVal) {
  return Guarded("CAAPC", "get_CallProperty", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    Call call;
    HRESULT hr = WithCallInfo(&call);
    if (FAILED(hr)) return hr;
    ComPtr<ComObject<CAAPCCallPropt>> property;
    hr = platform::com::CreateObject(&property);
    if (FAILED(hr)) return hr;
    // The property object keeps this CAAPC as its owner and delegates every getter and setter to
    // it.
    property->SetOwner(this);
    *pVal = static_cast<IAAPCCallPropt*>(property.Detach());
    return S_OK;
  });
}

HRESULT CAAPC::MakeCallCommon(const char* method, BSTR DestNum, BSTR AccountCode, int32_t tone, BSTR callerNum) {
  return Guarded("CAAPC", method, [&]() -> HRESULT {
    const std::string destination = Ansi(DestNum);
    // A null or empty destination returns S_OK without sending anything, and the handle stays
    // unchanged.
    if (destination.empty()) return S_OK;
    const std::string account = Ansi(AccountCode);
    const std::string caller = Ansi(callerNum);
    int32_t handle = 0;
    const HRESULT hr = session_->Cmd_APC_MAKE_CALL(destination.c_str(), account.c_str(), tone, caller.c_str(), &handle);
    // Only on success does the new call's handle replace the current one.
    if (SUCCEEDED(hr)) SetHandle(handle);
    return hr;
  });
}

HRESULT CAAPC::MakeCall(BSTR DestNum, BSTR AccountCode) { return MakeCallCommon("MakeCall", DestNum, AccountCode, 0, nullptr); }

HRESULT CAAPC::MakeCallEx(BSTR DestNum, BSTR AccountCode, VARIANT_BOOL bToneDetect, BSTR callerNum) {
  return MakeCallCommon("MakeCallEx", DestNum, AccountCode, bToneDetect == VARIANT_TRUE ? 1 : 0, callerNum);
}

HRESULT CAAPC::MakeCallByTrk(BSTR DestNum, BSTR AccountCode, VARIANT_BOOL bToneDetect, BSTR callerNum, LONG lTrkPad) {
  return Guarded("CAAPC", "MakeCallByTrk", [&]() -> HRESULT {
    {
      LineTableLock lock(*lineTable_);
      const CLineRecord* line = lTrkPad != 0 ? lineTable_->GetByPad(lTrkPad) : nullptr;
      // The pad must name an existing trunk line. The check is made under the line-table lock, and
      // the lock is released before the command is sent.
      if (line == nullptr || line->Type != A_LINE_TRUNK) return E_INVALIDARG;
    }
    const std::string destination = Ansi(DestNum);
    if (destination.empty()) return S_OK;
    const std::string account = Ansi(AccountCode);
    const std::string caller = Ansi(callerNum);
    const HRESULT hr = session_->Cmd_APC_MAKECALL(destination.c_str(), account.c_str(),
                                                  bToneDetect == VARIANT_TRUE ? 1 : 0, caller.c_str(), lTrkPad);
    // On success the trunk pad itself becomes the handle.
    if (SUCCEEDED(hr)) SetHandle(lTrkPad);
    return hr;
  });
}

HRESULT CAAPC::Attach(LONG lHandle) {
  return Guarded("CAAPC", "Attach", [&]() -> HRESULT {
    // A zero handle reports error 122 with kNoHandle.
    if (lHandle == 0) return ReportError("AAPC", IID_IAAPC, 122, kNoHandle);
    {
      // Another call's number and session id must not stay with the new handle.
      std::lock_guard<std::mutex> g(mu_);
      handle_ = lHandle;
      callNumber_[0] = '\0';
      sessionId_ = -1;
    }
    if (EnsureCallInfo() != 0) {
      // When the call info cannot be loaded, the object is left detached.
      SetHandle(0);
      return NotFound("AAPC");
    }
    return S_OK;
  });
}

HRESULT CAAPC::Detach() {
  std::lock_guard<std::mutex> g(mu_);
  // Detach never fails, even when nothing is attached.
  handle_ = 0;
  sessionId_ = -1;
  callNumber_[0] = '\0';
  return S_OK;
}

HRESULT CAAPC::DropCall() {
  return Guarded("CAAPC", "DropCall", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    return FAILED(hr) ? hr : session_->Cmd_APC_DROP_CALL(c.sessionId, c.handle);
  });
}

HRESULT CAAPC::PlayDTMFTone(BSTR DTMFData) {
  return Guarded("CAAPC", "PlayDTMFTone", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    const std::string digits = Ansi(DTMFData);
    // The call is checked before the digits, so a detached object gives NotFound even with empty
    // digits.
    if (digits.empty()) return E_INVALIDARG;
    return session_->Cmd_APC_PLAY_DTMF(c.sessionId, c.handle, digits.c_str());
  });
}

HRESULT CAAPC::TransferTo(A_APC_TRANSFER_TYPE Type, BSTR TargetNum, BSTR DestNum, LONG Timeout) {
  return Guarded("CAAPC", "TransferTo", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    const std::string destination = Ansi(DestNum);
    // TargetNum is parsed as a leading decimal, so "205" gives 205 and a non-numeric target gives
    // 0; the final 0 is the priority.
    return session_->Cmd_APC_TRANSFER_CALL(c.sessionId, c.handle, Type, DecimalValue(Ansi(TargetNum)),
                                           destination.c_str(), Timeout, 0);
  });
}

HRESULT CAAPC::TransferToWG(BSTR WGNum, LONG nPriority, LONG Timeout) {
  return Guarded("CAAPC", "TransferToWG", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    // A null workgroup gives E_FAIL; the transfer type is fixed at 1, and the number is sent both
    // parsed and as text.
    if (WGNum == nullptr) return E_FAIL;
    const std::string workgroup = Ansi(WGNum);
    return session_->Cmd_APC_TRANSFER_CALL(c.sessionId, c.handle, 1, DecimalValue(workgroup), workgroup.c_str(),
                                           Timeout, nPriority);
  });
}

HRESULT CAAPC::PlayVoiceCommon(const char* method, BSTR cutoffstring, BSTR FileName_, LONG SequenceId,
                               const LONG* offset) {
  return Guarded("CAAPC", method, [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    std::string file, cutoff;
    if (!FileName(FileName_, &file) || !CutOff(cutoffstring, &cutoff)) return E_INVALIDARG;
    // An offset selects the second play command; without one the plain play command is used.
    if (offset != nullptr)
      return session_->CMD_APC_PLAY_VOICE2(c.sessionId, c.handle, cutoff.c_str(), file.c_str(), SequenceId, *offset);
    return session_->Cmd_APC_PLAY_VOICE(c.sessionId, c.handle, cutoff.c_str(), file.c_str(), SequenceId);
  });
}

HRESULT CAAPC::PlayVoice(BSTR cutoffstring, BSTR FileName_, LONG SequenceId) {
  return PlayVoiceCommon("PlayVoice", cutoffstring, FileName_, SequenceId, nullptr);
}

HRESULT CAAPC::PlayVoiceEx(BSTR cutoffstring, BSTR FileName_, LONG lSequenceId, LONG lOffset) {
  return PlayVoiceCommon("PlayVoiceEx", cutoffstring, FileName_, lSequenceId, &lOffset);
}

HRESULT CAAPC::RecordVoice(BSTR cutoffstring, BSTR FileName_, LONG SequenceId, A_APC_RECORD_MODE RecordMode) {
  return Guarded("CAAPC", "RecordVoice", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    const std::string file = Ansi(FileName_);
    std::string cutoff;
    // Unlike FileName, recording accepts a name that ends in '\' and checks only that it is not
    // empty.
    if (file.empty() || !CutOff(cutoffstring, &cutoff)) return E_INVALIDARG;
    return session_->Cmd_APC_RECORD_VOICE(c.sessionId, c.handle, cutoff.c_str(), file.c_str(), SequenceId,
                                          RecordMode);
  });
}

HRESULT CAAPC::StopPlayVoice(A_APC_STOP_PLAY_TYPE Type) {
  return Guarded("CAAPC", "StopPlayVoice", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    return FAILED(hr) ? hr : session_->Cmd_APC_STOP_PLAY_VOICE(c.sessionId, c.handle, Type);
  });
}

HRESULT CAAPC::StopRecordVoice(A_APC_STOP_RECORD_TYPE Type) {
  return Guarded("CAAPC", "StopRecordVoice", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    return FAILED(hr) ? hr : session_->Cmd_APC_STOP_RECORD_VOICE(c.sessionId, c.handle, Type);
  });
}

HRESULT CAAPC::SwitchMusic(A_APC_SWITCHMUSIC_MODE Mode) {
  return Guarded("CAAPC", "SwitchMusic", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    return FAILED(hr) ? hr : session_->Cmd_APC_SWITCH_MUSIC(c.sessionId, c.handle, Mode);
  });
}

HRESULT CAAPC::RingExtension(A_APC_RING_TYPE RingType, BSTR DestNum) {
  return Guarded("CAAPC", "RingExtension", [&]() -> HRESULT {
    // Needs no attached call. A null destination returns S_OK, while an empty one is still sent.
    if (DestNum == nullptr) return S_OK;
    const std::string destination = Ansi(DestNum);
    int32_t handle = 0;
    const HRESULT hr = session_->Cmd_APC_RING_EXT(RingType, destination.c_str(), &handle);
    if (SUCCEEDED(hr)) SetHandle(handle);
    return hr;
  });
}

HRESULT CAAPC::ConnectTo(LONG lCalleeHandle) {
  return Guarded("CAAPC", "ConnectTo", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    // The caller's own call is checked first, then a zero callee gives NotFound.
    if (lCalleeHandle == 0) return NotFound("AAPC");
    return session_->Cmd_APC_CONNECT_CALL(c.sessionId, c.handle, lCalleeHandle);
  });
}

HRESULT CAAPC::SnatchLine(LONG nLinePad, LONG* pOtherPad) {
  return Guarded("CAAPC", "SnatchLine", [&]() -> HRESULT {
    if (pOtherPad == nullptr) return E_POINTER;
    // pOtherPad is both input and output: its value is sent, and the session's result is written
    // back even when the command fails.
    int32_t other = *pOtherPad;
    const HRESULT hr = session_->CMD_APC_SNATCH_LINE(nLinePad, &other);
    *pOtherPad = other;
    return hr;
  });
}

HRESULT CAAPC::PlayFiles(BSTR cutoffstring, BSTR lpFilePath, BSTR FileName_, LONG SequenceId) {
  return Guarded("CAAPC", "PlayFiles", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    if (FileName_ == nullptr || lpFilePath == nullptr) return E_INVALIDARG;
    // The length is measured in UTF-16 units before conversion and must be between 1 and 3000.
    const size_t length = SysStringLen(FileName_);
    if (length < 1 || length > kMaxPlayFiles) return E_INVALIDARG;
    std::string cutoff;
    if (!CutOff(cutoffstring, &cutoff)) return E_INVALIDARG;
    const std::string path = Ansi(lpFilePath);
    const std::string files = Ansi(FileName_);
    return session_->Cmd_APC_PLAY_FILES(c.sessionId, c.handle, SequenceId, cutoff.c_str(), path.c_str(),
                                        files.c_str());
  });
}

HRESULT CAAPC::CallRecord(A_RECORDVOICE_ACTION Action, A_RECORDVOICE_DESTTYPE Type, A_RECORDVOICE_RATE Rate,
                          BSTR bstrFileName, BSTR bstrExtNum, VARIANT_BOOL bIsAppend) {
  return Guarded("CAAPC", "CallRecord", [&]() -> HRESULT {
    // Needs no attached call; it works on the pad of the given extension.
    if (session_ == nullptr) return E_FAIL;
    const std::string extension = Ansi(bstrExtNum);
    int32_t rate = Rate;
    // An extension such as "TRK5" forces the PCM rate whatever Rate says.
    if (extension.rfind("TRK", 0) == 0) rate = A_RECORDVOICE_RATE_PCM;
    // An empty extension, or one the session cannot find, gives pad 0 and therefore kInvalidPad.
    const int32_t pad = extension.empty() ? 0 : session_->FindLinePadByNumber(extension.c_str());
    if (pad == 0) return kInvalidPad;
    const CallRecordSteps installed = GetCallRecordSteps();
    const CallRecordSteps steps = installed ? installed : &RecordCallOfPad;
    return steps(*session_, pad, Action, Type, rate, Ansi(bstrFileName), bIsAppend == VARIANT_TRUE);
  });
}

HRESULT CAAPC::CollectDigit(LONG minlen, LONG maxlen, LONG lTimeout, BSTR* pVal) {
  // Not wrapped in Guarded; it has its own try block so that collection can be disabled
  // afterwards.
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  Call c;
  HRESULT hr = Attached(&c);
  if (FAILED(hr)) return hr;
  if (maxlen > static_cast<LONG>(kMaxDigits)) maxlen = static_cast<LONG>(kMaxDigits);
  if (minlen < 0) minlen = 0;
  // maxlen is capped at 128 and minlen raised to 0 before the swap, so minlen 6 and maxlen 3
  // become 3 and 6.
  if (minlen > maxlen) std::swap(minlen, maxlen);
  platform::win::Clock& clock = platform::win::CurrentClock();
  try {
    // Time is counted in whole seconds because lTimeout is compared in seconds.
    const uint64_t startSeconds = clock.NowMs() / 1000;
    // Collection is switched on before polling and off again on timeout and after the loop.
    session_->EnableAPCCollectDigit(c.handle, 1);
    std::string collected;
    char buffer[kMaxDigits + 1];
    for (;;) {
      const int32_t n = session_->GetAPCCollectDigit(c.handle, buffer, sizeof buffer);
      if (n == -1) return kCallNotFound;  // the call is gone, and its record with it
      if (n > 0) {
        collected.append(buffer, strnlen(buffer, sizeof buffer));
        // Polling stops as soon as maxlen digits have arrived.
        if (collected.size() >= static_cast<size_t>(maxlen)) break;
      }
      const uint64_t elapsed = clock.NowMs() / 1000 - startSeconds;
      // With lTimeout 3, the loop ends on the first poll where the whole-second count since the
      // start exceeds 3; a negative timeout counts as 0.
      if (elapsed > static_cast<uint64_t>(lTimeout < 0 ? 0 : lTimeout)) {
        // Too few digits gives kCollectTimeout and no text; at least minlen digits are returned as
        // they stand.
        if (collected.size() < static_cast<size_t>(minlen)) {
          session_->EnableAPCCollectDigit(c.handle, 0);
          return kCollectTimeout;
        }
        break;
      }
      clock.SleepMs(kCollectPollMs);
    }
    // A poll can overshoot: with maxlen 4, "12345" becomes "1234".
    if (collected.size() > static_cast<size_t>(maxlen)) collected.resize(static_cast<size_t>(maxlen));
    hr = GiveText(collected, pVal);
  } catch (...) {
    LogException("CAAPC", "CollectDigit");
    hr = E_FAIL;
  }
  session_->EnableAPCCollectDigit(c.handle, 0);
  return hr;
}

HRESULT CAAPC::AnswerCall(LONG lHandle) {
  // These handle commands need no attached call; handles of 0 or below are refused.
  return Guarded("CAAPC", "AnswerCall",
                 [&]() -> HRESULT { return lHandle <= 0 ? E_INVALIDARG : session_->CMD_APC_ANSWER_CALL(lHandle); });
}

HRESULT CAAPC::RejectCall(LONG lHandle, A_REJECT_CAUSE Cause) {
  return Guarded("CAAPC", "RejectCall", [&]() -> HRESULT {
    if (lHandle <= 0) return E_INVALIDARG;
    // Only the normal, busy and rejected causes are accepted.
    if (Cause != A_REJECT_CAUSE_NORMAL && Cause != A_REJECT_CAUSE_BUSY && Cause != A_REJECT_CAUSE_REJECTED)
      return E_INVALIDARG;
    return session_->CMD_APC_REJECT_CALL(lHandle, Cause);
  });
}

HRESULT CAAPC::PassCall(LONG lHandle) {
  return Guarded("CAAPC", "PassCall",
                 [&]() -> HRESULT { return lHandle <= 0 ? E_INVALIDARG : session_->CMD_APC_PASS_CALL(lHandle); });
}

HRESULT CAAPC::CallRejectSet(LONG nHoldonTime, VARIANT_BOOL bEnable) {
  return Guarded("CAAPC", "CallRejectSet", [&]() -> HRESULT {
    // A zero hold-on time gives E_FAIL.
    if (nHoldonTime == 0) return E_FAIL;
    const int32_t ownPad = session_->OwnPad();
    {
      LineTableLock lock(*lineTable_);
      // With no own line in the table, it returns S_OK without sending anything.
      if (ownPad == 0 || lineTable_->GetByPad(ownPad) == nullptr) return S_OK;
    }
    int32_t sessionId;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Uses the cached session id as it stands, which is -1 after Detach or before any call info
      // was loaded.
      sessionId = sessionId_;
    }
    return session_->CMD_APC_CALLREJECT_SET(sessionId, ownPad, nHoldonTime, bEnable);
  });
}

HRESULT CAAPC::ConnectBridge(LONG lBridge, A_APC_CONNX_TYPE nType, VARIANT_BOOL bHost) {
  return Guarded("CAAPC", "ConnectBridge", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    // Any value other than VARIANT_FALSE counts as host.
    return FAILED(hr) ? hr : session_->CMD_APC_CONNECT_BRIDGE(bHost != VARIANT_FALSE, c.handle, lBridge, nType);
  });
}

HRESULT CAAPC::DisconnectBridge(LONG lBridge) {
  return Guarded("CAAPC", "DisconnectBridge", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    return FAILED(hr) ? hr : session_->CMD_APC_DISCONNECT_BRIDGE(c.sessionId, c.handle, lBridge);
  });
}

HRESULT CAAPC::PlayTone(A_APC_TONE_TYPE nType, LONG lCount) {
  return Guarded("CAAPC", "PlayTone", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    return FAILED(hr) ? hr : session_->CMD_APC_PLAY_TONE(c.sessionId, c.handle, nType, lCount);
  });
}

HRESULT CAAPC::SendFax(BSTR FileName_, BSTR LocalId, BSTR RemoteId, LONG lFaxTag) {
  return Guarded("CAAPC", "SendFax", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    std::string file;
    // The file name, both ids and a non-negative tag are checked only after the call is found.
    if (!FileName(FileName_, &file) || LocalId == nullptr || RemoteId == nullptr || lFaxTag < 0) return E_INVALIDARG;
    const std::string local = Ansi(LocalId), remote = Ansi(RemoteId);
    return session_->Cmd_APC_SEND_FAX(c.sessionId, c.handle, file.c_str(), local.c_str(), remote.c_str(), lFaxTag);
  });
}

HRESULT CAAPC::ReceiveFax(BSTR FileName_, LONG lFaxTag) {
  return Guarded("CAAPC", "ReceiveFax", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    std::string file;
    if (!FileName(FileName_, &file) || lFaxTag < 0) return E_INVALIDARG;
    return session_->Cmd_APC_RECEIVE_FAX(c.sessionId, c.handle, file.c_str(), lFaxTag);
  });
}

HRESULT CAAPC::CancelFax(LONG Reason) {
  return Guarded("CAAPC", "CancelFax", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = WithCallInfo(&c);
    if (FAILED(hr)) return hr;
    // The call is checked before the reason, so a detached object gives NotFound even for a
    // negative reason.
    if (Reason < 0) return E_INVALIDARG;
    return session_->Cmd_APC_CANCEL_FAX(c.sessionId, c.handle, Reason);
  });
}

HRESULT CAAPC::PushURL(BSTR bstrURL) {
  return Guarded("CAAPC", "PushURL", [&]() -> HRESULT {
    Call c;
    const HRESULT hr = Attached(&c);
    if (FAILED(hr)) return hr;
    // A URL longer than 128 characters reports error 119; a null URL has length 0 and is sent as
    // empty text.
    if (SysStringLen(bstrURL) > kMaxUrl) return ReportError("AAPC", IID_IAAPC, 119, E_INVALIDARG);
    const std::string url = Ansi(bstrURL);
    return session_->Cmd_PUSH_URL(c.handle, url.c_str());
  });
}

// ---- AAPCCallPropt

HRESULT CAAPCCallPropt::get_CallHandle(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Without an owner every getter gives NotFound; each getter's null check comes first.
  if (!apc_) return CAAPC::NotFound("AAPCCallPropt");
  return apc_->get_CallHandle(pVal);
}
HRESULT CAAPCCallPropt::get_CallNumber(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  if (!apc_) return CAAPC::NotFound("AAPCCallPropt");
  return apc_->get_CallNumber(pVal);
}
HRESULT CAAPCCallPropt::get_Port(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  if (!apc_) return CAAPC::NotFound("AAPCCallPropt");
  return apc_->get_Port(pVal);
}

HRESULT CAAPCCallPropt::Data(const char* method, int32_t kind, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (!apc_) return CAAPC::NotFound("AAPCCallPropt");
  return apc_->GetCallData(method, kind, pVal);
}
HRESULT CAAPCCallPropt::Put(const char* method, int32_t kind, BSTR newVal) {
  // The owner is checked before Guarded. A null newVal is passed on as null text, and an empty one
  // as "".
  if (!apc_) return CAAPC::NotFound("AAPCCallPropt");
  return Guarded("CAAPCCallPropt", method, [&]() -> HRESULT {
    const std::string text = Ansi(newVal);
    return apc_->SetCallData(method, kind, newVal == nullptr ? nullptr : text.c_str());
  });
}

// The numbers are the data kinds passed to the session; 0 and 2 can be both read and written.
HRESULT CAAPCCallPropt::get_RawIVRData(BSTR* pVal) { return Data("GetRawIVRData", 0, pVal); }
HRESULT CAAPCCallPropt::put_RawIVRData(BSTR newVal) { return Put("PutRawIVRData", 0, newVal); }
HRESULT CAAPCCallPropt::get_FormData(BSTR* pVal) { return Data("GetFormData", 1, pVal); }
HRESULT CAAPCCallPropt::get_UserData(BSTR* pVal) { return Data("GetUserData", 2, pVal); }
HRESULT CAAPCCallPropt::put_UserData(BSTR newVal) { return Put("PutUserData", 2, newVal); }
HRESULT CAAPCCallPropt::get_URL(BSTR* pVal) { return Data("GetURL", 3, pVal); }
HRESULT CAAPCCallPropt::get_urlHistory(BSTR* pVal) { return Data("GetURLHistory", 4, pVal); }
HRESULT CAAPCCallPropt::get_AAHistoryData(BSTR* pVal) { return Data("GetHistoryData", 5, pVal); }

HRESULT CAAPCCallPropt::put_SKLR(LONG newVal) {
  if (!apc_) return CAAPC::NotFound("AAPCCallPropt");
  // Only the low byte is sent as one character, so 0x141 is sent as 0x41, and 0 is sent as empty
  // text.
  const char text[2] = {static_cast<char>(newVal & 0xFF), '\0'};
  return apc_->SetCallData("SetSKLR", 6, text);
}

template <class F>
HRESULT CAAPCCallPropt::FromRecord(const char* method, F&& give) {
  // Each property read fetches a fresh record through CallRecordOf; nothing is cached.
  if (!apc_) return CAAPC::NotFound("AAPCCallPropt");
  return Guarded("CAAPCCallPropt", method, [&]() -> HRESULT {
    ApcCallRecord record;
    const HRESULT hr = apc_->CallRecordOf(&record);
    if (FAILED(hr)) return hr;
    return give(record);
  });
}

HRESULT CAAPCCallPropt::get_ANINum(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return FromRecord("get_ANINum", [&](const ApcCallRecord& r) {
    return GiveText(Bounded(r.AniNumber, sizeof r.AniNumber), pVal);
  });
}
HRESULT CAAPCCallPropt::get_DNISNum(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return FromRecord("get_DNISNum", [&](const ApcCallRecord& r) {
    return GiveText(Bounded(r.DnisNumber, sizeof r.DnisNumber), pVal);
  });
}
HRESULT CAAPCCallPropt::get_ANIName(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return FromRecord("get_ANIName",
                    [&](const ApcCallRecord& r) { return GiveText(Bounded(r.AniName, sizeof r.AniName), pVal); });
}
HRESULT CAAPCCallPropt::get_DNISName(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return FromRecord("get_DNISName",
                    [&](const ApcCallRecord& r) { return GiveText(Bounded(r.DnisName, sizeof r.DnisName), pVal); });
}
HRESULT CAAPCCallPropt::get_SessionID(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return FromRecord("get_SessionID", [&](const ApcCallRecord& r) -> HRESULT {
    *pVal = r.SessionId;
    return S_OK;
  });
}

// ---- the event objects

HRESULT CAAPCState::get_CallHandle(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = f_.callHandle;
  return S_OK;
}
HRESULT CAAPCState::get_CurState(A_APC_STATE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<A_APC_STATE>(f_.state);
  return S_OK;
}

HRESULT CAAPCDigit::get_CallHandle(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = f_.callHandle;
  return S_OK;
}
HRESULT CAAPCDigit::get_Digit(BSTR* pVal) {
  return Guarded("CAAPCDigit", "get_Digit", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    // A zero digit gives an empty string instead of a one-character one.
    return GiveText(f_.digit == '\0' ? std::string() : std::string(1, f_.digit), pVal);
  });
}

void CAAPCCmdResult::Set(const ApcCmdResultFields& f) {
  handle_ = f.callHandle;
  command_ = f.command;
  result_ = f.result;
  returnValue_ = f.returnValue;
  // Stored atomically because get_ReturnValueEx may write it back.
  returnValueEx_.store(f.returnValueEx);
}
HRESULT CAAPCCmdResult::get_CallHandle(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = handle_;
  return S_OK;
}
HRESULT CAAPCCmdResult::get_CommandType(A_APC_CMD_TYPE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  int32_t type = 0;
  switch (command_) {
    // Maps the server's command code to the automation enum, for example 1053 to 1; any code not
    // listed gives 0.
    case 1052: type = 4; break;
    case 1053: type = 1; break;
    case 1054: type = 6; break;
    case 1055: type = 2; break;
    case 1056: type = 7; break;
    case 1057: type = 5; break;
    case 1058: type = 3; break;
    case 1063: type = 8; break;
    case 1094: type = 10; break;
    case 1095: type = 9; break;
    case 1096: type = 11; break;
    case 1145: type = 12; break;
    default: type = 0; break;
  }
  *pVal = static_cast<A_APC_CMD_TYPE>(type);
  return S_OK;
}
HRESULT CAAPCCmdResult::get_CommandResult(A_APC_CMD_RESULT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  int32_t result = 0;
  switch (result_) {
    // Maps the server's result code, for example -1 to 1 and 0 to 2; any other value gives 0.
    case 0: result = 2; break;
    case 1: result = 3; break;
    case 2: result = 4; break;
    case 3: result = 5; break;
    case 4: result = 6; break;
    case -1: result = 1; break;
    default: result = 0; break;
  }
  *pVal = static_cast<A_APC_CMD_RESULT>(result);
  return S_OK;
}
HRESULT CAAPCCmdResult::get_ReturnValue(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = returnValue_;
  return S_OK;
}
HRESULT CAAPCCmdResult::get_ReturnValueEx(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  int32_t v = returnValueEx_.load();
  // A negative value is clamped to 0 and stored back, so every later read also returns 0.
  if (v < 0) {
    returnValueEx_.store(0);
    v = 0;
  }
  *pVal = v;
  return S_OK;
}

// ---- the session's makers

HRESULT CreateAPC(CASession& session, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<CAAPC>> apc;
  const HRESULT hr = platform::com::CreateObject(&apc);
  if (FAILED(hr)) return hr;
  // When Init fails, E_FAIL is returned and the ComPtr releases the new object.
  if (!apc->Init(&session, session.GetUnknown(), session.LineTable())) return E_FAIL;
  *out = static_cast<IDispatch*>(apc.Detach());
  return S_OK;
}


HRESULT MakeApcState(CASession& s, const ApcStateFields& fields, IDispatch** out) {
  return MakeFilledObject<CAAPCState>(s, fields, out);
}
HRESULT MakeApcDigit(CASession& s, const ApcDigitFields& fields, IDispatch** out) {
  return MakeFilledObject<CAAPCDigit>(s, fields, out);
}
HRESULT MakeApcCmdResult(CASession& s, const ApcCmdResultFields& fields, IDispatch** out) {
  return MakeFilledObject<CAAPCCmdResult>(s, fields, out);
}

void InstallApcObjects() {
  std::lock_guard<std::mutex> g(installMu);
  // The service creator is always replaced, while each event maker is installed only when none
  // exists yet.
  CASession::SetServiceCreator(A_SERVICE_APC, &CreateAPC);
  InstallMakerIfEmpty<ApcStateFields>(&MakeApcState);
  InstallMakerIfEmpty<ApcDigitFields>(&MakeApcDigit);
  InstallMakerIfEmpty<ApcCmdResultFields>(&MakeApcCmdResult);
}

}  // namespace vexacom
