// The agent toolbar control in the test container over the fake SDK, on virtual time: the
// dispatch surface, the session's start and end, settings, workgroups, the event queue and the
// call operations with the buttons' state.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentCtrl.h"
#include "AgentLog.h"
#include "AppMessage.h"
#include "fake_sdk.h"
#include "platform/com/bstr.h"
#include "platform/com/server.h"
#include "platform/ui/test_container.h"
#include "platform/win/registry.h"
#include "skin_testlib.h"
#include "temp_registry.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;
using agenttest::FakeCallData;
using agenttest::FakeSdk;

class RecordingSync : public TimeSync {
 public:
  void Request(const std::string& server) override { servers.push_back(server); }
  std::vector<std::string> servers;
};

// Writes every monitor call into the log the fixture shares with the monitor factory. The
// factory's agent or supervisor entry, each AddWorkgroup and the Subscribe can then be compared as
// one ordered sequence.
class FakeMonitor : public WorkgroupMonitor {
 public:
  explicit FakeMonitor(std::vector<std::string>* log) : log_(log) {}
  void AddWorkgroup(const std::string& wg) override { log_->push_back("Add " + wg); }
  void Subscribe() override { log_->push_back("Subscribe"); }
  // Prefixes the workgroup with "WG " so the rotating status caption shows which group it is on:
  // "3001" is shown as "WG 3001".
  std::string GetWorkgroupText(const std::string& wg) override { return "WG " + wg; }
  // The type is logged in decimal, so a fired 0x4000000 appears as "RTM 67108864".
  void OnRTMEvent(int32_t type, IDispatch*) override { log_->push_back("RTM " + std::to_string(type)); }

 private:
  // Not owned. It points at the fixture's monitorLog_, which is declared before box_ and is
  // therefore destroyed after the container and the control it held.
  std::vector<std::string>* log_;
};

// Each test gets its own log directory and a fake SDK reached through the access factory. It also
// gets a recording time sync, a fake monitor factory and an auto-advancing container with the
// control class registered. Tests call Create, drive the control by dispatch member names and fire
// SDK events. Queued events reach the container only when Tick advances the clock.
class Toolbar : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid suffix keeps test processes running side by side out of each other's logs. Tests in
    // one process reuse the name, and TearDown removes the directory each time.
    dir_ = std::filesystem::temp_directory_path() / ("vxagent." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    SetLogPath((dir_ / kLogFileName).string());
    // Any file left at the path is removed after logging is pointed at it, so Log() reads only
    // lines written by this test.
    std::filesystem::remove(dir_ / kLogFileName);
    // Every access object the control makes comes from sdk_, so sdk_.Calls records the whole
    // session. A test that swaps the factory must reset it before the fake it captured goes away.
    SetAccessFactory([this](IAAccess** a) { return sdk_.CreateAccess(a); });
    sync_ = std::make_shared<RecordingSync>();
    SetTimeSync(sync_);
    // The factory first logs which kind of monitor the control asked for, then hands back a
    // FakeMonitor writing to the same log. A logon with no workgroup password gives "agent".
    SetMonitorFactory([this](IASession*, bool supervisor) {
      monitorLog_.push_back(supervisor ? "supervisor" : "agent");
      return std::make_unique<FakeMonitor>(&monitorLog_);
    });
    ui::TestContainer::Options options;
    options.autoAdvance = true;
    box_ = std::make_unique<ui::TestContainer>(options);
    // Registering under the prog id lets Create make the control through the container, as a page
    // would. The ASSERT stops the test here if registration fails.
    ASSERT_EQ(box_->RegisterClass(kControlProgId, CLSID_VexaAgent,
                                  [](REFIID iid, void** out) { return com::Creator<CVexaAgentCtrl>(iid, out); }),
              S_OK);
  }
  // The control is released while the factories and log path are still set. The container goes
  // before the hooks are cleared, and the directory is removed last, once the log no longer points
  // into it.
  void TearDown() override {
    if (ctl_) box_->Release(ctl_.Get());
    ctl_.Reset();
    box_.reset();
    SetAccessFactory(nullptr);
    SetTimeSync(nullptr);
    SetMonitorFactory(nullptr);
    SetLogPath("");
    std::filesystem::remove_all(dir_);
  }

  // With window false no rectangle is passed. The dispatch test passes true explicitly when it
  // makes its second, windowed control.
  void Create(bool window = true) {
    ASSERT_EQ(box_->Create(kControlProgId, &ctl_,
                           window ? std::optional<ui::Rect>(ui::Rect{0, 0, 906, 48}) : std::nullopt),
              S_OK);
  }
  // The IDispatch is first cast to the control's _DVexaAgent interface, then down to the
  // implementing class. This holds only because the container made a CVexaAgentCtrl for this prog
  // id.
  CVexaAgentCtrl& Ctrl() { return *static_cast<CVexaAgentCtrl*>(static_cast<_DVexaAgent*>(ctl_.Get())); }
  CDlgMain& Dlg() { return *Ctrl().Dialog(); }

  // A dispatch failure is reported with the member's name, but the result is still returned, so a
  // table-driven test goes on through every row.
  com::Variant Invoke(const char* name, std::vector<com::Variant> args = {}) {
    com::Variant result;
    EXPECT_EQ(box_->Invoke(ctl_.Get(), name, args, &result), S_OK) << name;
    return result;
  }
  // A result that is not VT_BOOL is reported here, so a false return alone does not prove the
  // member answered false.
  bool Call(const char* name, std::vector<com::Variant> args = {}) {
    const com::Variant r = Invoke(name, std::move(args));
    EXPECT_EQ(r.Get().vt, VT_BOOL) << name;
    return r.Get().boolVal == VARIANT_TRUE;
  }
  // Converts UTF-8 literals, the Chinese column titles among them, into UTF-16 text variants.
  static com::Variant T(const char* utf8) { return com::Variant(platform::win::Utf8ToUtf16(utf8)); }
  bool Logon(int32_t type = 0) { return Call("LogonExt", {T("10.0.0.5"), T("201"), T("secret"), com::Variant(type)}); }
  // Each tick is 100 ms of virtual time, so Tick(20) is the two seconds the workgroup status
  // rotation waits.
  void Tick(int n = 1) { box_->Advance(100 * static_cast<uint64_t>(n)); }
  // Names come in firing order, which lets a test check that NetworkBroken comes ahead of a queued
  // LineEvent.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : box_->Events()) names.push_back(e.name);
    return names;
  }
  std::string Caption(int32_t id) { return Dlg().Item(id)->Text(); }
  bool Enabled(int32_t id) { return Dlg().Item(id)->IsEnabled(); }
  // Rereads the whole file on every call, so two calls in a row can see the log grow between them.
  std::string Log() {
    std::ifstream in(dir_ / kLogFileName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The own line's call `pad` seen ringing, as the firing thread reports it.
  void Ring(int32_t pad, const std::string& number, int32_t direction = 1, int32_t session = 77) {
    // The other party's pad is always pad+1 and the workgroup is always 3000. GetIVRData and
    // GetUserData read the extra call info through that other pad.
    FakeCallData c;
    c.pad = pad;
    c.sessionId = session;
    c.state = 15;
    c.direction = direction;
    c.otherNum = number;
    c.otherPad = pad + 1;
    c.workgroup = "3000";
    sdk_.SetCall(c);
    sdk_.FireCall(100, pad, 15, 0);
  }
  void Line(int32_t cur, int32_t prev = 0) {
    // The fake's state is set before the event fires, so a control that reads the line state while
    // handling the event sees cur.
    sdk_.SetLineState(cur);
    sdk_.FireLine(100, cur, prev);
  }

  // Members are destroyed in reverse order. ctl_ and box_ go first, so sdk_, sync_ and monitorLog_
  // still exist while the control lets go of them.
  std::filesystem::path dir_;
  vxtest::TempRegistry registry_;
  FakeSdk sdk_;
  std::shared_ptr<RecordingSync> sync_;
  std::vector<std::string> monitorLog_;
  std::unique_ptr<ui::TestContainer> box_;
  com::ComPtr<IDispatch> ctl_;
};

// ---- dispatch surface -----------------------------------------------------------------------------

TEST_F(Toolbar, EveryMemberAnswersItsRowWithoutDialogAndLoggedOff) {
  // Each row checks two passes. Pass 0 has no dialog, because the control window was destroyed;
  // pass 1 has a fresh windowed control that was never logged on. Bools compare against boolVal,
  // so -1 means VARIANT_TRUE. Other results compare as lVal; E_FAIL, for example, comes back as a
  // long.
  struct Row {
    const char* name;
    std::vector<com::Variant> args;
    int32_t noDialog;  // VT_BOOL/VT_I4 value; -2 for a text result that must be empty
    int32_t loggedOff;
  };
  const std::vector<Row> rows = {
      {"LogonWgps", {T("3000"), T("")}, 0, 0},
      {"Logoff", {}, 0, -1},
      {"MakeCall", {T("555")}, 0, 0},
      {"TransferCall", {T("555")}, 0, 0},
      {"Conference", {T("555")}, 0, 0},
      {"StopConference", {}, 0, 0},
      {"Answer", {}, 0, 0},
      {"Drop", {}, 0, 0},
      {"Hold", {}, 0, 0},
      {"UnHold", {}, 0, 0},
      {"Record", {com::Variant::Bool(true), T("/tmp/x")}, 0, 0},
      {"GetUserData", {}, -2, -2},
      {"SetUserData", {T("a")}, 0, 0},
      {"GetIVRData", {T("acct")}, -2, -2},
      {"Adpcm2Wav", {T("a"), T("b")}, 0, 0},
      {"Wav2Adpcm", {T("a"), T("b")}, 0, 0},
      {"PlayVM", {com::Variant(0)}, -1, -1},
      {"GetAllVM", {}, -2, -2},
      {"StopPlayVM", {}, -1, -1},
      {"DeleteVM", {com::Variant(0)}, -1, -1},
      // Logged off the list is empty: index 0 is outside it.
      {"SaveVMAs", {com::Variant(0), T("x")}, -1, 1},
      {"ForwardVMTo", {com::Variant(0), com::Variant(0), T("202")}, -1, 1},
      {"LogOutWG", {T("3000"), com::Variant(0)}, -1, static_cast<int32_t>(E_FAIL)},
      {"WorkgroupNum", {}, 0, 0},
      {"LogOutAllWG", {com::Variant(0)}, -1, static_cast<int32_t>(E_FAIL)},
      {"GetWorkgroupNumber", {com::Variant(0)}, -2, -2},
      {"SetAgentState", {T("3000"), com::Variant(0)}, 0, -1},
      {"Dial", {T("1")}, 0, 0},
      {"SimOnHook", {}, 0, 0},
  };
  // Destroying the window takes the dialog away, so pass 0 shows each member's answer with no
  // dialog to act on.
  Create();
  Ctrl().DestroyControlWindow();
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // Pass 1 swaps in a new control with a window but no session, so the same members now meet a
      // dialog that is logged off.
      box_->Release(ctl_.Get());
      ctl_.Reset();
      Create(true);
    }
    for (const Row& r : rows) {
      const com::Variant v = Invoke(r.name, r.args);
      // The expected value is chosen by pass. SaveVMAs, for example, expects -1 (true) with no
      // dialog and 1 as a long when logged off. A -2 means an empty text result is required,
      // whatever the pass.
      const int32_t want = pass == 0 ? r.noDialog : r.loggedOff;
      if (want == -2) {
        EXPECT_EQ(v.Get().vt, VT_BSTR) << r.name;
        EXPECT_EQ(SysStringLen(v.Get().bstrVal), 0u) << r.name;
      } else if (v.Get().vt == VT_BOOL) {
        EXPECT_EQ(v.Get().boolVal, want) << r.name << " pass " << pass;
      } else {
        EXPECT_EQ(v.Get().lVal, want) << r.name << " pass " << pass;
      }
    }
  }
  // Logoff with a dialog and no session still fires OnLogoff.
  EXPECT_EQ(box_->EventsNamed("OnLogoff").size(), 1u);
  // No member in either pass asked for an access object, so nothing reaches the SDK without a
  // logon.
  EXPECT_TRUE(sdk_.Calls("CreateAccess").empty());
}

// The container's default ambient colour is white, and the control replaces it with
// kWhiteReplacement. Any other ambient colour set before Create is used unchanged.
TEST_F(Toolbar, AmbientWhiteBecomesTheToolbarColour) {
  Create();
  EXPECT_EQ(Ctrl().BackColourValue(), kWhiteReplacement);
  box_->Release(ctl_.Get());
  ctl_.Reset();
  // The ambient is changed before the second Create so that the new control reads 0x123456 when it
  // is made.
  box_->SetAmbient(DISPID_AMBIENT_BACKCOLOR, com::Variant(static_cast<int32_t>(0x123456)));
  Create();
  EXPECT_EQ(Ctrl().BackColourValue(), 0x123456u);
  com::Variant v;
  ASSERT_EQ(box_->Put(ctl_.Get(), "Transparent", com::Variant::Bool(true)), S_OK);
  ASSERT_EQ(box_->Get(ctl_.Get(), "Transparent", &v), S_OK);
  EXPECT_EQ(v.Get().boolVal, VARIANT_TRUE);
}

TEST_F(Toolbar, PhoneBookColumnsFollowTheWidthRule) {
  Create();
  // One column has width 100 and one has width 0, and the true book ends with no widths at all.
  // The column added with the number flag becomes numberColumn 1.
  Invoke("AddTelebookColumn", {com::Variant::Bool(true), T("名字"), com::Variant::Bool(false), com::Variant(100)});
  Invoke("AddTelebookColumn", {com::Variant::Bool(true), T("号码"), com::Variant::Bool(true), com::Variant(0)});
  EXPECT_EQ(Dlg().Book(true).titles.size(), 2u);
  EXPECT_TRUE(Dlg().Book(true).widths.empty());
  EXPECT_EQ(Dlg().Book(true).numberColumn, 1);
  // Three nonzero widths in the false book are all kept, in order.
  for (int w : {100, 120, 80})
    Invoke("AddTelebookColumn", {com::Variant::Bool(false), T("c"), com::Variant::Bool(false), com::Variant(w)});
  EXPECT_EQ(Dlg().Book(false).widths, (std::vector<int32_t>{100, 120, 80}));
  // The SQL clause is held per book; setting the false book leaves the true book's clause empty.
  Invoke("SetTelebookSQLClause", {com::Variant::Bool(false), T("select 1")});
  EXPECT_EQ(Dlg().Book(false).sql, "select 1");
  EXPECT_TRUE(Dlg().Book(true).sql.empty());
  // Clearing the true book empties its titles and resets numberColumn to 0. The false book keeps
  // its three columns.
  Invoke("ClearTelebookColumns", {com::Variant::Bool(true)});
  EXPECT_TRUE(Dlg().Book(true).titles.empty());
  EXPECT_EQ(Dlg().Book(true).numberColumn, 0);
  EXPECT_EQ(Dlg().Book(false).titles.size(), 3u);
}

TEST_F(Toolbar, TextResultsAreTrimmedAndIvrTagsMatchWholeNames) {
  struct Case {
    const char* data;
    const char* tag;
    const char* value;
  };
  // Tags match whole names and ignore case: "acct" finds "ACCT=77", but "ct" does not find "acct".
  // A name without "=" yields "". An empty tag returns the whole data, and an unknown tag returns
  // "". The \x05 bytes around a value are trimmed off.
  const Case cases[] = {
      {"ACCT=77&x=1", "acct", "77"},       {"name=acct&acct=5", "acct", "5"}, {"acct=1&ct=2", "ct", "2"},
      {"x=1&acct", "acct", ""},           {"a=1&b=2", "", "a=1&b=2"},        {"a=1", "zz", ""},
      {"a=\x05" "v\x05", "a", "v"},
  };
  Create();
  ASSERT_TRUE(Logon());
  // A call on pad 500, with its other party on 501, gives the control a current call once the tick
  // delivers it.
  FakeCallData c;
  c.pad = 500;
  c.otherPad = 501;
  sdk_.SetCall(c);
  sdk_.FireCall(100, 500, 15, 0);
  Tick();
  for (const Case& k : cases) {
    // The same padded user data comes back trimmed, as "user data", in the final check.
    sdk_.SetExtraData(k.data, "  user data \t");
    const com::Variant v = Invoke("GetIVRData", {T(k.tag)});
    EXPECT_EQ(com::BstrToUtf8(v.Get().bstrVal), k.value) << k.data << " / " << k.tag;
  }
  EXPECT_EQ(com::BstrToUtf8(Invoke("GetUserData").Get().bstrVal), "user data");
  EXPECT_EQ(sdk_.Calls("GetExtraCallInfo").front(), "GetExtraCallInfo(501)");
}

// ---- session ------------------------------------------------------------------------------------

TEST_F(Toolbar, LogonOpensTheSessionClearsDndAndFiresOnLogonExt) {
  // DND is preset on so the test can show that logon switches it off through SetExtCfgObj.
  sdk_.SetDnd(true);
  sdk_.SetLineState(0);
  Create();
  ASSERT_TRUE(Logon());
  // Pins the exact event filter the session registers, and checks that one sink is advised.
  EXPECT_EQ(sdk_.Filter(), 0x14108018);
  EXPECT_EQ(sdk_.Sinks(), 1u);
  EXPECT_FALSE(sdk_.Dnd());
  EXPECT_EQ(sdk_.Calls("SetExtCfgObj"), (std::vector<std::string>{"SetExtCfgObj(7,DND=0)"}));
  EXPECT_EQ(box_->EventsNamed("OnLogonExt").size(), 1u);
  EXPECT_EQ(sync_->servers, (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(Caption(ctl::kLogon), "注销");
  EXPECT_EQ(Caption(ctl::kLineState), "空闲");
  // The log must contain the Initialize trace but never the password passed to LogonExt.
  const std::string log = Log();
  EXPECT_NE(log.find("Initialize() E1"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);

  // Logging off: each workgroup out with reason 8, then the sink, then the link.
  ASSERT_TRUE(Call("LogonWgps", {T("3000"), T("")}));
  sdk_.ClearCalls();
  EXPECT_TRUE(Call("Logoff"));
  EXPECT_EQ(sdk_.Calls(), (std::vector<std::string>{"LogoutWG(3000,8)", "Degrade(0,3000)", "Disconnect()"}));
  // After logoff the sink has been unadvised, OnLogoff has fired once and both captions are back
  // to their logged-off text.
  EXPECT_EQ(sdk_.Sinks(), 0u);
  EXPECT_EQ(box_->EventsNamed("OnLogoff").size(), 1u);
  EXPECT_EQ(Caption(ctl::kLogon), "登录");
  EXPECT_EQ(Caption(ctl::kLineState), "未登录");
}

TEST_F(Toolbar, ExtensionTypeOneIsTheOnlyIpExtension) {
  Create();
  const std::pair<int32_t, const char*> cases[] = {{1, "Logon(201,3)"}, {2, "Logon(201,0)"}, {0, "Logon(201,0)"}};
  for (const auto& [type, call] : cases) {
    sdk_.ClearCalls();
    ASSERT_TRUE(Logon(type));
    EXPECT_EQ(sdk_.Calls("Logon"), (std::vector<std::string>{call})) << type;
  }
  // "01" read from the settings is not "1".
  Dlg().Settings().extType = "01";
  sdk_.ClearCalls();
  Dlg().Uninitialize(false);
  ASSERT_TRUE(Dlg().Initialize());
  EXPECT_EQ(sdk_.Calls("Logon"), (std::vector<std::string>{"Logon(201,0)"}));
}

// Each SDK step is made to fail in turn. Every case must show its own message under the
// application title, fire no OnLogonExt and leave the toolbar logged off.
TEST_F(Toolbar, EachFailedStepShowsItsMessageAndLeavesTheToolbarLoggedOff) {
  struct Case {
    const char* fail;
    const char* text;
  };
  const Case cases[] = {
      {"CreateAccess", failure::kAccess}, {"Connect", failure::kConnect},  {"Logon", failure::kLogon},
      {"GetServiceObj", failure::kCallControl}, {"MyLine", failure::kLine},   {"Advise", failure::kSinkAdvise},
  };
  Create();
  for (const Case& k : cases) {
    FakeSdk fresh;
    // A new FakeSdk per case keeps recorded calls and failures from mixing. The factory captures
    // it by reference, so it is reset after the loop, before the last fake dies.
    SetAccessFactory([&fresh](IAAccess** a) { return fresh.CreateAccess(a); });
    fresh.Fail(k.fail, E_FAIL);
    box_->host().Clear();
    box_->ClearEvents();
    EXPECT_FALSE(Logon()) << k.fail;
    const auto boxes = box_->host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u) << k.fail;
    EXPECT_EQ(boxes[0].text, k.text);
    EXPECT_EQ(boxes[0].caption, kAppTitle);
    EXPECT_TRUE(box_->EventsNamed("OnLogonExt").empty());
    EXPECT_EQ(Caption(ctl::kLogon), "登录");
    EXPECT_FALSE(Dlg().LoggedOn());
    // Even a failure at the final Advise step leaves no sink and no connection, so earlier steps
    // are undone.
    EXPECT_EQ(fresh.Sinks(), 0u) << k.fail;
    EXPECT_FALSE(fresh.Connected()) << k.fail;
  }
  SetAccessFactory(nullptr);
}

TEST_F(Toolbar, SettingsKeepPasswordsInMemoryAndCountOnlyWellTypedValues) {
  Create();
  // The key missing: defaults stay, two log lines.
  ToolbarSettings s;
  // With the settings key absent, the defaults stay: trunk prefix "9", time sync on, trunk
  // monitoring off. Only the bare "LoadSetting() S" line is logged.
  LoadSetting(s);
  EXPECT_EQ(s.trunkPrefix, "9");
  EXPECT_TRUE(s.syncTime);
  EXPECT_FALSE(s.monitorTrunk);
  EXPECT_NE(Log().find("LoadSetting() S\n"), std::string::npos);
  EXPECT_EQ(Log().find("LoadSetting() S1"), std::string::npos);

  s.server = "pbx";
  s.extPassword = "secret";
  s.wgPasswords = "boss";
  // The passwords are set in memory before saving, and the two checks below show neither was
  // written to the key.
  ASSERT_EQ(SaveSetting(s), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ | KEY_WRITE, &key), 0);
  DWORD type = 0, size = 0;
  EXPECT_NE(RegQueryValueExA(key, "ExtPswd", nullptr, &type, nullptr, &size), 0);
  EXPECT_NE(RegQueryValueExA(key, "WgpsPswd", nullptr, &type, nullptr, &size), 0);
  const DWORD two = 2;
  // Each value below is badly typed or sized. DWORD 2 leaves syncTime false. A text "1" for
  // MonitorTrunk is not taken. A TrunkNum without its NUL keeps "9". An 1100-character server
  // keeps "kept". A stored ExtPswd is not loaded.
  RegSetValueExA(key, "SynchronizeTime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), sizeof two);
  RegSetValueExA(key, "MonitorTrunk", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
  RegSetValueExA(key, "TrunkNum", 0, REG_SZ, reinterpret_cast<const BYTE*>("0"), 1);  // no NUL: ignored
  RegSetValueExA(key, "ExtPswd", 0, REG_SZ, reinterpret_cast<const BYTE*>("old"), 4);
  const std::string huge(1100, 'x');
  RegSetValueExA(key, "CTIServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(huge.c_str()),
                 static_cast<DWORD>(huge.size() + 1));
  RegCloseKey(key);
  ToolbarSettings t;
  t.server = "kept";
  t.monitorTrunk = false;
  LoadSetting(t);
  EXPECT_FALSE(t.syncTime);
  EXPECT_FALSE(t.monitorTrunk);
  EXPECT_EQ(t.trunkPrefix, "9");
  EXPECT_EQ(t.server, "kept");
  EXPECT_TRUE(t.extPassword.empty());
  // Saving again removes the clear-text ExtPswd left in the key.
  ASSERT_EQ(SaveSetting(t), 0);  // the old clear-text password goes
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key), 0);
  EXPECT_NE(RegQueryValueExA(key, "ExtPswd", nullptr, &type, nullptr, &size), 0);
  RegCloseKey(key);
}

TEST_F(Toolbar, LogPathIsBesideTheProgramOrInTheControlFolder) {
  // A host in an existing folder gets its log beside it. A bare name, or a folder that does not
  // exist, sends the log to the state folder, and a trailing slash there is not doubled.
  EXPECT_EQ(LogPathFor(dir_.string() + "/host", "/state"), dir_.string() + "/" + kLogFileName);
  EXPECT_EQ(LogPathFor("host", "/state"), std::string("/state/") + kLogFileName);
  EXPECT_EQ(LogPathFor("/proc/1/nowhere/host", "/state/"), std::string("/state/") + kLogFileName);
  // Each line has a 19-character prefix with '-' at offset 4, then three spaces, then the text and
  // a newline.
  WriteLogLine("one");
  const std::string log = Log();
  ASSERT_GE(log.size(), 23u);
  EXPECT_EQ(log.substr(4, 1), "-");
  EXPECT_EQ(log.substr(19, 3), "   ");
  EXPECT_EQ(log.substr(22), "one\n");
}

TEST_F(Toolbar, WorkgroupListsSplitOnBlanksAndCommas) {
  struct Case {
    const char* groups;
    const char* passwords;
    std::vector<std::string> upgrades;
    std::vector<std::string> managed;
  };
  // Groups split on blanks and commas, with empty pieces dropped. Passwords keep an empty field
  // between separators, so "a ,b" pairs 3000 with "a" and 3001 with "". A non-empty password gives
  // Upgrade(2,…) and marks the group managed, while an empty one gives Upgrade(1,…,(null)). Extra
  // passwords are ignored.
  const std::vector<Case> cases = {
      {"3000,3001", ",boss", {"Upgrade(1,3000,(null))", "Upgrade(2,3001,boss)"}, {"3001"}},
      {"3000 ,3001", "a ,b", {"Upgrade(2,3000,a)", "Upgrade(1,3001,(null))"}, {"3000"}},
      {"  3000  3001  ", "", {"Upgrade(1,3000,(null))", "Upgrade(1,3001,(null))"}, {}},
      {"3000", "p1,p2", {"Upgrade(2,3000,p1)"}, {"3000"}},
  };
  Create();
  for (const Case& k : cases) {
    ASSERT_TRUE(Logon());
    sdk_.ClearCalls();
    EXPECT_TRUE(Call("LogonWgps", {T(k.groups), T(k.passwords)}));
    EXPECT_EQ(sdk_.Calls("Upgrade"), k.upgrades) << k.groups << " / " << k.passwords;
    EXPECT_EQ(Dlg().ManagedWorkgroups(), k.managed) << k.groups;
  }
  // A refused upgrade leaves the workgroup out without a message.
  sdk_.Fail("Upgrade(3001", E_FAIL);
  EXPECT_TRUE(Call("LogonWgps", {T("3000 3001"), T("")}));
  EXPECT_EQ(Dlg().LoggedWorkgroups(), (std::vector<std::string>{"3000"}));
  EXPECT_TRUE(box_->host().MessageBoxes().empty());
}

TEST_F(Toolbar, WorkgroupLogoutAnswersFailureForUnknownAndEmpty) {
  Create();
  ASSERT_TRUE(Logon());
  ASSERT_TRUE(Call("LogonWgps", {T("3000,3001"), T("")}));
  // No password means the agent monitor. Each group is added, then there is one Subscribe.
  EXPECT_EQ(monitorLog_, (std::vector<std::string>{"agent", "Add 3000", "Add 3001", "Subscribe"}));
  EXPECT_EQ(Invoke("WorkgroupNum").Get().lVal, 2);
  EXPECT_EQ(com::BstrToUtf8(Invoke("GetWorkgroupNumber", {com::Variant(1)}).Get().bstrVal), "3001");
  // An unknown workgroup answers E_FAIL as a long. Once both groups are out, LogOutAllWG has
  // nothing left and answers E_FAIL as well.
  EXPECT_EQ(Invoke("LogOutWG", {T("3999"), com::Variant(0)}).Get().lVal, static_cast<int32_t>(E_FAIL));
  EXPECT_EQ(Invoke("LogOutWG", {T("3000"), com::Variant(5)}).Get().lVal, S_OK);
  EXPECT_EQ(Invoke("LogOutAllWG", {com::Variant(6)}).Get().lVal, S_OK);
  EXPECT_EQ(sdk_.Calls("LogoutWG"), (std::vector<std::string>{"LogoutWG(3000,5)", "LogoutWG(3001,6)"}));
  EXPECT_EQ(Invoke("LogOutAllWG", {com::Variant(6)}).Get().lVal, static_cast<int32_t>(E_FAIL));
  // With no workgroup left, ready is disabled and its caption has changed from the one shown
  // before any workgroup.
  EXPECT_FALSE(Enabled(ctl::kReady));
  EXPECT_EQ(Caption(ctl::kReady), "就绪");
}

// ---- events ---------------------------------------------------------------------------------------

TEST_F(Toolbar, RingAnswerHangUpFireThreeCallEventsWithOneNumber) {
  Create();
  ASSERT_TRUE(Logon());
  box_->ClearEvents();
  // The ring is delivered at the next tick. Answer and hang-up then stay queued until the second
  // tick.
  Ring(500, "8001");
  Line(15);
  Tick();
  EXPECT_TRUE(Enabled(ctl::kAnswer));
  EXPECT_EQ(Caption(ctl::kOtherParty), "8001");
  EXPECT_TRUE(Call("Answer"));
  sdk_.SetCallState(500, 2);
  sdk_.FireCall(100, 500, 2, 15);
  Line(2, 15);
  sdk_.SetCallState(500, 13);
  sdk_.FireCall(100, 500, 13, 2);
  sdk_.SetActive(0);
  Line(0, 2);
  // Another line's events are dropped; nothing reaches the container before the tick.
  sdk_.FireLine(300, 2, 0);
  sdk_.FireCall(300, 900, 15, 0);
  // The single CallEvent is the ringing one delivered by the first tick. Answer, hang-up and both
  // line-300 events are not there.
  EXPECT_EQ(box_->EventsNamed("CallEvent").size(), 1u);
  Tick();
  const auto calls = box_->EventsNamed("CallEvent");
  ASSERT_EQ(calls.size(), 3u);
  // The session id shows only for the connected event. Ringing and hang-up report 0, and every
  // event carries the number 8001.
  const int32_t want[3][3] = {{0, 15, 0}, {77, 2, 15}, {0, 13, 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].args[0].Get().lVal, want[i][0]) << i;
    EXPECT_EQ(calls[i].args[1].Get().lVal, want[i][1]) << i;
    EXPECT_EQ(calls[i].args[2].Get().lVal, want[i][2]) << i;
    EXPECT_EQ(com::BstrToUtf8(calls[i].args[3].Get().bstrVal), "8001");
    EXPECT_EQ(calls[i].args[5].Get().boolVal, VARIANT_TRUE);
    EXPECT_TRUE(calls[i].onUiThread);
  }
  EXPECT_EQ(box_->EventsNamed("LineEvent").size(), 3u);
  // After the hang-up the call table is empty and the other-party caption is cleared.
  EXPECT_EQ(Dlg().CallCount(), 0u);
  EXPECT_EQ(Caption(ctl::kOtherParty), "");
}

TEST_F(Toolbar, CallFirstSeenConnectedNeverFires) {
  Create();
  ASSERT_TRUE(Logon());
  FakeCallData c;
  c.pad = 600;
  c.otherNum = "9";
  sdk_.SetCall(c);
  // The call's first event is state 2, not ringing, so neither it nor the later state 13 fires a
  // CallEvent. The dialog still tracks the state.
  sdk_.FireCall(100, 600, 2, 0);
  sdk_.FireCall(100, 600, 13, 2);
  Tick();
  EXPECT_TRUE(box_->EventsNamed("CallEvent").empty());
  EXPECT_EQ(Dlg().CallState(), 13);
}

TEST_F(Toolbar, NetworkBrokenComesAheadOfQueuedEventsAndLogoffDropsTheQueue) {
  Create();
  ASSERT_TRUE(Logon());
  box_->ClearEvents();
  Line(15);
  // This fired type is handed over at once on Pump as NetworkBroken, ahead of the LineEvent that
  // waits for the tick.
  sdk_.FireType(0x8000);
  box_->Pump();
  EXPECT_EQ(Names(), (std::vector<std::string>{"NetworkBroken"}));
  Tick();
  EXPECT_EQ(Names(), (std::vector<std::string>{"NetworkBroken", "LineEvent"}));
  Line(0, 15);
  // A LineEvent is still queued when Logoff runs. Logoff drops it, so three more ticks deliver
  // nothing.
  EXPECT_EQ(Dlg().QueuedEvents(), 1u);
  EXPECT_TRUE(Call("Logoff"));
  Tick(3);
  EXPECT_EQ(box_->EventsNamed("LineEvent").size(), 1u);
}

TEST_F(Toolbar, PendingConferenceDialsJoinBeforeTheLineEvent) {
  Create();
  ASSERT_TRUE(Logon());
  Line(2);
  Tick();
  ASSERT_TRUE(Call("Conference", {T("8002")}));
  // The conference dials "F", then the trunk prefix plus the number, and stays pending until the
  // line changes.
  EXPECT_EQ(sdk_.Calls("Dial"), (std::vector<std::string>{"Dial(F)", "Dial(98002)"}));
  EXPECT_TRUE(Dlg().ConferencePending());
  sdk_.ClearCalls();
  bool joinedFirst = false;
  // The handler runs while LineEvent fires. Seeing "#" already dialled proves the join comes
  // before the event reaches the container.
  box_->OnEvent("LineEvent", [&](const ui::FiredEvent&, DISPPARAMS&) {
    joinedFirst = sdk_.Calls("Dial") == std::vector<std::string>{"Dial(#)"};
  });
  Line(19, 2);
  Tick();
  EXPECT_TRUE(joinedFirst);
  EXPECT_FALSE(Dlg().ConferencePending());
}

TEST_F(Toolbar, WorkgroupStatusRotatesEveryTwoSecondsAndWraps) {
  Create();
  ASSERT_TRUE(Logon());
  ASSERT_TRUE(Call("LogonWgps", {T("3000 3001 3002"), T("")}));
  std::vector<std::string> shown;
  for (int i = 0; i < 3; ++i) {
    // After 19 ticks, 1.9 s, nothing new is shown; the 20th tick moves the caption to the next
    // group.
    Tick(19);
    EXPECT_EQ(shown.size(), static_cast<size_t>(i));
    Tick();
    shown.push_back(Caption(ctl::kWorkgroupLine));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"WG 3000", "WG 3001", "WG 3002"}));
  // 3001 is next; logging out the last one shown keeps the rotation inside the list.
  Invoke("LogOutWG", {T("3002"), com::Variant(0)});
  Invoke("LogOutWG", {T("3001"), com::Variant(0)});
  Tick(20);
  EXPECT_EQ(Caption(ctl::kWorkgroupLine), "WG 3000");
}

TEST_F(Toolbar, RealTimeEventsAreHandedOverOwnedByTheMessage) {
  Create();
  ASSERT_TRUE(Logon());
  ASSERT_TRUE(Call("LogonWgps", {T("3000"), T("")}));
  com::ComPtr<com::ComObject<agenttest::FakeCall>> object;
  ASSERT_EQ(com::CreateObject(&object), S_OK);
  // The fired object is posted to the UI thread holding a reference, and the monitor receives it
  // only on Pump.
  sdk_.FireType(0x4000000, object.Get());
  EXPECT_EQ(Dlg().PostedObjectCount(), 1u);
  box_->Pump();
  EXPECT_EQ(monitorLog_.back(), "RTM 67108864");
  EXPECT_EQ(Dlg().PostedObjectCount(), 0u);
  // Still posted when the session ends: the reference goes with the logoff.
  sdk_.FireType(0x10000000, object.Get());
  // Logoff releases the reference held by the still-posted message, so a later Pump delivers
  // nothing holding the object.
  EXPECT_TRUE(Call("Logoff"));
  EXPECT_EQ(Dlg().PostedObjectCount(), 0u);
  box_->Pump();
  // AddRef returning 2 means only the test's own pointer remained, so no reference was left
  // behind.
  EXPECT_EQ(object->AddRef(), 2u);
  object->Release();
}

// ---- calls ----------------------------------------------------------------------------------------

TEST_F(Toolbar, DialNumbersGetThePrefixUnlessTheyAreExtensions) {
  sdk_.AddKnownLine("202");
  Create();
  ASSERT_TRUE(Logon());
  const std::pair<const char*, const char*> cases[] = {
      {"202", "202"}, {"2020", "92020"}, {"555", "9555"}, {"12-34", "91234"}};
  for (const auto& [number, dialled] : cases) {
    sdk_.ClearCalls();
    EXPECT_TRUE(Call("MakeCall", {T(number)}));
    EXPECT_EQ(sdk_.Calls("MakeCallEx"), (std::vector<std::string>{std::string("MakeCallEx(") + dialled + ",1,,,19780,)"}));
    EXPECT_EQ(Dlg().Item(ctl::kNumber)->Text(), dialled);
  }
  Line(15);
  Tick();
  sdk_.ClearCalls();
  // While ringing, MakeCall answers false without reaching the SDK. TransferCall keeps the "-", so
  // "8-1" is sent as "98-1".
  EXPECT_FALSE(Call("MakeCall", {T("555")}));
  EXPECT_TRUE(sdk_.Calls("MakeCallEx").empty());
  EXPECT_TRUE(Call("TransferCall", {T("8-1")}));
  EXPECT_EQ(sdk_.Calls("RedirectEx"), (std::vector<std::string>{"RedirectEx(98-1,1,)"}));
}

TEST_F(Toolbar, DropPicksDropOrOnHookByLineState) {
  struct Case {
    int32_t line;
    int32_t callState;  // -1: the call has gone
    bool active;
    const char* expected;
  };
  // A callState of -1 means the call has gone. Drop(77) is used only when the call is still in the
  // table, active and connected in line states 2, 3, 10 or -1. Line states 6 and 7, a gone call or
  // no active call fall back to SimOnHook.
  const Case cases[] = {
      {2, 2, true, "Drop(77)"},       {3, 2, true, "Drop(77)"},       {10, 10, true, "Drop(77)"},
      {6, 6, true, "SimOnHook()"},    {7, 7, true, "SimOnHook()"},    {2, -1, true, "SimOnHook()"},
      {2, 2, false, "SimOnHook()"},   {0, 0, false, "SimOnHook()"},   {-1, 2, true, "Drop(77)"},
  };
  Create();
  ASSERT_TRUE(Logon());
  for (const Case& k : cases) {
    // Each case starts from a new session, with the active call cleared, so no earlier case's call
    // remains.
    Call("Logoff");
    sdk_.SetActive(0);
    ASSERT_TRUE(Logon());
    if (k.active) Ring(500, "8001");
    sdk_.SetCallState(500, k.callState);
    Line(k.line);
    Tick();
    sdk_.ClearCalls();
    EXPECT_TRUE(Call("Drop"));
    const auto calls = sdk_.Calls();
    ASSERT_EQ(calls.size(), 1u) << k.line;
    EXPECT_EQ(calls[0], k.expected) << "line " << k.line << " call " << k.callState;
  }
}

TEST_F(Toolbar, HoldAndUnHoldSwapCallsAndFireHoldEvents) {
  Create();
  ASSERT_TRUE(Logon());
  Ring(500, "8001");
  sdk_.SetCallState(500, 2);
  sdk_.FireCall(100, 500, 2, 15);
  Line(2);
  Tick();
  // The first Hold fires OnHoldEvent(1). A second Hold is refused because only one call may be
  // held.
  ASSERT_TRUE(Call("Hold"));
  EXPECT_FALSE(Call("Hold"));  // one held call at a time
  EXPECT_EQ(Caption(ctl::kHold), "重新接听");
  // A second call connected: retrieving swaps the two.
  Ring(510, "8002", 2, 88);
  sdk_.SetCallState(510, 2);
  sdk_.FireCall(100, 510, 2, 6);
  Tick();
  sdk_.ClearCalls();
  // With 77 held and 88 connected, UnHold holds the active call, then retrieves 77. Afterwards 88
  // is the held call and the events read 1 then 0.
  ASSERT_TRUE(Call("UnHold"));
  EXPECT_EQ(sdk_.Calls(), (std::vector<std::string>{"Hold()", "UnHold(77)"}));
  LONG held = 0;
  Dlg().HeldCall()->get_SessionID(&held);
  EXPECT_EQ(held, 88);
  const auto holds = box_->EventsNamed("OnHoldEvent");
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds[0].args[0].Get().lVal, 1);
  EXPECT_EQ(holds[1].args[0].Get().lVal, 0);
  // The held party went: a message, and success.
  sdk_.SetCallState(510, -1);
  EXPECT_TRUE(Call("UnHold"));
  ASSERT_EQ(box_->host().MessageBoxes().size(), 1u);
  EXPECT_EQ(box_->host().MessageBoxes()[0].text, kPartyGone);
  EXPECT_EQ(Dlg().HeldCall(), nullptr);
}

TEST_F(Toolbar, FailedSdkCallsLeaveTheFlagsAlone) {
  Create();
  ASSERT_TRUE(Logon());
  Line(2);
  Tick();
  sdk_.Fail("Dial", E_FAIL);
  // A failed Dial leaves no conference pending, and a consult whose Dial fails stays not pending.
  EXPECT_FALSE(Call("Conference", {T("8002")}));
  EXPECT_FALSE(Dlg().ConferencePending());
  Dlg().Item(ctl::kNumber)->SetText("8002");
  Dlg().Item(ctl::kConsult)->Click();
  EXPECT_FALSE(Dlg().ConsultPending());
  // Passing S_OK clears the injected failure, so the next consult succeeds and its button caption
  // changes.
  sdk_.Fail("Dial", S_OK);
  Dlg().Item(ctl::kConsult)->Click();
  EXPECT_TRUE(Dlg().ConsultPending());
  EXPECT_EQ(Caption(ctl::kConsult), "取消");
  // A failed SimOnHook during transfer keeps the consult pending. Only a successful one ends it.
  sdk_.Fail("SimOnHook", E_FAIL);
  Dlg().Item(ctl::kTransfer)->Click();
  EXPECT_TRUE(Dlg().ConsultPending());
  sdk_.Fail("SimOnHook", S_OK);
  Dlg().Item(ctl::kTransfer)->Click();
  EXPECT_FALSE(Dlg().ConsultPending());
}

TEST_F(Toolbar, AgentStateRecordAndDigits) {
  Create();
  // With no session the call does nothing and still answers true.
  EXPECT_TRUE(Call("SetAgentState", {T("3000"), com::Variant(1)}));  // no session: nothing, true
  ASSERT_TRUE(Logon());
  sdk_.ClearCalls();
  // State 2 reaches no SDK call. States 1 and 0 are sent as 0 and -1, and the dispatch calls fire
  // no OnAgentStateChange.
  EXPECT_TRUE(Call("SetAgentState", {T("3000"), com::Variant(2)}));
  EXPECT_TRUE(sdk_.Calls().empty());
  EXPECT_TRUE(Call("SetAgentState", {T("3000"), com::Variant(1)}));
  EXPECT_FALSE(Dlg().Ready());
  EXPECT_TRUE(Call("SetAgentState", {T("3000"), com::Variant(0)}));
  EXPECT_EQ(sdk_.Calls("SetAgentState"), (std::vector<std::string>{"SetAgentState(3000,0)", "SetAgentState(3000,-1)"}));
  EXPECT_TRUE(box_->EventsNamed("OnAgentStateChange").empty());
  // Record is refused with no call. Once a connected call on pad 1 is delivered, it passes the
  // path and extension to CallRecord.
  EXPECT_FALSE(Call("Record", {com::Variant::Bool(true), T("/r.wav")}));
  sdk_.FireCall(100, 1, 2, 0);
  Tick();
  EXPECT_TRUE(Call("Record", {com::Variant::Bool(true), T("/r.wav")}));
  EXPECT_EQ(sdk_.Calls("CallRecord"), (std::vector<std::string>{"CallRecord(0,1,64,/r.wav,201,0)"}));
  EXPECT_FALSE(Call("Dial", {T("")}));
  EXPECT_TRUE(Call("Dial", {T("12#")}));
  // Clicking ready turns DND on and fires OnAgentStateChange with 0, unlike the dispatch calls
  // above.
  Dlg().Item(ctl::kReady)->Enable(true);
  Dlg().Item(ctl::kReady)->Click();
  EXPECT_EQ(sdk_.Calls("SetExtCfgObj").back(), "SetExtCfgObj(7,DND=1)");
  ASSERT_EQ(box_->EventsNamed("OnAgentStateChange").size(), 1u);
  EXPECT_EQ(box_->EventsNamed("OnAgentStateChange")[0].args[0].Get().lVal, 0);
}

TEST_F(Toolbar, KeysOfEachToolbarGoToItsOwnDialog) {
  Create();
  ASSERT_TRUE(Logon());
  com::ComPtr<IDispatch> second;
  // A second control in the same container checks that keyboard navigation is kept per dialog.
  ASSERT_EQ(box_->Create(kControlProgId, &second, ui::Rect{0, 50, 906, 98}), S_OK);
  CDlgMain& other = *static_cast<CVexaAgentCtrl*>(static_cast<_DVexaAgent*>(second.Get()))->Dialog();
  auto focused = [] { return ui::Window::FromHandle(ui::GetFocus()); };
  // Tab moves on to the clear button and Enter presses it; the edit never sees either key.
  int editKeys = 0;
  // The subclass counts key-downs that reach the edit itself. Zero shows the dialog took both Tab
  // and Enter before the edit saw them.
  Dlg().Item(ctl::kNumber)->Subclass([&](uint32_t m, ui::WPARAM, ui::LPARAM, ui::LRESULT&) {
    editKeys += m == ui::WM_KEYDOWN;
    return false;
  });
  Dlg().PrepareDialNumber("8001");
  Dlg().Item(ctl::kNumber)->SetFocus();
  Dlg().Item(ctl::kNumber)->Post(ui::WM_KEYDOWN, ui::VK_TAB);
  box_->Pump();
  EXPECT_EQ(focused(), Dlg().Item(ctl::kClear));
  focused()->Post(ui::WM_KEYDOWN, ui::VK_RETURN);
  box_->Pump();
  // Enter on the focused clear button empties the number that PrepareDialNumber put in.
  EXPECT_EQ(Caption(ctl::kNumber), "");
  EXPECT_EQ(editKeys, 0);
  // The first control going leaves the second one's navigation in place.
  box_->Release(ctl_.Get());
  ctl_.Reset();
  other.Item(ctl::kLogon)->SetFocus();
  other.Item(ctl::kLogon)->Post(ui::WM_KEYDOWN, ui::VK_TAB);
  box_->Pump();
  // Releasing the first control must not undo the second one's navigation. Its Tab still moves
  // from logon to settings.
  EXPECT_EQ(focused(), other.Item(ctl::kSettings));  // the only other enabled tab stop when logged off
  box_->Release(second.Get());
}

TEST_F(Toolbar, ButtonsFollowTheStateMatrix) {
  struct Row {
    int32_t line;
    int32_t callState;
    bool workgroup;
    // enabled: ready, dial, answer, drop, hold, transfer, conference
    bool ready, dial, answer, drop, hold, transfer, conference;
    const char* state;
  };
  // Columns give line state, call state and whether a workgroup is logged in, then the expected
  // enablement and line-state caption. Ready is enabled only in rows 0 and 32, which have a
  // workgroup. Line state 4 has no workgroup, and ready stays disabled.
  const Row rows[] = {
      {0, 0, true, true, true, false, false, false, false, false, "空闲"},
      {4, 0, false, false, true, false, false, false, false, false, "摘机"},
      {15, 0, true, false, false, true, false, false, false, false, "振铃..."},
      {38, 0, true, false, false, true, false, false, false, false, "振铃..."},
      {2, 2, true, false, false, false, true, true, false, false, "连接"},
      {6, 6, true, false, false, false, true, false, false, false, "回铃..."},
      {13, 13, true, false, false, false, false, false, false, false, "挂断"},
      {29, 0, true, false, false, false, false, false, false, false, "未知"},
      {32, 0, true, true, true, false, false, false, false, false, "免提空闲"},
  };
  Create();
  // Before any logon every action button is disabled, settings is enabled and the caption reads
  // the logged-off text.
  EXPECT_EQ(Caption(ctl::kReady), "等待");
  for (int32_t id : {ctl::kReady, ctl::kDial, ctl::kConsult, ctl::kAnswer, ctl::kDrop, ctl::kHold, ctl::kMonitor}) {
    EXPECT_FALSE(Enabled(id)) << id;
  }
  EXPECT_TRUE(Enabled(ctl::kSettings));
  EXPECT_EQ(Caption(ctl::kLineState), "未登录");
  for (const Row& r : rows) {
    Call("Logoff");
    ASSERT_TRUE(Logon());
    if (r.workgroup) {
      ASSERT_TRUE(Call("LogonWgps", {T("3000"), T("")}));
    }
    // A call on pad 1 in the row's state is delivered with the line event, so drop and hold see
    // it.
    sdk_.FireCall(100, 1, r.callState, 0);
    Line(r.line);
    Tick();
    EXPECT_EQ(Enabled(ctl::kReady), r.ready) << r.line;
    EXPECT_EQ(Enabled(ctl::kDial), r.dial) << r.line;
    EXPECT_EQ(Enabled(ctl::kAnswer), r.answer) << r.line;
    EXPECT_EQ(Enabled(ctl::kDrop), r.drop) << r.line;
    EXPECT_EQ(Enabled(ctl::kHold), r.hold) << r.line;
    EXPECT_EQ(Enabled(ctl::kTransfer), r.transfer) << r.line;
    EXPECT_EQ(Enabled(ctl::kConference), r.conference) << r.line;
    EXPECT_EQ(Caption(ctl::kLineState), r.state) << r.line;
    // Consult stays enabled in every logged-on row, while monitor stays off without a supervisor
    // workgroup.
    EXPECT_TRUE(Enabled(ctl::kConsult));
    EXPECT_FALSE(Enabled(ctl::kMonitor));
  }
  // A supervisor's workgroup enables the monitor button; a call still in the table enables drop.
  Call("Logoff");
  ASSERT_TRUE(Logon());
  // The password "boss" makes 3000 a managed group, which makes the monitor supervisor-kind and
  // enables the monitor button.
  ASSERT_TRUE(Call("LogonWgps", {T("3000"), T("boss")}));
  Ring(500, "8001");
  Line(13);
  Tick();
  EXPECT_TRUE(Enabled(ctl::kMonitor));
  // The line shows state 13, but the ringing call is still in the table, so drop stays enabled.
  EXPECT_TRUE(Enabled(ctl::kDrop));
  EXPECT_EQ(Caption(ctl::kReady), "就绪");
}

TEST_F(Toolbar, SnapshotsOfTheMainStates) {
  Create();
  // One snapshot per main state is written as an artefact. The loop below checks that each file
  // exists under its name with ".png".
  ASSERT_TRUE(test::WriteArtefact(box_->Snapshot(ctl_.Get()), "toolbar_logged_off"));
  ASSERT_TRUE(Logon());
  ASSERT_TRUE(Call("LogonWgps", {T("3000"), T("boss")}));
  Ring(500, "8001");
  Line(15);
  Tick();
  ASSERT_TRUE(test::WriteArtefact(box_->Snapshot(ctl_.Get()), "toolbar_ringing"));
  sdk_.SetCallState(500, 2);
  sdk_.FireCall(100, 500, 2, 15);
  Line(2, 15);
  Tick();
  ASSERT_TRUE(test::WriteArtefact(box_->Snapshot(ctl_.Get()), "toolbar_talking"));
  ASSERT_TRUE(Call("Hold"));
  ASSERT_TRUE(test::WriteArtefact(box_->Snapshot(ctl_.Get()), "toolbar_held"));
  for (const char* name : {"toolbar_logged_off", "toolbar_ringing", "toolbar_talking", "toolbar_held"}) {
    const std::filesystem::path file = test::ArtefactPath(name);
    EXPECT_EQ(file.filename().string(), std::string(name) + ".png");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
}

}  // namespace
}  // namespace agentcontrol
