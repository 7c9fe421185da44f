/*
 * Implements the property getters of the line and call event objects. Each getter passes its
 * stored integer to Give, which casts it to the out-parameter's type and returns E_POINTER instead
 * of writing when the caller passes a null pointer.
 */
#include "events/event_objects.h"

namespace vexacom {
namespace {
template <class T>
HRESULT Give(T* out, int32_t value) {
  if (out == nullptr) return E_POINTER;
  *out = static_cast<T>(value);
  return S_OK;
}
}  // namespace

HRESULT CLineEvent::get_LinePad(LONG* pVal) { return Give(pVal, linePad_); }
HRESULT CLineEvent::get_PrevState(A_LINE_STATE* pVal) { return Give(pVal, prev_); }
HRESULT CLineEvent::get_CurState(A_LINE_STATE* pVal) { return Give(pVal, cur_); }

HRESULT CCallEvent::get_LinePad(LONG* pVal) { return Give(pVal, linePad_); }
HRESULT CCallEvent::get_CallPad(LONG* pVal) { return Give(pVal, callPad_); }
HRESULT CCallEvent::get_PrevState(A_CALL_STATE* pVal) { return Give(pVal, prev_); }
HRESULT CCallEvent::get_CurState(A_CALL_STATE* pVal) { return Give(pVal, cur_); }

}  // namespace vexacom
