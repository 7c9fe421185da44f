// Trunk monitoring over the fake SDK: the port text, the monitor entries and start events, the
// caller and callee read on the firing thread and applied in the drain, switching off and on
// within a session, and the two messages.
#include "DlgSetting.h"
#include "TrunkMonitor.h"
#include "session_fixture.h"

namespace agentcontrol {
namespace {

using agenttest::FakeTrunk;
using Rows = std::vector<std::vector<std::string>>;

class Trunks : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // The trunks are given out of pad order (7, 3, 5), so the pad-ordered entries and events the
    // tests expect show the toolbar orders them itself rather than keeping this list's order; pad
    // 3 starts in state 2.
    sdk_.SetTrunks({{7, "0301", "8003", 0}, {3, "0102", "8001", 2}, {5, "7", "8002", 0}});
  }
  // The setting must be in place before Logon, because the logon is where monitoring is set up;
  // returns whether the logon succeeded.
  bool LogonMonitoring(bool on = true) {
    Dlg().Settings().monitorTrunk = on;
    return Logon();
  }
};

TEST(TrunkPort, ColonBeforeTheThirdCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"0102", "01:02"}, {"7", "7:"}, {"", ":"}, {"12", "12:"}, {"123", "12:3"}};
  // A colon always follows the first two characters: "123" becomes "12:3", "7" becomes "7:", and
  // an empty port gives ":".
  for (const auto& [port, want] : cases) EXPECT_EQ(TrunkPortText(port), want) << port;
}

TEST_F(Trunks, EveryTrunkIsMonitoredAndReportedInPadOrderBeforeTheLogonEvent) {
  ASSERT_TRUE(LogonMonitoring());
  EXPECT_EQ(sdk_.Calls("EnumLine"), (std::vector<std::string>{"EnumLine(2)"}));
  EXPECT_EQ(sdk_.Calls("MonitorEntries"), (std::vector<std::string>{"MonitorEntries(3:-1,5:-1,7:-1)"}));
  // Columns are port text, number, state, the line event's second state (-1 for start events),
  // caller and callee.
  EXPECT_EQ(EventArgs("TrunkEvent"), (Rows{{"01:02", "8001", "2", "-1", "", ""},
                                          {"7:", "8002", "0", "-1", "", ""},
                                          {"03:01", "8003", "0", "-1", "", ""}}));
  std::vector<std::string> names;
  for (const auto& e : box_->Events()) names.push_back(e.name);
  // The trunk start events come before the logon event, which is last.
  EXPECT_EQ(names.back(), "OnLogonExt");
}

TEST_F(Trunks, CallerAndCalleeAreReadOnTheFiringThreadAndAppliedInTheDrain) {
  ASSERT_TRUE(LogonMonitoring());
  box_->ClearEvents();
  sdk_.ClearCalls();
  sdk_.SetTrunks({{5, "7", "8002", 2, "13900000000", "8002"}});
  sdk_.FireLine(5, 2, 0);
  // The call information is read at once, during the fire, but nothing is reported and the
  // record's caller stays empty until Tick drains the queue.
  EXPECT_EQ(sdk_.Calls(), (std::vector<std::string>{"FindLineFromPad(5)", "GetCallInfo(5)"}));
  EXPECT_TRUE(box_->EventsNamed("TrunkEvent").empty());
  EXPECT_EQ(Dlg().Trunks().Records().at(5).caller, "");
  Tick();
  EXPECT_EQ(EventArgs("TrunkEvent"), (Rows{{"7:", "8002", "2", "0", "13900000000", "8002"}}));
  EXPECT_EQ(Dlg().Trunks().Records().at(5).state, 2);

  // A failed call-information request keeps the numbers; a trunk without a call empties them.
  box_->ClearEvents();
  sdk_.Fail("GetCallInfo", E_FAIL);
  sdk_.SetTrunks({{5, "7", "8002", 0}});
  // With GetCallInfo failing, this event keeps the numbers read earlier; the next fire, with
  // GetCallInfo working on a trunk with no call, clears them.
  sdk_.FireLine(5, 19, 2);
  sdk_.Fail("GetCallInfo", S_OK);
  sdk_.FireLine(5, 0, 19);
  Tick();
  EXPECT_EQ(EventArgs("TrunkEvent"), (Rows{{"7:", "8002", "19", "2", "13900000000", "8002"},
                                          {"7:", "8002", "0", "19", "", ""}}));
  // Lines that are neither the own line nor a trunk are dropped.
  box_->ClearEvents();
  sdk_.ClearCalls();
  sdk_.FireLine(42, 2, 0);
  Tick();
  EXPECT_TRUE(box_->EventsNamed("TrunkEvent").empty());
  // Pad 42 is dropped before any lookup, so FindLineFromPad is never called for it.
  EXPECT_TRUE(sdk_.Calls("FindLineFromPad").empty());
}

TEST_F(Trunks, SwitchingOffAndOnWithinTheSessionKeepsTheTable) {
  ASSERT_TRUE(LogonMonitoring(false));
  EXPECT_TRUE(Dlg().Trunks().Records().empty());
  // Monitoring off at logon: no line enumeration and no table, so trunk line events go unreported.
  EXPECT_TRUE(sdk_.Calls("EnumLine").empty());
  sdk_.FireLine(5, 2, 0);
  Tick();
  EXPECT_TRUE(box_->EventsNamed("TrunkEvent").empty());

  Dlg().Settings().monitorTrunk = true;
  Dlg().SetupTrunkMonitor();
  // Turning monitoring on mid-session enumerates the trunks and fires one start event for each of
  // the three.
  EXPECT_EQ(box_->EventsNamed("TrunkEvent").size(), 3u);
  box_->ClearEvents();
  Dlg().Settings().monitorTrunk = false;
  Dlg().SetupTrunkMonitor();
  // Switching off sends the same pads with 0 in place of -1.
  EXPECT_EQ(sdk_.Calls("MonitorEntries"),
            (std::vector<std::string>{"MonitorEntries(3:-1,5:-1,7:-1)", "MonitorEntries(3:0,5:0,7:0)"}));
  EXPECT_TRUE(box_->EventsNamed("TrunkEvent").empty());
  // The table stays: a trunk's line event still reports.
  sdk_.FireLine(7, 2, 0);
  Tick();
  EXPECT_EQ(box_->EventsNamed("TrunkEvent").size(), 1u);
  Dlg().Settings().monitorTrunk = true;
  Dlg().SetupTrunkMonitor();
  // Still one EnumLine: switching on again reuses the kept table instead of enumerating again.
  EXPECT_EQ(sdk_.Calls("EnumLine").size(), 1u);

  // Logged off: nothing, and the table is gone.
  EXPECT_TRUE(Bool("Logoff"));
  sdk_.ClearCalls();
  Dlg().SetupTrunkMonitor();
  // After logoff, setup makes no SDK calls at all.
  EXPECT_TRUE(sdk_.Calls().empty());
  EXPECT_TRUE(Dlg().Trunks().Records().empty());
}

TEST_F(Trunks, TheSettingsDialogSwitchingMonitoringOnSetsItUp) {
  ASSERT_TRUE(LogonMonitoring(false));
  // Ticks the trunk box and presses OK, so confirming the dialog alone must set monitoring up.
  box_->host().SetModalDriver(CDlgSetting::kClass, [](platform::ui::Dialog& d) {
    d.Item(CDlgSetting::kMonitorTrunk)->Click();
    d.Item(platform::ui::IDOK)->Click();
  });
  Dlg().Item(ctl::kSettings)->Click();
  EXPECT_EQ(sdk_.Calls("MonitorEntries"), (std::vector<std::string>{"MonitorEntries(3:-1,5:-1,7:-1)"}));
  EXPECT_EQ(box_->EventsNamed("TrunkEvent").size(), 3u);
}

TEST_F(Trunks, FailuresAndTheirMessages) {
  struct Case {
    const char* fail;
    std::vector<std::string> messages;
    size_t startEvents;
  };
  // Only a failing MonitorEntries still fires the start events; a failing CreateMonitorEntries
  // shows no message and fires none.
  const Case cases[] = {
      {"EnumLine", {kTrunkListFailed}, 0},
      {"AddEntry", {kTrunkMonitorFailed}, 0},
      {"MonitorEntries", {kTrunkMonitorFailed}, 3},  // the start events still fire
      {"CreateMonitorEntries", {}, 0},
  };
  for (const Case& c : cases) {
    sdk_.Fail(c.fail, E_FAIL);
    box_->ClearEvents();
    ASSERT_TRUE(LogonMonitoring()) << c.fail;
    EXPECT_EQ(MessageTexts(), c.messages) << c.fail;
    EXPECT_EQ(box_->EventsNamed("TrunkEvent").size(), c.startEvents) << c.fail;
    // Messages are cleared and the call restored so the next case sees only its own failure.
    box_->host().Clear();
    sdk_.Fail(c.fail, S_OK);
  }
}

}  // namespace
}  // namespace agentcontrol
