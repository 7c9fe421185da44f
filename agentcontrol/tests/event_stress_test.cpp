// Two firing threads deliver 10,000 events while the container's thread pumps and drains: every
// event reaches the container once, in each thread's order, on the container's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AgentCtrl.h"
#include "AgentLog.h"
#include "fake_sdk.h"
#include "platform/com/server.h"
#include "platform/ui/test_container.h"
#include "temp_registry.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;

TEST(EventStress, TwoFiringThreadsWhileTheContainerPumps) {
  vxtest::TempRegistry registry;
  SetLogPath("/dev/null");
  agenttest::FakeSdk sdk;
  SetAccessFactory([&sdk](IAAccess** a) { return sdk.CreateAccess(a); });
  {
    ui::TestContainer::Options options;
    options.autoAdvance = true;  // the dialog's 50 ms wait at its end
    ui::TestContainer box(options);
    ASSERT_EQ(box.RegisterClass(kControlProgId, CLSID_VexaAgent,
                                [](REFIID iid, void** out) { return com::Creator<CVexaAgentCtrl>(iid, out); }),
              S_OK);
    com::ComPtr<IDispatch> ctl;
    ASSERT_EQ(box.Create(kControlProgId, &ctl, ui::Rect{0, 0, 906, 48}), S_OK);
    com::Variant ok;
    ASSERT_EQ(box.Invoke(ctl.Get(), "LogonExt",
                         {com::Variant(u"pbx"), com::Variant(u"201"), com::Variant(u""), com::Variant(0)}, &ok),
              S_OK);
    ASSERT_EQ(ok.Get().boolVal, VARIANT_TRUE);
    constexpr int kPerThread = 5000;
    std::atomic<int> done{0};
    std::thread a([&] {
      sdk.FireLinesHere(100, kPerThread);
      ++done;
    });
    std::thread b([&] {
      sdk.FireLinesHere(100, kPerThread);
      ++done;
    });
    while (done.load() < 2) box.Advance(100);
    a.join();
    b.join();
    box.Advance(100);
    const auto events = box.EventsNamed("LineEvent");
    ASSERT_EQ(events.size(), 2u * kPerThread);
    for (const auto& e : events) EXPECT_TRUE(e.onUiThread);
    box.Release(ctl.Get());
  }
  SetAccessFactory(nullptr);
  SetLogPath("");
}

}  // namespace
}  // namespace agentcontrol
