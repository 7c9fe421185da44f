// Voice mail and trunk monitoring of the toolbar over the real VexaComLib.so (made through the
// registry) against the simulated PBX and the voice-mail server stand-in: messages listed, played,
// saved and deleted; every trunk registered for monitoring and its line events reported with the
// call's numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "AgentLog.h"
#include "ControlFiles.h"
#include "VoiceMail.h"
#include "platform/com/apartment.h"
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
    gate_.Open();
    if (heldGate_) heldGate_->Open();
    rig_.Stop();
    vm_.reset();
    ::unsetenv("VX_VOICEMAIL_PORT");
    ::unsetenv("VX_AGENT_PAGE_FILE_MB");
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
  // The voice-mail server on a free port, serving `dir_`/vm, the page folder `dir_`/data.
  void StartVoiceMail(vmserver::Options o = {}) {
    o.port = 0;
    o.root = (dir_ / "vm").string();
    o.watchIntervalMs = 20;
    vm_ = std::make_unique<vmserver::Server>(o);
    ASSERT_TRUE(vm_->Start());
    ::setenv("VX_VOICEMAIL_PORT", std::to_string(vm_->Port()).c_str(), 1);
    fs::create_directories(dir_ / "data");
    SetPageFolder((dir_ / "data").string());
    fs::create_directories(dir_ / "vm" / "100");
  }
  // Logs on with page files of at most 1 MiB and waits until the toolbar lists three messages, the
  // last from 303.
  void LogonAndListThree() {
    ::setenv("VX_AGENT_PAGE_FILE_MB", "1", 1);
    Logon();
    ASSERT_TRUE(vm_->WaitForClient());
    ASSERT_TRUE(vm_->SendLine("UPDATEDATA=1 EXT=100"));
    ASSERT_TRUE(rig_.box().RunUntil([&] { return IndexOf("303") >= 0; }, 10000)) << "the list of three";
  }
  void AddMessage(const std::string& name, size_t bytes, const std::string& meta) {
    std::ofstream(dir_ / "vm" / "100" / name, std::ios::binary) << std::string(bytes, '\x21');
    std::ofstream(dir_ / "vm" / "100" / (name + ".meta")) << meta;
  }
  // The voice-mail server has no client left, within ten seconds. The toolbar's thread runs
  // meanwhile; it is woken to look every 50 ms, also once no window of it is left to wake it.
  bool VoiceMailClosed() {
    for (int i = 0; i < 200; ++i)
      if (rig_.box().RunUntil([&] { return vm_->Clients() == 0; }, 50)) return true;
    return false;
  }
  // A message's index in the newest list, -1 when it is not there.
  int32_t IndexOf(const std::string& caller) {
    const std::string text = com::BstrToAnsi(Invoke("GetAllVM").Get().bstrVal);
    const size_t at = text.find("\t" + caller + "\t");
    if (at == std::string::npos) return -1;
    const size_t start = text.rfind('\n', at);
    return static_cast<int32_t>(std::stoi(text.substr(start == std::string::npos ? 0 : start + 1)));
  }
  static std::string Arg(const ui::FiredEvent& e, size_t i) {
    const VARIANT& v = e.args.at(i).Get();
    return v.vt == VT_BSTR ? com::BstrToAnsi(v.bstrVal) : std::to_string(v.lVal);
  }

  fs::path dir_;
  vmserver::ChunkGate gate_;
  std::unique_ptr<vmserver::ChunkGate> heldGate_;  // one that holds elsewhere than gate_
  std::unique_ptr<vmserver::Server> vm_;
  test::ToolbarOnSim rig_{"vxagent-services-e2e"};
};

TEST_F(ToolbarServices, VoiceMailListedPlayedSavedAndDeleted) {
  // The session reaches the voice-mail server on the port the environment names; saved files go
  // to the page folder.
  StartVoiceMail();
  const size_t audio = 2000;
  // Listed as an hour of ADPCM: while it is saved, its file takes the room of the 61 MB of WAVE it
  // is listed with, which a page file of the default bound holds.
  AddMessage("1231201100000.v.n", audio, "CALLERID=301\nDURATION=15257600\nRATE=32\n");
  AddMessage("1231201110000.v.u", audio, "CALLERID=302\nDURATION=59\nRATE=32\n");
  Logon();
  ASSERT_TRUE(vm_->WaitForClient());
  ASSERT_GE(vm_->WaitForLine("STATE=1"), 0);
  // The server tells of new mail: the manager fetches the list and the toolbar is told.
  ASSERT_TRUE(vm_->SendLine("UPDATEDATA=1 EXT=100"));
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
           for (const std::string& l : vm_->Lines()) all += l + "|";
           return all;
         }();
  EXPECT_NE(list.find("\t301\t"), std::string::npos) << list;
  EXPECT_NE(list.find("\t302\t"), std::string::npos) << list;
  // 3725 s at 4096 units a second; the time from the message's name.
  EXPECT_NE(list.find("\t2023/12/01 10:00:00\t01:02:05\t"), std::string::npos) << list;
  // The server reports its own changes (a message marked saved) and the list can come back in
  // another order: a message's index is looked up in the newest list each time.

  const fs::path saved = dir_ / "data" / "saved.wav";
  EXPECT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf("301")), T(saved.string())}).Get().lVal, S_OK);
  EXPECT_TRUE(rig_.box().RunUntil([&] { return fs::exists(saved) && fs::file_size(saved) == 44 + 4 * audio; },
                                  10000));
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Marked saved on the server, once the save has ended, and so in the manager's list.
  EXPECT_TRUE(rig_.box().RunUntil([&] { return fs::exists(dir_ / "vm" / "100" / "1231201100000.v.s"); }, 5000));
  EXPECT_TRUE(rig_.box().RunUntil(
      [&] {
        return com::BstrToAnsi(Invoke("GetAllVM").Get().bstrVal).find("\t301\ts\t") != std::string::npos;
      },
      5000))
      << "the list with the message saved";
  EXPECT_EQ(Invoke("DeleteVM", {com::Variant(IndexOf("302"))}).Get().lVal, S_OK);
  EXPECT_TRUE(rig_.box().RunUntil([&] { return !fs::exists(dir_ / "vm" / "100" / "1231201110000.v.u"); }, 5000));
  // Played on the handset: the PBX is asked to play the message's file, then to stop. The
  // toolbar's thread goes on running its messages meanwhile, as a window's thread does.
  EXPECT_EQ(Invoke("PlayVM", {com::Variant(IndexOf("301"))}).Get().lVal, S_OK);
  linksim::SimRecord play;
  EXPECT_TRUE(rig_.box().RunUntil([&] { return rig_.server().WaitForCommand(1009, 0, &play); }, 10000))
      << [&] {
           std::string all;
           for (const std::string& l : vm_->Lines()) all += l + "|";
           return all;
         }();
  // The line reports that it plays; the stop then stops it (the PBX is asked to, and the line
  // reports the end of play). A stop with nothing to stop says so.
  ASSERT_TRUE(rig_.pbx().SendStateChange(100, A_LINE_STATE_PLAY, 0, ""));
  std::thread pbx([&] {
    if (rig_.server().WaitForCommand(1009, 10000)) rig_.pbx().SendStateChange(100, A_LINE_STATE_PLAY_STOP, 0, "");
  });
  int32_t stopped = S_FALSE;
  EXPECT_TRUE(rig_.box().RunUntil([&] { return (stopped = Invoke("StopPlayVM").Get().lVal) != S_FALSE; }, 5000));
  pbx.join();
  EXPECT_EQ(stopped, S_OK);
  EXPECT_EQ(Invoke("StopPlayVM").Get().lVal, S_FALSE);
}

// A save keeps to the page folder's bounds: a message longer than a page file may be is refused
// before anything is made; one whose audio runs past the length it was listed with ends in an
// error and leaves nothing; a save asked for while one runs is refused and leaves nothing. Only
// the save that became whole marks its message saved.
TEST_F(ToolbarServices, SavesKeepToThePageFolderBounds) {
  vmserver::Options o;
  o.chunkSize = 1000;
  o.beforeChunk = gate_.Hook();
  StartVoiceMail(o);
  AddMessage("1231201100000.v.n", 2000, "CALLERID=301\nDURATION=2000000\nRATE=32\n");  // 8 000 044 bytes
  AddMessage("1231201110000.v.n", 300000,
             "CALLERID=302\nDURATION=100\nRATE=32\n");               // listed 444, has 1 200 044
  AddMessage("1231201120000.v.n", 8000, "CALLERID=303\nRATE=32\n");  // 32 044 bytes
  ASSERT_NO_FATAL_FAILURE(LogonAndListThree());
  const fs::path data = dir_ / "data", box = dir_ / "vm" / "100";

  EXPECT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf("301")), T("long.wav")}).Get().lVal, E_ACCESSDENIED);
  EXPECT_FALSE(fs::exists(data / "long.wav"));

  EXPECT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf("302")), T("over.wav")}).Get().lVal, S_OK);
  ASSERT_TRUE(rig_.box().RunUntil([&] { return !fs::exists(data / "over.wav"); }, 10000))
      << "the cut save removed";

  // The whole save is held after its first chunk; another save meanwhile is refused.
  gate_.Shut();
  ASSERT_TRUE(rig_.box().RunUntil(
      [&] {
        return Invoke("SaveVMAs", {com::Variant(IndexOf("303")), T("whole.wav")}).Get().lVal == S_OK;
      },
      10000))
      << "the save of the whole message started once the cut one had ended";
  ASSERT_TRUE(rig_.box().RunUntil([&] { return gate_.Held(); }, 10000)) << "the server holding the audio";
  EXPECT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf("302")), T("second.wav")}).Get().lVal, kVMSaveBusy);
  EXPECT_FALSE(fs::exists(data / "second.wav"));
  gate_.Open();
  ASSERT_TRUE(rig_.box().RunUntil([&] { return fs::exists(box / "1231201120000.v.s"); }, 10000))
      << "marked saved";
  EXPECT_EQ(fs::file_size(data / "whole.wav"), 44u + 4 * 8000u);
  EXPECT_TRUE(fs::exists(box / "1231201100000.v.n"));
  EXPECT_TRUE(fs::exists(box / "1231201110000.v.n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);

  std::ifstream log(LogPath());
  const std::string logText{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  for (const char* line :
       {"SaveVMAs() refused: \"long.wav\" would be", "SaveVMAs() refused: another save is under way",
        "over.wav\" could not be written whole"})
    EXPECT_NE(logText.find(line), std::string::npos) << line << "\n" << logText;
}

// A message the server sends whole is saved whole and marked saved, whatever rate its list line
// gave (here every line ends with its RATE, which reads as rate 0) and in however many parts its
// audio came; one listed longer than a page file may be is still refused.
TEST_F(ToolbarServices, SavesEndWholeWhateverTheListedRateAndParts) {
  vmserver::Options o;
  o.chunkSize = 1000;
  o.partBytes = 3000;
  o.rateLast = true;
  StartVoiceMail(o);
  AddMessage("1231201100000.v.n", 5000, "CALLERID=301\nRATE=32\n");
  AddMessage("1231201110000.v.n", 5000, "CALLERID=302\nRATE=64\n");
  AddMessage("1231201120000.v.n", 2000, "CALLERID=303\nDURATION=2000000\nRATE=32\n");
  ASSERT_NO_FATAL_FAILURE(LogonAndListThree());
  const fs::path data = dir_ / "data", box = dir_ / "vm" / "100";

  const struct {
    const char* caller;
    const char* file;
    const char* saved;  // the message's name once marked saved
    uintmax_t bytes;
  } saves[] = {{"301", "adpcm.wav", "1231201100000.v.s", 44 + 4 * 5000},
               {"302", "mulaw.wav", "1231201110000.v.s", 58 + 3000 + 58 + 2000}};
  for (const auto& save : saves) {
    // Each save is asked for as soon as the one before has been marked saved.
    EXPECT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf(save.caller)), T(save.file)}).Get().lVal, S_OK)
        << save.file << " started";
    EXPECT_TRUE(rig_.box().RunUntil([&] { return fs::exists(box / save.saved); }, 10000))
        << save.file << " marked saved";
    std::error_code missing;
    EXPECT_EQ(fs::file_size(data / save.file, missing), save.bytes) << save.file << " " << missing.message();
  }
  EXPECT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf("303")), T("long.wav")}).Get().lVal, E_ACCESSDENIED);
  EXPECT_FALSE(fs::exists(data / "long.wav"));
}

// An agent saves a long message (twenty minutes of ADPCM, which a page file of the default bound
// holds) and logs off or closes the page while it is saved: the toolbar goes at once, whatever the
// save's state; the save ends as stopped, leaving no file, and nothing is marked saved. In the
// last row the save's end comes at the moment of the logoff: the file is then whole or gone.
enum class Moment { kBeforeFirstChunk, kMidAudio, kServerStalls, kAtItsEnd };

struct LeaveRow {
  const char* name;
  Moment moment;
  bool closePage;  // else log off
};

void PrintTo(const LeaveRow& r, std::ostream* os) { *os << r.name; }

class ToolbarLeavesASave : public ToolbarServices, public ::testing::WithParamInterface<LeaveRow> {};

TEST_P(ToolbarLeavesASave, AtOnceLeavingNoFile) {
  const Moment moment = GetParam().moment;
  const bool atEnd = moment == Moment::kAtItsEnd;
  const size_t bytes = atEnd ? 8 * 1500 : 1200 * 4096;
  heldGate_ = std::make_unique<vmserver::ChunkGate>(moment == Moment::kBeforeFirstChunk ? 0 : atEnd ? 7 : 1);
  if (moment != Moment::kMidAudio) heldGate_->Shut();
  vmserver::Options o;
  o.beforeChunk = heldGate_->Hook();
  StartVoiceMail(o);
  AddMessage("1231201100000.v.n", bytes, "CALLERID=301\nDURATION=" + std::to_string(bytes) + "\nRATE=32\n");
  Logon();
  ASSERT_TRUE(vm_->WaitForClient());
  ASSERT_TRUE(vm_->SendLine("UPDATEDATA=1 EXT=100"));
  ASSERT_TRUE(rig_.box().RunUntil([&] { return IndexOf("301") >= 0; }, 10000)) << "the list";
  const fs::path saved = dir_ / "data" / "long.wav";
  ASSERT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf("301")), T("long.wav")}).Get().lVal, S_OK);
  if (moment == Moment::kMidAudio) {
    ASSERT_TRUE(rig_.box().RunUntil([&] { return heldGate_->Sent() >= 20; }, 10000)) << "the audio flowing";
  } else {
    ASSERT_TRUE(rig_.box().RunUntil([&] { return heldGate_->Held(); }, 10000)) << "the server holding the audio";
  }
  if (atEnd) heldGate_->Open();  // the rest and the end race the logoff
  const auto start = std::chrono::steady_clock::now();
  if (GetParam().closePage) {
    rig_.ClosePage();
  } else {
    EXPECT_TRUE(rig_.Call("Logoff"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  heldGate_->Open();
  EXPECT_TRUE(VoiceMailClosed()) << "the voice mail's connection closed";
  const bool marked = vm_->WaitForLine("STATE=9", 0, 0) >= 0;
  if (atEnd && fs::exists(saved)) {
    EXPECT_EQ(fs::file_size(saved), 44u + 4 * bytes);
  } else {
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_FALSE(marked);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), fs::exists(saved) ? 1 : 0)
      << "nothing else in the page folder";
}

INSTANTIATE_TEST_SUITE_P(
    ToolbarServices, ToolbarLeavesASave,
    ::testing::Values(LeaveRow{"LogoffBeforeTheFirstChunk", Moment::kBeforeFirstChunk, false},
                      LeaveRow{"LogoffMidAudio", Moment::kMidAudio, false},
                      LeaveRow{"LogoffWhileTheServerStalls", Moment::kServerStalls, false},
                      LeaveRow{"LogoffAsTheSaveEnds", Moment::kAtItsEnd, false},
                      LeaveRow{"ClosingBeforeTheFirstChunk", Moment::kBeforeFirstChunk, true},
                      LeaveRow{"ClosingMidAudio", Moment::kMidAudio, true},
                      LeaveRow{"ClosingWhileTheServerStalls", Moment::kServerStalls, true}),
    [](const ::testing::TestParamInfo<LeaveRow>& info) { return std::string(info.param.name); });

// An agent saves a message and logs off just after its end reached the toolbar, before the
// toolbar's timer came round to mark it saved: the file is whole and the message marked saved.
TEST_F(ToolbarServices, ASaveEndedJustBeforeTheLogoffIsMarkedSaved) {
  StartVoiceMail();
  AddMessage("1231201100000.v.n", 8000, "CALLERID=301\nRATE=32\n");
  Logon();
  ASSERT_TRUE(vm_->WaitForClient());
  ASSERT_TRUE(vm_->SendLine("UPDATEDATA=1 EXT=100"));
  ASSERT_TRUE(rig_.box().RunUntil([&] { return IndexOf("301") >= 0; }, 10000)) << "the list";
  ASSERT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf("301")), T("whole.wav")}).Get().lVal, S_OK);
  // Only the apartment's calls run here, not the window's timer: the save's end is told to the
  // toolbar and waits in its queue.
  ASSERT_TRUE(platform::com::PumpUntil([&] { return !rig_.dialog().SaveUnderWay(); }, 10000)) << "the save's end";
  ASSERT_GT(rig_.dialog().QueuedEvents(), 0u);
  EXPECT_TRUE(rig_.Call("Logoff"));
  EXPECT_EQ(fs::file_size(dir_ / "data" / "whole.wav"), 44u + 4 * 8000u);
  EXPECT_GE(vm_->WaitForLine("STATE=9 EXT=100 ATTR=s FILE=1231201100000.v.n"), 0) << "marked saved";
}

// An agent asks for a handset play while a long save runs; the server answers the play's path
// request only after the save's audio. Logging off, closing the page or asking for another play
// comes back at once; the save ends as stopped, leaving no file.
enum class AfterPlay { kLogoff, kClosePage, kPlayAgain };

struct HandsetRow {
  const char* name;
  AfterPlay after;
};

void PrintTo(const HandsetRow& r, std::ostream* os) { *os << r.name; }

class ToolbarHandsetPlayDuringASave : public ToolbarServices, public ::testing::WithParamInterface<HandsetRow> {};

TEST_P(ToolbarHandsetPlayDuringASave, ComesBackAtOnce) {
  heldGate_ = std::make_unique<vmserver::ChunkGate>(1);
  heldGate_->Shut();
  vmserver::Options o;
  o.beforeChunk = heldGate_->Hook();
  StartVoiceMail(o);
  const size_t bytes = 1200 * 4096;
  AddMessage("1231201100000.v.n", bytes, "CALLERID=301\nDURATION=" + std::to_string(bytes) + "\nRATE=32\n");
  AddMessage("1231201110000.v.n", 8000, "CALLERID=302\nRATE=32\n");
  Logon();
  ASSERT_TRUE(vm_->WaitForClient());
  ASSERT_TRUE(vm_->SendLine("UPDATEDATA=1 EXT=100"));
  ASSERT_TRUE(rig_.box().RunUntil([&] { return IndexOf("301") >= 0 && IndexOf("302") >= 0; }, 10000)) << "the list";
  ASSERT_EQ(Invoke("SaveVMAs", {com::Variant(IndexOf("301")), T("long.wav")}).Get().lVal, S_OK);
  ASSERT_TRUE(rig_.box().RunUntil([&] { return heldGate_->Held(); }, 10000)) << "the server holding the audio";
  EXPECT_EQ(Invoke("PlayVM", {com::Variant(IndexOf("302"))}).Get().lVal, S_OK);
  const auto start = std::chrono::steady_clock::now();
  switch (GetParam().after) {
    case AfterPlay::kLogoff:
      EXPECT_TRUE(rig_.Call("Logoff"));
      break;
    case AfterPlay::kClosePage:
      rig_.ClosePage();
      break;
    case AfterPlay::kPlayAgain:
      EXPECT_EQ(Invoke("PlayVM", {com::Variant(IndexOf("302"))}).Get().lVal, S_OK);
      break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  if (GetParam().after == AfterPlay::kPlayAgain) {
    const auto logoff = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig_.Call("Logoff"));
    EXPECT_LT(std::chrono::steady_clock::now() - logoff, std::chrono::seconds(1));
  }
  heldGate_->Open();
  EXPECT_TRUE(VoiceMailClosed()) << "the voice mail's connection closed";
  EXPECT_FALSE(fs::exists(dir_ / "data" / "long.wav"));
}

INSTANTIATE_TEST_SUITE_P(ToolbarServices, ToolbarHandsetPlayDuringASave,
                         ::testing::Values(HandsetRow{"ThenLogoff", AfterPlay::kLogoff},
                                           HandsetRow{"ThenClosingThePage", AfterPlay::kClosePage},
                                           HandsetRow{"ThenAnotherPlay", AfterPlay::kPlayAgain}),
                         [](const ::testing::TestParamInfo<HandsetRow>& info) { return std::string(info.param.name); });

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
