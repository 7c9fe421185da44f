/*
 * Draws the control's flat edits, owner-drawn tab control and list into images, then checks single
 * pixels and colour counts against the expected frame, background, selection and text colours.
 * Each FlatEditTest case builds a popup parent holding one edit, on a virtual clock, so the hover
 * timer moves only through loop_.RunFor. UseFontFile("") is set up and undone around each fixture
 * test. ResetFontFile is called first wherever a written artefact needs real text.
 */
#include <gtest/gtest.h>

#include "DialogSkin.h"
#include "FlatEdit.h"
#include "TabCtrlEx.h"
#include "platform/ui/compose.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"
#include "platform/win/clock.h"
#include "skin_testlib.h"

namespace agentcontrol {
namespace {

using namespace platform::ui;
using test::CountColour;

// Unlike every colour a frame paints, so this colour at a sampled pixel can only be the parent
// showing through.
constexpr COLORREF kParentBack = RGB(10, 120, 30);
constexpr COLORREF kHotFrame = RGB(0, 0, 128);
constexpr COLORREF kWhite = RGB(255, 255, 255);

class FlatEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UseFontFile(""));
    parent_.SetBackColour(kParentBack);
    // A 200 by 60 popup, big enough to hold kAt and the extra edits placed at x 130 to 190.
    ASSERT_TRUE(parent_.Create(nullptr, {"", "", WS_POPUP | WS_VISIBLE, 0, {0, 0, 200, 60}, 0}));
    // The parent owns each edit that Make creates, so edit_ and the other raw pointers stay valid
    // until parent_.Destroy in TearDown.
    edit_ = Make("8001", 0);
  }
  void TearDown() override {
    parent_.Destroy();
    ResetFontFile();
  }
  CFlatEdit* Make(const char* text, uint32_t style, Rect at = kAt) {
    auto* e = new CFlatEdit();
    // Ownership passes to the parent before Create, so the edit is freed with the parent even when
    // Create fails.
    parent_.Adopt(std::unique_ptr<Window>(e));
    // WS_EX_CLIENTEDGE gives the border on which frame rings 1 and 2 lie.
    EXPECT_TRUE(e->Create(&parent_, {kEditClass, text, WS_CHILD | WS_VISIBLE | style, WS_EX_CLIENTEDGE, at, 9}));
    e->SetColours(kSkinBackground, kHotFrame);
    e->SetMargins(2);
    return e;
  }
  // Frame ring k (0: the client area's edge, 1 and 2 over the border) at the top and bottom middle.
  COLORREF Top(const Image& img, int k) const { return img.At(kAt.left + 50, kAt.top + 2 - k); }
  // With kAt's top at 20 and bottom at 44, Top samples y 22, 21 and 20 for rings 0 to 2, and
  // Bottom ring 0 samples y 41, all at x 70.
  COLORREF Bottom(const Image& img, int k) const { return img.At(kAt.left + 50, kAt.bottom - 3 + k); }
  // Makes the frame hot as a hover tick would.
  void HoverTick() {
    edit_->MouseMove({5, 5});
    // Running a full hover period lets the hover timer fire once after the move.
    loop_.RunFor(CFlatEdit::kHoverPeriodMs);
  }

  static constexpr Rect kAt = Rect::FromSize(20, 20, 100, 24);
  // scoped_ is declared after clock_, so it is built after the clock it points to and destroyed
  // before it.
  platform::win::VirtualClock clock_{1'000'000};
  platform::win::ScopedClock scoped_{&clock_};
  MessageLoop loop_;
  Window parent_;
  CFlatEdit* edit_ = nullptr;
};

TEST_F(FlatEditTest, FrameOfEachVariant) {
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
  struct Case {
    bool enabled, transparent, hot;
    COLORREF ring0, ring1, ring2, bottom0;
  };
  const Case cases[] = {
      {true, false, false, kWhite, face, kSkinBackground, kWhite},
      {true, false, true, kWhite, kHotFrame, kSkinBackground, kWhite},
      {false, false, false, face, kWhite, kSkinBackground, face},
      {false, false, true, face, kWhite, kSkinBackground, kWhite},
      // Transparent: the frames stop 6 pixels above the bottom; the border is not painted over.
      {true, true, false, kWhite, face, shadow, kParentBack},
      {true, true, true, kWhite, kHotFrame, shadow, kParentBack},
      {false, true, false, face, kWhite, shadow, kParentBack},
      {false, true, true, face, kWhite, shadow, kParentBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " transparent " << c.transparent << " hot " << c.hot);
    // The hover state is set while the edit is enabled and checked before the case's own enabled
    // state is applied, so a disabled case can still have a hot frame.
    edit_->Enable(true);
    edit_->SetTransparent(c.transparent, true);
    if (c.hot) {
      HoverTick();
    } else {
      // Leaving and then waiting one period clears any hot frame left by an earlier case.
      edit_->MouseLeave();
      loop_.RunFor(CFlatEdit::kHoverPeriodMs);
    }
    ASSERT_EQ(edit_->FrameHot(), c.hot);
    edit_->Enable(c.enabled);
    const Image img = Compose(parent_);
    EXPECT_EQ(Top(img, 0), c.ring0);
    EXPECT_EQ(Top(img, 1), c.ring1);
    EXPECT_EQ(Top(img, 2), c.ring2);
    EXPECT_EQ(Bottom(img, 0), c.bottom0);
  }
}

TEST_F(FlatEditTest, HoverTimerRunsWhileTheMouseRestsAndStopsOneTickAfterItLeaves) {
  EXPECT_EQ(loop_.TimerCount(), 0u);
  HoverTick();
  EXPECT_TRUE(edit_->FrameHot());
  loop_.RunFor(100);
  EXPECT_TRUE(edit_->FrameHot());
  // While the mouse rests, exactly one timer stays installed. After the mouse leaves, one more
  // period removes it.
  EXPECT_EQ(loop_.TimerCount(), 1u);
  EXPECT_EQ(Top(Compose(parent_), 1), kHotFrame);
  edit_->MouseLeave();
  loop_.RunFor(CFlatEdit::kHoverPeriodMs);
  EXPECT_FALSE(edit_->FrameHot());
  EXPECT_EQ(loop_.TimerCount(), 0u);
  EXPECT_EQ(Top(Compose(parent_), 1), GetSysColor(COLOR_BTNFACE));
}

TEST_F(FlatEditTest, OwnTextShowsTheSelectionAndTransparencyLetsTheParentThrough) {
  // Not transparent: the edit's own white background.
  EXPECT_EQ(Compose(parent_).At(kAt.right - 5, kAt.bottom - 4), kWhite);
  // From here, the pixel 5 left of the right edge and 4 above the bottom shows the parent.
  edit_->SetTransparent(true, false);
  EXPECT_EQ(Compose(parent_).At(kAt.right - 5, kAt.bottom - 4), kParentBack);
  ASSERT_TRUE(edit_->EnableOwnText());
  edit_->SetText("13812345678");
  edit_->SetSel(2, 5);
  Image img = Compose(parent_);
  // kAt inset by 2 on every side: x 22 to 118, y 22 to 42.
  const Rect client = Rect::FromSize(kAt.left + 2, kAt.top + 2, 96, 20);
  EXPECT_GT(CountColour(img, client, CFlatEdit::kSelectionBack), 0);
  EXPECT_EQ(img.At(kAt.right - 5, kAt.top + 4), kWhite);       // own text area: white
  EXPECT_EQ(img.At(kAt.right - 5, kAt.bottom - 4), kParentBack);  // its lowest 5 rows are not
  edit_->SetSel(0, 0);
  EXPECT_EQ(CountColour(Compose(parent_), client, CFlatEdit::kSelectionBack), 0);

  CFlatEdit* password = Make("secret", ES_PASSWORD, Rect::FromSize(130, 20, 60, 24));
  // A password edit refuses own-text drawing, yet still masks its text with one asterisk per
  // character.
  EXPECT_FALSE(password->EnableOwnText());
  EXPECT_FALSE(password->OwnText());
  EXPECT_EQ(password->DisplayText(), "******");
}

TEST_F(FlatEditTest, SnapshotOfTheVariants) {
  ResetFontFile();  // real text for the reviewer
  edit_->SetText("hover");
  HoverTick();
  CFlatEdit* plain = Make("8002", 0, Rect::FromSize(130, 4, 60, 24));
  CFlatEdit* off = Make("8003", 0, Rect::FromSize(130, 32, 60, 24));
  off->Enable(false);
  CFlatEdit* clear = Make("13812345678", 0, Rect::FromSize(20, 48, 100, 10));
  clear->SetTransparent(true, false);
  plain->EnableOwnText();
  EXPECT_TRUE(test::WriteArtefact(Compose(parent_), "flat-edits"));
}

// ---- Tab control and column fit ----------------------------------------------------------------

constexpr COLORREF kTabSelected = RGB(255, 255, 225);
constexpr COLORREF kControlBack = RGB(9, 9, 9);
constexpr COLORREF kRed = RGB(200, 0, 0);

TEST(TabCtrlExTest, ItemsInTheirColoursWithImagesAfterOneBlank) {
  ASSERT_TRUE(UseFontFile(""));
  MessageLoop loop;
  ImageList images;
  images.Add(Image(16, 16, kRed));
  CTabCtrlEx tab;
  ASSERT_TRUE(tab.Create(nullptr, {kTabControlClass, "", WS_POPUP | WS_VISIBLE, 0, {0, 0, 300, 100}, 0}));
  EXPECT_NE(tab.Style() & TCS_OWNERDRAWFIXED, 0u);
  tab.SetImageList(&images);
  tab.InsertItem(0, "分机", 0);
  tab.InsertItem(1, "内部电话簿", 0);
  tab.InsertItem(2, "外部电话簿", -1);
  tab.SetTextColours(RGB(0, 0, 255), RGB(0, 0, 0));
  // Colours for the selected tab, the unselected tabs, and the control's area past the last tab,
  // which is sampled at (295, 3).
  tab.SetBkColours(kTabSelected, kSkinBackground, kControlBack);
  tab.SetCurSel(0);

  const Image img = Compose(tab);
  const int32_t edge = GetSystemMetrics(SM_CYEDGE);
  // An item's image starts one blank in from the item's left edge, where a blank is the width of a
  // space in the tab's font.
  const int32_t blank = MeasureText(tab.GetFont(), " ").cx;
  const Rect r0 = tab.ItemRect(0), r1 = tab.ItemRect(1), r2 = tab.ItemRect(2);
  EXPECT_EQ(img.At(r0.right, r0.top + 1), kTabSelected);  // the selected tab is 2 pixels wider
  EXPECT_EQ(img.At(r1.right - 2, r1.top + edge), kSkinBackground);
  EXPECT_EQ(img.At(r1.left + blank, r1.top + edge), kRed);
  EXPECT_EQ(img.At(r1.left + blank - 1, r1.top + edge), kSkinBackground);
  EXPECT_EQ(img.At(r2.left + blank, r2.top + edge), kSkinBackground);  // no image, no blank
  EXPECT_EQ(img.At(295, 3), kControlBack);
  EXPECT_GT(CountColour(img, r0, RGB(0, 0, 255)), 0);
  EXPECT_GT(CountColour(img, r2, RGB(0, 0, 0)), 0);
  EXPECT_EQ(CountColour(img, r2, RGB(0, 0, 255)), 0);
  ResetFontFile();
  EXPECT_TRUE(test::WriteArtefact(Compose(tab), "tab-control"));
  tab.Destroy();
}

TEST(ListHelperTest, LastColumnFitsTheRestOfTheList) {
  MessageLoop loop;
  ListView list;
  // Without a list, or with a list that has no window, the result is 0 whatever the minimum.
  EXPECT_EQ(GetLastColumnFitWidth(nullptr, 5), 0);
  EXPECT_EQ(GetLastColumnFitWidth(&list, 5), 0);  // no window
  ASSERT_TRUE(list.Create(nullptr, {kListViewClass, "", WS_POPUP | WS_VISIBLE | LVS_REPORT, 0, {0, 0, 400, 200}, 0}));
  list.InsertColumn(0, "单位/联系人", LVCFMT_LEFT, 80);
  list.InsertColumn(1, "说明", LVCFMT_LEFT, 120);
  // The 400 width less 80 plus 120 for the columns, less the width of a vertical scroll bar.
  EXPECT_EQ(GetLastColumnFitWidth(&list, 0), 400 - 200 - GetSystemMetrics(SM_CXVSCROLL));
  list.InsertColumn(2, "电话号码", LVCFMT_LEFT, 300);
  // Columns totalling 500 already overflow the 400 width, so the fit falls to the given minimum: 0
  // here, then 50.
  EXPECT_EQ(GetLastColumnFitWidth(&list, 0), 0);
  EXPECT_EQ(GetLastColumnFitWidth(&list, 50), 50);
  list.Destroy();
}

}  // namespace
}  // namespace agentcontrol
