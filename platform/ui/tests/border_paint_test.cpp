/*
 * Checks what a composed image of a parent window shows for a child edit that draws over its own
 * non-client border and may answer its own reflected colour request. SelfColouredEdit frames its
 * whole window rect in kOwn on WM_NCPAINT and, once answerOwn is set, answers the reflected
 * WM_CTLCOLOREDIT with a kOwn brush. ParentAnswering counts the WM_CTLCOLOREDIT requests that
 * reach it. The test composes twice, before and after answerOwn is set, and expects the count to
 * stay at one.
 */
#include <gtest/gtest.h>

#include "platform/ui/compose.h"
#include "platform/ui/controls.h"
#include "platform/ui/metrics.h"

namespace platform::ui {
namespace {

constexpr COLORREF kOwn = RGB(1, 2, 3);
constexpr COLORREF kParent = RGB(4, 5, 6);

// An edit that paints over its border and may answer its own colour request.
class SelfColouredEdit : public Edit {
 public:
  bool answerOwn = false;

 protected:
  LRESULT WindowProc(uint32_t m, WPARAM w, LPARAM l) override {
    if (m == WM_NCPAINT) {
      auto* c = reinterpret_cast<Canvas*>(w);
      c->FrameRect({0, 0, WindowRect().Width(), WindowRect().Height()}, kOwn);
      return 0;
    }
    // The reflected request arrives as kReflectedMessageBase plus WM_CTLCOLOREDIT. While answerOwn
    // is false it falls through to Edit's handling, and in the first compose the parent is then
    // asked.
    if (m == kReflectedMessageBase + WM_CTLCOLOREDIT && answerOwn) return BrushToResult(SolidBrush(kOwn));
    return Edit::WindowProc(m, w, l);
  }
};

class ParentAnswering : public Window {
 public:
  int asked = 0;

 protected:
  LRESULT WindowProc(uint32_t m, WPARAM w, LPARAM l) override {
    if (m == WM_CTLCOLOREDIT) {
      ++asked;
      return BrushToResult(SolidBrush(kParent));
    }
    return Window::WindowProc(m, w, l);
  }
};

TEST(BorderPaintTest, WidgetsPaintOverTheirBorderAndAnswerTheirOwnColourRequestFirst) {
  MessageLoop loop;
  ParentAnswering parent;
  ASSERT_TRUE(parent.Create(nullptr, {"", "", WS_POPUP | WS_VISIBLE, 0, {0, 0, 100, 40}, 0}));
  auto* edit = new SelfColouredEdit();
  parent.Adopt(std::unique_ptr<Window>(edit));
  ASSERT_TRUE(edit->Create(&parent, {kEditClass, "", WS_CHILD | WS_VISIBLE, WS_EX_CLIENTEDGE, {10, 10, 60, 30}, 1}));
  Image img = Compose(parent);
  EXPECT_EQ(img.At(10, 10), kOwn);  // over the client edge the layer drew
  EXPECT_EQ(img.At(11, 11), GetSysColor(COLOR_3DDKSHADOW));
  EXPECT_EQ(img.At(30, 20), kParent);
  EXPECT_EQ(parent.asked, 1);
  edit->answerOwn = true;
  img = Compose(parent);
  EXPECT_EQ(img.At(30, 20), kOwn);
  EXPECT_EQ(parent.asked, 1);  // the parent was not asked
  parent.Destroy();
}

}  // namespace
}  // namespace platform::ui
