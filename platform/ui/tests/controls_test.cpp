/*
 * Exercises the edit, combo box, list box, list view, tab, button and toolbar controls by driving
 * them the way a user would. It checks both their state and the WM_COMMAND and WM_NOTIFY messages
 * their parent receives. Recorder is that parent: it logs each command and notification as an (id,
 * code) pair, keeps the item index of clicks, and answers TCN_SELCHANGING with a value the test
 * sets. ControlsTest creates one visible popup Recorder per test and builds children through Make,
 * which hands each child to the parent. The sorting tests use CompareListText as the reference
 * order.
 */
#include "platform/ui/controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/message_loop.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

// A parent that records the notifications of its children.
class Recorder : public Window {
 public:
  std::vector<std::pair<int, int>> commands;  // (id, code)
  std::vector<std::pair<int, int>> notifies;  // (id, code)
  std::vector<int> clickedItems;              // iItem of NM_CLICK / NM_DBLCLK
  // Returned for TCN_SELCHANGING. The tab test sets it nonzero to refuse a tab change and zero to
  // allow it.
  LRESULT selChangingAnswer = 0;

 protected:
  LRESULT WindowProc(uint32_t m, WPARAM w, LPARAM l) override {
    // The control id comes from the low word of wParam and the notification code from the high
    // word.
    if (m == WM_COMMAND) commands.emplace_back(LoWord(w), HiWord(w));
    if (m == WM_NOTIFY) {
      const auto* h = reinterpret_cast<const NMHDR*>(l);
      notifies.emplace_back(static_cast<int>(h->idFrom), h->code);
      // Only for these two codes is the header read as the start of an NMITEMACTIVATE.
      if (h->code == NM_CLICK || h->code == NM_DBLCLK) {
        clickedItems.push_back(reinterpret_cast<const NMITEMACTIVATE*>(l)->iItem);
      }
      if (h->code == TCN_SELCHANGING) return selChangingAnswer;
    }
    // Recorded messages still reach the base procedure; only TCN_SELCHANGING returns early.
    return Window::WindowProc(m, w, l);
  }
};

class ControlsTest : public ::testing::Test {
 protected:
  // Declared before the parent, so it is constructed first and destroyed after it.
  MessageLoop loop_;
  Recorder parent_;
  void SetUp() override {
    WindowSpec s;
    s.className = "Parent";
    s.style = WS_POPUP | WS_VISIBLE;
    s.rect = {0, 0, 400, 300};
    ASSERT_TRUE(parent_.Create(nullptr, s));
  }
  template <class T>
  T& Make(int32_t id, uint32_t style, Rect rect = {0, 0, 120, 24}, std::string text = "") {
    auto c = std::make_unique<T>();
    WindowSpec s;
    s.text = std::move(text);
    s.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | style;
    s.rect = rect;
    s.id = id;
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a reference.
    EXPECT_TRUE(c->Create(&parent_, s));
    // Adopt takes ownership and returns the stored pointer, which is cast back to T. The reference
    // stays usable while the parent holds the child.
    return *static_cast<T*>(parent_.Adopt(std::move(c)));
  }
};

TEST_F(ControlsTest, EditAppliesItsStylesToTypedInput) {
  // typed is fed as keystrokes. text is the stored content, shown is DisplayText, and rejected is
  // the expected RejectedCount.
  struct Case {
    uint32_t style;
    int32_t limit;
    const char* typed;
    const char* text;
    const char* shown;
    uint32_t rejected;
  };
  // With ES_NUMBER, "12a3 4" loses the 'a' and the space, giving "1234" with two rejected. The
  // backspace removes b. A limit of 3 drops 'd' without counting it as rejected.
  const Case cases[] = {
      {ES_UPPERCASE, 0, "server-1.lan", "SERVER-1.LAN", "SERVER-1.LAN", 0},
      {ES_NUMBER, 0, "12a3 4", "1234", "1234", 2},
      {ES_PASSWORD | ES_NUMBER, 0, "8001", "8001", "****", 0},
      {0, 0, "ab\bc", "ac", "ac", 0},
      {0, 3, "abcd", "abc", "abc", 0},
      {0, 0, "工作组", "工作组", "工作组", 0},
  };
  // Ids start at 101 because of the pre-increment. Each case gets a fresh edit, so styles never
  // mix.
  int id = 100;
  for (const Case& c : cases) {
    Edit& e = Make<Edit>(++id, c.style);
    e.SetLimitText(c.limit);
    // Cleared so that the command checked below can only come from this edit.
    parent_.commands.clear();
    e.Type(c.typed);
    EXPECT_EQ(e.Text(), c.text) << c.typed;
    EXPECT_EQ(e.DisplayText(), c.shown) << c.typed;
    EXPECT_EQ(e.RejectedCount(), c.rejected) << c.typed;
    ASSERT_FALSE(parent_.commands.empty());
    EXPECT_EQ(parent_.commands.back(), std::make_pair(id, static_cast<int>(EN_CHANGE)));
  }
}

TEST_F(ControlsTest, EditSelectionAndSetText) {
  Edit& e = Make<Edit>(1, ES_UPPERCASE);
  e.SetText("abc");  // set, not typed: kept as given
  EXPECT_EQ(parent_.commands, (std::vector<std::pair<int, int>>{{1, EN_CHANGE}}));
  // Selecting "b" and typing "xy" replaces it with upper-cased "XY", leaving the caret at 3.
  e.SetSel(1, 2);
  e.Type("xy");
  EXPECT_EQ(e.Text(), "aXYc");
  EXPECT_EQ(e.SelStart(), 3);
  // An end of -1 selects through the end of the text, so ReplaceSel replaces everything.
  e.SetSel(0, -1);
  e.ReplaceSel("q");
  EXPECT_EQ(e.Text(), "Q");
  e.SetReadOnly(true);
  e.Type("z");
  EXPECT_EQ(e.Text(), "Q");
}

TEST_F(ControlsTest, ComboBoxInsertsFindsAndSelects) {
  ComboBox& c = Make<ComboBox>(229, CBS_DROPDOWNLIST);
  EXPECT_EQ(c.InsertString(0, "物理分机"), 0);
  EXPECT_EQ(c.InsertString(1, "IP分机"), 1);
  // With only two entries, index 5 is refused.
  EXPECT_EQ(c.InsertString(5, "x"), CB_ERR);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(c.SetCurSel(1), 1);
  EXPECT_EQ(c.Text(), "IP分机");
  EXPECT_EQ(c.SetCurSel(2), CB_ERR);  // out of range clears the selection
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(c.Text(), "");
  EXPECT_TRUE(parent_.commands.empty());  // programmatic changes do not notify
  // Pick stands for a user choice and is the only call here that makes the combo box notify.
  c.Pick(0);
  EXPECT_EQ(parent_.commands, (std::vector<std::pair<int, int>>{{229, CBN_SELCHANGE}}));

  ComboBox& prefix = Make<ComboBox>(216, CBS_DROPDOWNLIST);
  // The entries are "", "9", "8", "7" at indices 0 to 3.
  for (const char* t : {"", "9", "8", "7"}) prefix.AddString(t);
  EXPECT_EQ(prefix.SelectString(-1, "8"), 2);
  EXPECT_EQ(prefix.SelectString(-1, ""), 0);  // an empty prefix matches the first entry
  EXPECT_EQ(prefix.FindString(-1, "6"), CB_ERR);
  // Starting after index 2, the search checks "7" at 3, wraps to the empty entry at 0, and finds
  // "9" at 1.
  EXPECT_EQ(prefix.FindString(2, "9"), 1);  // searches on from after `start`, wrapping

  ComboBox& sorted = Make<ComboBox>(3, CBS_DROPDOWNLIST | CBS_SORT);
  // The sort ignores case, so "A" comes first and an exact search for "C" finds "c" at 2.
  for (const char* t : {"b", "A", "c"}) sorted.AddString(t);
  EXPECT_EQ(sorted.GetItemText(0), "A");
  EXPECT_EQ(sorted.FindStringExact(-1, "C"), 2);
}

TEST_F(ControlsTest, SortedListsOrderByAnsiBytes) {
  ListBox& l = Make<ListBox>(217, LBS_SORT | LBS_NOTIFY);
  // In the ANSI code page (936) 李 comes before 张, though its code point is larger.
  for (const char* t : {"张三", "3002", "李四", "3000"}) l.AddString(t);
  std::vector<std::string> got;
  for (int i = 0; i < l.GetCount(); ++i) got.push_back(l.GetItemText(i));
  EXPECT_EQ(got, (std::vector<std::string>{"3000", "3002", "李四", "张三"}));
  // The double click first selects item 1, so LBN_SELCHANGE arrives before LBN_DBLCLK.
  l.DoubleClickItem(1);
  EXPECT_EQ(l.GetCurSel(), 1);
  EXPECT_EQ(parent_.commands, (std::vector<std::pair<int, int>>{{217, LBN_SELCHANGE}, {217, LBN_DBLCLK}}));
}

// Sorted lists and list views put each new item after every item it does not come before: in
// ANSI (GBK) byte order, letters without regard to case, equal texts in the order they came.
TEST_F(ControlsTest, SortedInsertsKeepAnsiOrderAndTheOrderOfEqualTexts) {
  std::vector<std::string> texts;
  const char* const words[] = {"张三", "abc",  "3002", "李四",   "ABC", "王五",
                               "Abc",  "3000", "ab",   "张三丰", "",    "李"};
  // Each round visits all twelve words once in a shuffled order, (i*5 + round*3) mod 12, because 5
  // and 12 share no factor. Rounds 0, 3 and 6 add no suffix, and the others append round % 2. This
  // yields duplicates and near-duplicates such as "abc", "abc0" and "ABC1".
  for (int round = 0; round < 7; ++round) {
    for (size_t i = 0; i < std::size(words); ++i) {
      texts.push_back(std::string(words[(i * 5 + static_cast<size_t>(round) * 3) % std::size(words)]) +
                      (round % 3 == 0 ? "" : std::to_string(round % 2)));
    }
  }
  // stable_sort keeps equal texts in the order they arrived. Because down uses the reversed
  // comparison rather than reversing up, equal texts keep their arrival order there too.
  std::vector<std::string> up = texts;
  std::stable_sort(up.begin(), up.end(),
                   [](const std::string& a, const std::string& b) { return CompareListText(a, b) < 0; });
  std::vector<std::string> down = texts;
  std::stable_sort(down.begin(), down.end(),
                   [](const std::string& a, const std::string& b) { return CompareListText(a, b) > 0; });
  // These confirm the comparison's two rules before the test relies on it: GBK byte order for
  // hanzi, and no regard to case for letters.
  ASSERT_LT(CompareListText("李四", "张三"), 0);
  ASSERT_EQ(CompareListText("abc", "ABC"), 0);

  struct Case {
    uint32_t style;
    const std::vector<std::string>& expected;
  };
  const Case cases[] = {{LVS_SORTASCENDING, up}, {LVS_SORTDESCENDING, down}};
  int id = 300;
  for (const Case& c : cases) {
    ListView& lv = Make<ListView>(id++, LVS_REPORT | c.style, {0, 0, 400, 200});
    lv.InsertColumn(0, "号码", LVCFMT_LEFT, 80);
    // Every item is inserted at index 0, so only the sort style decides the positions.
    for (const std::string& t : texts) lv.InsertItem(0, t);
    std::vector<std::string> got;
    for (int i = 0; i < lv.ItemCount(); ++i) got.push_back(lv.GetItemText(i, 0));
    EXPECT_EQ(got, c.expected) << c.style;
  }
  ListBox& box = Make<ListBox>(id++, LBS_SORT);
  for (const std::string& t : texts) box.AddString(t);
  std::vector<std::string> got;
  for (int i = 0; i < box.GetCount(); ++i) got.push_back(box.GetItemText(i));
  EXPECT_EQ(got, up);
  // The exact search ignores case and must return the first equal entry, the earliest of the abc0
  // spellings in sorted order.
  const auto firstAbc0 = std::find_if(up.begin(), up.end(),
                                      [](const std::string& t) { return CompareListText(t, "abc0") == 0; });
  EXPECT_EQ(box.FindStringExact(-1, "aBc0"), static_cast<int32_t>(firstAbc0 - up.begin()));
  // A prefix search for "李" must land on the bare "李" entry, which sorts ahead of "李四" and the
  // suffixed forms.
  EXPECT_EQ(box.GetItemText(box.FindString(-1, "李")), "李");
}

TEST_F(ControlsTest, ReportListViewKeepsColumnsItemsAndSelection) {
  ListView& lv = Make<ListView>(217, LVS_REPORT | LVS_SINGLESEL | LVS_SORTASCENDING, {0, 0, 400, 200});
  EXPECT_EQ(lv.InsertColumn(0, "分机号", LVCFMT_LEFT, 80), 0);
  EXPECT_EQ(lv.InsertColumn(1, "分机名称", LVCFMT_LEFT, 120), 1);
  EXPECT_EQ(lv.InsertColumn(2, "线路状态", LVCFMT_LEFT, 60), 2);
  // 8003 goes in first, 8001 sorts ahead of it, and 8002 lands between them at 1. The image index
  // 1 given to 8003 is read back at its final position, 2.
  EXPECT_EQ(lv.InsertItem(0, "8003", 1), 0);
  EXPECT_EQ(lv.InsertItem(0, "8001", 0), 0);
  EXPECT_EQ(lv.InsertItem(0, "8002"), 1);  // sorted, whatever the index asked
  lv.SetItemText(1, 2, "空闲");
  lv.SetItemData(2, 42);
  EXPECT_EQ(lv.GetItemText(1, 2), "空闲");
  // A cell never set reads as empty.
  EXPECT_EQ(lv.GetItemText(1, 1), "");
  EXPECT_EQ(lv.FindItemByData(42), 2);
  EXPECT_EQ(lv.GetItemImage(2), 1);
  EXPECT_EQ(lv.GetNextSelected(), -1);

  // The click on 0 and the double click on 2 report items 0, 2, 2, so the double click also
  // reports a click.
  lv.ClickItem(0);
  lv.DoubleClickItem(2);
  EXPECT_EQ(lv.GetNextSelected(), 2);
  EXPECT_EQ(lv.GetNextSelected(2), -1);  // single selection
  EXPECT_EQ(parent_.clickedItems, (std::vector<int>{0, 2, 2}));
  int changes = 0;
  for (auto [id, code] : parent_.notifies) changes += code == LVN_ITEMCHANGED;
  EXPECT_EQ(changes, 3);  // 0 selected, 0 deselected, 2 selected
  // Deleting the selected item leaves nothing selected.
  EXPECT_TRUE(lv.DeleteItem(2));
  EXPECT_EQ(lv.GetNextSelected(), -1);
  EXPECT_TRUE(lv.DeleteColumn(1));
  EXPECT_EQ(lv.GetItemText(1, 1), "空闲");  // the state column moved left
}

TEST_F(ControlsTest, TabControlSelectsAndNotifies) {
  TabControl& t = Make<TabControl>(222, 0, {0, 0, 300, 200});
  // -1 means no tab is selected.
  EXPECT_EQ(t.GetCurSel(), -1);
  t.InsertItem(0, "分机");
  EXPECT_EQ(t.GetCurSel(), 0);  // the first tab is selected
  t.InsertItem(1, "企业内");
  t.InsertItem(2, "企业外");
  EXPECT_EQ(t.SetCurSel(5), -1);
  // SetCurSel returns the previous selection, or -1 for an index out of range, and it does not
  // notify the parent.
  EXPECT_EQ(t.SetCurSel(1), 0);
  EXPECT_TRUE(parent_.notifies.empty());
  parent_.selChangingAnswer = 1;  // the parent refuses
  // The refused click still sends TCN_SELCHANGING but no TCN_SELCHANGE, and tab 1 stays selected.
  t.ClickTab(2);
  EXPECT_EQ(t.GetCurSel(), 1);
  parent_.selChangingAnswer = 0;
  t.ClickTab(2);
  EXPECT_EQ(t.GetCurSel(), 2);
  EXPECT_EQ(parent_.notifies, (std::vector<std::pair<int, int>>{
                                  {222, TCN_SELCHANGING}, {222, TCN_SELCHANGING}, {222, TCN_SELCHANGE}}));
  // The tabs sit side by side, above the display area.
  const Rect r0 = t.ItemRect(0);
  const Rect r1 = t.ItemRect(1);
  EXPECT_EQ(r0.right, r1.left);
  EXPECT_LE(r0.bottom, t.DisplayRect().top);
}

TEST_F(ControlsTest, ButtonsClickCheckAndRespectDisabling) {
  Button& push = Make<Button>(207, BS_PUSHBUTTON, {0, 0, 90, 21}, "呼出");
  Button& check = Make<Button>(223, BS_AUTOCHECKBOX);
  // WS_GROUP starts the group in which r1 and r2 uncheck each other.
  Button& r1 = Make<Button>(1, BS_AUTORADIOBUTTON | WS_GROUP);
  Button& r2 = Make<Button>(2, BS_AUTORADIOBUTTON);
  push.Click();
  EXPECT_TRUE(push.HasFocus());
  check.Click();
  EXPECT_EQ(check.GetCheck(), BST_CHECKED);
  check.Click();
  EXPECT_EQ(check.GetCheck(), BST_UNCHECKED);
  r1.Click();
  r2.Click();
  EXPECT_EQ(r1.GetCheck(), BST_UNCHECKED);
  EXPECT_EQ(r2.GetCheck(), BST_CHECKED);
  // Hot tracking follows the mouse until MouseLeave. A disabled button neither becomes hot nor
  // sends BN_CLICKED, so the command list ends with the radio clicks.
  push.MouseMove({3, 3});
  EXPECT_TRUE(push.IsHot());
  push.MouseLeave();
  EXPECT_FALSE(push.IsHot());
  push.Enable(false);
  push.Click();
  push.MouseMove({3, 3});
  EXPECT_FALSE(push.IsHot());
  EXPECT_EQ(parent_.commands,
            (std::vector<std::pair<int, int>>{
                {207, BN_CLICKED}, {223, BN_CLICKED}, {223, BN_CLICKED}, {1, BN_CLICKED}, {2, BN_CLICKED}}));
}

TEST_F(ControlsTest, ToolbarClicksOnlyEnabledVisibleButtons) {
  Toolbar& tb = Make<Toolbar>(1, 0, {0, 0, 600, 40});
  tb.AddButton(ToolbarButton{"ANSWER", "应答", "接听", 0});
  tb.AddButton(ToolbarButton{"", "", "", -1, true, true, true});
  tb.AddButton(ToolbarButton{"DROP", "挂断", "挂机", 1});
  EXPECT_EQ(tb.FindKey("DROP"), 2);
  // DROP, at index 2, reports command id 3, the only command the parent sees.
  EXPECT_EQ(tb.ButtonAt(2).commandId, 3);
  EXPECT_TRUE(tb.ClickButton(2));
  EXPECT_FALSE(tb.ClickButton(1));  // a separator
  tb.ButtonAt(0).enabled = false;
  EXPECT_FALSE(tb.ClickButton(0));
  tb.ButtonAt(0).enabled = true;
  // Disabling the whole toolbar blocks even a button that is itself enabled.
  tb.Enable(false);
  EXPECT_FALSE(tb.ClickButton(0));
  EXPECT_EQ(parent_.commands, (std::vector<std::pair<int, int>>{{3, BN_CLICKED}}));
  EXPECT_EQ(tb.ButtonRect(2).left, tb.ButtonSize().cx + 8);
}

TEST_F(ControlsTest, DestroyingTheParentFromAChildsHandlerIsSafe) {
  Button& b = Make<Button>(5, BS_PUSHBUTTON);
  // The parent is destroyed from inside the button's own WM_LBUTTONUP handling.
  b.Subclass([&](uint32_t m, WPARAM, LPARAM, LRESULT&) {
    if (m == WM_LBUTTONUP) parent_.Destroy();
    return false;
  });
  b.Click();  // the button is deleted once its own dispatch is over
  EXPECT_FALSE(parent_.IsCreated());
  // Destroying the parent also removes its adopted children, including the button whose dispatch
  // was running.
  EXPECT_TRUE(parent_.Children().empty());
}

}  // namespace
}  // namespace platform::ui
