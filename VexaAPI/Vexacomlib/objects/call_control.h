// CACallControl, the object behind ACallControl / IACallControl: first-party call control on the
// own line of one logged-on session. Each member reads the line's and its calls' state through
// the line and call objects, sends one server command, or drives the softphone core of an
// IP-extension session; transfer and conference by hook flash are simulated key presses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "VexaComLib.h"
#include "com_object.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

class CASession;
class CCantivoExtension;

// The waits of the hook-flash members in milliseconds (tests shorten them).
struct CallControlTiming {
  uint32_t softOffHookMs = 15000;  // the conference's wait for the line's dial tone (state 17)
  uint32_t conferenceSettleMs = 800;
  uint32_t perDialledCharMs = 100;  // the transfer's pause per dialled character
};
CallControlTiming CurrentCallControlTiming();
// Replaces the waits (tests); null goes back to the defaults.
void SetCallControlTiming(const CallControlTiming* timing);

class CACallControl : public platform::com::ObjectRoot<platform::com::DispatchImpl<IACallControl>,
                                                       platform::com::SupportErrorInfo<IACallControl>> {
 public:
  CACallControl() : conventions_("ACallControl") {}
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease();
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // The session and its own line; the object keeps a reference to both.
  HRESULT Init(CASession* session, IDispatch* line);

  HRESULT Dial(BSTR DestNum) override;
  HRESULT Answer() override;
  HRESULT Drop(IACall* CallObj) override;
  HRESULT Redirect(BSTR DestNum) override;
  HRESULT RedirectEx(BSTR DestNum, A_CALL_TYPE Type, BSTR SubDestNum) override;
  HRESULT Hold() override;
  HRESULT UnHold(IACall* CallObj) override;
  HRESULT Conference(BSTR OtherParty) override;
  HRESULT ConferenceEx(BSTR OtherParty, LONG lTimeout) override;
  HRESULT MakeCall(BSTR DestNum, A_CALL_TYPE Type, BSTR SubAddr) override;
  HRESULT Play(BSTR Prompt) override;
  HRESULT PlayEx(A_PLAY_METHOD method, A_PLAY_TYPE Type, BSTR data, BSTR cutoffstring, LONG lStartTimeOffset,
                 LONG* lStopTimeOffset) override;
  HRESULT Record(A_PLAY_METHOD method, A_PLAY_TYPE Type, BSTR data, BSTR cutoffstring) override;
  HRESULT MakeCallEx(BSTR DestNum, A_CALL_TYPE Type, BSTR SubAddr, BSTR AccountCode,
                     A_DIALINGPLAN_TYPE dialingPlanType, BSTR bstrTAC) override;
  HRESULT SimOnHook() override;
  HRESULT Ring() override;
  HRESULT CallRecord(A_RECORDVOICE_ACTION Action, A_RECORDVOICE_DESTTYPE Type, A_RECORDVOICE_RATE Rate,
                     BSTR bstrFileName, BSTR bstrExtNum, VARIANT_BOOL bIsAppend) override;
  HRESULT SetUserData(LONG nCallPad, BSTR bstr) override;
  HRESULT MakeRespCall(BSTR DestNum, A_CALL_TYPE Type, BSTR SubAddr, BSTR AccountCode, LONG* pVal) override;
  HRESULT PushURL(BSTR bstrURL) override;
  HRESULT ConferenceJoinMember(LONG hPad) override;
  HRESULT ConferenceDropMember(LONG hPad) override;
  HRESULT Pickup(A_PICKUP_CALLTYPE nType, LONG nSession, BSTR bstrWG) override;
  HRESULT ConferenceHoldMember(VARIANT_BOOL bHold, LONG hPad) override;
  HRESULT ConferenceMute(LONG nCallPad, VARIANT_BOOL bMute) override;
  HRESULT ConferenceSetHost(LONG nHostPad) override;
  HRESULT AnswerEx(LONG nCallPad) override;
  HRESULT HoldEx(LONG nCallPad) override;
  HRESULT AcceptCantivoCall(VARIANT_BOOL bAccept) override;
  HRESULT GetCantivoMute(VARIANT_BOOL* pVal) override;
  HRESULT SetCantivoMute(VARIANT_BOOL newVal) override;
  HRESULT SetCantivoAudioDevice(BSTR bsDeviceName) override;
  HRESULT SetCantivoRingDevice(BSTR bsDeviceName) override;
  HRESULT SetCantivoES(VARIANT_BOOL enableES, LONG ESThreshold) override;
  HRESULT SetCantivoTos(LONG lValue) override;
  HRESULT SimOnHookEx(LONG lValue) override;
  HRESULT EnableCantivoRing(VARIANT_BOOL newVal) override;
  HRESULT SetAccountCode(BSTR newVal) override;
  HRESULT GetCantivoOnline(VARIANT_BOOL* pVal) override;
  HRESULT ClearUserData(LONG nCallPad) override;

 private:
  // COM error information of this class with a string-table text.
  HRESULT Report(int textId, HRESULT hr);
  // The line's active call (error 117 without one), or the call of `pad` when it is above 0.
  HRESULT SelectCall(LONG pad, platform::com::ComPtr<IACall>* call);
  // The softphone wrapper of an IP-extension session; null otherwise.
  std::shared_ptr<CCantivoExtension> Phone() const;
  // Arms or disarms the process's softphone answer of the server's call to this computer.
  void ArmAutoAnswer(bool on);
  HRESULT ConferenceCommand(int32_t pad, int32_t subCommand);
  HRESULT ConferenceSteps(const std::string& otherParty, LONG timeoutSeconds);
  HRESULT DeviceSetter(BSTR name, bool ring);
  HRESULT UserData(LONG callPad, const char* text, bool clear);

  Conventions conventions_;
  platform::com::ComPtr<IALine> line_;
  platform::com::ComPtr<IUnknown> sessionRef_;
  CASession* session_ = nullptr;
};

// The creator of the call-control service: a new object for the session's own line.
HRESULT CreateCallControl(CASession& session, IDispatch** out);
// Call recording of the line at `pad` from the action on (stop, pause, or start with its type and
// rate checks and the block for the server's generation); port control records the same way.
HRESULT RecordCallOfPad(CASession& session, int32_t pad, int32_t action, int32_t type, int32_t rate,
                        const std::string& fileName, bool append);

}  // namespace vexacom
