// The handlers of the event families beyond line and call states, and the workgroup-member and
// agent-state response parsers, on a session that is not logged on. The first byte picks the
// event code (or a parser); the rest is the parameter list as the server sends it.
#include <cstddef>
#include <cstdint>

#include "events/event_families.h"
#include "platform/com/object.h"
#include "session/session.h"

using namespace vexacom;

namespace {

constexpr int32_t kCodes[] = {5004, 5005, 5010, 5011, 5014, 5015, 5017, 5018, 5019, 5020, 5021, 5022,
                              5023, 5024, 5025, 5026, 5027, 5030, 5032, 5049, 5051, 5052, 5055, 5056};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// Every maker hands back nothing: the parsers run to the notification and stop there.
template <class F>
HRESULT NoObject(CASession&, const F&, IDispatch**) {
  return E_FAIL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  CLinkParamList params;
  if (params.Parse(static_cast<int32_t>(size - 1), data + 1) != LINK_OK) return 0;
  static platform::com::ComPtr<platform::com::ComObject<CASession>> session = [] {
    platform::com::ComPtr<platform::com::ComObject<CASession>> s;
    platform::com::CreateObject(&s);
    s->put_EventFilter1(-1);
    s->put_EventFilter2(-1);
    EventObjectMaker<WgMemberListFields>::Set(NoObject<WgMemberListFields>);
    return s;
  }();
  const size_t pick = data[0] % (kCodeCount + 2);
  if (pick < kCodeCount) {
    ProcessFamilyEvent(*session.Get(), 100, kCodes[pick], params);
  } else if (pick == kCodeCount) {
    VARIANT v;
    VariantInit(&v);
    session->Process_GET_WGMEMBERINFO(7, params, &v);
    VariantClear(&v);
  } else {
    IDispatch* state = nullptr;
    if (SUCCEEDED(session->Process_GET_AGENTSTATE(params, &state)) && state) state->Release();
  }
  // Nothing of the APC calls the events may have left outlives the input.
  std::lock_guard<std::mutex> g(session->ApcCalls().lock);
  session->ApcCalls().calls.clear();
  return 0;
}
