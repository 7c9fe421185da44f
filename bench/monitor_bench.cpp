// The monitor model's agent-event rate on the window thread: 200 agents of one workgroup, events
// that only change texts, and events that turn an idle agent busy (two synchronous server round
// trips each, at 0, 1 and 5 ms per round trip).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "Monitor.h"
#include "monitor_fake.h"
#include "platform/com/server.h"
#include "platform/ui/test_container.h"

namespace {

using agenttest::AgentEvent;
using agenttest::Directory;

constexpr int kAgents = 200;

struct Office {
  Office() {
    box.RegisterClass("", CLSID_ARTMEntries, agenttest::CreateEntries);
    dir.AddLine(300, "3000");
    std::vector<int32_t> pads;
    for (int i = 0; i < kAgents; ++i) {
      dir.AddLine(1000 + i, std::to_string(5000 + i));
      dir.SetCall(std::to_string(5000 + i), {3, "8001", "3000", "", 1});
      pads.push_back(1000 + i);
    }
    dir.SetMembers("3000", pads);
    dir.SetRecording(false);
    model = std::make_unique<agentcontrol::CMonitor>(dir.Session(), true);
    model->AddWorkgroup("3000");
  }
  platform::ui::TestContainer box;
  Directory dir;
  std::unique_ptr<agentcontrol::CMonitor> model;
};

// Events that change the agents' readiness only: no server request.
void AgentEventsWithoutRequests(benchmark::State& state) {
  Office office;
  std::vector<platform::com::ComPtr<IDispatch>> events;
  for (int i = 0; i < kAgents; ++i) events.push_back(AgentEvent(std::to_string(5000 + i), 10, 2 * (i % 2), {{"3000"}}));
  size_t next = 0;
  for (auto _ : state) {
    office.model->OnRTMEvent(agentcontrol::kEventAgentDir, events[next].Get());
    next = (next + 1) % events.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AgentEventsWithoutRequests);

// Each event turns an idle agent busy (the next one back idle first, untimed): two round trips.
void AgentTurnsBusy(benchmark::State& state) {
  Office office;
  office.dir.SetRoundTrip(std::chrono::microseconds(state.range(0)));
  std::vector<platform::com::ComPtr<IDispatch>> busy, idle;
  for (int i = 0; i < kAgents; ++i) {
    busy.push_back(AgentEvent(std::to_string(5000 + i), 2, 2, {{"3000"}}));
    idle.push_back(AgentEvent(std::to_string(5000 + i), 1, 2, {{"3000"}}));
  }
  size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    office.model->OnRTMEvent(agentcontrol::kEventAgentDir, idle[next].Get());
    state.ResumeTiming();
    office.model->OnRTMEvent(agentcontrol::kEventAgentDir, busy[next].Get());
    next = (next + 1) % busy.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AgentTurnsBusy)->Arg(0)->Arg(1000)->Arg(5000)->UseRealTime();

}  // namespace
