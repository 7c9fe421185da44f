/*
 * Draws onto an Image through a Canvas that holds an origin and a clip rectangle, both in image
 * coordinates. Drawing calls turn canvas points into image points with ToImage and keep their
 * output inside clip_. Child canvases shift the origin and narrow the clip, and copy the public
 * text state (font, colours, bkMode) through Save and Restore. Brush values are packed into an
 * LRESULT so that message handlers can hand a brush back to the caller.
 */
#include "platform/ui/canvas.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/text.h"

namespace platform::ui {

// None packs to 0 and Hollow to 1. Solid sets bit 32 and keeps the low 24 colour bits, so colour
// 0x0000FF becomes 0x1000000FF. A solid brush therefore never collides with 0 or 1.
LRESULT BrushToResult(const Brush& brush) {
  switch (brush.kind) {
    case Brush::Kind::None:
      return 0;
    case Brush::Kind::Hollow:
      return 1;
    case Brush::Kind::Solid:
      return static_cast<LRESULT>((int64_t{1} << 32) | (brush.colour & 0x00FFFFFFu));
  }
  return 0;
}

// Hollow is tested first because its value 1 has zero top bits. Any value that is neither 1 nor
// tagged 1 in its top 32 bits, 0 included, gives a default-constructed Brush.
Brush BrushFromResult(LRESULT result) {
  if (result == 1) return HollowBrush();
  if ((static_cast<int64_t>(result) >> 32) == 1)
    return SolidBrush(static_cast<COLORREF>(result & 0x00FFFFFF));
  return Brush{};
}

Canvas::Canvas(Image& image) : image_(&image), clip_(image.Bounds()) {}

// Intersecting with the image bounds keeps the clip from reaching past the image, whatever
// rectangle the caller passes.
Canvas::Canvas(Image& image, Point origin, const Rect& clip)
    : image_(&image), origin_(origin), clip_(clip.Intersect(image.Bounds())) {}

// `area` is in this canvas's coordinates. Its top-left becomes the child's origin, and the child's
// clip is `area` cut down by this clip, so a child can never draw outside its parent.
// Restore(Save()) carries the text state over.
Canvas Canvas::Child(const Rect& area) const {
  Canvas c(*image_, ToImage(Point{area.left, area.top}), ToImage(area).Intersect(clip_));
  c.Restore(Save());
  return c;
}

// Turns the image-space clip back into canvas coordinates. With origin (10,20) and clip
// {10,20,110,70}, the result is {0,0,100,50}.
Rect Canvas::ClipRect() const { return clip_.Offset(-origin_.x, -origin_.y); }

// Copies only the four text fields; the origin and clip stay as they are.
void Canvas::Restore(const State& s) {
  textColour = s.textColour;
  bkColour = s.bkColour;
  bkMode = s.bkMode;
  font = s.font;
}

void Canvas::FillRect(const Rect& rect, COLORREF colour) {
  image_->Fill(ToImage(rect).Intersect(clip_), colour);
}

void Canvas::FillRect(const Rect& rect, const Brush& brush) {
  // Only a solid brush paints. Hollow and any other kind leave the area untouched.
  if (brush.kind == Brush::Kind::Solid) FillRect(rect, brush.colour);
}

void Canvas::FrameRect(const Rect& rect, COLORREF colour) { image_->FrameRect(ToImage(rect), colour, clip_); }

void Canvas::Draw3dRect(const Rect& rect, COLORREF topLeft, COLORREF bottomRight) {
  image_->Draw3dRect(ToImage(rect), topLeft, bottomRight, clip_);
}

void Canvas::Line(Point a, Point b, COLORREF colour) { image_->Line(ToImage(a), ToImage(b), colour, clip_); }

// Rasterises the ellipse by testing each pixel centre against the normalised equation. For w=4,
// a=2 and x=0, the centre is 0.5, so dx=-0.75. Pixels with any 4-neighbour outside the shape take
// the pen colour. Interior pixels take the brush colour, and only when the brush is solid.
void Canvas::Ellipse(const Rect& rect, COLORREF pen, const Brush& brush) {
  const int32_t w = rect.Width();
  const int32_t h = rect.Height();
  if (w <= 0 || h <= 0) return;
  const double a = w / 2.0;
  const double b = h / 2.0;
  auto inside = [&](int32_t x, int32_t y) {
    // Points outside the w×h box count as outside, so pixels on the bounding rectangle's border
    // always come out as edge pixels.
    if (x < 0 || y < 0 || x >= w || y >= h) return false;
    const double dx = (x + 0.5 - a) / a;
    const double dy = (y + 0.5 - b) / b;
    return dx * dx + dy * dy <= 1.0;
  };
  const Rect clip = clip_;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      if (!inside(x, y)) continue;
      const bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
      if (!edge && brush.kind != Brush::Kind::Solid) continue;
      const Point p = ToImage(Point{rect.left + x, rect.top + y});
      // Each pixel is clipped here, in image coordinates, before it is written.
      if (p.x < clip.left || p.x >= clip.right || p.y < clip.top || p.y >= clip.bottom) continue;
      image_->SetPixel(p.x, p.y, edge ? pen : brush.colour);
    }
  }
}

// Adds the origin to reach image coordinates and does not consult the clip.
COLORREF Canvas::GetPixel(Point p) const { return image_->At(p.x + origin_.x, p.y + origin_.y); }

// Clips the destination first, then moves the same rectangle back into source coordinates. For src
// 20×10 placed at image x=-5 with clip {0,0,100,100}, dst is {0,0,15,10} and part is {5,0,20,10}.
void Canvas::BlitClipped(const Image& src, Point at, const COLORREF* key) {
  const Point d = ToImage(at);
  const Rect dst = Rect::FromSize(d.x, d.y, src.Width(), src.Height()).Intersect(clip_);
  if (dst.Empty()) return;
  const Rect part = dst.Offset(-d.x, -d.y);
  if (key != nullptr) {
    image_->BlitKeyed(src, part, {dst.left, dst.top}, *key);
  } else {
    image_->Blit(src, part, {dst.left, dst.top});
  }
}

void Canvas::DrawImage(const Image& src, Point at) { BlitClipped(src, at, nullptr); }

void Canvas::DrawImageKeyed(const Image& src, Point at, COLORREF key) { BlitClipped(src, at, &key); }

// Scales with nearest-neighbour sampling over the whole target `a`, not the clipped `d`, so
// clipping never shifts the picture. For a.Width 200, src width 100 and x-a.left 150, sx is 75.
// The products use 64 bits to avoid overflow.
void Canvas::StretchImage(const Image& src, const Rect& area) {
  if (src.Empty() || area.Empty()) return;
  if (area.Width() == src.Width() && area.Height() == src.Height()) {
    DrawImage(src, {area.left, area.top});
    return;
  }
  const Rect a = ToImage(area);
  const Rect d = a.Intersect(clip_);
  for (int32_t y = d.top; y < d.bottom; ++y) {
    const auto sy = static_cast<int32_t>(static_cast<int64_t>(y - a.top) * src.Height() / a.Height());
    for (int32_t x = d.left; x < d.right; ++x) {
      const auto sx = static_cast<int32_t>(static_cast<int64_t>(x - a.left) * src.Width() / a.Width());
      const uint32_t v = src.Pixel(sx, sy);
      // The source pixel's top byte is passed as its alpha.
      image_->BlendPixel(x, y, v & 0x00FFFFFFu, static_cast<uint8_t>(v >> 24));
    }
  }
}

void Canvas::TileImage(const Image& src, const Rect& area) {
  if (src.Empty()) return;
  // The clip is narrowed to `area` for the loop, so tiles at the right and bottom edges are cut
  // off. It is put back afterwards.
  const Rect saved = clip_;
  clip_ = clip_.Intersect(ToImage(area));
  if (!clip_.Empty()) {
    for (int32_t y = area.top; y < area.bottom; y += src.Height()) {
      for (int32_t x = area.left; x < area.right; x += src.Width()) DrawImage(src, {x, y});
    }
  }
  clip_ = saved;
}

void Canvas::DrawImageCentred(const Image& src, const Rect& area) {
  DrawImage(src, Image::CentreOffset(area, src.GetSize()));
}

Size Canvas::TextExtent(std::string_view text) const { return MeasureText(font, text); }

void Canvas::TextOut(int32_t x, int32_t y, std::string_view text) {
  // In OPAQUE mode the measured text box is filled with bkColour before the glyphs are drawn.
  if (bkMode == OPAQUE) {
    const Size s = MeasureText(font, text);
    FillRect(Rect::FromSize(x, y, s.cx, s.cy), bkColour);
  }
  DrawTextLine(*image_, clip_, ToImage(Point{x, y}), font, text, textColour);
}

void Canvas::DrawText(std::string_view text, const Rect& rect, uint32_t flags) {
  std::vector<std::string_view> lines;
  // Unless DT_SINGLELINE is set, the text is split at each '\n'. A trailing newline yields a final
  // empty line.
  if ((flags & DT_SINGLELINE) != 0) {
    lines.push_back(text);
  } else {
    size_t start = 0;
    for (;;) {
      const size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  const int32_t lineHeight = MeasureFont(font).lineHeight;
  const int32_t total = lineHeight * static_cast<int32_t>(lines.size());
  int32_t y = rect.top;
  // Vertical alignment applies only to single-line text; multi-line text always starts at
  // rect.top.
  if ((flags & DT_SINGLELINE) != 0) {
    if ((flags & DT_VCENTER) != 0) {
      y = rect.top + (rect.Height() - total) / 2;
    } else if ((flags & DT_BOTTOM) != 0) {
      y = rect.bottom - total;
    }
  }
  const Rect saved = clip_;
  // The clip is narrowed to the text rectangle and restored after the lines are drawn.
  clip_ = clip_.Intersect(ToImage(rect));
  for (std::string_view line : lines) {
    const int32_t w = MeasureText(font, line).cx;
    int32_t x = rect.left;
    // Horizontal alignment is worked out per line. A 40-wide line in a 100-wide rect centres at
    // left+30.
    if ((flags & DT_CENTER) != 0) {
      x = rect.left + (rect.Width() - w) / 2;
    } else if ((flags & DT_RIGHT) != 0) {
      x = rect.right - w;
    }
    TextOut(x, y, line);
    y += lineHeight;
  }
  clip_ = saved;
}

void Canvas::DrawTextEmbossed(std::string_view text, const Rect& rect, uint32_t flags, COLORREF highlight,
                              COLORREF shadow) {
  // Draws the highlight copy one pixel down and to the right, then the shadow copy on top at the
  // true position. TRANSPARENT mode keeps the second pass from erasing the first.
  const State s = Save();
  bkMode = TRANSPARENT;
  textColour = highlight;
  DrawText(text, rect.Offset(1, 1), flags);
  textColour = shadow;
  DrawText(text, rect, flags);
  Restore(s);
}

}  // namespace platform::ui
