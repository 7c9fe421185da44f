// The look of the control's windows: the modal dialogs' colour scheme and button preset, the
// skinned push button and the dialog with a bitmap background.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"

namespace agentcontrol {

namespace ui = platform::ui;

constexpr ui::COLORREF kSkinBackground = ui::RGB(193, 222, 240);  // dialogs; normal buttons
constexpr ui::COLORREF kSkinHot = ui::RGB(98, 162, 229);          // hot and focused buttons
constexpr ui::COLORREF kSkinHotText = ui::RGB(255, 235, 17);

// The dialogs' colour handler, given the base dialog's answer to a WM_CTLCOLOR* request: the
// dialog background gets a solid brush of the skin colour, labels a transparent text background
// and the hollow brush; other requests keep the base answer.
ui::LRESULT SkinColourAnswer(uint32_t message, ui::WPARAM wParam, ui::LRESULT baseAnswer);

// A flat push button with an icon, a colour per state, a cursor and a tooltip. Colour slots:
// 0/1 background/text while hot (mouse over or pressed), 2/3 otherwise, 4 background while
// focused and not hot, 5 kept only.
class SkinButton : public ui::Button {
 public:
  static constexpr int32_t kSlotCount = 6;

  explicit SkinButton(const ui::ResourceTable* resources = nullptr);

  // `iconOut` (0: none) replaces the icon while the button is neither hot nor pressed. 1 when
  // the icon cannot be loaded (the button then shows none), else 0.
  int32_t SetIcon(int32_t iconId, int32_t iconOut = 0);
  // 1 when the cursor resource is missing (the default cursor stays), else 0.
  int32_t SetButtonCursor(int32_t cursorId, bool repaint = true);
  // 0, or 3 for a slot outside 0..5 (nothing changes).
  int32_t SetColour(int32_t slot, ui::COLORREF colour, bool repaint = true);
  std::optional<ui::COLORREF> GetColour(int32_t slot) const;
  void SetTooltipText(std::string_view text) { SetTooltip(text); }
  // Transparent drawing shows the parent's pixels under the button (taken at the next paint);
  // `keepHotBackground` still fills the hot background.
  void SetTransparent(bool transparent, bool keepHotBackground = false);
  bool IsTransparent() const { return transparent_; }

 protected:
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
  void PaintDefault(ui::Canvas& canvas) override;

 private:
  const ui::ResourceTable& resources_;
  std::array<ui::COLORREF, kSlotCount> colours_;
  std::optional<ui::Image> icon_;
  std::optional<ui::Image> iconOut_;
  bool transparent_ = false;
  bool keepHotBackground_ = false;
  std::optional<ui::Image> parentPixels_;
};

// The preset of the dialogs' buttons: icon, hand cursor and the skin colours.
void ApplyDialogButtonStyle(SkinButton& button, int32_t iconId, int32_t iconOut = 0);

// A modal dialog in the skin's colours: its background and labels answered by SkinColourAnswer.
class SkinDialog : public ui::Dialog {
 public:
  using ui::Dialog::Dialog;

 protected:
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
};

// A dialog whose background is a bitmap resource: tiled from the top-left corner, stretched over
// the client area, or centred over the normal background. While a bitmap is loaded, edits,
// buttons and labels draw on a transparent background. Bitmaps of 8 bits per pixel or fewer
// carry a palette, realised (modelled) when the dialog is asked to.
class BitmapBackdropDialog : public ui::Dialog {
 public:
  enum Mode : int32_t { kTile = 0, kStretch = 1, kCentre = 2 };

  BitmapBackdropDialog(ui::DialogTemplate tpl, std::string dialogClass,
                       const ui::ResourceTable* resources = nullptr);

  // False (and the normal background) when the bitmap cannot be loaded.
  bool SetBitmap(int32_t bitmapId, Mode mode);
  bool HasBitmap() const { return bitmap_.has_value(); }
  Mode BitmapMode() const { return mode_; }
  const std::vector<ui::COLORREF>& Palette() const { return palette_; }
  // How often the palette was realised in the foreground and in the background.
  int32_t ForegroundRealisations() const { return foreground_; }
  int32_t BackgroundRealisations() const { return background_; }

 protected:
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
  void EraseDefault(ui::Canvas& canvas) override;

 private:
  const ui::ResourceTable& resources_;
  std::optional<ui::Image> bitmap_;
  Mode mode_ = kTile;
  std::vector<ui::COLORREF> palette_;
  bool realised_ = false;
  int32_t foreground_ = 0;
  int32_t background_ = 0;
};

}  // namespace agentcontrol
