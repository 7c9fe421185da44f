// The session's event thread, the drain of the link's events and unsolicited responses, and the
// line information that both the event thread and GET_LINEINFO apply.
#include "events/event_processor.h"
#include "voicemail/vm_manager.h"

#include <cstring>

#include "event_records.h"
#include "events/event_families.h"
#include "line_events.h"
#include "line_info.h"
#include "link_codes.h"
#include "platform/com/apartment.h"
#include "platform/win/win32.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {

// silenceMs_ is copied once here from the session's heartbeat period, so a later change to that
// timing does not reach a running thread.
CAEvtProcessor::CAEvtProcessor(CASession* session, std::shared_ptr<SessionLink> link)
    : session_(session),
      anchor_(session->Anchor()),
      silenceMs_(session->Timing().heartbeatMs),
      link_(std::move(link)) {}

CAEvtProcessor::~CAEvtProcessor() = default;

int CAEvtProcessor::Run() {
  // The result is kept so that the exit path balances this entry with CoUninitialize only when it
  // succeeded.
  const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int tid = static_cast<int>(GetCurrentThreadId());
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Enter event process thread %d", tid);
  int result = 0;
  try {
    CVexaLink& link = *link_->link;
    // The order of this array fixes the case labels below: index i comes back as WAIT_OBJECT_0 +
    // i, and index 0 is the quit event. Reordering it without the switch sends events to the wrong
    // handlers.
    platform::win::Event* handles[] = {&QuitEvent(),   &unsolicited_,           &link.EventArrived(),
                                       &apartmentSwitch_, &link.UdpStoppedEvent(), &link.BrokenEvent()};
    for (;;) {
      if (QuitEvent().IsSet()) break;
      // No handle is signalled within one heartbeat period gives WAIT_TIMEOUT, which either fires
      // the heartbeat or recovers a broken link.
      const uint32_t r = platform::win::WaitAny(handles, 6, silenceMs_);
      if (r == WAIT_OBJECT_0) break;
      // A failed wait retries at once unless the stop flag is set, so the loop leaves only through
      // quit, stop, a dropped anchor or a broken link.
      if (r == WAIT_FAILED) {
        if (!StopFlag()) continue;
        VXTRACE(TRACE_GENERAL, kComTraceModule, "Event process thread receives ABORT event");
        break;
      }
      // The session stays alive while the thread works for it; its last reference may go with the
      // hold at the end of the turn. A session disposed or going is left alone: the thread ends.
      SessionThreadRef held;
      if (anchor_->Hold(held) == nullptr) break;
      bool end = false;
      switch (r) {
        case WAIT_OBJECT_0 + 1:
          // The pending line-info sequence id is read at wake-up and passed by value, so a change
          // made while the drain runs takes effect only on the next signal.
          ProcessResp(session_->PendingLineInfo().load());
          break;
        case WAIT_OBJECT_0 + 2:
          ProcessEvent();
          break;
        case WAIT_OBJECT_0 + 3:
          // Each switch signal toggles the thread's extra apartment: the first one enters it and
          // the next one leaves it. apartmentChanged_ is set even when the entry fails, so a
          // waiter is never left blocked; it should read InExtraApartment to learn the outcome.
          if (!apartment_.load()) {
            const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (FAILED(hr)) {
              VXTRACE(TRACE_FAIL, kComTraceModule, "CoInitializeEx return: 0X%0X", static_cast<unsigned>(hr));
            } else {
              apartment_.store(true);
            }
          } else {
            // The session is told while the extra apartment is still entered, before
            // CoUninitialize leaves it.
            session_->EventThreadLeavesApartment();
            CoUninitialize();
            apartment_.store(false);
          }
          apartmentChanged_.Set();
          break;
        case WAIT_OBJECT_0 + 4:
          // The UDP stop event is cleared only after StartTCPRTM has returned.
          session_->StartTCPRTM();
          link.UdpStoppedEvent().Reset();
          break;
        case WAIT_OBJECT_0 + 5:
          // A signalled break recovers once and then ends the thread. A break found on timeout
          // recovers but keeps the loop running.
          Recover();
          link.BrokenEvent().Reset();
          end = true;
          break;
        case WAIT_TIMEOUT:
          if (link.IsBroken()) {
            Recover();
          } else {
            session_->FireHeartbeat();
          }
          break;
        default:
          break;
      }
      if (end) break;
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CAEvtProcessor::TrueThreadProc()");
    result = -1;
  }
  // Teardown goes inner first: it leaves the extra apartment if the thread is still in it, then
  // the apartment entered at the start.
  if (apartment_.exchange(false)) CoUninitialize();
  if (SUCCEEDED(entered)) CoUninitialize();
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Quit event process thread %d", tid);
  return result;
}

void CAEvtProcessor::Recover() {
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Communication connection is broken");
  // Whatever the retry returns goes to the client unchanged as the communication-failure value.
  const int32_t value = session_->RetryConnRecover();
  session_->Notify_CommunicationFail(value);
}

void CAEvtProcessor::ProcessEvent() {
  CVexaLink& link = *link_->link;
  int32_t location = 0, sequenceId = 0, code = 0;
  try {
    // Drains until GetEvent reports anything but LINK_OK or quit is set. params_ is cleared before
    // each take and after each dispatch, so no event sees another event's parameters.
    while (!QuitEvent().IsSet()) {
      params_.Clear();
      if (link.GetEvent(&location, &sequenceId, &code, &params_) != LINK_OK) break;
      link.EventSemaphore().TryTake();  // the count of the event just taken
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Process event %s : %d", GetEventCodeName(code), code);
      // Rewound so that each handler reads the parameters from the first one.
      params_.Rewind();
      Dispatch(location, code, params_);
      params_.Clear();
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Finished to process event %s : %d", GetEventCodeName(code), code);
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::CAEvtProcessor::ProcessEvent()");
  }
}

void CAEvtProcessor::Dispatch(int32_t location, int32_t code, CLinkParamList& params) {
  switch (code) {
    // These codes are consumed without action, so they are neither handled nor traced as unknown.
    case 1019:  // CMD_WEBCALL_SETUP
    case 5008:  // EV_CODE_QEMPTY
    case 5009:  // EV_CODE_SYSREINIT
    case 5012:  // EV_CODE_LINEREINIT
      return;
    case 5000:
      Process_RESET(location);
      return;
    case 5001:
      ProcessLineEvent("Process_RING", ApplyRing, location, params);
      return;
    case 5002:
      ProcessLineEvent("Process_RING_BACK", ApplyRingBack, location, params);
      return;
    case 5003:
      ProcessLineEvent("Process_STCHG", ApplyStateChange, location, params);
      return;
    case 5007:
      ProcessLineEvent("Process_CALLDROP", ApplyCallDrop, location, params);
      return;
    case 5006:
      ProcessLineEvent("Process_PARK", ApplyPark, location, params);
      return;
    case 5040:
      ProcessLineEvent("Process_VR", ApplyRecording, location, params);
      return;
    case 5058:
      ProcessLineEvent("Process_CONF_MUTE", ApplyConfMute, location, params);
      return;
    case 5059:
      ProcessLineEvent("Process_CONF_HOSTCHANGE", ApplyConfHostChange, location, params);
      return;
    case 5053:
      session_->Notify_CONNECTOK_EVENT(location);
      return;
    default:
      // Codes not matched here go to the family handlers, and only codes those handlers also
      // reject are traced as unknown.
      if (ProcessFamilyEvent(*session_, location, code, params)) return;
      VXTRACE(TRACE_WARNING, kComTraceModule, "Process unknown event %d : %s", code, GetEventCodeName(code));
      return;
  }
}

void CAEvtProcessor::ProcessLineEvent(const char* handler, LineRule rule, int32_t location,
                                      CLinkParamList& params) {
  try {
    CLineTable* table = session_->LineTable();
    if (table == nullptr) return;
    std::vector<LineNotice> notices;
    int status = LINK_OK;
    {
      // The records change under the table's lock; the client hears of it after.
      LineTableLock lock(*table);
      LineEventContext context{*table, session_->ServerVersion(), session_->OwnPad(), notices,
                               session_->LogonType()};
      // The rule updates the records and collects LineNotice entries. The client callbacks below
      // run only after the lock is released.
      status = rule(context, location, params);
    }
    // A failing rule is only traced. Notices it collected before failing are still delivered.
    if (status != LINK_OK)
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() enum param error: nRet = %d", handler, status);
    for (const LineNotice& n : notices) {
      switch (n.kind) {
        case LineNotice::kLine:
          session_->Notify_LINE(n.location, n.prev, n.cur);
          // After a play stops or fails on a line, the voicemail code is asked to play the next
          // item.
          if (n.cur == A_LINE_STATE_PLAY_STOP || n.cur == A_LINE_STATE_PLAY_FAILED) VoiceMailPlayNext(session_);
          break;
        case LineNotice::kCall:
          session_->Notify_CALL(n.location, n.pad, n.prev, n.cur);
          break;
        case LineNotice::kForwardRing:
          session_->Notify_ForwardRingCall(n.location, n.pad, n.id, n.name);
          break;
        case LineNotice::kApcState:
          session_->Notify_APC_STATE_EVENT(n.cur, n.pad);
          break;
        case LineNotice::kPark:
          // Park data is used only when its size is exactly that of ParkRecord, and it is copied
          // into a local record. Data of any other size is dropped without a trace.
          if (n.data.size() == sizeof(ParkRecord)) {
            ParkRecord record;
            std::memcpy(&record, n.data.data(), sizeof record);
            session_->Notify_PARK(n.location, &record);
          }
          break;
        case LineNotice::kRecord:
          // A recording notice is passed on only when it carries exactly six bytes; anything else
          // is dropped.
          if (n.data.size() == 6) session_->Notify_RECORD_EVENT(n.location, n.data.data());
          break;
        case LineNotice::kConfMute:
          session_->Notify_CONF_MUTE_EVENT(n.pad, n.cur);
          break;
        case LineNotice::kConfHost:
          session_->Notify_CONF_HOSTCHANGE_EVENT(n.pad);
          break;
      }
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::%s()", handler);
  }
}

// Clears the line's calls and sets its state to 0 under the lock, then notifies previous→0 after
// the lock is released. An unknown pad changes nothing and notifies nothing.
void CAEvtProcessor::Process_RESET(int32_t location) {
  try {
    CLineTable* table = session_->LineTable();
    int32_t previous = 0;
    {
      LineTableLock lock(*table);
      CLineRecord* line = table->GetByPad(location);
      if (line == nullptr) return;
      previous = line->State;
      line->ResetCalls();
      line->State = 0;
    }
    session_->Notify_LINE(location, previous, 0);
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Process_RESET()");
  }
}

void CAEvtProcessor::ProcessResp(int32_t sequenceId) {
  CVexaLink& link = *link_->link;
  try {
    while (!QuitEvent().IsSet()) {
      params_.Clear();
      int32_t location = 0, code = 0, result = 0;
      // Takes every response queued for this sequence id. Only code 1021 is applied, as line
      // information; other codes are traced and discarded.
      if (link.TakeResponse(sequenceId, &location, &code, &result, &params_) != LINK_OK) break;
      params_.Rewind();
      if (code == 1021) {
        session_->Process_GET_LINEINFO(location, params_);
      } else {
        VXTRACE(TRACE_WARNING, kComTraceModule, "ProcessResp: receive a unknown response: command = %d", code);
      }
      params_.Clear();
      // Any taken response resets the miss count, so only wake-ups that find nothing raise it
      // toward the limit.
      missCount_ = 0;
    }
    // Post-increment: after a wake-up that took responses the count ends at 1, and the fifth empty
    // wake-up after that compares 5 and clears the pending id to -1. From a fresh start it takes
    // six empty wake-ups.
    if (missCount_++ == 5) {
      session_->PendingLineInfo().store(-1);
      missCount_ = 0;
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::CAEvtProcessor::ProcessResp()");
  }
}

// ---------------------------------------------------------------------------------------------
// Line information

void CASession::Process_GET_LINEINFO(int32_t, CLinkParamList& params) {
  try {
    if (lineTable_ == nullptr) return;
    bool shortBlock = false;
    // The whole line-info block is applied to the table. A block that ends short is traced at
    // general level, not as a failure.
    const int status = ApplyLineInfo(*lineTable_, serverVersion_, params, &shortBlock);
    if (status != LINK_OK)
      VXTRACE(shortBlock ? TRACE_GENERAL : TRACE_FAIL, kComTraceModule,
              "CASession::Process_GET_LINEINFO enum param error: nRet = %d", status);
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Process_GetLineInfo()");
  }
}

void CASession::UpdateLine(const uint8_t* r, int32_t size) {
  try {
    if (lineTable_ == nullptr || r == nullptr) return;
    // A rejected record is only traced; the trace reads the pad from the record's first integer.
    if (!ApplyLineRecord(*lineTable_, serverVersion_, r, size))
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::UpdateLine() refuses line pad %d", callinfo::ReadInt(r, 0));
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::UpdateLine()");
  }
}

}  // namespace vexacom
