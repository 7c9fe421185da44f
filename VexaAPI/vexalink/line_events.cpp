/*
 * Applies the server's line events to the records of the context's line table, and queues
 * LineNotice entries in c.out for the client. Each Apply function reads its parameters in order
 * and returns the reader's error before it changes any record. A line missing from the table is
 * traced, and the event still returns LINK_OK. Calls live in a line's call map, keyed by the other
 * party's pad, beside a current call and the ActiveCallId pad. The helpers end, enter or ring
 * calls there and push notices in the order the changes happen.
 */
#include "line_events.h"

#include <cstring>

#include "call_info.h"
#include "event_records.h"
#include "link_status.h"
#include "trace.h"

namespace vexacom {

namespace {

// The session's trace module: these rules run on its event thread.
constexpr int32_t kComTraceModule = 300;
// The call state of a line's off-hook call. It is also the prev state reported for a call entered
// in state 5.
constexpr int32_t kOffHook = 4;
// State 13 is reported as a call's new state whenever a call ends, by EndCall and by
// ApplyCallDrop.
constexpr int32_t kEnded = 13;

// Line notices carry only the location and the pair of states; pad keeps its default.
void NoteLine(LineEventContext& c, int32_t location, int32_t prev, int32_t cur) {
  LineNotice n;
  n.kind = LineNotice::kLine;
  n.location = location;
  n.prev = prev;
  n.cur = cur;
  c.out.push_back(std::move(n));
}

void NoteCall(LineEventContext& c, int32_t location, int32_t pad, int32_t prev, int32_t cur) {
  LineNotice n;
  n.kind = LineNotice::kCall;
  n.location = location;
  n.pad = pad;
  n.prev = prev;
  n.cur = cur;
  c.out.push_back(std::move(n));
}

// A text field of the call-information block, never read past its field.
std::string BlockText(const uint8_t* block, int32_t offset, size_t size) {
  // The read is bounded by the field size, so a field that fills its bytes without a terminator
  // ends at the field's end.
  const char* text = reinterpret_cast<const char*>(block + offset);
  return std::string(text, strnlen(text, size));
}

int ReadInt(CLinkParamList& params, int32_t* value) {
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* data = nullptr;
  const int status = params.Next(&id, &type, &size, &data);
  if (status != LINK_OK) return status;
  // A non-integer or short parameter is a body error. The status of Next passes through unchanged.
  if (type != 1 || size < 4) return LINK_ERR_PARAM_BODY;
  *value = callinfo::ReadInt(data, 0);
  return LINK_OK;
}

// The call-information block behind its tag.
int ReadCallBlock(CLinkParamList& params, const uint8_t** block) {
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* data = nullptr;
  const int status = params.Next(&id, &type, &size, &data);
  if (status != LINK_OK) return status;
  // The size check covers the 4-byte tag and the block, which callers then read at fixed callinfo
  // offsets.
  if (size < callinfo::kTaggedSize || data == nullptr) return LINK_ERR_PARAM_BODY;
  *block = data + 4;
  return LINK_OK;
}

// A record counts as live when it names another party and its state is not -1.
bool Valid(const CallRecord* call) { return call != nullptr && call->OtherPad != 0 && call->State != -1; }

// Tells the client the call has ended and takes it off the line.
void EndCall(LineEventContext& c, CLineRecord& line, int32_t location, CallRecord* call) {
  // The pad is read first because RemoveCall takes away the record that call points to.
  const int32_t pad = call->OtherPad;
  NoteCall(c, location, pad, call->State, kEnded);
  line.RemoveCall(pad);
}

// Ends every call of the map that `pick` selects.
template <class Pick>
void EndCallsWhere(LineEventContext& c, CLineRecord& line, int32_t location, Pick pick) {
  if (!line.callMap) return;
  // Keys are gathered under the map's lock and the calls are ended after it, because EndCall
  // removes entries and would break the iteration. Each key is looked up again, and a key no
  // longer found is skipped.
  std::vector<int32_t> keys;
  {
    std::lock_guard<std::recursive_mutex> g(line.callMap->lock);
    for (auto& [key, call] : line.callMap->calls)
      if (pick(call)) keys.push_back(key);
  }
  for (int32_t key : keys)
    if (CallRecord* call = line.FindCall(key)) EndCall(c, line, location, call);
}

// Gives the record the other line's number (when it has none yet) and full name; false when the
// other line is not known.
bool NameRecord(CallRecord& call, CLineRecord* other) {
  if (other == nullptr) return false;
  // A number already in the record is kept; the name always comes from the other line.
  if (call.OtherNum[0] == '\0') CopyBoundedText(call.OtherNum, sizeof call.OtherNum, other->Number, sizeof other->Number);
  CopyBoundedText(call.OtherName, other->GetFullName());
  return true;
}

void EnterCall(LineEventContext& c, CLineRecord& line, CLineRecord* other, int32_t location, int32_t pad,
               int32_t state, int32_t direction, const std::string& number, bool clear = true) {
  // clear is false when the caller has already cleared the current call.
  if (clear) line.ClearCurrentCall();
  line.ActiveCallId = pad;
  // A call already on the line keeps its data. Only its state changes, and the notice reports its
  // earlier state.
  if (CallRecord* found = line.FindCall(pad)) {
    const int32_t prev = found->State;
    found->State = state;
    NoteCall(c, location, pad, prev, state);
    return;
  }
  CallRecord call;
  call.OtherPad = pad;
  call.State = state;
  call.Direction = direction;
  // The event's number is kept only for states 2, 19, 7 and 36.
  if ((state == 2 || state == 19 || state == 7 || state == 36) && !number.empty())
    CopyBoundedText(call.OtherNum, number);
  // Without a known other line no record is added, but the notice with prev -1 is still sent.
  if (NameRecord(call, other)) line.AddCall(pad, call);
  NoteCall(c, location, pad, -1, state);
}

// RING and RING_BACK after the line is found: the call with `pad` goes to `state`, or a new one
// is made from the block.
bool RingCall(LineEventContext& c, CLineRecord& line, int32_t location, const uint8_t* block, int32_t pad,
              int32_t state, int32_t direction, int32_t newPrev, const char* handler) {
  if (CallRecord* call = line.FindCall(pad)) {
    const int32_t prev = call->State;
    call->State = state;
    line.ActiveCallId = pad;
    NoteCall(c, location, call->OtherPad, prev, state);
    return true;
  }
  // newPrev is the state reported as prev for a new call: 15 for RING, 12 for RING_BACK.
  line.ClearCurrentCall();
  CallRecord fresh;
  FillCallRecord(&fresh, block, direction, c.version, 0);
  fresh.State = state;
  // The record is keyed by the pad from the block, while ActiveCallId takes the pad passed in. A
  // refused add sends no notice, but the caller has already changed the line's state.
  if (line.AddCall(fresh.OtherPad, fresh) == nullptr) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::%s(): Call type: %d", handler, line.Type);
    return false;
  }
  line.ActiveCallId = pad;
  NoteCall(c, location, fresh.OtherPad, newPrev, state);
  return true;
}

}  // namespace

int ApplyRing(LineEventContext& c, int32_t location, CLinkParamList& params) {
  const uint8_t* block = nullptr;
  const int status = ReadCallBlock(params, &block);
  if (status != LINK_OK) return status;
  const int32_t callerPad = callinfo::ReadInt(block, callinfo::kPartyAPad);
  CLineRecord* caller = c.table.GetByPad(callerPad);
  if (caller == nullptr) {
    VXTRACE(TRACE_WARNING, kComTraceModule, "CASession::Process_RING(): not find line pad = %d", callerPad);
    return LINK_OK;
  }
  // A forwarded ring is reported only on the session's own line, as a kForwardRing notice, and
  // changes no record. An empty number or name in the block falls back to the caller line's own.
  if (block[callinfo::kFlags] & callinfo::kFlagForwardedRing) {
    if (location != c.ownPad) return LINK_OK;
    LineNotice n;
    n.kind = LineNotice::kForwardRing;
    n.location = location;
    n.pad = callerPad;
    n.id = BlockText(block, callinfo::kPartyANumber, 41);
    if (n.id.empty()) n.id.assign(caller->Number, strnlen(caller->Number, sizeof caller->Number));
    n.name = BlockText(block, callinfo::kPartyBName, 65);
    if (n.name.empty()) n.name = caller->GetFullName();
    c.out.push_back(std::move(n));
    return LINK_OK;
  }
  CLineRecord* line = c.table.GetByPad(location);
  if (line == nullptr) {
    VXTRACE(TRACE_WARNING, kComTraceModule, "CASession::Process_RING(): not find line pad = %d", location);
    return LINK_OK;
  }
  const int32_t prev = line->State;
  // The line enters 15 before the call is rung; NoteLine follows only when the call was kept.
  line->State = 15;
  if (RingCall(c, *line, location, block, callerPad, 15, kCalledDirection, 15, "Process_RING"))
    NoteLine(c, location, prev, 15);
  return LINK_OK;
}

int ApplyRingBack(LineEventContext& c, int32_t location, CLinkParamList& params) {
  const uint8_t* block = nullptr;
  const int status = ReadCallBlock(params, &block);
  if (status != LINK_OK) return status;
  CLineRecord* line = c.table.GetByPad(location);
  if (line == nullptr) {
    VXTRACE(TRACE_WARNING, kComTraceModule, "CASession::Process_RING_BACK(): not find line pad = %d", location);
    return LINK_OK;
  }
  // A call in state 5 is ended first and replaced by the ringing-back call, which takes the
  // party-B pad.
  if (CallRecord* dialled = line->FindCallByState(5)) EndCall(c, *line, location, dialled);
  const int32_t prev = line->State;
  line->State = 6;
  const int32_t calledPad = callinfo::ReadInt(block, callinfo::kPartyBPad);
  if (RingCall(c, *line, location, block, calledPad, 6, kCallingDirection, 12, "Process_RING_BACK"))
    NoteLine(c, location, prev, 6);
  return LINK_OK;
}

int ApplyStateChange(LineEventContext& c, int32_t location, CLinkParamList& params) {
  int32_t state = 0, otherPad = 0;
  int status = ReadInt(params, &state);
  if (status == LINK_OK) status = ReadInt(params, &otherPad);
  if (status != LINK_OK) return status;
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* data = nullptr;
  status = params.Next(&id, &type, &size, &data);
  if (status != LINK_OK) return status;
  // The third parameter must be text. An empty one may come with null data and gives an empty
  // number.
  if (type != 2 || size < 0 || (size > 0 && data == nullptr)) return LINK_ERR_PARAM_BODY;
  const char* text = reinterpret_cast<const char*>(data);
  ApplyStateChange(c, location, state, otherPad, size > 0 ? std::string(text, strnlen(text, size)) : std::string());
  return LINK_OK;
}

void ApplyStateChange(LineEventContext& c, int32_t location, int32_t S, int32_t M, const std::string& number) {
  // State 34 is handled and reported as 22.
  if (S == 34) S = 22;
  CLineRecord* line = c.table.GetByPad(location);
  if (line == nullptr) {
    VXTRACE(TRACE_WARNING, kComTraceModule, "CASession::Process_STCHG(): not find line pad = %d", location);
    return;
  }
  CLineRecord* other = c.table.GetByPad(M);
  // P is the line's state before the event. It goes out in the final line notice, which every case
  // reaches.
  int32_t P = line->State;
  line->State = S;
  VXTRACE(TRACE_DEBUG, kComTraceModule, "iCurLineState = %d; hOtherLineHandle = %d, hLocation = %d", S, M, location);
  auto setState = [&](CallRecord* call, int32_t pad) {
    const int32_t prev = call->State;
    call->State = S;
    NoteCall(c, location, pad, prev, S);
  };
  switch (S) {
    case 0:
    case 14:
      // With an off-hook call, only the current call is dropped. Otherwise every call ends except
      // those in states 10 and 16: with calls in 7 and 16, the state-16 one stays.
      if (line->FindCallByState(kOffHook) != nullptr) {
        line->ActiveCallId = 0;
        line->ClearCurrentCall();
      } else {
        EndCallsWhere(c, *line, location, [](const CallRecord& r) { return r.State != 10 && r.State != 16; });
      }
      break;
    case 2:
    case 19: {
      // Without another party, only a call notice with prev -1 is sent.
      if (M == 0) {
        NoteCall(c, location, 0, -1, S);
        break;
      }
      // The active call's key is taken before ClearCurrentCall so the call can be found again in
      // the map afterwards.
      CallRecord* before = line->GetActiveCall();
      const int32_t activeKey = before != nullptr ? before->OtherPad : 0;
      line->ClearCurrentCall();
      // A cleared current call is gone; a call of the map is still found by its key.
      CallRecord* active = activeKey != 0 ? line->FindCall(activeKey) : nullptr;
      if (CallRecord* found = line->FindCall(M)) {
        // When M is on the line, a different active call in state 6 or 20 ends, M becomes active,
        // and a call in state 12 that is not the active one ends. When M is not on the line, the
        // old active call ends.
        if (active != nullptr && active != found && (active->State == 6 || active->State == 20))
          EndCall(c, *line, location, active);
        line->ActiveCallId = M;
        CallRecord* dialled = line->FindCallByState(12);
        if (dialled != nullptr && dialled != line->GetActiveCall()) EndCall(c, *line, location, dialled);
      } else if (active != nullptr) {
        EndCall(c, *line, location, active);
      }
      // The call now active takes state S. With none, M is entered as a new calling call, without
      // clearing again.
      if (CallRecord* now = line->GetActiveCall())
        setState(now, M);
      else
        EnterCall(c, *line, other, location, M, S, kCallingDirection, number, false);
      break;
    }
    case 3:
    case 12:
      // States 3 and 12 both set the current call to 12 and report it under the line's own pad.
      if (CallRecord* call = line->GetOrCreateCurrentCall(location)) {
        const int32_t prev = call->State;
        call->State = 12;
        NoteCall(c, location, location, prev, 12);
      }
      break;
    case 4:
    case 17: {
      CallRecord* active = line->GetActiveCall();
      // A call still in state 9 ends before the current call is ensured.
      if (active != nullptr && active->State == 9) EndCall(c, *line, location, active);
      line->GetOrCreateCurrentCall(location);
      break;
    }
    case 5:
      // A dialled call is recorded only when M is set and the current call is live. It replaces
      // the current call, becomes active, and is reported as coming from the off-hook state.
      if (M != 0 && Valid(line->currentCall.get())) {
        line->ClearCurrentCall();
        CallRecord call;
        call.OtherPad = M;
        call.State = 5;
        call.Direction = kCallingDirection;
        if (NameRecord(call, other)) {
          line->AddCall(M, call);
          line->ActiveCallId = M;
          NoteCall(c, location, M, kOffHook, 5);
        }
      }
      break;
    case 7:
    case 36:
      if (M == 0)
        NoteCall(c, location, 0, -1, S);
      else
        EnterCall(c, *line, other, location, M, S, kCalledDirection, number);
      break;
    case 8:
      line->ClearCurrentCall();
      line->ActiveCallId = M;
      // The calls found in states 18 and 6 are removed without any call notice.
      for (int32_t state : {18, 6})
        if (CallRecord* call = line->FindCallByState(state)) line->RemoveCall(call->OtherPad);
      break;
    case 9:
      line->ClearCurrentCall();
      // ActiveCallId is set to M even when M is 0, and then no call is entered.
      line->ActiveCallId = M;
      if (M != 0) EnterCall(c, *line, other, location, M, 9, kCallingDirection, number);
      break;
    case 10:
    case 31:
    case 27:
    case 28:
    case 29:
      if (M != 0) EnterCall(c, *line, other, location, M, S, kCalledDirection, number);
      break;
    case 13: {
      // An off-hook call on the line first clears the current call and the active pad.
      if (line->FindCallByState(kOffHook) != nullptr) {
        line->ClearCurrentCall();
        line->ActiveCallId = 0;
      }
      if (M != 0) {
        if (CallRecord* found = line->FindCall(M)) {
          // If the ended call was talking, the first other call of the map in state 7 whose pad is
          // not the line's own becomes active and puts the line back in 7.
          const bool talking = found->State == 7;
          EndCall(c, *line, location, found);
          if (talking && line->callMap) {
            std::lock_guard<std::recursive_mutex> g(line->callMap->lock);
            for (auto& [key, call] : line->callMap->calls)
              if (call.State == 7 && call.OtherPad != location) {
                line->ActiveCallId = call.OtherPad;
                line->State = 7;
                break;
              }
          }
        }
      } else {
        // Without a party, every call in 7 or 31 ends.
        EndCallsWhere(c, *line, location, [](const CallRecord& r) { return r.State == 7 || r.State == 31; });
      }
      CallRecord* active = line->GetActiveCall();
      // A remaining active call in 9 or 3 ends as well.
      if (active != nullptr && (active->State == 9 || active->State == 3)) EndCall(c, *line, location, active);
      // A trunk line stays in 7, and the line notice then reports 7 as its prev state.
      if (line->Type == A_LINE_TRUNK) {
        line->State = 7;
        P = 7;
      }
      VXTRACE(TRACE_DEBUG, kComTraceModule, "In current line, there are %d calls exists", static_cast<int>(line->CallCount()));
      break;
    }
    case 24: {
      // Only the session's own line handles state 24.
      if (location != c.ownPad) break;
      CallRecord* call = line->GetActiveCall();
      // An active call not in 36 is removed without a notice.
      if (call != nullptr && call->State != 36 && call->OtherPad > 0) {
        line->RemoveCall(call->OtherPad);
        call = nullptr;
      }
      // With a known other line, the record for M is used instead, and calls in 12 or 4 other than
      // it end.
      if (other != nullptr) {
        CallRecord* found = line->FindCall(M);
        if (found != nullptr) {
          // Calls this one replaces end as every other ended call does.
          for (int32_t state : {12, static_cast<int32_t>(kOffHook)}) {
            CallRecord* stale = line->FindCallByState(state);
            if (stale != nullptr && stale != found) EndCall(c, *line, location, stale);
          }
        }
        call = found;
      }
      line->ActiveCallId = M;
      // A reused record gets M as its pad and any missing number or name. Otherwise a new called
      // record is added when the other line is known.
      if (call != nullptr) {
        call->OtherPad = M;
        if (other != nullptr) {
          if (call->OtherNum[0] == '\0') CopyBoundedText(call->OtherNum, sizeof call->OtherNum, other->Number, sizeof other->Number);
          if (call->OtherName[0] == '\0') CopyBoundedText(call->OtherName, other->GetFullName());
        }
        call->State = 24;
      } else {
        CallRecord fresh;
        fresh.OtherPad = M;
        fresh.State = 24;
        fresh.Direction = kCalledDirection;
        if (NameRecord(fresh, other)) line->AddCall(M, fresh);
      }
      NoteCall(c, location, M, -1, 24);
      // A second notice, of kind kApcState with cur 2, follows the call notice.
      LineNotice apc;
      apc.kind = LineNotice::kApcState;
      apc.location = location;
      apc.pad = M;
      apc.cur = 2;
      c.out.push_back(std::move(apc));
      break;
    }
    case 11: case 16: case 18: case 20: case 21: case 22: case 23: case 25: case 26: case 32: case 33: case 37:
      // These states only move an existing call to S; an unknown M changes no call.
      if (CallRecord* found = line->FindCall(M)) setState(found, M);
      break;
    default:  // 1, 6, 15, 30, 35 and states outside 0..37
      break;
  }
  NoteLine(c, location, P, S);
}

int ApplyCallDrop(LineEventContext& c, int32_t location, CLinkParamList& params) {
  int32_t M = 0;
  const int status = ReadInt(params, &M);
  if (status != LINK_OK) return status;
  CLineRecord* line = c.table.GetByPad(location);
  // A drop is ignored without a notice when the line is in state 9 or lacks the call.
  if (line == nullptr || line->State == 9) return LINK_OK;
  CallRecord* found = line->FindCall(M);
  if (found == nullptr) return LINK_OK;
  if (line->callMap) {
    std::lock_guard<std::recursive_mutex> g(line->callMap->lock);
    // With more than one call, the line takes the state of the last other call in key order.
    // ActiveCallId goes to the last call of the map in state 2, 7, 8, 9, 27, 28 or 29.
    if (line->callMap->calls.size() > 1) {
      for (auto& [key, call] : line->callMap->calls) {
        if (call.OtherPad != M) line->State = call.State;
        switch (call.State) {
          case 2: case 7: case 8: case 9: case 27: case 28: case 29:
            line->ActiveCallId = call.OtherPad;
            break;
          default:
            break;
        }
      }
    }
  }
  // The notice is sent before RemoveCall, which takes away the record that found points to.
  NoteCall(c, location, M, found->State, kEnded);
  line->RemoveCall(M);
  return LINK_OK;
}


namespace {

// The text is cut at max bytes; callers pass one byte less than the record's field.
int ReadText(CLinkParamList& params, std::string* text, size_t max) {
  EventParam p;
  const int status = NextEventParam(params, &p);
  if (status != LINK_OK) return status;
  if (p.type != 2) return LINK_ERR_PARAM_BODY;
  *text = p.Text(max);
  return LINK_OK;
}

// A type-4 block of at least `size` bytes.
int ReadBlock(CLinkParamList& params, int32_t size, const uint8_t** block) {
  EventParam p;
  const int status = NextEventParam(params, &p);
  if (status != LINK_OK) return status;
  // The block must be type 4 and at least size bytes. The readers below read fixed offsets within
  // that size.
  if (p.type != 4 || p.size < size || p.data == nullptr) return LINK_ERR_PARAM_BODY;
  *block = p.data;
  return LINK_OK;
}

void NoteData(LineEventContext& c, LineNotice::Kind kind, int32_t location, int32_t pad, int32_t cur,
              const void* data, size_t size) {
  LineNotice n;
  n.kind = kind;
  n.location = location;
  n.pad = pad;
  n.cur = cur;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Null data gives a notice with no bytes.
  if (bytes) n.data.assign(bytes, bytes + size);
  c.out.push_back(std::move(n));
}

// Takes the parked caller's call off the line when it waits in the park (state 16).
void Unpark(CLineRecord* line, int32_t callerPad) {
  if (line == nullptr) return;
  CallRecord* call = line->FindCall(callerPad);
  // Calls in other states stay.
  if (call != nullptr && call->State == 16) line->RemoveCall(callerPad);
}

}  // namespace

int ApplyPark(LineEventContext& c, int32_t location, CLinkParamList& params) {
  ParkRecord r{};
  std::string extension, callerId, text, callerName, dnis;
  // Type, action and caller pad come first, then extension, caller id and text. Only type 2
  // carries caller name, DNIS, time and parker pad. Any failed read returns before a record
  // changes.
  int status = ReadInt(params, &r.Type);
  if (status == LINK_OK) status = ReadInt(params, &r.Action);
  if (status == LINK_OK) status = ReadInt(params, &r.CallerPad);
  if (status == LINK_OK) status = ReadText(params, &extension, sizeof r.Extension - 1);
  if (status == LINK_OK) status = ReadText(params, &callerId, sizeof r.CallerId - 1);
  if (status == LINK_OK) status = ReadText(params, &text, sizeof r.Text - 1);
  int32_t parker = 0;
  if (status == LINK_OK && r.Type == 2) {
    status = ReadText(params, &callerName, sizeof r.CallerName - 1);
    if (status == LINK_OK) status = ReadText(params, &dnis, sizeof r.DnisNum - 1);
    if (status == LINK_OK) status = ReadInt(params, &r.Time);
    if (status == LINK_OK) status = ReadInt(params, &parker);
  }
  if (status != LINK_OK) return status;
  CopyBoundedText(r.Extension, extension);
  CopyBoundedText(r.CallerId, callerId);
  CopyBoundedText(r.Text, text);
  CopyBoundedText(r.CallerName, callerName);
  CopyBoundedText(r.DnisNum, dnis);
  // A missing or 0 parker pad is taken as the event's line.
  r.ParkerPad = parker != 0 ? parker : location;

  if (CLineRecord* line = c.table.GetByPad(location)) {
    // Action 1 takes the parked call off both the event's line and the session's own line.
    if (r.Action == 1) {
      Unpark(line, r.CallerPad);
      if (c.ownPad != location) Unpark(c.table.GetByPad(c.ownPad), r.CallerPad);
    } else if (r.Action == 0 && (r.Type == 1 || r.Type == 2)) {
      CallRecord* call = line->FindCall(r.CallerPad);
      if (call == nullptr) {
        CallRecord fresh;
        fresh.State = 16;
        fresh.MyPad = location;
        fresh.OtherPad = r.CallerPad;
        call = line->AddCall(r.CallerPad, fresh);
      }
      if (call == nullptr) {
        VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::Process_PARK(): Call type: %d", line->Type);
      } else {
        call->State = 16;
        call->ParkType = r.Type;
        CopyBoundedText(call->OtherNum, callerId);
        CopyBoundedText(call->OtherName, callerName);
        CopyBoundedText(call->Extension, extension);
      }
    } else if (r.Action == 0 && r.Type == 0) {
      // Action 0 with type 0 removes the caller's call.
      line->RemoveCall(r.CallerPad);
    }
  }
  // The whole 160-byte record goes out, also when the line is unknown.
  NoteData(c, LineNotice::kPark, location, r.CallerPad, r.Action, &r, sizeof r);
  return LINK_OK;
}

int ApplyRecording(LineEventContext& c, int32_t location, CLinkParamList& params) {
  const uint8_t* block = nullptr;
  const int status = ReadBlock(params, 6, &block);
  if (status != LINK_OK) return status;
  // The 6-byte block holds the recording state in byte 0, the controlling pad in bytes 1 to 4, and
  // flags in byte 5.
  const uint8_t state = block[0];
  const int32_t pad = callinfo::ReadInt(block, 1);
  const uint8_t flags = block[5];
  CLineRecord* line = c.table.GetByPad(location);
  if (line == nullptr) {
    VXTRACE(TRACE_WARNING, kComTraceModule, "CASession::Process_VR(): not find line pad = %d", location);
    return LINK_OK;
  }
  // The line keeps these values even when the event is not passed on.
  line->RecordCtrlPad = pad;
  line->RecordCtrlFlags = flags;
  line->RecordingState = state;
  const bool supervisor = c.logonType == 2;
  // On the own pad, the event passes when flags are nonzero with both top bits clear, or for a
  // supervisor logon (type 2): 0x01 passes, 0x41 does not. For another pad, it passes in states 0
  // and 3 or for a supervisor.
  const bool passes = pad == c.ownPad ? ((flags != 0 && (flags & 0xC0) == 0) || supervisor)
                                      : (state == 0 || supervisor || state == 3);
  if (!passes) return LINK_OK;
  // States 0 to 2 are copied into every call of the line and into the line itself.
  if (state <= 2) {
    if (line->callMap) {
      std::lock_guard<std::recursive_mutex> g(line->callMap->lock);
      for (auto& [key, call] : line->callMap->calls) call.RecordingState = state;
    }
    line->RecordingState = state;
  }
  NoteData(c, LineNotice::kRecord, location, pad, state, block, 6);
  return LINK_OK;
}

int ApplyConfMute(LineEventContext& c, int32_t location, CLinkParamList& params) {
  const uint8_t* block = nullptr;
  const int status = ReadBlock(params, 8, &block);
  if (status != LINK_OK) return status;
  const int32_t callPad = callinfo::ReadInt(block, 0);
  const int32_t mute = callinfo::ReadInt(block, 4);
  if (CLineRecord* line = c.table.GetByPad(location))
    if (CallRecord* call = line->FindCall(callPad)) call->IsMute = static_cast<int16_t>(mute);
  NoteData(c, LineNotice::kConfMute, location, callPad, mute, nullptr, 0);
  return LINK_OK;
}

int ApplyConfHostChange(LineEventContext& c, int32_t location, CLinkParamList& params) {
  const uint8_t* block = nullptr;
  const int status = ReadBlock(params, 4, &block);
  if (status != LINK_OK) return status;
  const int32_t holder = callinfo::ReadInt(block, 0);
  // The new holder is sent even when the line is unknown.
  if (CLineRecord* line = c.table.GetByPad(location)) line->ConferenceHolder = holder;
  NoteData(c, LineNotice::kConfHost, location, holder, 0, nullptr, 0);
  return LINK_OK;
}

}  // namespace vexacom
