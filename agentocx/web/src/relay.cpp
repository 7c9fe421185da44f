// The hosted control's events turned into the toolbar's own, and the seven timers of the form.
#include <cstdio>

#include "acd_protocol.h"
#include "helpers.h"
#include "hosted_ids.h"
#include "local_time.h"
#include "platform/ui/host.h"
#include "user_control.h"

namespace qxweb {

namespace com = platform::com;
using com::Variant;

namespace {

// Argument `index` (declared order) of an event's parameters.
Variant Arg(const DISPPARAMS& p, UINT index) {
  // DISPPARAMS holds arguments in reverse order, so with cArgs 2, declared index 0 is rgvarg[1].
  // An index past the end gives an empty Variant, and VariantCopyInd follows by-reference
  // arguments to their values.
  if (index >= p.cArgs || p.rgvarg == nullptr) return Variant();
  Variant v;
  VariantCopyInd(v.Ptr(), &p.rgvarg[p.cArgs - 1 - index]);
  return v;
}

int16_t ShortArg(const DISPPARAMS& p, UINT index) {
  Variant v = Arg(p, index);
  // An argument that is missing or does not convert to a short gives 0.
  return SUCCEEDED(v.ChangeType(VT_I2)) ? v.Get().iVal : int16_t{0};
}

Variant TextArg(const DISPPARAMS& p, UINT index) {
  Variant v = Arg(p, index);
  // A missing or non-convertible argument becomes an empty string, so the event still fires with
  // text.
  if (FAILED(v.ChangeType(VT_BSTR))) return Variant(u"");
  return v;
}

std::u16string ClockText() {
  const qxocx::LocalDateTime t = qxocx::LocalNow();
  char text[32];
  // The fixed format fits the 32-char buffer; for example "2024-01-05 09:03:07" is 19 characters.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

// Events that arrive after FinalRelease has set ended_ are ignored. The AddRef/Release pair keeps
// the object alive while Fire runs script handlers that may drop their last reference.
void CUserControl1::OnHostedEvent(DISPID id, const DISPPARAMS& p) {
  if (ended_) return;
  IUnknown* self = GetUnknown();
  self->AddRef();
  try {
    switch (id) {
      case tapi::ev::kLineStateChanged:
        LineStateChanged();
        break;
      case tapi::ev::kCallerStateChanged:
        // The same number goes to the face, the history and the caller-number member before
        // CallerIdChanged is raised, so handlers can already read it.
        s_.callerNumber = HostTextOf(tapi::kCallerID);
        face_.numberText = s_.callerNumber;
        AddDialHistory(s_.callerNumber);
        Fire(event::kCallerIdChanged);
        break;
      case tapi::ev::kCalledStateChanged:
        // The caller-number member, which GetCallerID returns, takes the called party.
        s_.callerNumber = HostTextOf(tapi::kCalledID);
        break;
      case tapi::ev::kDtmfChanged:
        // The buffer is emptied once it passes 100 characters, then the host's new digits are
        // appended. GetReceivedDtmf hands them out one at a time.
        if (s_.dtmfBuffer.size() > 100) s_.dtmfBuffer.clear();
        s_.dtmfBuffer += HostText(tapi::kGetDtmf);
        Fire(event::kDtmfReceived);
        break;
      case tapi::ev::kQueuerNumberChanged:
        QueueChanged();
        break;
      case tapi::ev::kIvrNodesChanged: {
        // Only entry 0's configuration name and node id are cached; the node count is passed on
        // with the event.
        const int16_t total = ShortArg(p, 0);
        s_.ivrCfgName = HostText(tapi::kGetIVRCfgName, {Variant(int16_t{0})});
        s_.ivrNodeId = HostShort(tapi::kGetIVRNodeId, {Variant(int16_t{0})});
        s_.ivrNodesKnown = true;
        Fire(event::kIvrNodesChanged, {Variant(total)});
        break;
      }
      case tapi::ev::kIvr2AgentDataArrival:
        Fire(event::kIvr2AgentDataArrival);
        break;
      case tapi::ev::kParkCallSuccessed:
        Fire(event::kParkCallSuccessed, {Variant(ShortArg(p, 0))});
        break;
      case tapi::ev::kParkCallFailed:
        Fire(event::kParkCallFailed);
        break;
      case tapi::ev::kUnParkCallSuccessed:
        Fire(event::kUnParkCallSuccessed);
        break;
      case tapi::ev::kUnParkCallFailed:
        Fire(event::kUnParkCallFailed);
        break;
      case tapi::ev::kReturnIvrSuccessed:
        Fire(event::kReturnIvrSuccessed, {Variant(ShortArg(p, 0))});
        break;
      case tapi::ev::kReturnIvrFailed:
        Fire(event::kReturnIvrFailed);
        break;
      case tapi::ev::kMultimediaMsgArrival: {
        const int16_t type = ShortArg(p, 0);
        const std::u16string content = HostTextOf(tapi::kMultimediaMsgContent);
        Fire(event::kMultimediaMsgArrival, {Variant(type), Variant(content)});
        break;
      }
      case tapi::ev::kConfMemberAddSuccessed:
        Fire(event::kConfMemberAddSuccessed, {TextArg(p, 0)});
        break;
      case tapi::ev::kConfMemberAddFailed:
        // The host's error text is stored before the event fires, so a handler calling
        // GetLastErrorInfo gets it.
        lastErrorCode_ = HostText(tapi::kGetLastErrorInfo);
        Fire(event::kConfMemberAddFailed, {TextArg(p, 0)});
        break;
      case tapi::ev::kConfMemberLineStateChanged:
        Fire(event::kConfMemberLineStateChanged, {TextArg(p, 0), TextArg(p, 1)});
        break;
      case tapi::ev::kRecordSuccessed:
        Fire(event::kRecordSuccessed, {TextArg(p, 0)});
        break;
      case tapi::ev::kSoftPhoneUnregisted:
        // Only the unregistered case paints the status red; registering again does not repaint it
        // here, though OnServerErrorTick repaints it every 20 seconds after login.
        face_.statusBack = colour::kRed;
        Fire(event::kSoftPhoneUnregisted);
        break;
      case tapi::ev::kSoftPhoneRegisted:
        Fire(event::kSoftPhoneRegisted);
        break;
      case tapi::ev::kPhoneLockTimeout:
        Fire(event::kPhoneLockTimeout);
        break;
      default:
        break;
    }
  } catch (const HostFailure&) {
    // The handler ends; what it changed stays.
  } catch (const std::exception&) {
  }
  self->Release();
}

std::u16string CUserControl1::HostTextOf(DISPID property) {
  Variant v = HostGet(property);
  if (v.Get().vt == VT_EMPTY) return {};
  if (FAILED(v.ChangeType(VT_BSTR))) throw HostFailure{DISP_E_TYPEMISMATCH};
  return std::u16string(com::BstrView(v.Get().bstrVal));
}

void CUserControl1::LineStateChanged() {
  Variant v = HostGet(tapi::kLineState);
  // A state that does not convert becomes 0, which matches no case and changes nothing.
  const int16_t state = SUCCEEDED(v.ChangeType(VT_I2)) ? v.Get().iVal : int16_t{0};
  switch (state) {
    // This case resets the face to the extension, marks the phone free and stops the blink. It
    // also turns timerEvent_ off, so a TelePhoneRing still pending from the ring case is never
    // raised.
    case 2:
      s_.oneButtonConference = 0;
      face_.numberText = u"Extension : " + HostTextOf(tapi::kExtension);
      s_.phoneStatus = 1;
      s_.callStep = 2;
      Buttons();
      timer2_->Off();
      RingFace();
      s_.inConversation = false;
      // A ring still waiting to be told is dropped: the call has ended.
      timerEvent_->Off();
      Fire(event::kTelePhoneDrop);
      break;
    case 4:
      timer2_->Off();
      RingFace();
      s_.inConversation = true;
      s_.phoneStatus = 3;
      Buttons();
      s_.calledNumber = HostTextOf(tapi::kCalledID);
      face_.numberText = s_.calledNumber;
      Fire(event::kDialConnected);
      s_.agentStatus = 2;
      // A callStep of 3 is kept; any other step becomes 9.
      if (s_.callStep != 3) s_.callStep = 9;
      break;
    case 6:
      timer2_->Off();
      RingFace();
      s_.inConversation = true;
      s_.phoneStatus = 3;
      Buttons();
      Fire(event::kAnswerConnected);
      break;
    case 5:
    // Both states make the agent busy on the host, show the caller and start two timers. Timer2
    // blinks the ring colour, and timerEvent_ raises TelePhoneRing once after 100 ms and then
    // turns itself off.
    case 8:
      SetStatus(u"置忙");
      HostPut(tapi::kAgentState, Variant(int16_t{2}));
      s_.phoneStatus = 2;
      s_.agentStatus = 2;
      Buttons();
      s_.callerNumber = HostTextOf(tapi::kCallerID);
      face_.numberText = s_.callerNumber;
      s_.calledNumber = s_.callerNumber;
      timer2_->On();
      timerEvent_->On();
      break;
    case 7:
      toolbar_.Enable(btn::kTransferEnd, true);
      toolbar_.Enable(btn::kUnhold, true);
      break;
    case 9:
      s_.phoneStatus = 4;
      toolbar_.Enable(btn::kConference, true);
      toolbar_.Enable(btn::kUnhold, false);
      toolbar_.Enable(btn::kTransferEnd, false);
      s_.inConversation = false;
      break;
    case 10:
      Fire(event::kTelePhoneHold);
      break;
    case 18:
      // With the one-button conference flag set, the conference is completed at once; otherwise
      // the buttons are enabled for the agent to finish it.
      if (s_.oneButtonConference != 0) {
        HostCall(tapi::kConferenceEnd);
      } else {
        toolbar_.Enable(btn::kConferenceEnd, true);
        toolbar_.Enable(btn::kTransferEnd, true);
        toolbar_.Enable(btn::kUnhold, true);
      }
      break;
    case 19:
      s_.phoneStatus = 3;
      toolbar_.Enable(btn::kConferenceEnd, false);
      toolbar_.Enable(btn::kTransferEnd, false);
      break;
    case 20:
      s_.phoneStatus = 3;
      s_.agentStatus = 2;
      s_.callStep = 9;
      Buttons();
      SetStatus(u"置忙");
      break;
    case 40:
      Fire(event::kTransComplete);
      s_.inConversation = false;
      break;
    default:
      break;
  }
}

// A nonzero count stops the clock and shows the queue text blinking. Zero restarts the clock and
// resets the beep counter so the next queue beeps on its first tick.
void CUserControl1::QueueChanged() {
  const int16_t n = HostShort(tapi::kGetQueuerNumber);
  if (n != 0) {
    timer1_->Off();
    std::u16string count = qxocx::acd::NumberText(n);
    // The leading blank is added only for a count of 0 or more, so a negative count starts
    // straight with its text.
    face_.timeText = (n >= 0 ? u" " : u"") + count + u" 位客户在排队等候";
    timerQueuer_->On();
  } else {
    timer1_->On();
    timerQueuer_->Off();
    s_.queueBeepTick = 0;
  }
}

void CUserControl1::OnClockTick() {
  face_.timeColour = colour::kGreen;
  face_.timeText = ClockText();
}

void CUserControl1::OnRingBlinkTick() {
  face_.ringColour = face_.ringColour == colour::kRed ? colour::kButtonFace : colour::kRed;
}

void CUserControl1::OnRefreshTick() {
  // The toolbar is redrawn once, on the first 300 ms tick, and then timer3 stops itself.
  if (s_.toolbarRefreshed == 0) {
    ++toolbar_.redraws;
    s_.toolbarRefreshed = 1;
    timer3_->Off();
  }
}

void CUserControl1::OnQueueTick() {
  // The colour goes green, light green, red, light green, red and so on; green is only the
  // starting colour that OnClockTick sets.
  if (face_.timeColour == colour::kGreen) {
    face_.timeColour = colour::kLightGreen;
  } else if (face_.timeColour == colour::kLightGreen) {
    face_.timeColour = colour::kRed;
  } else {
    face_.timeColour = colour::kLightGreen;
  }
  // The counter runs 0..18 and wraps, so at TimerQueuer's 500 ms it beeps every 19 ticks, about
  // 9.5 seconds, when BeepFlag is 1.
  if (s_.queueBeepTick == 0 && beepFlag_ == 1) platform::ui::MessageBeep(0);
  s_.queueBeepTick = static_cast<int16_t>(s_.queueBeepTick + 1);
  if (s_.queueBeepTick == 19) s_.queueBeepTick = 0;
}

void CUserControl1::OnServerErrorTick() {
  if (ended_) return;
  try {
    // A failed host call leaves the last colour in place.
    face_.statusBack = HostShort(tapi::kGetServerErrorStatus) != 0 ? colour::kRed : colour::kWhite;
  } catch (const HostFailure&) {
  }
}

void CUserControl1::OnRingEventTick() {
  // The timer turns itself off before the ended_ check, so it fires at most once for each On.
  timerEvent_->Off();
  if (ended_) return;
  Fire(event::kTelePhoneRing);
}

}  // namespace qxweb
