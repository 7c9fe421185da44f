#include "call_control_testlib.h"

#include <chrono>
#include <thread>

#include "line_table.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vxtest {
namespace {

using platform::com::ComPtr;
using vexacom::CLineRecord;
using vexacom::CLineTable;
using vexacom::LineTableLock;

#define STUB(name, ...) \
  HRESULT name(__VA_ARGS__) override { return E_NOTIMPL; }

// A call as the line table holds it at the moment it is asked for.
class TableCall : public platform::com::ObjectRoot<platform::com::DispatchImpl<IACall>> {
 public:
  void Set(const vexacom::CallRecord& r) { record_ = r; }
  HRESULT get_SessionID(LONG* v) override { return *v = record_.SessionID, S_OK; }
  HRESULT get_State(A_CALL_STATE* v) override { return *v = static_cast<A_CALL_STATE>(record_.State), S_OK; }
  HRESULT get_OtherPad(LONG* v) override { return *v = record_.OtherPad, S_OK; }
  STUB(get_Line, IALine**)
  STUB(get_Direction, A_CALL_TYPE_DIRECTION*)
  STUB(get_MyNum, BSTR*)
  STUB(get_MyName, BSTR*)
  STUB(get_MyPad, LONG*)
  STUB(get_OtherNum, BSTR*)
  STUB(get_OtherName, BSTR*)
  STUB(get_ANINum, BSTR*)
  STUB(get_ANIName, BSTR*)
  STUB(get_DNISNum, BSTR*)
  STUB(get_DNISName, BSTR*)
  STUB(get_Workgroup, LONG*)
  STUB(get_WorkgroupNum, BSTR*)
  STUB(get_OutboundWgp, BSTR*)
  STUB(get_OtherIPAddr, BSTR*)
  STUB(get_TRKAccessCode, BSTR*)
  STUB(get_IsRecording, VARIANT_BOOL*)
  STUB(get_StartTime, LONG*)
  STUB(get_HoldTime, LONG*)
  STUB(get_CurTime, LONG*)
  STUB(get_RecordingState, A_EXT_CALL_RECORDING_STATE*)
  STUB(get_IsMute, VARIANT_BOOL*)

 private:
  vexacom::CallRecord record_;
};

// A line object over the session's line table: state, pad, active call and call lookup.
class TableLine : public platform::com::ObjectRoot<platform::com::DispatchImpl<IALine>> {
 public:
  void Set(vexacom::CASession* session, int32_t pad) {
    session_ = session;
    pad_ = pad;
  }
  HRESULT get_Pad(LONG* v) override { return *v = pad_, S_OK; }
  HRESULT get_State(A_LINE_STATE* v) override {
    *v = static_cast<A_LINE_STATE>(session_->GetLineState(pad_));
    return S_OK;
  }
  HRESULT get_ActiveCall(IACall** out) override { return Call(out, [](CLineRecord& l) { return l.GetActiveCall(); }); }
  HRESULT FindCall(LONG pad, IACall** out) override {
    return Call(out, [pad](CLineRecord& l) { return l.FindCall(pad); });
  }
  STUB(get_Type, A_LINE_TYPE*)
  STUB(get_Number, BSTR*)
  STUB(get_PhysicalPort, BSTR*)
  STUB(get_FirstName, BSTR*)
  STUB(get_LastName, BSTR*)
  STUB(get_IPAddr, BSTR*)
  STUB(get_ConfigObject, IDispatch**)
  STUB(get_Calls, VARIANT*)
  STUB(get_TrunkDirection, A_TRUNK_DIRECTION*)
  STUB(get_TrunkAccessCode, LONG*)
  STUB(get_TrunkType, A_TRUNK_TYPE*)
  STUB(get_EnableCentrexTrans, VARIANT_BOOL*)
  STUB(get_CentrexTransNumber, BSTR*)
  STUB(get_SubType, A_LINE_SUBTYPE*)
  STUB(Reset)
  STUB(EnumCall, IEnumCall**)
  STUB(EnumMember, IEnumLine**)
  STUB(get_EnableDigitEvent, VARIANT_BOOL*)
  STUB(put_EnableDigitEvent, VARIANT_BOOL)
  STUB(get_Activity, LONG*)
  STUB(put_Activity, LONG)
  STUB(get_IsWorkGroup, VARIANT_BOOL*)
  STUB(get_DepartmentName, BSTR*)
  STUB(get_IsMailBoxFull, VARIANT_BOOL*)
  STUB(get_ConferenceHolder, LONG*)
  STUB(get_EnableCRMPlug, VARIANT_BOOL*)
  STUB(get_CanControlRecord, VARIANT_BOOL*)
  STUB(get_AllowDND, VARIANT_BOOL*)
  STUB(get_WGQPriority, LONG*)
  STUB(get_WGMMCType, LONG*)
  STUB(get_EnableAGAccessWGVM, VARIANT_BOOL*)

 private:
  template <class F>
  HRESULT Call(IACall** out, F find) {
    *out = nullptr;
    vexacom::CallRecord copy;
    {
      CLineTable& table = *session_->LineTable();
      LineTableLock lock(table);
      CLineRecord* line = table.GetByPad(pad_);
      if (line == nullptr) return E_FAIL;
      const vexacom::CallRecord* r = find(*line);
      if (r == nullptr) return S_OK;
      copy = *r;
    }
    ComPtr<platform::com::ComObject<TableCall>> call;
    const HRESULT hr = platform::com::CreateObject(&call);
    if (FAILED(hr)) return hr;
    call->Set(copy);
    return call->QueryInterface(IID_IACall, reinterpret_cast<void**>(out));
  }
  vexacom::CASession* session_ = nullptr;
  int32_t pad_ = 0;
};

}  // namespace

HRESULT MakeTableLine(vexacom::CASession& session, int32_t pad, IALine** out) {
  ComPtr<platform::com::ComObject<TableLine>> line;
  const HRESULT hr = platform::com::CreateObject(&line);
  if (FAILED(hr)) return hr;
  line->Set(&session, pad);
  return line->QueryInterface(IID_IALine, reinterpret_cast<void**>(out));
}

std::string Shape(const linksim::SimRecord& r) {
  std::string out;
  for (const linksim::SimParam& p : r.params) {
    if (!out.empty()) out += ' ';
    const bool text = p.type == 2 && p.data.size() > 1 && p.data.back() == 0 && p.data[0] != 0;
    if (p.type == 1) {
      out += "i" + std::to_string(p.AsInt());
    } else if (text) {
      out += "t" + p.AsText();
    } else {
      out += "b" + std::to_string(p.data.size());
    }
  }
  return out;
}

HRESULT LineStateSink::QueryInterface(REFIID iid, void** out) {
  if (iid != IID_IUnknown && iid != IID_IAEventNotification2) return E_NOINTERFACE;
  *out = static_cast<IAEventNotification2*>(this);
  return S_OK;
}

HRESULT LineStateSink::VCEvent(A_EVENT_TYPE type, VARIANT value) {
  if (type != A_LINE_STATE_CHANGED || value.vt != VT_DISPATCH || value.pdispVal == nullptr) return S_OK;
  ComPtr<ILineEvent> line;
  if (FAILED(value.pdispVal->QueryInterface(IID_ILineEvent, line.PutVoid()))) return S_OK;
  LONG pad = 0;
  A_LINE_STATE prev{}, cur{};
  line->get_LinePad(&pad);
  line->get_PrevState(&prev);
  line->get_CurState(&cur);
  std::lock_guard<std::mutex> g(mu_);
  heard_.push_back(std::to_string(pad) + " " + std::to_string(prev) + ">" + std::to_string(cur));
  states_.push_back(cur);
  return S_OK;
}

std::vector<std::string> LineStateSink::Heard() {
  std::lock_guard<std::mutex> g(mu_);
  return heard_;
}

bool LineStateSink::WaitFor(int32_t state, int ms) {
  for (int i = 0; i <= ms / 10; ++i) {
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int32_t s : states_)
        if (s == state) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vxtest
