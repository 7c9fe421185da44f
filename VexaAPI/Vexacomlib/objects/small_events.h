// The small read-only event objects the session fires beside the line and call events: tone,
// pushed URL, trunk digit and ring, configuration service, conference, MMC, operator-console
// message, park and connect-OK. The library makes and fills them; clients only read them.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "VexaComLib.h"
#include "com_object.h"
#include "event_records.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

// The common part of the small event objects: interface I, ISupportErrorInfo when ErrorInfo,
// and the conventions (the free-threaded marshaler) of the class named `name`.
template <class I, bool ErrorInfo>
using SmallEventBase =
    std::conditional_t<ErrorInfo,
                       platform::com::ObjectRoot<platform::com::DispatchImpl<I>, platform::com::SupportErrorInfo<I>>,
                       platform::com::ObjectRoot<platform::com::DispatchImpl<I>>>;

// Each small event class derives from this with its interface and a flag for ISupportErrorInfo,
// and passes its class name to the constructor, which builds the Conventions member from it.
template <class I, bool ErrorInfo>
class SmallEvent : public SmallEventBase<I, ErrorInfo> {
 public:
  explicit SmallEvent(const char* name) : conventions_(name) {}
  // Construct runs here, after construction, with the object's own IUnknown as well as this; its
  // HRESULT is what FinalConstruct returns.
  HRESULT FinalConstruct() { return conventions_.Construct(this->GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  // Forwards any extra interface query to conventions_ and returns its HRESULT unchanged.
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

 private:
  Conventions conventions_;
};

// Filled once by Set from a ToneRecord; the three getters then read the stored values.
class CToneEvent : public SmallEvent<IToneEvent, true> {
 public:
  CToneEvent() : SmallEvent("ToneEvent") {}
  // The record's direction 2 reads 1 (in), 4 reads 2 (out), anything else 0.
  void Set(const ToneRecord& r);
  HRESULT get_Pad(LONG* pVal) override;
  HRESULT get_Tone(A_TONEDETECTION_TYPE* pVal) override;
  HRESULT get_Direction(A_CALL_TYPE_DIRECTION* pVal) override;

 private:
  // pad_ starts at -1 while the other fields start at 0, so an event read before Set reports pad
  // -1.
  int32_t pad_ = -1, tone_ = 0, direction_ = 0;
};

// Set stores the pad and turns the ANSI URL into the BSTR that get_URL hands out.
class CPushURL : public SmallEvent<IPushURLEvent, false> {
 public:
  CPushURL() : SmallEvent("PushURL") {}
  void Set(int32_t pad, const std::string& ansiUrl);
  HRESULT get_Pad(LONG* pVal) override;
  HRESULT get_URL(BSTR* pVal) override;

 private:
  int32_t pad_ = 0;
  platform::com::Bstr url_;
};

// Set keeps the trunk pad and the ANSI digit text as a BSTR for get_TrunkDigit.
class CATrunkDigitEvent : public SmallEvent<IATrunkDigitEvent, true> {
 public:
  CATrunkDigitEvent() : SmallEvent("ATrunkDigitEvent") {}
  void Set(int32_t trunkPad, const std::string& ansiDigits);
  HRESULT get_TrunkDigit(BSTR* pVal) override;
  HRESULT get_TrunkPad(LONG* pVal) override;

 private:
  int32_t pad_ = 0;
  platform::com::Bstr digits_;
};

// Set pulls the ANI, DNIS and caller-name texts out of the fixed call-information block into the
// arrays below.
class CATrunkRingEvent : public SmallEvent<IATrunkRingEvent, true> {
 public:
  CATrunkRingEvent() : SmallEvent("ATrunkRingEvent") {}
  // From the call handle and the 504-byte call-information block.
  void Set(int32_t callHandle, const uint8_t* callInfo);
  HRESULT get_CallHandle(LONG* pVal) override;
  HRESULT get_ANINum(BSTR* pVal) override;
  HRESULT get_DNISNum(BSTR* pVal) override;
  HRESULT get_callerName(BSTR* pVal) override;

 private:
  int32_t handle_ = 0;
  // Zero-filled, so they hold empty strings until Set fills them; they have room for 20, 20, 64
  // and 20 characters plus a terminator.
  char ani_[21] = {}, dnis_[21] = {}, callerName_[65] = {}, firstNumber_[21] = {};
};

class CConfigServiceEvent : public SmallEvent<IConfigServiceEvent, false> {
 public:
  CConfigServiceEvent() : SmallEvent("ConfigServiceEvent") {}
  // param is a pointer so that a missing parameter can be told apart from an empty one.
  void Set(int32_t action, int32_t type, const std::string* param);
  HRESULT get_Action(A_CONFIG_ACTION_TYPE* pVal) override;
  HRESULT get_Type(A_CONFIG_DATA_TYPE* pVal) override;
  HRESULT get_Param(BSTR* pVal) override;

 private:
  int32_t action_ = 0, type_ = 0;
  // Records whether Set received a non-null param; param_ alone cannot show the difference.
  bool hasParam_ = false;
  std::string param_;
};

class CConfEvent : public SmallEvent<IConfEvent, false> {
 public:
  CConfEvent() : SmallEvent("ConfEvent") {}
  // Set leaves confType_ at its initial 0.
  void Set(int32_t type, int32_t callPad, int32_t mute) {
    type_ = type;
    callPad_ = callPad;
    mute_ = mute;
  }
  HRESULT get_Type(A_CONFERENCE_EVENT_TYPE* pVal) override;
  HRESULT get_CallPad(LONG* pVal) override;
  HRESULT get_Mute(VARIANT_BOOL* pVal) override;
  HRESULT get_ConfType(A_CONFERENCE_TYPE* pVal) override;

 private:
  int32_t type_ = 0, callPad_ = 0, mute_ = 0, confType_ = 0;
};

class CMMCEvent : public SmallEvent<IMMCEvent, false> {
 public:
  CMMCEvent() : SmallEvent("MMCEvent") {}
  // Copies the whole MmcData; every getter reads from this copy.
  void Set(const MmcData& d) { d_ = d; }
  HRESULT get_SessionID(LONG* pVal) override;
  HRESULT get_Type(A_MMC_TYPE* pVal) override;
  HRESULT get_EventType(A_MMC_EVENT_TYPE* pVal) override;
  HRESULT get_callerID(BSTR* pVal) override;
  HRESULT get_DestNumber(BSTR* pVal) override;
  HRESULT get_AgentPad(LONG* pVal) override;

 private:
  // Private helper taking a text and the BSTR out-pointer.
  HRESULT Text(const std::string& text, BSTR* pVal) const;
  MmcData d_;
};

class COCExProcEvent : public SmallEvent<IOCExProcEvent, true> {
 public:
  COCExProcEvent() : SmallEvent("OCExProcEvent") {}
  // The first 73 bytes of the event's record.
  void Set(const uint8_t* record);
  HRESULT get_hOwnerPad(LONG* pVal) override;
  HRESULT get_UvmMsgCount(LONG* pVal) override;
  HRESULT get_UmmMsgCount(LONG* pVal) override;
  HRESULT get_vmMsgCount(LONG* pVal) override;
  HRESULT get_mmMsgCount(LONG* pVal) override;
  HRESULT get_LatestMsgSenderType(A_OC_EXPROC_LATESTMSG_SENDER_TYPE* pVal) override;
  HRESULT get_LatestMsgType(A_OC_EXPROC_MSG_TYPE* pVal) override;
  HRESULT get_LatestMsgRecvTime(LONG* pVal) override;
  HRESULT get_LatestMsgCallerId(BSTR* pVal) override;

 private:
  // Value-initialised, so the record holds zeros until Set fills it.
  OcExProcRecord r_{};
};

class CParkEvent : public SmallEvent<IParkEvent, true> {
 public:
  CParkEvent() : SmallEvent("ParkEvent") {}
  // Copies the whole ParkRecord; the nine getters read from r_.
  void Set(const ParkRecord& r) { r_ = r; }
  HRESULT get_Type(A_PARK_TYPE* pVal) override;
  HRESULT get_Action(A_PARK_ACTION* pVal) override;
  HRESULT get_CallerPad(LONG* pVal) override;
  HRESULT get_callerID(BSTR* pVal) override;
  HRESULT get_Extension(BSTR* pVal) override;
  HRESULT get_DNISNum(BSTR* pVal) override;
  HRESULT get_callerName(BSTR* pVal) override;
  HRESULT get_Time(LONG* pVal) override;
  HRESULT get_ParkerPad(LONG* pVal) override;

 private:
  ParkRecord r_{};
};

class CConnectOK : public SmallEvent<IConnectOK, false> {
 public:
  CConnectOK() : SmallEvent("ConnectOK") {}
  // The only value this event carries.
  void Set(int32_t linePad) { linePad_ = linePad; }
  HRESULT get_LinePad(LONG* pVal) override;

 private:
  int32_t linePad_ = 0;
};

// The agent state a GET_AGENTSTATE response carries: six values (0 when not carried).
class CAAgentState : public SmallEvent<IAAgentState, true> {
 public:
  CAAgentState() : SmallEvent("AAgentState") {}
  // The parameter is a reference to an array of exactly six, so a wrong-sized array fails to
  // compile.
  void Set(const int32_t (&values)[6]) {
    for (int i = 0; i < 6; ++i) v_[i] = values[i];
  }
  HRESULT get_AgentState(VARIANT_BOOL* pVal) override;
  HRESULT get_WrapUpState(VARIANT_BOOL* pVal) override;
  HRESULT get_WrapTime(LONG* pVal) override;
  HRESULT get_WrapTimeLeft(LONG* pVal) override;
  HRESULT get_NextAvailableWrapupTime(LONG* pVal) override;
  HRESULT get_LastAvailableWrapupTime(LONG* pVal) override;

 private:
  // Zero until Set runs, matching the rule that values which are not carried read 0.
  int32_t v_[6] = {};
};

}  // namespace vexacom
