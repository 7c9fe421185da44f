// The toolbar's modal dialogs driven as a person would: logging on, the settings, and the dial
// dialog with the extension list and the phone books (SQLite books written in the test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AdoDatabase.h"
#include "AgentCtrl.h"
#include "AgentLog.h"
#include "AppMessage.h"
#include "DlgLogon.h"
#include "DlgOutgoing.h"
#include "DlgSetting.h"
#include "db_fixture.h"
#include "fake_sdk.h"
#include "pg_cluster.h"
#include "platform/com/server.h"
#include "platform/ui/compose.h"
#include "platform/ui/metrics.h"
#include "platform/ui/test_container.h"
#include "skin_testlib.h"
#include "temp_registry.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;
using agenttest::FakeLineData;
using agenttest::FakeSdk;
using Driver = std::function<void(ui::Dialog&)>;

// Gives the control a workgroup monitor that accepts every call and does nothing, so that logging
// on needs no real-time monitoring.
class QuietMonitor : public WorkgroupMonitor {
 public:
  void AddWorkgroup(const std::string&) override {}
  void Subscribe() override {}
  std::string GetWorkgroupText(const std::string&) override { return {}; }
  void OnRTMEvent(int32_t, IDispatch*) override {}
};

// Each test gets a fresh control inside a TestContainer. Its log, phone book folder and SDK access
// point into this fixture's temporary folder and fake SDK, and TearDown undoes all of it.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global hooks are set before the control is created, so the control sees the test log,
    // the fake SDK and the temporary book folder from its first call.
    SetLogPath(books_.Path(kLogFileName));
    SetAccessFactory([this](IAAccess** a) { return sdk_.CreateAccess(a); });
    SetMonitorFactory([](IASession*, bool) { return std::make_unique<QuietMonitor>(); });
    SetPhoneBookFolder(books_.dir());
    ui::TestContainer::Options options;
    // autoAdvance lets the container run its queued work on its own. Tests still call Advance
    // explicitly when they fire line events.
    options.autoAdvance = true;
    box_ = std::make_unique<ui::TestContainer>(options);
    ASSERT_EQ(box_->RegisterClass(kControlProgId, CLSID_VexaAgent,
                                  [](REFIID iid, void** out) { return com::Creator<CVexaAgentCtrl>(iid, out); }),
              S_OK);
    ASSERT_EQ(box_->Create(kControlProgId, &ctl_, ui::Rect{0, 0, 906, 48}), S_OK);
    // With an empty trunk prefix, numbers reach the SDK as typed, such as MakeCallEx(55501,...).
    // Settings tests that want a prefix save their own.
    Dlg().Settings().trunkPrefix = "";
  }
  // The control is released while the container still exists, and only then is the container
  // destroyed. The global hooks are reset last so that no later test inherits this fixture's SDK,
  // folder or log.
  void TearDown() override {
    box_->Release(ctl_.Get());
    ctl_.Reset();
    box_.reset();
    SetAccessFactory(nullptr);
    SetMonitorFactory(nullptr);
    SetPhoneBookFolder("");
    SetLogPath("");
  }

  // ctl_ holds the control's IDispatch. It is cast through _DVexaAgent to the implementing
  // CVexaAgentCtrl to reach its main dialog.
  CDlgMain& Dlg() { return *static_cast<CVexaAgentCtrl*>(static_cast<_DVexaAgent*>(ctl_.Get()))->Dialog(); }
  ui::RecordingHost& Host() { return box_->host(); }
  void Drive(const char* dialogClass, Driver driver) { Host().SetModalDriver(dialogClass, std::move(driver)); }
  // The toolbar keeps its texts in the ANSI code page.
  static std::string Ansi(const char* utf8) { return platform::win::Utf8ToAnsi(utf8); }
  // Dispatch string arguments are UTF-16, so test text in UTF-8 is converted before it is wrapped.
  static com::Variant T(const char* utf8) { return com::Variant(platform::win::Utf8ToUtf16(utf8)); }
  // The invoke itself must succeed. The result counts as true only when it is a VT_BOOL holding
  // VARIANT_TRUE, so any other type counts as false.
  bool Call(const char* name, std::vector<com::Variant> args = {}) {
    com::Variant r;
    EXPECT_EQ(box_->Invoke(ctl_.Get(), name, args, &r), S_OK) << name;
    return r.Get().vt == VT_BOOL && r.Get().boolVal == VARIANT_TRUE;
  }
  bool Logon() { return Call("LogonExt", {T("10.0.0.5"), T("201"), T("secret"), com::Variant(0)}); }
  void Line(int32_t state) {
    sdk_.SetLineState(state);
    sdk_.FireLine(100, state, 0);
    box_->Advance(100);
  }
  std::vector<std::string> Boxes() const {
    std::vector<std::string> out;
    for (const auto& b : box_->host().MessageBoxes()) out.push_back(b.text);
    return out;
  }
  // Reads the whole log file again on each call. Tests search it for markers and for passwords
  // that must not appear.
  std::string Log() const {
    std::ifstream in(books_.Path(kLogFileName));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces an edit's text as typing over a selection does.
  static void Retype(ui::Dialog& d, int32_t id, const char* utf8) {
    auto* edit = d.ItemAs<ui::Edit>(id);
    edit->SetFocus();
    edit->SetSel(0, -1);
    // Typing an empty string sends no characters to replace the selection, so an empty value is
    // set directly.
    if (utf8[0] == '\0') {
      edit->SetText("");
    } else {
      edit->Type(utf8);
    }
  }
  static void Press(ui::Dialog& d, int32_t id) { d.Item(id)->Click(); }

  // Holds the log file, the phone book databases and the book folder the control reads.
  // "sqlite:book.db" names a file in this folder.
  vxtest::TempFolder books_;
  vxtest::TempRegistry registry_;
  FakeSdk sdk_;
  std::unique_ptr<ui::TestContainer> box_;
  com::ComPtr<IDispatch> ctl_;
};

// ---- logon dialog ---------------------------------------------------------------------------------

TEST_F(Dialogs, LogonChecksServerExtensionAndPasswordInOrder) {
  // Each case leaves exactly one field wrong and names the message and the focused field expected,
  // in the order the dialog checks them. A server of three blanks counts as empty.
  struct Case {
    const char* server;
    const char* extension;
    const char* password;
    const char* message;
    int32_t focus;
  };
  const Case cases[] = {
      {"   ", "201", "1", "请指定服务器！", CDlgLogon::kServer},
      {"srv", "", "1", "请指定分机号！", CDlgLogon::kExtension},
      {"srv", "201", "", "请指定分机密码！", CDlgLogon::kPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Host().Clear();
    Drive(CDlgLogon::kClass, [&](ui::Dialog& d) {
      Retype(d, CDlgLogon::kServer, c.server);
      Retype(d, CDlgLogon::kExtension, c.extension);
      Retype(d, CDlgLogon::kPassword, c.password);
      Press(d, ui::IDOK);
      // A field that fails the check keeps the dialog open and moves focus to that field. The
      // driver then cancels.
      EXPECT_FALSE(d.Ended());
      EXPECT_EQ(ui::Window::FromHandle(ui::GetFocus())->Id(), c.focus);
      Press(d, ui::IDCANCEL);
    });
    // Clicking the logon button opens the logon dialog, so the driver registered above runs inside
    // this call.
    Dlg().Item(ctl::kLogon)->Click();
    ASSERT_EQ(Host().MessageBoxes().size(), 1u);
    EXPECT_EQ(Host().MessageBoxes()[0].text, c.message);
    EXPECT_EQ(Host().MessageBoxes()[0].caption, kAppTitle);
    EXPECT_EQ(Host().MessageBoxes()[0].type, ui::MB_OK | ui::MB_ICONEXCLAMATION);
  }
  // Checking stops before the SDK is reached, so no access object is ever created. The S3 marker
  // in the log is never written either.
  EXPECT_TRUE(sdk_.Calls("CreateAccess").empty());
  EXPECT_EQ(Log().find("OnBnClickedButton1() S3"), std::string::npos);
  EXPECT_FALSE(Dlg().LoggedOn());
}

TEST_F(Dialogs, LogonPrefillsFromSettingsAndLogsOnWithWhatWasTyped) {
  ToolbarSettings stored;
  stored.server = "10.0.0.5";
  stored.extension = "201";
  stored.extType = "1";
  stored.workgroups = "3000";
  ASSERT_EQ(SaveSetting(stored), 0);
  // The password is set only on the live settings and not saved. The dialog still prefills it,
  // shown masked as four asterisks.
  Dlg().Settings().extPassword = "4321";
  Drive(CDlgLogon::kClass, [&](ui::Dialog& d) {
    EXPECT_EQ(d.Text(), "Norvane呼叫中心平台登录");
    EXPECT_EQ(d.Item(CDlgLogon::kServer)->Text(), "10.0.0.5");
    EXPECT_EQ(d.Item(CDlgLogon::kPassword)->Text(), "4321");
    EXPECT_EQ(d.ItemAs<ui::Edit>(CDlgLogon::kPassword)->DisplayText(), "****");
    EXPECT_EQ(d.Item(CDlgLogon::kWorkgroups)->Text(), "3000");
    auto* type = d.ItemAs<ui::ComboBox>(CDlgLogon::kExtType);
    ASSERT_EQ(type->GetCount(), 2);
    EXPECT_EQ(type->GetItemText(0), "物理分机");
    EXPECT_EQ(type->GetCurSel(), 1);
    Retype(d, CDlgLogon::kServer, " pbx.b ");  // upper case as typed, blanks trimmed on OK
    Retype(d, CDlgLogon::kExtension, "2a02");  // digits only
    Retype(d, CDlgLogon::kPassword, "9876");
    Retype(d, CDlgLogon::kWorkgroups, "");
    type->Pick(0);
    Press(d, ui::IDOK);
  });
  Dlg().Item(ctl::kLogon)->Click();
  EXPECT_TRUE(Host().MessageBoxes().empty());
  // The server typed as " pbx.b " reaches Connect trimmed and in upper case. The extension typed
  // as "2a02" keeps only its digits, 202, and the type picked as item 0 is sent as 0.
  EXPECT_EQ(sdk_.Calls("Connect"), std::vector<std::string>{"Connect(PBX.B)"});
  EXPECT_EQ(sdk_.Calls("Logon"), std::vector<std::string>{"Logon(202,0)"});
  EXPECT_TRUE(Dlg().LoggedOn());
  EXPECT_EQ(Dlg().Settings().extType, "0");
  // The workgroups field was cleared, so no LogonWG call is made, yet the logon still succeeds.
  EXPECT_TRUE(sdk_.Calls("LogonWG").empty());  // no workgroups: still logged on
  const std::string log = Log();
  EXPECT_NE(log.find("OnBnClickedButton1() S5"), std::string::npos);
  EXPECT_NE(log.find("OnBnClickedButton1() E"), std::string::npos);
  // Neither the typed password nor the prefilled one may appear in the log.
  EXPECT_EQ(log.find("9876"), std::string::npos);
  EXPECT_EQ(log.find("4321"), std::string::npos);
  // Logged on, the button logs off without a dialog.
  Host().Clear();
  Dlg().Item(ctl::kLogon)->Click();
  EXPECT_FALSE(Dlg().LoggedOn());
  EXPECT_TRUE(Host().Modals().empty());
}

TEST_F(Dialogs, LogonTypeFromTheStoredTypeAndNoPickGivesMinusOne) {
  struct Case {
    const char* stored;
    int32_t shown;
    std::string back;
  };
  // A stored type of "1" or "0" selects that item. "7" matches no item, so nothing is selected and
  // -1 is saved back. An empty stored type shows and saves item 0.
  const Case cases[] = {{"1", 1, "1"}, {"0", 0, "0"}, {"7", -1, "-1"}, {"", 0, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ToolbarSettings stored;
    stored.server = "srv";
    stored.extension = "201";
    stored.extType = c.stored;
    ASSERT_EQ(SaveSetting(stored), 0);
    Dlg().Settings().extPassword = "1";
    // -2 is a value no combo box returns. It tells apart a driver that never ran from the -1 of no
    // selection.
    int32_t shown = -2;
    Drive(CDlgLogon::kClass, [&](ui::Dialog& d) {
      shown = d.ItemAs<ui::ComboBox>(CDlgLogon::kExtType)->GetCurSel();
      Press(d, ui::IDOK);
    });
    Dlg().Item(ctl::kLogon)->Click();
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(Dlg().Settings().extType, c.back);
    // The logon left the control logged on. This click logs off, so the next case's click opens
    // the dialog again.
    Dlg().Item(ctl::kLogon)->Click();  // logs off
  }
}

TEST_F(Dialogs, LogonWithWorkgroupsAndCancelDoesNothing) {
  Drive(CDlgLogon::kClass, [&](ui::Dialog& d) {
    Retype(d, CDlgLogon::kServer, "srv");
    Retype(d, CDlgLogon::kExtension, "201");
    Retype(d, CDlgLogon::kPassword, "1");
    Retype(d, CDlgLogon::kWorkgroups, "3000, 3001");
    Press(d, ui::IDOK);
  });
  Dlg().Item(ctl::kLogon)->Click();
  // "3000, 3001" is split at the comma and the blank is dropped, giving one LogonWG call for each
  // group.
  EXPECT_EQ(sdk_.Calls("LogonWG"), (std::vector<std::string>{"LogonWG(3000)", "LogonWG(3001)"}));
  EXPECT_EQ(Dlg().LoggedWorkgroups().size(), 2u);
  Dlg().Item(ctl::kLogon)->Click();
  sdk_.ClearCalls();
  // Cancelling after editing the server must leave no SDK calls at all and stay logged off.
  Drive(CDlgLogon::kClass, [&](ui::Dialog& d) {
    Retype(d, CDlgLogon::kServer, "other");
    Press(d, ui::IDCANCEL);
  });
  Dlg().Item(ctl::kLogon)->Click();
  EXPECT_TRUE(sdk_.Calls().empty());
  EXPECT_FALSE(Dlg().LoggedOn());
}

// ---- settings dialog ------------------------------------------------------------------------------

TEST_F(Dialogs, SettingsPrefixChosenByBeginningAndKeptWhenNoneBegins) {
  struct Case {
    const char* stored;
    int32_t shown;
    int32_t pick;  // -1: leave it
    const char* saved;
  };
  // The prefix box always holds 11 items. A stored "9" selects item 1, "" item 0 and "0" item 10.
  // "98" matches no item, so nothing is selected, and OK saves "98" unchanged. Picking item 0
  // saves "", and picking item 2 over "x" saves "8".
  const Case cases[] = {{"9", 1, -1, "9"}, {"", 0, -1, ""}, {"0", 10, -1, "0"},
                        {"9", 1, 0, ""},   {"98", -1, -1, "98"}, {"x", -1, 2, "8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ToolbarSettings stored;
    stored.trunkPrefix = c.stored;
    ASSERT_EQ(SaveSetting(stored), 0);
    int32_t shown = -2;
    int32_t count = 0;
    Drive(CDlgSetting::kClass, [&](ui::Dialog& d) {
      auto* prefix = d.ItemAs<ui::ComboBox>(CDlgSetting::kPrefix);
      shown = prefix->GetCurSel();
      count = prefix->GetCount();
      if (c.pick >= 0) prefix->Pick(c.pick);
      Press(d, ui::IDOK);
    });
    Dlg().Item(ctl::kSettings)->Click();
    // Both the stored settings and the control's live settings must hold the saved prefix.
    EXPECT_EQ(count, 11);
    EXPECT_EQ(shown, c.shown);
    ToolbarSettings back;
    LoadSetting(back);
    EXPECT_EQ(back.trunkPrefix, c.saved);
    EXPECT_EQ(Dlg().Settings().trunkPrefix, c.saved);
  }
}

TEST_F(Dialogs, SettingsSwitchesWriteOnlyOnOkAndTrunkMonitoringFollowsAChange) {
  int resets = 0;
  // Counts each time the control sets up trunk monitoring again after the settings dialog.
  Dlg().SetTrunkMonitorReset([&] { ++resets; });
  ToolbarSettings stored;
  stored.syncTime = true;
  stored.monitorTrunk = false;
  ASSERT_EQ(SaveSetting(stored), 0);
  struct Case {
    bool flipSync, flipMonitor, ok;
    bool sync, monitor;
    int resets;
  };
  // The cases run in order on shared state, each starting from what the one before saved. A reset
  // happens only when OK changes monitorTrunk: the third case turns it on (1) and the fifth turns
  // it off (2). Unchanged values on OK give no reset.
  const Case cases[] = {
      {true, false, false, true, false, 0},  // cancel writes nothing
      {true, false, true, false, false, 0},
      {false, true, true, false, true, 1},
      {false, false, true, false, true, 1},  // unchanged: no new set-up
      {false, true, true, false, false, 2},
  };
  for (const Case& c : cases) {
    bool shownSync = false, shownMonitor = false;
    Drive(CDlgSetting::kClass, [&](ui::Dialog& d) {
      shownSync = d.ItemAs<ui::Button>(CDlgSetting::kSyncTime)->GetCheck() == ui::BST_CHECKED;
      shownMonitor = d.ItemAs<ui::Button>(CDlgSetting::kMonitorTrunk)->GetCheck() == ui::BST_CHECKED;
      if (c.flipSync) Press(d, CDlgSetting::kSyncTime);
      if (c.flipMonitor) Press(d, CDlgSetting::kMonitorTrunk);
      Press(d, c.ok ? ui::IDOK : ui::IDCANCEL);
    });
    // Read before the dialog opens, so the check boxes can be compared with the settings that were
    // in force when it opened.
    const bool wasSync = Dlg().Settings().syncTime, wasMonitor = Dlg().Settings().monitorTrunk;
    Dlg().Item(ctl::kSettings)->Click();
    EXPECT_EQ(shownSync, wasSync);
    EXPECT_EQ(shownMonitor, wasMonitor);
    ToolbarSettings back;
    LoadSetting(back);
    EXPECT_EQ(back.syncTime, c.sync);
    EXPECT_EQ(back.monitorTrunk, c.monitor);
    EXPECT_EQ(resets, c.resets);
  }
}

TEST_F(Dialogs, SettingsShowTheSessionsExtensionAndWorkgroups) {
  std::string label = "?";
  std::vector<std::string> logged, managed;
  Drive(CDlgSetting::kClass, [&](ui::Dialog& d) {
    label = d.Item(CDlgSetting::kExtension)->Text();
    logged.clear();
    managed.clear();
    auto* l = d.ItemAs<ui::ListBox>(CDlgSetting::kLogged);
    for (int32_t i = 0; i < l->GetCount(); ++i) logged.push_back(l->GetItemText(i));
    auto* m = d.ItemAs<ui::ListBox>(CDlgSetting::kManaged);
    for (int32_t i = 0; i < m->GetCount(); ++i) managed.push_back(m->GetItemText(i));
    const ui::Image img = ui::Compose(d);
    // The check boxes sit on the dialog's background, as the labels do.
    const ui::Rect check = d.Item(CDlgSetting::kMonitorTrunk)->WindowRect();
    // A pixel inside the check box's top right corner must show the skin background colour, like
    // the labels.
    EXPECT_EQ(img.At(check.right - 2, check.top + 1), kSkinBackground);
    ASSERT_TRUE(test::WriteArtefact(img, "dialog_settings"));
    Press(d, ui::IDCANCEL);
  });
  Dlg().Item(ctl::kSettings)->Click();
  // Before logon, the extension label and both workgroup lists are empty.
  EXPECT_EQ(label, "");
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(managed.empty());
  ASSERT_TRUE(Logon());
  // After this call the logged list shows 3000, 3001 and 3002 in ascending order, split at both
  // blanks and commas, and the managed list shows 3000 and 3002.
  ASSERT_TRUE(Call("LogonWgps", {T("3002 3000,3001"), T("x  y")}));
  Dlg().Item(ctl::kSettings)->Click();
  EXPECT_EQ(label, "201");
  EXPECT_EQ(logged, (std::vector<std::string>{"3000", "3001", "3002"}));
  EXPECT_EQ(managed, (std::vector<std::string>{"3000", "3002"}));
}

// ---- dial dialog ----------------------------------------------------------------------------------

class DialDialog : public Dialogs {
 protected:
  void SetUp() override {
    Dialogs::SetUp();
    sdk_.AddLine({100, "201", "Own", "", 0});
    sdk_.AddLine({101, "204", "张", "三", 0});
    sdk_.AddLine({102, "202", " ", "", 2});
    sdk_.AddLine({103, "203", "", "李四 ", 32});
    sdk_.AddLine({104, "205", "x", "y", 4});
    // A 9000-character note tests the cell limit: the inner book shows it cut to 8000 characters.
    std::string big(9000, 'z');
    // Tel is declared BIGINT so that 13812345678 is stored as an integer, and one row has a NULL
    // tel.
    ASSERT_EQ(vxtest::RunSql(books_.Path("book.db"),
                             "CREATE TABLE people(name TEXT, tel BIGINT, note TEXT);"
                             "INSERT INTO people VALUES('王五', 13812345678, '总机   ');"
                             "INSERT INTO people VALUES('赵六', NULL, 'none');"
                             "INSERT INTO people VALUES('Big', 1, '" + big + "');"),
              "");
    // A relative sqlite path is opened inside the phone book folder set in SetUp.
    Dlg().SetTelebookConnStr("sqlite:book.db");
  }
  void InnerBook(std::vector<int32_t> widths = {}) {
    Dlg().SetTelebookSQLClause(true, "SELECT name, tel, note FROM people");
    const char* titles[] = {"姓名", "电话", "说明"};
    // The second column is flagged as the number column. A width of 0 leaves the width to the
    // dialog.
    for (int i = 0; i < 3; ++i) Dlg().AddTelebookColumn(true, Ansi(titles[i]), i == 1, widths.empty() ? 0 : widths[i]);
  }
  // Runs `driver` in the dial dialog opened by MakeCall with an empty number.
  bool Dial(Driver driver) {
    Drive(CDlgOutgoing::kClass, std::move(driver));
    return Call("MakeCall", {T("")});
  }
  // Collects one column's cell texts from top to bottom.
  static std::vector<std::string> Column(const ui::ListView& list, int32_t column) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.ItemCount(); ++i) out.push_back(list.GetItemText(i, column));
    return out;
  }
  static ui::ListView& ListOf(ui::Dialog& d, int32_t id) { return *d.ItemAs<ui::ListView>(id); }
};

TEST_F(DialDialog, EachPathOpensItsModeAndActsOnTheChosenNumber) {
  ASSERT_TRUE(Logon());
  struct Case {
    const char* title;
    int32_t lineState;
    std::function<bool()> open;
    const char* sdkCall;
  };
  // Each case opens the dialog another way, with the line state that path needs. Transfer,
  // conference and consult need state 2 and MakeCall needs state 0. The consult case clicks the
  // button and reports ConsultPending through the comma operator.
  const Case cases[] = {
      {"呼出", 0, [&] { return Call("MakeCall", {T("")}); }, "MakeCallEx(55501,1,,,19780,)"},
      {"转接", 2, [&] { return Call("TransferCall", {T("")}); }, "RedirectEx(55501,1,)"},
      {"会议", 2, [&] { return Call("Conference", {T("")}); }, "Dial(55501)"},
      {"转接/会议", 2, [&] { return Dlg().Item(ctl::kConsult)->Click(), Dlg().ConsultPending(); }, "Dial(55501)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Line(c.lineState);
    // Clears the number kept from the previous case, so the dialog opens empty and the number
    // comes only from what is typed.
    Dlg().ClearDialNumber();
    sdk_.ClearCalls();
    std::string caption, okText, hint;
    Drive(CDlgOutgoing::kClass, [&](ui::Dialog& d) {
      caption = d.Text();
      okText = d.Item(ui::IDOK)->Text();
      hint = d.Item(CDlgOutgoing::kHint)->Text();
      Retype(d, CDlgOutgoing::kNumber, "55501");
      Press(d, ui::IDOK);
    });
    // The dialog is modal, so its caption, OK text and hint are captured inside the driver and
    // compared only after the call returns.
    EXPECT_TRUE(c.open());
    EXPECT_EQ(caption, c.title);
    EXPECT_EQ(okText, c.title);
    EXPECT_EQ(hint, std::string("提示：双击电话号码或点击“") + c.title + "”按钮即可。");
    const auto calls = sdk_.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.sdkCall), calls.end());
  }
  // A cancelled dialog fails the call and nothing is dialled; a wrong state opens nothing.
  Line(0);
  sdk_.ClearCalls();
  Host().Clear();
  Drive(CDlgOutgoing::kClass, [&](ui::Dialog& d) { Press(d, ui::IDCANCEL); });
  // Only MakeCall opens a dialog here. Transfer and conference need state 2 and open none, so
  // exactly one modal was recorded.
  EXPECT_FALSE(Call("MakeCall", {T("")}));
  EXPECT_FALSE(Call("TransferCall", {T("")}));
  EXPECT_FALSE(Call("Conference", {T("")}));
  ASSERT_EQ(Host().Modals().size(), 1u);
  EXPECT_TRUE(sdk_.Calls("MakeCallEx").empty());
}

TEST_F(DialDialog, ExtensionListSkipsTheOwnLineAndShowsStateAndIcon) {
  ASSERT_TRUE(Logon());
  sdk_.ClearCalls();
  std::vector<std::string> numbers, names, states;
  std::vector<int32_t> images;
  bool okEnabled = true, refreshEnabled = false;
  Dial([&](ui::Dialog& d) {
    ui::ListView& list = ListOf(d, CDlgOutgoing::kExtensions);
    numbers = Column(list, 0);
    names = Column(list, 1);
    states = Column(list, 2);
    for (int32_t i = 0; i < list.ItemCount(); ++i) images.push_back(list.GetItemImage(i));
    EXPECT_EQ(list.Column(0)->text, "分机号");
    EXPECT_EQ(list.GetColumnWidth(0), 80);
    EXPECT_EQ(list.GetColumnWidth(1), 120);
    // The first two columns are fixed at 80 and 120. The third takes the rest of the client width
    // less the vertical scroll bar, for example 600 − 200 − 17 = 383.
    EXPECT_EQ(list.GetColumnWidth(2), list.ClientRect().Width() - 200 - ui::GetSystemMetrics(ui::SM_CXVSCROLL));
    EXPECT_TRUE(list.IsShown());
    EXPECT_FALSE(d.Item(CDlgOutgoing::kInner)->IsShown());
    // The number is still empty, so OK starts disabled, while refresh is enabled on the extension
    // tab.
    okEnabled = d.Item(ui::IDOK)->IsEnabled();
    refreshEnabled = d.Item(CDlgOutgoing::kRefresh)->IsEnabled();
    ASSERT_TRUE(test::WriteArtefact(ui::Compose(d), "dialog_dial_extensions"));
    Press(d, ui::IDCANCEL);
  });
  EXPECT_EQ(numbers, (std::vector<std::string>{"202", "203", "204", "205"}));
  // Names join the two fields with one blank and are trimmed: " " plus "" shows as empty, "" plus
  // "李四 " as "李四", "张" plus "三" as "张 三".
  EXPECT_EQ(names, (std::vector<std::string>{"", "李四", "张 三", "x y"}));
  EXPECT_EQ(states, (std::vector<std::string>{"连接", "免提空闲", "空闲", "摘机"}));
  EXPECT_EQ(images, (std::vector<int32_t>{1, 0, 0, 0}));
  EXPECT_FALSE(okEnabled);
  EXPECT_TRUE(refreshEnabled);
  EXPECT_EQ(sdk_.Calls("EnumLine"), std::vector<std::string>{"EnumLine(1)"});
  EXPECT_EQ(sdk_.Calls("GetLineInfoFromPad"),
            (std::vector<std::string>{"GetLineInfoFromPad(101)", "GetLineInfoFromPad(102)",
                                      "GetLineInfoFromPad(103)", "GetLineInfoFromPad(104)"}));
  // A failing enumeration leaves the list empty without a message.
  sdk_.Fail("EnumLine", E_FAIL);
  int32_t count = -1;
  Dial([&](ui::Dialog& d) {
    count = ListOf(d, CDlgOutgoing::kExtensions).ItemCount();
    Press(d, ui::IDCANCEL);
  });
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(Host().MessageBoxes().empty());
}

TEST_F(DialDialog, OkFollowsTheSelectionAndTheTypedNumber) {
  ASSERT_TRUE(Logon());
  std::vector<bool> ok;
  std::string edit;
  Dial([&](ui::Dialog& d) {
    auto enabled = [&] { ok.push_back(d.Item(ui::IDOK)->IsEnabled()); };
    // Typing a number enables OK. Clearing it disables OK. Selecting extension row 1 (203 after
    // sorting) fills the number and enables OK. Clicking below the rows selects nothing and
    // disables OK.
    Retype(d, CDlgOutgoing::kNumber, "8-01");
    enabled();
    Retype(d, CDlgOutgoing::kNumber, "");
    enabled();
    ListOf(d, CDlgOutgoing::kExtensions).ClickItem(1);
    enabled();
    edit = d.Item(CDlgOutgoing::kNumber)->Text();
    ListOf(d, CDlgOutgoing::kExtensions).ClickItem(-1);  // below the rows: nothing selected
    enabled();
    Retype(d, CDlgOutgoing::kNumber, "8-01 ");
    Press(d, ui::IDOK);
  });
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(edit, "203");
  // The typed text comes back as it was; MakeCall then removes the dashes.
  EXPECT_EQ(sdk_.Calls("MakeCallEx"), std::vector<std::string>{"MakeCallEx(801 ,1,,,19780,)"});
}

TEST_F(DialDialog, BooksFillFromTheDatabaseAndDoubleClickReturnsTheNumberColumn) {
  // The inner book has three columns with tel as the number column. The outer book is a single
  // note column and has no number column.
  InnerBook();
  Dlg().SetTelebookSQLClause(false, "SELECT note FROM people");
  Dlg().AddTelebookColumn(false, Ansi("说明"), false, 0);
  ASSERT_TRUE(Logon());
  std::vector<std::string> names, tels, notes, outer;
  std::vector<int32_t> widths;
  bool okOnTab = true, refreshOnTab = true, shown = false;
  std::string picked;
  EXPECT_TRUE(Dial([&](ui::Dialog& d) {
    // A row selected on the extension tab enabled OK, yet switching to the inner book disables
    // both OK and refresh.
    ListOf(d, CDlgOutgoing::kExtensions).ClickItem(0);
    d.ItemAs<ui::TabControl>(CDlgOutgoing::kTabs)->ClickTab(1);
    ui::ListView& inner = ListOf(d, CDlgOutgoing::kInner);
    shown = inner.IsShown() && !d.Item(CDlgOutgoing::kExtensions)->IsShown();
    okOnTab = d.Item(ui::IDOK)->IsEnabled();
    refreshOnTab = d.Item(CDlgOutgoing::kRefresh)->IsEnabled();
    names = Column(inner, 0);
    tels = Column(inner, 1);
    notes = Column(inner, 2);
    for (int32_t i = 0; i < inner.ColumnCount(); ++i) widths.push_back(inner.GetColumnWidth(i));
    widths.push_back(inner.ClientRect().Width());
    outer = Column(ListOf(d, CDlgOutgoing::kOuter), 0);
    ASSERT_TRUE(test::WriteArtefact(ui::Compose(d), "dialog_dial_inner"));
    // A single click copies the row's number-column cell into the number edit. The double click
    // then closes the dialog and dials it.
    inner.ClickItem(1);
    picked = d.Item(CDlgOutgoing::kNumber)->Text();
    inner.DoubleClickItem(1);
  }));
  EXPECT_TRUE(shown);
  EXPECT_FALSE(okOnTab);
  EXPECT_FALSE(refreshOnTab);
  EXPECT_EQ(names, (std::vector<std::string>{"Big", "王五", "赵六"}));  // sorted in the ANSI code page
  // The NULL tel shows as an empty cell. The note "总机   " loses its trailing blanks.
  EXPECT_EQ(tels, (std::vector<std::string>{"1", "13812345678", ""}));
  EXPECT_EQ(notes[1], "总机");
  EXPECT_EQ(notes[0].size(), 8000u);
  ASSERT_EQ(widths.size(), 4u);
  // With every width 0 the columns split the client width into thirds. The last column gets the
  // remainder less the scroll bar, never below 0. For 600 that gives 200, 200 and 600 − 400 − 17 =
  // 183.
  EXPECT_EQ(widths[0], widths[3] / 3);
  EXPECT_EQ(widths[1], widths[3] / 3);
  EXPECT_EQ(widths[2], std::max(0, widths[3] - 2 * (widths[3] / 3) - ui::GetSystemMetrics(ui::SM_CXVSCROLL)));
  ASSERT_EQ(outer.size(), 3u);
  EXPECT_EQ(outer[0], "none");
  EXPECT_EQ(picked, "13812345678");
  EXPECT_EQ(sdk_.Calls("MakeCallEx"), std::vector<std::string>{"MakeCallEx(13812345678,1,,,19780,)"});
  // A double click on a row whose number cell is empty closes with an empty number.
  sdk_.ClearCalls();
  // Row 2 (赵六) has a NULL tel. The dialog still ends with IDOK, but nothing is dialled and
  // MakeCall answers false.
  EXPECT_FALSE(Dial([&](ui::Dialog& d) {
    d.ItemAs<ui::TabControl>(CDlgOutgoing::kTabs)->ClickTab(1);
    ListOf(d, CDlgOutgoing::kInner).DoubleClickItem(2);
  }));
  ASSERT_FALSE(Host().Modals().empty());
  EXPECT_EQ(Host().Modals().back().result, ui::IDOK);
  EXPECT_TRUE(sdk_.Calls("MakeCallEx").empty());
  EXPECT_TRUE(Host().MessageBoxes().empty());
}

TEST_F(DialDialog, BookColumnsFollowTheirSettings) {
  struct Case {
    const char* what;
    std::vector<int32_t> widths;  // as given to AddTelebookColumn, one per title; none: no titles
    std::vector<std::string> headers;
    bool evenSplit;
  };
  // All widths given are used exactly. Any width of 0 switches the columns to the even thirds
  // split. With no columns configured, the default headers appear at 120, 120 and a third width,
  // and no rows are read.
  const Case cases[] = {
      {"all widths", {50, 60, 70}, {"姓名", "电话", "说明"}, false},
      {"some widths", {50, 0, 70}, {"姓名", "电话", "说明"}, true},
      {"no titles", {}, {"单位/联系人", "说明", "电话号码"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's inner columns before adding this case's.
    Dlg().ClearTelebookColumns(true);
    Dlg().SetTelebookSQLClause(true, "SELECT name, tel, note FROM people");
    const char* titles[] = {"姓名", "电话", "说明"};
    for (size_t i = 0; i < c.widths.size(); ++i) Dlg().AddTelebookColumn(true, Ansi(titles[i]), i == 1, c.widths[i]);
    std::vector<std::string> headers;
    std::vector<int32_t> widths;
    int32_t rows = -1, client = 0;
    Dial([&](ui::Dialog& d) {
      ui::ListView& list = ListOf(d, CDlgOutgoing::kInner);
      for (int32_t i = 0; i < list.ColumnCount(); ++i) {
        headers.push_back(list.Column(i)->text);
        widths.push_back(list.GetColumnWidth(i));
      }
      rows = list.ItemCount();
      client = list.ClientRect().Width();
      Press(d, ui::IDCANCEL);
    });
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(rows, c.widths.empty() ? 0 : 3);
    ASSERT_EQ(widths.size(), 3u);
    if (c.evenSplit) {
      EXPECT_EQ(widths[0], client / 3);
    } else if (!c.widths.empty()) {
      EXPECT_EQ(widths, c.widths);
    } else {
      EXPECT_EQ(widths[0], 120);
      EXPECT_EQ(widths[1], 120);
    }
  }
  EXPECT_TRUE(Host().MessageBoxes().empty());
}

TEST_F(DialDialog, BookFailuresShowTheirMessageAndLeaveTheDialogUsable) {
  struct Case {
    const char* what;
    const char* connection;
    const char* sql;
    const char* message;  // nullptr: no message
  };
  // An empty SQL clause reads nothing and shows no message. A missing file and a path outside the
  // book folder fail to open. A write or a second statement is refused with the query message.
  const Case cases[] = {
      {"empty SQL", "sqlite:book.db", "", nullptr},
      {"missing book", "sqlite:missing.db", "SELECT name FROM people", "无法打开电话簿数据库！"},
      {"outside the folder", "sqlite:/etc/passwd", "SELECT 1", "无法打开电话簿数据库！"},
      {"a write", "sqlite:book.db", "DELETE FROM people", "无法查询电话簿！"},
      {"two statements", "sqlite:book.db", "SELECT 1; DELETE FROM people", "无法查询电话簿！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host().Clear();
    Dlg().ClearTelebookColumns(true);
    Dlg().AddTelebookColumn(true, Ansi("姓名"), true, 0);
    Dlg().SetTelebookConnStr(c.connection);
    Dlg().SetTelebookSQLClause(true, c.sql);
    int32_t rows = -1;
    Dial([&](ui::Dialog& d) {
      rows = ListOf(d, CDlgOutgoing::kInner).ItemCount();
      // After a book failure the dialog still takes a typed number and closes with IDOK.
      Retype(d, CDlgOutgoing::kNumber, "7");
      Press(d, ui::IDOK);
    });
    EXPECT_EQ(rows, 0);
    const auto boxes = Boxes();
    if (c.message == nullptr) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_FALSE(boxes.empty());
      EXPECT_EQ(boxes.back(), c.message);
    }
    EXPECT_EQ(Host().Modals().back().result, ui::IDOK);
  }
  // The DELETE cases must not have run, so all three rows remain.
  EXPECT_EQ(vxtest::QueryInt(books_.Path("book.db"), "SELECT count(*) FROM people"), 3);
}

TEST_F(DialDialog, OuterBookFromAPostgresServer) {
  vxtest::Cluster cluster;
  // The test is skipped, with the reason given, when no PostgreSQL server can be started here.
  if (!cluster.Started()) GTEST_SKIP() << cluster.Problem();
  // numeric(24,0) holds a 21-digit value. It must come back in full as its digits, and NULLs come
  // back as empty cells.
  ASSERT_EQ(cluster.Admin("CREATE TABLE people(name text, tel int8, code numeric(24,0));"
                          "INSERT INTO people VALUES('王五', 13812345678, 123456789012345678901);"
                          "INSERT INTO people VALUES('赵六', NULL, NULL);"
                          "GRANT SELECT ON people TO agent;"),
            "");
  Dlg().SetTelebookConnStr("Driver=PostgreSQL;Server=" + cluster.Socket() + ";Database=postgres;Uid=agent;Pwd=x");
  Dlg().SetTelebookSQLClause(false, "SELECT name, tel, code FROM people");
  const char* titles[] = {"姓名", "电话", "编号"};
  for (int i = 0; i < 3; ++i) Dlg().AddTelebookColumn(false, Ansi(titles[i]), i == 1, 0);
  ASSERT_TRUE(Logon());
  std::vector<std::string> names, tels, codes;
  EXPECT_TRUE(Dial([&](ui::Dialog& d) {
    d.ItemAs<ui::TabControl>(CDlgOutgoing::kTabs)->ClickTab(2);
    ui::ListView& outer = ListOf(d, CDlgOutgoing::kOuter);
    names = Column(outer, 0);
    tels = Column(outer, 1);
    codes = Column(outer, 2);
    // Tel is the flagged column, so double-clicking row 0 dials 13812345678.
    outer.DoubleClickItem(0);
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"王五", "赵六"}));
  EXPECT_EQ(tels, (std::vector<std::string>{"13812345678", ""}));
  EXPECT_EQ(codes, (std::vector<std::string>{"123456789012345678901", ""}));
  EXPECT_EQ(sdk_.Calls("MakeCallEx"), std::vector<std::string>{"MakeCallEx(13812345678,1,,,19780,)"});
  EXPECT_TRUE(Host().MessageBoxes().empty());
}

TEST_F(DialDialog, RefreshRereadsOnlyTheExtensions) {
  InnerBook();
  ASSERT_TRUE(Logon());
  sdk_.ClearCalls();
  std::vector<std::string> before, after;
  int32_t bookRows = -1;
  Dial([&](ui::Dialog& d) {
    before = Column(ListOf(d, CDlgOutgoing::kExtensions), 2);
    sdk_.AddLine({101, "204", "张", "三", 15});
    ASSERT_EQ(vxtest::RunSql(books_.Path("book.db"), "DELETE FROM people;"), "");
    Press(d, CDlgOutgoing::kRefresh);
    after = Column(ListOf(d, CDlgOutgoing::kExtensions), 2);
    bookRows = ListOf(d, CDlgOutgoing::kInner).ItemCount();
    Press(d, ui::IDCANCEL);
  });
  EXPECT_EQ(before[2], "空闲");
  EXPECT_EQ(after[2], "振铃...");
  EXPECT_EQ(bookRows, 3);
  // EnumLine is called twice: once when the dialog opens and once for the refresh.
  EXPECT_EQ(sdk_.Calls("EnumLine").size(), 2u);
}

TEST_F(DialDialog, SnapshotsOfEachTabAndTheLogonDialog) {
  InnerBook();
  Dlg().SetTelebookSQLClause(false, "SELECT name, note FROM people");
  Dlg().AddTelebookColumn(false, Ansi("单位"), false, 100);
  Dlg().AddTelebookColumn(false, Ansi("电话"), true, 120);
  ASSERT_TRUE(Logon());
  Dial([&](ui::Dialog& d) {
    const char* names[] = {"dialog_dial_tab0", "dialog_dial_tab1", "dialog_dial_tab2"};
    // The tabs run from 2 down to 0, so each tab is selected from another one before it is
    // captured.
    for (int32_t tab = 2; tab >= 0; --tab) {
      d.ItemAs<ui::TabControl>(CDlgOutgoing::kTabs)->ClickTab(tab);
      const ui::Image img = ui::Compose(d);
      // The lists sit inside the tab control, below its strip.
      const ui::Rect tabs = d.Item(CDlgOutgoing::kTabs)->WindowRect();
      const ui::Rect list = d.Item(tab == 0 ? CDlgOutgoing::kExtensions : tab == 1 ? CDlgOutgoing::kInner
                                                                                    : CDlgOutgoing::kOuter)
                                ->WindowRect();
      EXPECT_GT(list.left, tabs.left);
      // Each list lies inside the tab control and at least 20 below its top, below the tab strip.
      EXPECT_GE(list.top, tabs.top + 20);
      EXPECT_LT(list.right, tabs.right);
      EXPECT_EQ(img.At(2, 2), kSkinBackground);
      ASSERT_TRUE(test::WriteArtefact(img, names[tab]));
    }
    Press(d, ui::IDCANCEL);
  });
  // The control is logged on, so this click logs off without a dialog. Only the click after the
  // driver is registered opens the logon dialog.
  Dlg().Item(ctl::kLogon)->Click();
  Drive(CDlgLogon::kClass, [&](ui::Dialog& d) {
    const ui::Image img = ui::Compose(d);
    EXPECT_EQ(img.At(2, 2), kSkinBackground);
    ASSERT_TRUE(test::WriteArtefact(img, "dialog_logon"));
    Press(d, ui::IDCANCEL);
  });
  Dlg().Item(ctl::kLogon)->Click();
}

}  // namespace
}  // namespace agentcontrol
