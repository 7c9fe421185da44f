// Real-time-monitor event objects per second: the object of each record is made as the session's
// notification makes it (the agent statistics copy 5.3 KB each) and fired to a custom-interface
// sink that reads one field; the baseline fires with no sink advised.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "rtm/rtm_events.h"
#include "session/session.h"

using namespace vexacom;
using platform::com::ComObject;
using platform::com::ComPtr;

namespace {

// Reads the agent number of every agent event it is given.
class ReadingSink final : public IAEventNotification2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IAEventNotification2) return E_NOINTERFACE;
    *out = static_cast<IAEventNotification2*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT VCEvent(A_EVENT_TYPE, VARIANT value) override {
    ComPtr<IAgentRTMEvent> agent;
    if (value.vt == VT_DISPATCH && value.pdispVal &&
        SUCCEEDED(value.pdispVal->QueryInterface(IID_IAgentRTMEvent, agent.PutVoid()))) {
      LONG groups = 0;
      agent->get_GroupNum(&groups);
      seen += groups;
    }
    return S_OK;
  }
  int64_t seen = 0;
};

void Burst(benchmark::State& state, bool withSink) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ComPtr<ComObject<CASession>> session;
    platform::com::CreateObject(&session);
    session->put_EventFilter1(-1);
    ReadingSink sink;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (withSink) {
      session->FindConnectionPoint(IID_IAEventNotification2, point.GetAddressOf());
      point->Advise(&sink, &cookie);
    }
    std::vector<uint8_t> record(kAgentSize, 0);
    const uint16_t groups = 64;
    std::memcpy(&record[59], &groups, 2);
    int64_t events = 0;
    for (auto _ : state) {
      // What the session's notification does with a record of a newer server.
      ComPtr<IDispatch> object;
      MakeRtmEvent(A_AGENTRTM_EVENT, record.data(), record.size(), 0x2730, session->Anchor(), object.GetAddressOf());
      platform::com::Variant value(object.Get());
      session->FireEvent(A_AGENTRTM_EVENT, value.Get());
      ++events;
    }
    if (point) point->Unadvise(cookie);
    state.SetItemsProcessed(events);
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["groups read per event"] = events ? static_cast<double>(sink.seen) / events : 0;
  }
  CoUninitialize();
}

void BM_RtmAgentEventsToSink(benchmark::State& state) { Burst(state, true); }
void BM_RtmAgentEventsNoSink(benchmark::State& state) { Burst(state, false); }
BENCHMARK(BM_RtmAgentEventsToSink);
BENCHMARK(BM_RtmAgentEventsNoSink);

}  // namespace
