// Tavrel2008.so registered, created by its ProgID in the test container, logging in to the
// call-centre server stand-in (tools/ccserver) over loopback with the real clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Tavrel2008.h"
#include "ccserver.h"
#include "monitor_centre.h"
#include "platform/com/activation.h"
#include "platform/ui/test_container.h"
#include "registry_read.h"
#include "stalled_frame.h"
#include "temp_registry.h"

namespace {

namespace com = platform::com;
namespace ui = platform::ui;

// The control made by its ProgID in a container on the real clock, and the call-centre server
// stand-in with its small monitor centre on a loopback port.
class TavrelModule : public ::testing::Test {
 protected:
  TavrelModule() : c(RealTime()) {
    centre.PutDemoModel();
    centre.Install(server);
  }
  static ui::TestContainer::Options RealTime() {
    ui::TestContainer::Options o;
    o.virtualTime = false;
    return o;
  }
  // Makes the control (registered by then) and logs in as 8001 on the started server.
  void MakeAndLogIn() {
    ASSERT_EQ(c.Create("Tavrel2008.Tavrel", &ctl, ui::Rect::FromSize(0, 0, 689, 503)), S_OK);
    c.Pump();
    com::Variant rt;
    ASSERT_EQ(c.Invoke(ctl.Get(), "ConnectServer",
                       {com::Variant::FromUtf8("127.0.0.1"), static_cast<int32_t>(tcp.Port()),
                        com::Variant::FromUtf8("8001"), com::Variant::FromUtf8("")},
                       &rt),
              S_OK);
    ASSERT_EQ(com::BstrToUtf8(rt.Get().bstrVal), "");
  }

  vxtest::TempRegistry registry;
  ccserver::Server server;
  ccserver::MonitorCentre centre;
  ccserver::TcpServer tcp{server};
  ui::TestContainer c;
  com::ComPtr<IDispatch> ctl;
};

TEST_F(TavrelModule, LogsInAgainstTheServerOverLoopback) {
  vxtest::MakeStandardClassKeys();
  const std::string before = vxtest::ClassesRoot();
  ASSERT_EQ(com::RegisterServerModule(TAVREL_SO, true), S_OK);
  ASSERT_TRUE(tcp.Start(0, "127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(MakeAndLogIn());
  com::Variant connected;
  ASSERT_EQ(c.Get(ctl.Get(), "NetConnected", &connected), S_OK);
  EXPECT_EQ(connected.Get().lVal, 1);
  ASSERT_GT(server.PushEvent("Ext_OnCallStateChange", {{"ExtCode", "8002"}, {"CallState", "0"}}), 0);
  c.RunUntil([] { return false; }, 300);

  ASSERT_EQ(c.Invoke(ctl.Get(), "DisconnectServer"), S_OK);
  EXPECT_TRUE(c.RunUntil([&] { return !c.EventsNamed("OnNetDisconnected").empty(); }, 5000));
  auto closed = [&] {
    for (const auto& f : server.Frames())
      if (f.FromClient && f.Kind == 4) return true;
    return false;
  };
  EXPECT_TRUE(c.RunUntil(closed, 10000));
  c.Release(ctl.Get());
  ctl.Reset();
  tcp.Stop();
  EXPECT_EQ(com::RegisterServerModule(TAVREL_SO, false), S_OK);
  EXPECT_EQ(vxtest::ClassesRoot(), before);
}

// A server that stops half-way through a frame just when the page disconnects the control or lets
// it go: neither waits for the rest of the frame (the session's time-out, 30 s), and the close
// reaches the server on the stalled connection.
TEST_F(TavrelModule, EndingTheSessionDoesNotWaitForAStalledFrame) {
  ASSERT_EQ(com::RegisterServerModule(TAVREL_SO, true), S_OK);
  ASSERT_TRUE(tcp.Start(0, "127.0.0.1"));
  struct Case {
    const char* what;
    std::function<void()> end;
  } cases[] = {
      {"DisconnectServer", [&] { EXPECT_EQ(c.Invoke(ctl.Get(), "DisconnectServer"), S_OK); }},
      {"the release", [&] {
         c.Release(ctl.Get());
         ctl.Reset();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(MakeAndLogIn());
    if (!cctest::EndWhileStalled(server, tcp, cctest::FrameStart(100000000, 0), k.what, k.end)) break;
    if (ctl) {
      c.Release(ctl.Get());
      ctl.Reset();
    }
  }
  tcp.Stop();
  EXPECT_EQ(com::RegisterServerModule(TAVREL_SO, false), S_OK);
}

}  // namespace
