/*
 * Checks the skinned button, the dialogs' colour handler and the bitmap background by composing
 * windows into images and reading single pixels. The SkinButtonTest fixture builds one button with
 * a solid red test icon inside a coloured parent window and paints it through the parent. Each
 * state (normal, hot, pressed, focused, disabled, transparent) is then judged by known pixels.
 * Captions are drawn as solid boxes, so counting a colour shows whether that caption colour is in
 * use. The backdrop tests load packed bitmaps whose pixels encode their own coordinates, so a
 * pixel read back names the bitmap pixel that landed there.
 */
#include <gtest/gtest.h>

#include "DialogSkin.h"
#include "Resources.h"
#include "platform/ui/compose.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"
#include "skin_testlib.h"

namespace agentcontrol {
namespace {

using namespace platform::ui;
using test::CountColour;

// These are distinct test colours: the parent's background, the icon's fill and the caption colour
// put into slot 3.
constexpr COLORREF kParentBack = RGB(10, 120, 30);
constexpr COLORREF kIconRed = RGB(200, 0, 0);
constexpr COLORREF kCaption = RGB(1, 2, 3);
constexpr int32_t kIcon = 1;

class SkinButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ResetFontFile in TearDown undoes this font choice.
    ASSERT_TRUE(UseFontFile(""));  // text as boxes: every caption pixel is inked
    resources_.AddIcon(kIcon, Image(16, 16, kIconRed));
    resources_.AddCursor(IDC_HAND_CURSOR);
    parent_.SetBackColour(kParentBack);
    ASSERT_TRUE(parent_.Create(nullptr, {"", "", WS_POPUP | WS_VISIBLE, 0, {0, 0, 200, 60}, 0}));
    button_ = new SkinButton(&resources_);
    // The parent takes ownership of the button, and button_ is kept only as a raw pointer into it.
    parent_.Adopt(std::unique_ptr<Window>(button_));
    // Control id 7 is the id that DoubleClickCountsAsASecondClick filters WM_COMMAND on.
    ASSERT_TRUE(button_->Create(&parent_, {kButtonClass, "OK", WS_CHILD | WS_VISIBLE, 0, kAt, 7}));
    ApplyDialogButtonStyle(*button_, kIcon);
    // Slot 3 gets kCaption so the test can tell, by counting pixels, when that slot's caption
    // colour is painted.
    button_->SetColour(3, kCaption);
  }
  void TearDown() override {
    parent_.Destroy();
    ResetFontFile();
  }
  // The button's part of the composed parent.
  Image Paint() { return Compose(parent_).SubImage(kAt); }

  // The button's rectangle in the parent is 120 by 28 at (20, 16), so the painted sub-image spans
  // x 0..119 and y 0..27.
  static constexpr Rect kAt = Rect::FromSize(20, 16, 120, 28);
  MessageLoop loop_;
  ResourceTable resources_;
  Window parent_;
  SkinButton* button_ = nullptr;
};

TEST_F(SkinButtonTest, StatesPaintTheirSlotsFramesAndIcon) {
  const COLORREF hi = GetSysColor(COLOR_BTNHIGHLIGHT);
  const COLORREF sh = GetSysColor(COLOR_BTNSHADOW);
  const Point corner{117, 3};  // beside the caption
  // Normal: slot 2, no frame, icon 3 pixels from the left and centred vertically.
  Image img = Paint();
  EXPECT_EQ(img.At(corner.x, corner.y), kSkinBackground);
  EXPECT_EQ(img.At(0, 0), kSkinBackground);
  // A 16-pixel icon in a 28-pixel-high button is centred at y = (28 - 16) / 2 = 6. With x = 3, (3,
  // 6) is its top-left pixel and (2, 6) lies just left of it.
  EXPECT_EQ(img.At(3, 6), kIconRed);
  EXPECT_EQ(img.At(2, 6), kSkinBackground);
  EXPECT_GT(CountColour(img, img.Bounds(), kCaption), 0);

  // Hot: slot 0 background, raised frame, slot 1 caption.
  button_->MouseMove({5, 5});
  img = Paint();
  EXPECT_EQ(img.At(corner.x, corner.y), kSkinHot);
  // The raised frame puts the highlight on the top-left pixel and the shadow on the bottom-right
  // one, (119, 27).
  EXPECT_EQ(img.At(0, 0), hi);
  EXPECT_EQ(img.At(119, 27), sh);
  EXPECT_GT(CountColour(img, img.Bounds(), kSkinHotText), 0);
  EXPECT_EQ(CountColour(img, img.Bounds(), kCaption), 0);

  // Pressed: sunken frame, icon and caption one pixel right and down.
  button_->Send(WM_LBUTTONDOWN);
  img = Paint();
  // Pressing swaps the two colours for a sunken frame and moves the icon's top-left from (3, 6) to
  // (4, 7).
  EXPECT_EQ(img.At(0, 0), sh);
  EXPECT_EQ(img.At(119, 27), hi);
  EXPECT_NE(img.At(3, 6), kIconRed);
  EXPECT_EQ(img.At(4, 7), kIconRed);
  button_->Send(WM_LBUTTONUP);
  // Releasing and leaving puts the button back to neither pressed nor hot before the focus check.
  button_->MouseLeave();

  // Focused and not hot: slot 4 background, slot 3 caption, no frame.
  ASSERT_TRUE(button_->HasFocus());
  img = Paint();
  EXPECT_EQ(img.At(corner.x, corner.y), 0xE5A262u);
  EXPECT_EQ(img.At(0, 0), 0xE5A262u);
  EXPECT_GT(CountColour(img, img.Bounds(), kCaption), 0);

  // Disabled: grey icon, embossed caption.
  button_->Enable(false);
  img = Paint();
  // (10, 12) lies inside the icon (x 3..18, y 6..21), so a grey icon must give equal red, green
  // and blue there.
  const COLORREF grey = img.At(10, 12);
  EXPECT_EQ(GetRValue(grey), GetGValue(grey));
  EXPECT_EQ(GetGValue(grey), GetBValue(grey));
  EXPECT_EQ(CountColour(img, img.Bounds(), kIconRed), 0);
  // The strip from x = 20, right of the icon, holds the caption. An embossed caption shows both
  // the highlight and the shadow there.
  EXPECT_GT(CountColour(img, Rect{20, 0, 120, 28}, hi), 0);
  EXPECT_GT(CountColour(img, Rect{20, 0, 120, 28}, sh), 0);
}

TEST_F(SkinButtonTest, TransparentDrawingShowsTheParentUnlessTheHotBackgroundIsKept) {
  // (117, 3) holds only background, so it shows what the transparent button copied from the
  // parent.
  button_->SetTransparent(true);
  Image img = Paint();
  EXPECT_EQ(img.At(117, 3), kParentBack);
  // The copy is taken at the first paint: a later parent colour does not show.
  parent_.SetBackColour(RGB(0, 0, 0));
  EXPECT_EQ(Paint().At(117, 3), kParentBack);
  // WM_SYSCOLORCHANGE makes the next paint take a fresh copy, which now shows the parent's black.
  button_->Send(WM_SYSCOLORCHANGE);
  EXPECT_EQ(Paint().At(117, 3), RGB(0, 0, 0));
  // Hot alone still paints transparently. Only the second argument of SetTransparent keeps the hot
  // background.
  button_->MouseMove({5, 5});
  EXPECT_EQ(Paint().At(117, 3), RGB(0, 0, 0));
  button_->SetTransparent(true, true);
  EXPECT_EQ(Paint().At(117, 3), kSkinHot);
}

TEST_F(SkinButtonTest, SettersReportMissingResourcesAndBadSlots) {
  // Slots 6 and -1 are refused with code 3. A missing cursor or icon gives 1, and a good icon
  // gives 0.
  EXPECT_EQ(button_->SetColour(6, RGB(1, 1, 1)), 3);
  EXPECT_EQ(button_->SetColour(-1, RGB(1, 1, 1)), 3);
  EXPECT_EQ(button_->GetColour(2), kSkinBackground);
  EXPECT_EQ(button_->GetColour(0), kSkinHot);
  EXPECT_EQ(button_->GetColour(1), kSkinHotText);
  EXPECT_EQ(button_->GetColour(4), kSkinHot);
  EXPECT_EQ(button_->CursorId(), IDC_HAND_CURSOR);
  EXPECT_EQ(button_->SetButtonCursor(999), 1);
  // A failed cursor change keeps the hand cursor.
  EXPECT_EQ(button_->CursorId(), IDC_HAND_CURSOR);
  EXPECT_EQ(button_->SetIcon(999), 1);
  // After the failed SetIcon the button has no icon, so (3, 6), the icon's usual top-left, shows
  // the background.
  EXPECT_EQ(Paint().At(3, 6), kSkinBackground);  // no icon shown
  // Without a caption the icon is centred.
  EXPECT_EQ(button_->SetIcon(kIcon), 0);
  button_->SetText("");
  // Centred in 120 pixels, the icon starts at (120 - 16) / 2 = 52, so column 52 is red and column
  // 51 is background.
  EXPECT_EQ(Paint().At(52, 6), kIconRed);
  EXPECT_EQ(Paint().At(51, 6), kSkinBackground);
}

TEST_F(SkinButtonTest, DoubleClickCountsAsASecondClick) {
  int clicks = 0;
  parent_.Subclass([&](uint32_t m, WPARAM w, LPARAM, LRESULT&) {
    // The low word of wParam is the control id 7 and the high word is the notification code.
    if (m == WM_COMMAND && (w & 0xFFFF) == 7 && (w >> 16) == BN_CLICKED) ++clicks;
    return false;
  });
  button_->DoubleClick();
  EXPECT_EQ(clicks, 2);
}

// These buttons are built without the test resource table. SetIcon answering 0 for each id shows
// that the control's own icons load, and WriteArtefact returning true also means the PNG read back
// matched.
TEST(DialogButtonPreset, RealArtworkLoadsAndTheDialogButtonsAreSnapshot) {
  MessageLoop loop;
  Window parent;
  parent.SetBackColour(kSkinBackground);
  ASSERT_TRUE(parent.Create(nullptr, {"", "", WS_POPUP | WS_VISIBLE, 0, {0, 0, 400, 40}, 0}));
  const struct {
    int32_t icon;
    const char* caption;
    bool enabled;
  } buttons[] = {{228, "确定", true}, {231, "取消", true}, {217, "呼出", true}, {243, "刷新", false}};
  std::vector<SkinButton*> made;
  int32_t x = 4;
  for (const auto& b : buttons) {
    auto* button = new SkinButton();
    parent.Adopt(std::unique_ptr<Window>(button));
    ASSERT_TRUE(button->Create(&parent, {kButtonClass, b.caption, WS_CHILD | WS_VISIBLE, 0,
                                         Rect::FromSize(x, 6, 90, 28), 100 + x}));
    ApplyDialogButtonStyle(*button, b.icon);
    EXPECT_EQ(button->SetIcon(b.icon), 0) << b.icon;
    button->Enable(b.enabled);
    made.push_back(button);
    x += 96;
  }
  // The second button is made hot so the snapshot includes the hot state.
  made[1]->MouseMove({3, 3});
  EXPECT_TRUE(test::WriteArtefact(Compose(parent), "dialog-buttons"));
  parent.Destroy();
}

// ---- The dialogs' colour handler and the bitmap background ------------------------------------

DialogTemplate PlainTemplate() {
  DialogTemplate t;
  t.du = {100, 40};
  t.style = WS_POPUP;
  t.items = {DialogItem::Make(300, kStaticClass, "标签", 4, 4, 60, 10)};
  return t;
}

class SkinnedDialog : public Dialog {
 public:
  SkinnedDialog() : Dialog(PlainTemplate(), "SkinnedDialog") {}
  ~SkinnedDialog() override { Destroy(); }

 protected:
  LRESULT WindowProc(uint32_t m, WPARAM w, LPARAM l) override {
    // The base procedure runs first. For the control-colour messages, its answer is then handed to
    // SkinColourAnswer, which gives the final result.
    const LRESULT base = Dialog::WindowProc(m, w, l);
    if (m >= WM_CTLCOLORMSGBOX && m <= WM_CTLCOLORSTATIC) return SkinColourAnswer(m, w, base);
    return base;
  }
};

TEST(DialogSkinTest, LabelsHaveNoBackgroundBox) {
  MessageLoop loop;
  SkinnedDialog dlg;
  ASSERT_TRUE(dlg.CreateIndirect(nullptr));
  const Image img = Compose(dlg);
  const Rect label = dlg.Item(300)->WindowRect();
  EXPECT_EQ(img.At(2, 2), kSkinBackground);
  // The label's bottom-right pixel must show the skin background too, and no button-face pixel may
  // remain anywhere in the dialog.
  EXPECT_EQ(img.At(label.right - 1, label.bottom - 1), kSkinBackground);
  EXPECT_EQ(CountColour(img, img.Bounds(), GetSysColor(COLOR_BTNFACE)), 0);
}

class Backdrop : public BitmapBackdropDialog {
 public:
  explicit Backdrop(const ResourceTable* r) : BitmapBackdropDialog(PlainTemplate(), "Backdrop", r) {}
  ~Backdrop() override { Destroy(); }
};

// Puts a pixel's own x and y into red and green, with blue fixed at 77, so a pixel read back tells
// which bitmap pixel it came from. Coordinates wrap at 256.
uint32_t Coded(int32_t x, int32_t y) { return RGB(static_cast<uint8_t>(x), static_cast<uint8_t>(y), 77); }

TEST(BitmapBackdropTest, TileStretchAndCentre) {
  MessageLoop loop;
  ResourceTable res;
  Backdrop dlg(&res);
  ASSERT_TRUE(dlg.CreateIndirect(nullptr));
  const Rect c = dlg.ClientRect();
  res.AddBitmap(1, test::PackedBitmap(3, 2, 24, Coded));
  // The centred bitmap is 5 pixels wider than the area and 4 lower: -5 / 2 truncates to -2.
  res.AddBitmap(2, test::PackedBitmap(c.Width() + 5, c.Height() - 4, 24, Coded));
  const COLORREF normal = GetSysColor(COLOR_BTNFACE);

  ASSERT_TRUE(dlg.SetBitmap(1, BitmapBackdropDialog::kTile));
  Image img = Compose(dlg);
  EXPECT_EQ(img.At(0, 0), Coded(0, 0));
  // Tiling a 3 by 2 bitmap repeats it every 3 columns and 2 rows: (3, 2) shows bitmap pixel (0, 0)
  // again and (4, 3) shows (1, 1).
  EXPECT_EQ(img.At(3, 2), Coded(0, 0));
  EXPECT_EQ(img.At(4, 3), Coded(1, 1));

  ASSERT_TRUE(dlg.SetBitmap(1, BitmapBackdropDialog::kStretch));
  img = Compose(dlg);
  EXPECT_EQ(img.At(0, 0), Coded(0, 0));
  // Stretched, the client's bottom-right pixel maps to the bitmap's last pixel, (2, 1).
  EXPECT_EQ(img.At(c.right - 1, c.bottom - 1), Coded(2, 1));
  EXPECT_EQ(img.At(c.right - 1, 0), Coded(2, 0));

  ASSERT_TRUE(dlg.SetBitmap(2, BitmapBackdropDialog::kCentre));
  img = Compose(dlg);
  // The centred bitmap is 4 rows shorter, so it starts at y = 4 / 2 = 2 and rows 0 and 1 keep the
  // normal background. Its left edge is at -2, so client x shows column x + 2: (70, 2) is (72, 0),
  // and the last column is Width() + 1.
  EXPECT_EQ(img.At(c.right - 1, 0), normal);  // above the bitmap: the normal background
  EXPECT_EQ(img.At(c.right - 1, 1), normal);
  EXPECT_EQ(img.At(c.right - 1, 2), Coded(c.Width() + 1, 0));
  EXPECT_EQ(img.At(70, 2), Coded(72, 0));

  // A bitmap that cannot be loaded leaves the normal background.
  EXPECT_FALSE(dlg.SetBitmap(99, BitmapBackdropDialog::kTile));
  EXPECT_FALSE(dlg.HasBitmap());
  EXPECT_EQ(Compose(dlg).At(c.right - 1, 2), normal);
}

TEST(BitmapBackdropTest, ChildrenShowTheBitmapAndPalettesAreRealised) {
  MessageLoop loop;
  ResourceTable res;
  res.AddBitmap(8, test::PackedBitmap(4, 4, 8, [](int32_t x, int32_t y) { return 0x40u + x + 4 * y; }));
  res.AddBitmap(24, test::PackedBitmap(4, 4, 24, Coded));
  Backdrop dlg(&res);
  ASSERT_TRUE(dlg.CreateIndirect(nullptr));
  const Rect label = dlg.Item(300)->WindowRect();
  ASSERT_TRUE(dlg.SetBitmap(24, BitmapBackdropDialog::kTile));
  const Image img = Compose(dlg);
  const int32_t x = label.right - 1, y = label.bottom - 1;
  EXPECT_EQ(img.At(x, y), Coded(x % 4, y % 4));
  // A 24-bit bitmap brings no palette, so WM_QUERYNEWPALETTE answers 0.
  EXPECT_TRUE(dlg.Palette().empty());
  EXPECT_EQ(dlg.Send(WM_QUERYNEWPALETTE), 0);

  ASSERT_TRUE(dlg.SetBitmap(8, BitmapBackdropDialog::kTile));
  EXPECT_EQ(dlg.Palette().size(), 256u);
  // Pixel (1, 0) holds index 0x40 + 1 = 0x41, which the grey palette maps to grey 0x41.
  EXPECT_EQ(Compose(dlg).At(1, 0), RGB(0x41, 0x41, 0x41));
  const uint32_t before = dlg.InvalidateCount();
  // Realising in the foreground answers 1 each time, but only the first call, where the colours
  // changed, invalidates the dialog.
  EXPECT_EQ(dlg.Send(WM_QUERYNEWPALETTE), 1);
  EXPECT_EQ(dlg.InvalidateCount(), before + 1);  // colours changed: repaint
  EXPECT_EQ(dlg.Send(WM_QUERYNEWPALETTE), 1);
  EXPECT_EQ(dlg.InvalidateCount(), before + 1);
  EXPECT_EQ(dlg.ForegroundRealisations(), 2);
  // A palette change announced by the dialog itself is ignored. One from another window realises
  // the palette in the background.
  dlg.Send(WM_PALETTECHANGED, reinterpret_cast<WPARAM>(dlg.hwnd()));
  EXPECT_EQ(dlg.BackgroundRealisations(), 0);
  dlg.Send(WM_PALETTECHANGED, reinterpret_cast<WPARAM>(HandleFromId(4242)));
  EXPECT_EQ(dlg.BackgroundRealisations(), 1);
}

TEST(BitmapBackdropTest, ToolbarBitmapLoadsFromTheControlsResources) {
  const auto dib = AgentResources().LoadBitmap(IDB_TOOLBAR_BACK);
  ASSERT_TRUE(dib.has_value());
  EXPECT_EQ(dib->image.GetSize(), (Size{906, 48}));
  EXPECT_EQ(dib->info.bitsPerPixel, 24);
  for (int32_t id : {211, 212, 213, 214, 215, 216, 217, 220, 228, 231, 232, 233, 234, 241, 242, 243, 248})
    EXPECT_TRUE(AgentResources().LoadIcon(id).has_value()) << id;
  EXPECT_TRUE(AgentResources().HasCursor(IDC_HAND_CURSOR));
}

}  // namespace
}  // namespace agentcontrol
