// The command layer of the session: the round trip with its waits, shortcuts and result mapping,
// the generic round trip, and the line and call commands with those the logon road needs.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "access.h"
#include "events/event_processor.h"
#include "link_codes.h"
#include "link_status.h"
#include "link_switches.h"
#include "platform/win/clock.h"
#include "session/session.h"
#include "session/session_params.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr int32_t kLoginOkUnsecurePassword = 3052;

// The local IPv4 address LOGON tells the server: the host name's first address, or the link's own
// address when the name resolves to a loopback address (Debian names the host 127.0.1.1).
uint32_t LocalAddressFor(const char* host, const CASocket* socket) {
  // Restricting the lookup to IPv4 is what lets the first result's address be read as a
  // sockaddr_in below.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  // A failed lookup or an empty result gives 0, which Cmd_LOGON treats as "no host address" and
  // fails on.
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  // Only the first address is used, and s_addr stays in network byte order all the way to the
  // LOGON parameters.
  uint32_t address = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  if ((ntohl(address) >> 24) == 127 && socket != nullptr && socket->LocalAddress() != 0)
    address = socket->LocalAddress();
  return address;
}

}  // namespace

// Both reporting helpers tag the error with the "ASession" source and IID_IASession. Report passes
// a numeric text id, while ReportResult passes the response code's name as the text.
HRESULT CASession::Report(int textId, HRESULT hr) { return ReportError("ASession", IID_IASession, textId, hr); }

HRESULT CASession::ReportResult(int32_t result, HRESULT hr) {
  return ReportErrorText("ASession", IID_IASession, GetRespCodeName(result), hr);
}

// Runs one command: it picks a sequence id, then sends and fetches under the session mutex. Flags
// on the Command can end it early: noWait, apcSkip, shortcut and wardlexShortcut each return
// before any response is read. Otherwise it waits, fetches, maps a nonzero result by c.rule, and
// finally lets onResponse read the response parameters from the same list the request was built
// in.
HRESULT CASession::RoundTrip(const Command& c, CLinkParamList& params,
                             const std::function<HRESULT(int32_t location, int32_t result)>& onResponse) {
  try {
    // fixedSequence lets a caller reuse a known id, as Cmd_DDR_RESPONSE echoes the server's id and
    // the non-waiting Cmd_GET_LINEINFO records its own. The id is drawn before the mutex is taken.
    const int32_t seq = c.fixedSequence ? c.sequenceId : NextSequenceId();
    // noMutex passes no mutex to the hold; otherwise mutex_ is held from the send until the
    // callback returns, so the callback runs under it too.
    MutexHold hold(c.noMutex ? nullptr : mutex_.get());
    // Holding this shared_ptr keeps the link object alive for the whole exchange, even if the
    // session's link is replaced meanwhile.
    const std::shared_ptr<SessionLink> l = Link();
    // A missing link or link object counts as LINK_ERR_NO_SOCKET and takes the same send-failure
    // path as a real send error.
    int status = l && l->link ? l->link->Send(seq, c.location, c.code, &params) : LINK_ERR_NO_SOCKET;
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s failed to send command, nRet = %d",
              c.sendName ? c.sendName : c.name, status);
      return Report(118, kSendFailed);
    }
    // With noWait, the callback gets the command's own location and result 0. The list still holds
    // the request parameters, since nothing was cleared or fetched.
    if (c.noWait) return onResponse ? onResponse(c.location, 0) : S_OK;
    // The early returns below give S_OK without running onResponse, so a caller's output
    // parameters and success traces are skipped on these paths.
    if (c.apcSkip && IsSkippedApcResponse(c.code)) return S_OK;
    // The shortcut applies only when the link returns exactly 1 for this code; any other value
    // falls through to the normal wait.
    if (c.shortcut && l->link->IsAsyncResponse(c.code) == 1) return S_OK;
    if (c.wardlexShortcut && (AccessOptions() & A_OPT_FOR_WARDLEX) != 0) return S_OK;
    // longWait adds 5 to the configured wait, so a responseWaitMs of 3000 becomes 3005.
    const uint32_t wait = timing_.responseWaitMs + (c.longWait ? 5 : 0);
    // Anything other than WAIT_OBJECT_0, whether a timeout or a failure, is reported as no
    // response.
    if (l->link->ResponseSemaphore().Wait(wait) != WAIT_OBJECT_0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() wait response timeout", c.name);
      return Report(120, kNoResponse);
    }
    if (c.pauseBeforeFetchMs != 0) platform::win::CurrentClock().SleepMs(c.pauseBeforeFetchMs);
    // Clearing the list is what makes the response parameters replace the request parameters that
    // callbacks would otherwise see.
    params.Clear();
    int32_t location = 0, result = 0;
    // pollMs is passed through per command; Cmd_GET_CALLINFO sets it to 60.
    status = l->link->GetResponse(seq, c.code, &location, &result, &params, c.pollMs);
    if (status != LINK_OK) {
      // failPad only changes the trace text; both branches report a bad response.
      if (c.failPad >= 0) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response failed. nRet = %d, on Pad: %d", c.name,
                status, c.failPad);
      } else {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response failed. nRet = %d", c.name, status);
      }
      return Report(121, kBadResponse);
    }
    // This runs before the nonzero check, so under the kLogon rule the 3052 result counts as a
    // success and reaches the callback.
    if (c.rule == ResultRule::kLogon && result == kLoginOkUnsecurePassword) result = 0;
    // Under kAny every result reaches the callback. Under kTraced a nonzero result is only traced,
    // and the callback still runs with it. Every other rule returns an error here.
    if (result != 0 && c.rule != ResultRule::kAny) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response %s", c.resultName ? c.resultName : c.name,
              GetRespCodeName(result));
      // kPause maps results 1 to 3000 into a fixed range: a result of 5 gives 0x8004A005. Results
      // outside that range fall to ResultHResult.
      if (c.rule == ResultRule::kPause && result >= 1 && result <= 3000)
        return ReportResult(result, static_cast<HRESULT>(0x8004A000u + static_cast<uint32_t>(result)));
      if (c.rule != ResultRule::kTraced) return ReportResult(result, ResultHResult(result));
    }
    // Rewinding puts the callback's NextParam reads back at the first response parameter.
    params.Rewind();
    return onResponse ? onResponse(location, result) : S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::%s()", c.name);
    return E_FAIL;
  }
}

// Shared by every response parser: it traces the step's name and status, then reports the failure
// as a bad response.
HRESULT CASession::ParamError(const char* name, int status) {
  VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s enum param error: nRet = %d", name, status);
  return Report(121, kBadResponse);
}

// A leaner round trip that always addresses the own pad, polls for 50 and has no shortcuts. Its
// failures are traced and returned as plain HRESULTs without Report, and a wait timeout gives
// kBadResponse here, not kNoResponse. On success the response parameters are left rewound in
// params for the caller to read.
HRESULT CASession::SendCommand(int32_t code, CLinkParamList& params) {
  const char* name = GetCmdCodeName(code);
  try {
    const int32_t seq = NextSequenceId();
    MutexHold hold(mutex_.get());
    const std::shared_ptr<SessionLink> l = Link();
    int status = l && l->link ? l->link->Send(seq, ownPad_.load(), code, &params) : LINK_ERR_NO_SOCKET;
    if (status != LINK_OK) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Failed to send command %s, nRet = %d", name, status);
      return kSendFailed;
    }
    if (l->link->ResponseSemaphore().Wait(timing_.responseWaitMs) != WAIT_OBJECT_0) {
      VXTRACE(TRACE_WARNING, kComTraceModule, "CASession::%s() wait response timeout", name);
      return kBadResponse;
    }
    params.Clear();
    int32_t location = 0, result = 0;
    status = l->link->GetResponse(seq, code, &location, &result, &params, 50);
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response failed. nRet = %d", name, status);
      return kBadResponse;
    }
    if (result != 0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response %s", name, GetRespCodeName(result));
      return ResultHResult(result);
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Invoke %s() successfully", name);
    params.Rewind();
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::%s()", name);
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------------
// Logon and line information

HRESULT CASession::Cmd_LOGON(int32_t logonType, const char* extension, const char* password,
                             const char* workgroup, const char* workgroupPassword, int32_t* pad) {
  // Zeroing first means every failure path, including the early host-name failures, leaves *pad at
  // 0.
  if (pad) *pad = 0;
  char host[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even when the name fills the
  // buffer.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::CMD_LOGON failed to get host name");
    return E_FAIL;
  }
  const std::shared_ptr<SessionLink> l = Link();
  // Without a link the socket is null, so a loopback name cannot be replaced and the loopback
  // address is sent.
  const uint32_t address = LocalAddressFor(host, l ? l->socket.get() : nullptr);
  if (address == 0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::CMD_LOGON failed to get host address");
    return E_FAIL;
  }
  CLinkParamList params;
  params.AddInt(0, logonType);
  params.AddString(1, Safe(extension));
  params.AddString(2, Safe(password));
  params.AddString(3, Safe(workgroup));
  params.AddString(4, Safe(workgroupPassword));
  // The same address fills parameters 5 and 6, with its network-order bits reinterpreted as a
  // signed int.
  params.AddInt(5, static_cast<int32_t>(address));
  params.AddInt(6, static_cast<int32_t>(address));
  // Location 0 is used because no pad is known before logon. This function never sets ownPad_
  // itself.
  Command c{"Cmd_LOGON", 1016, 0};
  c.longWait = true;
  c.rule = ResultRule::kLogon;
  c.sendName = "CMD_LOGON";
  // The response must carry two ints. The first int becomes *pad only when a workgroup was given;
  // otherwise the response location is used. The second int is stored in keepAlive_.
  return RoundTrip(c, params, [&](int32_t location, int32_t) -> HRESULT {
    Param p1, p2;
    int status = NextParam(params, &p1);
    if (status != LINK_OK || !p1.IsInt()) return ParamError("Cmd_LOGON", status);
    // For example, with workgroup "W", a first int of 12 and a location of 7, *pad becomes 12.
    // With an empty workgroup it becomes 7, and the trace below always shows the location.
    if (pad) *pad = (workgroup && workgroup[0]) ? p1.Int() : location;
    status = NextParam(params, &p2);
    if (status != LINK_OK || !p2.IsInt()) return ParamError("Cmd_LOGON", status);
    keepAlive_.store(p2.Int());
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Logon extension %s successful, pad = %d", Safe(extension), location);
    return S_OK;
  });
}

HRESULT CASession::Cmd_LOGOFF() {
  const int32_t pad = ownPad_.load();
  // Without an own pad nothing is sent and logoff counts as done.
  if (pad == 0) return S_OK;
  CLinkParamList params;
  params.AddInt(0, 0);
  Command c{"Cmd_LOGOFF", 1017, pad};
  // With kTraced a rejected logoff still runs the callback, so ownPad_ is cleared. A send, wait or
  // fetch failure leaves it set.
  c.rule = ResultRule::kTraced;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    ownPad_.store(0);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Logoff from extension (pad = %d) successful", pad);
    return S_OK;
  });
}

// Has two modes. With waitFlag 0 the command is only sent, and the event thread later fetches the
// answer. Otherwise the answers are fetched here, one response per line, each passed to
// Process_GET_LINEINFO, until the list end, an empty response, or the first response when a single
// pad was asked for.
HRESULT CASession::Cmd_GET_LINEINFO(int32_t pad, int32_t waitFlag) {
  CLinkParamList params;
  params.AddInt(0, pad);
  if (waitFlag == 0) {
    Command c{"Cmd_GET_LINEINFO", 1021, ownPad_.load()};
    c.noWait = true;
    c.fixedSequence = true;
    // The id is drawn here rather than inside RoundTrip so it is known afterwards and can be
    // published as the pending request.
    c.sequenceId = NextSequenceId();
    const HRESULT hr = RoundTrip(c, params, nullptr);
    if (FAILED(hr)) return hr;
    // The event thread fetches and applies the responses.
    std::shared_ptr<CAEvtProcessor> p;
    {
      // The processor pointer is copied under stateMu_ so that Set runs without that lock held.
      std::lock_guard<std::mutex> g(stateMu_);
      p = evtProcessor_;
    }
    // The pending id is stored before the event is signalled, so the event thread sees which
    // response to fetch when it wakes.
    pendingLineInfo_.store(c.sequenceId);
    if (p) p->UnsolicitedResponse().Set();
    // Yielding gives the event thread a chance to run before the caller goes on.
    std::this_thread::yield();
    return S_OK;
  }
  try {
    const int32_t seq = NextSequenceId();
    MutexHold hold(mutex_.get());
    const std::shared_ptr<SessionLink> l = Link();
    int status = l && l->link ? l->link->Send(seq, ownPad_.load(), 1021, &params) : LINK_ERR_NO_SOCKET;
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_LINEINFO failed to send command, nRet = %d", status);
      return Report(118, kSendFailed);
    }
    bool applied = false;
    for (;;) {
      if (l->link->ResponseSemaphore().Wait(timing_.responseWaitMs) != WAIT_OBJECT_0) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_LINEINFO() wait response timeout");
        // Once at least one response has been taken, a later timeout ends the list quietly with
        // S_OK.
        if (applied) break;
        return Report(120, kNoResponse);
      }
      params.Clear();
      int32_t location = 0, result = 0;
      status = l->link->GetResponse(seq, 1021, &location, &result, &params, 50);
      if (status != LINK_OK) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_LINEINFO() get response failed. nRet = %d", status);
        if (applied) break;
        return Report(121, kBadResponse);
      }
      // A list end as the very first response breaks out with applied still false, yet the
      // function still returns S_OK.
      if (result == kListEnd) break;
      applied = true;
      // An empty response counts as taken but is not processed.
      if (params.Count() == 0) break;
      Process_GET_LINEINFO(location, params);
      // A nonzero pad asks about a single line, so the first processed response ends the loop; pad
      // 0 keeps reading.
      if (pad != 0) break;
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "GetLineInfo (pad = %d) successful", pad);
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_GET_LINEINFO()");
    return E_FAIL;
  }
}

HRESULT CASession::Cmd_RESET(int32_t pad) {
  CLinkParamList params;
  // Unlike most line commands, RESET is addressed to the given pad, not to the own pad, and it
  // sends no parameters.
  return RoundTrip(Command{"Cmd_RESET", 1007, pad}, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Reset line (pad = %d) successful", pad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_GETSERVERVERSION(CAAccess* access) {
  // A null access fails before anything is sent.
  if (access == nullptr) return E_FAIL;
  CLinkParamList params;
  Command c{"Cmd_GETSERVERVERSION", 1048, 0};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    int32_t raw = 0;
    // The first int is read only for the trace. After the rewind, Process_GET_SERVERVERSION parses
    // the list from the start. With no parameters, the version is left unchanged and the trace
    // shows 0.
    if (params.Count() > 0) {
      Param p1;
      if (NextParam(params, &p1) == LINK_OK && p1.IsInt()) raw = p1.Int();
      params.Rewind();
      Process_GET_SERVERVERSION(params, access);
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Server Version is 0X%08X", static_cast<unsigned>(raw));
    return S_OK;
  });
}

// Takes up to three int parameters in order: an encoded generation value, the release, and an
// optional build. SetVersionKnown is reached only when every step present succeeds, and any
// failure returns early, keeping whatever was decoded so far.
void CASession::Process_GET_SERVERVERSION(CLinkParamList& params, CAAccess* access) {
  constexpr const char* kLine = "CASession::Process_GET_SERVERVERSION enum param error: nRet = %d";
  CServerVersion& version = access->Version();
  Param p;
  int status = NextParam(params, &p);
  // The type must be 1, and the size must be 0 or at least 4; a size of 1 to 3 is rejected. A size
  // of 0 passes but leaves the version as it was.
  if (status != LINK_OK || p.type != 1 || (p.size != 0 && p.size < 4)) {
    VXTRACE(TRACE_FAIL, kComTraceModule, kLine, status);
    return;
  }
  if (p.size != 0) version.Decode(p.Int());
  status = NextParam(params, &p);
  // A generation of 0 after decoding also stops here, so the release is not read and the version
  // is not marked known. This case is traced at the general level.
  if (status != LINK_OK || p.type != 1 || (p.size != 0 && p.size < 4) || version.generation == 0) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, kLine, status);
    return;
  }
  if (p.size != 0) version.release = p.Int();
  // The build is read only when the response has more than two parameters.
  if (params.Count() > 2) {
    status = NextParam(params, &p);
    if (status != LINK_OK || !p.IsInt()) {
      VXTRACE(TRACE_FAIL, kComTraceModule, kLine, status);
      return;
    }
    version.build = p.Int();
  }
  access->SetVersionKnown();
}

HRESULT CASession::Cmd_GET_SERVERTIMESTAMP(int32_t* timestamp) {
  CLinkParamList params;
  Command c{"Cmd_GET_SERVERTIMESTAMP", 1029, 0};
  c.longWait = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) -> HRESULT {
    // With no parameters the caller's *timestamp stays untouched, and its old value is what the
    // trace shows.
    int32_t value = timestamp ? *timestamp : 0;
    if (params.Count() > 0) {
      Param p1;
      const int status = NextParam(params, &p1);
      if (status != LINK_OK || !p1.IsInt()) return ParamError("Cmd_GET_SERVERTIMESTAMP", status);
      value = p1.Int();
      if (timestamp) *timestamp = value;
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Server timestamp is %d", value);
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------------
// Call control on the own line

HRESULT CASession::Cmd_MAKECALL(const char* number, int32_t callType, const char* subAddress, int32_t p3) {
  // With shortcut set, an asynchronous answer returns S_OK at once, so the success trace below
  // only appears when the response was awaited.
  CLinkParamList params;
  params.AddString(0, Safe(number));
  params.AddInt(1, callType);
  AddTextOrEmpty(params, 2, subAddress);
  params.AddInt(3, p3);
  Command c{"Cmd_MAKECALL", 1002, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Make a call to %s from pad %d successful", Safe(number), c.location);
    return S_OK;
  });
}

// Uses the same command code 1002 as Cmd_MAKECALL; only the parameter list differs, with the
// account code at index 3 and three ints after it.
HRESULT CASession::Cmd_MAKECALLEX(const char* number, int32_t callType, const char* subAddress,
                                  const char* accountCode, int32_t p4, int32_t diallingPlan, int32_t trunkAccessCode) {
  CLinkParamList params;
  params.AddString(0, Safe(number));
  params.AddInt(1, callType);
  AddTextOrEmpty(params, 2, subAddress);
  AddTextOrEmpty(params, 3, accountCode);
  params.AddInt(4, p4);
  params.AddInt(5, diallingPlan);
  params.AddInt(6, trunkAccessCode);
  Command c{"Cmd_MAKECALLEX", 1002, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Make an call to %s from pad %d successful", Safe(number), c.location);
    return S_OK;
  });
}

// The call's pad travels as a parameter, while the command is addressed to the own line.
HRESULT CASession::Cmd_ANSWER(int32_t pad) {
  CLinkParamList params;
  params.AddInt(0, pad);
  Command c{"Cmd_ANSWER", 1003, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Answer the call from line (pad = %d) successful", pad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_DROPCALL(int32_t pad) {
  CLinkParamList params;
  params.AddInt(0, pad);
  Command c{"Cmd_DROPCALL", 1004, ownPad_.load()};
  c.shortcut = true;
  // With kAny, any result code from the server ends in S_OK.
  c.rule = ResultRule::kAny;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Drop the call on line (pad = %d)", pad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_HOLD(int32_t pad, int32_t unhold) {
  CLinkParamList params;
  params.AddInt(0, pad);
  // A nonzero unhold selects unhold, as the trace shows.
  params.AddInt(1, unhold);
  Command c{"Cmd_HOLD", 1006, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "%s line (pad = %d) successful", unhold ? "Unhold" : "Hold", pad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_REDIRECT(int32_t callPad, const char* destination, int32_t callType,
                                const char* subDestination) {
  // Redirect has no shortcut, so it always waits for the response before touching local state.
  CLinkParamList params;
  params.AddInt(0, callPad);
  params.AddString(1, Safe(destination));
  params.AddInt(2, callType);
  AddTextOrEmpty(params, 3, subDestination);
  const int32_t own = ownPad_.load();
  // own is read once and used both as the address and in the callback, so a later change to
  // ownPad_ cannot split them.
  return RoundTrip(Command{"Cmd_REDIRECT", 1005, own}, params, [&](int32_t, int32_t) {
    // The callback runs while RoundTrip still holds mutex_. The call is removed from the own
    // line's record under the table lock, and the notification is raised after that lock is
    // released.
    if (lineTable_ != nullptr) {
      LineTableLock lock(*lineTable_);
      if (CLineRecord* line = lineTable_->GetByPad(own)) line->RemoveCall(callPad);
    }
    Notify_CALL(own, callPad, 2, 13);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Redirect the call from %d to %s successful", callPad, Safe(destination));
    return S_OK;
  });
}

HRESULT CASession::Cmd_RING(int32_t ringType, int32_t count) {
  CLinkParamList params;
  params.AddInt(0, ringType);
  params.AddInt(1, count);
  Command c{"Cmd_RING", 1008, ownPad_.load()};
  c.shortcut = true;
  // Like drop, ring accepts any result code.
  c.rule = ResultRule::kAny;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Ring type: %d, Ring count: %d successful", ringType, count);
    return S_OK;
  });
}

HRESULT CASession::Cmd_SIM_ONHOOK(int32_t value) {
  CLinkParamList params;
  params.AddInt(0, value);
  Command c{"Cmd_SIM_ONHOOK", 1013, ownPad_.load()};
  c.shortcut = true;
  c.rule = ResultRule::kAny;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::Cmd_SIM_ONHOOK() successful");
    return S_OK;
  });
}

HRESULT CASession::Cmd_SIM_CHARS(const char* characters, int32_t pad) {
  CLinkParamList params;
  params.AddString(0, Safe(characters));
  // A pad of 0 falls back to the own pad. With noWait the callback's location is this target pad,
  // so the trace shows where the characters went.
  Command c{"Cmd_SIM_CHARS", 1012, pad != 0 ? pad : ownPad_.load()};
  c.noWait = true;
  return RoundTrip(c, params, [&](int32_t location, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Sim chars %s on the line (pad = %d) successful", Safe(characters),
            location);
    return S_OK;
  });
}

HRESULT CASession::CMD_EXTCALL_UPDATE() {
  CLinkParamList params;
  Command c{"CMD_EXTCALL_UPDATE", 1133, ownPad_.load()};
  // Sends no parameters and accepts any result.
  c.rule = ResultRule::kAny;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::CMD_EXTCALL_UPDATE() successful");
    return S_OK;
  });
}

HRESULT CASession::Cmd_SET_USERDATA(int32_t callPad, const char* text) {
  CLinkParamList params;
  params.AddInt(0, callPad);
  params.AddString(1, Safe(text));
  return RoundTrip(Command{"Cmd_SET_USERDATA", 1026, ownPad_.load()}, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Set User Data %s successful", Safe(text));
    return S_OK;
  });
}

HRESULT CASession::CMD_CLEAR_USERDATA(int32_t callPad) {
  CLinkParamList params;
  params.AddInt(0, callPad);
  return RoundTrip(Command{"CMD_CLEAR_USERDATA", 1154, ownPad_.load()}, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Clear User Data successful");
    return S_OK;
  });
}

HRESULT CASession::Cmd_PLAY(int32_t method, int32_t mediaType, const char* cutoff, const char* data,
                            int32_t startOffset, int32_t* stopOffset) {
  constexpr int32_t kMethodStop = 2, kMethodPlayWithOffset = 5;
  CLinkParamList params;
  params.AddInt(0, method);
  params.AddInt(1, mediaType);
  // A null or empty cutoff is sent as "ALL".
  params.AddString(2, cutoff && cutoff[0] ? cutoff : "ALL");
  params.AddString(3, Safe(data));
  // A start offset is added only for method 5, and a negative one is sent as 0.
  if (method == kMethodPlayWithOffset) params.AddInt(4, startOffset < 0 ? 0 : startOffset);
  Command c{"Cmd_PLAY", 1009, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    // Only a stop with a caller buffer reads the stop offset, and a negative one becomes 0. If the
    // shortcut returned early, *stopOffset is not written.
    if (method == kMethodStop && stopOffset != nullptr) {
      Param p1;
      if (NextParam(params, &p1) == LINK_OK && p1.IsInt()) *stopOffset = p1.Int() < 0 ? 0 : p1.Int();
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Play voice on line (pad = %d) successful", c.location);
    return S_OK;
  });
}

HRESULT CASession::Cmd_RECORD(int32_t method, int32_t mediaType, const char* cutoff, const char* data) {
  CLinkParamList params;
  params.AddInt(0, method);
  params.AddInt(1, mediaType);
  // Here a null cutoff goes through Safe, with no "ALL" default as in Cmd_PLAY; there is also no
  // shortcut, so the response is always awaited.
  params.AddString(2, Safe(cutoff));
  params.AddString(3, Safe(data));
  const Command c{"Cmd_RECORD", 1010, ownPad_.load()};
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Record voice on line (pad = %d) successful", c.location);
    return S_OK;
  });
}

HRESULT CASession::Cmd_PUSH_URL(int32_t pad, const char* url) {
  CLinkParamList params;
  params.AddInt(0, pad);
  params.AddString(1, Safe(url));
  Command c{"Cmd_PUSH_URL", 1020, ownPad_.load()};
  c.sendName = "CMD_PUSH_URL";
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Push URL: %s to Pad  %d Successfully", Safe(url), pad);
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------------
// Call information

HRESULT CASession::Cmd_GET_CALLINFO(int32_t callPad, CallRecord* record) {
  // A null record fails before sending. With the wardlex option the shortcut returns S_OK and
  // leaves the record untouched.
  if (record == nullptr) return E_INVALIDARG;
  CLinkParamList params;
  params.AddInt(0, callPad);
  Command c{"Cmd_GET_CALLINFO", 1024, ownPad_.load()};
  c.wardlexShortcut = true;
  c.pollMs = 60;
  return RoundTrip(c, params, [&](int32_t, int32_t) -> HRESULT {
    Param p1;
    const int status = NextParam(params, &p1);
    // The response must be one type-4 block of at least kTaggedSize bytes. Its first 4 bytes are
    // skipped and the rest is read as the call block.
    if (status != LINK_OK || p1.type != 4 || p1.size < callinfo::kTaggedSize)
      return ParamError("Cmd_GET_CALLINFO", status);
    const uint8_t* block = p1.data + 4;
    // When the asked pad is the block's party A pad the call is marked as calling, otherwise as
    // called.
    const int32_t direction =
        callPad == callinfo::ReadInt(block, callinfo::kPartyAPad) ? kCallingDirection : kCalledDirection;
    FillCallRecord(record, block, direction, serverVersion_, 1);
    VXTRACE(TRACE_GENERAL, kComTraceModule,
            "CASession::Cmd_GET_CALLINFO() get call information (hCallPad = %d) successful", callPad);
    return S_OK;
  });
}

HRESULT CASession::Cmd_GET_EXTRACALLINFO(int32_t sessionHandle, ExtraCallInfoRecord* record) {
  if (record == nullptr) return E_INVALIDARG;
  CLinkParamList params;
  params.AddInt(0, sessionHandle);
  Command c{"Cmd_GET_EXTRACALLINFO", 1025, ownPad_.load()};
  c.wardlexShortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) -> HRESULT {
    // Seven parameters mean the handle plus six texts, including AAHistoryData; any other count
    // reads at most five texts, and AAHistoryData is left alone.
    const bool withHistory = params.Count() == 7;
    Param p;
    int status = NextParam(params, &p);
    // A missing handle keeps record->hSession, and the texts are still read.
    if (status == LINK_OK) {
      if (!p.IsInt()) return ParamError("Cmd_GET_EXTRACALLINFO", status);
      record->hSession = p.Int();
    }
    struct TextField {
      char* to;
      size_t size;
    };
    TextField texts[] = {{record->SrcURL, sizeof record->SrcURL},     {record->SrcURLHistory, sizeof record->SrcURLHistory},
                         {record->FormData, sizeof record->FormData}, {record->IVRData, sizeof record->IVRData},
                         {record->UserData, sizeof record->UserData}, {record->AAHistoryData, sizeof record->AAHistoryData}};
    const size_t count = withHistory ? 6 : 5;
    for (size_t i = 0; i < count; ++i) {
      status = NextParam(params, &p);
      if (status != LINK_OK) break;  // a missing text leaves its field as it was
      if (p.type != 2) return ParamError("Cmd_GET_EXTRACALLINFO", status);
      // Texts are copied in table order, each limited by its field's size.
      CopyBoundedText(texts[i].to, texts[i].size, p.data, static_cast<size_t>(p.size));
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule,
            "CASession::Cmd_GET_EXTRACALLINFO() get extra call information (hSession = %d) successful", sessionHandle);
    return S_OK;
  });
}

// Fetches one call's information and stores it on the given line. Arguments are rejected when
// linePad is negative, askedPad is 0, or linePad is 0 while askedPad is negative. askedPad must
// also already be in the line table.
HRESULT CASession::QueryCallInfo(int32_t linePad, int32_t askedPad) {
  if (linePad < 0 || askedPad == 0 || (linePad == 0 && askedPad < 0)) return E_INVALIDARG;
  if (lineTable_ == nullptr) return E_INVALIDARG;
  {
    LineTableLock lock(*lineTable_);
    // The table lock is released before the network request and taken again afterwards, so the
    // line is looked up anew below.
    if (lineTable_->GetByPad(askedPad) == nullptr) return E_INVALIDARG;
  }
  CallRecord record;
  const HRESULT hr = Cmd_GET_CALLINFO(askedPad, &record);
  // Under the wardlex option the request shortcut left the record unfilled, so nothing is stored.
  if (FAILED(hr) || (AccessOptions() & A_OPT_FOR_WARDLEX) != 0) return hr;
  LineTableLock lock(*lineTable_);
  CLineRecord* line = lineTable_->GetByPad(linePad);
  // A session id of 0 means there is no call; the line's current call is cleared.
  if (record.SessionID == 0) {
    if (line) line->ClearCurrentCall();
    return hr;
  }
  int32_t key;
  // When MyPad is known and the own line was asked about, the call is keyed by the other pad:
  // linePad 5 with askedPad 5 and OtherPad 9 gives key 9. Otherwise MyPad is the key. Without a
  // MyPad, both pads become askedPad.
  if (record.MyPad != 0) {
    key = linePad == askedPad ? record.OtherPad : record.MyPad;
  } else {
    record.OtherPad = askedPad;
    record.MyPad = askedPad;
    key = askedPad;
  }
  // A linePad missing from the table stores nothing, yet still returns hr.
  if (line) {
    record.State = line->State;
    if (CallRecord* stored = line->AddCall(key, record)) *stored = record;  // an existing entry is updated
    line->ActiveCallId = key;
  }
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Routing-request answer and call recording

HRESULT CASession::Cmd_DDR_RESPONSE(int32_t location, int32_t sequenceId, const uint8_t* action,
                                    int32_t extraValue) {
  // action must point to at least 516 bytes, which are copied whole.
  if (action == nullptr) return E_POINTER;
  // The listed generations get the 540-byte form, which ends right after the action. All others,
  // including a missing server version (generation 0), get all 548 bytes.
  const int32_t g = serverVersion_ ? serverVersion_->generation : 0;
  const bool shortForm = g == kGeneration2000 || g == kGeneration2020 || g == kGeneration2500 ||
                         g == kGeneration2510 || g == kGeneration2520 || g == kGeneration2600;
  uint8_t block[548] = {};
  const int32_t head[6] = {24, 1, sequenceId, location, 1047, 0};
  // Six header ints are written at bytes 0 to 23 in little-endian order whatever the host order
  // is: 24, 1, the echoed sequence id, the location, the code 1047 and 0.
  for (int i = 0; i < 6; ++i)
    for (int b = 0; b < 4; ++b) block[i * 4 + b] = static_cast<uint8_t>(static_cast<uint32_t>(head[i]) >> (8 * b));
  std::memcpy(block + 24, action, 516);
  // extraValue sits at bytes 540 to 543, beyond the 540-byte short form, so only the long form
  // carries it. Bytes 544 to 547 stay zero.
  for (int b = 0; b < 4; ++b) block[540 + b] = static_cast<uint8_t>(static_cast<uint32_t>(extraValue) >> (8 * b));
  CLinkParamList params;
  const int status = params.Add(0, 4, shortForm ? 540 : 548, block);
  if (status != LINK_OK) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_DDR_RESPONSE() add param error: nRet = %d", status);
    return E_FAIL;
  }
  Command c{"Cmd_DDR_RESPONSE", 1047, location};
  // The response reuses the server's sequence id instead of drawing a new one.
  c.fixedSequence = true;
  c.sequenceId = sequenceId;
  c.sendName = "Cmd_DDR_RESPONSE()";
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Send DDR response to line (hPad = %d) successful", location);
    return S_OK;
  });
}

HRESULT CASession::Cmd_START_CALLRECORD(int32_t p0, int32_t pad, int32_t size, const void* request) {
  CLinkParamList params;
  params.AddInt(0, p0);
  params.AddInt(1, pad);
  // A null request or a failed add returns E_INVALIDARG before the pause, so nothing is sent.
  if (request == nullptr || params.Add(2, 2, size, request) != LINK_OK) return E_INVALIDARG;
  // Every start blocks the caller for 800 before sending, without the session mutex held.
  platform::win::CurrentClock().SleepMs(800);
  Command c{"Cmd_START_CALLRECORD", 1090, ownPad_.load()};
  c.shortcut = true;
  c.sendName = "Cmd_START_CALLRECORD()";
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Start call recording successful");
    return S_OK;
  });
}

HRESULT CASession::Cmd_STOP_CALLRECORD(int32_t pad) {
  CLinkParamList params;
  params.AddInt(0, pad);
  Command c{"Cmd_STOP_CALLRECORD", 1091, ownPad_.load()};
  c.shortcut = true;
  c.sendName = "Cmd_STOP_CALLRECORD()";
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Stop call recording successful");
    return S_OK;
  });
}

HRESULT CASession::Cmd_PAUSE_CALLRECORD(int32_t pad) {
  CLinkParamList params;
  params.AddInt(0, pad);
  Command c{"Cmd_PAUSE_CALLRECORD", 1092, ownPad_.load()};
  c.shortcut = true;
  // kPause turns results 1 to 3000 into 0x8004A000 plus the result; other nonzero results use
  // ResultHResult.
  c.rule = ResultRule::kPause;
  c.sendName = "Cmd_PAUSE_CALLRECORD()";
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Pause call recording successful");
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------------
// Remote extensions and the redirect target

HRESULT CASession::Cmd_GET_REMOTEEXT(const char* extension) {
  constexpr const char* kName = "Cmd_GET_REMOTEEXT";
  // Copied before the try so that a null extension becomes an empty string, which selects the
  // read-all mode.
  const std::string wanted = Safe(extension);
  try {
    CLinkParamList params;
    params.AddString(0, wanted.c_str());
    const int32_t seq = NextSequenceId();
    MutexHold hold(mutex_.get());
    const std::shared_ptr<SessionLink> l = Link();
    int status = l && l->link ? l->link->Send(seq, ownPad_.load(), 1130, &params) : LINK_ERR_NO_SOCKET;
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_REMOTEEXT failed to send command, nRet = %d", status);
      return Report(118, kSendFailed);
    }
    // Reads batches of records until a list end or an empty response. When a particular extension
    // was asked for, it returns after the first applied batch. Batches applied before a later
    // failure stay applied.
    for (;;) {
      if (l->link->ResponseSemaphore().Wait(timing_.responseWaitMs) != WAIT_OBJECT_0) {
        VXTRACE(TRACE_WARNING, kComTraceModule, "CASession::%s() wait response timeout", kName);
        // Timeouts and fetch failures here return kBadResponse without Report, while a rejected
        // result is reported.
        return kBadResponse;
      }
      params.Clear();
      int32_t location = 0, result = 0;
      status = l->link->GetResponse(seq, 1130, &location, &result, &params, 50);
      if (status != LINK_OK) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response failed. nRet = %d", kName, status);
        return kBadResponse;
      }
      if (result == kListEnd) return S_OK;
      if (result != 0) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_REMOTEEXT get response %s", GetRespCodeName(result));
        return ReportResult(result, ResultHResult(result));
      }
      if (params.Count() == 0) return S_OK;
      Param count, records;
      status = NextParam(params, &count);
      if (status == LINK_OK && count.IsInt()) status = NextParam(params, &records);
      // The count must fit the records the block holds.
      if (status != LINK_OK || !count.IsInt() || records.type != 2 || count.Int() < 0 ||
          static_cast<int64_t>(count.Int()) * kRemoteExtWireSize > records.size) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_REMOTEEXT enum param error: nRet = %d", status);
        return kParseError;
      }
      if (remoteExts_) {
        // The records are applied under the table's own lock, on top of the session mutex still
        // held here.
        std::lock_guard<std::mutex> g(remoteExts_->lock);
        for (int32_t i = 0; i < count.Int(); ++i) ApplyRemoteExt(*remoteExts_, records.data + i * kRemoteExtWireSize);
      }
      if (!wanted.empty()) return S_OK;
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_GET_REMOTEEXT()");
    return E_FAIL;
  }
}

// Uses SendCommand, so a failed exchange returns its HRESULT without Report. The response must
// hold a string server, an int port and an int flag, in that order. Each output is written as soon
// as its parameter parses, so a later failure leaves earlier outputs set, and null outputs are
// skipped but still parsed.
HRESULT CASession::Cmd_GET_REDIRECTINFO(const char* extension, std::string* server, int32_t* port, int32_t* flag) {
  CLinkParamList params;
  const int added = params.AddString(0, Safe(extension));
  if (added != LINK_OK) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Invalid parameter on CASession::%s: nRet = %d", "Cmd_GET_REDIRECTINFO", added);
    return E_INVALIDARG;
  }
  const HRESULT hr = SendCommand(1129, params);
  if (FAILED(hr)) return hr;
  Param p;
  int status = NextParam(params, &p);
  if (status == LINK_OK && p.type == 2) {
    // The server name is cut to its first 63 characters.
    if (server) *server = p.Text().substr(0, 63);
    status = NextParam(params, &p);
    if (status == LINK_OK && p.IsInt()) {
      if (port) *port = p.Int();
      status = NextParam(params, &p);
      if (status == LINK_OK && p.IsInt()) {
        if (flag) *flag = p.Int();
        return S_OK;
      }
    }
  }
  VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_REDIRECTINFO enum param error: nRet = %d", status);
  return kParseError;
}

}  // namespace vexacom
