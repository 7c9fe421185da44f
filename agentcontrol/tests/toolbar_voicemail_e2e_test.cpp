// Voice mail and trunk monitoring of the toolbar over the real VexaComLib.so (made through the
// registry) against the simulated PBX and the voice-mail server stand-in: messages listed, played,
// saved and deleted; every trunk registered for monitoring and its line events reported with the
// call's numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ControlFiles.h"
#include "platform/com/bstr.h"
#include "toolbar_on_sim.h"
#include "vm_server.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;

class ToolbarServices : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vxagent-vm.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    linksim::SimLine own;
    own.pad = 100;
    own.number = "100";
    rig_.pbx().AddLine(own);
  }
  void TearDown() override {
    rig_.Stop();
    ::unsetenv("VX_VOICEMAIL_PORT");
    SetPageFolder("");
    fs::remove_all(dir_);
  }

  com::Variant Invoke(const char* name, std::vector<com::Variant> args = {}) {
    com::Variant r;
    EXPECT_EQ(rig_.box().Invoke(rig_.control(), name, args, &r), S_OK) << name;
    return r;
  }
  static com::Variant T(const std::string& text) { return com::Variant(platform::win::Utf8ToUtf16(text)); }
  void Logon(bool monitorTrunks = false) {
    ASSERT_TRUE(rig_.Start());
    rig_.dialog().Settings().monitorTrunk = monitorTrunks;
    ASSERT_TRUE(rig_.Logon());
    EXPECT_TRUE(rig_.box().host().MessageBoxes().empty());
  }
  static std::string Arg(const ui::FiredEvent& e, size_t i) {
    const VARIANT& v = e.args.at(i).Get();
    return v.vt == VT_BSTR ? com::BstrToAnsi(v.bstrVal) : std::to_string(v.lVal);
  }

  fs::path dir_;
  test::ToolbarOnSim rig_{"vxagent-services-e2e"};
};

TEST_F(ToolbarServices, VoiceMailListedPlayedSavedAndDeleted) {
  // The session reaches the voice-mail server on the port the environment names.
  vmserver::Options o;
  o.port = 0;
  o.root = (dir_ / "vm").string();
  o.watchIntervalMs = 20;
  vmserver::Server vm(o);
  ASSERT_TRUE(vm.Start());
  ::setenv("VX_VOICEMAIL_PORT", std::to_string(vm.Port()).c_str(), 1);
  // Saved files go to the page folder.
  fs::create_directories(dir_ / "data");
  SetPageFolder((dir_ / "data").string());
  fs::create_directories(dir_ / "vm" / "100");
  std::string audio(2000, '\x21');
  std::ofstream(dir_ / "vm" / "100" / "1231201100000.v.n", std::ios::binary) << audio;
  std::ofstream(dir_ / "vm" / "100" / "1231201100000.v.n.meta") << "CALLERID=301\nDURATION=15257600\nRATE=32\n";
  std::ofstream(dir_ / "vm" / "100" / "1231201110000.v.u", std::ios::binary) << audio;
  std::ofstream(dir_ / "vm" / "100" / "1231201110000.v.u.meta") << "CALLERID=302\nDURATION=59\nRATE=32\n";
  Logon();
  ASSERT_TRUE(vm.WaitForClient());
  ASSERT_GE(vm.WaitForLine("STATE=1"), 0);
  // The server tells of new mail: the manager fetches the list and the toolbar is told.
  ASSERT_TRUE(vm.SendLine("UPDATEDATA=1 EXT=100"));
  ASSERT_TRUE(rig_.box().RunUntil([&] { return !rig_.box().EventsNamed("OnVMEvent").empty(); }, 10000));
  EXPECT_EQ(rig_.box().EventsNamed("OnVMEvent").front().args.at(0).Get().lVal, 2);
  std::string list;
  ASSERT_TRUE(rig_.box().RunUntil(
      [&] {
        const com::Variant v = Invoke("GetAllVM");
        list = com::BstrToAnsi(v.Get().bstrVal);
        return std::count(list.begin(), list.end(), '\n') == 1;
      },
      10000))
      << list << [&] {
           std::string all;
           for (const std::string& l : vm.Lines()) all += l + "|";
           return all;
         }();
  EXPECT_NE(list.find("\t301\t"), std::string::npos) << list;
  EXPECT_NE(list.find("\t302\t"), std::string::npos) << list;
  // 3725 s at 4096 units a second; the time from the message's name.
  EXPECT_NE(list.find("\t2023/12/01 10:00:00\t01:02:05\t"), std::string::npos) << list;
  // The server reports its own changes (a message marked saved) and the list can come back in
  // another order: a message's index is looked up in the newest list each time.
  auto indexOf = [&](const std::string& caller) {
    const std::string text = com::BstrToAnsi(Invoke("GetAllVM").Get().bstrVal);
    const size_t at = text.find("\t" + caller + "\t");
    if (at == std::string::npos) return int32_t{-1};
    const size_t start = text.rfind('\n', at);
    return static_cast<int32_t>(std::stoi(text.substr(start == std::string::npos ? 0 : start + 1)));
  };

  const fs::path saved = dir_ / "data" / "saved.wav";
  EXPECT_EQ(Invoke("SaveVMAs", {com::Variant(indexOf("301")), T(saved.string())}).Get().lVal, S_OK);
  EXPECT_TRUE(rig_.box().RunUntil([&] { return fs::exists(saved) && fs::file_size(saved) == 44 + 4 * audio.size(); }, 10000));
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Marked saved on the server.
  EXPECT_TRUE(rig_.box().RunUntil([&] { return fs::exists(dir_ / "vm" / "100" / "1231201100000.v.s"); }, 5000));
  EXPECT_EQ(Invoke("DeleteVM", {com::Variant(indexOf("302"))}).Get().lVal, S_OK);
  EXPECT_TRUE(rig_.box().RunUntil([&] { return !fs::exists(dir_ / "vm" / "100" / "1231201110000.v.u"); }, 5000));
  // Played on the handset: the PBX is asked to play the message's file, then to stop. The
  // toolbar's thread goes on running its messages meanwhile, as a window's thread does.
  EXPECT_EQ(Invoke("PlayVM", {com::Variant(indexOf("301"))}).Get().lVal, S_OK);
  linksim::SimRecord play;
  EXPECT_TRUE(rig_.box().RunUntil([&] { return rig_.server().WaitForCommand(1009, 0, &play); }, 10000))
      << [&] {
           std::string all;
           for (const std::string& l : vm.Lines()) all += l + "|";
           return all;
         }();
  EXPECT_EQ(Invoke("StopPlayVM").Get().lVal, S_OK);
}

TEST_F(ToolbarServices, EveryTrunkMonitoredAndItsCallReported) {
  for (const auto& [pad, port, number] : {std::tuple{300, "0102", "8001"}, std::tuple{301, "7", "8002"}}) {
    linksim::SimLine trunk;
    trunk.pad = pad;
    trunk.type = A_LINE_TRUNK;
    trunk.port = port;
    trunk.number = number;
    rig_.pbx().AddLine(trunk);
  }
  Logon(true);
  const auto start = rig_.box().EventsNamed("TrunkEvent");
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(Arg(start[0], 0), "01:02");
  EXPECT_EQ(Arg(start[0], 1), "8001");
  EXPECT_EQ(Arg(start[1], 0), "7:");
  EXPECT_EQ(Arg(start[1], 3), "-1");
  linksim::SimRecord entries;
  ASSERT_TRUE(rig_.server().WaitForCommand(1033, 2000, &entries));
  ASSERT_FALSE(entries.params.empty());
  EXPECT_EQ(entries.params[0].AsInt(), 2);

  rig_.box().ClearEvents();
  linksim::SimCall call;
  call.sessionId = 55;
  call.callerNumber = "13900000000";
  call.aniNumber = "13900000000";
  call.calledNumber = "8001";
  rig_.pbx().SetCall(300, call);
  ASSERT_TRUE(rig_.pbx().SendStateChange(300, 2, 0, "13900000000"));
  ASSERT_TRUE(rig_.box().RunUntil([&] { return !rig_.box().EventsNamed("TrunkEvent").empty(); }, 5000));
  const auto e = rig_.box().EventsNamed("TrunkEvent").front();
  EXPECT_EQ(Arg(e, 0), "01:02");
  EXPECT_EQ(Arg(e, 2), "2");
  EXPECT_EQ(Arg(e, 4), "13900000000");
  EXPECT_TRUE(e.onUiThread);
}

}  // namespace
}  // namespace agentcontrol
