/*
 * Keeps a real-time model of workgroups and their agents for the supervisor view. CMonitor owns a
 * map of CWgpMonitorData, each owning CAgentMonitorData records keyed by agent number, all read
 * through the session when AddWorkgroup is called. Subscribe sets or clears the filter bits and
 * registers every workgroup and agent pad; OnRTMEvent then updates the status and call texts and
 * posts each agent change to the registered windows with the record's handle, which FindRecord
 * maps back. Supervise checks the target and starts or stops monitoring through CallMonitoringEx.
 * Model texts are ANSI.
 */
#include "Monitor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "AppMessage.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/ui/window.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

namespace ui = platform::ui;

namespace {

// Only spaces are trimmed; an all-space text gives an empty string, and "  ab " gives "ab".
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A UTF-8 text of this file in the ANSI code page of the model's texts.
std::string A(const char* utf8) { return platform::win::Utf8ToAnsi(utf8); }

// The BSTR is freed in every case, so the caller hands over ownership.
std::string TakeAnsi(BSTR text) {
  std::string out = text ? com::BstrToAnsi(text) : std::string();
  SysFreeString(text);
  return out;
}

com::Bstr Ansi(const std::string& text) { return com::Bstr::FromAnsi(text); }

// "%s" of a message replaced by `action` (both UTF-8).
std::string WithAction(const char* format, const char* action) {
  std::string text = format;
  const size_t at = text.find("%s");
  // Only the first "%s" is replaced; a format without one is returned unchanged.
  if (at != std::string::npos) text.replace(at, 2, action);
  return text;
}

com::ComPtr<IALine> LineOfNumber(IASession* session, const std::string& number) {
  com::ComPtr<IALine> line;
  // A failed lookup leaves an empty pointer, so callers test the pointer alone.
  if (session == nullptr || FAILED(session->FindLine(Ansi(number).Get(), line.GetAddressOf()))) line.Reset();
  return line;
}

com::ComPtr<IALine> LineOfPad(IASession* session, int32_t pad) {
  com::ComPtr<IALine> line;
  if (session == nullptr || FAILED(session->FindLineFromPad(pad, line.GetAddressOf()))) line.Reset();
  return line;
}

uintptr_t NextHandle() {
  // Handles count up from 1 across all records and the atomic keeps them distinct across threads;
  // 0 is never issued, and FindRecord treats it as no record.
  static std::atomic<uintptr_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

const char* AgentStatusText(int32_t status) {
  switch (status) {
    case 1:
    case 12:
      return "空闲";
    case 2:
      return "占线";
    case 3:
      return "震铃";
    case 4:
      return "文书处理";
    case 5:
      return "摘机";
    case 6:
      return "录音";
    case 7:
      return "CALLSWAP";
    case 8:
      return "虚拟座席";
    case 9:
      return "错误";
    case 10:
      return "未就绪";
    case 11:
      return "免打扰/转接";
    default:
      return "未知";
  }
}

std::string ReadinessText(int32_t mask) {
  // Bit 2 picks the first word, and bits 4 and 8 add words. The text always ends with a comma, so
  // pop_back is safe to call; mask 6 gives " (就绪,免打扰)".
  std::string text = (mask & 2) != 0 ? "就绪," : "等待,";
  if ((mask & 4) != 0) text += "免打扰,";
  if ((mask & 8) != 0) text += "自动转接,";
  text.pop_back();  // the last comma
  return " (" + text + ")";
}

// ---- records --------------------------------------------------------------------------------------

CAgentMonitorData::CAgentMonitorData(IASession* session, const std::string& agentNumber,
                                     const std::string& workgroupNumber)
    : workgroup(workgroupNumber), number(agentNumber), handle_(NextHandle()) {
  com::ComPtr<IALine> line = LineOfNumber(session, number);
  // An unknown number leaves pad and name at their defaults.
  if (!line) return;
  LONG p = 0;
  if (SUCCEEDED(line->get_Pad(&p))) pad = p;
  BSTR first = nullptr;
  BSTR last = nullptr;
  line->get_FirstName(&first);
  line->get_LastName(&last);
  // Trim removes the joining space when either part of the name is empty.
  name = Trim(TakeAnsi(first) + " " + TakeAnsi(last));
}

void CAgentMonitorData::RefreshCallInfo(IASession* session) {
  // The call fields are cleared first, so any early return leaves no call shown; otherNumber keeps
  // its last value.
  callStart = 0;
  callText.clear();
  callWorkgroup.clear();
  com::ComPtr<IALine> line = LineOfPad(session, pad);
  if (!line) return;
  // Line and call information are fetched from the server before the active call is read.
  session->GetLineInfoFromPad(pad);
  session->GetCallInfo(pad);
  com::ComPtr<IACall> call;
  if (FAILED(line->get_ActiveCall(call.GetAddressOf())) || !call) return;
  A_CALL_TYPE_DIRECTION direction{};
  call->get_Direction(&direction);
  // Directions 1 and 3 get "<= ", 2 and 4 get "=> ", and any other direction gets no arrow.
  if (direction == 1 || direction == 3) {
    callText = "<= ";
  } else if (direction == 2 || direction == 4) {
    callText = "=> ";
  }
  BSTR other = nullptr;
  call->get_OtherNum(&other);
  otherNumber = TakeAnsi(other);
  callText += otherNumber;
  BSTR wg = nullptr;
  // Only direction 3 reads the inbound workgroup; every other direction reads the outbound one.
  if (direction == 3) {
    call->get_WorkgroupNum(&wg);
  } else {
    call->get_OutboundWgp(&wg);
  }
  callWorkgroup = TakeAnsi(wg);
  // For example, direction 3, other party 5551234 and workgroup 800 give "<= 5551234 (工作组800)" in
  // ANSI.
  callText += A(" (工作组") + callWorkgroup + ")";
  LONG start = 0;
  if (SUCCEEDED(call->get_StartTime(&start))) callStart = start;
}

CWgpMonitorData::CWgpMonitorData(IASession* session, const std::string& workgroupNumber, bool supervisor,
                                 const std::string& ownExtension)
    : number(workgroupNumber) {
  if (com::ComPtr<IALine> line = LineOfNumber(session, number)) {
    LONG p = 0;
    if (SUCCEEDED(line->get_Pad(&p))) pad = p;
  }
  // Without supervisor rights, or without a session, only the workgroup's pad is read and there
  // are no agents.
  if (!supervisor || session == nullptr) return;
  com::ComPtr<IEnumWGMember> members;
  if (FAILED(session->EnumWGMember(Ansi(number).Get(), members.GetAddressOf())) || !members) return;
  for (;;) {
    com::ComPtr<IWGMemberInfo> member;
    ULONG fetched = 0;
    // Members are fetched one at a time until a failure or an empty fetch.
    if (FAILED(members->Next(1, member.GetAddressOf(), &fetched)) || fetched == 0 || !member) break;
    LONG memberPad = 0;
    member->get_LinePad(&memberPad);
    com::ComPtr<IALine> line = LineOfPad(session, memberPad);
    // A member whose pad has no line is skipped.
    if (!line) continue;
    BSTR text = nullptr;
    line->get_Number(&text);
    const std::string agent = TakeAnsi(text);
    // A number seen twice replaces the earlier record, and the new record has a new handle.
    agents[agent] = std::make_unique<CAgentMonitorData>(session, agent, number);
  }
  // Looked up after enumeration; it is null when the own extension is not a member.
  own = FindAgent(ownExtension);
}

CAgentMonitorData* CWgpMonitorData::FindAgent(const std::string& agent) const {
  auto it = agents.find(agent);
  return it == agents.end() ? nullptr : it->second.get();
}

// ---- the model ------------------------------------------------------------------------------------

CMonitor::CMonitor(IASession* session, bool supervisor) : session_(session), supervisor_(supervisor) {
  if (session_ == nullptr) return;
  com::ComPtr<IDispatch> service;
  com::ComPtr<IASysConfig> config;
  com::ComPtr<IDispatch> object;
  com::ComPtr<IASysReasonCodeTable> table;
  // Every step has to succeed; any failure leaves reasons_ empty, and GetReasonText then returns
  // empty texts.
  if (SUCCEEDED(session_->GetServiceObj(A_SERVICE_SYSCFG, service.GetAddressOf())) && service &&
      SUCCEEDED(service->QueryInterface(IID_IASysConfig, config.PutVoid())) && config &&
      SUCCEEDED(config->GetSysCfgObj(A_SYSCFG_TYPE_REASONCODETABLE, object.GetAddressOf())) && object &&
      SUCCEEDED(object->QueryInterface(IID_IASysReasonCodeTable, table.PutVoid())) && table) {
    LONG count = 0;
    if (SUCCEEDED(table->get_Count(&count)) && count > 0) {
      // Slot i holds the text for reason code i + 1.
      reasons_.resize(static_cast<size_t>(count));
      for (LONG i = 0; i < count; ++i) {
        BSTR text = nullptr;
        table->get_ReasonCode(i, &text);
        reasons_[static_cast<size_t>(i)] = TakeAnsi(text);
      }
    }
  }
  com::ComPtr<IALine> mine;
  if (SUCCEEDED(session_->get_MyLine(mine.GetAddressOf())) && mine) {
    BSTR text = nullptr;
    mine->get_Number(&text);
    ownExtension_ = TakeAnsi(text);
  }
}

CMonitor::~CMonitor() {
  // Real-time is stopped while the records still exist, so the stop entries list the same pads.
  Subscribe(A_RTM_STOP);
  workgroups_.clear();
}

void CMonitor::AddWorkgroup(const std::string& number) {
  // Adding a number again replaces the workgroup and all its agent records; handles of the old
  // records no longer resolve.
  workgroups_[number] = std::make_unique<CWgpMonitorData>(session_, number, supervisor_, ownExtension_);
}

void CMonitor::Subscribe(int32_t operation) {
  if (session_ == nullptr) return;
  LONG filter = 0;
  // The filter is read, changed and written back, so bits outside kMonitorFilterBits are kept.
  session_->get_EventFilter1(&filter);
  if (operation == A_RTM_START) {
    filter |= kMonitorFilterBits;
  } else {
    filter &= ~kMonitorFilterBits;
  }
  session_->put_EventFilter1(filter);
  com::ComPtr<IARTMEntries> entries;
  if (FAILED(CoCreateInstance(CLSID_ARTMEntries, nullptr, CLSCTX_INPROC_SERVER, IID_IARTMEntries, entries.PutVoid())) ||
      !entries) {
    return;
  }
  const A_RTM_OPERATION op = static_cast<A_RTM_OPERATION>(operation);
  for (const auto& [number, workgroup] : workgroups_) {
    LONG index = 0;
    // Each workgroup's pad is added, then its agents' pads; the returned index is not used.
    entries->AddEntry(workgroup->pad, op, 1, &index);
    for (const auto& [agent, record] : workgroup->agents) entries->AddEntry(record->pad, op, 1, &index);
  }
  // The whole list goes to the server in one call, for start and for stop alike.
  session_->SetRTMEntry(entries.Get());
}

void CMonitor::OnRTMEvent(int32_t type, IDispatch* event) {
  if (event == nullptr) return;
  if (type == kEventWorkgroupDir) {
    com::ComPtr<IWGDirRTMEvent> e;
    if (SUCCEEDED(event->QueryInterface(IID_IWGDirRTMEvent, e.PutVoid())) && e) OnWorkgroupUpdate(e.Get());
  } else if (type == kEventAgentDir) {
    com::ComPtr<IAgentDirRTMEvent> e;
    if (SUCCEEDED(event->QueryInterface(IID_IAgentDirRTMEvent, e.PutVoid())) && e) OnAgentUpdate(e.Get());
  }
}

std::string CMonitor::GetWorkgroupText(const std::string& number) {
  const CWgpMonitorData* workgroup = FindWorkgroup(number);
  return workgroup ? workgroup->statusText : std::string();
}

void CMonitor::OnWorkgroupUpdate(IWGDirRTMEvent* event) {
  BSTR text = nullptr;
  event->get_WGNum(&text);
  const std::string number = TakeAnsi(text);
  CWgpMonitorData* workgroup = FindWorkgroup(number);
  // Updates for workgroups not in the model are ignored.
  if (workgroup == nullptr) return;
  LONG logged = 0, busy = 0, queued = 0;
  event->get_NumAgentLogIn(&logged);
  event->get_NumAgentBusy(&busy);
  event->get_NumCallInQ(&queued);
  char counts[96];
  // snprintf stays within the buffer; logged 3, busy 1, queued 0 give "3，通话 1，队列 0".
  std::snprintf(counts, sizeof counts, "%d，通话 %d，队列 %d", static_cast<int>(logged), static_cast<int>(busy),
                static_cast<int>(queued));
  workgroup->statusText = A("工作组 ") + number + A("：登录 ") + A(counts);
}

void CMonitor::OnAgentUpdate(IAgentDirRTMEvent* event) {
  A_AGENT_STATE rawStatus{};
  event->get_Status(&rawStatus);
  const int32_t status = static_cast<int32_t>(rawStatus);
  const std::string statusText = A(AgentStatusText(status));
  A_AGENT_MASK mask{};
  event->get_Mask(&mask);
  const std::string readiness = A(ReadinessText(static_cast<int32_t>(mask)).c_str());
  // Busy covers statuses 2 and 3.
  const bool busy = status == 2 || status == 3;
  BSTR text = nullptr;
  event->get_AgentNum(&text);
  const std::string agent = TakeAnsi(text);
  LONG count = 0;
  event->get_GroupCount(&count);
  // One event can name the agent in several workgroups; each record for a monitored membership is
  // updated and notified separately.
  for (LONG i = 0; i < count; ++i) {
    BSTR wgText = nullptr;
    event->get_WGNum(i, &wgText);
    CWgpMonitorData* workgroup = FindWorkgroup(TakeAnsi(wgText));
    CAgentMonitorData* record = workgroup ? workgroup->FindAgent(agent) : nullptr;
    if (record == nullptr) continue;
    record->busy = busy;
    record->statusText = statusText;
    VARIANT_BOOL login = VARIANT_FALSE;
    event->get_Login(i, &login);
    if (login == VARIANT_FALSE) {
      LONG code = 0;
      event->get_ReasonCode(i, &code);
      // A reason is set only for a logout with a positive code; code 5 gives "[05] " followed by
      // the fifth reason. Otherwise reasonText keeps its earlier value.
      if (code > 0) {
        char head[16];
        std::snprintf(head, sizeof head, "[%02d] ", static_cast<int>(code));
        record->reasonText = head + GetReasonText(code);
      }
    }
    record->readyText = A(login != VARIANT_FALSE ? "登录" : "退出") + readiness;
    const int32_t previous = record->previousStatus;
    const auto clear = [record] {
      record->callText.clear();
      record->callWorkgroup.clear();
      record->callStart = 0;
    };
    // Statuses 1, 4 and 5 clear the call on entry. Status 2 refreshes it only when coming from
    // neither 2 nor 3, and status 3 refreshes it on entry. Any other status clears it unless the
    // previous status is 0.
    switch (status) {
      case 1:
      case 4:
      case 5:
        if (previous != status) clear();
        break;
      case 2:
        if (previous != 2 && previous != 3) record->RefreshCallInfo(session_);
        break;
      case 3:
        if (previous != 3) record->RefreshCallInfo(session_);
        break;
      default:
        if (previous != 0) clear();
        break;
    }
    record->previousStatus = status;
    // Each updated record is announced on its own.
    NotifyWindows(kMonitorAgentChange, record);
  }
}

std::string CMonitor::GetReasonText(int32_t code) const {
  // Codes 1 to size map to index code - 1; anything outside that range gives an empty text.
  if (code < 1 || static_cast<size_t>(code) > reasons_.size()) return {};
  return reasons_[static_cast<size_t>(code - 1)];
}

CWgpMonitorData* CMonitor::FindWorkgroup(const std::string& number) const {
  auto it = workgroups_.find(number);
  return it == workgroups_.end() ? nullptr : it->second.get();
}

CAgentMonitorData* CMonitor::FindRecord(uintptr_t handle) const {
  if (handle == 0) return nullptr;
  for (const auto& [number, workgroup] : workgroups_)
    for (const auto& [agent, record] : workgroup->agents)
      if (record->Handle() == handle) return record.get();
  return nullptr;
}

bool CMonitor::IsMember(const std::string& workgroup, const std::string& extension) const {
  const CWgpMonitorData* w = FindWorkgroup(workgroup);
  return w != nullptr && w->FindAgent(extension) != nullptr;
}

void CMonitor::GetSortedAgents(const CWgpMonitorData& workgroup, std::vector<std::string>& numbers, bool includeOwn) {
  numbers.clear();
  // The map's order is the byte order of the numbers.
  for (const auto& [number, record] : workgroup.agents) {
    // A null own pointer never equals a record, so nothing is skipped when the own extension is
    // not a member.
    if (!includeOwn && record.get() == workgroup.own) continue;
    numbers.push_back(number);
  }
}

bool CMonitor::AddWindow(HWND window) {
  if (window == nullptr) return false;
  // A window is listed only once, however often it is added.
  if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.push_back(window);
  return true;
}

bool CMonitor::RemoveWindow(HWND window) {
  if (window == nullptr) return false;
  auto it = std::find(windows_.begin(), windows_.end(), window);
  if (it == windows_.end()) return false;
  windows_.erase(it);
  return true;
}

void CMonitor::NotifyWindows(ui::WPARAM first, const CAgentMonitorData* record) {
  if (record == nullptr) return;
  for (HWND window : windows_) {
    // Messages carry the handle, not the pointer, so a window resolves it through FindRecord and a
    // record replaced meanwhile simply resolves to nothing.
    if (window != nullptr) ui::PostMessage(window, kMsgMonitorUpdate, first, static_cast<ui::LPARAM>(record->Handle()));
  }
}

bool CMonitor::Supervise(int32_t type, const CAgentMonitorData* record) {
  // Asking for the current type does nothing and returns false.
  if (type == monitoringType_) return false;
  const char* action = nullptr;
  if (type == kMonitorListen) {
    action = "监听";
  } else if (type == kMonitorBargeIn) {
    action = "插话";
  } else if (type == kMonitorNone && monitoringType_ == kMonitorListen) {
    action = "停止监听";
  } else if (type == kMonitorNone && monitoringType_ == kMonitorBargeIn) {
    action = "停止插话";
  } else {
    // The none type while nothing is being monitored, and any unknown type, end here.
    return false;
  }
  // Without a record the stored target is reused; stopping takes this path.
  std::string workgroup = monitoredWorkgroup_;
  std::string agent = monitoredAgent_;
  std::string outside = monitoredOutside_;
  if (record != nullptr) {
    // The target's status text has to be the busy text 占线 (status 2).
    if (record->statusText != A("占线")) {
      AppMessageBox(monitor_text::kNotTalking, ui::MB_ICONEXCLAMATION);
      return false;
    }
    // The workgroup marker is present only when RefreshCallInfo found an active call.
    if (record->callText.find(A("工作组")) == std::string::npos) {
      AppMessageBox(WithAction(monitor_text::kWorkgroupCallsOnly, action), ui::MB_ICONEXCLAMATION);
      return false;
    }
    // The call's workgroup is kept beside the call text, never parsed back out of it.
    workgroup = Trim(record->callWorkgroup);
    if (workgroup.empty()) {
      AppMessageBox(monitor_text::kBadWorkgroup, ui::MB_ICONEXCLAMATION);
      return false;
    }
    // The own extension has to be a member of the call's workgroup.
    if (!IsMember(workgroup, ownExtension_)) {
      AppMessageBox(WithAction(monitor_text::kNoRight, action), ui::MB_ICONEXCLAMATION);
      return false;
    }
    agent = record->number;
    outside = record->otherNumber;
  }
  // Without a session the request fails as E_FAIL and the failure message is shown.
  const HRESULT hr = session_ == nullptr
                         ? E_FAIL
                         : session_->CallMonitoringEx(static_cast<A_CALLMONITORING_TYPE>(type), Ansi(workgroup).Get(),
                                                      Ansi(agent).Get(), Ansi(ownExtension_).Get());
  // Only S_OK counts as success; any other result, S_FALSE included, is reported as a failure.
  if (hr == S_OK) {
    monitoringType_ = type;
    if (type == kMonitorNone) {
      monitoredWorkgroup_.clear();
      monitoredAgent_.clear();
      monitoredOutside_.clear();
    } else {
      monitoredWorkgroup_ = workgroup;
      monitoredAgent_ = agent;
      monitoredOutside_ = outside;
    }
    return true;
  }
  std::string message = WithAction(monitor_text::kFailed, action);
  // The resource hint is added only when a start fails.
  if (type != kMonitorNone) message += monitor_text::kResourceHint;
  AppMessageBox(message, ui::MB_ICONEXCLAMATION);
  return false;
}

}  // namespace agentcontrol
