// ALine and ACall: live views of one line and one call of the line table. Neither keeps a copy of
// the records; every read finds the line (and the call by its key) again under the table's lock,
// so a record that event processing removed reads as "no line" or "no call". Also the two call
// events the session fires: ACallForwardRingEvent and ACallRecordEvent.
#pragma once

#include <cstdint>
#include <string>

#include "VexaComLib.h"
#include "com_object.h"
#include "events/event_seams.h"
#include "line_table.h"
#include "objects/small_events.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

class CASession;

class CALine : public platform::com::ObjectRoot<platform::com::DispatchImpl<IALine>,
                                                platform::com::SupportErrorInfo<IALine>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // Binds the object to a line of the session's table; the session is held by a counted
  // reference (and with it the table and the version record it reads). Called once, before the
  // object is handed out.
  void Init(CASession& session, int32_t pad);
  int32_t Pad() const { return pad_; }
  int32_t Generation() const;

  // Runs f(CLineRecord*) under the table's lock; the record is null when the line is gone.
  template <class F>
  auto WithLine(F&& f) {
    if (table_ == nullptr) return f(static_cast<CLineRecord*>(nullptr));
    LineTableLock lock(*table_);
    return f(table_->GetByPad(pad_));
  }
  // Runs f(CallRecord*) under the table's lock; null when the line or its call with `key` is gone.
  template <class F>
  auto WithCall(int32_t key, F&& f) {
    return WithLine([&](CLineRecord* line) { return f(line ? line->FindCall(key) : nullptr); });
  }

  // Setters the library itself uses (E_NOTIMPL for generation 0x2000).
  HRESULT SetEnableCentrexTrans(VARIANT_BOOL enable);
  HRESULT SetCentrexTransNumber(const std::string& number);  // its first 8 characters

  // IALine
  HRESULT get_Type(A_LINE_TYPE* pVal) override;
  HRESULT get_Number(BSTR* pVal) override;
  HRESULT get_Pad(LONG* pVal) override;
  HRESULT get_PhysicalPort(BSTR* pVal) override;
  HRESULT get_FirstName(BSTR* pVal) override;
  HRESULT get_LastName(BSTR* pVal) override;
  HRESULT get_IPAddr(BSTR* pVal) override;
  HRESULT get_ConfigObject(IDispatch** pVal) override;
  HRESULT get_State(A_LINE_STATE* pVal) override;
  HRESULT get_ActiveCall(IACall** pVal) override;
  HRESULT get_Calls(VARIANT* pVal) override;
  HRESULT get_TrunkDirection(A_TRUNK_DIRECTION* pVal) override;
  HRESULT get_TrunkAccessCode(LONG* pVal) override;
  HRESULT get_TrunkType(A_TRUNK_TYPE* pVal) override;
  HRESULT get_EnableCentrexTrans(VARIANT_BOOL* pVal) override;
  HRESULT get_CentrexTransNumber(BSTR* pVal) override;
  HRESULT get_SubType(A_LINE_SUBTYPE* pVal) override;
  HRESULT Reset() override;
  HRESULT EnumCall(IEnumCall** ppEnum) override;
  HRESULT EnumMember(IEnumLine** ppEnum) override;
  HRESULT FindCall(LONG hCallerPad, IACall** ppCall) override;
  HRESULT get_EnableDigitEvent(VARIANT_BOOL* pVal) override;
  HRESULT put_EnableDigitEvent(VARIANT_BOOL newVal) override;
  HRESULT get_Activity(LONG* pVal) override;
  HRESULT put_Activity(LONG newVal) override;
  HRESULT get_IsWorkGroup(VARIANT_BOOL* pVal) override;
  HRESULT get_DepartmentName(BSTR* pVal) override;
  HRESULT get_IsMailBoxFull(VARIANT_BOOL* pVal) override;
  HRESULT get_ConferenceHolder(LONG* pVal) override;
  HRESULT get_EnableCRMPlug(VARIANT_BOOL* pVal) override;
  HRESULT get_CanControlRecord(VARIANT_BOOL* pVal) override;
  HRESULT get_AllowDND(VARIANT_BOOL* pVal) override;
  HRESULT get_WGQPriority(LONG* pVal) override;
  HRESULT get_WGMMCType(LONG* pVal) override;
  HRESULT get_EnableAGAccessWGVM(VARIANT_BOOL* pVal) override;

 private:
  HRESULT NoLine();
  // A new ACall with `key` on this line.
  HRESULT MakeCall(int32_t key, IACall** out);
  // The keys of the line's current call (after get-or-create) and of its call map, in that order;
  // false when there is no line.
  bool CallKeys(std::vector<int32_t>* keys);

  Conventions conventions_{"ALine"};
  platform::com::ComPtr<IUnknown> sessionRef_;
  CASession* session_ = nullptr;
  CLineTable* table_ = nullptr;
  int32_t pad_ = 0;
};

class CACall : public platform::com::ObjectRoot<platform::com::DispatchImpl<IACall>,
                                                platform::com::SupportErrorInfo<IACall>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // The call's key on the line, and a counted reference to the line's object.
  void Init(platform::com::ComObject<CALine>* line, int32_t key);

  HRESULT get_SessionID(LONG* pVal) override;
  HRESULT get_State(A_CALL_STATE* pVal) override;
  HRESULT get_Line(IALine** pVal) override;
  HRESULT get_Direction(A_CALL_TYPE_DIRECTION* pVal) override;
  HRESULT get_MyNum(BSTR* pVal) override;
  HRESULT get_MyName(BSTR* pVal) override;
  HRESULT get_MyPad(LONG* pVal) override;
  HRESULT get_OtherNum(BSTR* pVal) override;
  HRESULT get_OtherName(BSTR* pVal) override;
  HRESULT get_OtherPad(LONG* pVal) override;
  HRESULT get_ANINum(BSTR* pVal) override;
  HRESULT get_ANIName(BSTR* pVal) override;
  HRESULT get_DNISNum(BSTR* pVal) override;
  HRESULT get_DNISName(BSTR* pVal) override;
  HRESULT get_Workgroup(LONG* pVal) override;
  HRESULT get_WorkgroupNum(BSTR* pVal) override;
  HRESULT get_OutboundWgp(BSTR* pVal) override;
  HRESULT get_OtherIPAddr(BSTR* pVal) override;
  HRESULT get_TRKAccessCode(BSTR* pVal) override;
  HRESULT get_IsRecording(VARIANT_BOOL* pVal) override;
  HRESULT get_StartTime(LONG* pVal) override;
  HRESULT get_HoldTime(LONG* pVal) override;
  HRESULT get_CurTime(LONG* pVal) override;
  HRESULT get_RecordingState(A_EXT_CALL_RECORDING_STATE* pVal) override;
  HRESULT get_IsMute(VARIANT_BOOL* pVal) override;

 private:
  // An int32 field of the call (`none` without a call).
  template <class T, class Field>
  HRESULT Int(T* out, Field field, int32_t none);
  // A text field of the call (NULL without a call).
  template <size_t N>
  HRESULT Text(BSTR* out, char (CallRecord::*field)[N]);

  Conventions conventions_{"ACall"};
  platform::com::ComPtr<platform::com::ComObject<CALine>> line_;
  int32_t key_ = 0;
};

class CACallForwardRingEvent : public SmallEvent<IACallForwardRingEvent, false> {
 public:
  CACallForwardRingEvent() : SmallEvent("ACallForwardRingEvent") {}
  void Set(const ForwardRingFields& f);
  HRESULT get_callerID(BSTR* pVal) override;
  HRESULT get_callerName(BSTR* pVal) override;
  HRESULT get_LinePad(LONG* pVal) override;
  HRESULT get_CallPad(LONG* pVal) override;

 private:
  int32_t linePad_ = 0, callPad_ = 0;
  std::string callerId_, callerName_;
};

class CACallRecordEvent : public SmallEvent<IACallRecordEvent, false> {
 public:
  CACallRecordEvent() : SmallEvent("ACallRecordEvent") {}
  // The 6-byte recording block {uint8 state, int32 pad, uint8 flags} and the recorded line.
  void Set(const RecordEventFields& f);
  HRESULT get_Pad(LONG* pVal) override;
  HRESULT get_IsStart(VARIANT_BOOL* pVal) override;
  HRESULT get_RecordingState(A_EXT_CALL_RECORDING_STATE* pVal) override;
  HRESULT get_RecordedLinePad(LONG* pVal) override;

 private:
  int32_t pad_ = 0;
  uint8_t start_ = 0;
  int32_t recordedLinePad_ = 0;
  int32_t state_ = 0;
};

// The text of a trunk access code byte: that one character; empty for 0.
std::string TrunkAccessCodeText(uint8_t code);

// A new ALine of the session's line `pad`, handed out through IALine.
HRESULT MakeLineObject(CASession& session, int32_t pad, IALine** out);

// Registers the makers of this family's event objects where none is registered yet.
void InstallLineObjectMakers();

}  // namespace vexacom
