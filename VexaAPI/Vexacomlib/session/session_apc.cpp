// Advanced port control: the commands an application line uses to place, answer and steer the
// calls of its ports. None of them takes the session mutex; each fetches its own answer by code
// and sequence id, so several may be in flight on one link at once.
#include <sys/syscall.h>
#include <unistd.h>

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

// Cmd_APC_DROP_CALL treats this answer like success.
constexpr int32_t kInvalidData = 3007;    // RESP_RC_INVALID_DATA
// Cmd_APC_PLAY_FILES returns this code, converted by ResultHResult, when its parameters do not all
// fit in the list.
constexpr int32_t kInvalidParam = 3003;   // RESP_RC_INVALID_PARAM
constexpr int32_t kStopPlayAll = 1;       // A_APC_STOP_PLAY_ALL
constexpr int32_t kTransferToTrunk = 4;   // A_APC_TRANSFER_TYPE: the destination is a text
// Cmd_APC_STOP_PLAY_VOICE sleeps for this long only after a successful stop whose type is
// kStopPlayAll.
constexpr uint32_t kStopPlayAllPauseMs = 200;

// A null or empty cutoff is sent as "ALL", and any other text is sent unchanged. For example, ""
// becomes "ALL" and "#" stays "#".
const char* CutoffOrAll(const char* cutoff) { return cutoff && cutoff[0] ? cutoff : "ALL"; }

// The int32 value a MAKE_CALL-like answer carries in p1.
bool ReadP1(CLinkParamList& params, int32_t* value) {
  // This reads the next unread parameter of the list, which the RoundTrip callbacks take from the
  // same params object they sent. It returns false if NextParam fails or the parameter is not an
  // int, and in that case *value is left untouched.
  Param p;
  if (NextParam(params, &p) != LINK_OK || !p.IsInt()) return false;
  *value = p.Int();
  return true;
}

}  // namespace

// Every APC command is built here. The location is ownPad_ as read at build time, and failPad is
// the port the command concerns. MAKE_CALL and RING_EXT pass -1 as failPad because there is no
// port yet.
CASession::Command CASession::ApcCommand(const char* name, int32_t code, int32_t handle) const {
  Command c{name, code, ownPad_.load()};
  c.noMutex = true;
  c.apcSkip = true;
  c.failPad = handle;
  c.rule = ResultRule::kAny;
  return c;
}

// A zero result returns S_OK without a trace. Any other code is traced by name with the pad, then
// passed to ReportResult together with the HRESULT that ResultHResult gives for it.
HRESULT CASession::ApcResult(const char* name, int32_t result, int32_t handle) {
  if (result == 0) return S_OK;
  VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response %s, on Pad: %d", name, GetRespCodeName(result),
          handle);
  return ReportResult(result, ResultHResult(result));
}

// This is for commands whose answer carries nothing but the result code. success is a printf
// format that takes exactly one %d, the handle. A null success skips the success trace, as in
// CALLREJECT_SET and PASS_CALL.
HRESULT CASession::ApcPlain(const char* name, int32_t code, int32_t handle, CLinkParamList& params,
                            const char* success) {
  const Command c = ApcCommand(name, code, handle);
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result != 0) return ApcResult(name, result, handle);
    if (success) VXTRACE(TRACE_GENERAL, kComTraceModule, success, handle);
    return S_OK;
  });
}

// PLAY_VOICE and PLAY_VOICE2 share this and differ only in code and offset. A null offset leaves
// p5 out of the list, while a given offset is sent with negative values raised to 0. For example,
// -250 sends 0 and 1500 sends 1500.
HRESULT CASession::ApcPlayVoice(const char* name, int32_t code, int32_t sessionId, int32_t handle, const char* cutoff,
                                const char* file, int32_t sequenceNumber, const int32_t* offset) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddString(1, CutoffOrAll(cutoff));
  params.AddString(2, Safe(file));
  params.AddInt(3, sequenceNumber);
  params.AddInt(4, sessionId);
  if (offset) params.AddInt(5, *offset < 0 ? 0 : *offset);
  const Command c = ApcCommand(name, code, handle);
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result != 0) return ApcResult(name, result, handle);
    // The traced ThreadID is the kernel thread id from the gettid syscall.
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Play voice \"%s\" on line (pad = %d) successful. ThreadID:%d",
            Safe(file), handle, static_cast<int>(::syscall(SYS_gettid)));
    return S_OK;
  });
}

// A null account code or caller number still occupies its slot through AddTextOrEmpty, so the
// destination, account, tone and caller parameters keep positions 0 to 3. toneDetection is sent as
// 0 or 1, so 5 sends 1.
HRESULT CASession::Cmd_APC_MAKE_CALL(const char* destination, const char* accountCode, int32_t toneDetection,
                                     const char* callerNumber, int32_t* handle) {
  CLinkParamList params;
  params.AddString(0, Safe(destination));
  AddTextOrEmpty(params, 1, accountCode);
  params.AddInt(2, toneDetection ? 1 : 0);
  AddTextOrEmpty(params, 3, callerNumber);
  Command c = ApcCommand("Cmd_APC_MAKE_CALL", 1050, -1);
  c.sendName = "Cmd_APC_MAKECALL";
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result != 0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Make an APC call to %s from pad %d failed, Response Code = %s",
              Safe(destination), c.location, GetRespCodeName(result));
      return ReportResult(result, ResultHResult(result));
    }
    int32_t value = 0;
    // Even with result 0, the answer must carry the new call's handle as an int in p1. Otherwise
    // the command is reported as a bad response and *handle keeps its old value.
    if (!ReadP1(params, &value)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_APC_MAKE_CALL() get response failed. nRet = %d",
              LINK_ERR_BAD_BODY);
      return Report(121, kBadResponse);
    }
    // handle may be null, and then the returned value is only dropped.
    if (handle) *handle = value;
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Make an APC call to %s from pad %d successful", Safe(destination),
            c.location);
    return S_OK;
  });
}

// This follows the same answer handling as MAKE_CALL. There is no port yet, so failures are traced
// with pad -1, and the ring's handle comes back in p1.
HRESULT CASession::Cmd_APC_RING_EXT(int32_t ringType, const char* destination, int32_t* handle) {
  CLinkParamList params;
  params.AddInt(0, ringType);
  AddTextOrEmpty(params, 1, destination);
  const Command c = ApcCommand("Cmd_APC_RING_EXT", 1049, -1);
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result != 0) return ApcResult(c.name, result, -1);
    int32_t value = 0;
    if (!ReadP1(params, &value)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_APC_RING_EXT() get response failed. nRet = %d",
              LINK_ERR_BAD_BODY);
      return Report(121, kBadResponse);
    }
    if (handle) *handle = value;
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Ring a specify extension to %s from pad %d successful",
            Safe(destination), c.location);
    return S_OK;
  });
}

HRESULT CASession::Cmd_APC_DROP_CALL(int32_t sessionId, int32_t handle) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, sessionId);
  const Command c = ApcCommand("Cmd_APC_DROP_CALL", 1051, handle);
  // Only results other than 0 and kInvalidData reach ApcResult. Both of those fall through to the
  // trace and S_OK.
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    // The call is already gone: dropping it has nothing left to do.
    if (result != kInvalidData && result != 0) return ApcResult(c.name, result, handle);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Drop the call on line (pad = %d) by (pad = %d)", handle, c.location);
    return S_OK;
  });
}

// The destination text always takes p3, as an empty value when null, and target always takes p2.
// Which of the two the trace shows depends on transferType.
HRESULT CASession::Cmd_APC_TRANSFER_CALL(int32_t sessionId, int32_t handle, int32_t transferType, int32_t target,
                                         const char* destination, int32_t timeout, int32_t priority) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, transferType);
  params.AddInt(2, target);
  AddTextOrEmpty(params, 3, destination);
  params.AddInt(4, timeout);
  params.AddInt(5, sessionId);
  params.AddInt(6, priority);
  const Command c = ApcCommand("Cmd_APC_TRANSFER_CALL", 1052, handle);
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result != 0) return ApcResult(c.name, result, handle);
    // Only kTransferToTrunk traces the destination text. Every other transfer type traces the
    // numeric target.
    if (transferType == kTransferToTrunk) {
      VXTRACE(TRACE_GENERAL, kComTraceModule,
              "Transfer an APC call to %s on line (pad = %d) by (pad = %d)successful", Safe(destination), handle,
              c.location);
    } else {
      VXTRACE(TRACE_GENERAL, kComTraceModule,
              "Transfer an APC call to %d on line (pad = %d) by (pad = %d)successful", target, handle, c.location);
    }
    return S_OK;
  });
}

HRESULT CASession::Cmd_APC_PLAY_VOICE(int32_t sessionId, int32_t handle, const char* cutoff, const char* file,
                                      int32_t sequenceNumber) {
  return ApcPlayVoice("Cmd_APC_PLAY_VOICE", 1053, sessionId, handle, cutoff, file, sequenceNumber, nullptr);
}

HRESULT CASession::CMD_APC_PLAY_VOICE2(int32_t sessionId, int32_t handle, const char* cutoff, const char* file,
                                       int32_t sequenceNumber, int32_t offset) {
  return ApcPlayVoice("CMD_APC_PLAY_VOICE2", 1145, sessionId, handle, cutoff, file, sequenceNumber, &offset);
}

HRESULT CASession::Cmd_APC_PLAY_FILES(int32_t sessionId, int32_t handle, int32_t sequenceNumber, const char* cutoff,
                                      const char* path, const char* file) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, sequenceNumber);
  // The && chain stops at the first add that does not return LINK_OK, so later parameters are
  // never added. The command is then not sent at all.
  const bool fits = params.AddString(2, CutoffOrAll(cutoff)) == LINK_OK &&
                    params.AddString(3, Safe(path)) == LINK_OK && params.AddString(4, Safe(file)) == LINK_OK &&
                    params.AddInt(5, sessionId) == LINK_OK;
  if (!fits) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Too many files. CASession::Cmd_APC_PLAY_FILES failed");
    // This path returns without ReportResult and without a round trip, unlike failures that come
    // back from the link.
    return ResultHResult(kInvalidParam);
  }
  return ApcPlain("Cmd_APC_PLAY_FILES", 1063, handle, params, "Play voice on line (pad = %d) successful");
}

HRESULT CASession::Cmd_APC_STOP_PLAY_VOICE(int32_t sessionId, int32_t handle, int32_t stopType) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, stopType);
  params.AddInt(2, sessionId);
  // The pause below runs after the answer arrives. It happens only for a successful stop-all; any
  // other stopType, or any failure, returns at once.
  const HRESULT hr = ApcPlain("Cmd_APC_STOP_PLAY_VOICE", 1054, handle, params,
                              "Stop Playing voice on line (pad = %d) successful");
  // The port needs a moment to fall silent after everything queued was stopped.
  if (hr == S_OK && stopType == kStopPlayAll) platform::win::CurrentClock().SleepMs(kStopPlayAllPauseMs);
  return hr;
}

// The sessionId goes in p5 here, after recordMode, while PLAY_VOICE puts it in p4. The positions
// differ per command and must not be aligned.
HRESULT CASession::Cmd_APC_RECORD_VOICE(int32_t sessionId, int32_t handle, const char* cutoff, const char* file,
                                        int32_t sequenceNumber, int32_t recordMode) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddString(1, CutoffOrAll(cutoff));
  params.AddString(2, Safe(file));
  params.AddInt(3, sequenceNumber);
  params.AddInt(4, recordMode);
  params.AddInt(5, sessionId);
  return ApcPlain("Cmd_APC_RECORD_VOICE", 1055, handle, params, "Record voice on line (pad = %d) successful");
}

// This mirrors STOP_PLAY_VOICE, but it has no pause after a stop of any type.
HRESULT CASession::Cmd_APC_STOP_RECORD_VOICE(int32_t sessionId, int32_t handle, int32_t stopType) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, stopType);
  params.AddInt(2, sessionId);
  return ApcPlain("Cmd_APC_STOP_RECORD_VOICE", 1056, handle, params, "Stop Recording voice on line (pad = %d) successful");
}

HRESULT CASession::Cmd_APC_PLAY_DTMF(int32_t sessionId, int32_t handle, const char* digits) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddString(1, Safe(digits));
  params.AddInt(2, sessionId);
  return ApcPlain("Cmd_APC_PLAY_DTMF", 1057, handle, params, "Play DTMF tone on line (pad = %d) successful");
}

HRESULT CASession::Cmd_APC_SWITCH_MUSIC(int32_t sessionId, int32_t handle, int32_t mode) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, mode);
  params.AddInt(2, sessionId);
  return ApcPlain("Cmd_APC_SWITCH_MUSIC", 1058, handle, params, "Switch to/from music on line (pad = %d) successful");
}

// buffer must hold kApcDataChars characters. ReadApcData fills it from the answer only when result
// is 0. A non-OK status from it is traced and reported as a bad response.
HRESULT CASession::Cmd_APC_GET_DATA(int32_t sessionId, int32_t handle, int32_t dataKind, char* buffer) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, dataKind);
  params.AddInt(2, sessionId);
  const Command c = ApcCommand("Cmd_APC_GET_DATA", 1059, handle);
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result != 0) return ApcResult(c.name, result, handle);
    const int status = ReadApcData(params, buffer, kApcDataChars);
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_APC_GET_DATA() get response failed. nRet = %d, on Pad: %d",
              status, handle);
      return Report(121, kBadResponse);
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get APC data on line (pad = %d) successful", handle);
    return S_OK;
  });
}

HRESULT CASession::Cmd_APC_SET_DATA(int32_t sessionId, int32_t handle, int32_t dataKind, const char* text) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, dataKind);
  // The text is optional. When it is null, p2 is left out entirely and sessionId still goes in p3.
  // A text that does not fit returns E_INVALIDARG before anything is sent.
  if (text != nullptr && params.AddString(2, text) != LINK_OK) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_APC_SET_DATA() add param error: nRet = %d",
            LINK_ERR_PARAM_FULL);
    return E_INVALIDARG;
  }
  params.AddInt(3, sessionId);
  return ApcPlain("Cmd_APC_SET_DATA", 1060, handle, params, "Set APC data on line (pad = %d) successful");
}

// Failures are traced with the caller's pad. The callee handle only appears in the success trace.
HRESULT CASession::Cmd_APC_CONNECT_CALL(int32_t sessionId, int32_t callerHandle, int32_t calleeHandle) {
  CLinkParamList params;
  params.AddInt(0, callerHandle);
  params.AddInt(1, calleeHandle);
  params.AddInt(2, sessionId);
  const Command c = ApcCommand("Cmd_APC_CONNECT_CALL", 1061, callerHandle);
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result != 0) return ApcResult(c.name, result, callerHandle);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Connect to another APC call %d from pad %d successful", calleeHandle,
            c.location);
    return S_OK;
  });
}

// linePad is both the only parameter and the failPad. The other pad arrives in p1 of the answer
// and is traced even when otherPad is null.
HRESULT CASession::CMD_APC_SNATCH_LINE(int32_t linePad, int32_t* otherPad) {
  CLinkParamList params;
  params.AddInt(0, linePad);
  const Command c = ApcCommand("CMD_APC_SNATCH_LINE", 1062, linePad);
  return RoundTrip(c, params, [&](int32_t, int32_t result) -> HRESULT {
    if (result != 0) return ApcResult(c.name, result, linePad);
    int32_t value = 0;
    if (!ReadP1(params, &value)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::CMD_APC_SNATCH_LINE() get response failed. nRet = %d, on Pad: %d",
              LINK_ERR_BAD_BODY, linePad);
      return Report(121, kBadResponse);
    }
    if (otherPad) *otherPad = value;
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Snatch line %d successfully, Other pad is %d", linePad, value);
    return S_OK;
  });
}

// The first argument is unnamed and ignored, and handle is not sent. handle only sets failPad for
// failure traces. The list holds enable first, then holdOnTime.
HRESULT CASession::CMD_APC_CALLREJECT_SET(int32_t, int32_t handle, int32_t holdOnTime, int32_t enable) {
  CLinkParamList params;
  params.AddInt(0, enable);
  params.AddInt(1, holdOnTime);
  return ApcPlain("CMD_APC_CALLREJECT_SET", 1064, handle, params, nullptr);
}

// The command carries only the port handle, and a successful answer has nothing further to read.
HRESULT CASession::CMD_APC_ANSWER_CALL(int32_t handle) {
  CLinkParamList params;
  params.AddInt(0, handle);
  return ApcPlain("CMD_APC_ANSWER_CALL", 1065, handle, params, "Answer call (pad = %d) successful");
}

// cause is passed through as p1 unchanged.
HRESULT CASession::CMD_APC_REJECT_CALL(int32_t handle, int32_t cause) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, cause);
  return ApcPlain("CMD_APC_REJECT_CALL", 1066, handle, params, "Reject call (pad = %d) successful");
}

HRESULT CASession::CMD_APC_PASS_CALL(int32_t handle) {
  CLinkParamList params;
  params.AddInt(0, handle);
  return ApcPlain("CMD_APC_PASS_CALL", 1067, handle, params, nullptr);
}

// In the fax commands, sessionId and faxTag come before the strings, in p1 and p2. This order
// differs from the voice commands, which put sessionId last.
HRESULT CASession::Cmd_APC_SEND_FAX(int32_t sessionId, int32_t handle, const char* file, const char* localId,
                                    const char* remoteId, int32_t faxTag) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, sessionId);
  params.AddInt(2, faxTag);
  params.AddString(3, Safe(file));
  params.AddString(4, Safe(localId));
  params.AddString(5, Safe(remoteId));
  return ApcPlain("Cmd_APC_SEND_FAX", 1136, handle, params, "Send fax on line (pad = %d) successful");
}

HRESULT CASession::Cmd_APC_RECEIVE_FAX(int32_t sessionId, int32_t handle, const char* file, int32_t faxTag) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, sessionId);
  params.AddInt(2, faxTag);
  params.AddString(3, Safe(file));
  return ApcPlain("Cmd_APC_RECEIVE_FAX", 1137, handle, params, "Receive fax on line (pad = %d) successful");
}

// The cancel reason follows the same handle and sessionId prefix as the other fax commands.
HRESULT CASession::Cmd_APC_CANCEL_FAX(int32_t sessionId, int32_t handle, int32_t reason) {
  CLinkParamList params;
  params.AddInt(0, handle);
  params.AddInt(1, sessionId);
  params.AddInt(2, reason);
  return ApcPlain("Cmd_APC_CANCEL_FAX", 1138, handle, params, "Cancel fax operation on line (pad = %d) successful");
}

}  // namespace vexacom
