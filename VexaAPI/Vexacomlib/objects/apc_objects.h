// Advanced port control: AAPC (one object per controlled call: it attaches to a call by its handle
// and sends one port-control command per method), AAPCCallPropt (the attached call's data) and the
// three event objects of port-control calls (AAPCState, AAPCDigit, AAPCCmdResult).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "VexaComLib.h"
#include "com_object.h"
#include "event_records.h"
#include "events/event_seams.h"
#include "objects/small_events.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

class CASession;
class CLineTable;

// Call recording of a line from the action on. By default call control's (RecordCallOfPad); a test
// may install another.
using CallRecordSteps = HRESULT (*)(CASession& session, int32_t pad, int32_t action, int32_t type, int32_t rate,
                                    const std::string& fileName, bool append);
void SetCallRecordSteps(CallRecordSteps steps);
CallRecordSteps GetCallRecordSteps();

class CAAPC : public platform::com::ObjectRoot<platform::com::DispatchImpl<IAAPC>,
                                               platform::com::SupportErrorInfo<IAAPC>> {
 public:
  CAAPC() : conventions_("AAPC") {}
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // Refuses (false) when any is missing; keeps a counted reference to `owner`.
  bool Init(CASession* session, IUnknown* owner, CLineTable* lineTable);

  // The attached call's number and session id from the session's APC call map, unless the number
  // is known already: 0, or -1 when not attached or the map has no such call.
  int32_t EnsureCallInfo();
  // The call's data of one kind (0-5) through the server; S_OK with `*out` set.
  HRESULT GetCallData(const char* method, int32_t kind, BSTR* out);
  HRESULT SetCallData(const char* method, int32_t kind, const char* text);
  // The call's record in the session's APC call map; E_FAIL when it has none.
  HRESULT CallRecordOf(ApcCallRecord* out);
  // 0x8004A00E with error text 122 of `className`.
  static HRESULT NotFound(const char* className);

  HRESULT get_CallHandle(LONG* pVal) override;
  HRESULT get_CallNumber(BSTR* pVal) override;
  HRESULT get_Port(BSTR* pVal) override;
  HRESULT get_CallProperty(IAAPCCallPropt** pVal) override;
  HRESULT MakeCall(BSTR DestNum, BSTR AccountCode) override;
  HRESULT Attach(LONG lHandle) override;
  HRESULT DropCall() override;
  HRESULT PlayDTMFTone(BSTR DTMFData) override;
  HRESULT TransferTo(A_APC_TRANSFER_TYPE Type, BSTR TargetNum, BSTR DestNum, LONG Timeout) override;
  HRESULT PlayVoice(BSTR cutoffstring, BSTR FileName, LONG SequenceId) override;
  HRESULT RecordVoice(BSTR cutoffstring, BSTR FileName, LONG SequenceId, A_APC_RECORD_MODE RecordMode) override;
  HRESULT StopPlayVoice(A_APC_STOP_PLAY_TYPE Type) override;
  HRESULT StopRecordVoice(A_APC_STOP_RECORD_TYPE Type) override;
  HRESULT SwitchMusic(A_APC_SWITCHMUSIC_MODE Mode) override;
  HRESULT Detach() override;
  HRESULT RingExtension(A_APC_RING_TYPE RingType, BSTR DestNum) override;
  HRESULT ConnectTo(LONG lCalleeHandle) override;
  HRESULT MakeCallEx(BSTR DestNum, BSTR AccountCode, VARIANT_BOOL bToneDetect, BSTR callerNum) override;
  HRESULT SnatchLine(LONG nLinePad, LONG* pOtherPad) override;
  HRESULT PlayFiles(BSTR cutoffstring, BSTR lpFilePath, BSTR FileName, LONG SequenceId) override;
  HRESULT CallRecord(A_RECORDVOICE_ACTION Action, A_RECORDVOICE_DESTTYPE Type, A_RECORDVOICE_RATE Rate,
                     BSTR bstrFileName, BSTR bstrExtNum, VARIANT_BOOL bIsAppend) override;
  HRESULT CollectDigit(LONG minlen, LONG maxlen, LONG lTimeout, BSTR* pVal) override;
  HRESULT TransferToWG(BSTR WGNum, LONG nPriority, LONG Timeout) override;
  HRESULT AnswerCall(LONG lHandle) override;
  HRESULT RejectCall(LONG lHandle, A_REJECT_CAUSE Cause) override;
  HRESULT CallRejectSet(LONG nHoldonTime, VARIANT_BOOL bEnable) override;
  HRESULT PassCall(LONG lHandle) override;
  HRESULT MakeCallByTrk(BSTR DestNum, BSTR AccountCode, VARIANT_BOOL bToneDetect, BSTR callerNum,
                        LONG lTrkPad) override;
  HRESULT ConnectBridge(LONG lBridge, A_APC_CONNX_TYPE nType, VARIANT_BOOL bHost) override;
  HRESULT DisconnectBridge(LONG lBridge) override;
  HRESULT PlayTone(A_APC_TONE_TYPE nType, LONG lCount) override;
  HRESULT SendFax(BSTR FileName, BSTR LocalId, BSTR RemoteId, LONG lFaxTag) override;
  HRESULT ReceiveFax(BSTR FileName, LONG lFaxTag) override;
  HRESULT CancelFax(LONG Reason) override;
  HRESULT PushURL(BSTR bstrURL) override;
  HRESULT PlayVoiceEx(BSTR cutoffstring, BSTR FileName, LONG lSequenceId, LONG lOffset) override;

 private:
  struct Call {
    int32_t handle = 0;
    int32_t sessionId = -1;
  };
  // The attached check (`call` receives the handle and session id).
  HRESULT Attached(Call* call);
  // The attached check and the call's number and session id.
  HRESULT WithCallInfo(Call* call);
  HRESULT MakeCallCommon(const char* method, BSTR DestNum, BSTR AccountCode, int32_t tone, BSTR callerNum);
  HRESULT PlayVoiceCommon(const char* method, BSTR cutoffstring, BSTR FileName, LONG SequenceId, const LONG* offset);
  void SetHandle(int32_t handle);

  Conventions conventions_;
  std::mutex mu_;  // the handle, the number and the session id
  int32_t handle_ = 0;
  char callNumber_[41] = {};
  int32_t sessionId_ = -1;
  CASession* session_ = nullptr;
  platform::com::ComPtr<IUnknown> owner_;
  CLineTable* lineTable_ = nullptr;
};

class CAAPCCallPropt : public platform::com::ObjectRoot<platform::com::DispatchImpl<IAAPCCallPropt>,
                                                        platform::com::SupportErrorInfo<IAAPCCallPropt>> {
 public:
  CAAPCCallPropt() : conventions_("AAPCCallPropt") {}
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // Keeps a counted reference to the APC object it asks.
  void SetOwner(CAAPC* apc) {
    ref_ = static_cast<IAAPC*>(apc);
    apc_ = apc;
  }

  HRESULT get_CallHandle(LONG* pVal) override;
  HRESULT get_CallNumber(BSTR* pVal) override;
  HRESULT get_Port(BSTR* pVal) override;
  HRESULT get_RawIVRData(BSTR* pVal) override;
  HRESULT put_RawIVRData(BSTR newVal) override;
  HRESULT get_FormData(BSTR* pVal) override;
  HRESULT get_UserData(BSTR* pVal) override;
  HRESULT put_UserData(BSTR newVal) override;
  HRESULT get_URL(BSTR* pVal) override;
  HRESULT get_urlHistory(BSTR* pVal) override;
  HRESULT get_AAHistoryData(BSTR* pVal) override;
  HRESULT put_SKLR(LONG newVal) override;
  HRESULT get_ANINum(BSTR* pVal) override;
  HRESULT get_DNISNum(BSTR* pVal) override;
  HRESULT get_ANIName(BSTR* pVal) override;
  HRESULT get_DNISName(BSTR* pVal) override;
  HRESULT get_SessionID(LONG* pVal) override;

 private:
  HRESULT Data(const char* method, int32_t kind, BSTR* pVal);
  HRESULT Put(const char* method, int32_t kind, BSTR newVal);
  template <class F>
  HRESULT FromRecord(const char* method, F&& give);

  Conventions conventions_;
  platform::com::ComPtr<IAAPC> ref_;
  CAAPC* apc_ = nullptr;  // kept alive by ref_
};

class CAAPCState : public SmallEvent<IAAPCState, true> {
 public:
  CAAPCState() : SmallEvent("AAPCState") {}
  void Set(const ApcStateFields& f) { f_ = f; }
  HRESULT get_CallHandle(LONG* pVal) override;
  HRESULT get_CurState(A_APC_STATE* pVal) override;

 private:
  ApcStateFields f_;
};

class CAAPCDigit : public SmallEvent<IAAPCDigit, true> {
 public:
  CAAPCDigit() : SmallEvent("AAPCDigit") {}
  void Set(const ApcDigitFields& f) { f_ = f; }
  HRESULT get_CallHandle(LONG* pVal) override;
  HRESULT get_Digit(BSTR* pVal) override;

 private:
  ApcDigitFields f_;
};

class CAAPCCmdResult : public SmallEvent<IAAPCCmdResult, true> {
 public:
  CAAPCCmdResult() : SmallEvent("AAPCCmdResult") {}
  void Set(const ApcCmdResultFields& f);
  HRESULT get_CallHandle(LONG* pVal) override;
  HRESULT get_CommandType(A_APC_CMD_TYPE* pVal) override;
  HRESULT get_CommandResult(A_APC_CMD_RESULT* pVal) override;
  HRESULT get_ReturnValue(LONG* pVal) override;
  HRESULT get_ReturnValueEx(LONG* pVal) override;

 private:
  int32_t handle_ = 0, command_ = 0, result_ = 0, returnValue_ = 0;
  std::atomic<int32_t> returnValueEx_{0};
};

// The session's APC service object and the makers of the event objects.
HRESULT CreateAPC(CASession& session, IDispatch** out);
HRESULT MakeApcState(CASession& session, const ApcStateFields& fields, IDispatch** out);
HRESULT MakeApcDigit(CASession& session, const ApcDigitFields& fields, IDispatch** out);
HRESULT MakeApcCmdResult(CASession& session, const ApcCmdResultFields& fields, IDispatch** out);
// Installs them with the session (each session does as it is made; a maker already registered
// stays).
void InstallApcObjects();

}  // namespace vexacom
