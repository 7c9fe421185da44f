/*
 * Provides a 32-bit pixel image stored row by row in one vector, with red in the low byte, then
 * green and blue, and alpha in the top byte. Every operation clips to the image, so coordinates
 * outside it are ignored. SetPixel and Fill overwrite pixels, while BlendPixel, Copy,
 * StretchNearest and Emboss composite with Mix.
 */
#include "platform/ui/image.h"

#include <algorithm>
#include <cstdlib>

namespace platform::ui {
namespace {

// Source-over compositing with rounding. Full source alpha returns the source and zero alpha
// returns the destination untouched. White over black at alpha 128 gives a channel of (255·128 +
// 127) / 255 = 128; over an opaque destination the alpha becomes 128 + (255·127 + 127) / 255 =
// 255. Colour channels are not weighted by the destination's alpha.
uint32_t Mix(uint32_t dst, uint32_t src) {
  const uint32_t a = src >> 24;
  if (a == 255) return src;
  if (a == 0) return dst;
  auto ch = [&](int shift) {
    const uint32_t s = (src >> shift) & 0xFF;
    const uint32_t d = (dst >> shift) & 0xFF;
    return ((s * a + d * (255 - a) + 127) / 255) << shift;
  };
  const uint32_t da = dst >> 24;
  const uint32_t outA = a + (da * (255 - a) + 127) / 255;
  return ch(0) | ch(8) | ch(16) | (outA << 24);
}

}  // namespace

// Negative sizes become 0, giving an empty image. The pixel count is multiplied in size_t so large
// sizes do not overflow int32_t.
Image::Image(int32_t width, int32_t height, COLORREF fill)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_), PackPixel(fill)) {}

uint32_t Image::Pixel(int32_t x, int32_t y) const {
  // Out-of-range reads give 0, which is transparent black.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<size_t>(y) * width_ + x];
}

void Image::SetPixel(int32_t x, int32_t y, COLORREF colour, uint8_t alpha) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // The colour and alpha replace the pixel; nothing is blended.
  pixels_[static_cast<size_t>(y) * width_ + x] = PackPixel(colour, alpha);
}

void Image::BlendPixel(int32_t x, int32_t y, COLORREF colour, uint8_t alpha) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint32_t& p = pixels_[static_cast<size_t>(y) * width_ + x];
  p = Mix(p, PackPixel(colour, alpha));
}

void Image::Fill(const Rect& rect, COLORREF colour) {
  // Clipped to the image, then overwritten with no blending.
  const Rect r = rect.Intersect(Bounds());
  const uint32_t v = PackPixel(colour);
  for (int32_t y = r.top; y < r.bottom; ++y) {
    std::fill_n(pixels_.begin() + static_cast<size_t>(y) * width_ + r.left, r.Width(), v);
  }
}

void Image::FrameRect(const Rect& rect, COLORREF colour, const Rect& clip) {
  Draw3dRect(rect, colour, colour, clip);
}

// Top and left edges take topLeft; bottom and right edges take bottomRight. The top edge stops one
// pixel short of the right and the left edge one short of the bottom, so the top-right and
// bottom-left corners take bottomRight. For {0,0,4,3} the top row covers x 0–2, the left column y
// 0–1, the bottom row x 0–3 and the right column y 0–2.
void Image::Draw3dRect(const Rect& rect, COLORREF topLeft, COLORREF bottomRight, const Rect& clip) {
  if (rect.Empty()) return;
  Fill(Rect{rect.left, rect.top, rect.right - 1, rect.top + 1}.Intersect(clip), topLeft);
  Fill(Rect{rect.left, rect.top, rect.left + 1, rect.bottom - 1}.Intersect(clip), topLeft);
  Fill(Rect{rect.left, rect.bottom - 1, rect.right, rect.bottom}.Intersect(clip), bottomRight);
  Fill(Rect{rect.right - 1, rect.top, rect.right, rect.bottom}.Intersect(clip), bottomRight);
}

// Integer Bresenham stepping from a towards b. The loop ends on reaching b, so b itself is never
// drawn, and a line with a equal to b draws nothing. Points outside the clip are skipped.
void Image::Line(Point a, Point b, COLORREF colour, const Rect& clip) {
  const Rect c = clip.Intersect(Bounds());
  int32_t x = a.x;
  int32_t y = a.y;
  const int32_t dx = std::abs(b.x - a.x);
  const int32_t dy = -std::abs(b.y - a.y);
  const int32_t sx = a.x < b.x ? 1 : -1;
  const int32_t sy = a.y < b.y ? 1 : -1;
  int32_t err = dx + dy;
  while (x != b.x || y != b.y) {
    if (c.Contains({x, y})) SetPixel(x, y, colour);
    const int32_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void Image::Copy(const Image& src, const Rect& srcRect, Point dst, const COLORREF* key) {
  const Rect s = srcRect.Intersect(src.Bounds());
  if (s.Empty()) return;
  // The destination area the clipped source covers, then clipped to this image.
  const Rect d0 =
      Rect::FromSize(dst.x + (s.left - srcRect.left), dst.y + (s.top - srcRect.top), s.Width(), s.Height());
  const Rect d = d0.Intersect(Bounds());
  for (int32_t y = d.top; y < d.bottom; ++y) {
    const int32_t sy = s.top + (y - d0.top);
    for (int32_t x = d.left; x < d.right; ++x) {
      const int32_t sx = s.left + (x - d0.left);
      const uint32_t v = src.pixels_[static_cast<size_t>(sy) * src.width_ + sx];
      // Only red, green and blue are compared with the key, so a key pixel is skipped whatever its
      // alpha.
      if (key != nullptr && (v & 0x00FFFFFFu) == (*key & 0x00FFFFFFu)) continue;
      uint32_t& p = pixels_[static_cast<size_t>(y) * width_ + x];
      p = Mix(p, v);
    }
  }
}

// Tiles start at area's top-left corner even when that lies outside the image, so the pattern
// stays aligned to area. Tiles wholly before the clip are skipped, and the last row and column are
// cropped to area.
void Image::Tile(const Image& src, const Rect& area) {
  if (src.Empty()) return;
  const Rect clip = area.Intersect(Bounds());
  if (clip.Empty()) return;
  for (int32_t y = area.top; y < area.bottom; y += src.height_) {
    if (y + src.height_ <= clip.top) continue;
    if (y >= clip.bottom) break;
    for (int32_t x = area.left; x < area.right; x += src.width_) {
      if (x + src.width_ <= clip.left) continue;
      if (x >= clip.right) break;
      const Rect part{0, 0, std::min(src.width_, area.right - x), std::min(src.height_, area.bottom - y)};
      Blit(src, part, {x, y});
    }
  }
}

// Each destination pixel maps back to the source by truncating division over the whole area, so
// clipping does not shift the mapping. An area 4 wide over a source 2 wide maps x offsets 0,1,2,3
// to 0,0,1,1. The products are formed in int64_t so they cannot overflow.
void Image::StretchNearest(const Image& src, const Rect& area) {
  if (src.Empty() || area.Empty()) return;
  const Rect d = area.Intersect(Bounds());
  const int64_t w = area.Width();
  const int64_t h = area.Height();
  for (int32_t y = d.top; y < d.bottom; ++y) {
    const int32_t sy = static_cast<int32_t>((static_cast<int64_t>(y - area.top) * src.height_) / h);
    for (int32_t x = d.left; x < d.right; ++x) {
      const int32_t sx = static_cast<int32_t>((static_cast<int64_t>(x - area.left) * src.width_) / w);
      uint32_t& p = pixels_[static_cast<size_t>(y) * width_ + x];
      p = Mix(p, src.pixels_[static_cast<size_t>(sy) * src.width_ + sx]);
    }
  }
}

Point Image::CentreOffset(const Rect& outer, Size inner) {
  // Integer halving rounds toward zero: outer width 10 and inner 3 give left + 3. An inner size
  // larger than outer gives a negative offset.
  return {outer.left + (outer.Width() - inner.cx) / 2, outer.top + (outer.Height() - inner.cy) / 2};
}

Image Image::Grey() const {
  Image out = *this;
  for (uint32_t& p : out.pixels_) {
    const uint32_t r = p & 0xFF;
    const uint32_t g = (p >> 8) & 0xFF;
    const uint32_t b = (p >> 16) & 0xFF;
    // Luma weights 77, 150 and 29 add up to 256, and 128 rounds before the shift: pure red 255
    // gives (255·77 + 128) >> 8 = 77. Alpha is kept.
    const uint32_t l = (r * 77 + g * 150 + b * 29 + 128) >> 8;
    p = (p & 0xFF000000u) | l | (l << 8) | (l << 16);
  }
  return out;
}

void Image::Emboss(const Image& mask, Point at, COLORREF highlight, COLORREF shadow) {
  // The highlight is blended one pixel down and right first, then the shadow at the mask's own
  // place on top of it, so the highlight shows only where the shifted mask reaches past the
  // original. Each mask pixel's alpha weights the blend, and zero-alpha pixels are skipped.
  for (int pass = 0; pass < 2; ++pass) {
    const int32_t off = pass == 0 ? 1 : 0;
    const COLORREF c = pass == 0 ? highlight : shadow;
    for (int32_t y = 0; y < mask.height_; ++y) {
      for (int32_t x = 0; x < mask.width_; ++x) {
        const uint8_t a = mask.Alpha(x, y);
        if (a != 0) BlendPixel(at.x + x + off, at.y + y + off, c, a);
      }
    }
  }
}

Image Image::SubImage(const Rect& rect) const {
  Image out(rect.Width(), rect.Height());
  std::fill(out.pixels_.begin(), out.pixels_.end(), 0u);
  for (int32_t y = 0; y < out.height_; ++y) {
    for (int32_t x = 0; x < out.width_; ++x) {
      // Parts of rect outside this image read as 0 through Pixel, so they come out transparent.
      out.pixels_[static_cast<size_t>(y) * out.width_ + x] = Pixel(rect.left + x, rect.top + y);
    }
  }
  return out;
}

}  // namespace platform::ui
