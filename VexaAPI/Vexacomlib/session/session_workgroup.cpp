// The session's workgroup, agent, supervision and relocation members: thin wrappers that look the
// lines up by their exact numbers and run the monitoring and workgroup commands.
#include <cstring>
#include <optional>
#include <string>

#include "platform/com/bstr.h"
#include "session/session.h"
#include "session/session_settings.h"
#include "trace.h"

namespace vexacom {
namespace {

// Maps the session's workgroup, agent-state, supervision, greeting and relocation members onto
// server commands. Each member turns its BSTR numbers into ANSI text, finds each line's pad in the
// session's line table under that table's lock, and passes the pads to the matching Cmd_ call. Pad
// 0 means "not found", and every caller of the lookups turns it into an error. The
// forced-workgroup, supervision and relocation paths also check the server generation and treat
// generation 0 as an unsupported server. CallMonitoring, CallMonitoringEx and RecordVoice share
// one path, Supervise, which also keeps the softphone's auto-answer on during the monitoring
// commands.
std::string Ansi(BSTR text) { return text ? platform::com::BstrToAnsi(text) : std::string(); }

// A negative command result is the member's answer; any other gives S_OK.
HRESULT NegativeOrOk(HRESULT hr) { return hr < 0 ? hr : S_OK; }

// Arms the process's softphone auto-answer for one command and disarms it on every way out.
class AutoAnswerArmed {
 public:
  // The softphone is taken only when the platform sets a factory. With no factory, or a factory
  // that yields null, phone_ stays null and both arming and disarming do nothing.
  AutoAnswerArmed() : phone_(CurrentSessionPlatform().softphone ? CurrentSessionPlatform().softphone() : nullptr) {
    if (phone_) phone_->SetAutoAnswer(true);
  }
  // Disarming in the destructor turns auto-answer off on an early return or an exception, as well
  // as on a normal return.
  ~AutoAnswerArmed() {
    if (phone_) phone_->SetAutoAnswer(false);
  }
  // Copying is deleted so that only one object performs the disarm; a copy would turn auto-answer
  // off a second time.
  AutoAnswerArmed(const AutoAnswerArmed&) = delete;
  AutoAnswerArmed& operator=(const AutoAnswerArmed&) = delete;

 private:
  ISoftphoneWrapper* phone_;
};

}  // namespace

// Returns the pad of the first line, in table order, whose Number matches exactly and whose Type
// is in types (any type when types is empty), or 0 when nothing matches. A null number, a missing
// table, or a number too long to fit the field with its terminator gives 0 without taking the
// lock.
int32_t CASession::FindLinePadExact(const char* number, std::initializer_list<int32_t> types) {
  if (number == nullptr || lineTable_ == nullptr || std::strlen(number) >= sizeof(CLineRecord{}.Number)) return 0;
  LineTableLock lock(*lineTable_);
  int32_t index = 0;
  while (CLineRecord* line = lineTable_->Next(&index)) {
    // Lines with pad 0 are skipped, which is what lets 0 mean "not found". The compare is bounded
    // by the field size so it never reads past Number.
    if (line->pad == 0 || std::strncmp(line->Number, number, sizeof line->Number) != 0) continue;
    if (types.size() == 0) return line->pad;
    for (int32_t t : types)
      if (line->Type == t) return line->pad;
  }
  return 0;
}

// An empty or null WGNum gives E_INVALIDARG, and a number that is not a workgroup line gives
// E_FAIL. A positive command result, such as S_FALSE, is reported as S_OK.
HRESULT CASession::LogonWG(BSTR WGNum) {
  return Guarded("CASession", "LogonWG", [&]() -> HRESULT {
    const std::string workgroup = Ansi(WGNum);
    if (workgroup.empty()) return E_INVALIDARG;
    const int32_t pad = FindLinePadExact(workgroup.c_str(), {A_LINE_WORKGROUP});
    if (pad == 0) return E_FAIL;
    return NegativeOrOk(Cmd_LOGONWG(workgroup.c_str(), pad));
  });
}

// Uses the same lookup and errors as LogonWG, and passes ReasonCode to the command as given.
HRESULT CASession::LogoutWG(BSTR WGNum, LONG ReasonCode) {
  return Guarded("CASession", "LogoutWG", [&]() -> HRESULT {
    const std::string workgroup = Ansi(WGNum);
    if (workgroup.empty()) return E_INVALIDARG;
    const int32_t pad = FindLinePadExact(workgroup.c_str(), {A_LINE_WORKGROUP});
    if (pad == 0) return E_FAIL;
    return NegativeOrOk(Cmd_LOGOUTWG(workgroup.c_str(), pad, ReasonCode));
  });
}

namespace {

// The forced logon/logout of an agent: both lines by exact number, then FORCELOGOUTWG.
template <class Session>
HRESULT ForceWorkgroup(Session& s, BSTR WGNum, BSTR AgentNum, int32_t direction) {
  // A missing version record counts as generation 0, which is traced and refused with E_NOTIMPL.
  // The 2000 generation gets the same result with no trace.
  const int32_t g = s.ServerVersion() ? s.ServerVersion()->generation : 0;
  if (g == 0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
    return E_NOTIMPL;
  }
  if (g == kGeneration2000) return E_NOTIMPL;
  const std::string workgroup = Ansi(WGNum);
  const std::string agent = Ansi(AgentNum);
  // An empty text skips the lookup and leaves pad 0. Only physical or virtual extensions count as
  // agents, so an agent number that names a workgroup also ends in E_INVALIDARG.
  const int32_t wgPad = workgroup.empty() ? 0 : s.FindLinePadExact(workgroup.c_str(), {A_LINE_WORKGROUP});
  const int32_t agentPad =
      agent.empty() ? 0 : s.FindLinePadExact(agent.c_str(), {A_LINE_PHYSICALEXT, A_LINE_VIRTUALEXT});
  if (wgPad == 0 || agentPad == 0) return E_INVALIDARG;
  // Both directions use this one command, told apart by direction (0 for logout, 1 for logon). Its
  // result is returned unchanged, including positive values.
  return s.Cmd_FORCELOGOUTWG(wgPad, agentPad, direction);
}

}  // namespace

HRESULT CASession::ForceLogoutWG(BSTR WGNum, BSTR AgentNum) {
  return Guarded("CASession", "ForceLogoutWG", [&] { return ForceWorkgroup(*this, WGNum, AgentNum, 0); });
}

HRESULT CASession::ForceLogonWG(BSTR WGNum, BSTR AgentNum) {
  return Guarded("CASession", "ForceLogonWG", [&] { return ForceWorkgroup(*this, WGNum, AgentNum, 1); });
}

namespace {

// The workgroup pad for the agent-state members: any line by number (ignoring case), which must
// be a workgroup.
int32_t AgentStateWorkgroup(CASession& s, CLineTable* table, BSTR WGNum) {
  // The pad is found by number first, then the type is read by pad under a separate lock. With no
  // table the type stays undefined, and the pad is refused.
  const std::string workgroup = Ansi(WGNum);
  const int32_t pad = workgroup.empty() ? 0 : s.FindLinePadByNumber(workgroup.c_str());
  if (pad == 0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "WG number is not valid.");
    return 0;
  }
  int32_t type = A_LINE_UNDEFINED;
  if (table != nullptr) {
    LineTableLock lock(*table);
    if (CLineRecord* line = table->GetByPad(pad)) type = line->Type;
  }
  if (type != A_LINE_WORKGROUP) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "This number is not a workgroup.");
    return 0;
  }
  return pad;
}

}  // namespace

HRESULT CASession::GetAgentState(BSTR WGNum, IDispatch** ppState) {
  return Guarded("CASession", "GetAgentState", [&]() -> HRESULT {
    if (ppState == nullptr) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "WG number is not valid.");
      return E_INVALIDARG;
    }
    *ppState = nullptr;
    const int32_t pad = AgentStateWorkgroup(*this, lineTable_, WGNum);
    if (pad == 0) return E_INVALIDARG;
    HRESULT parsed = S_OK;
    // The callback parses the reply parameters and stores that result; if it never runs, parsed
    // stays S_OK. A failed command result takes precedence over the parse result.
    const HRESULT hr = Cmd_GET_AGENTSTATE(pad, [&](CLinkParamList& params) {
      parsed = Process_GET_AGENTSTATE(params, ppState);
    });
    return FAILED(hr) ? hr : parsed;
  });
}

HRESULT CASession::SetAgentState(BSTR WGNum, VARIANT_BOOL Ready) {
  return Guarded("CASession", "SetAgentState", [&]() -> HRESULT {
    const int32_t pad = AgentStateWorkgroup(*this, lineTable_, WGNum);
    if (pad == 0) return E_INVALIDARG;
    // Any Ready value other than VARIANT_TRUE is sent as VARIANT_FALSE, so 1 is sent as not ready.
    return Cmd_SET_AGENTSTATE(pad, Ready == VARIANT_TRUE ? VARIANT_TRUE : VARIANT_FALSE);
  });
}

namespace {

enum class Supervision { kMonitoring, kMonitoringEx, kRecord };

// CallMonitoring, CallMonitoringEx and RecordVoice: the pads by exact number among all lines, the
// softphone's auto-answer around the monitoring commands, and the command by server generation.
HRESULT Supervise(CASession& s, Supervision kind, int32_t type, BSTR WGNum, BSTR AgentNum, BSTR ExtNum) {
  const std::string workgroup = Ansi(WGNum);
  const std::string agent = Ansi(AgentNum);
  const std::string extension = Ansi(ExtNum);
  if (workgroup.empty() || agent.empty() || (kind != Supervision::kMonitoring && extension.empty()))
    return E_INVALIDARG;
  // No type list is given, so these lookups match a line of any type, unlike LogonWG's
  // workgroup-only lookup.
  const int32_t wgPad = s.FindLinePadExact(workgroup.c_str());
  const int32_t agentPad = s.FindLinePadExact(agent.c_str());
  const int32_t extPad = kind == Supervision::kMonitoring ? 0 : s.FindLinePadExact(extension.c_str());
  if (kind == Supervision::kMonitoring && (wgPad == 0 || agentPad == 0)) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Invalide Pad number in workgroup pad %d, agent pad %d", wgPad, agentPad);
    return E_INVALIDARG;
  }
  if (kind != Supervision::kMonitoring && (wgPad == 0 || agentPad == 0 || extPad == 0)) {
    VXTRACE(TRACE_FAIL, kComTraceModule,
            "Invalide Pad number in workgroup pad %d, agent pad %d, monitor extension pad %d", wgPad, agentPad,
            extPad);
    return E_INVALIDARG;
  }
  // Auto-answer is armed before the version check, and destroying the optional disarms it on every
  // return below. Recording never arms it.
  std::optional<AutoAnswerArmed> armed;
  if (kind != Supervision::kRecord) armed.emplace();
  const int32_t g = s.ServerVersion() ? s.ServerVersion()->generation : 0;
  if (g == 0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
    // Generation 0 gives E_NOTIMPL for plain monitoring and E_FAIL for the other two kinds.
    return kind == Supervision::kMonitoring ? E_NOTIMPL : E_FAIL;
  }
  HRESULT hr = S_OK;
  switch (kind) {
    case Supervision::kMonitoring:
      // On the 2000 generation, types 5 and up are refused. Otherwise plain monitoring sends the
      // extended command with the session's own pad in the extension slot.
      if (g == kGeneration2000 && type >= 5) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "Current version don't support type: %d", type);
        return E_NOTIMPL;
      }
      hr = s.Cmd_CALLMONITORINGEX(type, wgPad, agentPad, s.OwnPad());
      break;
    case Supervision::kMonitoringEx:
      // On the 2000 generation, the extension pad found above is required but not sent, because
      // the older command takes only type, workgroup and agent.
      hr = g == kGeneration2000 ? s.Cmd_CALLMONITORING(type, wgPad, agentPad)
                                : s.Cmd_CALLMONITORINGEX(type, wgPad, agentPad, extPad);
      break;
    case Supervision::kRecord:
      if (g == kGeneration2000) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
        return E_FAIL;
      }
      hr = s.Cmd_VOICE_RECORD(type, wgPad, agentPad, extPad);
      break;
  }
  return NegativeOrOk(hr);
}

}  // namespace

HRESULT CASession::CallMonitoring(A_CALLMONITORING_TYPE Type, BSTR WGNum, BSTR AgentNum) {
  return Guarded("CASession", "CallMonitoring", [&] {
    return Supervise(*this, Supervision::kMonitoring, static_cast<int32_t>(Type), WGNum, AgentNum, nullptr);
  });
}

HRESULT CASession::CallMonitoringEx(A_CALLMONITORING_TYPE Type, BSTR WGNum, BSTR AgentNum, BSTR ExtNum) {
  return Guarded("CASession", "CallMonitoringEx", [&] {
    return Supervise(*this, Supervision::kMonitoringEx, static_cast<int32_t>(Type), WGNum, AgentNum, ExtNum);
  });
}

HRESULT CASession::RecordVoice(A_RECORDVOICE_TYPE Type, BSTR WGNum, BSTR AgentNum, BSTR ExtNum) {
  return Guarded("CASession", "RecordVoice", [&] {
    return Supervise(*this, Supervision::kRecord, static_cast<int32_t>(Type), WGNum, AgentNum, ExtNum);
  });
}

HRESULT CASession::ExtActivityGreeting(A_ACTIVITY_METHOD Method, LONG Index) {
  return Guarded("CASession", "ExtActivityGreeting", [&]() -> HRESULT {
    // Only a session whose own line is a physical or virtual extension may run this. An unknown
    // own pad or a missing table gives E_FAIL.
    int32_t type = A_LINE_UNDEFINED;
    if (lineTable_ != nullptr) {
      LineTableLock lock(*lineTable_);
      if (CLineRecord* own = lineTable_->GetByPad(OwnPad())) type = own->Type;
    }
    if (type != A_LINE_PHYSICALEXT && type != A_LINE_VIRTUALEXT) return E_FAIL;
    // Auto-answer is armed here without a guard: a failed command disarms it, but after success it
    // stays on.
    ISoftphoneWrapper* phone = CurrentSessionPlatform().softphone ? CurrentSessionPlatform().softphone() : nullptr;
    if (phone) phone->SetAutoAnswer(true);
    const HRESULT hr = Cmd_DO_ACTIVITY_ACTION(static_cast<int32_t>(Method), Index);
    if (FAILED(hr) && phone) phone->SetAutoAnswer(false);
    return hr;
  });
}

HRESULT CASession::RelocateIPExt(BSTR bstrOldExt, BSTR bstrNewExt, BSTR bstrOldPassWord, BSTR bstrNewPassWord,
                                 BSTR bstrIPAddr) {
  // This member runs outside Guarded; its own catch logs any exception and returns E_INVALIDARG.
  try {
    const int32_t g = Generation();
    if (g == 0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
      return E_NOTIMPL;
    }
    if (g == kGeneration2000) return E_NOTIMPL;
    const std::string oldExt = Ansi(bstrOldExt);
    const std::string newExt = Ansi(bstrNewExt);
    const std::string address = Ansi(bstrIPAddr);
    // Only the two extensions and the address must be non-empty; the passwords may be empty or
    // null.
    if (oldExt.empty() || newExt.empty() || address.empty()) return E_INVALIDARG;
    const std::string oldPassword = Ansi(bstrOldPassWord);
    const std::string newPassword = Ansi(bstrNewPassWord);
    return NegativeOrOk(Cmd_MGR_RELOCATE_IPEXT(oldExt.c_str(), newExt.c_str(), oldPassword.c_str(),
                                               newPassword.c_str(), address.c_str()));
  } catch (...) {
    LogException("CASession", "RelocateIPExt");
    return E_INVALIDARG;
  }
}

}  // namespace vexacom
