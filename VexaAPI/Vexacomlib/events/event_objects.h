// The line-state and call-state events the session fires: small read-only objects the library
// makes and fills before it hands them to the sinks.
#pragma once

#include <cstdint>

#include "VexaComLib.h"
#include "com_object.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

// A line-state event. The library calls Set once to fill the pad and both states before it hands
// the object to the sinks; the three getters only read those fields back.
class CLineEvent : public platform::com::ObjectRoot<platform::com::DispatchImpl<ILineEvent>,
                                                    platform::com::SupportErrorInfo<ILineEvent>> {
 public:
  // All three COM hooks go to conventions_, which was built with the name "LineEvent".
  // Construction, release and extra interface queries therefore all go through that one helper.
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  void Set(int32_t linePad, int32_t previous, int32_t current) {
    linePad_ = linePad;
    prev_ = previous;
    cur_ = current;
  }
  HRESULT get_LinePad(LONG* pVal) override;
  HRESULT get_PrevState(A_LINE_STATE* pVal) override;
  HRESULT get_CurState(A_LINE_STATE* pVal) override;

 private:
  Conventions conventions_{"LineEvent"};
  int32_t linePad_ = 0;
  // Until Set runs, both states read back as -1 and the pad reads back as 0.
  int32_t prev_ = -1;
  int32_t cur_ = -1;
};

// Same shape as CLineEvent with a call pad added. Set takes the line pad, then the call pad, then
// the previous state and the current state. All four are int32_t, so swapped arguments still
// compile.
class CCallEvent : public platform::com::ObjectRoot<platform::com::DispatchImpl<ICallEvent>,
                                                    platform::com::SupportErrorInfo<ICallEvent>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  void Set(int32_t linePad, int32_t callPad, int32_t previous, int32_t current) {
    linePad_ = linePad;
    callPad_ = callPad;
    prev_ = previous;
    cur_ = current;
  }
  HRESULT get_LinePad(LONG* pVal) override;
  HRESULT get_CallPad(LONG* pVal) override;
  HRESULT get_PrevState(A_CALL_STATE* pVal) override;
  HRESULT get_CurState(A_CALL_STATE* pVal) override;

 private:
  Conventions conventions_{"CallEvent"};
  int32_t linePad_ = 0;
  int32_t callPad_ = 0;
  // As in CLineEvent, each state reads -1 and each pad reads 0 until Set runs.
  int32_t prev_ = -1;
  int32_t cur_ = -1;
};

}  // namespace vexacom
