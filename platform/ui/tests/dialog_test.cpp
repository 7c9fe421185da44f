/*
 * Tests the dialog layer against a recording host and a virtual clock. A logon dialog built from a
 * template is run modally. A driver registered under the dialog's name acts as the person at the
 * screen: it types, picks and clicks while the modal run is in progress, and DoModal then reports
 * how the dialog ended. The host also records message boxes, sounds, launches and menus, so tests
 * can check what would have been shown. Keyboard navigation goes through the dialog-message
 * routine, once from a get-message hook on a child dialog.
 */
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/host.h"
#include "platform/ui/metrics.h"
#include "platform/win/clock.h"

namespace platform::ui {
namespace {

// Item order sets the tab order that the navigation test walks. The static label -1 takes no
// focus, so edit 204 is the first stop and Cancel the last.
DialogTemplate LogonTemplate() {
  DialogTemplate t;
  t.caption = "登录";
  t.du = {304, 154};
  // The ES_UPPERCASE edit turns text entered with Type into capitals. BS_DEFPUSHBUTTON makes OK
  // the button that Return presses.
  t.items = {
      DialogItem::Make(-1, kStaticClass, "服务器：", 18, 16, 33, 8),
      DialogItem::Make(204, kEditClass, "", 52, 14, 140, 12, WS_BORDER | ES_AUTOHSCROLL | ES_UPPERCASE),
      DialogItem::Make(205, kEditClass, "", 52, 36, 42, 12, WS_BORDER | ES_NUMBER),
      DialogItem::Make(229, kComboBoxClass, "", 59, 56, 65, 43, CBS_DROPDOWNLIST | WS_VSCROLL),
      DialogItem::Make(IDOK, kButtonClass, "确定", 227, 13, 60, 14, BS_DEFPUSHBUTTON),
      DialogItem::Make(IDCANCEL, kButtonClass, "取消", 227, 35, 60, 14),
  };
  return t;
}

// A dialog that keeps what a program's logon dialog keeps.
class LogonDialog : public Dialog {
 public:
  // The name "LogonDialog" is the key that SetModalDriver uses to attach a driver to this dialog.
  LogonDialog() : Dialog(LogonTemplate(), "LogonDialog") {}
  ~LogonDialog() override { Destroy(); }
  std::string server;
  // Index of the combo entry. It selects the entry on init and takes the picked index back on OK;
  // 1 preselects the second entry.
  int32_t type = 1;
  // Counts WM_TIMER messages seen in WindowProc. The one-second timer from OnInitDialog makes it 3
  // after three virtual seconds.
  int timerTicks = 0;

 protected:
  // Runs when the dialog is created, before the driver acts. It fills combo 229 in index order, so
  // SetCurSel(type) and GetCurSel match entry positions, then starts timer 1 at 1000 ms.
  bool OnInitDialog() override {
    auto* combo = ItemAs<ComboBox>(229);
    combo->InsertString(0, "物理分机");
    combo->InsertString(1, "IP分机");
    combo->SetCurSel(type);
    SetTimer(1, 1000);
    return true;
  }
  // Runs for an OK click or for Return. An empty server keeps the dialog open with a warning box
  // and focus back on the edit. Only a non-empty server stores the combo choice and ends with
  // IDOK.
  void OnOK() override {
    server = ItemAs<Edit>(204)->Text();
    if (server.empty()) {
      MessageBox(hwnd(), "请指定服务器！", "Norvane", MB_OK | MB_ICONEXCLAMATION);
      ItemAs<Edit>(204)->SetFocus();
      return;
    }
    type = ItemAs<ComboBox>(229)->GetCurSel();
    EndDialog(IDOK);
  }
  // Counts ticks, then passes every message on, so the base dialog still handles timers and
  // everything else.
  LRESULT WindowProc(uint32_t m, WPARAM w, LPARAM l) override {
    if (m == WM_TIMER) ++timerTicks;
    return Dialog::WindowProc(m, w, l);
  }
};

// Members are built in order and destroyed in reverse, so the scoped clock and scoped host are
// undone before the clock and host they point at. The loop runs on that virtual clock, starting at
// 1,000,000 ms.
class DialogTest : public ::testing::Test {
 protected:
  win::VirtualClock clock_{1'000'000};
  win::ScopedClock scopedClock_{&clock_};
  MessageLoop loop_;
  RecordingHost host_;
  ScopedHost scopedHost_{&host_};
};

TEST(DialogUnitsTest, FixedBaseUnits) {
  EXPECT_EQ(DialogUnitsToPixels(Rect::FromSize(0, 0, 604, 28)), (Rect{0, 0, 906, 45}));
  EXPECT_EQ(DialogUnitsToPixels(Rect::FromSize(52, 14, 140, 12)), (Rect{78, 22, 288, 42}));
  // A 906 x 48 bitmap centred in 906 x 45 starts one pixel above the top.
  EXPECT_EQ(Image::CentreOffset({0, 0, 906, 45}, {906, 48}), (Point{0, -1}));
}

// The driver runs during DoModal, so it sees the disabled owner and can click, type and pump
// timers. The checks after DoModal show the state the run left behind.
TEST_F(DialogTest, ModalDriverTypesPicksAndEndsWithOk) {
  WindowSpec ownerSpec;
  ownerSpec.style = WS_POPUP | WS_VISIBLE;
  ownerSpec.rect = {0, 0, 200, 100};
  Window owner;
  ASSERT_TRUE(owner.Create(nullptr, ownerSpec));
  bool ownerEnabledDuringRun = true;
  host_.SetModalDriver("LogonDialog", [&](Dialog& d) {
    ownerEnabledDuringRun = owner.IsEnabled();
    EXPECT_EQ(d.Text(), "登录");
    EXPECT_EQ(d.WindowRect().Width(), DialogUnitsToPixelsX(304));
    EXPECT_EQ(GetFocus(), d.Item(204)->hwnd());  // the first tab stop
    d.ItemAs<Button>(IDOK)->Click();             // empty server: refused, the dialog stays
    EXPECT_FALSE(d.Ended());
    d.ItemAs<Edit>(204)->Type("pbx.example");
    d.ItemAs<ComboBox>(229)->Pick(0);
    loop_.RunFor(3000);  // timers keep running while the dialog is up
    d.ItemAs<Button>(IDOK)->Click();
  });
  LogonDialog dlg;
  EXPECT_EQ(dlg.DoModal(&owner), IDOK);
  // The owner was disabled only while the dialog ran, and is enabled again afterwards.
  EXPECT_FALSE(ownerEnabledDuringRun);
  EXPECT_TRUE(owner.IsEnabled());
  // After the run the window is gone, and the timer started in OnInitDialog no longer counts in
  // the loop.
  EXPECT_FALSE(dlg.IsCreated());
  // The server was typed through the ES_UPPERCASE edit, hence capitals.
  EXPECT_EQ(dlg.server, "PBX.EXAMPLE");
  EXPECT_EQ(dlg.type, 0);
  EXPECT_EQ(dlg.timerTicks, 3);
  EXPECT_EQ(loop_.TimerCount(), 0u);
  // Only the refused first click showed a box.
  ASSERT_EQ(host_.MessageBoxes().size(), 1u);
  EXPECT_EQ(host_.MessageBoxes()[0].text, "请指定服务器！");
  ASSERT_EQ(host_.Modals().size(), 1u);
  EXPECT_EQ(host_.Modals()[0].result, IDOK);
}

// Every way out other than OK gives IDCANCEL: no driver, a driver that returns without ending the
// dialog, and Escape fed to the dialog-message routine. Each run is still recorded, hence three
// modals.
TEST_F(DialogTest, DialogsWithoutAnEndingDriverAreCancelled) {
  LogonDialog noDriver;
  EXPECT_EQ(noDriver.DoModal(), IDCANCEL);
  host_.SetModalDriver("LogonDialog", [](Dialog& d) { d.ItemAs<Edit>(204)->Type("x"); });
  LogonDialog walkedAway;
  EXPECT_EQ(walkedAway.DoModal(), IDCANCEL);
  host_.SetModalDriver("LogonDialog", [](Dialog& d) {
    EXPECT_TRUE(IsDialogMessage(d, Msg{d.Item(204)->hwnd(), WM_KEYDOWN, VK_ESCAPE, 0}));
    EXPECT_TRUE(d.Ended());
  });
  LogonDialog escaped;
  EXPECT_EQ(escaped.DoModal(), IDCANCEL);
  EXPECT_EQ(host_.Modals().size(), 3u);
}

// With 205 disabled, the Tab cycle is 204, 229, OK, Cancel and back to 204, and Shift+Tab from 204
// reaches Cancel. Return in the edit presses the default OK. The text set with SetText keeps its
// lower case, unlike the typed text in the modal test.
TEST_F(DialogTest, KeyboardNavigationMovesFocusAndPressesButtons) {
  host_.SetModalDriver("LogonDialog", [&](Dialog& d) {
    // Sends a key down to whatever has focus and expects the dialog-message routine to claim it.
    auto press = [&](uint32_t vk, bool shift = false) {
      Msg m{GetFocus(), WM_KEYDOWN, vk, shift ? kKeyShiftDown : 0};
      EXPECT_TRUE(IsDialogMessage(d, m));
    };
    auto focusId = [&] { return Window::FromHandle(GetFocus())->Id(); };
    d.Item(205)->Enable(false);
    EXPECT_EQ(focusId(), 204);
    press(VK_TAB);
    EXPECT_EQ(focusId(), 229);  // the disabled edit is skipped
    press(VK_TAB);
    press(VK_TAB);
    EXPECT_EQ(focusId(), IDCANCEL);
    press(VK_TAB);
    EXPECT_EQ(focusId(), 204);  // wraps
    press(VK_TAB, true);
    EXPECT_EQ(focusId(), IDCANCEL);
    d.ItemAs<Edit>(204)->SetText("srv");
    d.Item(204)->SetFocus();
    press(VK_RETURN);  // the default button
  });
  LogonDialog dlg;
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.server, "srv");
}

// A toolbar dialog living as a child window, with a get-message hook that hands every message
// for it to the dialog-message routine and then makes it a null message.
TEST_F(DialogTest, HookedChildDialogHandlesTabAndTheHostNeverSeesIt) {
  // The counters outlive the windows: their destruction still sends them messages.
  int hostKeys = 0;
  int editKeys = 0;
  int userMessages = 0;
  Window host;
  WindowSpec hs;
  hs.style = WS_POPUP | WS_VISIBLE;
  hs.rect = {0, 0, 906, 45};
  ASSERT_TRUE(host.Create(nullptr, hs));
  // Counts key downs that reach the host window, and returns false to let them through.
  host.Subclass([&](uint32_t m, WPARAM, LPARAM, LRESULT&) {
    hostKeys += m == WM_KEYDOWN;
    return false;
  });
  // The logon template is made a child, so it sits inside the host rather than running modally.
  DialogTemplate t = LogonTemplate();
  t.style = WS_CHILD | WS_VISIBLE;
  Dialog toolbar(t, "Toolbar");
  ASSERT_TRUE(toolbar.CreateIndirect(&host));
  // Counts keys that reach the edit. The Tab posted to it must not arrive, because the hook hands
  // it to the dialog routine, which moves focus instead.
  toolbar.Item(204)->Subclass([&](uint32_t m, WPARAM, LPARAM, LRESULT&) {
    editKeys += m == WM_KEYDOWN;
    return false;
  });
  toolbar.Subclass([&](uint32_t m, WPARAM, LPARAM, LRESULT&) {
    userMessages += m == WM_USER + 0x1000;
    return false;
  });
  // Runs on each message taken off the queue. A message the dialog routine handled is replaced by
  // an empty Msg, so normal dispatch has nothing left to deliver.
  const uint32_t hook = loop_.AddGetMessageHook([&](Msg& m) {
    if (IsDialogMessage(toolbar, m)) m = Msg{};
  });
  // Tab from 204 lands on 205, which is enabled in this test.
  toolbar.Item(204)->SetFocus();
  toolbar.Item(204)->Post(WM_KEYDOWN, VK_TAB);
  host.Post(WM_KEYDOWN, VK_TAB);  // not the dialog's: passes untouched
  toolbar.Post(WM_USER + 0x1000);
  loop_.PumpUntilIdle();
  EXPECT_EQ(Window::FromHandle(GetFocus())->Id(), 205);
  EXPECT_EQ(editKeys, 0);
  EXPECT_EQ(hostKeys, 1);
  EXPECT_EQ(userMessages, 1);  // dispatched once, by the dialog routine
  // The hook captures toolbar by reference, so it is removed while the dialog still exists.
  loop_.RemoveGetMessageHook(hook);
}

// QueueMessageBoxAnswer feeds the next box; a box with nothing queued answers IDOK. The recording
// host starts nothing, so ShellExecute fails. MessageBeep and PlayWave are both recorded as
// sounds, with the looping wave second.
TEST_F(DialogTest, HostRecordsWhatAPersonWouldSeeAndAnswers) {
  host_.QueueMessageBoxAnswer(IDNO);
  EXPECT_EQ(MessageBox(nullptr, "删除？", "确认", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(MessageBox(nullptr, "无法连接 CTI 服务器！", "Norvane呼叫中心平台", MB_OK | MB_ICONEXCLAMATION),
            IDOK);
  MessageBeep(0);
  PlayWave("201", {1, 2, 3}, true);
  EXPECT_FALSE(ShellExecute(nullptr, "open", "net", "time \\\\srv /set /y", "", 0));
  PopupMenu menu;
  // The false on item 2 disables it, as the pick of 2 below shows.
  menu.items = {{1, "代接(&P)"}, {2, "监听(&M)", false}};
  host_.QueueMenuAnswer(2);
  EXPECT_EQ(menu.Track(nullptr, {}), 0);  // a disabled item cannot be chosen
  host_.QueueMenuAnswer(1);
  EXPECT_EQ(menu.Track(nullptr, {}), 1);

  ASSERT_EQ(host_.MessageBoxes().size(), 2u);
  EXPECT_EQ(host_.MessageBoxes()[1].caption, "Norvane呼叫中心平台");
  EXPECT_EQ(host_.MessageBoxes()[1].type, MB_OK | MB_ICONEXCLAMATION);
  ASSERT_EQ(host_.Sounds().size(), 2u);
  EXPECT_EQ(host_.Sounds()[1].kind, SoundRequest::Kind::PlayLoop);
  ASSERT_EQ(host_.Launches().size(), 1u);
  EXPECT_EQ(host_.Launches()[0].parameters, "time \\\\srv /set /y");
  // Both Track calls are recorded, including the refused one.
  EXPECT_EQ(host_.Menus().size(), 2u);

  // Without a host of its own the process answers like a person pressing the first button and
  // starts nothing.
  SetHost(nullptr);
  EXPECT_EQ(MessageBox(nullptr, "x", "y", MB_YESNO), IDYES);
  EXPECT_FALSE(ShellExecute(nullptr, "open", "regsvr32.exe", "\"x\" /s", "", 0));
  // Puts the recording host back before the fixture's ScopedHost is undone.
  SetHost(&host_);
}

}  // namespace
}  // namespace platform::ui
