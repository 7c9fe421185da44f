/*
 * Keeps a list of images that all have the list's single size: each image added or replaced is
 * scaled to that size by nearest-neighbour, and removing one shifts the later indices down.
 */
#include "platform/ui/controls.h"

#include <algorithm>

#include "platform/ui/canvas.h"

namespace platform::ui {

// ---- ImageList ------------------------------------------------------------------------------

namespace {

// An image of the right size is returned as a copy; any other is stretched over a zeroed,
// transparent canvas.
Image FitTo(Size size, const Image& image) {
  if (image.Width() == size.cx && image.Height() == size.cy) return image;
  Image scaled(size.cx, size.cy);
  std::fill(scaled.Pixels().begin(), scaled.Pixels().end(), 0u);
  scaled.StretchNearest(image, scaled.Bounds());
  return scaled;
}

}  // namespace

int32_t ImageList::Add(const Image& image) {
  images_.push_back(FitTo(size_, image));
  return Count() - 1;
}

int32_t ImageList::Add(const Image& image, COLORREF maskColour) {
  Image copy = image;
  for (uint32_t& p : copy.Pixels()) {
    // Pixels whose colour matches maskColour, ignoring alpha, become fully transparent before the
    // image is fitted.
    if ((p & 0x00FFFFFFu) == (maskColour & 0x00FFFFFFu)) p = 0;
  }
  return Add(copy);
}

bool ImageList::Replace(int32_t index, const Image& image) {
  if (index < 0 || index >= Count()) return false;
  images_[static_cast<size_t>(index)] = FitTo(size_, image);
  return true;
}

bool ImageList::Remove(int32_t index) {
  if (index < 0 || index >= Count()) return false;
  images_.erase(images_.begin() + index);
  return true;
}

const Image* ImageList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return &images_[static_cast<size_t>(index)];
}

// An invalid index draws nothing. grey makes a fresh greyscale copy on every call.
void ImageList::Draw(Canvas& canvas, int32_t index, Point at, bool grey) const {
  const Image* img = Get(index);
  if (img == nullptr) return;
  if (grey) {
    canvas.DrawImage(img->Grey(), at);
  } else {
    canvas.DrawImage(*img, at);
  }
}

// ---- Static ---------------------------------------------------------------------------------

}  // namespace platform::ui
