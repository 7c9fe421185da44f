// Voice mail in the toolbar over the fake SDK: the list text and its event, the hand-over of the
// list from the firing thread, the members' codes, saving and forwarding, and the file paths.
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "VoiceMail.h"
#include "session_fixture.h"
#include "voicemail/vm_info.h"
#include "voicemail/voice_convert.h"

namespace agentcontrol {
namespace {

using agenttest::FakeVoiceMail;

constexpr int32_t kVMUpdate = 0x100000;

const std::vector<FakeVoiceMail> kTwo = {
    {"301", 1, 45000.5, 3725, true, 2},
    {"302", 6, 45000.0, 59, false, 0},
};
const char kTwoText[] =
    "0\t301\tu\t2023/03/15 12:00:00\t01:02:05\t1\t2\t\n"
    "1\t302\to\t2023/03/15 00:00:00\t00:00:59\t0\t0\t\n";

class VoiceMail : public SessionFixture {
 protected:
  void LogonWith(const std::vector<FakeVoiceMail>& messages) {
    UseDirAsPageFolder();
    sdk_.SetVoiceMail(messages);
    ASSERT_TRUE(Logon());
    Text("GetAllVM");
    Tick();
    box_->ClearEvents();
    sdk_.ClearCalls();
  }
};

TEST(VoiceMailText, DatesTypesAndDurations) {
  struct DateCase {
    double date;
    bool ok;
    CivilTime want;
  };
  const DateCase dates[] = {
      {45000.5, true, {2023, 3, 15, 12, 0, 0}},
      {0.0, true, {1899, 12, 30, 0, 0, 0}},
      {2.0 + 0.6 / 86400, true, {1900, 1, 1, 0, 0, 1}},         // rounded to the second
      {45000.0 + 86399.7 / 86400, true, {2023, 3, 16, 0, 0, 0}},  // rounding carries into the next day
      {-1.25, true, {1899, 12, 29, 6, 0, 0}},                    // before the epoch the fraction still counts forward
      {std::nan(""), false, {}},
      {3e6, false, {}},
  };
  for (const DateCase& c : dates) {
    CivilTime t;
    EXPECT_EQ(OleDateToCivil(c.date, &t), c.ok) << c.date;
    EXPECT_EQ(std::vector<int32_t>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<int32_t>({c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second}))
        << c.date;
  }
  // The SDK's own time text.
  const std::pair<const char*, CivilTime> texts[] = {
      {"12/01/23 10:00:00", {2023, 12, 1, 10, 0, 0}}, {"03/15/2023 12:00", {2023, 3, 15, 12, 0, 0}},
      {"01/02/99 23:59:59", {1999, 1, 2, 23, 59, 59}}, {"13/01/23 10:00:00", {}},
      {"12/01/23", {}},                                 {"12/01/23 10:00:00 ", {}},
      {"12-01-23 10:00:00", {}},                        {"", {}},
  };
  for (const auto& [text, want] : texts) {
    CivilTime t;
    EXPECT_EQ(ParseVMTimeText(text, &t), want.year != 0) << text;
    EXPECT_EQ(std::vector<int32_t>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<int32_t>({want.year, want.month, want.day, want.hour, want.minute, want.second}))
        << text;
  }
  std::string letters;
  for (int32_t type = -1; type <= 11; ++type) letters += VMTypeLetter(type);
  EXPECT_EQ(letters, "oounsproehmoo");
}

TEST_F(VoiceMail, UpdateEventCarriesTheGoldenTextAndTheListChangesOnlyInTheDrain) {
  sdk_.SetVoiceMail(kTwo);
  ASSERT_TRUE(Logon());
  sdk_.FireType(kVMUpdate);
  EXPECT_EQ(Dlg().VMCount(), 0u);  // built on the firing thread, not yet handed over
  EXPECT_TRUE(box_->EventsNamed("OnVMEvent").empty());
  Tick();
  EXPECT_EQ(EventArgs("OnVMEvent"), (std::vector<std::vector<std::string>>{{"2", kTwoText}}));
  EXPECT_EQ(Dlg().VMCount(), 2u);

  // The container's indexes keep meaning the list it last received until the next drain.
  sdk_.SetVoiceMail({kTwo[1]});
  sdk_.FireType(kVMUpdate);
  EXPECT_EQ(Long("PlayVM", {com::Variant(1)}), S_OK);
  EXPECT_EQ(sdk_.Calls("Play"), (std::vector<std::string>{"Play(302)"}));
  Tick();
  EXPECT_EQ(Long("PlayVM", {com::Variant(1)}), kVMBadIndex);

  // No mail: count 0 and an empty text.
  box_->ClearEvents();
  sdk_.SetVoiceMail({});
  sdk_.FireType(kVMUpdate);
  Tick();
  EXPECT_EQ(EventArgs("OnVMEvent"), (std::vector<std::vector<std::string>>{{"0", ""}}));
}

TEST_F(VoiceMail, GetAllVMReturnsTheTrimmedTextAndQueuesTheEvent) {
  sdk_.SetVoiceMail(kTwo);
  ASSERT_TRUE(Logon());
  const std::string whole = kTwoText;
  EXPECT_EQ(Text("GetAllVM"), whole.substr(0, whole.size() - 2));
  EXPECT_EQ(Dlg().VMCount(), 2u);
  EXPECT_TRUE(box_->EventsNamed("OnVMEvent").empty());
  Tick();
  EXPECT_EQ(EventArgs("OnVMEvent"), (std::vector<std::vector<std::string>>{{"2", kTwoText}}));
}

TEST_F(VoiceMail, CodesWithAndWithoutManager) {
  // Logged on without a voice-mail service: no manager.
  ASSERT_TRUE(Logon());
  EXPECT_EQ(Text("GetAllVM"), "");
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(0), T("   ")}), kVMBadIndex);
  EXPECT_EQ(Long("PlayVM", {com::Variant(-1)}), kVMNoManager);
  EXPECT_EQ(Long("StopPlayVM"), kVMNoManager);
  EXPECT_EQ(Long("DeleteVM", {com::Variant(0)}), kVMNoManager);
  sdk_.FireType(kVMUpdate);
  Tick();
  EXPECT_TRUE(box_->EventsNamed("OnVMEvent").empty());
  EXPECT_TRUE(Bool("Logoff"));

  LogonWith(kTwo);
  struct Row {
    const char* name;
    std::vector<com::Variant> args;
    int32_t want;
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      {"PlayVM", {com::Variant(-1)}, kVMBadIndex, {}},
      {"PlayVM", {com::Variant(2)}, kVMBadIndex, {}},
      {"PlayVM", {com::Variant(1)}, S_OK, {"Play(302)"}},
      {"StopPlayVM", {}, S_OK, {"Stop()"}},
      {"SaveVMAs", {com::Variant(0), T(" ")}, kVMBadIndex, {}},
      {"SaveVMAs", {com::Variant(5), T("/tmp/x")}, kVMBadIndex, {}},
      {"ForwardVMTo", {com::Variant(0), com::Variant(1), T("  ")}, kVMBadIndex, {}},
      {"ForwardVMTo", {com::Variant(2), com::Variant(1), T("202")}, kVMBadIndex, {}},
      {"ForwardVMTo", {com::Variant(0), com::Variant(1), T(" 2 02 ")}, S_OK, {"Forward(301,-1,[3:202])"}},
      {"ForwardVMTo", {com::Variant(1), com::Variant(0), T("203")}, S_OK, {"Forward(302,0,[3:203])"}},
  };
  for (const Row& r : rows) {
    sdk_.ClearCalls();
    EXPECT_EQ(Long(r.name, r.args), r.want) << r.name;
    std::vector<std::string> calls;
    for (const std::string& c : sdk_.Calls())
      if (c.rfind("Get", 0) != 0) calls.push_back(c);
    EXPECT_EQ(calls, r.calls) << r.name;
  }
  // The SDK's failure comes back as it is.
  sdk_.Fail("Play", E_ACCESSDENIED);
  EXPECT_EQ(Long("PlayVM", {com::Variant(0)}), E_ACCESSDENIED);
  // A distribution list that cannot be made: its result, and nothing forwarded.
  sdk_.ClearCalls();
  sdk_.Fail("CreateDistributeEntry", E_OUTOFMEMORY);
  EXPECT_EQ(Long("ForwardVMTo", {com::Variant(0), com::Variant(0), T("202")}), E_OUTOFMEMORY);
  EXPECT_TRUE(sdk_.Calls("Forward").empty());
}

TEST_F(VoiceMail, DeletingShiftsTheIndexesAtOnce) {
  LogonWith(kTwo);
  EXPECT_EQ(Long("DeleteVM", {com::Variant(0)}), S_OK);
  EXPECT_EQ(Long("DeleteVM", {com::Variant(0)}), S_OK);
  EXPECT_EQ(sdk_.Calls("Delete"), (std::vector<std::string>{"Delete(301)", "Delete(302)"}));
  EXPECT_EQ(Dlg().VMCount(), 0u);
  EXPECT_EQ(Long("DeleteVM", {com::Variant(0)}), kVMBadIndex);
  // A failed delete still takes the entry out of the toolbar's list.
  LogonWith(kTwo);
  sdk_.Fail("Delete", E_FAIL);
  EXPECT_EQ(Long("DeleteVM", {com::Variant(1)}), E_FAIL);
  EXPECT_EQ(Dlg().VMCount(), 1u);
}

// A save runs on after SaveVMAs has returned: its file has the room the message takes from the
// start, the message is marked saved only once the manager reports the save whole, and a save that
// stopped, failed or was refused leaves no file. While a save is under way another is refused and
// leaves nothing.
TEST_F(VoiceMail, SavesAreSettledByTheirEnd) {
  LogonWith(kTwo);
  const std::string spaced = (dir_ / "my mail.wav").string();
  const std::string saved = (dir_ / "mymail.wav").string();
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(0), T(spaced)}), S_OK);
  EXPECT_EQ(sdk_.Calls("SaveData"), (std::vector<std::string>{"SaveData(301," + saved + ")"}));
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), vexacom::SaveRoomBytes(kTwo[0].size, kTwo[0].duration));
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(1), T("other.wav")}), kVMSaveBusy);
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(1), T(saved)}), kVMSaveBusy);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.wav"));
  EXPECT_EQ(std::filesystem::file_size(saved), vexacom::SaveRoomBytes(kTwo[0].size, kTwo[0].duration));
  EXPECT_EQ(sdk_.Calls("SaveData").size(), 1u);
  // Progress, a playing's end and another file's end settle nothing.
  sdk_.FireVMResult(A_VM_CMD_SAVE, A_VM_CMDSTATE_CONTINUE, saved);
  sdk_.FireVMResult(A_VM_CMD_PLAY, A_VM_CMDSTATE_END, saved);
  sdk_.FireVMResult(A_VM_CMD_SAVE, A_VM_CMDSTATE_END, (dir_ / "else.wav").string());
  Tick();
  EXPECT_TRUE(sdk_.Calls("ChangeType").empty());
  sdk_.FireVMResult(A_VM_CMD_SAVE, A_VM_CMDSTATE_END, saved);
  Tick();
  EXPECT_EQ(sdk_.Calls("ChangeType"), (std::vector<std::string>{"ChangeTypeToSaved(301)"}));
  EXPECT_TRUE(std::filesystem::exists(saved));

  // A save that stops or fails, and one the manager refuses.
  for (const int32_t state : {A_VM_CMDSTATE_STOP, A_VM_CMDSTATE_ERROR}) {
    sdk_.ClearCalls();
    const std::string file = (dir_ / ("ended" + std::to_string(state) + ".wav")).string();
    EXPECT_EQ(Long("SaveVMAs", {com::Variant(1), T(file)}), S_OK);
    ASSERT_TRUE(std::filesystem::exists(file));
    sdk_.FireVMResult(A_VM_CMD_SAVE, state, file);
    Tick();
    EXPECT_FALSE(std::filesystem::exists(file)) << state;
    EXPECT_TRUE(sdk_.Calls("ChangeType").empty()) << state;
  }
  for (const HRESULT refusal : {E_FAIL, kVMSaveBusy}) {
    sdk_.Fail("SaveData", refusal);
    EXPECT_EQ(Long("SaveVMAs", {com::Variant(1), T("failed.wav")}), refusal);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "failed.wav"));
  }
  EXPECT_TRUE(sdk_.Calls("ChangeType").empty());
  std::ifstream log(dir_ / kLogFileName);
  const std::string logText{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  for (const std::string& line :
       {std::string("SaveVMAs() refused: another save is under way"),
        "SaveVMAs() failed: \"" + (dir_ / "ended3.wav").string() + "\" was stopped before its end",
        "SaveVMAs() failed: \"" + (dir_ / "ended4.wav").string() + "\" could not be written whole"}) {
    EXPECT_NE(logText.find(line), std::string::npos) << line << "\n" << logText;
  }
}

// The room a save takes is what the manager lets it write: four bytes for each byte of audio the
// message is listed with and a header, whatever rate the list gave. Size counts an ADPCM (rate 32)
// message's bytes four times over already; its Duration tells it apart. A short message, where
// Size and Duration fit either reading, gets the larger room.
TEST(VoiceMailSaveRoom, FourBytesForEachListedByteWhateverTheRate) {
  const struct {
    const char* name;
    uint32_t listed;  // bytes of audio
    int32_t rate;     // as the list gave it
    uint64_t room;    // at least, and hardly more (the Size's rounding)
  } rows[] = {
      {"adpcm, 20 minutes", 1200 * 4096, 32, 4ull * 1200 * 4096 + 58},
      {"adpcm, 3 seconds", 3 * 4096, 32, 4ull * 3 * 4096 + 58},
      {"mu-law, 20 minutes", 1200 * 8192, 64, 4ull * 1200 * 8192 + 58},
      {"rate lost, 20 minutes of adpcm", 1200 * 4096, 0, 4ull * 1200 * 4096 + 58},
      {"adpcm, one second", 4096, 32, 4ull * 4 * 4096 + 58},
      {"nothing listed", 0, 32, 58},
  };
  for (const auto& row : rows) {
    vexacom::VMMessageRecord r{};
    r.duration = static_cast<int32_t>(row.listed);
    r.rate = row.rate;
    const uint64_t room = vexacom::SaveRoomBytes(vexacom::MessageSize(r), vexacom::MessageSeconds(r));
    EXPECT_GE(room, row.room) << row.name;
    EXPECT_LE(room, row.room + row.room / 100000 + 8) << row.name;
  }
  EXPECT_EQ(vexacom::SaveRoomBytes(std::nanf(""), 5), 58u);
  EXPECT_EQ(vexacom::SaveRoomBytes(-1.0f, 5), 58u);
}

// A save replaces a file of its name only when the control made it, and starts only while the
// page folder has room left; each refusal is logged.
TEST_F(VoiceMail, SavesReplaceOnlyTheControlsFilesAndStopWhenTheFolderIsFull) {
  LogonWith(kTwo);
  const std::string mail = (dir_ / "mail.wav").string();
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(0), T("mail.wav")}), S_OK);
  sdk_.FireVMResult(A_VM_CMD_SAVE, A_VM_CMDSTATE_END, mail);
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(1), T("mail.wav")}), S_OK);
  sdk_.FireVMResult(A_VM_CMD_SAVE, A_VM_CMDSTATE_END, mail);
  { std::ofstream(dir_ / "mine.wav") << "the user's"; }
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(0), T("mine.wav")}), E_ACCESSDENIED);
  std::string kept;
  std::getline(std::ifstream(dir_ / "mine.wav"), kept);
  EXPECT_EQ(kept, "the user's");

  ::setenv("VX_AGENT_PAGE_FOLDER_MB", "1", 1);
  { std::ofstream(dir_ / "big.bin") << std::string(1 << 20, 'x'); }
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(0), T("more.wav")}), E_ACCESSDENIED);
  ::unsetenv("VX_AGENT_PAGE_FOLDER_MB");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "more.wav"));
  EXPECT_EQ(sdk_.Calls("SaveData").size(), 2u);
  std::ifstream log(dir_ / kLogFileName);
  const std::string logText{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_NE(logText.find("SaveVMAs() refused: \"mine.wav\" cannot be written: it exists and the control did "
                         "not make it"),
            std::string::npos)
      << logText;
  EXPECT_NE(logText.find("SaveVMAs() refused: the page folder " + dir_.string() + " has no room for \"more.wav\""),
            std::string::npos)
      << logText;
}

TEST_F(VoiceMail, SavePathsMustLieInThePageFolderAndNeverThroughALink) {
  LogonWith(kTwo);
  const std::filesystem::path outside = dir_.string() + ".outside";
  std::filesystem::create_directories(outside);
  { std::ofstream(outside / "important.txt") << "keep"; }
  std::filesystem::create_symlink(outside / "important.txt", dir_ / "link.wav");
  std::filesystem::create_symlink(outside, dir_ / "folder-link");
  std::filesystem::create_hard_link(outside / "important.txt", dir_ / "hard.wav");
  std::filesystem::create_directories(dir_ / "sub");
  const std::string refused[] = {
      (outside / "important.txt").string(),  // elsewhere
      (outside / "new.wav").string(),
      (dir_ / "sub" / ".." / ".." / "x.wav").string(),  // climbs out
      (dir_ / "sub" / ".." / "x.wav").string(),         // ".." at all
      (dir_ / "link.wav").string(),                     // a link to a file outside
      (dir_ / "folder-link" / "important.txt").string(),
      (dir_ / "folder-link" / "new.wav").string(),
      (dir_ / "hard.wav").string(),  // another name of a file outside
      dir_.string(),
      (dir_ / "sub").string(),
      "/etc/hostname",
      "../x.wav",
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(Long("SaveVMAs", {com::Variant(0), T(path)}), E_ACCESSDENIED) << path;
  }
  EXPECT_TRUE(sdk_.Calls("SaveData").empty());
  std::string kept;
  std::ifstream(outside / "important.txt") >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(std::filesystem::exists(outside / "new.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "x.wav"));
  std::ifstream log(dir_ / kLogFileName);
  const std::string logText{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_NE(logText.find("lies outside the page folder"), std::string::npos);

  // A relative name is taken from the folder; the manager gets the path there.
  EXPECT_EQ(Long("SaveVMAs", {com::Variant(0), T("sub/mail.wav")}), S_OK);
  EXPECT_EQ(sdk_.Calls("SaveData"),
            (std::vector<std::string>{"SaveData(301," + (dir_ / "sub/mail.wav").string() + ")"}));
  std::filesystem::remove_all(outside);
}

TEST_F(VoiceMail, RecordingStartsOnlyIntoAnAcceptablePath) {
  ASSERT_TRUE(Logon());
  sdk_.FireCall(100, 5, 2, 0);
  Tick();
  for (const char* path : {"rec.wav", "/tmp/../etc/rec.wav", ""}) {
    EXPECT_FALSE(Bool("Record", {com::Variant::Bool(true), T(path)})) << path;
  }
  EXPECT_TRUE(sdk_.Calls("CallRecord").empty());
  EXPECT_TRUE(Bool("Record", {com::Variant::Bool(true), T("/tmp/rec.wav")}));
  EXPECT_TRUE(Bool("Record", {com::Variant::Bool(false), T("")}));
  EXPECT_EQ(sdk_.Calls("CallRecord").size(), 2u);
}

TEST_F(VoiceMail, UpdatesFromAnotherThreadWhileTheWindowThreadUsesTheList) {
  LogonWith(kTwo);
  std::atomic<bool> stop{false};
  std::thread firing([&] {
    for (int i = 0; i < 200 && !stop; ++i) sdk_.FireType(kVMUpdate);
  });
  for (int i = 0; i < 200; ++i) {
    Long("PlayVM", {com::Variant(i % 2)});
    if (i % 10 == 0) Text("GetAllVM");
    Tick();
  }
  stop = true;
  firing.join();
  Tick();
  EXPECT_EQ(Dlg().VMCount(), 2u);
  EXPECT_TRUE(Bool("Logoff"));
  EXPECT_EQ(Dlg().VMCount(), 0u);
  EXPECT_EQ(Long("PlayVM", {com::Variant(0)}), kVMNoManager);
}

}  // namespace
}  // namespace agentcontrol
