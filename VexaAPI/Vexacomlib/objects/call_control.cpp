/*
 * Implements the call-control COM object for one session's own line. Most methods find a call
 * through the line object, either the active call or the one at a given pad, check its state and
 * pad, and send one session command. Softphone methods fetch the softphone core through the
 * session and do nothing, or fail, when there is none. Transfer and conference by hook flash are
 * sent as simulated key strings and timed by a process-wide timing record with its own mutex.
 * Conferences on one session run one at a time through a registry, because each one zeroes and
 * later restores that session's EventFilter1.
 */
#include "objects/call_control.h"

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "host/cantivo_extension.h"
#include "line_table.h"
#include "link_packet.h"
#include "platform/com/bstr.h"
#include "platform/win/clock.h"
#include "session/session.h"
#include "session/session_settings.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::ComPtr;

// Failure codes returned directly or through Report: the first when there is no call to act on,
// the second for a call or line in the wrong state, the third when CallRecord resolves to pad 0.
constexpr HRESULT kNoActiveCall = static_cast<HRESULT>(0x8004A00Bu);
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8004A00Cu);
constexpr HRESULT kInvalidPad = static_cast<HRESULT>(0x8004ACBBu);
// Command number sent by ConferenceCommand for every member-level conference action; the
// sub-command parameter picks which action.
constexpr int32_t kCmdConference = 1093;
// Counted in UTF-16 units. RedirectEx's key string also passes through Dial, so "F" plus number
// plus sub-address must fit: a 20-digit number with an 11-character sub-address is 32 units and is
// refused.
constexpr size_t kMaxDialChars = 31;
// Counted in UTF-16 units of the BSTR, before ANSI conversion.
constexpr size_t kMaxUrlChars = 128;
constexpr size_t kRecordNameBytes = 128;

// Guards g_timing; an empty optional means the defaults from CallControlTiming's member
// initializers.
std::mutex g_timingMu;
std::optional<CallControlTiming> g_timing;

// A null BSTR becomes an empty string, so callers can always take c_str(). Callers that must pass
// null test the BSTR themselves.
std::string Ansi(BSTR text) { return text ? platform::com::BstrToAnsi(text) : std::string(); }
bool Empty(BSTR text) { return text == nullptr || SysStringLen(text) == 0; }

// Connected, playing, recording and their ends.
bool ConnectedLike(int32_t state) {
  // RedirectEx and ConferenceEx use this set to decide whether a call is past ringing; any other
  // value, including the -1 from an unreadable state, gives false.
  switch (state) {
    case 2:
    case 22:
    case 23:
    case 25:
    case 26:
    case 33:
    case 37:
      return true;
    default:
      return false;
  }
}

// Generations for which RecordCallOfPad refuses stop, pause and start with E_NOTIMPL; 0 is the
// generation used when the session reports no server version.
bool OldRecorder(int32_t generation) {
  return generation == 0 || generation == kGeneration2000 || generation == kGeneration2020 ||
         generation == kGeneration2500;
}

// A failed read gives -1 instead of an error, so each caller's own state test decides the outcome.
int32_t CallState(IACall* call) {
  A_CALL_STATE state{};
  return SUCCEEDED(call->get_State(&state)) ? static_cast<int32_t>(state) : -1;
}

// Gives 0 when the pad cannot be read; every caller treats pad 0 as no usable call.
int32_t CallPad(IACall* call) {
  LONG pad = 0;
  return SUCCEEDED(call->get_OtherPad(&pad)) ? static_cast<int32_t>(pad) : 0;
}

// The call-recording request: rate, 5000, the file name in 128 bytes, and (137-byte form) the
// append flag.
#pragma pack(push, 1)
struct RecordRequest {
  // Only 32 or 64 reach here; RecordCallOfPad rejects other rates.
  int32_t rate;
  int32_t fixed;
  // Zero-padded. A terminator is always present because names of 128 bytes or more are refused
  // before the copy.
  char fileName[kRecordNameBytes];
  // 0 or 1. It lies past the 136-byte form, so it is not sent to generation kGeneration2520.
  uint8_t append;
};
#pragma pack(pop)
// Pins the layout that the 136- or 137-byte size depends on. Without pack(1) the int32 alignment
// would pad 4+4+128+1 = 137 up to 140.
static_assert(sizeof(RecordRequest) == 137);
static_assert(offsetof(RecordRequest, fileName) == 8);
static_assert(offsetof(RecordRequest, append) == 136);

// One conference by hook flash per session at a time: it borrows the session's EventFilter1.
std::mutex g_conferenceMu;
// Sessions with a hook-flash conference in progress. A session appears here at most once because
// the constructor waits until it is absent before adding it.
std::vector<CASession*> g_conferencing;

// A scoped turn. Construction blocks while another conference on the same session is running, then
// registers the session; destruction removes it and wakes all waiters. Different sessions never
// block each other.
class ConferenceTurn {
 public:
  explicit ConferenceTurn(CASession* session) : session_(session) {
    std::unique_lock<std::mutex> lock(g_conferenceMu);
    // The predicate is checked again on every wake-up, so spurious wake-ups are harmless.
    g_turnChanged.wait(lock, [&] {
      for (CASession* s : g_conferencing)
        if (s == session_) return false;
      return true;
    });
    g_conferencing.push_back(session_);
  }
  ~ConferenceTurn() {
    {
      std::lock_guard<std::mutex> g(g_conferenceMu);
      // Removes every entry for the session. The lock is released before notifying so woken
      // threads can take it at once.
      std::erase(g_conferencing, session_);
    }
    // notify_all because waiters for different sessions share one condition variable; each waiter
    // checks only its own session.
    g_turnChanged.notify_all();
  }

 private:
  // One condition variable shared by all turns.
  static inline std::condition_variable g_turnChanged;
  CASession* session_;
};

}  // namespace

CallControlTiming CurrentCallControlTiming() {
  std::lock_guard<std::mutex> g(g_timingMu);
  // Returns a copy taken under the lock, so a concurrent SetCallControlTiming cannot tear it.
  return g_timing.value_or(CallControlTiming{});
}

// Copies the given record, so the caller's struct need not outlive the call.
void SetCallControlTiming(const CallControlTiming* timing) {
  std::lock_guard<std::mutex> g(g_timingMu);
  if (timing) {
    g_timing = *timing;
  } else {
    g_timing.reset();
  }
}

HRESULT CreateCallControl(CASession& session, IDispatch** out) {
  ComPtr<IALine> line;
  HRESULT hr = session.get_MyLine(line.GetAddressOf());
  if (FAILED(hr)) return hr;
  // A successful call that returns no line is still a failure.
  if (!line) return E_FAIL;
  ComPtr<platform::com::ComObject<CACallControl>> control;
  hr = platform::com::CreateObject(&control);
  if (FAILED(hr)) return hr;
  hr = control->Init(&session, line.Get());
  if (FAILED(hr)) return hr;
  // The caller receives the object's IDispatch; any failure in the earlier steps returns before
  // this point.
  return control->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

HRESULT CACallControl::Init(CASession* session, IDispatch* line) {
  session_ = session;
  // A counted reference: the object may outlive the client's own reference to the session.
  sessionRef_ = session != nullptr ? session->GetUnknown() : nullptr;
  // session_ and sessionRef_ are already set when a null line is rejected.
  if (line == nullptr) return E_POINTER;
  // If the line lacks IALine, line_ stays empty, and later members report no active call or fail.
  return line->QueryInterface(IID_IALine, line_.PutVoid());
}

void CACallControl::FinalRelease() {
  // The line and session references are dropped before the conventions helper is released.
  line_.Reset();
  sessionRef_.Reset();
  conventions_.Release(this);
}

// Every error from this class carries its class name and IID; textId selects the string-table
// text.
HRESULT CACallControl::Report(int textId, HRESULT hr) {
  return ReportError("ACallControl", IID_IACallControl, textId, hr);
}

// Any failure, or a successful lookup that returns no call, becomes error 117 with kNoActiveCall,
// and the underlying HRESULT is dropped. ReleaseAndGetAddressOf first releases any call the
// pointer already held.
HRESULT CACallControl::SelectCall(LONG pad, ComPtr<IACall>* call) {
  if (!line_) return Report(117, kNoActiveCall);
  const HRESULT hr = pad > 0 ? line_->FindCall(pad, call->ReleaseAndGetAddressOf())
                             : line_->get_ActiveCall(call->ReleaseAndGetAddressOf());
  if (FAILED(hr) || !*call) return Report(117, kNoActiveCall);
  return S_OK;
}

std::shared_ptr<CCantivoExtension> CACallControl::Phone() const {
  // Null when there is no session or no softphone wrapper; otherwise whatever Core returns, which
  // may itself be null.
  ISoftphoneWrapper* wrapper = session_ != nullptr ? session_->Softphone() : nullptr;
  return wrapper != nullptr ? wrapper->Core() : nullptr;
}

void CACallControl::ArmAutoAnswer(bool on) {
  // Uses the current session platform's softphone rather than session_, and does nothing when that
  // platform has none.
  const SessionPlatform platform = CurrentSessionPlatform();
  if (ISoftphoneWrapper* phone = platform.softphone()) phone->SetAutoAnswer(on);
}

// ---------------------------------------------------------------------------------------------
// Calls on the own line

HRESULT CACallControl::Dial(BSTR DestNum) {
  return Guarded("CACallControl", "Dial", [&]() -> HRESULT {
    // Empty input and input over 31 units are both rejected before conversion.
    if (Empty(DestNum) || SysStringLen(DestNum) > kMaxDialChars) return E_INVALIDARG;
    return session_->Cmd_SIM_CHARS(Ansi(DestNum).c_str(), 0);
  });
}

HRESULT CACallControl::Answer() {
  return Guarded("CACallControl", "Answer", [&]() -> HRESULT {
    // A softphone gets the first try, and only an exact S_OK ends there. S_FALSE or a failure
    // falls back to answering the ringing active call through the server.
    if (Phone() && AcceptCantivoCall(VARIANT_TRUE) == S_OK) return S_OK;
    ComPtr<IACall> call;
    HRESULT hr = SelectCall(0, &call);
    if (FAILED(hr)) return hr;
    const int32_t pad = CallPad(call.Get());
    // The call must be ringing and have a pad; otherwise error 119 with kInvalidState.
    if (CallState(call.Get()) != A_CALL_STATE_RING || pad == 0) return Report(119, kInvalidState);
    return session_->Cmd_ANSWER(pad);
  });
}

HRESULT CACallControl::AnswerEx(LONG nCallPad) {
  // Unlike Answer, this never tries the softphone, and the call can be picked by pad.
  return Guarded("CACallControl", "AnswerEx", [&]() -> HRESULT {
    ComPtr<IACall> call;
    HRESULT hr = SelectCall(nCallPad, &call);
    if (FAILED(hr)) return hr;
    const int32_t pad = CallPad(call.Get());
    if (CallState(call.Get()) != A_CALL_STATE_RING || pad == 0) return Report(119, kInvalidState);
    return session_->Cmd_ANSWER(pad);
  });
}

HRESULT CACallControl::Drop(IACall* CallObj) {
  return Guarded("CACallControl", "Drop", [&]() -> HRESULT {
    // While the softphone is online the drop goes to it, and CallObj is ignored, even when it is
    // null.
    if (const std::shared_ptr<CCantivoExtension> phone = Phone(); phone && phone->Online())
      return phone->DropCall(0);
    if (CallObj == nullptr) return E_POINTER;
    const int32_t pad = CallPad(CallObj);
    if (pad == 0) return Report(119, kInvalidState);
    return session_->Cmd_DROPCALL(pad);
  });
}

// A PSTN redirect with no sub-address.
HRESULT CACallControl::Redirect(BSTR DestNum) { return RedirectEx(DestNum, A_CALL_TYPE_PSTN, nullptr); }

HRESULT CACallControl::RedirectEx(BSTR DestNum, A_CALL_TYPE Type, BSTR SubDestNum) {
  return Guarded("CACallControl", "RedirectEx", [&]() -> HRESULT {
    if (Empty(DestNum)) return E_INVALIDARG;
    ComPtr<IACall> call;
    HRESULT hr = SelectCall(0, &call);
    if (FAILED(hr)) return hr;
    const int32_t state = CallState(call.Get());
    const int32_t pad = CallPad(call.Get());
    // State and pad are copied first, so the call object is released before the dial and the
    // sleep.
    call.Reset();
    if (pad == 0) return Report(119, kInvalidState);
    // Only a connected-like PSTN call uses hook flash. A ringing call or any non-PSTN type goes to
    // Cmd_REDIRECT.
    if (ConnectedLike(state) && Type == A_CALL_TYPE_PSTN) {
      // Transfer by hook flash: flash, the number (and sub-address), then on hook.
      std::u16string keys = u"F" + std::u16string(platform::com::BstrView(DestNum));
      if (SubDestNum != nullptr) keys += platform::com::BstrView(SubDestNum);
      platform::com::Bstr text(keys);
      hr = Dial(text.Get());
      // Nothing was keyed: going on hook now would only hang the call up.
      if (FAILED(hr)) return hr;
      // Waits while the keys are played. With default timing, "F" plus "1234" is 5 keys, so 5 ×
      // 100 = 500 ms; then going on hook completes the transfer.
      platform::win::CurrentClock().SleepMs(static_cast<uint32_t>(keys.size()) *
                                            CurrentCallControlTiming().perDialledCharMs);
      return SimOnHook();
    }
    // The temporaries from Ansi live until the end of the full expression, so both c_str pointers
    // stay valid during the command.
    return session_->Cmd_REDIRECT(pad, Ansi(DestNum).c_str(), Type,
                                  SubDestNum != nullptr ? Ansi(SubDestNum).c_str() : nullptr);
  });
}

HRESULT CACallControl::Hold() {
  return Guarded("CACallControl", "Hold", [&]() -> HRESULT {
    ComPtr<IACall> call;
    HRESULT hr = SelectCall(0, &call);
    if (FAILED(hr)) return hr;
    const int32_t pad = CallPad(call.Get());
    if (pad == 0) return Report(119, kInvalidState);
    // Cmd_HOLD's second argument is 0 here and in HoldEx, and 1 in UnHold.
    return session_->Cmd_HOLD(pad, 0);
  });
}

HRESULT CACallControl::HoldEx(LONG nCallPad) {
  return Guarded("CACallControl", "HoldEx", [&]() -> HRESULT {
    ComPtr<IACall> call;
    HRESULT hr = SelectCall(nCallPad, &call);
    if (FAILED(hr)) return hr;
    const int32_t pad = CallPad(call.Get());
    if (pad == 0) return Report(119, kInvalidState);
    return session_->Cmd_HOLD(pad, 0);
  });
}

HRESULT CACallControl::UnHold(IACall* CallObj) {
  return Guarded("CACallControl", "UnHold", [&]() -> HRESULT {
    if (CallObj == nullptr) return E_POINTER;
    const int32_t pad = CallPad(CallObj);
    // Only a held call with a pad can be resumed.
    if (CallState(CallObj) != A_CALL_STATE_HOLD || pad == 0) return Report(119, kInvalidState);
    // Armed before the command is sent and disarmed only if it fails; success leaves it armed.
    ArmAutoAnswer(true);
    const HRESULT hr = session_->Cmd_HOLD(pad, 1);
    if (hr < 0) ArmAutoAnswer(false);
    return hr;
  });
}

HRESULT CACallControl::SimOnHook() { return SimOnHookEx(0); }

HRESULT CACallControl::SimOnHookEx(LONG lValue) {
  return Guarded("CACallControl", "SimOnHookEx", [&]() -> HRESULT { return session_->Cmd_SIM_ONHOOK(lValue); });
}

HRESULT CACallControl::Ring() {
  return Guarded("CACallControl", "Ring", [&]() -> HRESULT {
    A_LINE_STATE state{};
    // A missing line or an unreadable line state is reported as the wrong state, just like a line
    // that is not idle.
    if (!line_ || FAILED(line_->get_State(&state)) || state != A_LINE_STATE_IDLE) return Report(119, kInvalidState);
    return session_->Cmd_RING(1, 1);
  });
}

// ---------------------------------------------------------------------------------------------
// Conference by hook flash

HRESULT CACallControl::Conference(BSTR OtherParty) { return ConferenceEx(OtherParty, 30); }

HRESULT CACallControl::ConferenceEx(BSTR OtherParty, LONG lTimeout) {
  return Guarded("CACallControl", "ConferenceEx", [&]() -> HRESULT {
    // The timeout is in seconds and must be 1 to 600.
    if (Empty(OtherParty) || lTimeout < 1 || lTimeout > 600) return E_INVALIDARG;
    {
      ComPtr<IACall> call;
      HRESULT hr = SelectCall(0, &call);
      if (FAILED(hr)) return hr;
      const int32_t state = CallState(call.Get());
      // A conferencing call also qualifies, so a further party can join a conference already in
      // progress.
      if ((!ConnectedLike(state) && state != A_CALL_STATE_CONFERENCING) || CallPad(call.Get()) == 0)
        return Report(119, kInvalidState);
    }
    return ConferenceSteps(Ansi(OtherParty), lTimeout);
  });
}

// The steps are: flash; wait up to softOffHookMs for soft off-hook or error; dial the party; wait
// up to the timeout for XFER_WAITFORONHOOK or error; pause; send "#". The do/while(false) lets
// each failed step break to the shared cleanup.
HRESULT CACallControl::ConferenceSteps(const std::string& otherParty, LONG timeoutSeconds) {
  const CallControlTiming timing = CurrentCallControlTiming();
  // The filter is the session's: two conferences at once would restore each other's zero.
  ConferenceTurn turn(session_);
  LONG savedFilter = 0;
  // If the read fails, savedFilter stays 0, and 0 is what gets restored.
  session_->get_EventFilter1(&savedFilter);
  session_->put_EventFilter1(0);
  bool ok = false;
  try {
    do {
      // Compared with S_OK, so S_FALSE also counts as a failed step.
      if (session_->Cmd_SIM_CHARS("F", 0) != S_OK) break;
      const int32_t dialTone[] = {A_LINE_STATE_SOFTOFFHOOK, A_LINE_STATE_ERROR};
      // Returns on either listed state or when time runs out. Only SOFTOFFHOOK continues; ERROR or
      // a timeout reports the wrong state.
      if (session_->WaitLineState(2, dialTone, -1, timing.softOffHookMs) != A_LINE_STATE_SOFTOFFHOOK) {
        Report(119, kInvalidState);
        break;
      }
      if (session_->Cmd_SIM_CHARS(otherParty.c_str(), 0) != S_OK) break;
      const int32_t joined[] = {A_LINE_STATE_XFER_WAITFORONHOOK, A_LINE_STATE_ERROR};
      // Seconds become milliseconds: at most 600 × 1000 = 600000, which fits easily.
      if (session_->WaitLineState(2, joined, -1, static_cast<uint32_t>(timeoutSeconds) * 1000u) !=
          A_LINE_STATE_XFER_WAITFORONHOOK) {
        Report(119, kInvalidState);
        break;
      }
      platform::win::CurrentClock().SleepMs(timing.conferenceSettleMs);
      // The conference counts as done only if the final "#" is accepted.
      ok = session_->Cmd_SIM_CHARS("#", 0) == S_OK;
    } while (false);
  } catch (...) {
    // On an exception the flash back and the filter restore still happen before rethrowing; the
    // turn is released during unwinding.
    session_->Cmd_SIM_CHARS("F", 0);
    session_->put_EventFilter1(savedFilter);
    throw;
  }
  // Back to the call that was active before.
  if (!ok) session_->Cmd_SIM_CHARS("F", 0);
  session_->put_EventFilter1(savedFilter);
  // Some failed steps have already recorded error 119 through Report, but the caller always gets
  // E_FAIL here.
  return ok ? S_OK : E_FAIL;
}

// Parameter 0 carries the pad and parameter 1 the sub-command. Callers use 1 join, 2 drop, 3 hold,
// 4 resume, 5 host, 6 mute and 7 unmute. If either parameter cannot be added, a trace is written
// and nothing is sent.
HRESULT CACallControl::ConferenceCommand(int32_t pad, int32_t subCommand) {
  CLinkParamList params;
  int status = params.AddInt(0, pad);
  if (status == LINK_OK) status = params.AddInt(1, subCommand);
  if (status != LINK_OK) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::CMD_CONFERENCE add param error: nRet = %d", status);
    return E_INVALIDARG;
  }
  return session_->SendCommand(kCmdConference, params);
}

HRESULT CACallControl::ConferenceJoinMember(LONG hPad) {
  return Guarded("CACallControl", "ConferenceJoinMember", [&] { return ConferenceCommand(hPad, 1); });
}

HRESULT CACallControl::ConferenceDropMember(LONG hPad) {
  return Guarded("CACallControl", "ConferenceDropMember", [&] { return ConferenceCommand(hPad, 2); });
}

HRESULT CACallControl::ConferenceHoldMember(VARIANT_BOOL bHold, LONG hPad) {
  return Guarded("CACallControl", "ConferenceHoldMember", [&]() -> HRESULT {
    if (!line_) return E_FAIL;
    ComPtr<IACall> call;
    const HRESULT hr = line_->FindCall(hPad, call.GetAddressOf());
    if (FAILED(hr) || !call) return hr;
    const int32_t state = CallState(call.Get());
    call.Reset();
    // Sub-command 3 is sent only for a held call with bHold TRUE, and 4 only from HOLD_CONFERENCE
    // with bHold 0. Any other combination sends nothing and returns FindCall's result.
    if (state == A_CALL_STATE_HOLD && bHold == VARIANT_TRUE) return ConferenceCommand(hPad, 3);
    if (state == A_CALL_STATE_HOLD_CONFERENCE && bHold == 0) return ConferenceCommand(hPad, 4);
    return hr;
  });
}

HRESULT CACallControl::ConferenceMute(LONG nCallPad, VARIANT_BOOL bMute) {
  return Guarded("CACallControl", "ConferenceMute",
                 [&] { return ConferenceCommand(nCallPad, bMute == VARIANT_TRUE ? 6 : 7); });
}

HRESULT CACallControl::ConferenceSetHost(LONG nHostPad) {
  return Guarded("CACallControl", "ConferenceSetHost", [&] { return ConferenceCommand(nHostPad, 5); });
}

// ---------------------------------------------------------------------------------------------
// Calls placed by the server

HRESULT CACallControl::MakeCall(BSTR DestNum, A_CALL_TYPE Type, BSTR SubAddr) {
  // Manual dialing plan, no account code, and the default TAC.
  return MakeCallEx(DestNum, Type, SubAddr, nullptr, A_DIALINGPLAN_MANU, nullptr);
}

HRESULT CACallControl::MakeCallEx(BSTR DestNum, A_CALL_TYPE Type, BSTR SubAddr, BSTR AccountCode,
                                  A_DIALINGPLAN_TYPE dialingPlanType, BSTR bstrTAC) {
  return Guarded("CACallControl", "MakeCallEx", [&]() -> HRESULT {
    if (Empty(DestNum)) return E_INVALIDARG;
    // A null TAC means "9". Only the first character is sent, and a TAC that converts to empty
    // sends '\0'.
    const std::string tac = bstrTAC != nullptr ? Ansi(bstrTAC) : std::string("9");
    // The softphone answers the call that the server places to this computer first.
    ArmAutoAnswer(true);
    HRESULT hr = S_OK;
    // Generation kGeneration2000 gets the older command, which has no account code, dialing plan
    // or TAC. Every nonzero generation other than that gets MAKECALLEX.
    const int32_t generation = session_->ServerVersion() ? session_->ServerVersion()->generation : 0;
    const std::string number = Ansi(DestNum);
    const std::string sub = Ansi(SubAddr);
    if (generation == 0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
      // Nothing was sent: report it, and leave no answer armed for a call that never comes.
      hr = E_NOTIMPL;
    } else if (generation == kGeneration2000) {
      hr = session_->Cmd_MAKECALL(number.c_str(), Type, SubAddr ? sub.c_str() : nullptr, 0);
    } else {
      const std::string account = Ansi(AccountCode);
      hr = session_->Cmd_MAKECALLEX(number.c_str(), Type, SubAddr ? sub.c_str() : nullptr,
                                    AccountCode ? account.c_str() : nullptr, 0, dialingPlanType,
                                    static_cast<unsigned char>(tac.empty() ? '\0' : tac[0]));
    }
    // Any failure, E_NOTIMPL included, disarms the answer armed above.
    if (hr < 0) ArmAutoAnswer(false);
    return hr;
  });
}

HRESULT CACallControl::MakeRespCall(BSTR, A_CALL_TYPE, BSTR, BSTR, LONG*) { return E_NOTIMPL; }

HRESULT CACallControl::Pickup(A_PICKUP_CALLTYPE nType, LONG nSession, BSTR bstrWG) {
  return Guarded("CACallControl", "Pickup", [&]() -> HRESULT {
    const std::string workgroup = Ansi(bstrWG);
    // A null workgroup is passed as null, and an empty one as an empty string.
    return session_->Cmd_CALLPICKUP(nType, nSession, bstrWG ? workgroup.c_str() : nullptr);
  });
}

// ---------------------------------------------------------------------------------------------
// Media, recording, pushed URLs and user data

HRESULT CACallControl::Play(BSTR Prompt) {
  return PlayEx(A_MEDIA_METHOD_PLAY, A_MEDIA_TYPE_PROMPT, Prompt, nullptr, 0, nullptr);
}

HRESULT CACallControl::PlayEx(A_PLAY_METHOD method, A_PLAY_TYPE Type, BSTR data, BSTR cutoffstring,
                              LONG lStartTimeOffset, LONG* lStopTimeOffset) {
  return Guarded("CACallControl", "PlayEx", [&]() -> HRESULT {
    if (Empty(data)) return E_INVALIDARG;
    const std::string cutoff = Ansi(cutoffstring);
    int32_t stop = 0;
    // A negative start offset is clamped to 0. A stop offset is requested only when the caller
    // supplied somewhere to put it.
    const HRESULT hr = session_->Cmd_PLAY(method, Type, cutoffstring ? cutoff.c_str() : nullptr, Ansi(data).c_str(),
                                          lStartTimeOffset > 0 ? lStartTimeOffset : 0,
                                          lStopTimeOffset ? &stop : nullptr);
    // Written even when the command fails; it is then 0 unless the session set it.
    if (lStopTimeOffset != nullptr) *lStopTimeOffset = stop;
    return hr;
  });
}

HRESULT CACallControl::Record(A_PLAY_METHOD method, A_PLAY_TYPE Type, BSTR data, BSTR cutoffstring) {
  return Guarded("CACallControl", "Record", [&]() -> HRESULT {
    // Only voice files can be recorded.
    if (Empty(data) || Type != A_MEDIA_TYPE_VOICEFILE) return E_INVALIDARG;
    const std::string cutoff = Ansi(cutoffstring);
    return session_->Cmd_RECORD(method, 0, cutoffstring ? cutoff.c_str() : nullptr, Ansi(data).c_str());
  });
}

HRESULT CACallControl::CallRecord(A_RECORDVOICE_ACTION Action, A_RECORDVOICE_DESTTYPE Type, A_RECORDVOICE_RATE Rate,
                                  BSTR bstrFileName, BSTR bstrExtNum, VARIANT_BOOL bIsAppend) {
  return Guarded("CACallControl", "CallRecord", [&]() -> HRESULT {
    if (session_ == nullptr || !line_) return E_FAIL;
    int32_t pad = 0;
    if (!Empty(bstrExtNum)) {
      // With an extension number the pad is looked up by number; otherwise the line's own pad is
      // used.
      pad = session_->FindLinePadByNumber(Ansi(bstrExtNum).c_str());
    } else {
      LONG own = 0;
      if (SUCCEEDED(line_->get_Pad(&own))) pad = own;
    }
    if (pad == 0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Invalid pad value on CACallControl::CallRecord!!");
      return kInvalidPad;
    }
    // A null file name converts to an empty name.
    return RecordCallOfPad(*session_, pad, Action, Type, Rate, Ansi(bstrFileName), bIsAppend == VARIANT_TRUE);
  });
}

HRESULT RecordCallOfPad(CASession& session, int32_t pad, int32_t action, int32_t type, int32_t rate,
                        const std::string& fileName, bool append) {
  const int32_t generation = session.ServerVersion() ? session.ServerVersion()->generation : 0;
  // Action 1 stops and 2 pauses; both are refused for old recorders before anything is sent.
  if (action == 1 || action == 2) {
    if (OldRecorder(generation)) return E_NOTIMPL;
    return action == 1 ? session.Cmd_STOP_CALLRECORD(pad) : session.Cmd_PAUSE_CALLRECORD(pad);
  }
  if (action != 0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Error record action [%d] in CACallControl::CallRecord().", action);
    return E_INVALIDARG;
  }
  if (type != 0 && type != 1) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Error record type [%d] in CACallControl::CallRecord()", type);
    return E_INVALIDARG;
  }
  if (rate != 32 && rate != 64) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Error record rate [%d] in CACallControl::CallRecord().", rate);
    return E_INVALIDARG;
  }
  // Invalid arguments are reported before unsupported ones, so a bad rate gives E_INVALIDARG even
  // on an old recorder.
  if (type == 0 || OldRecorder(generation)) return E_NOTIMPL;
  // The field holds 127 bytes and the terminator; a longer name is refused, not cut.
  if (fileName.size() >= kRecordNameBytes) return E_INVALIDARG;
  RecordRequest request;
  // Zeroing supplies the terminator, since the memcpy copies no NUL, and clears any unused bytes.
  std::memset(&request, 0, sizeof request);
  request.rate = rate;
  request.fixed = 5000;
  std::memcpy(request.fileName, fileName.data(), fileName.size());
  request.append = append ? 1 : 0;
  // Generation kGeneration2520 gets the 136-byte form without the append byte; every other
  // generation gets all 137 bytes.
  const int32_t size = generation == kGeneration2520 ? 136 : 137;
  return session.Cmd_START_CALLRECORD(1, pad, size, &request);
}

HRESULT CACallControl::PushURL(BSTR bstrURL) {
  return Guarded("CACallControl", "PushURL", [&]() -> HRESULT {
    ComPtr<IACall> call;
    HRESULT hr = SelectCall(0, &call);
    if (FAILED(hr)) return hr;
    const int32_t pad = CallPad(call.Get());
    if (pad == 0) return Report(119, kInvalidState);
    // The pad is checked before the length, so an over-long URL on a call without a pad reports
    // the state error. A null URL is allowed and sent as null.
    if (bstrURL != nullptr && SysStringLen(bstrURL) > kMaxUrlChars) return Report(119, E_INVALIDARG);
    const std::string url = Ansi(bstrURL);
    return session_->Cmd_PUSH_URL(pad, bstrURL ? url.c_str() : nullptr);
  });
}

// Finds the call's SessionID in the line table under the table lock, and under the call map's
// recursive mutex when there is one. The locks are released before the command is sent. A pad of 0
// or less gives E_INVALIDARG; a missing table, own record or call gives E_FAIL.
HRESULT CACallControl::UserData(LONG callPad, const char* text, bool clear) {
  if (callPad <= 0) return E_INVALIDARG;
  if (session_ == nullptr || session_->LineTable() == nullptr) return E_FAIL;
  int32_t callSession = 0;
  {
    CLineTable& table = *session_->LineTable();
    LineTableLock lock(table);
    CLineRecord* own = table.GetByPad(session_->OwnPad());
    if (own == nullptr) return E_FAIL;
    if (own->callMap) {
      std::lock_guard<std::recursive_mutex> g(own->callMap->lock);
      if (::vexacom::CallRecord* call = own->FindCall(callPad)) callSession = call->SessionID;
    } else if (::vexacom::CallRecord* call = own->FindCall(callPad)) {
      callSession = call->SessionID;
    }
  }
  // A SessionID of 0 is treated the same as not finding the call.
  if (callSession == 0) return E_FAIL;
  // text is ignored when clearing.
  return clear ? session_->CMD_CLEAR_USERDATA(callSession) : session_->Cmd_SET_USERDATA(callSession, text);
}

HRESULT CACallControl::SetUserData(LONG nCallPad, BSTR bstr) {
  return Guarded("CACallControl", "SetUserData", [&]() -> HRESULT {
    // A null BSTR sets empty user data; it does not clear it.
    const std::string text = Ansi(bstr);
    return UserData(nCallPad, text.c_str(), false);
  });
}

HRESULT CACallControl::ClearUserData(LONG nCallPad) {
  return Guarded("CACallControl", "ClearUserData", [&] { return UserData(nCallPad, nullptr, true); });
}

HRESULT CACallControl::SetAccountCode(BSTR newVal) {
  return Guarded("CACallControl", "SetAccountCode", [&]() -> HRESULT {
    // Null is rejected, but an empty string is sent.
    if (newVal == nullptr) return E_INVALIDARG;
    return session_->Cmd_Set_AccountCode(Ansi(newVal).c_str());
  });
}

// ---------------------------------------------------------------------------------------------
// The softphone

HRESULT CACallControl::AcceptCantivoCall(VARIANT_BOOL bAccept) {
  return Guarded("CACallControl", "AcceptCantivoCall", [&]() -> HRESULT {
    const std::shared_ptr<CCantivoExtension> phone = Phone();
    if (!phone) return E_FAIL;
    // Only VARIANT_TRUE answers; any other value rejects.
    return bAccept == VARIANT_TRUE ? phone->AnswerCall(0) : phone->RejectCall(0);
  });
}

HRESULT CACallControl::GetCantivoMute(VARIANT_BOOL* pVal) {
  return Guarded("CACallControl", "GetCantivoMute", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    int32_t mute = 0;
    const std::shared_ptr<CCantivoExtension> phone = Phone();
    // With no phone, or if GetMute leaves the value alone, the result is VARIANT_FALSE with S_OK.
    // Only a mute value of exactly 1 reads as TRUE.
    if (phone) phone->GetMute(&mute);
    *pVal = mute == 1 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CACallControl::SetCantivoMute(VARIANT_BOOL newVal) {
  return Guarded("CACallControl", "SetCantivoMute", [&]() -> HRESULT {
    const int32_t mute = newVal == VARIANT_TRUE ? 1 : 0;
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Set IP Call Mute = %d.\r\n", mute);
    const std::shared_ptr<CCantivoExtension> phone = Phone();
    if (!phone) return E_FAIL;
    return phone->SetMute(mute);
  });
}

// A null name fails even when there is no phone. With no phone the call succeeds without doing
// anything, and success codes such as S_FALSE become S_OK.
HRESULT CACallControl::DeviceSetter(BSTR name, bool ring) {
  if (name == nullptr) return E_FAIL;
  const std::shared_ptr<CCantivoExtension> phone = Phone();
  if (!phone) return S_OK;
  const std::string text = Ansi(name);
  // The byte length of the converted name, without the terminator.
  const int32_t length = static_cast<int32_t>(text.size());
  const HRESULT hr = ring ? phone->SetRingDevice(text.c_str(), length) : phone->SetAudioDevice(text.c_str(), length);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CACallControl::SetCantivoAudioDevice(BSTR bsDeviceName) {
  return Guarded("CACallControl", "SetCantivoAudioDevice", [&] { return DeviceSetter(bsDeviceName, false); });
}

HRESULT CACallControl::SetCantivoRingDevice(BSTR bsDeviceName) {
  return Guarded("CACallControl", "SetCantivoRingDevice", [&] { return DeviceSetter(bsDeviceName, true); });
}

HRESULT CACallControl::SetCantivoES(VARIANT_BOOL enableES, LONG ESThreshold) {
  return Guarded("CACallControl", "SetCantivoES", [&]() -> HRESULT {
    const std::shared_ptr<CCantivoExtension> phone = Phone();
    // Unlike the device and TOS setters, a missing phone is an error here. The threshold is passed
    // on unchecked.
    if (!phone) return E_FAIL;
    return phone->SetEchoSuppress(enableES == VARIANT_TRUE ? 1 : 0, ESThreshold);
  });
}

HRESULT CACallControl::SetCantivoTos(LONG lValue) {
  return Guarded("CACallControl", "SetCantivoTos", [&]() -> HRESULT {
    const std::shared_ptr<CCantivoExtension> phone = Phone();
    if (!phone) return S_OK;
    // Negative values wrap: -1 becomes 4294967295.
    const HRESULT hr = phone->SetTos(static_cast<uint32_t>(lValue));
    return FAILED(hr) ? hr : S_OK;
  });
}

HRESULT CACallControl::EnableCantivoRing(VARIANT_BOOL newVal) {
  return Guarded("CACallControl", "EnableCantivoRing", [&]() -> HRESULT {
    // RingEP's result is ignored, so this always returns S_OK.
    if (const std::shared_ptr<CCantivoExtension> phone = Phone()) phone->RingEP(0, newVal == VARIANT_TRUE ? 1 : 0);
    return S_OK;
  });
}

HRESULT CACallControl::GetCantivoOnline(VARIANT_BOOL* pVal) {
  return Guarded("CACallControl", "GetCantivoOnline", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    const std::shared_ptr<CCantivoExtension> phone = Phone();
    *pVal = phone && phone->Online() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

}  // namespace vexacom
