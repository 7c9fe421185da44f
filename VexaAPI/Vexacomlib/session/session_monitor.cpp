// The session's supervision and contact-centre commands: real-time-monitor subscriptions, the
// monitored-extension list, call monitoring and recording, workgroup log-on and log-off, workgroup
// members, agent state and activities, the reason-code table and the voice-mail distribution lists.
#include <cstring>

#include "link_codes.h"
#include "link_status.h"
#include "platform/win/clock.h"
#include "session/command_replies.h"
#include "session/session.h"
#include "session/session_params.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr int32_t kInvalidData = 3007;   // RESP_RC_INVALID_DATA
constexpr int32_t kNeedRedirect = 3127;  // RESP_RC_NEED_REDIRECT
// Returned by CMD_GET_VMDLISTID when it is given no list object, through Report(121, kNoObject)
// rather than E_POINTER.
constexpr HRESULT kNoObject = static_cast<HRESULT>(0x8004A008u);
// Passed as pauseBeforeFetchMs by Cmd_SET_MONITORENTRY, so RoundTrip waits this many milliseconds
// before it fetches the reply.
constexpr uint32_t kMonitorEntrySettleMs = 300;
// Passed as pauseBeforeFetchMs by Cmd_GET_WORKGROUPINFO.
constexpr uint32_t kWorkgroupSettleMs = 300;
// Slept by Cmd_GET_ALLWORKGROUPINFO after the first response signal and before the first fetch of
// the series.
constexpr uint32_t kAllWorkgroupsSettleMs = 50;

// The member entries of a distribution list, each {type, number of at most 15 characters}, and
// `extra` zero bytes after them.
std::vector<uint8_t> MemberBytes(const DistributionListEntry& entry, size_t extra) {
  // The buffer starts zero-filled, so the `extra` trailing bytes are 0 without further work; with
  // 3 members and extra = 1 it is 3 * sizeof(DistributionMember) + 1 bytes.
  std::vector<uint8_t> bytes(entry.members.size() * sizeof(DistributionMember) + extra, 0);
  for (size_t i = 0; i < entry.members.size(); ++i) {
    // Value-initialised so the bytes of `number` after the copied text stay 0 and act as its
    // padding.
    DistributionMember m{};
    m.type = entry.members[i].type;
    // strnlen with a bound of 15 stops at the first NUL or after 15 bytes, so a source number with
    // no terminator inside its first 15 characters is cut to 15.
    std::memcpy(m.number, entry.members[i].number, strnlen(entry.members[i].number, 15));
    // Member i lands at offset i * sizeof m, so the entries are packed back to back in list order.
    std::memcpy(bytes.data() + i * sizeof m, &m, sizeof m);
  }
  return bytes;
}

// Adds a byte array; an empty array travels as a parameter of size 0.
int AddBytes(CLinkParamList& params, int32_t id, const std::vector<uint8_t>& bytes) {
  // Static so that the pointer handed to Add for an empty array is non-null and outlives the call.
  static const uint8_t kNone = 0;
  // Returns Add's status unchanged; callers compare it with LINK_OK.
  return params.Add(id, 2, static_cast<int32_t>(bytes.size()), bytes.empty() ? &kNone : bytes.data());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Real-time monitoring

HRESULT CASession::Cmd_REALTIMEMONITOR(int32_t count, const RtmEntry9* entries, VARIANT_BOOL moreInformation) {
  // Both overloads reject a non-positive count or null array before anything is sent.
  if (count <= 0 || entries == nullptr) return E_INVALIDARG;
  // Only the operation byte of each entry is copied out, so RealTimeMonitor can decide how many
  // answers to await without knowing either entry layout.
  std::vector<uint8_t> operations(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) operations[static_cast<size_t>(i)] = entries[i].operation;
  // commandForm false: the RtmEntry9 form, where only entries whose operation is 0 get an answer
  // of their own.
  return RealTimeMonitor(count, entries, sizeof(RtmEntry9), operations, false, moreInformation);
}

HRESULT CASession::Cmd_REALTIMEMONITOR(int32_t count, const RtmEntry10* entries, VARIANT_BOOL moreInformation) {
  if (count <= 0 || entries == nullptr) return E_INVALIDARG;
  std::vector<uint8_t> operations(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) operations[static_cast<size_t>(i)] = entries[i].operation;
  // commandForm true: the RtmEntry10 form, where each entry gets an answer unless the loop below
  // stops after the first.
  return RealTimeMonitor(count, entries, sizeof(RtmEntry10), operations, true, moreInformation);
}

// Sends the count as parameter 0 and the raw entry array as parameter 1 in command 1015, then
// reads the answers one by one while holding mutex_. The first failure seen, whether a broken
// response or a nonzero result, is kept and reported after all answers are read. A timeout returns
// at once instead.
HRESULT CASession::RealTimeMonitor(int32_t count, const void* entries, size_t entrySize,
                                   const std::vector<uint8_t>& operations, bool commandForm,
                                   VARIANT_BOOL moreInformation) {
  constexpr const char* kName = "Cmd_REALTIMEMONITOR";
  try {
    CLinkParamList params;
    int status = params.AddInt(0, count);
    if (status == LINK_OK) {
      // Computed in 64 bits so that count * entrySize cannot overflow before it is checked against
      // the capacity and narrowed to int32_t.
      const int64_t size = static_cast<int64_t>(count) * static_cast<int64_t>(entrySize);
      status = size > CLinkParamList::kCapacity ? LINK_ERR_PARAM_FULL
                                                : params.Add(1, 2, static_cast<int32_t>(size), entries);
    }
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_REALTIMEMONITOR() add param error: nRet = %d", status);
      return E_FAIL;
    }
    // A request flagged moreInformation always goes out under sequence 100; any other request
    // draws a fresh id.
    const int32_t seq = moreInformation == VARIANT_TRUE ? 100 : NextSequenceId();
    Command c{kName, 1015, ownPad_.load()};
    // The hold lasts until the method returns, so the send and every response read form one series
    // that no other command under mutex_ can interleave with.
    MutexHold hold(mutex_.get());
    std::shared_ptr<SessionLink> l;
    HRESULT hr = SeriesSend(c, seq, params, &l);
    if (FAILED(hr)) return hr;
    bool badResponse = false;
    int32_t failure = 0;
    // The server answers a multicast subscription once for the whole request when it says so.
    const bool answeredOnce =
        commandForm && rtmSingleResponse_.load() != 0 && operations[0] >= 4 && operations[0] <= 10;
    for (int32_t i = 0; i < count; ++i) {
      // In the RtmEntry9 form the number of waits equals the number of start entries: operations
      // {0, 2, 0} wait twice.
      if (!commandForm && operations[static_cast<size_t>(i)] != 0) continue;  // only starts are answered
      // Each answer must be signalled within timing_.responseWaitMs; a timeout returns Report(120,
      // ...) and drops any failure already recorded.
      if (l->link->ResponseSemaphore().Wait(timing_.responseWaitMs) != WAIT_OBJECT_0) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_REALTIMEMONITOR() wait response timeout. index = %d", i);
        return Report(120, kNoResponse);
      }
      // The same list receives each response, so it is emptied first to keep the request's or the
      // previous answer's parameters out.
      params.Clear();
      int32_t location = 0, result = 0;
      status = l->link->GetResponse(seq, c.code, &location, &result, &params, c.pollMs);
      if (status != LINK_OK) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_REALTIMEMONITOR() get response failed. nRet = %d, index = %d",
                status, i);
        // Only the first failure counts: once badResponse or failure is set, later errors are
        // traced but not kept, so exactly one of them is ever set.
        if (!badResponse && failure == 0) badResponse = true;
      } else if (result != 0) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_REALTIMEMONITOR() get response = %s, index = %d",
                GetRespCodeName(result), i);
        if (!badResponse && failure == 0) failure = result;
      }
      // After the first answer the RtmEntry10 form stops waiting when the server rejected the data
      // with kInvalidData or answers the request once; otherwise one answer per entry is read.
      if (commandForm && i == 0 && ((status == LINK_OK && result == kInvalidData) || answeredOnce)) break;
    }
    if (badResponse) return Report(121, kBadResponse);
    if (failure != 0) return ReportResult(failure, ResultHResult(failure));
    VXTRACE(TRACE_GENERAL, kComTraceModule, "SetRTMEntry successed.");
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_REALTIMEMONITOR()");
    return E_FAIL;
  }
}

HRESULT CASession::Cmd_SET_MONITORENTRY(int32_t count, const MonitorEntrySent* entries) {
  // Unlike Cmd_REALTIMEMONITOR, a missing array or a non-positive count gives E_POINTER here.
  if (entries == nullptr || count <= 0) return E_POINTER;
  CLinkParamList params;
  int status = params.AddInt(0, count);
  if (status == LINK_OK) {
    const int64_t size = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(MonitorEntrySent));
    // The same 64-bit size check as RealTimeMonitor: an array larger than the list's capacity is
    // reported as LINK_ERR_PARAM_FULL and nothing is sent.
    status = size > CLinkParamList::kCapacity ? LINK_ERR_PARAM_FULL : params.Add(1, 2, static_cast<int32_t>(size), entries);
  }
  if (status != LINK_OK) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_SET_MONITORENTRY() add param error: nRet = %d", status);
    return E_FAIL;
  }
  Command c{"Cmd_SET_MONITORENTRY", 1033, ownPad_.load()};
  c.shortcut = true;
  c.pauseBeforeFetchMs = kMonitorEntrySettleMs;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Set MonitorEntries successful: nEntryCount = %d", count);
    return S_OK;
  });
}

// Sends command 1032 with no parameters and reads a series of responses, each a count and an array
// of MonitorEntryReceived, until kListEnd. Entries are appended to `list` as they arrive and it is
// never cleared, so entries already in it stay and a failure part way leaves the earlier ones
// added.
HRESULT CASession::Cmd_GET_MONITORENTRY(IMonitorEntryList* list) {
  if (list == nullptr) return E_POINTER;
  Command c{"Cmd_GET_MONITORENTRY", 1032, ownPad_.load()};
  try {
    CLinkParamList params;
    // The sequence id is taken before the mutex, so ids follow call order rather than the order in
    // which the mutex is won.
    const int32_t seq = NextSequenceId();
    MutexHold hold(mutex_.get());
    std::shared_ptr<SessionLink> l;
    HRESULT hr = SeriesSend(c, seq, params, &l);
    if (FAILED(hr)) return hr;
    for (;;) {
      int32_t location = 0, result = 0;
      hr = SeriesFetch(c, seq, *l, params, &location, &result);
      if (FAILED(hr)) return hr;
      // kListEnd closes the series and is not itself an error.
      if (result == kListEnd) break;
      // Any other nonzero result is turned into an HRESULT by SeriesResult and ends the read.
      hr = SeriesResult(c, result);
      if (FAILED(hr)) return hr;
      Param count, entries;
      const int status = ReadCountedEntries(params, sizeof(MonitorEntryReceived), &count, &entries);
      if (status != LINK_OK) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_MONITORENTRY() get response failed. nRet = %d", status);
        return Report(121, kBadResponse);
      }
      // An array longer than its count says is not read.
      for (const MonitorEntryReceived& e : MonitorEntriesOf(count, entries)) {
        // The number field need not hold a terminator; strnlen keeps the copy inside the field.
        const std::string number(e.number, strnlen(e.number, sizeof e.number));
        // Only a positive value counts as enabled; 0 and negative values disable.
        const bool enable = e.enable > 0;
        // An empty number skips the lookup; FindLinePadByNumber also gives 0 when no local line
        // has this number.
        const int32_t pad = number.empty() ? 0 : FindLinePadByNumber(number.c_str());
        // A local line is added by its pad and then given its number; a remote extension is added
        // by number with pad 0; a number matching neither is dropped.
        if (pad != 0) {
          const int32_t index = list->AddEntry(pad, enable);
          // A negative index means the list did not take the entry, so nothing more is set on it.
          if (index >= 0) list->SetExtNum(index, number);
        } else if (!number.empty() && IsRemoteExt(number.c_str())) {
          const int32_t index = list->AddRemoteExtEntry(number, enable);
          if (index >= 0) list->SetLinePad(index, 0);
        }
      }
      // A generation-2000 server sends a single response, so the loop ends without waiting for
      // kListEnd.
      if (Generation() == kGeneration2000) break;
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get MonitorEntryList successful: nEntryCount = %d", list->Count());
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_GET_MONITORENTRY()");
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------------
// Supervision

HRESULT CASession::Cmd_CALLMONITORING(int32_t type, int32_t workgroupPad, int32_t agentPad) {
  CLinkParamList params;
  // Type, workgroup pad and agent pad go as parameters 0 to 2; Cmd_CALLMONITORINGEX uses the same
  // command 1014 and adds the monitor pad as parameter 3.
  params.AddInt(0, type);
  params.AddInt(1, workgroupPad);
  params.AddInt(2, agentPad);
  Command c{"Cmd_CALLMONITORING", 1014, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Call monitoring in workgroup pad  %d, Agent pad %d", workgroupPad,
            agentPad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_CALLMONITORINGEX(int32_t type, int32_t workgroupPad, int32_t agentPad, int32_t monitorPad) {
  CLinkParamList params;
  params.AddInt(0, type);
  params.AddInt(1, workgroupPad);
  params.AddInt(2, agentPad);
  params.AddInt(3, monitorPad);
  Command c{"Cmd_CALLMONITORINGEX", 1014, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Call monitoring in workgroup pad  %d, Agent pad %d, monitor extention pad %d",
            workgroupPad, agentPad, monitorPad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_VOICE_RECORD(int32_t type, int32_t workgroupPad, int32_t agentPad, int32_t recordPad) {
  CLinkParamList params;
  params.AddInt(0, type);
  params.AddInt(1, workgroupPad);
  params.AddInt(2, agentPad);
  params.AddInt(3, recordPad);
  // Sent as a plain round trip, without the shortcut or longWait flags the neighbouring commands
  // set.
  return RoundTrip(Command{"Cmd_VOICE_RECORD", 1075, ownPad_.load()}, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Invoke Cmd_VOICE_RECORD() successfully");
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------------
// Workgroups and agents

HRESULT CASession::Cmd_LOGONWG(const char* workgroup, int32_t workgroupPad) {
  CLinkParamList params;
  // Log-on and log-off share command 1018: parameter 1 is 0 here and 1 in Cmd_LOGOUTWG, and
  // parameter 2 is 1 here and the reason code there.
  params.AddInt(0, workgroupPad);
  params.AddInt(1, 0);
  params.AddInt(2, 1);
  // The workgroup name is only used in the trace; the server sees the pad alone.
  Command c{"Cmd_LOGONWG", 1018, ownPad_.load()};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Logon workgroup %s successful, pad = %d", Safe(workgroup), workgroupPad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_LOGOUTWG(const char* workgroup, int32_t workgroupPad, int32_t reasonCode) {
  CLinkParamList params;
  params.AddInt(0, workgroupPad);
  params.AddInt(1, 1);
  params.AddInt(2, reasonCode);
  Command c{"Cmd_LOGOUTWG", 1018, ownPad_.load()};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Logoout workgroup %s successful, pad = %d", Safe(workgroup), workgroupPad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_FORCELOGOUTWG(int32_t workgroupPad, int32_t agentPad, int32_t direction) {
  CLinkParamList params;
  params.AddInt(0, workgroupPad);
  params.AddInt(1, agentPad);
  params.AddInt(2, direction);
  // Sends the workgroup pad, the agent pad and the direction as parameters 0 to 2 in command 1070,
  // waiting with longWait.
  Command c{"Cmd_FORCELOGOUTWG", 1070, ownPad_.load()};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Force logout workgroup %d successful", workgroupPad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_GET_WORKGROUPINFO(int32_t workgroupPad, const WorkgroupInfoSink& sink) {
  CLinkParamList params;
  // The workgroup pad travels as the command's own pad and no parameters are sent, unlike
  // Cmd_GET_AGENTSTATE, which sends it as a parameter under the session's own pad.
  Command c{"Cmd_GET_WORKGROUPINFO", 1028, workgroupPad};
  c.longWait = true;
  c.pauseBeforeFetchMs = kWorkgroupSettleMs;
  return RoundTrip(c, params, [&](int32_t location, int32_t) {
    // The callback reads the reply from `params`; an empty reply or an empty sink still succeeds
    // without calling the sink.
    if (params.Count() > 0 && sink) sink(location, params);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get WorkGroup info successfully");
    return S_OK;
  });
}

// Sends command 1028 under pad 0, the same code Cmd_GET_WORKGROUPINFO sends under one workgroup's
// pad, and gathers the member records of every response until kListEnd. Records are collected in
// `kept` and appended to *members only once the series ends, so any failure leaves *members as it
// was.
HRESULT CASession::Cmd_GET_ALLWORKGROUPINFO(std::vector<WGMemberRecord>* members) {
  if (members == nullptr) return E_POINTER;
  Command c{"Cmd_GET_ALLWORKGROUPINFO", 1028, 0};
  c.longWait = true;
  try {
    CLinkParamList params;
    const int32_t seq = NextSequenceId();
    MutexHold hold(mutex_.get());
    std::shared_ptr<SessionLink> l;
    HRESULT hr = SeriesSend(c, seq, params, &l);
    if (FAILED(hr)) return hr;
    // The first response gets five milliseconds more than the usual wait, then the 50 ms pause
    // lets further responses of the series arrive before fetching starts.
    if (l->link->ResponseSemaphore().Wait(timing_.responseWaitMs + 5) != WAIT_OBJECT_0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_ALLWORKGROUPINFO() wait response timeout");
      return Report(120, kNoResponse);
    }
    platform::win::CurrentClock().SleepMs(kAllWorkgroupsSettleMs);
    std::vector<WGMemberRecord> kept;
    // `first` marks the response whose signal the wait above already took.
    for (bool first = true;; first = false) {
      int32_t location = 0, result = 0;
      hr = SeriesFetch(c, seq, *l, params, &location, &result, false);
      if (FAILED(hr)) return hr;
      // Each further response of the series brought a signal of its own: take it, so that the
      // next command waits for its own answer.
      if (!first) l->link->ResponseSemaphore().TryTake();
      if (result == kListEnd) break;
      hr = SeriesResult(c, result);
      if (FAILED(hr)) return hr;
      // A response without a usable count and array adds nothing.
      const std::vector<WGMemberRecord> got = WorkgroupMembersOf(params, location);
      kept.insert(kept.end(), got.begin(), got.end());
    }
    members->insert(members->end(), kept.begin(), kept.end());
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_GET_ALLWORKGROUPINFO()");
    return E_FAIL;
  }
}

HRESULT CASession::Cmd_GET_AGENTSTATE(int32_t workgroupPad, const AgentStateSink& sink) {
  CLinkParamList params;
  params.AddInt(0, workgroupPad);
  Command c{"Cmd_GET_AGENTSTATE", 1030, ownPad_.load()};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    if (params.Count() > 0 && sink) sink(params);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Invoke Cmd_GET_AGENTSTATE() successfully");
    return S_OK;
  });
}

HRESULT CASession::Cmd_SET_AGENTSTATE(int32_t workgroupPad, VARIANT_BOOL ready) {
  CLinkParamList params;
  // The flag is inverted: VARIANT_FALSE sends 1, and VARIANT_TRUE or any other nonzero value sends
  // 0.
  params.AddInt(0, ready == 0 ? 1 : 0);
  params.AddInt(1, workgroupPad);
  Command c{"Cmd_SET_AGENTSTATE", 1031, ownPad_.load()};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Invoke Cmd_SET_AGENTSTATE() successfully");
    return S_OK;
  });
}

HRESULT CASession::Cmd_DO_ACTIVITY_ACTION(int32_t method, int32_t index) {
  CLinkParamList params;
  params.AddInt(0, method);
  params.AddInt(1, index);
  Command c{"Cmd_DO_ACTIVITY_ACTION", 1131, ownPad_.load()};
  c.longWait = true;
  c.shortcut = true;
  // With ResultRule::kAny the callback also runs for nonzero results and maps them itself:
  // kNeedRedirect is reported through ReportResult, anything else goes through SeriesResult.
  c.rule = ResultRule::kAny;
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result == kNeedRedirect) return ReportResult(result, ResultHResult(result));
    return SeriesResult(c, result);
  });
}

HRESULT CASession::CMD_GET_REASONCODE(std::vector<uint8_t>* table) {
  if (table == nullptr) return E_POINTER;
  CLinkParamList params;
  Command c{"CMD_GET_REASONCODE", 1037, ownPad_.load()};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) -> HRESULT {
    // The table is emptied before the reply is checked, so a reply with no parameters leaves it
    // empty and still returns S_OK.
    table->clear();
    if (params.Count() == 0) return S_OK;
    Param p;
    const int status = NextParam(params, &p);
    // The first parameter must be of type 2 and hold at least kReasonCodeTableSize bytes; only
    // that many are copied and any extra bytes are ignored.
    if (status != LINK_OK || p.type != 2 || p.size < kReasonCodeTableSize) return ParamError("CMD_GET_REASONCODE", status);
    table->assign(p.data, p.data + kReasonCodeTableSize);
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------------
// Voice-mail distribution lists

HRESULT CASession::CMD_GET_VMDLISTID(IDistributionLists* lists) {
  if (lists == nullptr) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::CMD_GET_VMDLISTID() can not get IDispatch interface");
    // A missing list object is reported through Report with kNoObject rather than returned as
    // E_POINTER.
    return Report(121, kNoObject);
  }
  CLinkParamList params;
  Command c{"Cmd_GET_VMDLISTID", 1034, ownPad_.load()};
  // The name sent differs in case from the name used in traces.
  c.sendName = "CMD_GET_VMDLISTID";
  try {
    return RoundTrip(c, params, [&](int32_t, int32_t) -> HRESULT {
      // A reply without exactly two parameters leaves the lists unchanged and still succeeds.
      if (params.Count() != 2) return S_OK;
      Param count, entries;
      const int status = ReadCountedEntries(params, kDistributionListSize, &count, &entries);
      if (status != LINK_OK) return ParamError("CMD_GET_VMDLISTID", status);
      // Entry i starts i * kDistributionListSize bytes into the array; count.Int() records are
      // appended in reply order.
      for (int32_t i = 0; i < count.Int(); ++i) lists->Append(entries.data + static_cast<size_t>(i) * kDistributionListSize);
      return S_OK;
    });
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_Get_VMLISTID()");
    return E_FAIL;
  }
}

HRESULT CASession::Cmd_GET_VMDLISTENTRY(int32_t listType, const char* listNumber, const char* listName,
                                        DistributionListEntry* entry, bool* found) {
  if (entry == nullptr) return E_POINTER;
  // *found stays false unless a four-parameter reply is parsed.
  if (found) *found = false;
  CLinkParamList params;
  params.AddChar(0, static_cast<char>(listType));
  params.AddString(1, Safe(listNumber));
  Command c{"Cmd_GET_VMDLISTENTRY", 1035, ownPad_.load()};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) -> HRESULT {
    // A reply with any other parameter count succeeds with *entry untouched.
    if (params.Count() != 4) return S_OK;
    DistributionListEntry e;
    const int status = ReadDistributionEntry(params, &e);
    if (status != LINK_OK) return ParamError("Cmd_GET_VMDLISTENTRY", status);
    // The name does not come from the reply; it is filled from the caller's listName.
    e.name = Safe(listName);
    *entry = std::move(e);
    if (found) *found = true;
    return S_OK;
  });
}

HRESULT CASession::Cmd_SET_VMDLIST(int32_t listType, const char* listNumber, const DistributionListEntry* entry) {
  if (entry == nullptr) return E_INVALIDARG;
  // No bytes follow the member entries here, unlike CMD_SEND_VM, which adds one zero byte.
  const std::vector<uint8_t> bytes = MemberBytes(*entry, 0);
  CLinkParamList params;
  params.AddChar(0, static_cast<char>(listType));
  int status = params.AddString(1, Safe(listNumber));
  if (status == LINK_OK) status = params.AddInt(2, static_cast<int32_t>(entry->members.size()));
  // An array over the list's capacity fails before AddBytes; an empty member list still sends
  // parameter 3 with size 0.
  if (status == LINK_OK) status = bytes.size() > CLinkParamList::kCapacity ? LINK_ERR_PARAM_FULL : AddBytes(params, 3, bytes);
  // Any parameter error returns E_FAIL before anything is sent.
  if (status != LINK_OK) return E_FAIL;
  Command c{"Cmd_SET_VMDLIST", 1036, ownPad_.load()};
  c.longWait = true;
  return RoundTrip(c, params, nullptr);
}

HRESULT CASession::CMD_SEND_VM(int32_t flags, const char* messagePath, int32_t addNote,
                               const DistributionListEntry* entry, int32_t senderPad) {
  if (entry == nullptr) return E_INVALIDARG;
  // The byte after the member entries is sent as 0.
  const std::vector<uint8_t> bytes = MemberBytes(*entry, 1);
  CLinkParamList params;
  // addNote sets bit 4 on top of the caller's flags: flags 1 with a note sends 5.
  params.AddChar(0, static_cast<char>(flags | (addNote != 0 ? 4 : 0)));
  int status = params.AddString(1, Safe(messagePath));
  if (status == LINK_OK) status = params.AddInt(2, static_cast<int32_t>(entry->members.size()));
  if (status == LINK_OK) status = bytes.size() > CLinkParamList::kCapacity ? LINK_ERR_PARAM_FULL : AddBytes(params, 3, bytes);
  // A sender pad of 0 stands for the session's own line.
  if (status == LINK_OK) status = params.AddInt(4, senderPad != 0 ? senderPad : ownPad_.load());
  if (status != LINK_OK) return E_FAIL;
  Command c{"Cmd_SEND_VM", 1046, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, nullptr);
}

}  // namespace vexacom
