// A 32-bit image and the raster operations the controls' painting needs. Pixels are stored as
// 0xAABBGGRR (the colour value 0x00BBGGRR with alpha on top), so the bytes in memory are R, G, B,
// A. Every operation clips to the image; rectangles are half-open (right and bottom excluded).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ui/types.h"

namespace platform::ui {

class Image {
 public:
  Image() = default;
  // An opaque image filled with `fill`.
  Image(int32_t width, int32_t height, COLORREF fill = 0);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  Size GetSize() const { return {width_, height_}; }
  Rect Bounds() const { return {0, 0, width_, height_}; }
  bool Empty() const { return width_ <= 0 || height_ <= 0; }

  // Raw pixel (0xAABBGGRR); 0 outside.
  uint32_t Pixel(int32_t x, int32_t y) const;
  // The colour without alpha; 0 outside.
  COLORREF At(int32_t x, int32_t y) const { return Pixel(x, y) & 0x00FFFFFFu; }
  uint8_t Alpha(int32_t x, int32_t y) const { return static_cast<uint8_t>(Pixel(x, y) >> 24); }
  void SetPixel(int32_t x, int32_t y, COLORREF colour, uint8_t alpha = 255);
  // Mixes `colour` over the pixel with coverage `alpha` (0..255).
  void BlendPixel(int32_t x, int32_t y, COLORREF colour, uint8_t alpha);
  const std::vector<uint32_t>& Pixels() const { return pixels_; }
  std::vector<uint32_t>& Pixels() { return pixels_; }

  void Fill(const Rect& rect, COLORREF colour);
  // A one-pixel frame just inside `rect` (within `clip`).
  void FrameRect(const Rect& rect, COLORREF colour, const Rect& clip);
  void FrameRect(const Rect& rect, COLORREF colour) { FrameRect(rect, colour, Bounds()); }
  // Top and left edges in `topLeft`, bottom and right edges in `bottomRight` (within `clip`).
  void Draw3dRect(const Rect& rect, COLORREF topLeft, COLORREF bottomRight, const Rect& clip);
  void Draw3dRect(const Rect& rect, COLORREF topLeft, COLORREF bottomRight) {
    Draw3dRect(rect, topLeft, bottomRight, Bounds());
  }
  // From `a` up to but not including `b`, within `clip`.
  void Line(Point a, Point b, COLORREF colour, const Rect& clip);
  void Line(Point a, Point b, COLORREF colour) { Line(a, b, colour, Bounds()); }

  // Copies `src` (the part `srcRect`) with its top-left corner at `dst`. Source pixels are mixed
  // by their alpha (0 leaves the destination, 255 replaces it).
  void Blit(const Image& src, const Rect& srcRect, Point dst) { Copy(src, srcRect, dst, nullptr); }
  void Blit(const Image& src, Point dst) { Blit(src, src.Bounds(), dst); }
  // As Blit, but source pixels of colour `key` are left out.
  void BlitKeyed(const Image& src, const Rect& srcRect, Point dst, COLORREF key) {
    Copy(src, srcRect, dst, &key);
  }
  // Repeats `src` over `area` from its top-left corner.
  void Tile(const Image& src, const Rect& area);
  // Scales `src` to `area` (nearest pixel).
  void StretchNearest(const Image& src, const Rect& area);
  // The top-left corner that centres an image of size `inner` in `outer` (integer division
  // truncating towards zero, so a larger image starts above or left of the area).
  static Point CentreOffset(const Rect& outer, Size inner);
  void BlitCentred(const Image& src, const Rect& area) { Blit(src, CentreOffset(area, src.GetSize())); }

  // The image in grey (disabled icons): luminance, alpha kept.
  Image Grey() const;
  // Disabled text or glyphs: every pixel of `mask` with alpha is drawn in `highlight` one pixel
  // right and down of `at`, then in `shadow` at `at`.
  void Emboss(const Image& mask, Point at, COLORREF highlight, COLORREF shadow);

  Image SubImage(const Rect& rect) const;
  // Same size and same pixels.
  friend bool operator==(const Image&, const Image&) = default;

 private:
  void Copy(const Image& src, const Rect& srcRect, Point dst, const COLORREF* key);

  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<uint32_t> pixels_;
};

constexpr uint32_t PackPixel(COLORREF colour, uint8_t alpha = 255) {
  return (colour & 0x00FFFFFFu) | (static_cast<uint32_t>(alpha) << 24);
}

}  // namespace platform::ui
