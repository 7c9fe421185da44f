#include "platform/ui/compose.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/metrics.h"
#include "platform/ui/png.h"
#include "platform/ui/text.h"

namespace platform::ui {
namespace {

constexpr COLORREF kDialogBack = RGB(193, 222, 240);
constexpr COLORREF kFirstRow = RGB(255, 224, 224);

DialogTemplate MonitorTemplate() {
  DialogTemplate t;
  t.caption = "班长监控";
  t.du = {200, 120};
  t.items = {
      DialogItem::Make(203, kStaticClass, "监听中...", 4, 4, 120, 8),
      DialogItem::Make(204, kEditClass, "8001", 4, 16, 80, 12, WS_BORDER),
      DialogItem::Make(217, kListViewClass, "", 4, 32, 160, 60, LVS_REPORT | LVS_SHOWSELALWAYS,
                       WS_EX_CLIENTEDGE),
      DialogItem::Make(IDOK, kButtonClass, "退出", 130, 100, 60, 14),
  };
  return t;
}

// Colours its background and labels, and its list rows by custom draw, the way the program's
// dialogs do.
class MonitorDialog : public Dialog {
 public:
  MonitorDialog() : Dialog(MonitorTemplate(), "MonitorDialog") {}
  ~MonitorDialog() override { Destroy(); }

 protected:
  bool OnInitDialog() override {
    auto* list = ItemAs<ListView>(217);
    list->InsertColumn(0, "分机号", LVCFMT_LEFT, 50);
    list->InsertColumn(1, "分机名称", LVCFMT_LEFT, 60);
    list->InsertItem(0, "8001");
    list->SetItemData(0, 1);
    list->InsertItem(1, "8002");
    list->SetItemData(1, 2);
    return true;
  }
  LRESULT WindowProc(uint32_t m, WPARAM w, LPARAM l) override {
    if (m == WM_CTLCOLORDLG) return BrushToResult(SolidBrush(kDialogBack));
    if (m == WM_CTLCOLORSTATIC) {
      auto* c = reinterpret_cast<Canvas*>(w);
      c->bkMode = TRANSPARENT;
      c->textColour = RGB(0, 0, 255);
      return BrushToResult(HollowBrush());
    }
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == NM_CUSTOMDRAW) {
      auto* cd = reinterpret_cast<NMLVCUSTOMDRAW*>(l);
      if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
      if (cd->nmcd.dwDrawStage == CDDS_ITEMPREPAINT && cd->nmcd.lItemlParam == 1) {
        cd->clrTextBk = kFirstRow;
        return CDRF_NEWFONT;
      }
    }
    return Dialog::WindowProc(m, w, l);
  }
};

TEST(ComposeTest, SnapshotShowsEachWindowsColoursAndOpensAsPng) {
  MessageLoop loop;
  MonitorDialog dlg;
  ASSERT_TRUE(dlg.CreateIndirect(nullptr));
  const Image img = Compose(dlg);
  ASSERT_EQ(img.GetSize(), (Size{DialogUnitsToPixelsX(200), DialogUnitsToPixelsY(120)}));
  // The caption style gives the dialog a one-pixel frame around its client area.
  ASSERT_EQ(dlg.BorderWidth(), 1);
  EXPECT_EQ(img.At(0, 0), GetSysColor(COLOR_WINDOWFRAME));
  EXPECT_EQ(img.At(1, img.Height() - 2), kDialogBack);

  // Rectangles of children in the image.
  auto placed = [&](int id) { return dlg.Item(id)->WindowRect().Offset(1, 1); };
  auto origin = [&](int id) { return Point{placed(id).left, placed(id).top}; };
  // The label's hollow brush lets the dialog show through beside its text.
  const Rect label = placed(203);
  EXPECT_EQ(img.At(label.right - 2, label.top + 1), kDialogBack);
  // The edit: a frame, then its own white background.
  const Point e = origin(204);
  const Rect er = placed(204);
  EXPECT_EQ(img.At(e.x, e.y), GetSysColor(COLOR_WINDOWFRAME));
  EXPECT_EQ(img.At(er.right - 3, er.bottom - 3), GetSysColor(COLOR_WINDOW));
  // The first list row has the custom colour beyond its texts, the second the plain one.
  auto* list = dlg.ItemAs<ListView>(217);
  const Point l = origin(217);
  const int32_t edge = list->BorderWidth();
  const Rect row0 = list->ItemRect(0).Offset(l.x + edge, l.y + edge);
  const Rect row1 = list->ItemRect(1).Offset(l.x + edge, l.y + edge);
  EXPECT_EQ(img.At(row0.left + 105, row0.top + 2), kFirstRow);
  EXPECT_EQ(img.At(row1.left + 105, row1.top + 2), GetSysColor(COLOR_WINDOW));

  // The snapshot a person opens: the dialog below its title bar, which shows the caption.
  char dir[] = "/tmp/vxsnapXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/monitor.png";
  ASSERT_TRUE(Snapshot(dlg, path));
  const std::optional<Image> back = ReadPng(path);
  ASSERT_TRUE(back.has_value());
  const int32_t bar = GetSystemMetrics(SM_CYCAPTION);
  ASSERT_EQ(back->GetSize(), (Size{img.Width(), img.Height() + bar}));
  EXPECT_TRUE(back->SubImage({0, bar, img.Width(), img.Height() + bar}) == img);
  EXPECT_EQ(back->At(1, 1), GetSysColor(COLOR_ACTIVECAPTION));
  int captionText = 0;
  for (int y = 0; y < bar; ++y)
    for (int x = 0; x < img.Width() / 2; ++x)
      captionText += back->At(x, y) != GetSysColor(COLOR_ACTIVECAPTION);
  EXPECT_GT(captionText, 20);
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(ComposeTest, HiddenChildrenAreNotDrawnAndDisabledButtonsAreEmbossed) {
  ASSERT_TRUE(UseFontFile(""));  // placeholder boxes: every text pixel is drawn in full
  MessageLoop loop;
  MonitorDialog dlg;
  ASSERT_TRUE(dlg.CreateIndirect(nullptr));
  const Rect b = dlg.Item(IDOK)->WindowRect().Offset(1, 1);
  const COLORREF before = Compose(dlg).At(b.left, b.top);
  EXPECT_EQ(before, GetSysColor(COLOR_BTNHIGHLIGHT));  // the raised edge
  dlg.Item(IDOK)->Show(false);
  EXPECT_EQ(Compose(dlg).At(b.left, b.top), kDialogBack);
  dlg.Item(IDOK)->Show(true);
  dlg.Item(IDOK)->Enable(false);
  const Image disabled = Compose(dlg);
  int highlight = 0;
  for (int y = b.top + 3; y < b.bottom - 3; ++y) {
    for (int x = b.left + 3; x < b.right - 3; ++x)
      highlight += disabled.At(x, y) == GetSysColor(COLOR_BTNHIGHLIGHT);
  }
  EXPECT_GT(highlight, 0);  // the caption's embossed highlight
  ResetFontFile();
}

}  // namespace
}  // namespace platform::ui
