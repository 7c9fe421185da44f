// The parsers of the workgroup-member and agent-state responses.
#include <cstring>

#include "objects/small_events.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {

// Reads a count and then one block of 7-byte member entries, copies each entry into the member
// list and has the installed maker turn the list into the collection handed back in `out`. For
// example, a count of 3 needs a block of at least 21 bytes, and entry 2 is taken from bytes 14 to
// 20.
HRESULT CASession::Process_GET_WGMEMBERINFO(int32_t workgroupPad, CLinkParamList& params, VARIANT* out) {
  return Guarded("CASession", "Process_GET_WGMEMBERINFO", [&]() -> HRESULT {
    if (out == nullptr) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Invalidate variant parameter in CASession::Process_GET_WGMEMBERINFO()");
      return E_POINTER;
    }
    // The variant is cleared before any early return, so a count of zero or below leaves it empty
    // with S_OK.
    VariantClear(out);
    constexpr const char* kLine = "CASession::Process_GET_WGMEMBERINFO enum param error: nRet = %d";
    EventParam count, block;
    int status = NextEventParam(params, &count);
    if (status != LINK_OK || !count.IsInt()) {
      VXTRACE(TRACE_FAIL, kComTraceModule, kLine, status);
      return E_FAIL;
    }
    const int32_t n = count.Int();
    if (n <= 0) return S_OK;
    status = NextEventParam(params, &block);
    // The count must fit the entries the block holds.
    if (status != LINK_OK || block.data == nullptr || static_cast<int64_t>(n) * 7 > block.size) {
      VXTRACE(TRACE_FAIL, kComTraceModule, kLine, status);
      return E_FAIL;
    }
    WgMemberListFields f;
    f.workgroupPad = workgroupPad;
    f.members.resize(static_cast<size_t>(n));
    // Entry i starts at byte i * 7 of the block. The size check above keeps every copy inside the
    // block.
    for (int32_t i = 0; i < n; ++i) std::memcpy(f.members[static_cast<size_t>(i)].data(), block.data + i * 7, 7);
    const auto make = EventObjectMaker<WgMemberListFields>::Get();
    if (make == nullptr) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "insufficient memory in CASession::Process_GET_WGMEMBERINFO()");
      return E_OUTOFMEMORY;
    }
    IDispatch* list = nullptr;
    const HRESULT hr = make(*this, f, &list);
    if (FAILED(hr) || list == nullptr) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Create interface IWGMemberInfo error , return code %d", static_cast<int>(hr));
      // A maker that reports success but gives no object still fails, with E_FAIL.
      return FAILED(hr) ? hr : E_FAIL;
    }
    out->vt = VT_DISPATCH;
    out->pdispVal = list;
    return S_OK;
  });
}

// Reads integer parameters until the list ends and keeps the first six in order; later ones are
// traced and dropped. Slots the response did not fill stay 0, so an empty response still yields an
// object whose values are all zero.
HRESULT CASession::Process_GET_AGENTSTATE(CLinkParamList& params, IDispatch** out) {
  return Guarded("CASession", "Process_GET_AGENTSTATE", [&]() -> HRESULT {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    int32_t values[6] = {};
    int kept = 0;
    for (;;) {
      EventParam p;
      const int status = NextEventParam(params, &p);
      // The end of the parameters is the normal way out of the loop. Any other status, or a
      // parameter that is not an integer, fails the whole parse.
      if (status == LINK_ERR_PARAM_END) break;
      if (status != LINK_OK || !p.IsInt()) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Process_GET_AGENTSTATE enum param error: nRet = %d", status);
        return E_FAIL;
      }
      if (kept < 6) {
        values[kept++] = p.Int();
      } else {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Process_GET_AGENTSTATE return  unexpected value");
      }
    }
    platform::com::ComPtr<platform::com::ComObject<CAAgentState>> state;
    const HRESULT hr = platform::com::CreateObject(&state);
    if (FAILED(hr)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Process_GET_AGENTSTATE create IAAgentState error");
      return hr;
    }
    state->Set(values);
    *out = static_cast<IDispatch*>(state.Detach());
    return S_OK;
  });
}

}  // namespace vexacom
