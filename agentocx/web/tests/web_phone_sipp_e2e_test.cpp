// QXAGENTOCXWEB.so as a container uses it, with QXOCXPRJ.so and qxSipPhone.so registered beside it:
// it exports its module entry points only and registers; the toolbar made by its ProgID hosts the
// agent core control, which hosts the SIP phone control. Against the ACD stand-in over real
// loopback and sipp as the PBX: the server's PBX address starts the phone, which registers with
// digest; the agent dials through the toolbar, the phone places the call and the server hears of
// it; the agent hangs up; the toolbar's end stops the phone, which unregisters. The IVR-data
// sender program passes text to the toolbar's listener on the way.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acd_server.h"
#include "exported_names.h"
#include "line_peer.h"
#include "platform/com/activation.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"
#include "registry_read.h"
#include "sip_e2e_owner.h"
#include "temp_registry.h"

namespace {

namespace com = platform::com;
namespace ui = platform::ui;

std::string Read(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

class ToolbarPhoneSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    char pattern[] = "/tmp/vx_qxweb.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("VX_DATA_ROOT", dir_.c_str(), 1);
    ::setenv("VX_AUDIO_BACKEND", "file", 1);
    ::setenv("VX_AUDIO_PLAYBACK", (dir_ + "/played.wav").c_str(), 1);
    ::setenv("VX_QXOCX_REC_CLIENT_PORT", std::to_string(e2e::FreePort()).c_str(), 1);
    ivrPort_ = e2e::FreePort();
    ::setenv("VX_QXWEB_IVR_PORT", std::to_string(ivrPort_).c_str(), 1);
    rtpPort_ = vxtest::ReserveRtpPorts();  // and its RTCP port after it
    phonePort_ = e2e::FreePort();
    pbxPort_ = e2e::FreePort();
    pbxMediaPort_ = e2e::FreePort();
    // The port property holds 16-bit numbers: a port below 32768.
    const uint16_t port = vxtest::ReservePortBelow(32768);
    ASSERT_NE(port, 0);
    peers_.Call([this, port] {
      acd_ = std::make_unique<acdpeers::AcdServer>(acdpeers::AcdServer::Options{"127.0.0.1", port});
      if (acd_->Start()) acdPort_ = acd_->Port();
    });
    ASSERT_NE(acdPort_, 0);
  }
  void TearDown() override {
    peers_.Call([this] { acd_.reset(); });
    for (const char* v : {"VX_DATA_ROOT", "VX_AUDIO_BACKEND", "VX_AUDIO_PLAYBACK", "VX_QXOCX_REC_CLIENT_PORT",
                          "VX_QXWEB_IVR_PORT"})
      ::unsetenv(v);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> ServerTexts() {
    std::vector<std::string> t;
    peers_.Call([&] { t = acd_->Texts(); });
    return t;
  }
  bool ServerGot(ui::TestContainer& box, const std::string& text, uint64_t ms = 20000) {
    return box.RunUntil(
        [&] {
          const auto t = ServerTexts();
          return std::find(t.begin(), t.end(), text) != t.end();
        },
        ms);
  }

  acdpeers::LoopThread peers_;
  std::unique_ptr<acdpeers::AcdServer> acd_;
  uint16_t acdPort_ = 0;
  std::string dir_;
  uint16_t ivrPort_ = 0, rtpPort_ = 0, phonePort_ = 0, pbxPort_ = 0, pbxMediaPort_ = 0;
};

TEST_F(ToolbarPhoneSipp, DialsAndHangsUpThroughTheHostedSoftPhone) {
  EXPECT_EQ(vxtest::ExportedNames(QXAGENTOCXWEB_SO), (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                                                     "DllRegisterServer", "DllUnregisterServer"}));
  vxtest::TempRegistry registry;
  ui::TestContainer::Options options;
  options.virtualTime = false;
  ui::TestContainer box(options);
  vxtest::MakeStandardClassKeys();
  vxtest::SeedCategory("{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "Controls that are safely scripting");
  vxtest::SeedCategory("{7DD95802-9882-11CF-9FA9-00AA006C42C4}",
                       "Controls safely initializing form persistent data");
  const std::string before = vxtest::ClassesRoot();
  for (const char* module : {QXSIPPHONE_SO, QXOCXPRJ_SO, QXAGENTOCXWEB_SO}) {
    ASSERT_EQ(com::RegisterServerModule(module, true), S_OK) << module;
  }
  e2e::Sipp pbx({"-sf", std::string(TOOLBAR_SIPP_DIR) + "toolbar_phone.xml", "-t", "u1", "-i", "127.0.0.1", "-p",
                 std::to_string(pbxPort_), "-mp", std::to_string(pbxMediaPort_), "-m", "2", "-timeout", "60",
                 "-timeout_error", "-nostdin", "-nd", "-nr", "-trace_err", "-error_file", "/dev/stderr",
                 "-trace_msg", "-message_file", dir_ + "/pbx.log"});
  ASSERT_TRUE(pbx.WaitListening(pbxPort_)) << pbx.Output();

  com::ComPtr<IDispatch> bar;
  ASSERT_EQ(box.Create("QXAGENTOCXWEB.UserControl1", &bar, ui::Rect{0, 0, 993, 55}), S_OK) << box.LastError();
  auto put = [&](std::string_view name, const com::Variant& v) { EXPECT_EQ(box.Put(bar.Get(), name, v), S_OK) << name; };
  auto call = [&](std::string_view name, std::vector<com::Variant> args = {}) {
    com::Variant r;
    EXPECT_EQ(box.Invoke(bar.Get(), name, args, &r), S_OK) << name << ": " << box.LastError();
    return r;
  };
  put("ACDServer", com::Variant::FromUtf8("127.0.0.1"));
  put("ACDServerPort", com::Variant(static_cast<int16_t>(acdPort_)));
  put("MyExtension", com::Variant::FromUtf8("100"));
  put("Local_SipPort", com::Variant(int32_t{phonePort_}));
  put("Local_RtpPort", com::Variant(int32_t{rtpPort_}));
  call("OpenDebug");
  ASSERT_EQ(call("ConnectACD").Get().iVal, 1);
  ASSERT_EQ(call("LogIn", {com::Variant::FromUtf8("1001"), com::Variant(int16_t{3})}).Get().iVal, 1);

  // The IVR-data sender program reaches the listener.
  const std::string send = std::string(IVRSEND) + " --port " + std::to_string(ivrPort_) + " --gap 20 --split 1 客户 号码";
  FILE* sender = ::popen(send.c_str(), "r");
  ASSERT_NE(sender, nullptr);
  std::string got;
  box.RunUntil(
      [&] {
        got += call("GetIVRSendData").Utf8();
        return got == "客户号码";
      },
      10000);
  EXPECT_EQ(::pclose(sender), 0);
  EXPECT_EQ(got, "客户号码");

  // The server's PBX address starts the phone, which registers.
  peers_.Call([&] {
    acd_->Push("5005" + std::to_string(pbxPort_));
    acd_->Push("5001127.0.0.1");
  });
  ASSERT_TRUE(box.RunUntil([&] { return !box.EventsNamed("SoftPhoneRegisted").empty(); }, 20000))
      << pbx.Output() << Read(dir_ + "/pbx.log") << Read(dir_ + "/test_log.txt");

  // The agent dials through the toolbar: the phone places the call, the server hears of it.
  put("BeepFlag", com::Variant(int16_t{0}));
  EXPECT_EQ(call("Dial", {com::Variant::FromUtf8("8001")}).Get().iVal, 1);
  ASSERT_TRUE(ServerGot(box, "02018001")) << pbx.Output();
  box.Advance(1000);
  // Hanging up: the phone ends the call and the server hears the hang-up and the phone's end.
  call("TelButtonClick", {com::Variant(int16_t{5})});
  ASSERT_TRUE(ServerGot(box, "0008")) << pbx.Output();
  ASSERT_TRUE(ServerGot(box, "0202")) << pbx.Output();

  // The toolbar's end stops the phone, which unregisters.
  box.Release(bar.Get());
  bar = nullptr;
  EXPECT_EQ(pbx.Wait(), 0) << pbx.Output();
  for (const char* module : {QXAGENTOCXWEB_SO, QXOCXPRJ_SO, QXSIPPHONE_SO}) {
    EXPECT_EQ(com::RegisterServerModule(module, false), S_OK) << module;
  }
  EXPECT_EQ(vxtest::ClassesRoot(), before);
}

}  // namespace
