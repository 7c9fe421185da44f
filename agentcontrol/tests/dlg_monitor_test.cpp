// The supervisor monitor dialog run modally by a driver over the monitor model and a fake session
// directory, on virtual time: tabs and rows, talk time, live updates, the monitoring buttons and a
// snapshot.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DlgMonitor.h"
#include "monitor_fake.h"
#include "platform/ui/compose.h"
#include "platform/ui/test_container.h"
#include "platform/win/clock.h"
#include "platform/win/codepage.h"
#include "skin_testlib.h"

namespace agentcontrol {
namespace {

namespace ui = platform::ui;
using namespace monitor_dlg;
using agenttest::AgentEvent;
using agenttest::AgentGroup;
using agenttest::DirCall;
using agenttest::Directory;

// Base wall time in seconds. The fixture's monitor clock adds the container's virtual elapsed
// seconds to it, so call start times stamped with Now() match what the dialog reads.
constexpr int64_t kEpoch = 1'700'000'000;

// FormatElapsed(start, now) is checked by its span now minus start. 3725 s is 1 h 2 min 5 s,
// giving "01:02:05". 25 h 5 s keeps only the hours within the day, giving "01:00:05". Exactly 24 h
// wraps to "00:00:00". A start 30 s after now also gives "00:00:00".
TEST(MonitorDialogText, TalkTimeIsHoursWithinTheDayAndNeverNegative) {
  struct Case {
    int64_t span;
    const char* text;
  };
  // Each case passes a start that lies `span` seconds before kEpoch. The streamed span names the
  // failing case.
  for (const Case& c : std::vector<Case>{{3725, "01:02:05"}, {59, "00:00:59"}, {25 * 3600 + 5, "01:00:05"},
                                         {24 * 3600, "00:00:00"}, {-30, "00:00:00"}})
    EXPECT_EQ(FormatElapsed(kEpoch - c.span, kEpoch), c.text) << c.span;
}

// The sample office: the own extension 201 is a member of 3000 only.
class MonitorDialog : public ::testing::Test {
 protected:
  // The entries class is registered before the model is made and subscribed. current_ is pointed
  // at the model, and the monitor wall clock is bound to the container's virtual clock, so timers
  // and talk time advance only through Advance.
  void SetUp() override {
    ASSERT_EQ(box_.RegisterClass("", CLSID_ARTMEntries, agenttest::CreateEntries), S_OK);
    agenttest::AddSampleOffice(dir_);
    model_ = std::make_unique<CMonitor>(dir_.Session(), true);
    model_->AddWorkgroup("3000");
    model_->AddWorkgroup("3001");
    model_->Subscribe();
    // The dialog reads its model through current_, so a test can swap in another model while the
    // dialog is open.
    current_ = model_.get();
    // Integer division drops the partial second, so the wall time moves only when a whole virtual
    // second has passed; for example, 1999 ms adds 1.
    SetMonitorWallClock([this] { return kEpoch + static_cast<int64_t>(box_.clock()->NowMs() / 1000); });
  }
  // The installed clock captures this fixture, so it is cleared before the fixture goes.
  void TearDown() override { SetMonitorWallClock(nullptr); }

  // Uses the same formula as the installed clock, so stamps made here agree with the dialog's
  // reading. const_cast lets this const helper reach clock().
  int64_t Now() const { return kEpoch + static_cast<int64_t>(const_cast<ui::TestContainer&>(box_).clock()->NowMs() / 1000); }
  // The call is put into the directory first, then the agent-directory event is sent. The model
  // handles the event while the call is already in place. Groups default to 3000 only.
  void Busy(const std::string& agent, const DirCall& call, const std::vector<AgentGroup>& groups = {{"3000"}}) {
    dir_.SetCall(agent, call);
    current_->OnRTMEvent(kEventAgentDir, AgentEvent(agent, 2, 2, groups).Get());
  }
  // Runs the dialog with `drive` as the person in front of it.
  void Run(const std::function<void(CDlgMonitor&)>& drive) {
    bool ran = false;
    box_.host().SetModalDriver("CDlgMonitor", [&](ui::Dialog& d) {
      ran = true;
      drive(static_cast<CDlgMonitor&>(d));
    });
    // The getter reads current_ on every call rather than capturing the model once, so a swap made
    // inside `drive` reaches the dialog.
    CDlgMonitor dialog([this] { return current_; }, {"3000", "3001"});
    dialog.DoModal(&box_.frame());
    EXPECT_TRUE(ran);
  }
  // Returns the text of one column for every row, top to bottom, for whole-list comparisons.
  static std::vector<std::string> Column(CDlgMonitor& d, int32_t column) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < d.List()->ItemCount(); ++i) out.push_back(d.List()->GetItemText(i, column));
    return out;
  }
  // Finds the first row whose column 0 holds `agent`, or returns -1 when none does.
  static int32_t Row(CDlgMonitor& d, const std::string& agent) {
    for (int32_t i = 0; i < d.List()->ItemCount(); ++i)
      if (d.List()->GetItemText(i, 0) == agent) return i;
    return -1;
  }
  // Collects the two button captions and the four status texts in a fixed order, so one vector
  // states the whole monitoring display.
  static std::vector<std::string> Texts(CDlgMonitor& d) {
    std::vector<std::string> out;
    for (int32_t id : {kListen, kBargeIn, kState, kAgent, kWorkgroup, kOutside}) out.push_back(d.Item(id)->Text());
    return out;
  }

  ui::TestContainer box_;
  Directory dir_;
  std::unique_ptr<CMonitor> model_;
  CMonitor* current_ = nullptr;
};

// The own extension 201 comes first, then an empty separator row, then the other members of the
// workgroup. Switching tabs rebuilds the list from the model each time.
TEST_F(MonitorDialog, TabsRebuildTheListOwnRowSeparatorThenMembersInOrder) {
  // Makes 2010 busy in 3000 on a call with 8004 that starts now, so its row shows the busy image
  // and the other party.
  Busy("2010", {3, "8004", "3000", "", static_cast<int32_t>(Now())});
  Run([&](CDlgMonitor& d) {
    ASSERT_EQ(d.Tabs()->ItemCount(), 2);
    EXPECT_EQ(d.Tabs()->GetItem(0)->text, "工作组3000");
    EXPECT_EQ(d.Tabs()->GetItem(1)->text, "工作组3001");
    EXPECT_EQ(d.CurrentWorkgroup(), "3000");
    EXPECT_EQ(Column(d, 0), (std::vector<std::string>{"201", "", "2010", "202", "203"}));
    EXPECT_EQ(Column(d, 1), (std::vector<std::string>{"Li Lei", "", "", "Wang", ""}));
    // The separator row carries item data 0.
    EXPECT_EQ(d.List()->GetItemData(1), 0);
    EXPECT_EQ(d.List()->GetItemImage(0), 1);
    EXPECT_EQ(d.List()->GetItemImage(2), 2);  // busy
    EXPECT_EQ(Column(d, 2)[2], "占线");
    // Column 4 holds an arrow, the other number and the call's workgroup in parentheses.
    EXPECT_EQ(Column(d, 4)[2], "<= 8004 (工作组3000)");
    // Widths are checked for the first six columns; column 6 is checked only by its header.
    ASSERT_EQ(d.List()->ColumnCount(), 7);
    const std::vector<std::pair<std::string, int32_t>> columns = {
        {"分机号", 50}, {"分机名称", 60}, {"线路状态", 60}, {"就绪状态", 100}, {"对方号码", 150}, {"通话时间", 60}};
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(d.List()->Column(static_cast<int32_t>(i))->text, columns[i].first);
      EXPECT_EQ(d.List()->GetColumnWidth(static_cast<int32_t>(i)), columns[i].second);
    }
    EXPECT_EQ(d.List()->Column(6)->text, "退出原因");
    // The list lies on the tab's page, below the tabs.
    const ui::Rect tab = d.Tabs()->WindowRect();
    // The list sits inside the tab control, offset 2 to the right and 22 down from its top-left
    // corner.
    const ui::Rect list = d.List()->WindowRect();
    EXPECT_EQ(list.left, tab.left + 2);
    EXPECT_EQ(list.top, tab.top + 22);
    // With nothing monitored, the buttons show their idle captions and all four status items are
    // empty.
    EXPECT_EQ(Texts(d), (std::vector<std::string>{"监听", "插话", "", "", "", ""}));

    // Where the supervisor is no member, the separator is row 0 and row 1 cannot be chosen.
    d.Tabs()->ClickTab(1);
    EXPECT_EQ(d.CurrentWorkgroup(), "3001");
    EXPECT_EQ(Column(d, 0), (std::vector<std::string>{"", "202"}));
    // 202 turns busy in 3001 only. Pump lets the model's change reach the open dialog before the
    // row is clicked.
    Busy("202", {3, "8001", "3001", "", static_cast<int32_t>(Now())}, {{"3001"}});
    box_.Pump();
    d.List()->ClickItem(1);
    // Both buttons are pressed with 202 selected in 3001. The checks after Run show that neither
    // press led to CallMonitoringEx or to a message box.
    d.Item(kListen)->Click();
    d.Item(kBargeIn)->Click();
    // Returning to the first tab rebuilds the same five rows as before.
    d.Tabs()->ClickTab(0);
    EXPECT_EQ(Column(d, 0), (std::vector<std::string>{"201", "", "2010", "202", "203"}));
  });
  // No monitoring request was sent anywhere in this test.
  EXPECT_TRUE(dir_.Calls("CallMonitoringEx").empty());
  EXPECT_TRUE(box_.host().MessageBoxes().empty());
}

// Talk time is recomputed on each virtual second. An agent-directory update changes the list only
// when it concerns the workgroup on the shown tab.
TEST_F(MonitorDialog, TalkTimeRunsAndOnlyTheShownWorkgroupIsUpdated) {
  // 202 is a member of both workgroups, on a call that started 3725 s ago, so it first shows
  // 01:02:05.
  Busy("202", {3, "8001", "3000", "", static_cast<int32_t>(Now() - 3725)}, {{"3000"}, {"3001"}});
  Run([&](CDlgMonitor& d) {
    const int32_t row = Row(d, "202");
    EXPECT_EQ(d.List()->GetItemText(row, 5), "01:02:05");
    // One virtual second of Advance lets the dialog's timer redraw the time as 01:02:06.
    box_.Advance(1000);
    EXPECT_EQ(d.List()->GetItemText(row, 5), "01:02:06");
    // A call of more than a day shows the hours within the day.
    Busy("203", {3, "8003", "3000", "", static_cast<int32_t>(Now() - (25 * 3600 + 5))});
    box_.Pump();
    // Start 25 h 5 s back: the day is dropped and 01:00:05 remains.
    EXPECT_EQ(d.List()->GetItemText(Row(d, "203"), 5), "01:00:05");
    box_.Advance(1000);
    EXPECT_EQ(d.List()->GetItemText(Row(d, "203"), 5), "01:00:06");
    // An update of the agent's record in another workgroup leaves the shown one alone.
    current_->OnRTMEvent(kEventAgentDir, AgentEvent("202", 10, 0, {{"3001", false, 0}}).Get());
    box_.Pump();
    EXPECT_EQ(d.List()->GetItemText(row, 2), "占线");
    EXPECT_EQ(Column(d, 0), (std::vector<std::string>{"201", "", "2010", "202", "203"}));
    // The same update for 3000 replaces the busy row: state text, logout text, an empty other
    // number and image 1.
    current_->OnRTMEvent(kEventAgentDir, AgentEvent("202", 10, 0, {{"3000", false, 0}}).Get());
    box_.Pump();
    EXPECT_EQ(d.List()->GetItemText(row, 2), "未就绪");
    EXPECT_EQ(d.List()->GetItemText(row, 3), "退出 (等待)");
    EXPECT_EQ(d.List()->GetItemText(row, 4), "");
    EXPECT_EQ(d.List()->GetItemImage(row), 1);
    // A new workgroup logon while the dialog is open: the old records are never touched again.
    Busy("203", {3, "8003", "3000", "", static_cast<int32_t>(Now())});
    // The new model is never subscribed. Assigning to model_ destroys the old model after current_
    // already points at the new one.
    auto next = std::make_unique<CMonitor>(dir_.Session(), true);
    next->AddWorkgroup("3000");
    current_ = next.get();
    model_ = std::move(next);
    // The fresh call stamped on 203 just before the swap is never shown. Two seconds later the row
    // still reads 01:00:06, the value from before the swap.
    box_.Advance(2000);
    EXPECT_EQ(d.List()->GetItemText(Row(d, "203"), 5), "01:00:06");
  });
}

// Listen, barge-in and stop each send one CallMonitoringEx with the workgroup, the target agent
// and the own extension. The buttons' captions and the status texts follow the current monitoring
// type.
TEST_F(MonitorDialog, ListenBargeInAndStopFromTheButtons) {
  Busy("202", {3, "8001", "3000", "", static_cast<int32_t>(Now())});
  // The dialog's window handle is captured so that, after it closes, the test can check the window
  // left the model's registry.
  HWND shown = nullptr;
  Run([&](CDlgMonitor& d) {
    shown = d.hwnd();
    // Selects 202 and starts listening. The status shows the target's agent number, workgroup and
    // outside number.
    d.List()->ClickItem(Row(d, "202"));
    d.Item(kListen)->Click();
    EXPECT_EQ(Texts(d), (std::vector<std::string>{"停止监听", "插话", "监听中...", "坐席号：202", "工作组：3000",
                                                  "外线号：8001"}));
    // Barge-in while listening switches the same target.
    d.List()->ClickItem(-1);
    d.Item(kBargeIn)->Click();
    EXPECT_EQ(Texts(d), (std::vector<std::string>{"监听", "停止插话", "插话中...", "坐席号：202", "工作组：3000",
                                                  "外线号：8001"}));
    d.Item(kListen)->Click();  // back to listening
    EXPECT_EQ(current_->MonitoringType(), kMonitorListen);
    d.Item(kListen)->Click();  // listening: stop
    EXPECT_EQ(Texts(d), (std::vector<std::string>{"监听", "插话", "", "", "", ""}));
    EXPECT_EQ(current_->MonitoringType(), kMonitorNone);
    // Barge-in is started again and the dialog is closed with Exit. No stop request follows, so
    // the barge-in stays active.
    d.List()->ClickItem(Row(d, "202"));
    d.Item(kBargeIn)->Click();
    d.Item(kExit)->Click();
  });
  // The log shows listen, barge-in, listen, stop, barge-in, in the order the buttons were pressed,
  // all against 202 in 3000 from 201.
  EXPECT_EQ(dir_.Calls("CallMonitoringEx"), (std::vector<std::string>{
                                                "CallMonitoringEx(0,3000,202,201)", "CallMonitoringEx(1,3000,202,201)",
                                                "CallMonitoringEx(0,3000,202,201)", "CallMonitoringEx(2,3000,202,201)",
                                                "CallMonitoringEx(1,3000,202,201)"}));
  ASSERT_FALSE(box_.host().Modals().empty());
  // Exit ends the modal loop with IDCANCEL.
  EXPECT_EQ(box_.host().Modals().back().result, ui::IDCANCEL);
  EXPECT_EQ(box_.host().Modals().back().caption, "班长监控");
  EXPECT_FALSE(current_->RemoveWindow(shown)) << "the window unregisters when it goes";
  // Closing keeps the monitoring: the next opening shows it.
  Run([&](CDlgMonitor& d) {
    EXPECT_EQ(Texts(d), (std::vector<std::string>{"监听", "停止插话", "插话中...", "坐席号：202", "工作组：3000",
                                                  "外线号：8001"}));
  });
}

// Sets a mix of agent states before opening: 202 busy for 75 s, then events for 203, 2010 (logged
// out) and 201. The composed image must then contain the first-row, odd-row and even-row colours
// and the dialog background.
TEST_F(MonitorDialog, SnapshotShowsTheRowColours) {
  Busy("202", {3, "8001", "3000", "", static_cast<int32_t>(Now() - 75)});
  current_->OnRTMEvent(kEventAgentDir, AgentEvent("203", 1, 2, {{"3000"}}).Get());
  current_->OnRTMEvent(kEventAgentDir, AgentEvent("2010", 10, 0, {{"3000", false, 0}}).Get());
  current_->OnRTMEvent(kEventAgentDir, AgentEvent("201", 1, 6, {{"3000"}}).Get());
  Run([&](CDlgMonitor& d) {
    // Compose renders the dialog and its children into one image.
    const ui::Image image = ui::Compose(d);
    const ui::Rect all{0, 0, image.GetSize().cx, image.GetSize().cy};
    // Colours are counted over the whole image, so this proves only that each colour appears, not
    // which row carries it.
    EXPECT_GT(test::CountColour(image, all, kFirstRow), 0);  // own row
    EXPECT_GT(test::CountColour(image, all, kOddRow), 0);    // rows 3
    EXPECT_GT(test::CountColour(image, all, kEvenRow), 0);   // rows 2 and 4
    EXPECT_GT(test::CountColour(image, all, ui::RGB(193, 222, 240)), 0);  // the dialog's background
    // The image is also written out as an artefact for inspection; the write must succeed.
    EXPECT_TRUE(test::WriteArtefact(image, "monitor_dialog"));
  });
}

}  // namespace
}  // namespace agentcontrol
