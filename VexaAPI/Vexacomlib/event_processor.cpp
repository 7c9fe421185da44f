// The session's event thread, the drain of the link's events and unsolicited responses, and the
// line information that both the event thread and GET_LINEINFO apply.
#include "event_processor.h"

#include "link_codes.h"
#include "platform/com/apartment.h"
#include "platform/win/win32.h"
#include "session.h"
#include "trace.h"

namespace vexacom {

CAEvtProcessor::CAEvtProcessor(CASession* session, std::shared_ptr<SessionLink> link)
    : session_(session), link_(std::move(link)) {}

CAEvtProcessor::~CAEvtProcessor() = default;

int CAEvtProcessor::Run() {
  const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int tid = static_cast<int>(GetCurrentThreadId());
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Enter event process thread %d", tid);
  int result = 0;
  try {
    CVexaLink& link = *link_->link;
    platform::win::Event* handles[] = {&QuitEvent(),   &unsolicited_,           &link.EventArrived(),
                                       &apartmentSwitch_, &link.UdpStoppedEvent(), &link.BrokenEvent()};
    const uint32_t silence = session_->Timing().heartbeatMs;
    for (;;) {
      // Looked at before anything of the session: the session may have gone with the last wake.
      if (QuitEvent().IsSet()) break;
      const uint32_t r = platform::win::WaitAny(handles, 6, silence);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_FAILED) {
        if (!StopFlag()) continue;
        VXTRACE(TRACE_GENERAL, kComTraceModule, "Event process thread receives ABORT event");
        break;
      }
      // The session stays alive while the thread works for it; its last reference may go with the
      // release below, which ends the loop at the quit test above.
      IUnknown* self = session_->GetUnknown();
      self->AddRef();
      bool end = false;
      try {
        switch (r) {
          case WAIT_OBJECT_0 + 1:
            ProcessResp(session_->PendingLineInfo().load());
            break;
          case WAIT_OBJECT_0 + 2:
            ProcessEvent();
            break;
          case WAIT_OBJECT_0 + 3:
            if (!apartment_.load()) {
              const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
              if (FAILED(hr)) {
                VXTRACE(TRACE_FAIL, kComTraceModule, "CoInitializeEx return: 0X%0X", static_cast<unsigned>(hr));
              } else {
                apartment_.store(true);
              }
            } else {
              session_->EventThreadLeavesApartment();
              CoUninitialize();
              apartment_.store(false);
            }
            apartmentChanged_.Set();
            break;
          case WAIT_OBJECT_0 + 4:
            session_->StartTCPRTM();
            link.UdpStoppedEvent().Reset();
            break;
          case WAIT_OBJECT_0 + 5:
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
      } catch (...) {
        self->Release();
        throw;
      }
      self->Release();
      if (end) break;
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CAEvtProcessor::TrueThreadProc()");
    result = -1;
  }
  if (apartment_.exchange(false)) CoUninitialize();
  if (SUCCEEDED(entered)) CoUninitialize();
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Quit event process thread %d", tid);
  bodyEnded_.Set();
  return result;
}

void CAEvtProcessor::Recover() {
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Communication connection is broken");
  const int32_t value = session_->RetryConnRecover();
  session_->Notify_CommunicationFail(value);
}

void CAEvtProcessor::ProcessEvent() {
  CVexaLink& link = *link_->link;
  int32_t location = 0, sequenceId = 0, code = 0;
  try {
    while (!QuitEvent().IsSet()) {
      params_.Clear();
      if (link.GetEvent(&location, &sequenceId, &code, &params_) != LINK_OK) break;
      link.EventSemaphore().TryTake();  // the count of the event just taken
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Process event %s : %d", GetEventCodeName(code), code);
      params_.Rewind();
      Dispatch(location, code, params_);
      params_.Clear();
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Finished to process event %s : %d", GetEventCodeName(code), code);
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::CAEvtProcessor::ProcessEvent()");
  }
}

void CAEvtProcessor::Dispatch(int32_t location, int32_t code, CLinkParamList&) {
  switch (code) {
    case 1019:  // CMD_WEBCALL_SETUP
    case 5008:  // EV_CODE_QEMPTY
    case 5009:  // EV_CODE_SYSREINIT
    case 5012:  // EV_CODE_LINEREINIT
      return;
    case 5000:
      Process_RESET(location);
      return;
    default:
      // The other families get their handlers with the event processing of lines, calls and the
      // rest; until then they count as unknown.
      VXTRACE(TRACE_WARNING, kComTraceModule, "Process unknown event %d : %s", code, GetEventCodeName(code));
      return;
  }
}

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
      if (link.TakeResponse(sequenceId, &location, &code, &result, &params_) != LINK_OK) break;
      params_.Rewind();
      if (code == 1021) {
        session_->Process_GET_LINEINFO(location, params_);
      } else {
        VXTRACE(TRACE_WARNING, kComTraceModule, "ProcessResp: receive a unknown response: command = %d", code);
      }
      params_.Clear();
      missCount_ = 0;
    }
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

namespace {

enum class LineForm { kA, kB, kC };

LineForm FormOf(const CServerVersion* version) {
  const int32_t g = version ? version->generation : 0;
  if (g == kGeneration2000) return LineForm::kA;
  if (g == kGeneration2020 || g == kGeneration2500 || g == kGeneration2510 || g == kGeneration2520 ||
      g == kGeneration2600)
    return LineForm::kB;
  return LineForm::kC;
}

int32_t LineRecordSize(LineForm form) { return form == LineForm::kC ? 154 : 105; }

template <size_t N>
void CopyField(char (&to)[N], const uint8_t* from, size_t size) {
  CopyBoundedText(to, N, from, size);
}

}  // namespace

void CASession::Process_GET_LINEINFO(int32_t location, CLinkParamList& params) {
  (void)location;
  constexpr const char* kLine = "CASession::Process_GET_LINEINFO enum param error: nRet = %d";
  try {
    int32_t id = 0, type = 0, size = 0;
    const uint8_t* data = nullptr;
    int status = params.Next(&id, &type, &size, &data);
    if (status != LINK_OK || type != 1 || size < 4) {
      VXTRACE(TRACE_FAIL, kComTraceModule, kLine, status);
      return;
    }
    const int32_t count = callinfo::ReadInt(data, 0);
    const int32_t recordSize = LineRecordSize(FormOf(serverVersion_));
    status = params.Next(&id, &type, &size, &data);
    // The count must fit the records the block holds.
    if (status != LINK_OK || count < 0 || static_cast<int64_t>(count) * recordSize > size) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, kLine, status);
      return;
    }
    for (int32_t i = 0; i < count; ++i) UpdateLine(data + static_cast<size_t>(i) * recordSize, recordSize);
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Process_GetLineInfo()");
  }
}

void CASession::UpdateLine(const uint8_t* r, int32_t size) {
  try {
    if (lineTable_ == nullptr || r == nullptr) return;
    const LineForm form = size == 154 ? LineForm::kC : FormOf(serverVersion_) == LineForm::kA ? LineForm::kA : LineForm::kB;
    const int32_t pad = callinfo::ReadInt(r, 0);
    LineTableLock lock(*lineTable_);
    CLineRecord fresh;
    CLineRecord* line = lineTable_->GetByPad(pad);
    const bool known = line != nullptr;
    if (!known) line = &fresh;
    line->pad = pad;
    line->State = callinfo::ReadInt(r, 4);
    line->Type = callinfo::ReadInt(r, 8);
    CopyField(line->Number, r + 12, 12);
    if (form == LineForm::kC) {
      line->EnableCentrexTrans = r[24];
      CopyField(line->CentrexTransNumber, r + 25, 5);
      line->LineInfoWord = callinfo::ReadInt(r, 30);
      line->AllowDND = r[34];
      line->Activity = r[35];
      CopyField(line->FirstName, r + 36, 32);
      CopyField(line->LastName, r + 68, 32);
      CopyField(line->PhysicalPort, r + 100, 9);
      line->TrunkDirection = r[109];
      line->TrunkAccessCode = r[110];
      line->TrunkType = r[111];
      if ((r[111] & 0x10) != 0) line->WorkgroupFlag = 1;
      line->RecordingState = r[112];
      line->RecordCtrlPad = callinfo::ReadInt(r, 113);
      line->RecordCtrlFlags = r[117];
      CopyField(line->DepartmentName, r + 118, 32);
      line->SubType = callinfo::ReadInt(r, 150);
    } else {
      if (form == LineForm::kB) {
        line->EnableCentrexTrans = r[24];
        CopyField(line->CentrexTransNumber, r + 25, 8);
      }
      CopyField(line->FirstName, r + 33, 32);
      CopyField(line->LastName, r + 65, 32);
      CopyField(line->PhysicalPort, r + 97, 5);
      line->TrunkDirection = r[102];
      line->TrunkAccessCode = r[103];
      line->TrunkType = r[104];
    }
    line->Valid = 1;
    if (!known && !lineTable_->Set(pad, fresh))
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::UpdateLine() refuses line pad %d", pad);
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::UpdateLine()");
  }
}

}  // namespace vexacom
