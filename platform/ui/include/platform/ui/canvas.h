// A drawing surface over an Image with the state painting code expects of a device context:
// logical origin, clip rectangle, text colour, background colour and mode, and font. Windows get
// one in WM_ERASEBKGND and WM_PAINT (wParam), and in the colour requests WM_CTLCOLOR* (wParam),
// whose answer is a brush (below) that the asking control fills its background with.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ui/image.h"
#include "platform/ui/types.h"

namespace platform::ui {

// DrawText flags.
constexpr uint32_t DT_LEFT = 0x000;
constexpr uint32_t DT_CENTER = 0x001;
constexpr uint32_t DT_RIGHT = 0x002;
constexpr uint32_t DT_VCENTER = 0x004;
constexpr uint32_t DT_BOTTOM = 0x008;
constexpr uint32_t DT_SINGLELINE = 0x020;
// Background modes.
constexpr int32_t TRANSPARENT = 1;
constexpr int32_t OPAQUE = 2;

// A brush as a colour request answers it: none (the control's default), solid, or hollow (the
// background is left as it is, so the parent shows through).
struct Brush {
  enum class Kind : uint8_t { None, Solid, Hollow };
  Kind kind = Kind::None;
  COLORREF colour = 0;
};
inline Brush SolidBrush(COLORREF colour) { return {Brush::Kind::Solid, colour & 0x00FFFFFFu}; }
inline Brush HollowBrush() { return {Brush::Kind::Hollow, 0}; }
LRESULT BrushToResult(const Brush& brush);
Brush BrushFromResult(LRESULT result);

class Canvas {
 public:
  explicit Canvas(Image& image);
  // `origin`: where logical 0,0 lies in the image; `clip`: image coordinates.
  Canvas(Image& image, Point origin, const Rect& clip);

  // A canvas for the logical rectangle `area` of this one: its origin is the area's top-left
  // corner, its clip the area within this clip. The drawing state is copied.
  Canvas Child(const Rect& area) const;

  Image& image() const { return *image_; }
  Point origin() const { return origin_; }
  // The clip in logical coordinates.
  Rect ClipRect() const;

  // Drawing state.
  COLORREF textColour = 0;
  COLORREF bkColour = 0xFFFFFF;
  int32_t bkMode = OPAQUE;
  Font font;

  struct State {
    COLORREF textColour;
    COLORREF bkColour;
    int32_t bkMode;
    Font font;
  };
  State Save() const { return {textColour, bkColour, bkMode, font}; }
  void Restore(const State& s);

  void FillRect(const Rect& rect, COLORREF colour);
  // Nothing for a hollow or empty brush.
  void FillRect(const Rect& rect, const Brush& brush);
  void FrameRect(const Rect& rect, COLORREF colour);
  void Draw3dRect(const Rect& rect, COLORREF topLeft, COLORREF bottomRight);
  void Line(Point a, Point b, COLORREF colour);
  // The ellipse inscribed in `rect` (right and bottom excluded): its inside in `brush`, its
  // one-pixel outline in `pen`.
  void Ellipse(const Rect& rect, COLORREF pen, const Brush& brush);
  COLORREF GetPixel(Point p) const;

  void DrawImage(const Image& src, Point at);
  void DrawImageKeyed(const Image& src, Point at, COLORREF key);
  void StretchImage(const Image& src, const Rect& area);
  void TileImage(const Image& src, const Rect& area);
  void DrawImageCentred(const Image& src, const Rect& area);

  Size TextExtent(std::string_view text) const;
  // One line at x, y (top); an opaque background mode fills the text's extent first.
  void TextOut(int32_t x, int32_t y, std::string_view text);
  // Text in `rect` by the DT_ flags; lines split at '\n'.
  void DrawText(std::string_view text, const Rect& rect, uint32_t flags);
  // Disabled text: `highlight` one pixel right and down, then `shadow`.
  void DrawTextEmbossed(std::string_view text, const Rect& rect, uint32_t flags, COLORREF highlight,
                        COLORREF shadow);

 private:
  Rect ToImage(const Rect& r) const { return r.Offset(origin_.x, origin_.y); }
  Point ToImage(Point p) const { return {p.x + origin_.x, p.y + origin_.y}; }
  void BlitClipped(const Image& src, Point at, const COLORREF* key);

  Image* image_;
  Point origin_;
  Rect clip_;
};

}  // namespace platform::ui
