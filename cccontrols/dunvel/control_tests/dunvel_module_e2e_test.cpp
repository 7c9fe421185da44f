// Dunvel2008.so registered, created by its ProgID in the test container, against the call-centre
// server stand-in (tools/ccserver) over loopback with the real clock.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "Dunvel2008.h"
#include "call_centre.h"
#include "ccserver.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/ui/test_container.h"
#include "platform/win/registry.h"
#include "registry_read.h"
#include "stalled_frame.h"
#include "temp_registry.h"
#include "untZrForm.h"

namespace {

namespace com = platform::com;
namespace ui = platform::ui;

std::optional<std::string> ClassesValue(const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  char data[256] = {};
  DWORD size = sizeof data - 1, type = 0;
  const LONG rc = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::string();
  return std::string(data);
}

ui::TestContainer::Options RealTime() {
  ui::TestContainer::Options o;
  o.virtualTime = false;
  return o;
}

// The control made by its ProgID in a container on the real clock, and the call-centre server
// stand-in with its small call centre on a loopback port.
class DunvelOverLoopback : public ::testing::Test {
 protected:
  DunvelOverLoopback() : c(RealTime()) {
    centre.PutDemoModel();
    centre.Install(server);
  }
  // Starts the server and makes the control (registered by then).
  void Start() {
    ASSERT_TRUE(tcp.Start(0, "127.0.0.1"));
    ASSERT_EQ(c.Create("Dunvel2008.Dunvel", &ctl), S_OK);
  }
  std::string Call(std::string_view name, const std::vector<com::Variant>& args = {}) {
    com::Variant rt;
    EXPECT_EQ(c.Invoke(ctl.Get(), name, args, &rt), S_OK) << name << " " << c.LastError();
    return rt.Get().vt == VT_BSTR ? com::BstrToUtf8(rt.Get().bstrVal) : std::to_string(rt.Get().lVal);
  }
  static com::Variant S(const char* utf8) { return com::Variant::FromUtf8(utf8); }
  void Connect() { ASSERT_EQ(Call("Link_ConnectServer", {S("127.0.0.1"), static_cast<int32_t>(tcp.Port()), 0}), ""); }
  // Where the control's close (kind 4) stands among the frames the server has seen.
  std::optional<size_t> ClosedAt() const {
    const auto frames = server.Frames();
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].FromClient && frames[i].Kind == 4) return i;
    return std::nullopt;
  }

  vxtest::TempRegistry registry;
  ccserver::Server server;
  ccserver::CallCentre centre;
  ccserver::TcpServer tcp{server};
  ui::TestContainer c;
  com::ComPtr<IDispatch> ctl;
};

TEST_F(DunvelOverLoopback, RegisteredControlDrivesTheServer) {
  vxtest::MakeStandardClassKeys();
  const std::string before = vxtest::ClassesRoot();
  ASSERT_EQ(com::RegisterServerModule(DUNVEL_SO, true), S_OK);
  const std::string cls = "CLSID\\{4CFBD1C3-7492-4F9D-92BF-4001D006387E}";
  EXPECT_EQ(ClassesValue("Dunvel2008.Dunvel").value_or("-"), "Dunvel Control");
  EXPECT_EQ(ClassesValue(cls + "\\MiscStatus\\1").value_or("-"), "1024");
  EXPECT_TRUE(ClassesValue(cls + "\\Control").has_value());
  EXPECT_EQ(ClassesValue(cls + "\\InprocServer32").value_or("-"), DUNVEL_SO);

  Start();
  Connect();
  EXPECT_EQ(Call("Ext_GetCodeList", {S(",")}), "8001,8002,8003");
  EXPECT_EQ(Call("Ext_Assign", {S("8001"), S("")}), "");
  EXPECT_EQ(Call("Ext_GetExtName", {S("8001")}), "张三");
  EXPECT_EQ(Call("Queue_Assign", {S("100")}), "");
  EXPECT_EQ(Call("Queue_GetExtInfo_Pri", {S("100"), S("8002")}), "2");

  ASSERT_GT(server.PushEvent("Link.Ext_OnLogin", {{"ExtCode", "8001"}}), 0);
  EXPECT_TRUE(c.RunUntil([&] { return !c.EventsNamed("ExtEvent_OnLogin").empty(); }, 10000));
  EXPECT_EQ(com::BstrToUtf8(c.EventsNamed("ExtEvent_OnLogin").at(0).args.at(0).Get().bstrVal), "8001");

  // Letting go of the control closes the session without LinkEvent_OnDisconnected.
  c.Release(ctl.Get());
  ctl.Reset();
  EXPECT_TRUE(c.RunUntil([&] { return ClosedAt().has_value(); }, 10000));
  EXPECT_TRUE(c.EventsNamed("LinkEvent_OnDisconnected").empty());
  tcp.Stop();
  EXPECT_EQ(com::RegisterServerModule(DUNVEL_SO, false), S_OK);
  EXPECT_EQ(vxtest::ClassesRoot(), before);
}

// A server with a backlog of a thousand events for the control when the page lets it go: the
// release does not work the backlog off (a frame per pass, a message per tick) before it closes.
TEST_F(DunvelOverLoopback, ReleasedWithABacklogItClosesWithoutTakingIt) {
  ASSERT_EQ(com::RegisterServerModule(DUNVEL_SO, true), S_OK);
  Start();
  Connect();
  EXPECT_EQ(Call("Ext_Assign", {S("8001"), S("")}), "");
  const size_t before = server.ClientAcks().size();
  for (int i = 0; i < 1000; ++i) ASSERT_GT(server.PushEvent("Link.Ext_OnLogin", {{"ExtCode", "8001"}}), 0);
  ASSERT_TRUE(c.RunUntil([&] { return !c.EventsNamed("ExtEvent_OnLogin").empty(); }, 10000));

  c.Release(ctl.Get());
  ctl.Reset();
  ASSERT_TRUE(c.RunUntil([&] { return ClosedAt().has_value(); }, 10000));
  const size_t taken = server.ClientAcks().size() - before;
  // At 20 frames a second, working off the backlog would take 50 s; the release took what came
  // in the moments before it, and nothing after its close.
  EXPECT_LT(taken, 500u);
  const auto frames = server.Frames();
  for (size_t i = *ClosedAt() + 1; i < frames.size(); ++i)
    EXPECT_FALSE(frames[i].FromClient && frames[i].Kind == 6) << "acknowledged after the close";
  tcp.Stop();
  EXPECT_EQ(com::RegisterServerModule(DUNVEL_SO, false), S_OK);
}

// A server that stops half-way through a frame just when the page disconnects the control,
// connects it again or lets it go: none of them waits for the rest of the frame (the session's
// time-out, 30 s), and the close reaches the server on the stalled connection.
TEST_F(DunvelOverLoopback, EndingTheSessionDoesNotWaitForAStalledFrame) {
  ASSERT_EQ(com::RegisterServerModule(DUNVEL_SO, true), S_OK);
  ASSERT_TRUE(tcp.Start(0, "127.0.0.1"));
  struct Case {
    const char* what;
    std::function<void()> end;
  } cases[] = {
      {"Link_DisConnectServer", [&] { Call("Link_DisConnectServer"); }},
      {"Link_ConnectServer while connected", [&] { Connect(); }},
      {"the release", [&] {
         c.Release(ctl.Get());
         ctl.Reset();
         c.Pump();  // the engine goes at the next pass of the loop
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(c.Create("Dunvel2008.Dunvel", &ctl), S_OK);
    Connect();
    if (!cctest::EndWhileStalled(server, tcp, cctest::FrameStart(100000000, 0), k.what, k.end)) break;
    if (ctl) {
      c.Release(ctl.Get());
      ctl.Reset();
      c.Pump();
    }
  }
  tcp.Stop();
  EXPECT_EQ(com::RegisterServerModule(DUNVEL_SO, false), S_OK);
}

// A server that stops reading while the control sends it a request the sockets cannot hold, and
// then stops half-way through a frame of its own: disconnecting waits neither for room to finish
// the request nor for the session's time-out (30 s); the link is down when it returns.
TEST_F(DunvelOverLoopback, DisconnectDoesNotWaitOnAServerThatStoppedReading) {
  ASSERT_EQ(com::RegisterServerModule(DUNVEL_SO, true), S_OK);
  ASSERT_EQ(c.Create("Dunvel2008.Dunvel", &ctl), S_OK);
  cctest::DeafServer peer;
  ASSERT_NE(peer.Port(), 0);
  TZrForm reply;
  reply.SetValue("MessageName", "Link.Link_ConnectServerReturn");
  reply.SetValue("Result", "");
  bool answered = false;
  std::thread answer([&] { answered = peer.Open() && peer.Answer(reply.Encode()); });
  const std::string connected = Call("Link_ConnectServer", {S("127.0.0.1"), static_cast<int32_t>(peer.Port()), 0});
  answer.join();
  ASSERT_TRUE(answered) << "the control did not connect";
  ASSERT_EQ(connected, "");
  const std::string dest(cctest::DeafServer::kMoreThanTheSocketsHold, '9');
  Call("Ext_MakeCall", {S("8001"), com::Variant::FromUtf8(dest)});
  ASSERT_TRUE(peer.WaitUnread()) << "the request did not begin to arrive";
  ASSERT_TRUE(peer.Write(cctest::FrameStart(100000000, 0)));
  {
    vxtest::ReturnGuard guard("Link_DisConnectServer", 10000, [&] { peer.Cut(); });
    Call("Link_DisConnectServer");
  }
  EXPECT_EQ(Call("Link_GetState"), "0");
  c.Release(ctl.Get());
  ctl.Reset();
  c.Pump();
  EXPECT_EQ(com::RegisterServerModule(DUNVEL_SO, false), S_OK);
}

TEST(DunvelModule, MadeOnAThreadWithoutAMessageLoopSaysWhy) {
  vxtest::TempRegistry registry;
  ASSERT_EQ(com::RegisterServerModule(DUNVEL_SO, true), S_OK);
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      CLSID clsid{};
      ASSERT_EQ(CLSIDFromProgID(u"Dunvel2008.Dunvel", &clsid), S_OK);
      com::ComPtr<IDispatch> ctl;
      EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, ctl.PutVoid()), E_FAIL);
      com::ComPtr<IErrorInfo> info;
      ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
      com::Bstr text;
      info->GetDescription(text.Out());
      EXPECT_EQ(text.Utf8(),
                "Dunvel2008.Dunvel can only be created on a thread that runs a window message loop");
    }
    CoUninitialize();
  }).join();
  EXPECT_EQ(com::RegisterServerModule(DUNVEL_SO, false), S_OK);
}

}  // namespace
